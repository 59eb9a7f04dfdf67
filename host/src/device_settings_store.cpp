/*
 * Persists named setting values for each device in one JSON file, and builds the JSON of a
 * settings page. The constructor loads the file once into the device map. values reads from that
 * map, and store updates it and then rewrites the whole file, both under the mutex. pageJson does
 * not touch the store and only formats a page's model, values and action URL.
 */
#include <vekhost/device_settings_store.h>

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <vekhost/bounded_json.h>
#include <vekhost/host_log.h>
#include <fstream>
#include <sstream>

namespace vekhost {

std::string pageJson(const DeviceSettingsPage& page) {
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    rapidjson::Document model;
    // The model arrives as text: empty text becomes null, text that fails to parse is kept as a
    // plain string, and valid JSON is deep-copied in as a structured value.
    model.Parse(page.model.c_str(), page.model.size());
    if (page.model.empty())
        document.AddMember("model", rapidjson::Value(rapidjson::kNullType), allocator);
    else if (model.HasParseError())
        document.AddMember("model", rapidjson::Value(page.model.c_str(), allocator), allocator);
    else
        document.AddMember("model", rapidjson::Value(model, allocator), allocator);
    rapidjson::Value values(rapidjson::kObjectType);
    for (const auto& [name, value] : page.values)
        values.AddMember(rapidjson::Value(name.c_str(), allocator),
                         rapidjson::Value(value.c_str(), allocator), allocator);
    document.AddMember("values", values, allocator);
    // The action URL is added only when set, so an empty one leaves the key out instead of writing
    // an empty string.
    if (!page.actionUrl.empty())
        document.AddMember("actionUrl", rapidjson::Value(page.actionUrl.c_str(), allocator), allocator);
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

DeviceSettingsStore::DeviceSettingsStore(std::filesystem::path path) : file(std::move(path)) {
    std::ifstream input(file, std::ios::binary);
    // A missing or unopenable file means an empty store, and no warning is logged.
    if (!input)
        return;
    std::stringstream text;
    text << input.rdbuf();
    rapidjson::Document document;
    // A parse problem, or a top level that is not an object, discards the whole file with a
    // warning.
    const std::string problem = parseBoundedJson(document, text.str());
    if (!problem.empty() || !document.IsObject()) {
        logWarning("ignoring the unreadable device settings store " + file.string() +
                   (problem.empty() ? std::string() : ": " + problem));
        return;
    }
    // Devices whose entry is not an object, and values that are not strings, are skipped rather
    // than failing the load.
    for (const auto& device : document.GetObject()) {
        if (!device.value.IsObject())
            continue;
        SettingValues& values = devices[device.name.GetString()];
        for (const auto& entry : device.value.GetObject())
            if (entry.value.IsString())
                values[entry.name.GetString()] = entry.value.GetString();
    }
}

SettingValues DeviceSettingsStore::values(const std::string& deviceId) const {
    // Returns a copy, so the caller keeps a consistent set even while store changes the map.
    std::lock_guard lock(mutex);
    auto found = devices.find(deviceId);
    return found == devices.end() ? SettingValues{} : found->second;
}

Status DeviceSettingsStore::store(const std::string& deviceId, const SettingValues& values) {
    std::lock_guard lock(mutex);
    // The map is updated before the file is written, so if the write fails the new values still
    // stay in memory for this run.
    devices[deviceId] = values;
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    // Every device is written out, not only the one that changed, because the file holds the whole
    // map.
    for (const auto& [id, deviceValues] : devices) {
        rapidjson::Value entries(rapidjson::kObjectType);
        for (const auto& [name, value] : deviceValues)
            entries.AddMember(rapidjson::Value(name.c_str(), allocator),
                              rapidjson::Value(value.c_str(), allocator), allocator);
        document.AddMember(rapidjson::Value(id.c_str(), allocator), entries, allocator);
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    // Written beside and renamed, so that a crash never leaves half a store.
    const std::filesystem::path temporary = file.string() + ".tmp";
    {
        std::ofstream output(temporary, std::ios::binary | std::ios::trunc);
        output.write(buffer.GetString(), static_cast<std::streamsize>(buffer.GetSize()));
        if (!output)
            return Failure{"cannot write the device settings store " + temporary.string()};
    }
    std::error_code error;
    std::filesystem::rename(temporary, file, error);
    if (error)
        return Failure{"cannot replace the device settings store " + file.string() + ": " + error.message()};
    return success();
}

}  // namespace vekhost
