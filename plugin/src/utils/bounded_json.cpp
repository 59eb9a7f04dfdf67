/*
 * Parses JSON only when its nesting stays within kMaxJsonDepth, so callers need check
 * HasParseError alone.
 */
#include "utils/bounded_json.h"

#include <vek/kit/json_depth.h>

#include "vekai_utilities/vekai_utils.h"

namespace Utils {

bool jsonDepthWithin(std::string_view text, size_t maxDepth) {
    return vek::kit::jsonDepthWithin(text, maxDepth);
}

rapidjson::Document& parseBoundedJson(rapidjson::Document& document, std::string_view text) {
    if (jsonDepthWithin(text))
        return document.Parse(text.data(), text.size());
    vekai_vlog("Warning! Refused a JSON text nested deeper than %zu levels.\n", kMaxJsonDepth);
    // Parsing an empty text leaves a parse error set on the document.
    return document.Parse("", 0);
}

}  // namespace Utils
