// Reading JSON from outside the host (request bodies, files others may write) without letting its
// nesting exhaust the stack: texts nested deeper than a fixed limit are refused before parsing.
#pragma once

#include <rapidjson/document.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace vekhost {

// As deep as the plugin's own JSON reader goes; far beyond any settings page or request.
inline constexpr size_t kMaxJsonDepth = 256;

// Whether arrays and objects in TEXT nest at most MAX_DEPTH levels (brackets inside strings do not count).
bool jsonNestsWithin(std::string_view text, size_t maxDepth = kMaxJsonDepth);

// Parses TEXT into DOCUMENT; an empty string on success, else why it is not JSON.
std::string parseBoundedJson(rapidjson::Document& document, std::string_view text);

}  // namespace vekhost
