// The real plugin asked to answer every frame it infers: fed in lock step through the reference host,
// every frame gets its object packet, an empty one when nothing was found; an agent made without the
// request still sends nothing for an empty result, as a media server expects.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <vek/sdk/entry_points.h>
#include <vek/sdk/helpers/string.h>
#include <vekhost/camera_feeder.h>
#include <vekhost/run_command.h>
#include <vektest/files.h>
#include <vektest/host_site.h>
#include <vektest/temp_dir.h>
#include <vektest/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vektest::TempDir;
using vektest::writeText;

// The model echoes its input: a 6 x 1 gray image whose pixels, divided by 255, are one detection row
// (x1, y1, x2, y2, score, class). A frame of six vertical stripes says which box it shows; a black
// frame shows none.
constexpr int kFrameWidth = 240;
constexpr int kFrameHeight = 180;
constexpr int kStripes = 6;
constexpr const char* kModel = "echo-detector";

void writeSite(const fs::path& site) {
    const std::string output = "bboxes-format:xyxysc;0:person";
    writeText(site / "models" / kModel / "model.json", std::string(R"({"Name": ")") + kModel +
                                                           R"(", "UpdatedAt": "2025-01-01T00:00:00",
                  "Downloads": [{"RuntimeArchitecture": "application/x-onnx", "File": "echo.json"}],
                  "InputDriverDetails": {"width": 6, "height": 1, "channels": 1,
                                         "vars": [255.0, 255.0, 255.0], "means": [0.0, 0.0, 0.0], "order": 0},
                  "NamedInput": [{"DataType": "float32", "Name": "images", "Shape": [1, 1, 1, 6]}],
                  "NamedOutput": [{"DataType": "float32", "Name": ")" +
                                                           output + R"(", "Shape": [1, 6]}]})");
    writeText(site / "models" / kModel / "echo.json",
              R"({"outputs": [{"name": ")" + output + R"(", "echo": "images"}]})");
    const std::string nodes = std::string(R"("models": [")") + kModel +
                              R"("], "pipelines": [{"modelUUID": ")" + kModel +
                              R"(", "modelNMS": 0.45, "resizingMethod": "Stretch", "chains": []}])";
    writeText(site / "pipelines" / "default.json", R"([{"uuid": "echo", "name": "Echo", )" + nodes + "}]");
    writeText(site / "defaults" / "default.json",
              R"({"PluginEnabled": true, "deviceAdmin": "{cloud}/system/{systemId}/device/{deviceId}",
                  "selectedPipeline": "echo", )" +
                  nodes + "}");
}

// Frames 0-5 and 12-17 show a person standing still; frames 6-11 are black.
bool showsPerson(int64_t index) {
    return index < 6 || index >= 12;
}
constexpr int64_t kFrames = 18;

class SceneSource : public vekhost::FrameSource {
public:
    vekhost::NextFrame next() override {
        vekhost::NextFrame result;
        if (index >= kFrames)
            return result;
        result.state = vekhost::NextFrame::State::frame;
        result.frame.frame =
            vek::sdk::Ptr<vekhost::VideoFrame>(new vekhost::VideoFrame(kFrameWidth, kFrameHeight));
        vekhost::VideoFrame& frame = *result.frame.frame;
        const std::array<float, kStripes> person = {0.3f, 0.2f, 0.5f, 0.9f, 0.9f, 0.0f};
        const vekhost::PlaneLayout& luma = frame.plane(0);
        for (int y = 0; y < luma.height; ++y)
            for (int x = 0; x < luma.width; ++x)
                frame.mutableData(0)[y * luma.lineSize + x] =
                    showsPerson(index) ? static_cast<uint8_t>(std::lround(
                                             person[static_cast<size_t>(x * kStripes / luma.width)] * 255))
                                       : 0;
        for (int plane : {1, 2})
            std::fill_n(frame.mutableData(plane), frame.plane(plane).lineSize * frame.plane(plane).height,
                        uint8_t{128});
        ++index;
        return result;
    }
    std::string description() const override { return "scene"; }

private:
    int64_t index = 0;
};

// The timestamp of the last frame a camera pushed.
struct LastFrame : vekhost::FrameObserver {
    void frameOffered(const std::string&, const vekhost::VideoFrame& frame) override {
        timestampUs = frame.timestampUs();
    }
    void frameRefused(const std::string&, int64_t) override {}
    std::atomic<int64_t> timestampUs{0};
};

// Object packets of one camera: objects per frame timestamp, and how many packets each had.
struct Answers {
    std::map<int64_t, int> objects;
    std::map<int64_t, int> packets;
};

Answers objectPackets(const fs::path& metadata, const std::string& cameraId) {
    Answers answers;
    std::ifstream in(metadata);
    for (std::string line; std::getline(in, line);) {
        rapidjson::Document packet;
        packet.Parse(line.c_str());
        if (!packet.IsObject() || std::string(packet["type"].GetString()) != "objects" ||
            packet["camera"].GetString() != cameraId)
            continue;
        const int64_t at = packet["timestampUs"].GetInt64();
        answers.objects[at] += static_cast<int>(packet["objects"].GetArray().Size());
        ++answers.packets[at];
    }
    return answers;
}

// The options of the plugin library already loaded, as a host sets them before creating the plugin.
void setPluginOptions(const std::map<std::string, std::string>& options) {
    void* library = dlopen(VEK_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr) << dlerror();
    auto setOptions =
        reinterpret_cast<void (*)(const vek::sdk::IStringMap*)>(dlsym(library, "vekSetUnitTestOptions"));
    ASSERT_NE(setOptions, nullptr);
    const vek::sdk::Ptr<vek::sdk::StringMap> map(new vek::sdk::StringMap(options));
    setOptions(map.get());
    dlclose(library);
}

// The configuration is read once per process, so this program holds this one scenario.
TEST(AnswerEveryFrame, InLockStepEveryFrameIsAnsweredAndAnAgentNotAskedStaysSilentOnEmptyResults) {
    TempDir site("vek-site");
    writeSite(site.path);
    vektest::HostSite run({.tag = "vek",
                           .pluginPath = VEK_PLUGIN_PATH,
                           .systemId = "site-8",
                           .token = "token-8",
                           .serverId = "6a1b2c3d-0000-4000-8000-000000000008",
                           .configLines = "logVerbosityLevel=1\n",
                           .answerEveryFrame = true});
    ASSERT_EQ(run.describePlainMachine(), "");
    ASSERT_EQ(run.startWithInstalledRuntime(site.path, VEK_REFERENCE_RUNTIME), "");
    ASSERT_EQ(run.addCameras(1), "");
    // The second agent is made after the request is withdrawn.
    setPluginOptions({});
    ASSERT_EQ(run.addCameras(1), "");
    auto& host = *run.host;
    for (int camera : run.cameras) {
        ASSERT_TRUE(run.waitForPage(camera, "deviceActiveSwitch", 120s)) << run.page(camera);
        ASSERT_EQ(run.activate(camera), "");
    }
    const std::string asked = run.cameraId(run.cameras[0]);
    const std::string silent = run.cameraId(run.cameras[1]);

    vekhost::CameraFeeder lockStepped(host, run.cameras[0], std::make_unique<SceneSource>(),
                                      vekhost::Pace{vekhost::Pace::Mode::asFastAsPossible, 25}, std::nullopt);
    lockStepped.lockStepWith(vekhost::LockStep{run.recorder, 10s, 120s});
    lockStepped.start();
    // The other camera at five frames a second, slow enough for the runtime to infer each.
    vekhost::CameraFeeder paced(host, run.cameras[1], std::make_unique<SceneSource>(),
                                vekhost::Pace{vekhost::Pace::Mode::fixedRate, 5}, std::nullopt);
    auto lastPaced = std::make_shared<LastFrame>();
    paced.observeInto(lastPaced);
    ASSERT_TRUE(vektest::waitFor(120s, [&] {
        return run.recorder->statistics(run.cameras[0]).objectPackets > 0;
    })) << run.pluginLog();
    paced.start();
    ASSERT_TRUE(vektest::waitFor(
        60s, [&] { return lockStepped.statistics().finished && paced.statistics().finished; }));
    // The paced camera's last frame shows the person, whose track is reported by then.
    ASSERT_TRUE(vektest::waitFor(10s, [&] {
        return objectPackets(run.packetsPath(), silent).objects.count(lastPaced->timestampUs.load()) > 0;
    }));
    lockStepped.stop();
    paced.stop();

    const vekhost::FeederStatistics statistics = lockStepped.statistics();
    EXPECT_EQ(statistics.lockStepFailure, "");
    EXPECT_EQ(statistics.framesPushed, kFrames);
    EXPECT_EQ(statistics.framesAnswered, kFrames);

    // One packet per frame, the blank warm-up frames' included; the person is reported once its
    // track is old enough, and the black frames' packets are empty.
    const Answers answered = objectPackets(run.packetsPath(), asked);
    ASSERT_GE(answered.packets.size(), static_cast<size_t>(kFrames));
    std::vector<int> lastFrames;
    for (auto it = answered.objects.rbegin(); it != answered.objects.rend() && lastFrames.size() < kFrames;
         ++it)
        lastFrames.insert(lastFrames.begin(), it->second);
    for (const auto& [at, count] : answered.packets)
        EXPECT_EQ(count, 1) << "frame at " << at;
    for (int64_t index = 0; index < kFrames; ++index) {
        if (showsPerson(index))
            EXPECT_LE(lastFrames[static_cast<size_t>(index)], 1) << "frame " << index;
        else
            EXPECT_EQ(lastFrames[static_cast<size_t>(index)], 0) << "frame " << index;
    }
    EXPECT_EQ(lastFrames[kFrames - 1], 1);

    // Without the request, only frames with something to report have a packet.
    const Answers quiet = objectPackets(run.packetsPath(), silent);
    ASSERT_FALSE(quiet.objects.empty());
    for (const auto& [at, count] : quiet.objects)
        EXPECT_GT(count, 0) << "empty packet at " << at;
    EXPECT_LT(quiet.objects.size(), static_cast<size_t>(kFrames));
}

}  // namespace
