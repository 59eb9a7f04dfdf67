// The path scripts/demo takes, on a few seconds of video: the plugin connects to the local cloud,
// has its devices reset to the demo pipeline, is told to use the CPU runtime among two, downloads and
// installs it, downloads and decrypts the NanoDet model, and then detects, tracks and counts people
// crossing a line in vtest.avi.
#include <gtest/gtest.h>

#include <rapidjson/document.h>
#include <vektest/host_site.h>
#include <vektest/wait.h>

#include <vekhost/video_file_source.h>
#include <chrono>
#include <map>
#include <thread>

#include "fake_machine.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using acceltest::FakeMachine;
using acceltest::readText;
using acceltest::ScratchDir;
using acceltest::writeText;

// Inputs come from the dependency cache and runtime store set at build time; the test skips when
// they are absent.
const fs::path kCache = VEK_DEPS_CACHE;
const fs::path kModel = kCache / "nanodet-m-416" / "nanodet-m-416.onnx";
const fs::path kVideo = kCache / "video" / "vtest.avi";
const fs::path kRuntimeStore = VEK_RUNTIME_STORE_DIR;
const fs::path kSource = VEK_SOURCE_DIR;
// Both points share x 0.5, so the crossing line is vertical.
constexpr const char* kCrossingLine = R"({"figure":{"points":[[0.5,0.05],[0.5,0.95]]}})";

using vektest::waitFor;

// An empty string stands for no settings page, so find calls and failure messages still work
// before the page exists.
std::string pageOf(const vekhost::PluginHost& host, int camera) {
    auto page = host.deviceSettings(camera);
    return page ? page->model : std::string();
}

// What the packet log says about the cameras' objects and events.
struct PacketLog {
    std::map<std::string, int> objectsByType;
    std::map<std::string, int> eventsByType;
    // Line crossings per camera id.
    std::map<std::string, int> crossingsByCamera;
    // Object packets each track appears in.
    std::map<std::string, int> packetsByTrack;
};

// Each log line is one JSON packet. Lines that fail to parse or are not objects are skipped, since
// the log is polled while the feeders still write to it.
PacketLog readPacketLog(const fs::path& path) {
    PacketLog log;
    std::istringstream lines(readText(path));
    std::string line;
    while (std::getline(lines, line)) {
        rapidjson::Document packet;
        if (packet.Parse(line.c_str()).HasParseError() || !packet.IsObject())
            continue;
        for (const char* kind : {"objects", "events"}) {
            const auto items = packet.FindMember(kind);
            if (items == packet.MemberEnd() || !items->value.IsArray())
                continue;
            for (const auto& item : items->value.GetArray()) {
                const std::string type = item["typeId"].GetString();
                // Events are counted by type, and line crossings also per camera id; objects are
                // counted by type and by track id.
                if (std::string(kind) == "events") {
                    ++log.eventsByType[type];
                    if (type == "vek.vekai.linecrossing")
                        ++log.crossingsByCamera[packet["camera"].GetString()];
                    continue;
                }
                ++log.objectsByType[type];
                ++log.packetsByTrack[item["trackId"].GetString()];
            }
        }
    }
    return log;
}

TEST(DemoPath, NanoDetFindsTracksAndCountsPeopleCrossingALineOnTheCpuRuntimeFromTheCloud) {
    if (!fs::exists(kModel) || !fs::exists(kVideo))
        GTEST_SKIP() << "the NanoDet model or vtest.avi is missing in " << kCache
                     << ": run scripts/install-deps to fetch them";
    if (!fs::exists(kRuntimeStore / "CPU/x86_64/Ubuntu/library.tar.gz"))
        GTEST_SKIP() << "no CPU runtime package in " << kRuntimeStore
                     << ": ONNX Runtime was missing when the build was configured; run scripts/install-deps";

    // A machine offering two runtimes, so that the choice is the user's, as on the demo machine.
    FakeMachine machine;
    machine.baseMachine();
    machine.libraries({"libgomp.so.1", "libOpenCL.so.1"});

    ScratchDir site("vek-demo-site");
    vektest::copyDemoSite(kSource, site.path);
    // The site copy gets the model at models/nanodet-m-416, the same relative path later requested
    // from the cloud under /storage/models.
    fs::copy_file(kModel, site.path / "models/nanodet-m-416/nanodet-m-416.onnx");
    vektest::HostSite run({.tag = "vek-demo",
                           .pluginPath = VEK_PLUGIN_PATH,
                           .systemId = "demo-site",
                           .token = "demo-token",
                           .serverId = "6a1b2c3d-0000-4000-8000-00000000d3e0",
                           .configLines = "logVerbosityLevel=2\n",
                           .runtimeStore = kRuntimeStore});
    const fs::path workDir = run.workDir();
    fs::copy_file(kSource / "samples/demo/raw_postprocessing.json", workDir / "raw_postprocessing.json");
    // An empty string means the host started; the test then indexes cameras[0] and cameras[1].
    ASSERT_EQ(run.start(site.path, 2), "");
    auto& host = *run.host;
    auto& cloud = *run.cloud;
    const fs::path packets = run.packetsPath();
    const std::vector<int>& cameras = run.cameras;
    std::map<int, std::string> ids;
    for (int camera : cameras)
        ids[camera] = host.camera(camera).id;

    // The runtime choice buttons appear on the first camera's page; that page's text is printed if
    // they never do.
    ASSERT_TRUE(waitFor(30s, [&] {
        return pageOf(host, cameras[0]).find("libraryChoice_Intel") != std::string::npos;
    })) << pageOf(host, cameras[0]);
    // Picks the generic CPU runtime, which the check on installed_runtime.txt below expects.
    auto pressed = host.pressDeviceButton(cameras[0], "libraryChoice_Generic CPU");
    ASSERT_TRUE(pressed) << pressed.error();

    // The active switch appears once the runtime is installed and the cloud's pipeline has arrived.
    for (int camera : cameras) {
        ASSERT_TRUE(run.waitForPage(camera, "deviceActiveSwitch", 60s)) << pageOf(host, camera);
        const std::string page = pageOf(host, camera);
        // The line setting's name is read from each page rather than fixed, and the line is set as
        // the camera is activated.
        const std::string lineSetting = vektest::lineSettingName(page);
        ASSERT_FALSE(lineSetting.empty()) << page;
        ASSERT_EQ(run.activate(camera, {{lineSetting, kCrossingLine}}), "");
    }
    EXPECT_EQ(readText(workDir / "inference_engine" / "installed_runtime.txt"), "Generic CPU");

    std::vector<std::unique_ptr<vekhost::CameraFeeder>> feeders;
    for (int camera : cameras) {
        // Each camera opens its own source on the same video, so each feeder reads it
        // independently.
        auto video = vekhost::VideoFileSource::open(kVideo, true);
        ASSERT_TRUE(video) << video.error();
        feeders.push_back(std::make_unique<vekhost::CameraFeeder>(
            host, camera, std::move(video.value()), vekhost::Pace{vekhost::Pace::Mode::filePace, 10},
            std::nullopt));
    }
    for (auto& feeder : feeders)
        feeder->start();
    // Until both cameras have had people counted crossing the line, or a generous limit.
    waitFor(60s, [&] {
        PacketLog log = readPacketLog(packets);
        return log.crossingsByCamera[ids[cameras[0]]] > 0 && log.crossingsByCamera[ids[cameras[1]]] > 0;
    });
    // Feeders stop before the host is released so no frame is pushed into a released host, and
    // only then is the log read for the final counts.
    for (auto& feeder : feeders)
        feeder->stop();
    host.release();

    for (auto& feeder : feeders)
        EXPECT_EQ(feeder->statistics().pushErrors, 0) << feeder->statistics().firstPushError;
    PacketLog log = readPacketLog(packets);
    EXPECT_GT(log.objectsByType["vek.base.Person"], 0) << readText(packets);
    for (int camera : cameras)
        EXPECT_GT(log.crossingsByCamera[ids[camera]], 0) << "camera " << camera;
    // Track ids are counted per object packet; one track in at least five packets shows that
    // tracking holds across frames.
    int longestTrack = 0;
    for (const auto& [track, count] : log.packetsByTrack)
        longestTrack = std::max(longestTrack, count);
    EXPECT_GE(longestTrack, 5) << "a walking person keeps its track id from frame to frame";
    for (int camera : cameras)
        EXPECT_GT(run.recorder->statistics(camera).objects, 0) << "camera " << camera;

    bool runtimeFetched = false;
    bool modelFetched = false;
    // The cloud's request log shows that both the runtime package and the model were downloaded
    // from it.
    for (const auto& request : cloud.requests()) {
        runtimeFetched = runtimeFetched || request.path.ends_with("CPU/x86_64/Ubuntu/library.tar.gz");
        modelFetched = modelFetched || request.path == "/storage/models/nanodet-m-416/nanodet-m-416.onnx";
    }
    EXPECT_TRUE(runtimeFetched);
    EXPECT_TRUE(modelFetched);
}

}  // namespace
