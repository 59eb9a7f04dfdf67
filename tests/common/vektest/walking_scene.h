// A scene with known truth for runs of the real plugin in the reference host: people walk from left to
// right across a camera's picture, one every two seconds, each in its own lane, past a line down the
// middle. The picture spells out their boxes for an echo model of the reference runtime (twelve
// pixels per person, six stripes of box values), and what the plugin reported is scored against the
// truth: sightings of each person, crossings counted, inferences per camera.
#pragma once

#include <rapidjson/document.h>

#include <vekhost/video_frame.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "vektest/files.h"

namespace vektest {

struct SceneBox {
    float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

// People of one camera; times in microseconds of the wall clock (frame timestamps).
class WalkingScene {
public:
    static constexpr int kLanes = 3;
    static constexpr int64_t kEveryUs = 2000000;   // a new person every two seconds
    static constexpr int64_t kInViewUs = 6000000;  // each walks across in six seconds
    static constexpr float kWidth = 0.1F;
    static constexpr float kStartX = 0.02F;
    static constexpr float kTravel = 0.86F;  // of the left edge, from entering to leaving
    // Just off the middle: box centres, read back from 8-bit stripes, can never lie exactly on it.
    static constexpr float kLineX = 0.503F;
    // When the centre passes the line.
    static constexpr int64_t kCrossingAtUs =
        static_cast<int64_t>((kLineX - kWidth / 2 - kStartX) / kTravel * static_cast<float>(kInViewUs));

    explicit WalkingScene(int64_t originUs) : originUs(originUs) {}

    int64_t appearsUs(int64_t person) const { return originUs + person * kEveryUs; }
    int64_t crossesUs(int64_t person) const { return appearsUs(person) + kCrossingAtUs; }

    // The box of each person in view at that time, by person number.
    std::map<int64_t, SceneBox> inView(int64_t atUs) const {
        std::map<int64_t, SceneBox> boxes;
        if (atUs < originUs)
            return boxes;
        const int64_t newest = (atUs - originUs) / kEveryUs;
        for (int64_t person = std::max<int64_t>(0, newest - kLanes + 1); person <= newest; ++person) {
            const int64_t walked = atUs - appearsUs(person);
            if (walked < 0 || walked >= kInViewUs)
                continue;
            const float x = kStartX + kTravel * static_cast<float>(walked) / static_cast<float>(kInViewUs);
            const float laneTop = 0.05F + 0.3F * static_cast<float>(person % kLanes);
            boxes[person] = SceneBox{x, laneTop, x + kWidth, laneTop + 0.2F};
        }
        return boxes;
    }

    // People who appear, or cross the line, within [fromUs, toUs).
    std::vector<int64_t> appearingBetween(int64_t fromUs, int64_t toUs) const {
        return peopleWhere(fromUs, toUs, 0);
    }
    std::vector<int64_t> crossingBetween(int64_t fromUs, int64_t toUs) const {
        return peopleWhere(fromUs, toUs, kCrossingAtUs);
    }

private:
    std::vector<int64_t> peopleWhere(int64_t fromUs, int64_t toUs, int64_t offsetUs) const {
        std::vector<int64_t> people;
        for (int64_t person = 0; originUs + person * kEveryUs + offsetUs < toUs; ++person)
            if (originUs + person * kEveryUs + offsetUs >= fromUs)
                people.push_back(person);
        return people;
    }

    int64_t originUs;
};

// The picture: six stripes per lane holding x1, y1, x2, y2, score, class as grey levels; a lane
// without a person is black, which the model reads as a row of score 0.
constexpr int kStripes = 6 * WalkingScene::kLanes;
constexpr int kSceneFrameWidth = 10 * kStripes;
constexpr int kSceneFrameHeight = 8;

inline vek::sdk::Ptr<vekhost::VideoFrame> sceneFrame(const WalkingScene& scene, int64_t timestampUs) {
    vek::sdk::Ptr<vekhost::VideoFrame> frame(new vekhost::VideoFrame(kSceneFrameWidth, kSceneFrameHeight));
    frame->setTimestampUs(timestampUs);
    std::array<uint8_t, kStripes> stripes{};
    const auto level = [](float value) {
        return static_cast<uint8_t>(std::lround(std::clamp(value, 0.0F, 1.0F) * 255.0F));
    };
    for (const auto& [person, box] : scene.inView(timestampUs)) {
        const size_t lane = static_cast<size_t>(person % WalkingScene::kLanes);
        const std::array<float, 6> values{box.x1, box.y1, box.x2, box.y2, 0.9F, 0.0F};
        for (size_t i = 0; i < values.size(); ++i)
            stripes[lane * 6 + i] = level(values[i]);
    }
    const vekhost::PlaneLayout& luma = frame->plane(0);
    for (int y = 0; y < luma.height; ++y)
        for (int x = 0; x < luma.width; ++x)
            frame->mutableData(0)[y * luma.lineSize + x] =
                stripes[static_cast<size_t>(x * kStripes / luma.width)];
    for (int plane : {1, 2}) {
        const vekhost::PlaneLayout& chroma = frame->plane(plane);
        std::fill_n(frame->mutableData(plane), chroma.lineSize * chroma.height, uint8_t{128});
    }
    return frame;
}

inline const std::string kSceneModel = "walker-detector";
inline const std::string kSceneLine = R"({"figure":{"points":[[0.503,0.0],[0.503,1.0]]}})";

// A cloud site whose default pipeline runs the echo model; `pace` are members of the reference
// runtime's script that set its capacity, for example "\"delay_ms\": 20, \"parallel\": 4, ".
inline void writeWalkingSite(const std::filesystem::path& site, const std::string& pace) {
    const std::string output = "bboxes-format:xyxysc;0:person";
    const std::string stripes = std::to_string(kStripes);
    writeText(site / "models" / kSceneModel / "model.json",
              R"({"Name": ")" + kSceneModel + R"(", "UpdatedAt": "2025-01-01T00:00:00",
                  "Downloads": [{"RuntimeArchitecture": "application/x-onnx", "File": "walkers.json"}],
                  "InputDriverDetails": {"width": )" +
                  stripes + R"(, "height": 1, "channels": 1,
                                         "vars": [255.0, 255.0, 255.0], "means": [0.0, 0.0, 0.0], "order": 0},
                  "NamedInput": [{"DataType": "float32", "Name": "images", "Shape": [1, 1, 1, )" +
                  stripes + R"(]}],
                  "NamedOutput": [{"DataType": "float32", "Name": ")" +
                  output + R"(", "Shape": [)" + std::to_string(WalkingScene::kLanes) + R"(, 6]}]})");
    writeText(site / "models" / kSceneModel / "walkers.json",
              "{" + pace + R"("outputs": [{"name": ")" + output + R"(", "echo": "images"}]})");
    const std::string nodes = R"("models": [")" + kSceneModel + R"("], "pipelines": [{"modelUUID": ")" +
                              kSceneModel +
                              R"(", "modelNMS": 0.45, "resizingMethod": "Stretch", "chains": []}])";
    writeText(site / "pipelines" / "default.json",
              R"([{"uuid": "walkers", "name": "Walkers", )" + nodes + "}]");
    writeText(site / "defaults" / "default.json",
              R"({"PluginEnabled": true, "deviceAdmin": "{cloud}/system/{systemId}/device/{deviceId}",
                  "selectedPipeline": "walkers", )" +
                  nodes + "}");
}

// What the plugin reported for one camera, from the host's JSON-lines file.
struct CameraReport {
    struct Sighting {
        int64_t timestampUs;
        float centreX, centreY;
    };
    std::set<int64_t> answeredFrames;  // timestamps of frames that came back with any packet
    std::vector<Sighting> sightings;
    // Timestamps of line-crossing events, once per crossing they added to the counts.
    std::vector<int64_t> crossingsCounted;
};

inline std::map<std::string, CameraReport> readCameraReports(const std::filesystem::path& metadata) {
    std::map<std::string, CameraReport> reports;
    std::map<std::string, int64_t> lastTotal;
    std::ifstream in(metadata);
    for (std::string line; std::getline(in, line);) {
        rapidjson::Document packet;
        packet.Parse(line.c_str());
        if (!packet.IsObject() || !packet.HasMember("camera") || !packet["camera"].IsString() ||
            !packet.HasMember("timestampUs") || !packet["timestampUs"].IsInt64())
            continue;
        const std::string camera = packet["camera"].GetString();
        const int64_t at = packet["timestampUs"].GetInt64();
        CameraReport& report = reports[camera];
        report.answeredFrames.insert(at);
        if (packet.HasMember("objects") && packet["objects"].IsArray()) {
            for (const auto& object : packet["objects"].GetArray()) {
                if (!object.HasMember("box") || !object["box"].IsObject())
                    continue;
                const auto& box = object["box"];
                const float x = box["x"].GetFloat() + box["w"].GetFloat() / 2;
                const float y = box["y"].GetFloat() + box["h"].GetFloat() / 2;
                report.sightings.push_back({at, x, y});
            }
        }
        if (packet.HasMember("events") && packet["events"].IsArray()) {
            for (const auto& event : packet["events"].GetArray()) {
                if (std::string(event["typeId"].GetString()) != "vek.vekai.linecrossing")
                    continue;
                int64_t left = 0, right = 0;
                if (std::sscanf(event["description"].GetString(), "Left: %ld\nRight: %ld", &left, &right) !=
                    2)
                    continue;
                int64_t& last = lastTotal[camera];
                for (int64_t added = last; added < left + right; ++added)
                    report.crossingsCounted.push_back(at);
                last = std::max(last, left + right);
            }
        }
    }
    return reports;
}

struct SceneScore {
    size_t people = 0;
    size_t peopleSeen = 0;  // reported at least once within 3 s of appearing
    size_t crossings = 0;
    size_t crossingsCounted = 0;
};

// People appearing and crossing within [fromUs, toUs - 3 s), each matched to the report's sightings
// and counted crossings.
inline SceneScore scoreScene(const WalkingScene& scene, const CameraReport& report, int64_t fromUs,
                             int64_t toUs) {
    constexpr int64_t kWithinUs = 3000000;
    constexpr float kMargin = 0.03F;
    SceneScore score;
    for (int64_t person : scene.appearingBetween(fromUs, toUs - kWithinUs)) {
        ++score.people;
        const int64_t appears = scene.appearsUs(person);
        const bool seen = std::any_of(report.sightings.begin(), report.sightings.end(), [&](const auto& s) {
            if (s.timestampUs < appears || s.timestampUs > appears + kWithinUs)
                return false;
            const auto boxes = scene.inView(s.timestampUs);
            const auto found = boxes.find(person);
            return found != boxes.end() && s.centreX >= found->second.x1 - kMargin &&
                   s.centreX <= found->second.x2 + kMargin && s.centreY >= found->second.y1 - kMargin &&
                   s.centreY <= found->second.y2 + kMargin;
        });
        score.peopleSeen += seen ? 1 : 0;
    }
    std::vector<bool> used(report.crossingsCounted.size(), false);
    for (int64_t person : scene.crossingBetween(fromUs, toUs - kWithinUs)) {
        ++score.crossings;
        const int64_t crosses = scene.crossesUs(person);
        for (size_t i = 0; i < report.crossingsCounted.size(); ++i) {
            const int64_t at = report.crossingsCounted[i];
            if (!used[i] && at >= crosses - 500000 && at <= crosses + kWithinUs) {
                used[i] = true;
                ++score.crossingsCounted;
                break;
            }
        }
    }
    return score;
}

}  // namespace vektest
