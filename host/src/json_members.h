// Reading the JSON texts the host writes and receives: metadata lines and settings pages.
#pragma once

#include <rapidjson/document.h>

#include <string>

namespace vekhost {

// Calls `visit` with each object in the array `key` of the JSON object that `text` holds, passing over
// other items; a text that is not such an object, or lacks the array, visits nothing.
template <typename Visit>
void forEachObjectIn(const std::string& text, const char* key, Visit visit) {
    rapidjson::Document document;
    if (document.Parse(text.c_str(), text.size()).HasParseError() || !document.IsObject())
        return;
    const auto list = document.FindMember(key);
    if (list == document.MemberEnd() || !list->value.IsArray())
        return;
    for (const auto& item : list->value.GetArray())
        if (item.IsObject())
            visit(item);
}

// The string member `name` of an object; empty when it is missing or not a string.
inline std::string textMember(const rapidjson::Value& object, const char* name) {
    const auto found = object.FindMember(name);
    return found != object.MemberEnd() && found->value.IsString()
               ? std::string(found->value.GetString(), found->value.GetStringLength())
               : std::string();
}

// The number member `name` of an object; 0 when it is missing or not a number.
inline float floatMember(const rapidjson::Value& object, const char* name) {
    const auto found = object.FindMember(name);
    return found != object.MemberEnd() && found->value.IsNumber() ? found->value.GetFloat() : 0.0f;
}

}  // namespace vekhost
