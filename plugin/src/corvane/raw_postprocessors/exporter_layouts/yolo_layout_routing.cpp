#include "corvane/raw_postprocessors/exporter_layouts/yolo_layout_routing.h"

#include <algorithm>
#include <vector>

#include "corvane/raw_postprocessors/exporter_layouts/detection_list_postprocessor.h"
#include "corvane/raw_postprocessors/raw_tensor_input.h"
#include "corvane/raw_postprocessors/yolo26_postprocessor.h"
#include "corvane/raw_postprocessors/yolo_anchor_based_postprocessor.h"
#include "corvane/raw_postprocessors/yolo_anchor_free_postprocessor.h"

namespace {

using Arch = RawPostprocessingArchitecture;

constexpr int32_t kEndToEndRowSize = 6;
// End-to-end exports keep at most max_det rows (100 to 1000); a single-class anchor-based head has
// three anchors per cell of three strides, 1575 rows already at a 160 x 160 input.
constexpr int32_t kMaxEndToEndRows = 1000;

struct Dims {
    int32_t rows;     // second-to-last
    int32_t columns;  // last
};

std::vector<int> floatOutputs(const Tensors* raw) {
    std::vector<int> found;
    const std::span<const Tensor> entries = tensor_entries(raw);
    for (size_t i = 0; i < entries.size(); ++i) {
        if (rawIsFloat(entries[i]) && entries[i].rank >= 2 && entries[i].shape != nullptr) {
            found.push_back(static_cast<int>(i));
        }
    }
    return found;
}

Dims lastTwo(const Tensor& entry) {
    return {entry.shape[entry.rank - 2], entry.shape[entry.rank - 1]};
}

bool sameShape(const Tensor& a, const Tensor& b) {
    return std::ranges::equal(tensor_dims(a), tensor_dims(b));
}

// Rows of x1, y1, x2, y2, score, class: [N, 6] or [1, N, 6] with more rows than columns (the anchor-free
// reading of that shape would be 6 proposals of N - 4 classes), or none at all.
bool endToEndRows(const Tensor& entry) {
    const auto shape = rawMatrixShape(entry);
    return shape && shape->cols == kEndToEndRowSize && (shape->rows > kEndToEndRowSize || shape->rows == 0);
}

// [1, 4 + K, N], channel-major: more proposals than channels.
bool channelMajor(const Tensor& entry) {
    const Dims dims = lastTwo(entry);
    return entry.rank == 3 && dims.rows > 4 && dims.columns > dims.rows;
}

// A set of one entry of `raw`, sharing its memory; decoders only read their input.
Tensors viewOf(const Tensors* raw, int index) {
    return Tensors{raw->id, 1, const_cast<Tensor*>(&raw->tensors[index])};
}

}  // namespace

TensorsPtr decodeYoloFamilyOutput(RawPostprocessingArchitecture configured, const Tensors* raw,
                                  float confidenceThreshold, float iouThreshold) {
    // End-to-end export with NMS plugin outputs: num_dets, det_boxes (corners in model pixels),
    // det_scores, det_classes.
    const int detBoxes = rawFindTensorByName(raw, {"det_boxes"});
    const int detScores = rawFindTensorByName(raw, {"det_scores"});
    const int detClasses = rawFindTensorByName(raw, {"det_classes"});
    if (detBoxes >= 0 && detScores >= 0 && detClasses >= 0) {
        return decodeDetectionList(
            raw, {detBoxes, detScores, detClasses, rawFindTensorByName(raw, {"num_dets"})},
            {"YOLO end-to-end", RawBoxFormat::Xyxy, false, 0}, confidenceThreshold, 0, 0);
    }

    const std::vector<int> outputs = floatOutputs(raw);
    if (configured == Arch::AnchorFreeYolo) {
        for (int index : outputs) {
            if (endToEndRows(raw->tensors[index])) {
                const Tensors view = viewOf(raw, index);
                return decodeYolo26Output(&view, confidenceThreshold);
            }
        }
        // An unconverted dual-branch model writes the auxiliary branch first and the main one last.
        if (outputs.size() >= 2 && sameShape(raw->tensors[outputs.front()], raw->tensors[outputs.back()]) &&
            channelMajor(raw->tensors[outputs.back()])) {
            const Tensors view = viewOf(raw, outputs.back());
            return decodeAnchorFreeYoloOutput(&view, confidenceThreshold, iouThreshold);
        }
        return decodeAnchorFreeYoloOutput(raw, confidenceThreshold, iouThreshold);
    }
    if (configured == Arch::AnchorBasedYolo) {
        if (outputs.size() == 1 && endToEndRows(raw->tensors[outputs[0]]) &&
            lastTwo(raw->tensors[outputs[0]]).rows <= kMaxEndToEndRows) {
            return decodeYolo26Output(raw, confidenceThreshold);
        }
        // Anchor-free heads of the later versions ([1, 84, 8400]) are also published under the older
        // names; read as rows they would have thousands of classes.
        if (outputs.size() == 1 && channelMajor(raw->tensors[outputs[0]]) &&
            lastTwo(raw->tensors[outputs[0]]).columns - 5 > kRawMaxClasses) {
            return decodeAnchorFreeYoloOutput(raw, confidenceThreshold, iouThreshold);
        }
        return decodeAnchorBasedYoloOutput(raw, confidenceThreshold, iouThreshold);
    }
    // YOLO26 exported without its end-to-end head writes the anchor-free layout.
    if (outputs.size() == 1 && !endToEndRows(raw->tensors[outputs[0]]) &&
        channelMajor(raw->tensors[outputs[0]]) &&
        lastTwo(raw->tensors[outputs[0]]).columns != kEndToEndRowSize) {
        return decodeAnchorFreeYoloOutput(raw, confidenceThreshold, iouThreshold);
    }
    return decodeYolo26Output(raw, confidenceThreshold);
}
