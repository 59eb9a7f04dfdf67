/*
 * Decodes anchor-based YOLO rows of the form [cx, cy, w, h, objectness, K class scores]. The
 * tensor named "output" is preferred, with a fallback to rawFindFloatTensorWithData. Each row is
 * pre-tested, then reduced to its best class with the objectness applied. Its centre-size box is
 * turned into corners, and all candidates go through NMS. Each failed check refuses with an empty
 * output.
 */
#include "corvane/raw_postprocessors/yolo_anchor_based_postprocessor.h"

#include <vector>

#include "corvane/raw_postprocessors/raw_argmax.h"
#include "corvane/raw_postprocessors/raw_decode_refusal.h"
#include "corvane/raw_postprocessors/raw_postprocessor_utils.h"
#include "corvane/raw_postprocessors/raw_tensor_input.h"
#include "vekai_utilities/vekai_utils.h"

namespace {

constexpr const char* kTag = "AnchorBasedYolo";

}  // namespace

TensorsPtr decodeAnchorBasedYoloOutput(const Tensors* raw, float confidenceThreshold, float iouThreshold) {
    int index = rawFindTensorByName(raw, {"output"});
    if (index < 0) {
        index = rawFindFloatTensorWithData(raw);
    }
    // The named tensor may not be float, so the type is checked after either lookup.
    if (index < 0 || !rawIsFloat(raw->tensors[index])) {
        rawRefuse("Warning! [AnchorBasedYolo] No FLOAT tensor found in input.\n");
        return rawPostprocessorEmptyOutput(raw);
    }
    const Tensor& tensor = raw->tensors[index];
    if (!rawTensorReadable(tensor, kTag, "Output")) {
        return rawPostprocessorEmptyOutput(raw);
    }
    const auto shape = rawMatrixShape(tensor);
    if (!shape) {
        rawRefuse("Warning! [AnchorBasedYolo] Unexpected tensor rank %d.\n", tensor.rank);
        return rawPostprocessorEmptyOutput(raw);
    }
    const int32_t anchors = shape->rows;
    const int32_t rowSize = shape->cols;
    // Five fixed columns plus at least one class are needed; 85 columns gives 80 classes.
    if (rowSize < 6) {
        rawRefuse("Warning! [AnchorBasedYolo] Row size %d too small (need at least 6).\n", rowSize);
        return rawPostprocessorEmptyOutput(raw);
    }
    const int32_t classes = rowSize - 5;
    if (!rawClassCountUsable(classes, kTag)) {
        return rawPostprocessorEmptyOutput(raw);
    }
    vekai_vlog_verbose("[AnchorBasedYolo] Decoding %d anchors, %d classes.\n", anchors, classes);

    const auto* data = static_cast<const float*>(tensor.data);
    std::vector<RawDetectionBox> candidates;
    // Each anchor yields at most one candidate.
    candidates.reserve(static_cast<size_t>(anchors));
    for (int32_t i = 0; i < anchors; ++i) {
        const float* row = data + static_cast<size_t>(i) * static_cast<size_t>(rowSize);
        const float objectness = row[4];
        // rawRowMayQualify is a cheap pre-test on the class slice and objectness, so rows it
        // rejects skip the full argmax.
        if (!rawRowMayQualify(row + 5, static_cast<size_t>(classes), objectness, confidenceThreshold)) {
            continue;
        }
        const RawRowBest best = rawRowArgmax(row + 5, classes, objectness);
        // The pre-test does not decide the outcome, so the threshold is tested again on the argmax
        // score.
        if (best.score >= confidenceThreshold) {
            // Centre-size becomes corners; cx 100 and w 40 give x1 80 and x2 120.
            const float halfW = row[2] * 0.5f;
            const float halfH = row[3] * 0.5f;
            candidates.push_back({row[0] - halfW, row[1] - halfH, halfW + row[0], halfH + row[1], best.score,
                                  best.classIndex});
        }
    }

    const std::vector<RawDetectionBox> detections =
        rawPostprocessorNms(std::move(candidates), iouThreshold, false);
    vekai_vlog_verbose("[AnchorBasedYolo] %d detections after NMS.\n", static_cast<int>(detections.size()));
    return rawPostprocessorBoxesOutput(detections, raw->id);
}
