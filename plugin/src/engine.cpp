/*
 * Engine owns the plugin's long-lived managers and one background thread. The first device agent
 * request starts that thread, which runs a pass right away and then waits up to a second or until
 * woken. Each pass checks the cloud connection and configures the server parameters once, advances
 * the runtime state, handles at most one pending user request, and redistributes the devices'
 * parameters to their agents when they changed. After that it hands the assigned models to the
 * download manager and the inference interface. Other threads only set atomic flags that a pass
 * consumes with exchange; refresh callers block on a counter that every completed parameter check
 * increments.
 */
#include "engine.h"

#include <vek/sdk/helpers/settings_response.h>
#include <vek/sdk/helpers/string.h>
#include <chrono>
#include <optional>
#include <stdexcept>

#include "api_manager.h"
#include "device_agent.h"
#include "ini_manager.h"
#include "local_settings_manager.h"
#include "model_assignment.h"
#include "plugin.h"
#include "utils/bounded_json.h"
#include "utils/plugin_utils.h"
#include "vekai_utilities/vekai_utils.h"

namespace vek::vms_server_plugins::analytics::vekai {

using namespace vek::sdk;
using namespace std::chrono_literals;

// The managers are built after messagingManager because members are constructed in declaration
// order, so the reference they receive already refers to a live object.
Engine::Engine(Plugin* plugin, const std::string& workDir, const std::string& homeDir)
    : vek::sdk::analytics::Engine(ini().enableOutput),
      plugin(vek::sdk::shareToPtr(plugin)),
      workDir(workDir),
      homeDir(homeDir),
      runtimesManager(std::make_unique<RuntimesManager>(workDir)),
      corvane(std::make_unique<CorvaneInterface>(workDir, homeDir, messagingManager)),
      downloadManager(std::make_unique<DownloadManager>(workDir, messagingManager)) {
    runtimesManager->initialize(messagingManager);
    vekai_vlog("Initialized engine. Plugin version: %s\n", kPluginVersion);
}

// Stops are requested from the download and runtime managers before the join, so a pass blocked in
// them can return. The managers are released only after the loop thread has ended, because every
// pass uses them.
Engine::~Engine() {
    corvane->requestExternalProcessorsShutdown();
    vekai_vlog("Destroying Corvane Engine...\n");
    shuttingDown.store(true);
    downloadManager->requestStop();
    runtimesManager->requestShutdown();
    {
        // Taking the lock orders the flag before a waiter's predicate check: no lost wake-up.
        std::lock_guard lock(loopWakeMutex);
    }
    loopWakeCondition.notify_all();
    if (runtimeLoopThread.joinable()) {
        vekai_vlog("Waiting runtime loop to finish...\n");
        runtimeLoopThread.join();
        vekai_vlog("Runtime loop sucessfully finished.\n");
    }
    vekai_vlog("Finalizing logging...\n");
    vekai_finalise_logging();

    // Released in reverse order of construction, while the plugin reference still keeps the host
    // objects alive for engineDestroyed.
    downloadManager.reset();
    corvane.reset();
    runtimesManager.reset();
    plugin->engineDestroyed(this);
}

// A pass that starts or continues during shutdown gets a null provider and ends early.
Ptr<IUtilityProvider> Engine::utilityProvider() const {
    if (shuttingDown.load()) {
        vekai_vlog("Warning! Tried to access utility provider while shutting down.\n");
        return {};
    }
    return plugin->utilityProvider();
}

std::string Engine::manifestString() const {
    return SettingsManager::constructEngineManifestString();
}

void Engine::getIntegrationSideSettings(Result<const ISettingsResponse*>* outResult) const {
    std::string model = SettingsManager::constructEngineSettingsModelString(Utils::getServerCustomization());
    // An empty model string yields an empty result rather than a settings response.
    if (model.empty()) {
        *outResult = {};
        return;
    }
    *outResult = static_cast<const ISettingsResponse*>(new SettingsResponse(std::move(model)));
}

// The first successful call initializes the inference interface and starts the loop. It does this
// under deviceAgentsMutex, so concurrent first calls start only one thread.
void Engine::doObtainDeviceAgent(Result<vek::sdk::analytics::IDeviceAgent*>* outResult,
                                 const IDeviceInfo* deviceInfo) {
    if (!deviceInfo || !deviceInfo->id()) {
        *outResult =
            error<vek::sdk::analytics::IDeviceAgent*>(ErrorCode::invalidParams, "No device info given");
        return;
    }
    std::lock_guard lock(deviceAgentsMutex);
    if (!runtimeLoopStarted) {
        corvane->initialize();
        runtimeLoopStarted = true;
        runtimeLoopThread = std::thread([this] { runtimeManagerLoop(); });
    }
    auto* agent = new DeviceAgent(deviceInfo, this, workDir);
    // A new agent for an already registered device id overwrites the map entry;
    // unregisterDeviceAgent then refuses the older pointer.
    deviceAgents[agent->deviceId()] = agent;
    *outResult = static_cast<vek::sdk::analytics::IDeviceAgent*>(agent);
}

bool Engine::unregisterDeviceAgent(const std::string& deviceId, const DeviceAgent* agent) {
    std::lock_guard lock(deviceAgentsMutex);
    const auto found = deviceAgents.find(deviceId);
    // A newer agent of the same device may have replaced this one; it stays registered.
    if (found == deviceAgents.end() || found->second != agent)
        return false;
    // Returns true only when the given pointer was the one registered for that id.
    deviceAgents.erase(found);
    return true;
}

size_t Engine::deviceAgentCount() const {
    std::lock_guard lock(deviceAgentsMutex);
    return deviceAgents.size();
}

bool Engine::isRuntimeLoopStarted() const {
    std::lock_guard lock(deviceAgentsMutex);
    return runtimeLoopStarted;
}

// The flag is set under the lock that the loop waits on, so the loop's predicate cannot miss it.
// The notify happens after the lock is released.
void Engine::wakeLoop() {
    {
        std::lock_guard lock(loopWakeMutex);
        wakeRequested = true;
    }
    loopWakeCondition.notify_one();
}

bool Engine::requestImmediateDeviceParametersRefresh() {
    // Uses the timeout from the ini settings.
    return requestImmediateDeviceParametersRefresh(ini().DeviceParametersRefreshTimeout);
}

// The counter is read before the flag is set, so only parameter checks counted after the request
// can satisfy the wait. For example, with baseline 7 the caller returns true once the count
// reaches 8, or false when the timeout expires. A negative timeout is clamped to 0, which
// evaluates the predicate once without waiting.
bool Engine::requestImmediateDeviceParametersRefresh(int timeoutSeconds) {
    uint64_t baseline = 0;
    {
        std::lock_guard lock(refreshMutex);
        baseline = processedRefreshCount;
    }
    immediateRefreshRequested.store(true);
    wakeLoop();
    std::unique_lock lock(refreshMutex);
    return refreshProcessedCondition.wait_for(lock, std::chrono::seconds(std::max(timeoutSeconds, 0)),
                                              [&] { return processedRefreshCount > baseline; });
}

void Engine::requestRuntimeReselection() {
    // Later passes act on the new state; the warnings and the runtime documentation message are
    // cleared at once.
    runtimesManager->setState(RuntimeState::RESELECT_REQUESTED);
    messagingManager.clearWarnings();
    messagingManager.removeMessage("RUNTIME_DOCUMENTATION");
}

// Only one device id is pending at a time: a second request before the next pass overwrites the
// first, and an empty id means every initialized device.
void Engine::requestDeviceReset(const std::string& deviceId) {
    messagingManager.addMessage("RESET_DEVICE",
                                "Device reset in progress. Please wait a few moments and hit 'Refresh'.",
                                MESSAGE_TYPE::INFO);
    {
        std::lock_guard lock(resetDeviceIdMutex);
        resetDeviceId = deviceId;
    }
    resetRequested.store(true);
    messagingManager.clearWarnings();
}

void Engine::requestAllDeviceReset() {
    requestDeviceReset(std::string());
}

void Engine::requestClearCache() {
    messagingManager.addMessage("CLEAR_CACHE",
                                "Plugin is clearing the cache. Please wait a few moments and hit 'Refresh'.",
                                MESSAGE_TYPE::INFO);
    clearCacheRequested.store(true);
    messagingManager.clearWarnings();
}

void Engine::requestRetryModelDownloads() {
    messagingManager.addMessage(
        "RETRY_DOWNLOADS", "Plugin will retry model downloads. Please wait a few moments and hit 'Refresh'.",
        MESSAGE_TYPE::INFO);
    retryDownloadsRequested.store(true);
    messagingManager.clearWarnings();
}

// notify_all wakes every caller waiting in requestImmediateDeviceParametersRefresh, each of which
// compares the count with its own baseline.
void Engine::notifyDevicesParametersProcessed() {
    {
        std::lock_guard lock(refreshMutex);
        ++processedRefreshCount;
    }
    refreshProcessedCondition.notify_all();
}

void Engine::runtimeManagerLoop() {
    // The server customization is read once, when the loop starts.
    serverCustomization.store(Utils::getServerCustomization());
    for (bool firstPass = true;; firstPass = false) {
        if (!firstPass) {
            std::unique_lock lock(loopWakeMutex);
            // A wake that arrives during a pass leaves wakeRequested true, so the next wait
            // returns at once. Shutdown also ends the wait early.
            loopWakeCondition.wait_for(lock, 1s, [&] { return wakeRequested || shuttingDown.load(); });
            wakeRequested = false;
        }
        if (shuttingDown.load()) {
            vekai_vlog("Runtime Manager Loop interrupted.\n");
            return;
        }
        // An exception ends only the current pass; the loop logs it and tries again after the next
        // wait.
        try {
            runtimeManagerPass();
        } catch (const std::exception& failure) {
            vekai_vlog("Error in runtimeManagerLoop: %s\n", failure.what());
        } catch (...) {
            vekai_vlog("Unknown error in runtimeManagerLoop\n");
        }
        if (shuttingDown.load()) {
            vekai_vlog("Runtime Manager Loop interrupted.\n");
            return;
        }
    }
}

void Engine::runtimeManagerPass() {
    auto provider = utilityProvider();
    if (!provider) {
        vekai_vlog("Utility provider not ready yet, or shutting down.\n");
        return;
    }

    // A pass that could not read the server's parameters leaves the server unconfigured, so the
    // configuration is retried rather than skipped for the rest of the connection.
    if (!registrationManager.isConnected() || !serverConfigured) {
        // A cloud check is made only while disconnected. A failed server parameter read leaves
        // serverConfigured false, so the whole block runs again on the next pass.
        if (!registrationManager.isConnected()) {
            vekai_vlog("Checking cloud connection\n");
            registrationManager.checkCloudConnection(provider);
        }
        if (!registrationManager.isConnected()) {
            vekai_vlog("Server/Site not connected to cloud.\n");
            return;
        }
        const auto serverDocument = APIManager::getServerParameters(provider);
        if (!serverDocument) {
            vekai_vlog("Error: Failed to get server parameters from API.\n");
            return;
        }
        // Decided before updateServerParameters writes the vekAI block, which would make the same
        // document check read as configured afterwards.
        const bool firstConfiguration = checkFirstConfiguration(serverDocument.get());
        updateServerParameters();
        serverConfigured = true;
        if (firstConfiguration) {
            vekai_vlog("First time server is being configured. Setting devices to default if necessary.\n");
            RegistrationManager::resetDevicePipelines(provider,
                                                      APIManager::getUninitializedDevices(provider));
            // A first configuration ends the pass after resetting uninitialized devices, and it
            // skips the site check. The site check runs only in passes that configure the server
            // again, after a lost connection.
            return;
        }
        if (checkSiteIDChange(*serverDocument)) {
            vekai_vlog("Detected change in Site ID! Will reset all initialized devices.\n");
            RegistrationManager::resetDevicePipelines(provider, APIManager::getInitializedDevices(provider));
        }
    }

    if (takeString(provider->cloudSystemId()).empty()) {
        vekai_vlog("Could not get the server cloud ID.\n");
        return;
    }

    // The patch callback captures the local provider by reference, so this context must not be
    // kept beyond this pass.
    const RuntimeStepContext runtimeContext{
        messagingManager,
        [this] { corvane->stopInferenceEngine(); },
        [&provider](const std::string& name, const std::string& mimeType) {
            APIManager::patchRuntimeInformation(provider, name, mimeType);
        },
        [this] { immediateRefreshRequested.store(true); },
    };
    // The cloud calls above may have taken long enough for a shutdown to begin.
    if (shuttingDown.load() || !runtimesManager->runtimeStep(runtimeContext))
        return;

    // Each flag is consumed with exchange, and the first pending one wins: a reset, then a cache
    // clear, both ending the pass. Any requests still pending wait for later passes.
    if (resetRequested.exchange(false)) {
        messagingManager.removeMessage("RESET_DEVICE");
        std::string deviceId;
        {
            std::lock_guard lock(resetDeviceIdMutex);
            deviceId = resetDeviceId;
        }
        // A single id becomes a one-element list; an empty id means every initialized device.
        RegistrationManager::resetDevicePipelines(
            provider, deviceId.empty() ? APIManager::getInitializedDevices(provider) : std::vector{deviceId});
        return;
    }
    if (clearCacheRequested.exchange(false)) {
        messagingManager.removeMessage("CLEAR_CACHE");
        // Inference is stopped before its runtimes and model files are deleted. The refresh flag
        // forces the next pass to redistribute parameters even if the text is unchanged.
        corvane->stopInferenceEngine();
        runtimesManager->deleteAllRuntimes();
        downloadManager->clearModelFiles();
        immediateRefreshRequested.store(true);
        return;
    }
    if (retryDownloadsRequested.exchange(false)) {
        messagingManager.removeMessage("RETRY_DOWNLOADS");
        // Unlike the two requests above, a retry goes on in the same pass, so the downloads
        // restart now.
        downloadManager->clearFailedModelDownloads();
        immediateRefreshRequested.store(true);
    }

    const std::string devicesText = APIManager::getDevicesParameters(provider);
    // An empty text is taken as a failed read: the pass ends without incrementing the counter, so
    // a waiting refresh caller is satisfied only by a later pass.
    if (devicesText.empty()) {
        vekai_vlog("Warning! Could not get devices parameters to test for changes.\n");
        return;
    }
    const bool refresh = immediateRefreshRequested.exchange(false);
    // Unchanged parameters still count as processed, which releases refresh callers without any
    // agent work.
    if (devicesText == lastDevicesParameters && !refresh) {
        notifyDevicesParametersProcessed();
        return;
    }
    // The text is stored before it is parsed, so a document that fails to parse is not retried
    // until its text changes or a refresh is requested.
    lastDevicesParameters = devicesText;
    vekai_vlog("Detected change in devices parameters.\n");
    processDevicesParameters(devicesText);
    notifyDevicesParametersProcessed();

    // A copy is used so that downloads and inference work without holding assignedModelsMutex. The
    // provider is fetched again because shutdown may have begun during processing.
    const auto models = getAssignedModelsCopy();
    provider = utilityProvider();
    if (!provider)
        return;
    const char* token = provider->cloudToken();
    downloadManager->checkModelDownloads(models, token ? token : "");
    corvane->processParameters(models);
}

std::map<std::string, std::shared_ptr<ModelDetails_t>> Engine::getAssignedModelsCopy() {
    std::lock_guard lock(assignedModelsMutex);
    // The copy shares the ModelDetails_t objects with the map through their shared pointers.
    return assignedModels;
}

// The server parameters are patched twice: first with null placeholders for both processor lists,
// then with objects that list them. Patches are sent even when the provider is null. External
// processors map each name to itself; built-in postprocessors map a key to a caption.
void Engine::updateServerParameters() {
    vekai_vlog("Updating server parameters...\n");
    const auto provider = utilityProvider();
    auto parameters = Utils::createEmptyParametersObject();
    auto& document = *parameters.document;
    auto& allocator = document.GetAllocator();
    auto& vekAI = *parameters.vekAI;
    const std::string runtimeName = runtimesManager->getInstalledRuntime();
    // StringRef keeps a pointer, not a copy, so it is used here only for the version constant and
    // the string literals below, which outlive the document.
    vekAI.AddMember("pluginVersion", rapidjson::StringRef(kPluginVersion), allocator);
    APIManager::addRuntimeInformation(
        document, vekAI, runtimeName,
        runtimeName.empty() ? std::string() : runtimesManager->getSupportedMIMEType(runtimeName));
    vekAI.AddMember("availablePostprocessors", rapidjson::Value(), allocator);
    vekAI.AddMember("availablePreprocessors", rapidjson::Value(), allocator);
    APIManager::patchServerParameters(provider, Utils::finaliseDocument(document));

    vekAI.RemoveMember("availablePostprocessors");
    vekAI.RemoveMember("availablePreprocessors");
    rapidjson::Value preprocessors(rapidjson::kObjectType);
    for (const auto& [name, processor] : corvane->getExternalPreprocessors())
        preprocessors.AddMember(rapidjson::Value(name.c_str(), allocator),
                                rapidjson::Value(name.c_str(), allocator), allocator);
    rapidjson::Value postprocessors(rapidjson::kObjectType);
    for (const auto& [name, processor] : corvane->getExternalPostprocessors())
        postprocessors.AddMember(rapidjson::Value(name.c_str(), allocator),
                                 rapidjson::Value(name.c_str(), allocator), allocator);
    // Two of these keys contain spaces and equal their captions; the other two differ from their
    // captions.
    const std::pair<const char*, const char*> builtIn[] = {{"LineCrossing", "Line Crossing"},
                                                           {"Object Counting", "Object Counting"},
                                                           {"Illegal Dumping", "Illegal Dumping"},
                                                           {"LoiteringDetection", "Loitering Detection"}};
    for (const auto& [name, caption] : builtIn)
        postprocessors.AddMember(rapidjson::StringRef(name), rapidjson::StringRef(caption), allocator);
    vekAI.AddMember("availablePreprocessors", preprocessors, allocator);
    vekAI.AddMember("availablePostprocessors", postprocessors, allocator);
    if (provider) {
        const std::string siteId = takeString(provider->cloudSystemId());
        // siteID is written only when the host reports a cloud system id; checkSiteIDChange later
        // compares against it.
        if (!siteId.empty())
            vekAI.AddMember("siteID", rapidjson::Value(siteId.c_str(), allocator), allocator);
    }
    const std::string body = Utils::finaliseDocument(document);
    vekai_vlog_verbose("Patching server parameters: %s\n", body.c_str());
    APIManager::patchServerParameters(provider, body);
}

// True when the document is null, not an object, or empty; when it lacks a non-empty "parameters"
// object; or when that object has no "vekAI" member. For example, {"parameters":{"x":1}} gives
// true.
bool Engine::checkFirstConfiguration(const rapidjson::Document* serverDocument) const {
    if (!serverDocument || !serverDocument->IsObject() || serverDocument->MemberCount() == 0)
        return true;
    const auto parameters = serverDocument->FindMember("parameters");
    if (parameters == serverDocument->MemberEnd() || !parameters->value.IsObject() ||
        parameters->value.MemberCount() == 0)
        return true;
    return !parameters->value.HasMember("vekAI");
}

// Reports a change only when the stored siteID is a string, the host's current id is non-empty,
// and compareIDs finds them different; any missing value counts as unchanged.
bool Engine::checkSiteIDChange(const rapidjson::Document& serverDocument) {
    std::optional<std::string> recorded;
    if (serverDocument.IsObject() && serverDocument.MemberCount() > 0 &&
        serverDocument.HasMember("parameters")) {
        const auto& parameters = serverDocument["parameters"];
        if (parameters.IsObject() && parameters.MemberCount() > 0 && parameters.HasMember("vekAI")) {
            const auto& vekAI = parameters["vekAI"];
            if (vekAI.IsObject() && vekAI.MemberCount() > 0 && vekAI.HasMember("siteID") &&
                vekAI["siteID"].IsString())
                recorded = vekAI["siteID"].GetString();
        }
    }
    const auto provider = utilityProvider();
    const std::string current = provider ? takeString(provider->cloudSystemId()) : std::string();
    if (current.empty()) {
        vekai_vlog("Warning! Could not get cloud system ID to check for changes. Assuming unchanged.\n");
        return false;
    }
    if (!recorded) {
        vekai_vlog("Site ID not saved in parameters yet. Assuming unchanged.\n");
        return false;
    }
    if (Utils::compareIDs(*recorded, current)) {
        vekai_vlog_verbose("Site ID didn't change\n");
        return false;
    }
    vekai_vlog("Detected site ID change! %s -> %s\n", recorded->c_str(), current.c_str());
    return true;
}

void Engine::processDevicesParameters(const std::string& devicesText) {
    // assignedModelsMutex is taken before deviceAgentsMutex. Any other code that holds both must
    // take them in the same order to avoid deadlock.
    std::lock_guard modelsLock(assignedModelsMutex);
    rapidjson::Document devices;
    // A parse error leaves assignedModels and every agent unchanged.
    if (Utils::parseBoundedJson(devices, devicesText).HasParseError()) {
        vekai_vlog("Error: Failed to parse devices parameters JSON.\n");
        return;
    }
    checkForUninitialisedDevices(devices);
    // The models are updated before the agents are walked, so each agent receives the assignments
    // from this same document.
    parseAssignedModels(devices);

    std::lock_guard agentsLock(deviceAgentsMutex);
    if (!devices.IsArray() || devices.Empty())
        return;
    for (const auto& device : devices.GetArray()) {
        if (!device.IsObject() || !device.HasMember("id") || !device["id"].IsString())
            continue;
        const std::string id(device["id"].GetString(), device["id"].GetStringLength());
        const auto agent = deviceAgents.find(id);
        // Devices without a registered agent are skipped, and agents whose device is not in the
        // document receive nothing.
        if (agent == deviceAgents.end())
            continue;
        agent->second->processDeviceParameters(device, assignedModels, corvane->getExternalPreprocessors(),
                                               corvane->getExternalPostprocessors(), messagingManager);
    }
}

// A device is collected only when its parameters hold a vekAI member that is not an object with
// both "models" and "pipelines". A device with no vekAI member at all is skipped. For example,
// vekAI {"models":{}} is collected, while a device with empty parameters is not.
void Engine::checkForUninitialisedDevices(const rapidjson::Document& devices) {
    std::vector<std::string> uninitialised;
    if (devices.IsArray()) {
        for (const auto& device : devices.GetArray()) {
            if (!device.IsObject() || !device.HasMember("id") || !device["id"].IsString() ||
                !device.HasMember("parameters"))
                continue;
            const auto& parameters = device["parameters"];
            if (!parameters.IsObject() || parameters.MemberCount() == 0 || !parameters.HasMember("vekAI"))
                continue;
            const auto& vekAI = parameters["vekAI"];
            const bool configured = vekAI.IsObject() && vekAI.MemberCount() > 0 &&
                                    vekAI.HasMember("models") && vekAI.HasMember("pipelines");
            if (!configured)
                uninitialised.emplace_back(device["id"].GetString());
        }
    }
    if (!uninitialised.empty())
        RegistrationManager::resetDevicePipelines(utilityProvider(), uninitialised);
}

void Engine::parseAssignedModels(const rapidjson::Document& devices) {
    // The download context describes the installed runtime, its MIME type and the download
    // manager's model and key directories.
    ModelAssignment::DownloadContext context;
    context.runtimeName = runtimesManager->getInstalledRuntime();
    context.mimeType = runtimesManager->getSupportedMIMEType(context.runtimeName);
    context.modelFilesDirectory = downloadManager->modelFilesDirectory;
    context.keysDirectory = downloadManager->keysDirectory;
    ModelAssignment::parseAssignedModels(devices, context, assignedModels, messagingManager);
    // The raw post-processing file in the work directory is applied after parsing, to the
    // assignments just built.
    ModelAssignment::applyRawPostprocessingConfig(Utils::joinPaths({workDir, "raw_postprocessing.json"}),
                                                  assignedModels);
}

}  // namespace vek::vms_server_plugins::analytics::vekai
