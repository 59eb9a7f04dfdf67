// External programs that misbehave, seen through the whole product: the plugin loaded in the reference
// host, each camera's pipeline from the local cloud naming its processor, the reference runtime. A
// tensor postprocessor that filters every detection and a program that floods its output and dies;
// the other cameras go on as before.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <vektest/files.h>
#include <vektest/host_site.h>
#include <vektest/temp_dir.h>

#include <vekhost/video_frame.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../ipc/ipc_test_support.h"
#include "boxes_model.h"
#include "fake_machine.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vektest::TempDir;

using vektest::writeText;

using externaltest::writeBoxesModel;

constexpr long kChattyMegabytes = 128;

// The camera's pipeline of the boxes model, with `postprocessor` on its node when not empty.
void writeCamera(const fs::path& site, const std::string& id, const std::string& postprocessor) {
    std::string node =
        R"({"modelUUID": "boxes", "modelNMS": 0.45, "resizingMethod": "Stretch", "chains": [])";
    if (!postprocessor.empty())
        node += R"(, "Postprocessor": ")" + postprocessor + "\"";
    node += "}";
    const std::string pipeline = "pipeline-" + id;
    writeText(site / "pipelines" / (id + ".json"),
              R"([{"uuid": ")" + pipeline + R"(", "name": "Boxes", "models": ["boxes"], "pipelines": [)" +
                  node + "]}]");
    writeText(site / "defaults" / (id + ".json"),
              R"({"PluginEnabled": true, "deviceAdmin": "{cloud}/system/{systemId}/device/{deviceId}",
                  "selectedPipeline": ")" +
                  pipeline + R"(", "models": ["boxes"], "pipelines": [)" + node + "]}");
}

// Objects reported per camera, by frame timestamp.
using ObjectsByFrame = std::map<std::string, std::map<int64_t, size_t>>;

ObjectsByFrame readObjects(const fs::path& path) {
    ObjectsByFrame cameras;
    std::istringstream lines(ipc_test::readFile(path));
    std::string line;
    while (std::getline(lines, line)) {
        rapidjson::Document packet;
        if (packet.Parse(line.c_str()).HasParseError() || !packet.IsObject() || !packet.HasMember("camera") ||
            std::string(packet["type"].GetString()) != "objects")
            continue;
        cameras[packet["camera"].GetString()][packet["timestampUs"].GetInt64()] +=
            packet["objects"].GetArray().Size();
    }
    return cameras;
}

// Frame timestamps the filtering program says it answered, from its log file.
std::set<int64_t> answeredFrames(const fs::path& programLog) {
    std::set<int64_t> frames;
    std::istringstream lines(ipc_test::readFile(programLog));
    std::string line;
    while (std::getline(lines, line)) {
        long long timestamp = 0;
        if (std::sscanf(line.c_str(), "answered %lld with no rows", &timestamp) == 1)
            frames.insert(timestamp);
    }
    return frames;
}

std::optional<long> statusKilobytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::strlen(field)));
    }
    return std::nullopt;
}

std::string section(const std::string& text, const std::string& from, const std::string& to) {
    const size_t start = text.find(from);
    if (start == std::string::npos)
        return {};
    const size_t end = text.find(to, start + from.size());
    return text.substr(start + from.size(),
                       end == std::string::npos ? std::string::npos : end - start - from.size());
}

// The plugin's configuration is read once per process, so this program holds this one scenario.
TEST(ExternalFaultsThroughTheHost, FilteredAnswersAreAppliedAndAFloodingProgramCostsOnlyItsTail) {
    acceltest::FakeMachine machine;
    machine.baseMachine();
    TempDir site("vek-extf-site");
    vektest::HostSite run({.tag = "vek-extf",
                           .pluginPath = VEK_PLUGIN_PATH,
                           .systemId = "extf-site",
                           .token = "extf-token",
                           .serverId = "6a1b2c3d-0000-4000-8000-00000000f0f0",
                           .configLines = "logVerbosityLevel=2\n"});
    const fs::path workDir = run.workDir();
    const fs::path filterLog = run.data.path / "filterall.log";

    writeText(workDir / "postprocessors/external_postprocessors.json",
              R"([{"Name": "filterall", "Command": ")" EXTERNAL_TEST_PROCESSOR R"(", "Schedule": "TENSOR",
                   "TimeoutMs": 5000, "LogFilepath": ")" +
                  filterLog.string() + R"("},
                  {"Name": "chatty", "Command": ")" EXTERNAL_TEST_PROCESSOR R"(", "TimeoutMs": 1000,
                   "Config": {"Megabytes": ")" +
                  std::to_string(kChattyMegabytes) + R"("}}])");

    const std::string plain = "0f000000-0000-4000-8000-000000000001";
    const std::string filtered = "0f000000-0000-4000-8000-000000000002";
    const std::string flooded = "0f000000-0000-4000-8000-000000000003";
    writeBoxesModel(site.path);
    writeText(site.path / "pipelines/default.json", "[]");
    writeCamera(site.path, plain, "");
    writeCamera(site.path, filtered, "filterall");
    writeCamera(site.path, flooded, "chatty");

    ASSERT_EQ(run.startWithInstalledRuntime(site.path, VEK_REFERENCE_RUNTIME), "");
    auto& host = *run.host;
    const fs::path packetLog = run.packetsPath();
    for (const std::string& id : {plain, filtered, flooded})
        ASSERT_EQ(run.addCamera({id, "Camera " + id.substr(id.size() - 1)}), "");
    const std::vector<int>& cameras = run.cameras;
    const auto pluginLog = [&] {
        return ipc_test::readFile(workDir / "vekai_plugin_start.log") +
               ipc_test::readFile(workDir / "vekai_plugin.log");
    };
    for (int camera : cameras) {
        ASSERT_TRUE(ipc_test::waitUntil(
            [&] {
                auto page = host.deviceSettings(camera);
                return page && page->model.find("deviceActiveSwitch") != std::string::npos;
            },
            60s))
            << "camera " << camera;
        auto applied = host.applyDeviceSettings(camera, {{"deviceActiveSwitch", "true"}});
        ASSERT_TRUE(applied) << applied.error();
    }

    // From here on the peak of the resident set tells what the flooding program's output cost.
    std::ofstream("/proc/self/clear_refs") << "5";
    [[maybe_unused]] const std::optional<long> residentBefore = statusKilobytes("VmRSS:");

    const auto feedUntil = [&](std::chrono::seconds limit, const auto& done) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            for (int camera : cameras) {
                // The plugin may keep a frame after the push, so it lives on the heap like a server's.
                const vek::sdk::Ptr<vekhost::VideoFrame> held(new vekhost::VideoFrame(64, 64));
                vekhost::VideoFrame& frame = *held;
                for (int plane = 0; plane < 3; ++plane)
                    std::memset(frame.mutableData(plane), 128,
                                size_t(frame.plane(plane).lineSize) * size_t(frame.plane(plane).height));
                frame.setTimestampUs(vekhost::wallClockUs());
                EXPECT_TRUE(host.pushFrame(camera, frame));
            }
            std::this_thread::sleep_for(150ms);
            if (done())
                return true;
        }
        return done();
    };
    const auto floodedExited = [&] {
        return pluginLog().find("ERROR: External process crashed! Exit code: 3\n") != std::string::npos;
    };
    EXPECT_TRUE(feedUntil(90s, [&] {
        return floodedExited() && answeredFrames(filterLog).size() >= 10 &&
               readObjects(packetLog)[plain].size() >= 5;
    })) << "the flooding program never exited or the filter never answered";
    [[maybe_unused]] const std::optional<long> residentPeak = statusKilobytes("VmHWM:");

    // The camera of the dead program goes on without it.
    const size_t floodedBefore = readObjects(packetLog)[flooded].size();
    const size_t plainBefore = readObjects(packetLog)[plain].size();
    EXPECT_TRUE(feedUntil(30s, [&] {
        ObjectsByFrame objects = readObjects(packetLog);
        return objects[flooded].size() >= floodedBefore + 5 && objects[plain].size() >= plainBefore + 5;
    })) << "a camera stopped reporting";

    const std::string log = pluginLog();
    host.release();

    // Every frame the filter answered with no rows was reported without objects.
    const std::set<int64_t> answered = answeredFrames(filterLog);
    ASSERT_GE(answered.size(), 10u);
    ObjectsByFrame objects = readObjects(packetLog);
    size_t framesWithObjects = 0;
    for (int64_t frame : answered)
        framesWithObjects += objects[filtered].count(frame) != 0 && objects[filtered][frame] > 0;
    EXPECT_EQ(framesWithObjects, 0u) << "of " << answered.size() << " frames filtered to nothing";
    EXPECT_EQ(log.find("Error: failed to read tensor fields from message"), std::string::npos);

    // The flooding program's exit report carries only the end of each output.
    const std::string out = section(log, "External process stdout_data:\n", "External process stderr:\n");
    const std::string err = section(log, "External process stderr:\n", "last line of standard error");
    EXPECT_LE(out.size(), 64u * 1024 + 128);
    EXPECT_LE(err.size(), 64u * 1024 + 128);
    EXPECT_NE(out.find("last line of standard output"), std::string::npos);
    EXPECT_NE(log.find("last line of standard error"), std::string::npos);
    EXPECT_EQ(log.find("first line of standard"), std::string::npos);
    EXPECT_NE(out.find(" earlier bytes not kept]\n"), std::string::npos);
    EXPECT_NE(err.find(" earlier bytes not kept]\n"), std::string::npos);
#ifndef __SANITIZE_ADDRESS__
    // The sanitizer's quarantine holds freed read buffers for a while; without it the flood must not
    // show in the peak.
    ASSERT_TRUE(residentBefore && residentPeak);
    EXPECT_LT(*residentPeak - *residentBefore, kChattyMegabytes * 1024 / 2) << "kB of peak growth";
#endif
}

}  // namespace
