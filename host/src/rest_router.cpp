/*
 * Serves a JSON store holding one server resource and a list of device resources through a small
 * REST-style interface, optionally kept in a file. The constructor seeds a default store and then
 * lets load replace it with a saved copy that passes shape checks. handle may first apply an
 * injected fault, then routes by path to the server entry, one device, or a device list filtered
 * by serverId. It answers GET with compact JSON and PATCH with a deep merge. Each change goes
 * through commitChange, which rebuilds the document and saves it via a temporary file. One mutex
 * guards both store and fault; handle drops it while sleeping for an injected delay.
 */
#include <vekhost/rest_router.h>

#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <vekhost/bounded_json.h>
#include <vekhost/host_log.h>
#include <fstream>
#include <sstream>
#include <thread>

namespace vekhost {
namespace {

// Compared with the whole path including any query, so "/rest/v4/servers/this?x=1" gets a 404.
constexpr const char* kServerPath = "/rest/v4/servers/this";
// Used as a prefix: everything after it, slashes and query text included, becomes the device id
// verbatim.
constexpr const char* kDevicesPath = "/rest/v4/devices/";
// Everything after '=' is compared verbatim with each device's serverId, with no URL decoding.
constexpr const char* kDeviceListPath = "/rest/v4/devices?serverId=";

std::string compact(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

// The status is repeated as a string in "error": 404 with id "notFound" gives
// {"error":"404","errorId":"notFound","errorString":...}.
RestResponse errorResponse(int status, const std::string& id, const std::string& text) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("error");
    writer.String(std::to_string(status));
    writer.Key("errorId");
    writer.String(id);
    writer.Key("errorString");
    writer.String(text);
    writer.EndObject();
    return {status, buffer.GetString()};
}

RestResponse notFound(const RestRequest& request) {
    return errorResponse(404, "notFound", "No resource for " + request.method + " " + request.pathWithQuery);
}

// Objects merge member by member; any other value replaces what was there.
void deepMerge(rapidjson::Value& target, const rapidjson::Value& patch,
               rapidjson::Document::AllocatorType& allocator) {
    // Arrays are replaced, not appended to, and a null in the patch stores null rather than
    // removing the member. Example: {"a":{"x":1,"y":2}} patched with {"a":{"y":3}} becomes
    // {"a":{"x":1,"y":3}}.
    if (!target.IsObject() || !patch.IsObject()) {
        target.CopyFrom(patch, allocator);
        return;
    }
    for (const auto& member : patch.GetObject()) {
        const auto existing = target.FindMember(member.name);
        if (existing == target.MemberEnd())
            target.AddMember(rapidjson::Value(member.name, allocator),
                             rapidjson::Value(member.value, allocator), allocator);
        else
            deepMerge(existing->value, member.value, allocator);
    }
}

// Every stored entry starts in this shape; the empty "parameters" object is what parametersOf
// returns until a PATCH fills it.
rapidjson::Value resource(const std::string& id, const std::string& name, const std::string& serverId,
                          rapidjson::Document::AllocatorType& allocator) {
    rapidjson::Value entry(rapidjson::kObjectType);
    entry.AddMember("id", rapidjson::Value(id.c_str(), allocator), allocator);
    entry.AddMember("name", rapidjson::Value(name.c_str(), allocator), allocator);
    entry.AddMember("serverId", rapidjson::Value(serverId.c_str(), allocator), allocator);
    entry.AddMember("parameters", rapidjson::Value(rapidjson::kObjectType), allocator);
    return entry;
}

}  // namespace

// The server entry uses serverId as both its id and its serverId; load may then replace the whole
// seeded store.
RestRouter::RestRouter(std::string serverId, std::optional<std::filesystem::path> storePath)
    : serverId(std::move(serverId)), storePath(std::move(storePath)) {
    store.SetObject();
    auto& allocator = store.GetAllocator();
    store.AddMember("server", resource(this->serverId, "vekhost", this->serverId, allocator), allocator);
    store.AddMember("devices", rapidjson::Value(rapidjson::kArrayType), allocator);
    load();
}

void RestRouter::load() {
    // With no path, or no file there yet, the seeded defaults stay.
    if (!storePath || !std::filesystem::exists(*storePath))
        return;
    std::ifstream file(*storePath);
    std::stringstream text;
    text << file.rdbuf();
    rapidjson::Document saved;
    const std::string content = text.str();
    // Only the top-level shapes are checked; a file failing them, or failing the bounded parse, is
    // ignored and the defaults kept.
    if (!parseBoundedJson(saved, content).empty() || !saved.IsObject() || !saved.HasMember("server") ||
        !saved["server"].IsObject() || !saved.HasMember("devices") || !saved["devices"].IsArray()) {
        logWarning("REST store " + storePath->string() + " is unreadable; starting empty");
        return;
    }
    // Replaces the whole store, including any extra top-level members the file carries.
    store.CopyFrom(saved, store.GetAllocator());
}

// Callers hold the mutex. After the swap, any pointer into the old store is dangling.
void RestRouter::commitChange() {
    // The document's pool allocator keeps every value a change replaced until the document goes: a
    // fresh copy keeps a long run's store at its real size.
    rapidjson::Document compacted;
    compacted.CopyFrom(store, compacted.GetAllocator());
    // The old document, with its pooled garbage, is freed when compacted goes out of scope.
    store.Swap(compacted);
    save();
}

// Failures are only logged: the in-memory store keeps the change even if the file does not.
void RestRouter::save() const {
    if (!storePath)
        return;
    const std::filesystem::path temporary = storePath->string() + ".tmp";
    {
        // The scope closes the file before the rename. The store file is replaced only after the
        // whole text has been flushed.
        std::ofstream file(temporary, std::ios::trunc);
        file << compact(store) << "\n";
        if (!file.flush()) {
            logWarning("Could not write the REST store " + temporary.string());
            return;
        }
    }
    std::error_code failure;
    std::filesystem::rename(temporary, *storePath, failure);
    if (failure)
        logWarning("Could not replace the REST store " + storePath->string() + ": " + failure.message());
}

// Linear scan; entries that are not objects or lack a string id are skipped. The returned pointer
// is invalidated by a later PushBack on the array or by commitChange.
rapidjson::Value* RestRouter::findDevice(const std::string& id) {
    for (auto& device : store["devices"].GetArray()) {
        if (device.IsObject() && device.HasMember("id") && device["id"].IsString() &&
            id == device["id"].GetString())
            return &device;
    }
    return nullptr;
}

// Finds or creates. A new device takes its id as its name until addDevice or a PATCH changes it.
rapidjson::Value& RestRouter::deviceEntry(const std::string& id) {
    if (rapidjson::Value* existing = findDevice(id))
        return *existing;
    auto& allocator = store.GetAllocator();
    store["devices"].PushBack(resource(id, id, serverId, allocator), allocator);
    // PushBack appended, so the new entry is the last one.
    return store["devices"][store["devices"].Size() - 1];
}

void RestRouter::addDevice(const std::string& id, const std::string& name) {
    std::lock_guard lock(mutex);
    rapidjson::Value& device = deviceEntry(id);
    device["name"].SetString(name.c_str(), store.GetAllocator());
    commitChange();
}

// An empty id means the server's parameters; an unknown device id gives "{}".
std::string RestRouter::parametersOf(const std::string& deviceId) const {
    std::lock_guard lock(mutex);
    if (deviceId.empty())
        return compact(store["server"]["parameters"]);
    for (const auto& device : store["devices"].GetArray()) {
        if (device.HasMember("id") && device["id"].IsString() && deviceId == device["id"].GetString())
            return compact(device["parameters"]);
    }
    return "{}";
}

// Passing nullopt clears the fault.
void RestRouter::setFault(std::optional<RestFault> value) {
    std::lock_guard lock(mutex);
    fault = value;
}

RestResponse RestRouter::handle(const RestRequest& request) {
    std::optional<RestFault> current;
    {
        std::lock_guard lock(mutex);
        current = fault;
    }
    // A fault with status 0 only delays; the request is then handled normally.
    if (current) {
        std::this_thread::sleep_for(current->delay);
        if (current->status != 0)
            return errorResponse(current->status, "injectedFault", "Injected fault");
    }
    // Re-taken after the sleep so an injected delay does not block other callers of the mutex.
    std::lock_guard lock(mutex);
    const std::string& path = request.pathWithQuery;
    rapidjson::Value* target = nullptr;
    bool isList = false;
    if (path == kServerPath) {
        target = &store["server"];
    } else if (path.rfind(kDeviceListPath, 0) == 0) {
        isList = true;
    } else if (path.rfind(kDevicesPath, 0) == 0 && path.size() > std::string(kDevicesPath).size()) {
        const std::string id = path.substr(std::string(kDevicesPath).size());
        // PATCH on an unknown id creates the device; GET on one returns 404.
        target = request.method == "PATCH" ? &deviceEntry(id) : findDevice(id);
        if (!target)
            return notFound(request);
    } else {
        return notFound(request);
    }

    if (request.method == "GET") {
        if (!isList)
            return {200, compact(*target)};
        // Example: "/rest/v4/devices?serverId=abc" gives wanted "abc", and only devices with that
        // serverId are copied into the list.
        const std::string wanted = path.substr(std::string(kDeviceListPath).size());
        rapidjson::Document list(rapidjson::kArrayType);
        for (const auto& device : store["devices"].GetArray()) {
            if (device.HasMember("serverId") && device["serverId"].IsString() &&
                wanted == device["serverId"].GetString())
                list.PushBack(rapidjson::Value(device, list.GetAllocator()), list.GetAllocator());
        }
        return {200, compact(list)};
    }
    // PATCH on the list path falls through to 405, as does any method other than GET and PATCH.
    if (request.method == "PATCH" && !isList) {
        rapidjson::Document patch;
        // Merged and written out recursively: bounded in depth like everything the host reads.
        if (!parseBoundedJson(patch, request.body).empty() || !patch.IsObject())
            return errorResponse(400, "invalidParameter", "The body is not a JSON object");
        deepMerge(*target, patch, store.GetAllocator());
        // Serialised before commitChange, because the swap there frees the memory target points
        // into.
        std::string merged = compact(*target);
        commitChange();
        return {200, std::move(merged)};
    }
    return errorResponse(405, "notAllowed", request.method + " is not allowed on " + path);
}

}  // namespace vekhost
