// The detector model the external-processor tests serve from the local cloud: the reference
// runtime's script finds one person in the left half of every frame, in model pixels, scored 0.9.
#pragma once

#include <vektest/files.h>

#include <filesystem>
#include <string>

namespace externaltest {

inline constexpr const char* kBoxesOutput = "bboxes-format:xyxysc;0:person";

inline void writeBoxesModel(const std::filesystem::path& site) {
    vektest::writeText(site / "models/boxes/model.json",
                       R"({"Name": "Boxes", "UpdatedAt": "2025-01-01T00:00:00",
                  "Downloads": [{"RuntimeArchitecture": "application/x-onnx", "File": "boxes.json"}],
                  "InputDriverDetails": {"width": 64, "height": 64, "channels": 3,
                                         "vars": [255, 255, 255], "means": [0, 0, 0], "order": 0},
                  "NamedInput": [{"DataType": "float32", "Name": "images", "Shape": [1, 3, 64, 64]}],
                  "NamedOutput": [{"DataType": "float32", "Name": ")" +
                           std::string(kBoxesOutput) + R"(", "Shape": [1, 1, 6]}]})");
    vektest::writeText(site / "models/boxes/boxes.json",
                       R"({"outputs": [{"name": ")" + std::string(kBoxesOutput) +
                           R"(", "type": 1, "shape": [1, 1, 6], "values": [4, 16, 28, 48, 0.9, 0]}]})");
}

}  // namespace externaltest
