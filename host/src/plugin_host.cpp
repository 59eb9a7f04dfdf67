/*
 * Loads a plugin library and drives the objects it makes: the plugin, its engine and one device
 * agent per camera. load opens the library, builds the REST router and utility provider, then
 * calls createPlugin. obtainEngine must succeed before addCamera, engineManifest or
 * engineSettingsModel can work. Errors in SDK results become Failures, while objects in them are
 * adopted or released. Device settings are merged with a per-camera store and saved after each
 * apply. release works in reverse order: cameras, engine, plugin, pending requests, then the
 * library, which stays loaded if the plugin still holds references.
 */
#include <vekhost/plugin_host.h>

#include <vek/sdk/entry_points.h>
#include <vek/sdk/helpers/ref_countable.h>
#include <vek/sdk/helpers/string.h>
#include <vek/sdk/i_settings_response.h>
#include <vekhost/agent_handlers.h>
#include <vekhost/host_log.h>

namespace vekhost {
namespace {

using vek::sdk::Ptr;
using vek::sdk::analytics::IConsumingDeviceAgent;
using vek::sdk::analytics::IConsumingDeviceAgent1;
using vek::sdk::analytics::IPlugin;

using SetUnitTestOptionsFunction = void (*)(const vek::sdk::IStringMap*);

// Names used in failure messages; a code outside the listed ones gives "unknown".
std::string errorCodeName(vek::sdk::ErrorCode code) {
    using vek::sdk::ErrorCode;
    switch (code) {
        case ErrorCode::noError:
            return "noError";
        case ErrorCode::networkError:
            return "networkError";
        case ErrorCode::unauthorized:
            return "unauthorized";
        case ErrorCode::badState:
            return "badState";
        case ErrorCode::invalidParams:
            return "invalidParams";
        case ErrorCode::notImplemented:
            return "notImplemented";
        case ErrorCode::internalError:
            return "internalError";
        case ErrorCode::otherError:
            return "otherError";
    }
    return "unknown";
}

// Takes over the error's message, which the receiver of a result owns.
Failure takeFailure(const std::string& what, const vek::sdk::Error& error) {
    const std::string message = vek::sdk::takeString(error.errorMessage);
    // Produces text such as "obtaining the engine failed: error <code> (badState): <message>"; the
    // message part is left off when it is empty.
    std::string text = what + " failed: error " + std::to_string(static_cast<int>(error.errorCode)) + " (" +
                       errorCodeName(error.errorCode) + ")";
    if (!message.empty())
        text += ": " + message;
    return Failure{text};
}

// The failure of a call that did not succeed, releasing any object it handed over all the same.
template <typename T>
std::optional<Failure> failureOf(const std::string& what, const vek::sdk::Result<T*>& result) {
    if (result.isOk())
        return std::nullopt;
    if (result.value)
        result.value->releaseRef();
    return takeFailure(what, result.error);
}

Failure noDeviceAgent(int camera) {
    // Cameras are numbered from 1 in messages, so index 0 reads "camera 1".
    return Failure{"no device agent for camera " + std::to_string(camera + 1)};
}

// Lets go of an object made by the plugin; true when the plugin still holds references to it.
template <typename T>
bool releaseMade(Ptr<T>& object, const std::string& what) {
    if (!object)
        return false;
    // releasePtr detaches the pointer so it cannot be released twice; a count of zero or less from
    // releaseRef means no references remain.
    const int remaining = object.releasePtr()->releaseRef();
    if (remaining <= 0)
        return false;
    logWarning("the plugin still holds " + std::to_string(remaining) + " reference(s) to " + what);
    return true;
}

Outcome<std::string> takeManifest(const std::string& what,
                                  vek::sdk::Result<const vek::sdk::IString*> result) {
    if (auto failed = failureOf(what, result))
        return *failed;
    // A successful call with no text still fails here, whereas takeSettingsPage accepts a null
    // response.
    if (!result.value)
        return Failure{what + " returned no text"};
    return vek::sdk::takeString(result.value);
}

SettingValues toValues(const vek::sdk::IStringMap* map) {
    SettingValues values;
    // A null map gives an empty map.
    if (map)
        vek::sdk::toStdMap(map, &values);
    return values;
}

// The model and values of a settings response, releasing it; an empty page for no response.
Outcome<DeviceSettingsPage> takeSettingsPage(const std::string& what,
                                             vek::sdk::Result<const vek::sdk::ISettingsResponse*> result) {
    if (auto failed = failureOf(what, result))
        return *failed;
    DeviceSettingsPage page;
    if (!result.value)
        return page;
    const Ptr<const vek::sdk::ISettingsResponse> response(result.value);
    page.model = vek::sdk::takeString(response->model());
    const Ptr<vek::sdk::IStringMap> values(response->values());
    page.values = toValues(values.get());
    return page;
}

// What the server hands the plugin when the user presses a button on a page.
class SettingChangeAction : public vek::sdk::RefCountable<vek::sdk::analytics::IActiveSettingChangedAction> {
public:
    // The values are copied into a fresh StringMap; params is always an empty map.
    SettingChangeAction(std::string name, std::string model, const SettingValues& values)
        : name(std::move(name)), model(std::move(model)), values(new vek::sdk::StringMap(values)) {}

    const char* activeSettingName() const override { return name.c_str(); }
    const char* settingsModel() const override { return model.c_str(); }
    const vek::sdk::IStringMap* settingsValues() const override { return values.get(); }
    const vek::sdk::IStringMap* params() const override { return noParams.get(); }

private:
    const std::string name;
    const std::string model;
    const Ptr<vek::sdk::StringMap> values;
    const Ptr<vek::sdk::StringMap> noParams{new vek::sdk::StringMap()};
};

}  // namespace

Outcome<std::unique_ptr<PluginHost>> PluginHost::load(HostConfig config) {
    Outcome<PluginLibrary> library = PluginLibrary::open(config.pluginPath);
    if (!library)
        return Failure{library.error()};
    // Both store paths default to files in the provider's data directory when the config gives
    // none.
    const auto storePath =
        config.restStorePath.value_or(std::filesystem::path(config.provider.dataDir) / "vekhost_rest.json");
    // The router is shared by the host and the provider.
    auto router = std::make_shared<RestRouter>(config.provider.serverId, storePath);
    Ptr<UtilityProvider> provider(new UtilityProvider(config.provider, router));
    const auto settingsStorePath = config.deviceSettingsStorePath.value_or(
        std::filesystem::path(config.provider.dataDir) / "vekhost_device_settings.json");
    std::unique_ptr<PluginHost> host(
        new PluginHost(std::move(library.value()), std::move(provider), router, settingsStorePath));
    // On failure the host is destroyed here, and its destructor runs release() on whatever
    // createPlugin managed to make.
    if (Status created = host->createPlugin(config); !created)
        return Failure{created.error()};
    return host;
}

PluginHost::PluginHost(PluginLibrary library, Ptr<UtilityProvider> provider,
                       std::shared_ptr<RestRouter> router, std::filesystem::path settingsStorePath)
    : library(std::move(library)),
      router(std::move(router)),
      provider(std::move(provider)),
      settingsStore(std::make_unique<DeviceSettingsStore>(std::move(settingsStorePath))) {}

PluginHost::~PluginHost() {
    release();
}

Status PluginHost::createPlugin(const HostConfig& config) {
    std::map<std::string, std::string> unitTestOptions = config.unitTestOptions;
    // answerEveryFrame only adds an option under kAnswerEveryFrameOption with the value "true".
    if (config.answerEveryFrame)
        unitTestOptions[kAnswerEveryFrameOption] = "true";
    if (!unitTestOptions.empty()) {
        // The entry point is looked up only when there are options, so a library without it fails
        // only in that case.
        auto setOptions = library.entryPoint<SetUnitTestOptionsFunction>("vekSetUnitTestOptions");
        if (!setOptions)
            return Failure{setOptions.error()};
        const Ptr<vek::sdk::StringMap> options(new vek::sdk::StringMap(unitTestOptions));
        (*setOptions)(options.get());
    }
    // This entry point is optional; when it is missing, only the log line is skipped.
    if (auto sdkVersion = library.entryPoint<vek::sdk::SdkVersionFunction>("vekSdkVersion")) {
        const char* version = (*sdkVersion)();
        logVerbose(std::string("plugin built against SDK ") + (version ? version : "(none)"));
    }

    auto create = library.entryPoint<vek::sdk::CreatePluginFunction>("createVekPlugin");
    if (!create)
        return Failure{create.error()};
    const Ptr<vek::sdk::IIntegration> integration((*create)());
    if (!integration)
        return Failure{"createVekPlugin of " + library.location().string() + " returned no object"};
    // Only the IPlugin interface of the created object is kept.
    pluginObject = integration.queryInterface<IPlugin>();
    if (!pluginObject)
        return Failure{"the object created by createVekPlugin does not implement " +
                       std::string(IPlugin::interfaceId().value)};
    // The provider is handed over before any other call on the plugin.
    pluginObject->setUtilityProvider(provider.get());
    return success();
}

Outcome<std::string> PluginHost::pluginManifest() const {
    if (!pluginObject)
        return Failure{"no plugin is loaded"};
    return takeManifest("plugin manifest", pluginObject->manifest());
}

Status PluginHost::obtainEngine() {
    // Once an engine is held, later calls succeed without asking the plugin again.
    if (engineObject)
        return success();
    if (!pluginObject)
        return Failure{"no plugin is loaded"};
    auto result = pluginObject->obtainEngine();
    if (auto failed = failureOf("obtaining the engine", result))
        return *failed;
    if (!result.value)
        return Failure{"obtaining the engine returned no engine"};
    engineObject.reset(result.value);
    const Ptr<EngineHandler> handler(new EngineHandler());
    engineObject->setHandler(handler.get());
    return success();
}

Outcome<std::string> PluginHost::engineManifest() const {
    if (!engineObject)
        return Failure{"no engine has been obtained"};
    return takeManifest("engine manifest", engineObject->manifest());
}

Outcome<std::string> PluginHost::engineSettingsModel() const {
    if (!engineObject)
        return Failure{"no engine has been obtained"};
    auto result = engineObject->integrationSideSettings();
    if (auto failed = failureOf("engine settings", result))
        return *failed;
    if (!result.value)
        return Failure{"engine settings returned no response"};
    const vek::sdk::Ptr<const vek::sdk::ISettingsResponse> response(result.value);
    return vek::sdk::takeString(response->model());
}

Outcome<int> PluginHost::addCamera(const CameraDescription& camera,
                                   std::shared_ptr<MetadataRecorder> recorder) {
    if (!engineObject)
        return Failure{"no engine has been obtained"};
    // The device is registered with the router before the agent is requested, and it stays
    // registered even if that request fails.
    router->addDevice(camera.id, camera.name);
    const Ptr<DeviceInfo> info(new DeviceInfo(camera));
    auto result = engineObject->obtainDeviceAgent(info.get());
    const std::string what = "obtaining the device agent of " + camera.name + " (" + camera.id + ")";
    if (auto failed = failureOf(what, result))
        return *failed;
    const Ptr<vek::sdk::analytics::IDeviceAgent> agent(result.value);
    if (!agent)
        return Failure{what + " returned no agent"};
    auto consuming = agent.queryInterface<IConsumingDeviceAgent>();
    if (!consuming)
        return Failure{what + ": the agent does not implement " +
                       std::string(IConsumingDeviceAgent::interfaceId().value)};

    // The recorder's index for this camera is separate from the host's cameraIndex returned below.
    const int index = recorder->addCamera(camera.id);
    const Ptr<DeviceAgentHandler> handler(new DeviceAgentHandler(std::move(recorder), index, camera.name));
    consuming->setHandler(handler.get());
    cameras.push_back(Camera{camera, std::move(consuming)});
    const int cameraIndex = static_cast<int>(cameras.size()) - 1;
    // The server hands a new agent the values it keeps for the device.
    if (!settingsStore->values(camera.id).empty()) {
        // Applying with no changes sends the stored values as they are.
        if (auto applied = applyDeviceSettings(cameraIndex, {}); !applied)
            logWarning("the stored settings of " + camera.name + " were not applied: " + applied.error());
    }
    return cameraIndex;
}

const PluginHost::Camera* PluginHost::findCamera(int camera) const {
    if (camera < 0 || static_cast<size_t>(camera) >= cameras.size())
        return nullptr;
    const Camera& found = cameras[static_cast<size_t>(camera)];
    // removeCamera leaves the slot in place, so later indexes do not shift; a slot whose agent is
    // gone counts as absent.
    return found.agent ? &found : nullptr;
}

IConsumingDeviceAgent* PluginHost::agent(int camera) const {
    const Camera* found = findCamera(camera);
    return found ? found->agent.get() : nullptr;
}

Outcome<std::string> PluginHost::deviceManifest(int camera) const {
    const Camera* found = findCamera(camera);
    if (!found)
        return noDeviceAgent(camera);
    return takeManifest("device agent manifest of " + found->description.name, found->agent->manifest());
}

Outcome<DeviceSettingsPage> PluginHost::deviceSettings(int camera) const {
    const Camera* found = findCamera(camera);
    if (!found)
        return noDeviceAgent(camera);
    auto page = takeSettingsPage("settings page of " + found->description.name,
                                 found->agent->integrationSideSettings());
    if (!page)
        return page;
    // Stored values come first and the agent's values override them: stored {a:1, b:2} plus agent
    // {b:3} gives {a:1, b:3}.
    SettingValues values = settingsStore->values(found->description.id);
    for (const auto& [name, value] : page->values)
        values[name] = value;
    page->values = std::move(values);
    return page;
}

Outcome<DeviceSettingsPage> PluginHost::applyDeviceSettings(int camera, const SettingValues& changes) {
    const Camera* found = findCamera(camera);
    if (!found)
        return noDeviceAgent(camera);
    // The changes override the stored values before sending; the agent's reply then overrides them
    // again before storing.
    SettingValues values = settingsStore->values(found->description.id);
    for (const auto& [name, value] : changes)
        values[name] = value;
    const Ptr<vek::sdk::StringMap> sent(new vek::sdk::StringMap(values));
    auto page = takeSettingsPage("applying the settings of " + found->description.name,
                                 found->agent->setSettings(sent.get()));
    if (!page)
        return page;
    for (const auto& [name, value] : page->values)
        values[name] = value;
    // Values are stored only after the agent accepts them; a failed store fails the call even
    // though the agent already has them.
    if (Status stored = settingsStore->store(found->description.id, values); !stored)
        return Failure{stored.error()};
    page->values = std::move(values);
    return page;
}

Outcome<DeviceSettingsPage> PluginHost::pressDeviceButton(int camera, const std::string& name) {
    // The current page is read first so that the action carries the model and the merged values
    // the user sees.
    auto current = deviceSettings(camera);
    if (!current)
        return current;
    // Cannot be null here, because deviceSettings just succeeded for the same index.
    const Camera* found = findCamera(camera);
    const std::string what = "pressing " + name + " on the page of " + found->description.name;
    const auto buttons = found->agent.queryInterface<vek::sdk::analytics::IConsumingDeviceAgent2>();
    if (!buttons)
        return Failure{what + ": the agent does not implement " +
                       std::string(vek::sdk::analytics::IConsumingDeviceAgent2::interfaceId().value)};
    const Ptr<SettingChangeAction> action(new SettingChangeAction(name, current->model, current->values));
    auto result = buttons->settingsOnActiveSettingChange(action.get());
    if (auto failed = failureOf(what, result))
        return *failed;
    DeviceSettingsPage page;
    // A successful press with no response gives an empty page.
    if (!result.value)
        return page;
    const Ptr<const vek::sdk::analytics::IActiveSettingChangedResponse> response(result.value);
    const Ptr<const vek::sdk::analytics::IActionResponse> actionResponse(response->actionResponse());
    // actionUrl is set only when the response carries a non-null URL.
    if (actionResponse && actionResponse->actionUrl())
        page.actionUrl = actionResponse->actionUrl();
    if (const vek::sdk::ISettingsResponse* settings = response->settingsResponse()) {
        // The nested settings response is wrapped as a successful Result so that takeSettingsPage
        // can read and take it over.
        auto shown = takeSettingsPage(what, vek::sdk::Result<const vek::sdk::ISettingsResponse*>(settings));
        if (!shown)
            return shown;
        page.model = std::move(shown->model);
        page.values = std::move(shown->values);
    }
    return page;
}

Status PluginHost::pushFrame(int camera, VideoFrame& frame) const {
    const Camera* found = findCamera(camera);
    if (!found)
        return noDeviceAgent(camera);
    const auto result = found->agent->pushDataPacket(&frame);
    // Only the error matters here; the result's value is not used.
    if (!result.isOk())
        return takeFailure("pushing a frame to " + found->description.name, result.error);
    return success();
}

void PluginHost::removeCamera(int camera) {
    if (camera < 0 || static_cast<size_t>(camera) >= cameras.size())
        return;
    Camera& found = cameras[static_cast<size_t>(camera)];
    if (!found.agent)
        return;
    // finalize is called only when the agent implements IConsumingDeviceAgent1.
    if (const auto finalizing = found.agent.queryInterface<IConsumingDeviceAgent1>())
        finalizing->finalize();
    const int remaining = found.agent.releasePtr()->releaseRef();
    logVerbose(
        "released the device agent of " + found.description.name +
        (remaining > 0 ? "; the plugin still holds " + std::to_string(remaining) + " reference(s)" : ""));
}

void PluginHost::release() {
    // Cameras are removed from the highest index down.
    for (int camera = cameraCount() - 1; camera >= 0; --camera)
        removeCamera(camera);

    // The library can only go when nothing made from it is left.
    bool pluginObjectsAlive = releaseMade(engineObject, "its engine");
    // The call sits on the left of ||, so the plugin is released even when the engine is still
    // held.
    pluginObjectsAlive = releaseMade(pluginObject, "itself") || pluginObjectsAlive;
    // Completion handlers are plugin code too.
    if (provider)
        provider->stopRequests();
    // Keeping the library loaded leaves the code of surviving plugin objects in place; it is
    // closed only when none are left.
    if (pluginObjectsAlive)
        library.keepLoaded();
    else
        library.close();
}

}  // namespace vekhost
