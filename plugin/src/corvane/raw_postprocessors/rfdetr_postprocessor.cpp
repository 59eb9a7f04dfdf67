/*
 * Decodes RF-DETR outputs into xyxysc detections in model-input pixels and applies no NMS. When a
 * "dets" entry is present and a "labels" entry is a [1, Q, C] float, the query-logit decoder
 * shared with RT-DETR is used. Otherwise scores, boxes and labels are taken as final detections,
 * and rows are kept when their score meets the threshold. Boxes in that path are scaled from
 * normalised corners by the input size.
 */
#include "corvane/raw_postprocessors/rfdetr_postprocessor.h"

#include <vector>

#include "corvane/raw_postprocessors/exporter_layouts/detr_query_decoding.h"
#include "corvane/raw_postprocessors/raw_decode_refusal.h"
#include "corvane/raw_postprocessors/raw_postprocessor_utils.h"
#include "corvane/raw_postprocessors/raw_tensor_input.h"
#include "vekai_utilities/vekai_utils.h"

namespace {

constexpr const char* kTag = "RF-DETR";

// Reads label i as a float for the three element types the decoder accepts; any other type falls
// to the float read, so callers check the type first.
float labelAt(const Tensor& labels, size_t i) {
    switch (labels.type) {
        case TENSOR_TYPE_INT32:
            return static_cast<float>(static_cast<const int32_t*>(labels.data)[i]);
        case TENSOR_TYPE_INT64:
            return static_cast<float>(static_cast<const int64_t*>(labels.data)[i]);
        default:
            return static_cast<const float*>(labels.data)[i];
    }
}

}  // namespace

TensorsPtr decodeRfDetrOutput(const Tensors* raw, float confidenceThreshold, int imageWidth,
                              int imageHeight) {
    // Both layouts scale normalised coordinates by these sizes, so zero or negative sizes are
    // refused before any tensor is looked at.
    if (imageWidth <= 0 || imageHeight <= 0) {
        rawRefuse(
            "Warning! [RF-DETR] image_width and image_height must be set to scale normalized coordinates to "
            "model "
            "input pixel space.\n");
        return rawPostprocessorEmptyOutput(raw);
    }
    const int detsIndex = rawFindTensorByName(raw, {"dets"});
    const int logitsIndex = rawFindTensorByName(raw, {"labels"});
    // "labels" counts as logits only when it is a batch-of-one float matrix. A vector of class ids
    // under that name falls through to the final-detection path below, where it is read as labels.
    if (detsIndex >= 0 && logitsIndex >= 0 && rawBatchOfOneFloatMatrix(raw->tensors[logitsIndex])) {
        return rawDecodeSigmoidQueryLogits(raw, raw->tensors[logitsIndex], raw->tensors[detsIndex], kTag,
                                           confidenceThreshold, imageWidth, imageHeight);
    }
    const int scoresIndex = rawFindTensorByName(raw, {"scores", "score"});
    const int boxesIndex = rawFindTensorByName(raw, {"boxes", "box", "pred_boxes"});
    const int labelsIndex = rawFindTensorByName(raw, {"labels", "label", "pred_labels"});
    // All three entries are needed; the message prints each index, so -1 shows which name found
    // nothing.
    if (scoresIndex < 0 || boxesIndex < 0 || labelsIndex < 0) {
        rawRefuse(
            "Warning! [RF-DETR] Could not locate all required tensors (scores=%d, boxes=%d, labels=%d).\n",
            scoresIndex, boxesIndex, labelsIndex);
        return rawPostprocessorEmptyOutput(raw);
    }
    const Tensor& scores = raw->tensors[scoresIndex];
    const Tensor& boxes = raw->tensors[boxesIndex];
    const Tensor& labels = raw->tensors[labelsIndex];
    if (!rawIsFloat(scores) || !rawIsFloat(boxes)) {
        rawRefuse("Warning! [RF-DETR] scores or boxes tensor is not FLOAT.\n");
        return rawPostprocessorEmptyOutput(raw);
    }
    // Labels may be FLOAT32, INT32 or INT64, the three types labelAt can read.
    if (labels.type != TENSOR_TYPE_FLOAT32 && labels.type != TENSOR_TYPE_INT32 &&
        labels.type != TENSOR_TYPE_INT64) {
        rawRefuse("Warning! [RF-DETR] Unsupported labels dtype %d.\n", static_cast<int>(labels.type));
        return rawPostprocessorEmptyOutput(raw);
    }
    if (!rawTensorReadable(scores, kTag, "Scores") || !rawTensorReadable(boxes, kTag, "Boxes") ||
        !rawTensorReadable(labels, kTag, "Labels")) {
        return rawPostprocessorEmptyOutput(raw);
    }
    // The detection count comes from the scores alone, as [N] or [1, N]; the boxes and labels
    // sizes are then checked against it.
    const auto length = rawVectorLength(scores);
    if (!length) {
        rawRefuse("Warning! [RF-DETR] Unexpected scores rank %d.\n", scores.rank);
        return rawPostprocessorEmptyOutput(raw);
    }
    const size_t count = static_cast<size_t>(*length);
    // Boxes need 4 values per detection and labels 1, so 10 scores require at least 40 box values
    // and 10 labels.
    if (!rawTensorHolds(boxes, count * 4, kTag, "Boxes") || !rawTensorHolds(labels, count, kTag, "Labels")) {
        return rawPostprocessorEmptyOutput(raw);
    }

    const auto* scoreData = static_cast<const float*>(scores.data);
    const auto* boxData = static_cast<const float*>(boxes.data);
    const float width = static_cast<float>(imageWidth);
    const float height = static_cast<float>(imageHeight);
    std::vector<float> rows;
    rows.reserve(count * kRawXyxyscRowSize);
    for (size_t i = 0; i < count; ++i) {
        // A NaN score fails this comparison and is skipped.
        if (scoreData[i] >= confidenceThreshold) {
            const float* box = boxData + i * 4;
            // Normalised corners are scaled by width and height. For example, (0.1, 0.2, 0.5, 0.6)
            // at 640 by 480 becomes (64, 96, 320, 288).
            rows.insert(rows.end(), {box[0] * width, box[1] * height, box[2] * width, box[3] * height,
                                     scoreData[i], labelAt(labels, i)});
        }
    }
    // Rows are flat with kRawXyxyscRowSize floats each, so the detection count is the float count
    // divided by that size.
    const size_t detections = rows.size() / kRawXyxyscRowSize;
    vekai_vlog_verbose("[RF-DETR] %d detections above threshold.\n", static_cast<int>(detections));
    return rawPostprocessorMakeXyxyscOutput(rows.data(), detections, raw->id);
}
