/*
 * Talks to the AI cloud over HTTP with clients that carry the server's cloud token and a timeout
 * from the ini settings. checkCloudConnection only sets the connection state from whether a token
 * exists; fetchDeviceAvailablePipelines and resetDevicePipelines send a request, check the reply,
 * then hand the body to the static parsers parseAvailablePipelines and resetDevicePatches, which
 * do no networking and work on text alone. A FetchCancellationHandle shared with another thread
 * lets a pipeline fetch be stopped mid-request, and FetchRegistration unregisters the client
 * whenever the fetch returns.
 */
#include "registration_manager.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <vek/network/http_client.h>
#include <vek/sdk/helpers/string.h>
#include <chrono>

#include "api_manager.h"
#include "engine.h"
#include "ini_manager.h"
#include "utils/bounded_json.h"
#include "utils/plugin_utils.h"
#include "vekai_utilities/vekai_utils.h"

namespace {

using vek::network::http::HttpClient;

// HTTPRequestTimeout is in seconds and is applied to every timeout of the client, so 10 becomes
// 10000 ms. The token is sent as the Authorization header exactly as the provider gave it.
std::unique_ptr<HttpClient> cloudClient(const std::string& token) {
    auto client = std::make_unique<HttpClient>(vek::network::ssl::kDefaultCertificateCheck);
    client->setAllTimeouts(std::chrono::milliseconds(static_cast<int64_t>(ini().HTTPRequestTimeout) * 1000));
    client->addAdditionalHeader("User-Agent", std::string("VEKAI-Plugin/") +
                                                  vek::vms_server_plugins::analytics::vekai::kPluginVersion);
    client->addAdditionalHeader("Authorization", token);
    return client;
}

// A null token becomes an empty string, so the request still goes out, just with an empty
// Authorization header.
std::string cloudToken(const RegistrationManager::UtilityProvider& utilityProvider) {
    const char* token = utilityProvider->cloudToken();
    return token ? token : "";
}

// Writes one element back out as compact JSON so toAvailablePipeline can parse it as a document of
// its own.
std::string compact(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

// "<prefix>" + URL + " Code: " + status + " Line: " + status line (+ " Body: " + body).
std::string failureText(const char* prefix, const std::string& url, HttpClient& client) {
    // Code is 0 and Line is empty when no response arrived at all; the body is appended only when
    // it can be read.
    const auto response = client.response();
    std::string text = std::string(prefix) + url +
                       " Code: " + std::to_string(response ? response->statusLine.statusCode : 0) +
                       " Line: " + (response ? response->statusLine.toString() : std::string());
    if (const auto body = client.fetchEntireMessageBody())
        text += " Body: " + *body;
    return text;
}

// Unregisters the client of a fetch when the fetch ends, however it ends.
class FetchRegistration {
public:
    // Holds a reference, so the handle must outlive the fetch. In the fetch it is declared after
    // the client, so it is destroyed first and unregisters the client before the client is freed.
    explicit FetchRegistration(RegistrationManager::FetchCancellationHandle& handle) : handle(handle) {}
    ~FetchRegistration() { handle.unregisterClient(); }
    FetchRegistration(const FetchRegistration&) = delete;
    FetchRegistration& operator=(const FetchRegistration&) = delete;

private:
    RegistrationManager::FetchCancellationHandle& handle;
};

}  // namespace

// Setting the flag and stopping happen under the same lock as unregisterClient, so pleaseStop
// never reaches a client the fetch has already let go; the flag also makes any later
// registerClient refuse.
void RegistrationManager::FetchCancellationHandle::cancel() {
    std::lock_guard lock(mutex);
    cancelled = true;
    if (client)
        client->pleaseStop();
}

bool RegistrationManager::FetchCancellationHandle::isCancelled() const {
    std::lock_guard lock(mutex);
    return cancelled;
}

// Refusing once cancelled means a fetch whose cancel came first returns before sending anything.
bool RegistrationManager::FetchCancellationHandle::registerClient(HttpClient* fetchClient) {
    std::lock_guard lock(mutex);
    if (cancelled)
        return false;
    client = fetchClient;
    return true;
}

void RegistrationManager::FetchCancellationHandle::unregisterClient() {
    std::lock_guard lock(mutex);
    client = nullptr;
}

// The state moves from kNotChecked to kCheckInProgress only on the first call, and with a null
// provider it stays at whatever it was.
void RegistrationManager::checkCloudConnection(const UtilityProvider& utilityProvider) {
    if (getState() == kNotChecked)
        setState(kCheckInProgress);
    if (!utilityProvider) {
        vekai_vlog("Warning! Utility provider is null, cannot check cloud connection.\n");
        return;
    }
    const char* token = utilityProvider->cloudToken();
    if (!token)
        vekai_vlog("Warning! Cloud token is NULL. This could indicate an incompatible VMS.\n");
    // A non-empty token means kConnected; a null or empty one means kNotConnected, with an extra
    // warning logged for null.
    if (token && *token) {
        vekai_vlog_verbose("Got cloud token.\n");
        setState(kConnected);
    } else {
        vekai_vlog("Couldn't get cloud token. Assuming not connected to cloud.\n");
        setState(kNotConnected);
    }
}

// Example: {"uuid":"p1","name":"Cars","fps":5} gives id p1, name Cars and a vekAI object holding
// {"fps":5,"selectedPipeline":"p1"}. Text that fails to parse or is not an object still yields a
// triple, with empty id and name and nothing added to vekAI.
RegistrationManager::AvailablePipeline RegistrationManager::toAvailablePipeline(
    const std::string& elementJson) {
    rapidjson::Document element;
    Utils::parseBoundedJson(element, elementJson);
    std::string id;
    std::string name;
    if (!element.HasParseError() && element.IsObject()) {
        if (element.HasMember("uuid") && element["uuid"].IsString())
            id = element["uuid"].GetString();
        if (element.HasMember("name") && element["name"].IsString())
            name = element["name"].GetString();
    }

    auto parameters = Utils::createEmptyParametersObject();
    auto& allocator = parameters.document->GetAllocator();
    rapidjson::Value& definition = *parameters.vekAI;
    if (!element.HasParseError() && element.IsObject()) {
        // Every member except name and uuid is deep-copied into the parameters' allocator, since
        // element is freed when this function returns.
        for (const auto& member : element.GetObject()) {
            const std::string_view key(member.name.GetString(), member.name.GetStringLength());
            if (key == "name" || key == "uuid")
                continue;
            definition.AddMember(rapidjson::Value(member.name, allocator),
                                 rapidjson::Value(member.value, allocator), allocator);
        }
        // selectedPipeline is added only for a string uuid, so an element without a usable uuid
        // yields parameters that select no pipeline.
        if (element.HasMember("uuid") && element["uuid"].IsString())
            definition.AddMember("selectedPipeline", rapidjson::Value(id.c_str(), allocator), allocator);
    }
    return {id, name, Utils::finaliseDocument(*parameters.document)};
}

// Every failure returns an empty list, the same result as a device that has no pipelines.
std::vector<RegistrationManager::AvailablePipeline> RegistrationManager::fetchDeviceAvailablePipelines(
    const UtilityProvider& utilityProvider, const std::string& deviceId, FetchCancellationHandle* handle) {
    if (!utilityProvider)
        return {};
    const auto client = cloudClient(cloudToken(utilityProvider));
    const std::string systemId = vek::sdk::takeString(utilityProvider->cloudSystemId());
    // The query is per device: CloudAPI, then the cloud system id, then the device id, then
    // available-pipelines.
    const std::string url =
        std::string(ini().CloudAPI) + "/system/" + systemId + "/device/" + deviceId + "/available-pipelines";

    std::optional<FetchRegistration> registration;
    // With a handle the client is registered before the request; a handle cancelled beforehand
    // ends the fetch here with no request sent.
    if (handle) {
        if (!handle->registerClient(client.get()))
            return {};
        registration.emplace(*handle);
    }

    const bool answered = client->doGet(vek::Url(url));
    // No answer and no response at all counts as unreachable; a non-200 status, or a response
    // without a completed answer, is logged with its status line and body.
    if (!answered && !client->response()) {
        vekai_vlog("Couldn't get a response from endpoint: %s\n", url.c_str());
        return {};
    }
    if (!answered || client->response()->statusLine.statusCode != 200) {
        vekai_vlog("%s\n", failureText("Failed to fetch pipelines! Endpoint:", url, *client).c_str());
        return {};
    }
    const auto body = client->fetchEntireMessageBody();
    if (!body) {
        vekai_vlog("Failed to fetch available pipelines! Body can not be read.\n");
        return {};
    }
    return parseAvailablePipelines(*body);
}

std::vector<RegistrationManager::AvailablePipeline> RegistrationManager::parseAvailablePipelines(
    const std::string& body) {
    rapidjson::Document document;
    if (Utils::parseBoundedJson(document, body).HasParseError() || !document.IsArray())
        return {};
    std::vector<AvailablePipeline> pipelines;
    // Each element gives one triple, including elements that are not objects, which come out with
    // empty id and name.
    for (const auto& element : document.GetArray()) {
        auto pipeline = toAvailablePipeline(compact(element));
        vekai_vlog("Got available pipeline: %s:\n%s\n", std::get<1>(pipeline).c_str(),
                   std::get<2>(pipeline).c_str());
        pipelines.push_back(std::move(pipeline));
    }
    return pipelines;
}

// Sends {"SystemId":...,"ServerId":...,"Devices":[ids]} as a POST to CloudAPI/reset/<system id>,
// then patches each device named in the answer with the parameters the cloud returned. A null
// server id is sent as an empty string, and an empty id list still sends the request.
void RegistrationManager::resetDevicePipelines(const UtilityProvider& utilityProvider,
                                               const std::vector<std::string>& deviceIds) {
    if (!utilityProvider) {
        vekai_vlog("Warning! Utility provider is null, cannot reset device pipelines.\n");
        return;
    }
    const std::string systemId = vek::sdk::takeString(utilityProvider->cloudSystemId());
    const char* serverId = utilityProvider->serverId();

    rapidjson::Document request(rapidjson::kObjectType);
    auto& allocator = request.GetAllocator();
    rapidjson::Value devices(rapidjson::kArrayType);
    for (const auto& id : deviceIds)
        devices.PushBack(rapidjson::Value(id.c_str(), allocator), allocator);
    request.AddMember("SystemId", rapidjson::Value(systemId.c_str(), allocator), allocator);
    request.AddMember("ServerId", rapidjson::Value(serverId ? serverId : "", allocator), allocator);
    request.AddMember("Devices", devices, allocator);
    const std::string body = Utils::finaliseDocument(request);

    const auto client = cloudClient(cloudToken(utilityProvider));
    vekai_vlog("Resetting configuration of %zu devices. String: %s\n", deviceIds.size(), body.c_str());
    const std::string url = std::string(ini().CloudAPI) + "/reset/" + systemId;
    const bool answered = client->doPost(vek::Url(url), "application/json", body);
    if (!answered && !client->response()) {
        vekai_vlog("Couldn't get a response from endpoint: %s\n", url.c_str());
        return;
    }
    if (!answered || client->response()->statusLine.statusCode != 200) {
        vekai_vlog("%s\n", failureText("Failed to configure devices! Endpoint:", url, *client).c_str());
        return;
    }
    // An unreadable answer body ends the call without patching any device and without a log line.
    const auto answer = client->fetchEntireMessageBody();
    if (!answer)
        return;
    for (const auto& [deviceId, text] : resetDevicePatches(*answer)) {
        vekai_vlog_verbose("Patching parameters to device: %s : %s\n", deviceId.c_str(), text.c_str());
        APIManager::patchDeviceParameters(utilityProvider, text, deviceId);
    }
}

// Example: {"Devices":{"cam1":{"a":1}}} gives one pair, cam1 with parameters whose vekAI is
// {"a":1}. Anything other than an object holding a "Devices" object yields no pairs.
std::vector<std::pair<std::string, std::string>> RegistrationManager::resetDevicePatches(
    const std::string& answer) {
    rapidjson::Document document;
    if (Utils::parseBoundedJson(document, answer).HasParseError() || !document.IsObject() ||
        !document.HasMember("Devices") || !document["Devices"].IsObject())
        return {};
    std::vector<std::pair<std::string, std::string>> patches;
    for (const auto& device : document["Devices"].GetObject()) {
        // CopyFrom replaces the vekAI value with a deep copy of the device's value, of whatever
        // type, in this parameters document's allocator.
        auto parameters = Utils::createEmptyParametersObject();
        auto& parametersAllocator = parameters.document->GetAllocator();
        (*parameters.document)["parameters"]["vekAI"].CopyFrom(device.value, parametersAllocator);
        patches.emplace_back(std::string(device.name.GetString(), device.name.GetStringLength()),
                             Utils::finaliseDocument(*parameters.document));
    }
    return patches;
}
