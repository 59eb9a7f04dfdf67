/*
 * Maps a configured architecture name to a decoder family through a fixed alias table, after
 * dropping hyphens and underscores and lowercasing ASCII letters. Empty and unknown names both
 * fall back to the anchor-free YOLO decoder and differ only in the recognised flag.
 */
#include "corvane/raw_postprocessors/raw_postprocessor_architecture.h"

#include <string>
#include <unordered_map>

namespace {

using Arch = RawPostprocessingArchitecture;

const std::unordered_map<std::string, Arch>& aliases() {
    // Built once on first use. The keys are already normalised, so "YOLO-v8" and "yolo_v8" both
    // find "yolov8".
    static const std::unordered_map<std::string, Arch> kAliases = {
        {"yolo11", Arch::AnchorFreeYolo},
        {"yolov8", Arch::AnchorFreeYolo},
        {"yolov9", Arch::AnchorFreeYolo},
        {"yolov10", Arch::AnchorFreeYolo},
        {"yolo12", Arch::AnchorFreeYolo},
        {"yolov5", Arch::AnchorBasedYolo},
        {"yolov6", Arch::AnchorBasedYolo},
        {"yolov7", Arch::AnchorBasedYolo},
        {"yolo26", Arch::Yolo26},
        {"yolonas", Arch::YoloNas},
        {"rtdetr", Arch::RtDetr},
        {"rfdetr", Arch::RfDetr},
        {"ssd", Arch::Ssd},
        {"ssdlite", Arch::Ssd},
        {"mobiledetv2", Arch::Ssd},
        {"mobiledetv3", Arch::Ssd},
        {"efficientdet", Arch::EfficientDet},
        {"nanodet", Arch::NanoDet},
        {"yolo8deepx", Arch::Yolo8Deepx},
        {"yolox", Arch::YoloX},
    };
    return kAliases;
}

std::string normalise(std::string_view name) {
    std::string normalised;
    normalised.reserve(name.size());
    for (char c : name) {
        if (c == '-' || c == '_') {
            continue;
        }
        // Only ASCII A to Z are lowered; digits and all other characters are kept as they are.
        normalised.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return normalised;
}

}  // namespace

RawPostprocessingArchitecture vekai_parse_raw_postprocessing_architecture(std::string_view name,
                                                                          bool* recognised) {
    if (recognised != nullptr) {
        *recognised = true;
    }
    // An empty name counts as recognised and selects the default.
    if (name.empty()) {
        return Arch::AnchorFreeYolo;
    }
    const auto& table = aliases();
    auto found = table.find(normalise(name));
    if (found != table.end()) {
        return found->second;
    }
    // Unknown names get the same default, but the cleared flag lets the caller tell them apart.
    if (recognised != nullptr) {
        *recognised = false;
    }
    return Arch::AnchorFreeYolo;
}
