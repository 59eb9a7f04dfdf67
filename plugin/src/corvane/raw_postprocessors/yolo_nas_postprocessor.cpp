/*
 * Decodes YOLO-NAS output in one of three layouts, tried in order. First come the named final
 * detections keyed by "pred_classes", handed to decodeDetectionList. Next is a single rank-2
 * tensor of seven-value rows, handed to decodeFlatDetectionRows. Otherwise it reads raw boxes [N,
 * 4] and class scores [N, K], found by name or by shape, takes each row's best class, and runs
 * NMS.
 */
#include "corvane/raw_postprocessors/yolo_nas_postprocessor.h"

#include <vector>

#include "corvane/raw_postprocessors/exporter_layouts/detection_list_postprocessor.h"
#include "corvane/raw_postprocessors/raw_argmax.h"
#include "corvane/raw_postprocessors/raw_decode_refusal.h"
#include "corvane/raw_postprocessors/raw_postprocessor_utils.h"
#include "corvane/raw_postprocessors/raw_tensor_input.h"
#include "vekai_utilities/vekai_utils.h"

namespace {

constexpr const char* kTag = "YOLO-NAS";
// Column count that marks the flat detection-row layout.
constexpr int32_t kFlatRowSize = 7;

// Unnamed exports are recognised by shape: [1, N, 4] boxes and [1, N, K > 4] scores.
void locateByShape(const Tensors* raw, int& boxes, int& scores) {
    // Only indices that are still negative are filled, so indices found by name survive. The first
    // four-column matrix becomes boxes, and the first wider one becomes scores.
    const std::span<const Tensor> entries = tensor_entries(raw);
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto shape = rawBatchOfOneFloatMatrix(entries[i]);
        if (!shape) {
            continue;
        }
        if (shape->cols == 4 && boxes < 0) {
            boxes = static_cast<int>(i);
        } else if (shape->cols > 4 && scores < 0) {
            scores = static_cast<int>(i);
        }
    }
}

}  // namespace

TensorsPtr decodeYoloNasOutput(const Tensors* raw, float confidenceThreshold, float iouThreshold) {
    // Exported with the built-in postprocessing (the exporter's default): final detections, either in
    // separate tensors or flat rows.
    if (const int classesIndex = rawFindTensorByName(raw, {"pred_classes"}); classesIndex >= 0) {
        // The plain name "boxes" is accepted as an alternative.
        const int boxesIndex = rawFindTensorByName(raw, {"pred_boxes", "boxes"});
        const int scoresIndex = rawFindTensorByName(raw, {"pred_scores", "scores"});
        if (boxesIndex < 0 || scoresIndex < 0) {
            rawRefuse("Warning! [YOLO-NAS] pred_classes without pred_boxes and pred_scores.\n");
            return rawPostprocessorEmptyOutput(raw);
        }
        // The num_predictions index is negative when no such tensor exists.
        return decodeDetectionList(
            raw, {boxesIndex, scoresIndex, classesIndex, rawFindTensorByName(raw, {"num_predictions"})},
            {kTag, RawBoxFormat::Xyxy, false, 0}, confidenceThreshold, 0, 0);
    }
    if (const std::span<const Tensor> entries = tensor_entries(raw); entries.size() == 1) {
        const auto shape = rawMatrixShape(entries[0]);
        // The rank-2 condition excludes a [1, N, 7] tensor from this path.
        if (shape && entries[0].rank == 2 && shape->cols == kFlatRowSize) {
            return decodeFlatDetectionRows(raw, 0, kTag, confidenceThreshold);
        }
    }
    int boxesIndex = rawFindTensorByName(raw, {"boxes"});
    int scoresIndex = rawFindTensorByName(raw, {"scores"});
    if (boxesIndex < 0 || scoresIndex < 0) {
        // The shape search only fills whichever of the two indices the names left negative.
        locateByShape(raw, boxesIndex, scoresIndex);
    }
    const auto found = rawFloatBoxesAndScores(raw, boxesIndex, scoresIndex, kTag);
    if (!found) {
        return rawPostprocessorEmptyOutput(raw);
    }
    const Tensor& boxes = *found->boxes;
    const Tensor& scores = *found->scores;
    const auto boxesShape = rawMatrixShape(boxes);
    // Boxes must be [N, 4] corners.
    if (!boxesShape || boxesShape->cols != 4) {
        rawRefuse("Warning! [YOLO-NAS] Unexpected boxes rank %d.\n", boxes.rank);
        return rawPostprocessorEmptyOutput(raw);
    }
    const auto scoresShape = rawMatrixShape(scores);
    if (!scoresShape) {
        rawRefuse("Warning! [YOLO-NAS] Unexpected scores rank %d.\n", scores.rank);
        return rawPostprocessorEmptyOutput(raw);
    }
    const size_t count = static_cast<size_t>(boxesShape->rows);
    const int32_t classes = scoresShape->cols;
    // The count comes from boxes, so scores must hold at least N * K values before rows are read.
    if (!rawClassCountUsable(classes, kTag) || !rawTensorHolds(scores, count * classes, kTag, "Scores")) {
        return rawPostprocessorEmptyOutput(raw);
    }

    const auto* boxData = static_cast<const float*>(boxes.data);
    const auto* scoreData = static_cast<const float*>(scores.data);
    std::vector<RawDetectionBox> candidates;
    candidates.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const float* row = scoreData + i * static_cast<size_t>(classes);
        // Objectness is fixed at 1 because this layout has none, so the score is the class score
        // alone.
        if (!rawRowMayQualify(row, static_cast<size_t>(classes), 1.0f, confidenceThreshold)) {
            continue;
        }
        const RawRowBest best = rawRowArgmax(row, classes);
        if (best.score >= confidenceThreshold) {
            const float* box = boxData + i * 4;
            // Boxes are already corners in model pixels and are copied without conversion.
            candidates.push_back({box[0], box[1], box[2], box[3], best.score, best.classIndex});
        }
    }

    const std::vector<RawDetectionBox> detections =
        rawPostprocessorNms(std::move(candidates), iouThreshold, false);
    vekai_vlog_verbose("[YOLO-NAS] %d detections after NMS.\n", static_cast<int>(detections.size()));
    return rawPostprocessorBoxesOutput(detections, raw->id);
}
