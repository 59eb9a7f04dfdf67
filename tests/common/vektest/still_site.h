// Still pictures and the cloud site for runs that count inferences per stage, as the scaling bench
// and the overload tests do.
// Each camera shows the same boxes in every frame, spelled out for an echo detector of the reference
// runtime (six stripes of box values per box, as in the walking scene). Every model also outputs a
// scores tensor of one class, so that each of its inferences yields one category event naming that
// class: the packets then tell which stage inferred, independently of the tracker's gates, which
// decide only whether objects are reported.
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
#include <string>
#include <vector>

#include "vektest/files.h"

namespace vektest {

constexpr int kMaxBoxes = 8;
constexpr int kStillStripes = 6 * kMaxBoxes;

// Box `index` of a picture: side by side, none overlapping another.
inline std::array<float, 4> stillBox(int index) {
    const float x = 0.02F + 0.12F * static_cast<float>(index);
    return {x, 0.3F, x + 0.1F, 0.6F};
}

// A picture with `boxes` boxes (at most kMaxBoxes), the stripes of the others black (score 0).
inline vek::sdk::Ptr<vekhost::VideoFrame> stillFrame(int boxes, int64_t timestampUs) {
    vek::sdk::Ptr<vekhost::VideoFrame> frame(new vekhost::VideoFrame(10 * kStillStripes, 8));
    frame->setTimestampUs(timestampUs);
    std::array<uint8_t, kStillStripes> stripes{};
    for (int box = 0; box < std::min(boxes, kMaxBoxes); ++box) {
        const auto [x1, y1, x2, y2] = stillBox(box);
        const std::array<float, 6> values{x1, y1, x2, y2, 0.9F, 0.0F};
        for (size_t i = 0; i < values.size(); ++i)
            stripes[static_cast<size_t>(box) * 6 + i] = static_cast<uint8_t>(std::lround(values[i] * 255.0F));
    }
    const vekhost::PlaneLayout& luma = frame->plane(0);
    for (int y = 0; y < luma.height; ++y)
        for (int x = 0; x < luma.width; ++x)
            frame->mutableData(0)[y * luma.lineSize + x] =
                stripes[static_cast<size_t>(x * kStillStripes / luma.width)];
    for (int plane : {1, 2}) {
        const vekhost::PlaneLayout& chroma = frame->plane(plane);
        std::fill_n(frame->mutableData(plane), chroma.lineSize * chroma.height, uint8_t{128});
    }
    return frame;
}

// The class of the category event each inference of a model yields.
inline std::string categoryOutput(const std::string& category) {
    return "scores-0:" + category;
}

// A model of the reference runtime, its file named after it (the plugin keeps model files by name).
// `pace`: its script members that set the capacity. With
// `detector` it echoes the picture's stripes as person boxes; its input is the picture squeezed to
// one row of stripes (a detector) or to 4 x 4 (a classifier of crops).
inline void writeStillModel(const std::filesystem::path& site, const std::string& id,
                            const std::string& category, bool detector, const std::string& pace) {
    const std::string boxes = "bboxes-format:xyxysc;0:person";
    const std::string width = detector ? std::to_string(kStillStripes) : "4";
    const std::string height = detector ? "1" : "4";
    std::string namedOutput =
        R"({"DataType": "float32", "Name": ")" + categoryOutput(category) + R"(", "Shape": [1, 1]})";
    std::string outputs =
        R"({"name": ")" + categoryOutput(category) + R"(", "shape": [1, 1], "values": [1]})";
    if (detector) {
        namedOutput += R"(, {"DataType": "float32", "Name": ")" + boxes + R"(", "Shape": [)" +
                       std::to_string(kMaxBoxes) + ", 6]}";
        outputs += R"(, {"name": ")" + boxes + R"(", "echo": "images"})";
    }
    vektest::writeText(site / "models" / id / "model.json", R"({"Name": ")" + id +
                                                                R"(", "UpdatedAt": "2025-01-01T00:00:00",
                  "Downloads": [{"RuntimeArchitecture": "application/x-onnx", "File": ")" +
                                                                id + R"(.json"}],
                  "InputDriverDetails": {"width": )" + width + R"(, "height": )" +
                                                                height + R"(, "channels": 1,
                                         "vars": [255.0, 255.0, 255.0], "means": [0.0, 0.0, 0.0], "order": 0},
                  "NamedInput": [{"DataType": "float32", "Name": "images", "Shape": [1, 1, )" +
                                                                height + ", " + width + R"(]}],
                  "NamedOutput": [)" + namedOutput + "]}");
    vektest::writeText(site / "models" / id / (id + ".json"),
                       "{" + pace + R"("outputs": [)" + outputs + "]}");
}

// A pipeline node running `model` on the whole picture, with its own members (`extra`, each
// beginning with a comma) and `children` nodes.
inline std::string pipelineNode(const std::string& model, const std::string& extra = "",
                                const std::string& children = "") {
    return R"({"modelUUID": ")" + model + R"(", "modelNMS": 0.45, "resizingMethod": "Stretch")" + extra +
           R"(, "chains": [)" + children + "]}";
}

// A node that runs `model` on the crop of each person its parent finds.
inline std::string perPersonNode(const std::string& model) {
    return pipelineNode(model, R"(, "method": "FeatureExtraction", "featureExtractionClass": "person")");
}

// The site's pipeline named `uuid` for `device` (a camera id), or for every camera without a file
// of its own when `device` is "default": `models` (ids) and the root `nodes`, offered and set on reset.
inline void writeStillPipeline(const std::filesystem::path& site, const std::string& device,
                               const std::string& uuid, const std::vector<std::string>& models,
                               const std::string& nodes) {
    std::string modelList;
    for (const auto& model : models)
        modelList += (modelList.empty() ? "\"" : ", \"") + model + "\"";
    const std::string members = R"("models": [)" + modelList + R"(], "pipelines": [)" + nodes + "]";
    vektest::writeText(site / "pipelines" / (device + ".json"),
                       R"([{"uuid": ")" + uuid + R"(", "name": ")" + uuid + R"(", )" + members + "}]");
    vektest::writeText(
        site / "defaults" / (device + ".json"),
        R"({"PluginEnabled": true, "deviceAdmin": "{cloud}/system/{systemId}/device/{deviceId}",
                  "selectedPipeline": ")" +
            uuid + R"(", )" + members + "}");
}

// Per camera id: how many category events of each class the packets hold, each with the timestamp
// of its frame.
using CategoryEvents = std::map<std::string, std::map<std::string, std::vector<int64_t>>>;

inline CategoryEvents readCategoryEvents(const std::filesystem::path& metadata) {
    CategoryEvents found;
    std::ifstream in(metadata);
    for (std::string line; std::getline(in, line);) {
        rapidjson::Document packet;
        packet.Parse(line.c_str());
        if (!packet.IsObject() || !packet.HasMember("camera") || !packet["camera"].IsString() ||
            !packet.HasMember("timestampUs") || !packet["timestampUs"].IsInt64() ||
            !packet.HasMember("events") || !packet["events"].IsArray())
            continue;
        auto& camera = found[packet["camera"].GetString()];
        for (const auto& event : packet["events"].GetArray()) {
            if (!event.HasMember("typeId") || !event["typeId"].IsString() ||
                std::string(event["typeId"].GetString()) != "vek.vekai.category" ||
                !event.HasMember("description") || !event["description"].IsString())
                continue;
            // The description is the class between newlines.
            std::string category = event["description"].GetString();
            category.erase(std::remove(category.begin(), category.end(), '\n'), category.end());
            camera[category].push_back(packet["timestampUs"].GetInt64());
        }
    }
    return found;
}

}  // namespace vektest
