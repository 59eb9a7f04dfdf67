#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <vektest/files.h>
#include <vektest/host_site.h>
#include <vektest/temp_dir.h>

#include <vekhost/video_frame.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vektest::TempDir;
using vektest::writeText;

// The model echoes its input: a 12 x 1 gray image whose pixels, divided by 255, are two detection
// rows (x1, y1, x2, y2, score, class). A frame of twelve vertical stripes says which boxes it shows.
// The runtime answers each request after most of a second and takes one request at a time, so a
// camera sending ten frames a second gets about one inference a second.
constexpr int kFrameWidth = 240;
constexpr int kFrameHeight = 180;
constexpr int kStripes = 12;
constexpr int kInferenceDelayMs = 950;
constexpr const char* kModel = "street-detector";

struct Box {
    float x1, y1, x2, y2;
    int classIndex;
};

void writeSite(const fs::path& site) {
    const std::string output = "bboxes-format:xyxysc;0:person;1:car";
    writeText(site / "models" / kModel / "model.json", std::string(R"({"Name": ")") + kModel +
                                                           R"(", "UpdatedAt": "2025-01-01T00:00:00",
                  "Downloads": [{"RuntimeArchitecture": "application/x-onnx", "File": "slow.json"}],
                  "InputDriverDetails": {"width": 12, "height": 1, "channels": 1,
                                         "vars": [255.0, 255.0, 255.0], "means": [0.0, 0.0, 0.0], "order": 0},
                  "NamedInput": [{"DataType": "float32", "Name": "images", "Shape": [1, 1, 1, 12]}],
                  "NamedOutput": [{"DataType": "float32", "Name": ")" +
                                                           output + R"(", "Shape": [2, 6]}]})");
    writeText(site / "models" / kModel / "slow.json", R"({"delay_ms": )" + std::to_string(kInferenceDelayMs) +
                                                          R"(, "outputs": [{"name": ")" + output +
                                                          R"(", "echo": "images"}]})");
    const std::string nodes = std::string(R"("models": [")") + kModel +
                              R"("], "pipelines": [{"modelUUID": ")" + kModel +
                              R"(", "modelNMS": 0.45, "resizingMethod": "Stretch", "chains": []}])";
    writeText(site / "pipelines" / "default.json",
              R"([{"uuid": "street", "name": "Street", )" + nodes + "}]");
    writeText(site / "defaults" / "default.json",
              R"({"PluginEnabled": true, "deviceAdmin": "{cloud}/system/{systemId}/device/{deviceId}",
                  "selectedPipeline": "street", )" +
                  nodes + "}");
}

uint8_t level(float value) {
    return static_cast<uint8_t>(std::lround(std::clamp(value, 0.0f, 1.0f) * 255.0f));
}

vek::sdk::Ptr<vekhost::VideoFrame> frameShowing(const std::array<Box, 2>& boxes, int64_t timestampUs) {
    vek::sdk::Ptr<vekhost::VideoFrame> frame(new vekhost::VideoFrame(kFrameWidth, kFrameHeight));
    frame->setTimestampUs(timestampUs);
    std::array<uint8_t, kStripes> stripes{};
    for (size_t row = 0; row < boxes.size(); ++row) {
        const Box& b = boxes[row];
        const std::array<float, 6> values = {b.x1, b.y1, b.x2, b.y2, 0.9f, static_cast<float>(b.classIndex)};
        for (size_t i = 0; i < values.size(); ++i)
            stripes[row * 6 + i] = level(values[i]);
    }
    const vekhost::PlaneLayout& luma = frame->plane(0);
    for (int y = 0; y < luma.height; ++y) {
        for (int x = 0; x < luma.width; ++x)
            frame->mutableData(0)[y * luma.lineSize + x] =
                stripes[static_cast<size_t>(x * kStripes / luma.width)];
    }
    for (int plane : {1, 2}) {
        const vekhost::PlaneLayout& chroma = frame->plane(plane);
        std::fill_n(frame->mutableData(plane), chroma.lineSize * chroma.height, uint8_t{128});
    }
    return frame;
}

// What the host recorded for frames from a time on.
struct Seen {
    std::set<int64_t> answeredFrames;
    std::set<std::string> carTracks;
    std::set<std::string> personTracks;
    std::string lastCrossings;
    std::string lastCounts;
};

Seen seenSince(const fs::path& metadata, int64_t fromUs) {
    Seen seen;
    std::ifstream in(metadata);
    std::string line;
    while (std::getline(in, line)) {
        rapidjson::Document packet;
        packet.Parse(line.c_str());
        if (!packet.IsObject() || !packet.HasMember("timestampUs") || !packet["timestampUs"].IsInt64())
            continue;
        const int64_t at = packet["timestampUs"].GetInt64();
        if (at < fromUs)
            continue;
        seen.answeredFrames.insert(at);
        if (packet.HasMember("objects") && packet["objects"].IsArray()) {
            for (const auto& object : packet["objects"].GetArray()) {
                const std::string type = object["typeId"].GetString();
                const std::string track = object["trackId"].GetString();
                if (type == "vek.base.Car")
                    seen.carTracks.insert(track);
                else if (type == "vek.base.Person")
                    seen.personTracks.insert(track);
            }
        }
        if (packet.HasMember("events") && packet["events"].IsArray()) {
            for (const auto& event : packet["events"].GetArray()) {
                const std::string type = event["typeId"].GetString();
                if (type == "vek.vekai.linecrossing")
                    seen.lastCrossings = event["description"].GetString();
                else if (type == "vek.vekai.counted")
                    seen.lastCounts = event["description"].GetString();
            }
        }
    }
    return seen;
}

// Sends ten frames a second on the wall clock, as a camera does, whatever the plugin takes.
class Camera {
public:
    Camera(vekhost::PluginHost& host, int index) : host(host), index(index) {}

    // Sends frames for the given time; `scene` gives the boxes at each second since the start.
    template <class Scene>
    void send(std::chrono::milliseconds duration, const Scene& scene) {
        const auto start = std::chrono::steady_clock::now();
        auto next = start;
        while (next - start < duration) {
            const double seconds = std::chrono::duration<double>(next - start).count();
            auto frame = frameShowing(scene(static_cast<float>(seconds)), vekhost::wallClockUs());
            host.pushFrame(index, *frame);
            next += 100ms;
            std::this_thread::sleep_until(next);
        }
    }

private:
    vekhost::PluginHost& host;
    int index;
};

const Box kParkedCar{0.7f, 0.6f, 0.95f, 0.9f, 1};
const Box kNothing{0.0f, 0.0f, 0.0f, 0.0f, 0};
constexpr float kWalkSeconds = 8.5f;

// The configuration is read once per process, so this program holds this one scenario.
TEST(LowRateTracking, ACameraGettingOneInferenceASecondReportsAParkedCarAndCountsAPasserBy) {
    TempDir site("vek-site");
    writeSite(site.path);
    vektest::HostSite run({.tag = "vek",
                           .pluginPath = VEK_PLUGIN_PATH,
                           .systemId = "site-7",
                           .token = "token-7",
                           .serverId = "6a1b2c3d-0000-4000-8000-000000000007",
                           .configLines = "MaxNumberConcurrentInferences=1\n"});
    ASSERT_EQ(run.describePlainMachine(), "");
    ASSERT_EQ(run.startWithInstalledRuntime(site.path, VEK_REFERENCE_RUNTIME), "");
    auto& host = *run.host;
    const TempDir& data = run.data;
    const fs::path metadata = run.packetsPath();
    ASSERT_EQ(run.addCamera({"0123abcd-4567-89ef-0a1b-2c3d4e5f0007", "Kerb"}), "");
    const int index = run.cameras[0];
    const auto pluginLog = [&] {
        return vektest::readText(data.path / "vek_corvane" / "vekai_plugin_start.log");
    };
    Camera camera(host, index);

    auto applied = host.applyDeviceSettings(index, {{"deviceActiveSwitch", "true"}});
    ASSERT_TRUE(applied) << applied.error();
    // A car parked in view: once the model runs, it is reported from its third sighting, about
    // three seconds in.
    const int64_t parkedFrom = vekhost::wallClockUs();
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (seenSince(metadata, parkedFrom).carTracks.empty() && std::chrono::steady_clock::now() < deadline)
        camera.send(1s, [](float) { return std::array<Box, 2>{kParkedCar, kNothing}; });
    const Seen parked = seenSince(metadata, parkedFrom);
    ASSERT_EQ(parked.carTracks.size(), 1u) << pluginLog();

    // A line down the middle, and a person walking past it from left to right at a tenth of the
    // frame a second: between two inferences it moves clear of its last box.
    applied = host.applyDeviceSettings(index, {{std::string("lineCrossingLine_") + kModel,
                                                R"({"figure":{"points":[[0.5,0.0],[0.5,1.0]]}})"}});
    ASSERT_TRUE(applied) << applied.error();
    const int64_t walkFrom = vekhost::wallClockUs();
    camera.send(std::chrono::milliseconds(static_cast<int>(kWalkSeconds * 1000) + 1500), [](float seconds) {
        const float x = 0.03f + 0.1f * std::min(seconds, kWalkSeconds);
        return std::array<Box, 2>{Box{x, 0.2f, x + 0.06f, 0.5f, 0}, kParkedCar};
    });

    const Seen walk = seenSince(metadata, walkFrom);
    const double walkSeconds = static_cast<double>(vekhost::wallClockUs() - walkFrom) / 1e6;
    const double inferencesPerSecond = static_cast<double>(walk.answeredFrames.size()) / walkSeconds;
    EXPECT_LT(inferencesPerSecond, 1.6) << "the camera must get about one inference a second";
    EXPECT_GT(inferencesPerSecond, 0.4) << pluginLog();
    EXPECT_EQ(walk.carTracks, parked.carTracks) << "the parked car keeps its track";
    EXPECT_EQ(walk.personTracks.size(), 1u) << "one track for the passer-by";
    EXPECT_EQ(walk.lastCrossings, "Left: 0\nRight: 1") << pluginLog();
    EXPECT_EQ(walk.lastCounts, "\ncar: 1\nperson: 1\n");

    // The log is complete once the plugin is released.
    host.release();
    const std::string log = pluginLog();
    EXPECT_NE(log.find("Device Kerb infers every "), std::string::npos) << log;
    EXPECT_NE(log.find("tracking gates widened"), std::string::npos) << log;
}

}  // namespace
