#include <vekhost/bounded_json.h>

#include <rapidjson/error/en.h>
#include <vek/kit/json_depth.h>

namespace vekhost {

bool jsonNestsWithin(std::string_view text, size_t maxDepth) {
    return vek::kit::jsonDepthWithin(text, maxDepth);
}

std::string parseBoundedJson(rapidjson::Document& document, std::string_view text) {
    if (!jsonNestsWithin(text))
        return "it nests deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    // Iterative as well, so that no input can make the parser itself recurse.
    if (document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size()).HasParseError())
        return rapidjson::GetParseError_En(document.GetParseError());
    return {};
}

}  // namespace vekhost
