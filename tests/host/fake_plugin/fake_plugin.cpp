// A plugin library for the host's tests: implements the interfaces the host calls, journals each
// call and behaves as the unit-test options given by the host ask ("fake.*" keys).
#include <vek/sdk/analytics/i_plugin.h>
#include <vek/sdk/entry_points.h>
#include <vek/sdk/helpers/lib_context.h>
#include <vek/sdk/helpers/string.h>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_metadata.h"
#include "fake_plugin_recorder.h"

namespace {

using namespace vek::sdk;
using namespace vek::sdk::analytics;
using namespace vekhost::testing;

// The options the host handed to vekSetUnitTestOptions.
std::string option(const std::string& key) {
    // Looks the key up in the options held by LibContext. An absent key and an empty value read
    // the same.
    const auto options = LibContext::instance().unitTestOptions();
    const auto found = options.find(key);
    return found == options.end() ? std::string() : found->second;
}

// A whole-number option; 0 when unset or not a number.
int numberOption(const std::string& key) {
    // std::stoi throws on text that does not start with a number and on values out of range, and
    // both land here as 0. A leading number followed by other text is still read, so "12x" gives
    // 12.
    try {
        return std::stoi(option(key));
    } catch (const std::exception&) {
        return 0;
    }
}

void record(const std::string& event) {
    // Every journal line goes out as a C string through the recorder's entry point.
    vekFakePluginRecord(event.c_str());
}

// Replaces the result with an error that carries the given code and a newly allocated message
// string.
template <class Value>
void failWith(Result<Value>* result, ErrorCode code, const char* message) {
    *result = Result<Value>(Error{code, new String(message)});
}

// Objects the plugin keeps alive on purpose, to see the host refuse to unload the library; never
// freed, so that nothing of them runs at process exit.
std::vector<Ptr<IRefCountable>>& leaked() {
    // The vector lives on the heap and is never deleted, so each Ptr in it keeps its reference
    // until the process ends.
    static auto* objects = new std::vector<Ptr<IRefCountable>>();
    return *objects;
}

// Journals its own destruction and the outcome of one HTTP request. A failure records the error
// code as a number together with the message. A success records the response text up to its first
// CR LF, or the whole text when it has none.
class CompletionRecorder : public RefCountable<IHttpRequestCompletionHandler> {
public:
    ~CompletionRecorder() override { record("http handler destroyed"); }
    void execute(Result<IString*> response) override {
        if (!response.isOk()) {
            record("http failed " + std::to_string(static_cast<int>(response.error.errorCode)) + ": " +
                   takeString(response.error.errorMessage));
            return;
        }
        const std::string text = takeString(response.value);
        record("http answered " + text.substr(0, text.find("\r\n")));
    }
};

// One agent per device: it journals each frame it is given and, as the options ask, refuses it,
// drops it or answers it with an objects, an events and a best-shot packet.
class FakeAgent : public RefCountable<IConsumingDeviceAgent2> {
public:
    FakeAgent(const IDeviceInfo* info, Ptr<IUtilityProvider> provider)
        : deviceId(info->id()), deviceName(info->name()), provider(std::move(provider)) {}

    ~FakeAgent() override {
        // The request is sent after the journal line, so the destruction appears in the journal
        // before any outcome of the request.
        record("agent destroyed " + deviceName);
        // Like the real plugin, an agent going away tells the server about it and does not wait.
        const Ptr<CompletionRecorder> handler(new CompletionRecorder());
        provider->sendHttpRequest(HttpDomainName::vms, ("/rest/v4/devices/" + deviceId).c_str(), "PATCH",
                                  "application/json", R"({"parameters":{}})", handler.get());
    }

    void setHandler(IHandler* newHandler) override {
        // Guarded because answer reads the handler from delayed-answer threads.
        std::lock_guard lock(mutex);
        handler = shareToPtr(newHandler);
    }
    void finalize() override { record("finalize " + deviceName); }

protected:
    void doSetSettings(Result<const ISettingsResponse*>*, const IStringMap*) override {}
    void getIntegrationSideSettings(Result<const ISettingsResponse*>*) const override {}
    void getManifest(Result<const IString*>* outResult) const override {
        // With fake.deviceManifest set to error, the manifest fails as not implemented; otherwise
        // it names the device.
        if (option("fake.deviceManifest") == "error")
            return failWith(outResult, ErrorCode::notImplemented, "no device manifest yet");
        *outResult = Result<const IString*>(new String(R"({"device":")" + deviceName + R"("})"));
    }
    void doSetNeededMetadataTypes(Result<void>*, const IMetadataTypes*) override {}
    void doGetSettingsOnActiveSettingChange(Result<const IActiveSettingChangedResponse*>*,
                                            const IActiveSettingChangedAction*) override {}

    void doPushDataPacket(Result<void>* outResult, IDataPacket* packet) override {
        // A packet that is not an uncompressed frame is refused with invalidParams before anything
        // is journaled.
        const auto frame = toPtr(packet->queryInterface<IUncompressedVideoFrame1>());
        if (!frame)
            return failWith(outResult, ErrorCode::invalidParams, "not an uncompressed frame");
        // The journal line holds the size, the line sizes of planes 0 to 2 and the frame's
        // timestamp.
        record("frame " + deviceName + " " + std::to_string(frame->width()) + "x" +
               std::to_string(frame->height()) + " " + std::to_string(frame->lineSize(0)) + " " +
               std::to_string(frame->lineSize(1)) + " " + std::to_string(frame->lineSize(2)) + " " +
               std::to_string(frame->timestampUs()));
        if (option("fake.refuseFrames") == "1")
            return failWith(outResult, ErrorCode::otherError, "frames refused");
        // Frames dropped without an answer: the first ones, as while a model loads, and one chosen
        // frame (counted from 1).
        const int pushed = ++framesIn;
        if (pushed <= numberOption("fake.ignoreFirstFrames") ||
            pushed == numberOption("fake.unansweredFrame"))
            return;
        const int delayMs = numberOption("fake.answerDelayMs");
        // Without a positive delay, the answer is given on the pushing thread before this call
        // returns.
        if (delayMs <= 0)
            return answer(frame->timestampUs());
        // Answered later from another thread, as the real plugin's workers do.
        const int64_t timestamp = frame->timestampUs();
        // Guards the thread list against concurrent pushes; std::jthread joins each thread when
        // the list is destroyed.
        std::lock_guard lock(threadsMutex);
        answerThreads.emplace_back([this, timestamp, delayMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            record("answered " + std::to_string(timestamp));
            answer(timestamp);
        });
    }

private:
    // Sends three packets for one frame time, in order: objects, then events, then a best shot.
    void answer(int64_t timestamp) {
        Ptr<IHandler> target;
        {
            std::lock_guard lock(mutex);
            // The handler is copied under the lock and used outside it, so setHandler is not
            // blocked while packets are handled.
            target = handler;
        }
        // Before a handler is set, answers are silently dropped and frames is not advanced.
        if (!target)
            return;
        // The answer count is cut to eight bits, so the 256th answer gives 0 again. The object and
        // the best shot share the same sequential track id.
        const uint8_t sequence = static_cast<uint8_t>(++frames);

        const Ptr<FakeObjectPacket> objects(new FakeObjectPacket(timestamp));
        auto* object = new FakeObject();
        object->typeIdText = "fake.rectangle";
        object->confidenceValue = 0.75f;
        object->track = sequentialUuid(sequence);
        object->box = Rect{0.25f, 0.5f, 0.125f, 0.25f};
        object->attributes = {{"color", "red", 1.0f}};
        objects->add(object);
        target->handleMetadata(objects.get());

        const Ptr<FakeEventPacket> events(new FakeEventPacket(timestamp));
        auto* event = new FakeEvent();
        event->typeIdText = "fake.seen";
        event->confidenceValue = 1;
        event->captionText = "Seen";
        event->descriptionText = "A rectangle on " + deviceName;
        event->active = true;
        events->add(event);
        target->handleMetadata(events.get());

        const Ptr<FakeBestShotPacket> shot(new FakeBestShotPacket());
        shot->timestamp = timestamp;
        shot->track = sequentialUuid(sequence);
        shot->box = Rect{0.25f, 0.5f, 0.125f, 0.25f};
        target->handleMetadata(shot.get());
    }

    const std::string deviceId;
    const std::string deviceName;
    const Ptr<IUtilityProvider> provider;
    std::mutex mutex;
    Ptr<IHandler> handler;
    // frames counts answers and framesIn counts accepted pushes; both are atomic because delayed
    // answers run on their own threads.
    std::atomic<int> frames{0};
    std::atomic<int> framesIn{0};
    std::mutex threadsMutex;
    // Last, so that delayed answers are joined before the members they use go.
    std::vector<std::jthread> answerThreads;
};

// Journals its creation and destruction and hands its utility provider to each agent it creates.
class FakeEngine : public RefCountable<IEngine> {
public:
    explicit FakeEngine(Ptr<IUtilityProvider> provider) : provider(std::move(provider)) {
        record("engine created");
    }
    ~FakeEngine() override { record("engine destroyed"); }

    void setEngineInfo(const IEngineInfo*) override {}
    void setHandler(IHandler* newHandler) override {
        handler = shareToPtr(newHandler);
        record("engine handler set");
    }

protected:
    void doSetSettings(Result<const ISettingsResponse*>*, const IStringMap*) override {}
    void getIntegrationSideSettings(Result<const ISettingsResponse*>*) const override {}
    void getManifest(Result<const IString*>* outResult) const override {
        // With fake.engineManifest set to error, the manifest fails as an internal error.
        if (option("fake.engineManifest") == "error")
            return failWith(outResult, ErrorCode::internalError, "engine manifest unavailable");
        *outResult = Result<const IString*>(new String(R"({"engine":"fake"})"));
    }
    // Every device is reported as compatible.
    void isCompatible(Result<bool>* outResult, const IDeviceInfo*) const override { *outResult = true; }
    void doObtainDeviceAgent(Result<IDeviceAgent*>* outResult, const IDeviceInfo* info) override {
        // Journals the device name and id before creating the agent.
        record(std::string("obtain agent ") + info->name() + " " + info->id());
        *outResult = Result<IDeviceAgent*>(new FakeAgent(info, provider));
    }
    void doExecuteAction(Result<IActionResponse*>*, const IAction*) override {}
    void doGetSettingsOnActiveSettingChange(Result<const IActiveSettingChangedResponse*>*,
                                            const IActiveSettingChangedAction*) override {}

private:
    const Ptr<IUtilityProvider> provider;
    Ptr<IHandler> handler;
};

// The library's plugin: it journals its life and the provider it is given, and serves or fails its
// manifest and engine as the fake.* options ask.
class FakePlugin : public RefCountable<IPlugin> {
public:
    FakePlugin() { record("plugin created"); }
    ~FakePlugin() override { record("plugin destroyed"); }

    // Keeps the provider and journals its home directory and its server, token and site values.
    // The data directory appears only when the provider also answers IUtilityProvider7, and
    // "(none)" is written when there is no cloud system id.
    void setUtilityProvider(IUtilityProvider* newProvider) override {
        provider = shareToPtr(newProvider);
        const auto provider7 = provider.queryInterface<IUtilityProvider7>();
        const IString* cloudSystemId = provider->cloudSystemId();
        record("provider home=" + takeString(provider->homeDir()) + " data=" +
               (provider7 ? takeString(provider7->dataDir()) : std::string("(no IUtilityProvider7)")) +
               " server=" + provider->serverId() + " token=" + provider->cloudToken() +
               " site=" + (cloudSystemId ? takeString(cloudSystemId) : std::string("(none)")));
    }

protected:
    void getManifest(Result<const IString*>* outResult) const override {
        // "error" fails the manifest, "invalid" returns text that is not JSON, and any other value
        // gives a small valid manifest.
        const std::string mode = option("fake.manifest");
        if (mode == "error")
            return failWith(outResult, ErrorCode::internalError, "manifest unavailable");
        if (mode == "invalid")
            *outResult = Result<const IString*>(new String("{not json"));
        else
            *outResult = Result<const IString*>(new String(R"({"id":"fake.plugin","name":"Fake"})"));
    }

    void doObtainEngine(Result<IEngine*>* outResult) override {
        record("obtain engine");
        // With fake.engine set to error, the engine is refused with badState.
        if (option("fake.engine") == "error")
            return failWith(outResult, ErrorCode::badState, "no engine today");
        auto* engine = new FakeEngine(provider);
        // With fake.leakEngine set to 1, an extra reference kept in leaked() means the engine is
        // never destroyed.
        if (option("fake.leakEngine") == "1")
            leaked().push_back(shareToPtr<IRefCountable>(engine));
        *outResult = Result<IEngine*>(engine);
    }

private:
    Ptr<IUtilityProvider> provider;
};

// Answers only the integration interface, as a library of some other kind of plugin would.
class FakeIntegration : public RefCountable<IIntegration> {
public:
    // Accepts the provider and keeps nothing.
    void setUtilityProvider(IUtilityProvider*) override {}

protected:
    void getManifest(Result<const IString*>* outResult) const override {
        *outResult = Result<const IString*>(new String("{}"));
    }
};

// GCC and Clang run this when the library is unloaded or the process exits, so the journal shows
// the library going.
__attribute__((destructor)) void onUnload() {
    record("library unloaded");
}

}  // namespace

// The other entry points come with the helper layer.
extern "C" IIntegration* createVekPlugin() {
    // The answerEveryFrame option is journaled only when it is set to a non-empty value.
    if (const std::string answerEveryFrame = option("answerEveryFrame"); !answerEveryFrame.empty())
        record("option answerEveryFrame=" + answerEveryFrame);
    // fake.create set to null returns no object, integrationOnly returns an object that answers
    // only the integration interface, and anything else returns the full plugin.
    const std::string mode = option("fake.create");
    if (mode == "null")
        return nullptr;
    if (mode == "integrationOnly")
        return new FakeIntegration();
    return new FakePlugin();
}
