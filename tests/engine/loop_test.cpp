/*
 * Drives the engine's runtime-manager pass against two in-process fakes. One is a loopback HTTP
 * cloud that records reset requests; the other is a utility provider that answers the media
 * server's REST calls from in-memory documents and records each call. A global environment writes
 * a plugin configuration that points at the loopback cloud and sets VEK_CONFIG_DIR before any test
 * runs. Each fixture creates the plugin, hands it the fake host and obtains the engine, then calls
 * runtimeManagerPass directly. Tests then check the recorded requests and resets and the
 * registration state, runtime state and messages. The cloud is shared by every test, so SetUp
 * drains its recorded resets.
 */
#include <gtest/gtest.h>

#include <httplib.h>
#include <vek/sdk/analytics/i_plugin.h>
#include <vek/sdk/entry_points.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "engine.h"
#include "fake_machine.h"
#include "test_host.h"

using namespace vek::sdk;
using namespace vek::sdk::analytics;
using VekEngine = vek::vms_server_plugins::analytics::vekai::Engine;

namespace {

// A cloud on loopback that records reset requests and answers with one configuration per device.
class LocalCloud {
public:
    LocalCloud() {
        // The capture after /api/reset/ is the system id, stored with the body and two headers.
        server.Post(
            R"(/api/reset/(.*))", [this](const httplib::Request& request, httplib::Response& response) {
                // The handler runs on the server's thread while tests read resets, so both sides
                // take the mutex.
                std::lock_guard lock(mutex);
                resets.push_back({request.matches[1], request.body, request.get_header_value("Authorization"),
                                  request.get_header_value("User-Agent")});
                if (answer == Answer::ServerError) {
                    response.status = 500;
                    response.set_content("{\"error\":\"overloaded\"}", "application/json");
                } else if (answer == Answer::Malformed) {
                    // A JSON text cut off mid-object, so the engine's parse fails.
                    response.set_content("{\"Devices\":{\"dev-a\":", "application/json");
                } else {
                    response.set_content(R"({"Devices":{"dev-a":{"models":{},"pipelines":[]},"dev-b":{}}})",
                                         "application/json");
                }
            });
        // Binds an ephemeral loopback port before listening, so the port is known before the
        // configuration is written.
        port = server.bind_to_any_port("127.0.0.1");
        // Listening blocks, so it runs on its own thread until the destructor stops the server.
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~LocalCloud() {
        server.stop();
        thread.join();
    }

    enum class Answer { Normal, ServerError, Malformed };
    // Atomic because tests set it while the server thread reads it.
    std::atomic<Answer> answer{Answer::Normal};

    struct Reset {
        std::string systemId;
        std::string body;
        std::string authorization;
        std::string userAgent;
    };
    // Returns the recorded resets and leaves the list empty, so each test sees only its own.
    std::vector<Reset> takeResets() {
        std::lock_guard lock(mutex);
        return std::exchange(resets, {});
    }

    int port = 0;

private:
    httplib::Server server;
    std::thread thread;
    std::mutex mutex;
    std::vector<Reset> resets;
};

// The configuration is read once per process: one cloud and one configuration serve every test.
LocalCloud& cloud() {
    // Made on first use and kept for the whole process, matching a configuration that is read
    // once.
    static LocalCloud instance;
    return instance;
}

class CloudEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Points both the cloud API and the runtime store at the loopback server, with a 2-second
        // request timeout.
        std::ofstream(config.path / "vek_corvane_plugin.ini")
            << "CloudAPI=http://127.0.0.1:" << cloud().port << "/api\nHTTPRequestTimeout=2\n"
            << "RuntimesStorageURL=http://127.0.0.1:" << cloud().port << "/runtimes\n";
        // The third argument 1 overwrites any VEK_CONFIG_DIR already set.
        setenv("VEK_CONFIG_DIR", config.path.c_str(), 1);
    }

private:
    testhost::TempDir config{"vek-config"};
};
// Registered during static initialisation so SetUp runs before the first test; gtest takes
// ownership.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new CloudEnvironment());

// The media server's REST API in memory: server parameters, a device list, recorded writes.
class RestHost : public testhost::UtilityProvider {
public:
    RestHost(std::string home, std::string data)
        : testhost::UtilityProvider(std::move(home), std::move(data)) {}

    // An empty systemId is reported as null, as for a system that is not connected to the cloud.
    IString* cloudSystemId() const override { return systemId.empty() ? nullptr : new String(systemId); }
    const char* cloudToken() const override { return token.c_str(); }

    void sendHttpRequest(HttpDomainName, const char* path, const char* method, const char*, const char* body,
                         IHttpRequestCompletionHandler* callback) const override {
        std::string answer;
        {
            std::lock_guard lock(mutex);
            // Recorded as "METHOD path" with the body appended only when it is not empty.
            requests.push_back(std::string(method) + " " + path + (*body ? std::string(" ") + body : ""));
            // Returning without calling the callback leaves the engine waiting until its timeout.
            if (silent)
                return;  // like a host that lost the request
            // GET on servers/this returns serverDocument; other methods on it get "{}", the device
            // query gets devices, and anything else gets "{}".
            if (std::string(path) == "/rest/v4/servers/this")
                answer = std::string(method) == "GET" ? serverDocument : "{}";
            else if (std::string(path).rfind("/rest/v4/devices?serverId=", 0) == 0)
                answer = devices;
            else
                answer = "{}";
        }
        // The callback is called after the lock is released, with a raw HTTP response text.
        callback->execute(Result<IString*>(new String("HTTP/1.1 200 OK\r\n\r\n" + answer)));
    }

    std::vector<std::string> takeRequests() {
        std::lock_guard lock(mutex);
        return std::exchange(requests, {});
    }

    std::string systemId = "site-1";
    std::string token = "token-1";
    std::string serverDocument = R"({"id":"server","parameters":{}})";
    std::string devices = "[]";
    std::atomic<bool> silent{false};

private:
    // Mutable because sendHttpRequest is const yet must record requests.
    mutable std::mutex mutex;
    mutable std::vector<std::string> requests;
};

// Counts lines that begin with prefix; rfind at 0 is a prefix test.
size_t countStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const auto& line) { return line.rfind(prefix, 0) == 0; });
}

struct LoopFixture : ::testing::Test {
    // The runtime recorded as installed must be one this machine supports.
    acceltest::FakeMachine machine;
    testhost::TempDir home{"vek-home"};
    testhost::TempDir data{"vek-data"};
    Ptr<RestHost> host{new RestHost(home.path.string(), data.path.string())};
    Ptr<IEngine> engine;

    void SetUp() override {
        // Sets the fake machine up before the engine is made.
        machine.baseMachine();
        // Drops resets left by earlier tests in the shared cloud.
        cloud().takeResets();
        auto plugin = Ptr<IIntegration>(createVekPlugin()).queryInterface<IPlugin>();
        plugin->setUtilityProvider(host.get());
        engine = Ptr<IEngine>(plugin->obtainEngine().value);
        ASSERT_TRUE(engine);
    }

    // Relies on the engine obtained in SetUp being the concrete VekEngine.
    VekEngine& vekEngine() { return *static_cast<VekEngine*>(engine.get()); }

    // Writes the installed-runtime marker and a library file under the data directory.
    void installRuntime() {
        const auto bin = data.path / "vek_corvane" / "inference_engine";
        std::filesystem::create_directories(bin);
        std::ofstream(bin / "installed_runtime.txt") << "Generic CPU";
        std::ofstream(bin / "libRuntimeLibrary.so") << "library";
    }

    // Connects once with an already configured server, then settles the runtime.
    void connectConfigured() {
        // A site id in braces matches the host's systemId, so this pass does not count as a site
        // change.
        host->serverDocument = R"({"parameters":{"vekAI":{"siteID":"{site-1}"}}})";
        installRuntime();
        vekEngine()
            .runtimeManagerPass();  // connects, writes the server parameters, marks the runtime installed
        // Drains the setup pass's requests and resets so the test sees only its own.
        host->takeRequests();
        cloud().takeResets();
    }
};

TEST_F(LoopFixture, WithoutCloudTokenThePassEndsBeforeAnyRequest) {
    host->token.clear();
    vekEngine().runtimeManagerPass();
    // With an empty token the registration stays kNotConnected and the host receives nothing.
    EXPECT_EQ(vekEngine().getRegistrationManager().getState(), RegistrationManager::kNotConnected);
    EXPECT_TRUE(host->takeRequests().empty());
}

TEST_F(LoopFixture, FirstConfigurationWritesServerParametersAndResetsUninitialisedDevices) {
    // dev-a has an empty vekAI object, dev-b has models and pipelines, and dev-c has no vekAI at
    // all.
    host->devices =
        R"([{"id":"dev-a","parameters":{"vekAI":{}}},{"id":"dev-b","parameters":{"vekAI":{"models":{},"pipelines":[]}}},)"
        R"({"id":"dev-c","parameters":{}}])";
    vekEngine().runtimeManagerPass();

    const auto requests = host->takeRequests();
    ASSERT_GE(requests.size(), 4u);
    // The order checked: read the server, write the parameters without the site, write them with
    // processors and the site, then query the devices.
    EXPECT_EQ(requests[0], "GET /rest/v4/servers/this");
    EXPECT_EQ(
        requests[1],
        R"(PATCH /rest/v4/servers/this {"parameters":{"vekAI":{"pluginVersion":"5.0.42","runtimeInformation":)"
        R"([{"mimetypes":[""],"name":""}],"availablePostprocessors":null,"availablePreprocessors":null}}})");
    EXPECT_EQ(
        requests[2],
        R"(PATCH /rest/v4/servers/this {"parameters":{"vekAI":{"pluginVersion":"5.0.42","runtimeInformation":)"
        R"([{"mimetypes":[""],"name":""}],"availablePreprocessors":{},"availablePostprocessors":)"
        R"({"LineCrossing":"Line Crossing","Object Counting":"Object Counting","Illegal Dumping":)"
        R"("Illegal Dumping","LoiteringDetection":"Loitering Detection"},"siteID":"site-1"}}})");
    EXPECT_EQ(requests[3], "GET /rest/v4/devices?serverId=5f0c2f55-98e1-4c35-a8ce-6a4a1a7a0001");
    // dev-a is written with empty models and pipelines, and dev-b with an empty vekAI object, once
    // each.
    EXPECT_EQ(countStartingWith(requests,
                                "PATCH /rest/v4/devices/dev-a {\"parameters\":{\"vekAI\":{\"models\":{},"
                                "\"pipelines\":[]}}}"),
              1u);
    EXPECT_EQ(countStartingWith(requests, "PATCH /rest/v4/devices/dev-b {\"parameters\":{\"vekAI\":{}}}"),
              1u);

    const auto resets = cloud().takeResets();
    // Only dev-a is in the single reset, sent with the token as Authorization and the plugin's
    // User-Agent.
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0].systemId, "site-1");
    EXPECT_EQ(
        resets[0].body,
        R"({"SystemId":"site-1","ServerId":"5f0c2f55-98e1-4c35-a8ce-6a4a1a7a0001","Devices":["dev-a"]})");
    EXPECT_EQ(resets[0].authorization, "token-1");
    EXPECT_EQ(resets[0].userAgent, "VEKAI-Plugin/5.0.42");

    // Connected now: the next pass goes on to the runtime step, whose outcome depends on the machine
    // (a choice to make, nothing compatible, or a download that the loopback store refuses).
    vekEngine().runtimeManagerPass();
    // Once connected, the next pass does not read the server again, and the runtime state moves
    // off NONE.
    EXPECT_EQ(countStartingWith(host->takeRequests(), "GET /rest/v4/servers/this"), 0u);
    EXPECT_NE(vekEngine().getRuntimesManager().getState(), RuntimeState::NONE);
}

TEST_F(LoopFixture, ACloudThatFailsTheResetChangesNoDeviceAndTheLoopGoesOn) {
    host->devices = R"([{"id":"dev-a","parameters":{"vekAI":{}}}])";
    for (const auto answer : {LocalCloud::Answer::ServerError, LocalCloud::Answer::Malformed}) {
        cloud().answer = answer;
        // Setting kNotChecked makes each pass run the registration and reset again.
        vekEngine().getRegistrationManager().setState(RegistrationManager::kNotChecked);
        vekEngine().runtimeManagerPass();
        // One reset attempt per failing answer, and no device is written after it.
        EXPECT_EQ(cloud().takeResets().size(), 1u);
        EXPECT_EQ(countStartingWith(host->takeRequests(), "PATCH /rest/v4/devices/"), 0u);
    }
    cloud().answer = LocalCloud::Answer::Normal;
    vekEngine().runtimeManagerPass();  // connected: the pass goes on to the runtime step
    EXPECT_EQ(countStartingWith(host->takeRequests(), "GET /rest/v4/servers/this"), 0u);
}

TEST_F(LoopFixture, AHostThatNeverAnswersEndsThePassAfterTheTimeout) {
    host->silent = true;
    vekEngine().runtimeManagerPass();
    // A silent host gets only the first request; the pass then gives up and returns.
    EXPECT_EQ(host->takeRequests(), std::vector<std::string>{"GET /rest/v4/servers/this"});
    host->silent = false;
    vekEngine().runtimeManagerPass();
    EXPECT_FALSE(host->takeRequests().empty()) << "the next pass goes on";
}

TEST_F(LoopFixture, SiteIdInBracesIsUnchangedButAnotherCaseIsAChange) {
    host->serverDocument = R"({"parameters":{"vekAI":{"siteID":"{site-1}"}}})";
    rapidjson::Document sameSite;
    sameSite.Parse(host->serverDocument.c_str());
    // Braces around the recorded id do not count as a change, a different letter case does, and a
    // missing siteID is no change.
    EXPECT_FALSE(vekEngine().checkSiteIDChange(sameSite));
    rapidjson::Document otherCase;
    otherCase.Parse(R"({"parameters":{"vekAI":{"siteID":"SITE-1"}}})");
    EXPECT_TRUE(vekEngine().checkSiteIDChange(otherCase));
    rapidjson::Document unrecorded;
    unrecorded.Parse(R"({"parameters":{"vekAI":{}}})");
    EXPECT_FALSE(vekEngine().checkSiteIDChange(unrecorded));

    // A different site id makes the pass reset dev-a even though it already has models and
    // pipelines.
    host->serverDocument = R"({"parameters":{"vekAI":{"siteID":"site-0"}}})";
    host->devices = R"([{"id":"dev-a","parameters":{"vekAI":{"models":{},"pipelines":[]}}}])";
    vekEngine().runtimeManagerPass();
    const auto resets = cloud().takeResets();
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_NE(resets[0].body.find(R"("Devices":["dev-a"])"), std::string::npos);
}

TEST_F(LoopFixture, DeviceListIsProcessedWhenItChangesOrARefreshIsRequested) {
    connectConfigured();
    host->devices = R"([{"id":"dev-a","parameters":{"vekAI":{"models":{},"pipelines":[]}}}])";
    vekEngine().runtimeManagerPass();
    EXPECT_EQ(countStartingWith(host->takeRequests(), "GET /rest/v4/devices?serverId="), 1u);

    // Unchanged text and no refresh: nothing is processed, but waiters see the pass complete.
    vekEngine().runtimeManagerPass();
    // The list is fetched on every pass; only its processing is skipped when the text is
    // unchanged.
    EXPECT_EQ(countStartingWith(host->takeRequests(), "GET /rest/v4/devices?serverId="), 1u);
    std::atomic<bool> refreshed{false};
    std::thread refresher([&] {
        // Blocks for up to 5 while the passes run; the loop below keeps passing until it returns
        // true.
        EXPECT_TRUE(vekEngine().requestImmediateDeviceParametersRefresh(5));
        refreshed.store(true);
    });
    while (!refreshed.load()) {
        vekEngine().runtimeManagerPass();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    refresher.join();
    // A refresh of an unchanged list sends no reset.
    EXPECT_TRUE(cloud().takeResets().empty());
}

TEST_F(LoopFixture, RequestsAreServedInOrderAndClearTheirNotices) {
    connectConfigured();
    host->devices = R"([{"id":"dev-a","parameters":{"vekAI":{"models":{},"pipelines":[]}}}])";

    // dev-z is not in the host's device list, yet the requested reset names it.
    vekEngine().requestDeviceReset("dev-z");
    vekEngine().runtimeManagerPass();
    auto resets = cloud().takeResets();
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_NE(resets[0].body.find(R"("Devices":["dev-z"])"), std::string::npos);
    // Serving the request removes its RESET_DEVICE notice.
    EXPECT_EQ(vekEngine().getMessagingManager().getMessages().count("RESET_DEVICE"), 0u);

    const auto modelFile = data.path / "vek_corvane" / "cache" / "model_files" / "m.onnx";
    std::filesystem::create_directories(modelFile.parent_path());
    std::ofstream(modelFile) << "weights";
    vekEngine().requestClearCache();
    vekEngine().runtimeManagerPass();
    EXPECT_FALSE(std::filesystem::exists(modelFile));
    // Clearing the cache removes the model files and the inference_engine directory and returns
    // the runtime state to NONE.
    EXPECT_FALSE(std::filesystem::exists(data.path / "vek_corvane" / "inference_engine"));
    EXPECT_EQ(vekEngine().getRuntimesManager().getState(), RuntimeState::NONE);
    EXPECT_EQ(vekEngine().getMessagingManager().getMessages().count("CLEAR_CACHE"), 0u);
}

}  // namespace
