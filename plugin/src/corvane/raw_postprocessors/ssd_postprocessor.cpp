#include "corvane/raw_postprocessors/ssd_postprocessor.h"

#include <vector>

#include "corvane/raw_postprocessors/exporter_layouts/detection_list_postprocessor.h"
#include "corvane/raw_postprocessors/raw_argmax.h"
#include "corvane/raw_postprocessors/raw_decode_refusal.h"
#include "corvane/raw_postprocessors/raw_postprocessor_utils.h"
#include "corvane/raw_postprocessors/raw_tensor_input.h"
#include "vekai_utilities/vekai_utils.h"

namespace {

constexpr const char* kTag = "SSD";
// Only a capacity hint for the candidate list; more candidates simply grow it.
constexpr size_t kReservedCandidates = 256;

}  // namespace

TensorsPtr decodeSsdOutput(const Tensors* raw, float confidenceThreshold, float iouThreshold, int imageWidth,
                           int imageHeight) {
    if (imageWidth <= 0 || imageHeight <= 0) {
        rawRefuse(
            "Warning! [SSD] image_width and image_height must be set to scale normalized coordinates to "
            "model input "
            "pixel space.\n");
        return rawPostprocessorEmptyOutput(raw);
    }
    // The object-detection API's export: final detections, boxes as normalised ymin, xmin, ymax, xmax,
    // classes numbered from 1.
    const int detectionBoxes = rawFindTensorPreferringExactName(raw, "detection_boxes");
    const int detectionScores = rawFindTensorPreferringExactName(raw, "detection_scores");
    const int detectionClasses = rawFindTensorPreferringExactName(raw, "detection_classes");
    // When all three final-detection entries exist, this layout is used. num_detections is
    // optional, and its lookup passes -1 when absent.
    if (detectionBoxes >= 0 && detectionScores >= 0 && detectionClasses >= 0) {
        return decodeDetectionList(
            raw,
            {detectionBoxes, detectionScores, detectionClasses, rawFindTensorByName(raw, {"num_detections"})},
            {kTag, RawBoxFormat::Yxyx, true, 1}, confidenceThreshold, imageWidth, imageHeight);
    }
    const int boxesIndex = rawFindTensorByName(raw, {"boxes"});
    const int scoresIndex = rawFindTensorByName(raw, {"scores", "class_predictions"});
    // torchvision's export: per detection one score and a label numbered from 1, boxes as corners in
    // model pixels.
    const int labelsIndex = rawFindTensorByName(raw, {"labels"});
    // A [N, 1 + C] score matrix fails rawVectorLength here, so scores of that shape go on to the
    // matrix path below even when a "labels" entry exists.
    if (boxesIndex >= 0 && scoresIndex >= 0 && labelsIndex >= 0 &&
        rawVectorLength(raw->tensors[scoresIndex])) {
        return decodeDetectionList(raw, {boxesIndex, scoresIndex, labelsIndex, -1},
                                   {kTag, RawBoxFormat::Xyxy, false, 1}, confidenceThreshold, imageWidth,
                                   imageHeight);
    }
    // Anchor offsets under "box_encoding" are refused with export advice, since this decoder has
    // no anchors to apply them to.
    if (boxesIndex < 0 && rawFindTensorByName(raw, {"box_encoding"}) >= 0) {
        rawRefuse(
            "Warning! [SSD] box_encodings are offsets from the model's anchors, not boxes; export the model "
            "with its postprocessing (detection_boxes, detection_scores, detection_classes).\n");
        return rawPostprocessorEmptyOutput(raw);
    }
    const auto found = rawFloatBoxesAndScores(raw, boxesIndex, scoresIndex, kTag);
    if (!found) {
        return rawPostprocessorEmptyOutput(raw);
    }
    const Tensor& boxes = *found->boxes;
    const Tensor& scores = *found->scores;
    const auto boxesShape = rawMatrixShape(boxes);
    if (!boxesShape) {
        rawRefuse("Warning! [SSD] Unexpected boxes rank %d.\n", boxes.rank);
        return rawPostprocessorEmptyOutput(raw);
    }
    const auto scoresShape = rawMatrixShape(scores);
    if (!scoresShape) {
        rawRefuse("Warning! [SSD] Unexpected scores rank %d.\n", scores.rank);
        return rawPostprocessorEmptyOutput(raw);
    }
    const int32_t columns = scoresShape->cols;
    // One background column plus at least one class; a single column would leave no class to pick.
    if (columns < 2) {
        rawRefuse("Warning! [SSD] Need at least 2 score columns (background + 1 class), got %d.\n", columns);
        return rawPostprocessorEmptyOutput(raw);
    }
    // The detection count comes from the boxes rows. Scores must hold count × columns values, so
    // 100 boxes with 91 score columns need 9100 scores.
    const size_t count = static_cast<size_t>(boxesShape->rows);
    if (!rawClassCountUsable(columns - 1, kTag) || !rawTensorHolds(boxes, count * 4, kTag, "Boxes") ||
        !rawTensorHolds(scores, count * columns, kTag, "Scores")) {
        return rawPostprocessorEmptyOutput(raw);
    }

    const auto* boxData = static_cast<const float*>(boxes.data);
    const auto* scoreData = static_cast<const float*>(scores.data);
    const float width = static_cast<float>(imageWidth);
    const float height = static_cast<float>(imageHeight);
    std::vector<RawDetectionBox> candidates;
    candidates.reserve(kReservedCandidates);
    for (size_t i = 0; i < count; ++i) {
        const float* row = scoreData + i * static_cast<size_t>(columns);
        // rawRowMayQualify screens each row before the full argmax; rows it rules out are skipped.
        // Its threshold is applied to the class columns only, after the background.
        if (!rawRowMayQualify(row + 1, static_cast<size_t>(columns - 1), 1.0f, confidenceThreshold)) {
            continue;
        }
        // Column 0 is the background.
        const RawRowBest best = rawRowArgmax(row + 1, columns - 1);
        if (best.score >= confidenceThreshold) {
            const float* box = boxData + i * 4;
            // ymin, xmin, ymax, xmax are reordered into x1, y1, x2, y2 and scaled. For example,
            // (0.1, 0.2, 0.5, 0.6) at 300 by 300 becomes (60, 30, 180, 150).
            candidates.push_back({box[1] * width, box[0] * height, box[3] * width, box[2] * height,
                                  best.score, best.classIndex});
        }
    }

    // NMS is run per class (classAgnostic false), so only boxes of the same class suppress each
    // other. The output is ordered by score.
    const std::vector<RawDetectionBox> detections =
        rawPostprocessorNms(std::move(candidates), iouThreshold, false);
    vekai_vlog_verbose("[SSD] %d detections after NMS.\n", static_cast<int>(detections.size()));
    return rawPostprocessorBoxesOutput(detections, raw->id);
}
