// A camera added again while its old agent still exists: the server makes the new agent first and
// releases the old one after. The old agent's going must not touch the new one's waiting frame nor
// switch the device off on the server. Through the reference host and the local cloud; one run per
// process, since the plugin reads its configuration once.
#include <gtest/gtest.h>

#include <vekhost/run_command.h>
#include <vektest/files.h>
#include <vektest/host_site.h>
#include <vektest/temp_dir.h>
#include <vektest/wait.h>
#include <vektest/walking_scene.h>

#include <thread>

namespace {

using namespace std::chrono_literals;
using vektest::waitFor;

struct Camera {
    vektest::HostSite& site;
    int index;
    vektest::WalkingScene scene{vekhost::wallClockUs()};

    int64_t push() {
        const int64_t at = vekhost::wallClockUs();
        auto frame = vektest::sceneFrame(scene, at);
        EXPECT_TRUE(site.host->pushFrame(index, *frame));
        return at;
    }
};

bool answered(const vektest::HostSite& site, const std::string& cameraId, int64_t timestampUs) {
    const auto reports = vektest::readCameraReports(site.packetsPath());
    const auto found = reports.find(cameraId);
    return found != reports.end() && found->second.answeredFrames.contains(timestampUs);
}

TEST(DeviceAddedAgain, TheNewAgentKeepsItsWaitingFrameAndTheDeviceStaysEnabledWhenTheOldAgentGoes) {
    vektest::TempDir site("vek-again-site");
    // One inference at a time, each taking long enough for a second frame to wait behind it.
    vektest::writeWalkingSite(site.path, R"("delay_ms": 600, )");
    vektest::HostSite run({.tag = "vek-again",
                           .pluginPath = VEK_PLUGIN_PATH,
                           .systemId = "again-site",
                           .token = "again-token",
                           .serverId = "6a1b2c3d-0000-4000-8000-00000000a12e",
                           .configLines = "logVerbosityLevel=2\nMaxNumberConcurrentInferences=1\n",
                           .answerEveryFrame = true});
    ASSERT_EQ(run.describePlainMachine(), "");
    ASSERT_EQ(run.installRuntimeLibrary(VEK_REFERENCE_RUNTIME), "");
    ASSERT_EQ(run.startCloud(site.path), "");
    ASSERT_EQ(run.startHost(), "");
    const vekhost::CameraDescription description = vekhost::cameraDescription(run.options.serverId, 0);
    const auto servedOne = [&](Camera& camera) {
        for (int attempt = 0; attempt < 60; ++attempt) {
            const int64_t at = camera.push();
            if (waitFor(2s, [&] { return answered(run, description.id, at); }))
                return true;
        }
        return false;
    };

    auto olderIndex = run.host->addCamera(description, run.recorder);
    ASSERT_TRUE(olderIndex) << olderIndex.error();
    ASSERT_EQ(run.activate(*olderIndex), "");
    Camera older{run, *olderIndex};
    ASSERT_TRUE(servedOne(older)) << run.pluginLog();

    auto newerIndex = run.host->addCamera(description, run.recorder);
    ASSERT_TRUE(newerIndex) << newerIndex.error();
    Camera newer{run, *newerIndex};
    ASSERT_TRUE(servedOne(newer)) << run.pluginLog();

    // The first frame takes the only unit; the second waits while the old agent goes.
    const int64_t first = newer.push();
    std::this_thread::sleep_for(100ms);
    const int64_t second = newer.push();
    run.host->removeCamera(*olderIndex);

    EXPECT_TRUE(waitFor(5s, [&] { return answered(run, description.id, first); }));
    EXPECT_TRUE(waitFor(5s, [&] { return answered(run, description.id, second); }))
        << "the new agent's waiting frame was dropped\n"
        << run.pluginLog();
    // The status patch, had it been sent, went out as the old agent went; give it time to land.
    ASSERT_TRUE(waitFor(5s, [&] {
        return run.pluginLog().find("Destroying Device Agent") != std::string::npos;
    })) << run.pluginLog();
    std::this_thread::sleep_for(1s);
    const std::string parameters = run.host->restApi().parametersOf(description.id);
    EXPECT_NE(parameters.find(R"("PluginEnabled":true)"), std::string::npos) << parameters;
    EXPECT_EQ(parameters.find(R"("PluginEnabled":false)"), std::string::npos) << parameters;
    // The new agent is served on.
    EXPECT_TRUE(servedOne(newer));
}

}  // namespace
