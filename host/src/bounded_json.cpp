#include <vekhost/bounded_json.h>

#include <rapidjson/error/en.h>

namespace vekhost {

bool jsonNestsWithin(std::string_view text, int maxDepth) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth)
                return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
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
