/*
 * Turns a camera's frames into inference requests and publishes the settings those requests use.
 * Settings live in an atomic shared pointer: readers take one snapshot without locking, and
 * writers copy the current record, change the copy and store it while holding settingsUpdateMutex.
 * Each frame goes to the Corvane interface with a callback tied to a lifetime token. The
 * destructor stops the pipeline fetch first, then waits until no callback holds the token. Only
 * after that does it unregister the agent, and it resets the plugin status only if this agent was
 * still the device's current one.
 */
#include "device_agent.h"

#include <vek/sdk/helpers/lib_context.h>
#include <vek/sdk/helpers/string.h>
#include <vek/sdk/helpers/uuid_helper.h>

#include <atomic>
#include <exception>

#include "api_manager.h"
#include "engine.h"
#include "ini_manager.h"
#include "local_settings_manager.h"
#include "model_assignment.h"
#include "utils/plugin_utils.h"
#include "vekai_utilities/vekai_repeating_log.h"
#include "vekai_utilities/vekai_utils.h"

namespace vek::vms_server_plugins::analytics::vekai {

using namespace vek::sdk;

namespace {

// 500,000 microseconds is 500 ms. An older frame only triggers a repeating warning and is still
// sent.
constexpr int64_t kFrameAgeWarningUs = 500000;

// Set by a host through vekSetUnitTestOptions; a media server leaves it unset.
bool answerEveryFrameAsked() {
    // Only the values "true" or "1" turn this on; any other value, or a missing option, gives
    // false.
    const auto options = LibContext::instance().unitTestOptions();
    const auto found = options.find("answerEveryFrame");
    return found != options.end() && (found->second == "true" || found->second == "1");
}

std::shared_ptr<DeviceAgentDetails_t> detailsOf(const IDeviceInfo* deviceInfo) {
    // A null id is parsed as an empty string. Rendering the id back with hyphens gives every agent
    // the same text form of it, whatever form the host supplied.
    const Uuid uuid = UuidHelper::fromStdString(deviceInfo->id() ? deviceInfo->id() : "");
    auto details = std::make_shared<DeviceAgentDetails_t>();
    details->deviceId = UuidHelper::toStdString(uuid, UuidHelper::hyphens);
    details->deviceName = deviceInfo->name() ? deviceInfo->name() : "";
    details->answerEveryFrame = answerEveryFrameAsked();
    // The counter is shared by all agents and starts at 1 for the first one made, so two agents
    // for the same device always get different instance numbers.
    static std::atomic<uint64_t> agentsMade{0};
    details->agentInstance = ++agentsMade;
    return details;
}

}  // namespace

DeviceAgent::DeviceAgent(const IDeviceInfo* deviceInfo, Engine* engine, const std::string& workDir)
    : ConsumingDeviceAgent(deviceInfo, ini().enableOutput),
      engine(engine),
      workDir(workDir),
      cacheDir(Utils::joinPaths({workDir, "cache"})),
      details(detailsOf(deviceInfo)),
      settings(std::make_shared<const DeviceAgentSettings_t>()),
      lifetimeToken(new LifetimeToken(), [this](LifetimeToken* token) {
          delete token;
          lifetimeTokenGone.set_value();
      }) {
    // Loaded before any parameters arrive; processDeviceParameters only overwrites keys this cache
    // already holds.
    cachedSettings = loadSettingsCache();
    vekai_vlog_verbose("Device agent started: %s\n", details->deviceId.c_str());
    setPluginStatusParameters(true);
}

DeviceAgent::~DeviceAgent() {
    // Stopped first so that no fetch thread reads or stores settings while the agent is being torn
    // down.
    stopPipelineFetch();
    // The future is taken before the reset because the deleter, and so set_value, may run inside
    // that reset.
    auto tokenGone = lifetimeTokenGone.get_future();
    // From here on, a callback that has not yet locked the token gets null and returns without
    // touching the agent.
    lifetimeToken.reset();
    vekai_vlog("Destroying Device Agent %s\n", details->deviceId.c_str());
    // A delivery that locked the token before it was released finishes before members go.
    tokenGone.wait();
    // The result is true only when the engine still had this agent registered for the device.
    const bool wasCurrent = engine->unregisterDeviceAgent(details->deviceId, this);
    engine->getCorvane().forgetAgent(*details);
    if (!wasCurrent) {
        // The device was added again before this agent went: its status is the newer agent's.
        vekai_vlog("Device agent %s was replaced by a newer one; its status stays as the newer one set it.\n",
                   details->deviceId.c_str());
        return;
    }
    vekai_vlog("Setting status parameters...\n");
    setPluginStatusParameters(false);
}

void DeviceAgent::setPluginStatusParameters(bool enabled) {
    // Builds a parameters object whose vekAI member holds PluginEnabled. Sending it fire and
    // forget keeps the constructor and destructor from waiting on the server.
    auto parameters = Utils::createEmptyParametersObject();
    parameters.vekAI->AddMember("PluginEnabled", enabled, parameters.document->GetAllocator());
    APIManager::patchDeviceParametersFireAndForget(
        engine->utilityProvider(), Utils::finaliseDocument(*parameters.document), details->deviceId);
}

void DeviceAgent::setHandler(IDeviceAgent::IHandler* handler) {
    ConsumingDeviceAgent::setHandler(handler);
    handlerSet.store(true);
}

std::shared_ptr<DeviceAgentSettings_t> DeviceAgent::getDeviceSettingsCopy() const {
    // When no settings were stored, callers get a default record, so they always have one they can
    // modify.
    const auto current = settings.load();
    return current ? std::make_shared<DeviceAgentSettings_t>(*current)
                   : std::make_shared<DeviceAgentSettings_t>();
}

std::string DeviceAgent::manifestString() const {
    return SettingsManager::generateDeviceAgentManifest(*getDeviceSettingsCopy(), engine->getCorvane());
}

InferenceResultCallback DeviceAgent::resultCallback() {
    // Only a weak reference is captured, so pending callbacks never keep the token alive. The lock
    // held during delivery is what makes the destructor wait.
    std::weak_ptr<LifetimeToken> weakToken = lifetimeToken;
    return [this, weakToken](ObjectPacketPtr objects, EventPacketPtr events,
                             std::vector<BestShotPacketPtr> shots) {
        const auto alive = weakToken.lock();
        if (!alive)
            return;
        handleInferenceOutput(std::move(objects), std::move(events), std::move(shots));
    };
}

void DeviceAgent::handleInferenceOutput(ObjectPacketPtr objects, EventPacketPtr events,
                                        std::vector<BestShotPacketPtr> bestShots) {
    // Null packets are skipped. Objects go first, then events, then each non-null best shot in
    // order.
    if (objects) {
        pushMetadataPacket(objects.get());
        vekai_vlog_verbose("Device %s pushing %d packets.\n", details->deviceId.c_str(), objects->count());
    }
    if (events)
        pushMetadataPacket(events.get());
    for (const auto& bestShot : bestShots) {
        if (bestShot)
            pushMetadataPacket(bestShot.get());
    }
}

bool DeviceAgent::pushUncompressedVideoFrame(vek::sdk::analytics::IUncompressedVideoFrame1* frame) {
    VekAITimer timer("pushUncompressedVideoFrame");
    vekai_vlog_verbose("Device %s received uncompressed frame.\n", details->deviceId.c_str());

    // One load serves every check and the request itself, so a settings store made mid-call cannot
    // mix two records.
    const auto currentSettings = settings.load();
    if (!currentSettings) {
        ::vekai::logRepeating(details->deviceId, "Warning! Device agent does not have settings!");
        // Each early exit still returns true: the frame is ignored rather than reported as a
        // failure.
        return true;
    }
    if (!engine->getRegistrationManager().isConnected())
        return true;
    // The ini sendFramesOverride flag lets frames through even for an inactive device.
    if (!currentSettings->active && !ini().sendFramesOverride)
        return true;

    const int64_t now = vekai_current_timestamp_us();
    const int64_t frameTime = frame->timestampUs();
    vekai_vlog_verbose("Logged frame time.\n");
    // Example: now 2,000,000 and frame time 1,400,000 give an age of 600,000, which is over
    // 500,000, so the warning is logged.
    if (now - frameTime > kFrameAgeWarningUs) {
        ::vekai::logRepeating(details->deviceId, "Warning! Frame age over 500ms.",
                              " Time now:  " + std::to_string(now) + "  Frame time: " +
                                  std::to_string(frameTime) + " Device: " + details->deviceId);
    }

    // Nothing may escape into the server; a frame that cannot be handed on is only dropped.
    try {
        // A new callback is made for each frame, and each one checks the token on its own.
        engine->getCorvane().sendInputMessage(shareToPtr(frame), currentSettings, details, resultCallback());
    } catch (const std::exception& error) {
        ::vekai::logRepeating(details->deviceId, "Error! Frame dropped: ", error.what());
    }
    timer.lap("sendInputMessage");
    return true;
}

void DeviceAgent::processDeviceParameters(
    const rapidjson::Value& device, const std::map<std::string, std::shared_ptr<ModelDetails_t>>& models,
    const ::vekai::ExternalPreprocessorTable& externalPreprocessors,
    const ::vekai::ExternalPostprocessorTable& externalPostprocessors, MessagingManager& messages) {
    // The vekAI member counts only when device.parameters.vekAI is a non-empty object. Anything
    // else is treated as not yet initialised.
    const rapidjson::Value* vekAI = nullptr;
    if (device.IsObject()) {
        const auto parameters = device.FindMember("parameters");
        if (parameters != device.MemberEnd() && parameters->value.IsObject()) {
            const auto found = parameters->value.FindMember("vekAI");
            if (found != parameters->value.MemberEnd() && found->value.IsObject() &&
                found->value.MemberCount() > 0)
                vekAI = &found->value;
        }
    }
    if (!vekAI || !vekAI->HasMember("pipelines")) {
        vekai_vlog_verbose("Notice: Device %s processing parameters but not initialized yet.\n",
                           details->deviceId.c_str());
        return;
    }
    const auto deviceAdmin = vekAI->FindMember("deviceAdmin");
    const bool hasAdmin = deviceAdmin != vekAI->MemberEnd() && deviceAdmin->value.IsString();
    const std::string adminText = hasAdmin ? deviceAdmin->value.GetString() : "";
    vekai_vlog("Got device admin from parameters: %s\n", adminText.c_str());

    std::string adminUrl;
    // A non-empty ini override wins over the server's admin URL. The URL is built as override +
    // "/system/" + cloud system id + "/device/" + device id, and the system id is empty when there
    // is no utility provider.
    if (const char* adminOverride = ini().DeviceAdminOverride; adminOverride && *adminOverride) {
        const auto provider = engine->utilityProvider();
        const std::string systemId = provider ? takeString(provider->cloudSystemId()) : std::string();
        adminUrl = std::string(adminOverride) + "/system/" + systemId + "/device/" + details->deviceId;
        vekai_vlog("Received override device admin: %s\n", adminUrl.c_str());
    } else if (hasAdmin) {
        adminUrl = adminText;
    } else {
        vekai_vlog("Error! Device %s does not have an Admin URL!\n", details->deviceId.c_str());
        return;
    }

    const rapidjson::Value& pipelines = (*vekAI)["pipelines"];
    if (!pipelines.IsArray()) {
        vekai_vlog("Error! Device agent received invalid pipeline structure.\n");
        return;
    }
    auto parsed = ModelAssignment::parsePipelineNodes(
        &pipelines, "", details->deviceId, models, externalPreprocessors, externalPostprocessors, messages);
    // The message is cleared only on success. A failed parse still installs whatever stages it
    // returned.
    if (!parsed.failed)
        messages.removeMessage("PARSE_PIPELINE");

    // Serialising the copy, modify and store keeps this update and ensurePipelinesFetched from
    // losing each other's changes.
    std::lock_guard updateLock(settingsUpdateMutex);
    auto updated = getDeviceSettingsCopy();
    updated->stages = std::move(parsed.stages);
    // Stays "Custom" unless the parameters name selectedPipeline as a string.
    updated->selectedPipeline = "Custom";
    const auto selected = vekAI->FindMember("selectedPipeline");
    if (selected != vekAI->MemberEnd() && selected->value.IsString())
        updated->selectedPipeline = selected->value.GetString();
    {
        std::lock_guard cacheLock(cachedSettingsMutex);
        // Only updates an entry the cache already has; no new key is added.
        if (const auto cached = cachedSettings.find("selectedPipeline"); cached != cachedSettings.end())
            cached->second = updated->selectedPipeline;
    }
    updated->deviceAdminUrl = adminUrl;
    updated->parametersReceived = true;

    const std::string manifest = SettingsManager::generateDeviceAgentManifest(*updated, engine->getCorvane());
    // Before the host sets a handler the manifest is only computed, never pushed.
    if (handlerSet.load())
        pushManifest(manifest);
    // The saved user values are laid over the record before it is stored, so readers never see it
    // without them.
    processGUISettings(*updated);
    settings.store(std::move(updated));
}

void DeviceAgent::ensurePipelinesFetched(RegistrationManager::FetchCancellationHandle* handle) {
    // Unlocked fast path. The result is checked again under the lock below, because another update
    // may have filled the pipelines meanwhile.
    if (const auto current = settings.load(); current && !current->availablePipelines.empty())
        return;
    auto pipelines = RegistrationManager::fetchDeviceAvailablePipelines(engine->utilityProvider(),
                                                                        details->deviceId, handle);
    // An empty result covers both a failed and a cancelled fetch; in either case the settings are
    // left as they were.
    if (pipelines.empty()) {
        vekai_vlog("Warning! Device %s failed to fetch pipelines.\n", details->deviceId.c_str());
        return;
    }
    std::lock_guard updateLock(settingsUpdateMutex);
    auto updated = getDeviceSettingsCopy();
    if (!updated->availablePipelines.empty())
        return;
    updated->availablePipelines.assign(pipelines.begin(), pipelines.end());
    const size_t count = updated->availablePipelines.size();
    settings.store(std::move(updated));
    vekai_vlog_verbose("Device %s got %zu available pipelines.\n", details->deviceId.c_str(), count);
}

bool DeviceAgent::pullMetadataPackets(MetadataPacketList*) {
    // Nothing is pulled here; results reach the host through handleInferenceOutput instead.
    return true;
}

void DeviceAgent::doSetNeededMetadataTypes(Result<void>* outResult,
                                           const vek::sdk::analytics::IMetadataTypes*) {
    *outResult = {};
}

}  // namespace vek::vms_server_plugins::analytics::vekai
