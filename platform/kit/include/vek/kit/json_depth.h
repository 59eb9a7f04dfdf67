// How deep a JSON text nests, found without parsing it: readers that recurse once per level must
// refuse a text nested deeper than their stack allows before they parse it.
#pragma once

#include <cstddef>
#include <string_view>

namespace vek::kit {

// Whether arrays and objects in the text nest at most maxDepth deep; brackets inside strings do not
// count. Says nothing else about the text's validity.
bool jsonDepthWithin(std::string_view text, size_t maxDepth);

}  // namespace vek::kit
