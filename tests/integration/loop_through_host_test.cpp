#include <gtest/gtest.h>

#include <vektest/host_site.h>
#include <vektest/temp_dir.h>
#include <vektest/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fake_machine.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using vektest::TempDir;

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

using vektest::waitFor;

// The real plugin library in the reference host, connected to the local cloud on loopback. The
// configuration is read once per process, so this program holds this one scenario.
TEST(LoopThroughHostAndCloud, FirstConnectedPassConfiguresTheServerAndResetsDevicesFromTheCloud) {
    // A runtime already in place, as a previous run of the server would have left it, on a machine
    // that supports it.
    acceltest::FakeMachine machine;
    machine.baseMachine();
    vektest::HostSite run({.tag = "vek",
                           .pluginPath = VEK_PLUGIN_PATH,
                           .systemId = "site-7",
                           .token = "token-7",
                           .serverId = "6a1b2c3d-0000-4000-8000-000000000007",
                           .configLines = "logVerbosityLevel=2\n",
                           .recordPackets = false});
    ASSERT_EQ(run.startWithInstalledRuntime(VEK_SAMPLE_SITE, VEK_REFERENCE_RUNTIME), "");
    auto& plugin = *run.host;
    auto& cloud = *run.cloud;
    const TempDir& data = run.data;
    const std::string camera = "0123abcd-4567-89ef-0a1b-2c3d4e5f0007";
    ASSERT_EQ(run.addCamera({camera, "Entrance"}), "");

    // The agent announces itself, the loop connects, writes the server's parameters and has the
    // cloud reset the device, whose parameters then hold the cloud's default pipeline.
    ASSERT_TRUE(waitFor(30s, [&] {
        return plugin.restApi().parametersOf(camera).find("\"pipelines\"") != std::string::npos;
    })) << plugin.restApi().parametersOf(camera);
    const std::string device = plugin.restApi().parametersOf(camera);
    EXPECT_NE(device.find(R"("PluginEnabled":true)"), std::string::npos) << device;
    EXPECT_NE(device.find(R"("modelUUID":"nanodet-m-416")"), std::string::npos) << device;
    const std::string server = plugin.restApi().parametersOf("");
    EXPECT_NE(server.find(R"("pluginVersion":"5.0.42")"), std::string::npos) << server;
    EXPECT_NE(server.find(R"("siteID":"site-7")"), std::string::npos) << server;

    // The first reset may come before the agent announced itself; a later pass resets it then.
    bool deviceReset = false;
    for (const auto& request : cloud.requests()) {
        if (request.method == "POST" && request.path == "/reset/site-7") {
            EXPECT_EQ(request.header("Authorization"), std::optional<std::string>("token-7"));
            deviceReset = deviceReset || request.body.find(camera) != std::string::npos;
        }
    }
    EXPECT_TRUE(deviceReset);
    EXPECT_TRUE(waitFor(10s, [&] {
        return readFile(data.path / "vek_corvane" / "vekai_plugin_start.log")
                   .find("Got device admin from parameters") != std::string::npos;
    })) << "the device's new parameters reach its agent";
    plugin.release();

    const std::string log = readFile(data.path / "vek_corvane" / "vekai_plugin_start.log");
    EXPECT_NE(log.find("First time server is being configured."), std::string::npos);
    EXPECT_NE(log.find("Detected change in devices parameters."), std::string::npos);
}

}  // namespace
