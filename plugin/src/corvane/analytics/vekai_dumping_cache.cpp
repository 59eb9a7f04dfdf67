/*
 * Loads and saves the dumping reference boxes. Loading reads the whole file as JSON and walks each
 * device-id member whose value is an array. It appends every element that has x, y, width and
 * height and holds finite values. Saving serializes the map with a rapidjson Writer into a buffer,
 * writes it to a .partial file and renames that over the target. Both functions log failures and
 * return. Loading only appends to the map it is given, so loading the same file twice duplicates
 * every box.
 */
#include "corvane/analytics/vekai_dumping_cache.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "utils/bounded_json.h"
#include "vekai_utilities/vekai_utils.h"

namespace vekai {

namespace {

// A value that is not a number, such as a string or null under "x", becomes 0 instead of rejecting
// the box. GetDouble also reads integer JSON values.
float numberOrZero(const rapidjson::Value& value) {
    return value.IsNumber() ? static_cast<float>(value.GetDouble()) : 0.0f;
}

// Extra members are ignored. Only the presence of the four keys is required here; their types are
// left to numberOrZero.
bool isBox(const rapidjson::Value& element) {
    return element.IsObject() && element.MemberCount() > 0 && element.HasMember("x") &&
           element.HasMember("y") && element.HasMember("width") && element.HasMember("height");
}

}  // namespace

void vekai_load_dumping_cache(const std::string& path, KnownBoxes& boxes) {
    // The error_code overload turns a permission or path error into a false result, so such an
    // error is treated like a missing file and loads nothing.
    std::error_code error;
    if (!std::filesystem::exists(path, error))
        return;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        vekai_vlog("Warning: Failed to open dumping known bboxes cache: %s\n", path.c_str());
        return;
    }
    // The whole file is read into memory before parsing.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    rapidjson::Document document;
    Utils::parseBoundedJson(document, text);
    if (document.HasParseError()) {
        vekai_vlog("Warning: Failed to parse dumping known bboxes cache: %s\n", path.c_str());
        return;
    }
    if (!document.IsObject()) {
        vekai_vlog("Warning: Dumping known bboxes cache has unexpected format\n");
        return;
    }
    for (const auto& member : document.GetObject()) {
        if (!member.value.IsArray())
            continue;
        // operator[] creates the device's entry before any box is checked. A device whose array
        // holds only invalid boxes therefore still gets an entry, possibly an empty vector. Boxes
        // already held for the device are kept and appended to. The name is built with its length,
        // so an id containing a NUL byte is kept whole.
        std::vector<vek::sdk::analytics::Rect>& device =
            boxes[std::string(member.name.GetString(), member.name.GetStringLength())];
        for (const auto& element : member.value.GetArray()) {
            if (!isBox(element))
                continue;
            // Example: {"x":"a","y":0.1,"width":0.2,"height":0.3} becomes Rect{0, 0.1, 0.2, 0.3}.
            const vek::sdk::analytics::Rect box{numberOrZero(element["x"]), numberOrZero(element["y"]),
                                                numberOrZero(element["width"]),
                                                numberOrZero(element["height"])};
            // A number beyond float range would be kept as infinity, which no later save can write.
            if (!std::isfinite(box.x) || !std::isfinite(box.y) || !std::isfinite(box.width) ||
                !std::isfinite(box.height)) {
                vekai_vlog("Warning: Skipping a dumping known bbox out of range in %s\n", path.c_str());
                continue;
            }
            device.push_back(box);
        }
    }
    vekai_vlog_verbose("Loaded dumping known bboxes cache from %s\n", path.c_str());
}

void vekai_save_dumping_cache(const std::string& cacheDirectory, const std::string& path,
                              const KnownBoxes& boxes) {
    std::error_code error;
    // An existing directory gives no error. A failure stops the save before anything is written.
    std::filesystem::create_directories(cacheDirectory, error);
    if (error) {
        vekai_vlog("Warning: Failed to create cache directory %s: %s\n", cacheDirectory.c_str(),
                   error.message().c_str());
        return;
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    // Each Writer call returns false on failure, as Double does for a non-finite value. Chaining
    // with && skips every later call once one fails, and the flag is checked only at the end.
    bool written = writer.StartObject();
    for (const auto& [deviceId, deviceBoxes] : boxes) {
        written = written &&
                  writer.Key(deviceId.c_str(), static_cast<rapidjson::SizeType>(deviceId.size())) &&
                  writer.StartArray();
        for (const vek::sdk::analytics::Rect& box : deviceBoxes) {
            written = written && writer.StartObject() && writer.Key("x") && writer.Double(box.x) &&
                      writer.Key("y") && writer.Double(box.y) && writer.Key("width") &&
                      writer.Double(box.width) && writer.Key("height") && writer.Double(box.height) &&
                      writer.EndObject();
        }
        written = written && writer.EndArray();
    }
    written = written && writer.EndObject();
    if (!written) {
        vekai_vlog("Warning: Failed to serialize dumping known bboxes cache\n");
        return;
    }
    // Written beside the file and renamed over it, so that a stop half-way never leaves the boxes
    // of the earlier runs truncated.
    const std::string partial = path + ".partial";
    // trunc clears any .partial file left by an earlier failed save.
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    // The stream is tested after opening, after writing and after closing, so a failure at any of
    // the three reaches the cleanup below. The same message is logged for all three.
    if (out)
        out.write(buffer.GetString(), static_cast<std::streamsize>(buffer.GetSize()));
    if (out)
        out.close();
    if (!out) {
        std::filesystem::remove(partial, error);
        vekai_vlog("Warning: Failed to open dumping known bboxes cache for writing: %s\n", path.c_str());
        return;
    }
    // std::filesystem::rename replaces an existing file at path. On failure the partial file is
    // removed and the previous cache stays untouched.
    std::filesystem::rename(partial, path, error);
    if (error) {
        std::filesystem::remove(partial, error);
        vekai_vlog("Warning: Failed to open dumping known bboxes cache for writing: %s\n", path.c_str());
        return;
    }
    vekai_vlog_verbose("Saved dumping known bboxes cache to %s\n", path.c_str());
}

}  // namespace vekai
