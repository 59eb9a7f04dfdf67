/*
 * Decodes DETR-style query outputs into boxes in model-input pixels. rawDecodeSigmoidQueryLogits
 * scores every query-class pair by the sigmoid of its logit and keeps the best pairs, at most as
 * many as there are queries, taking each box from a separate tensor. rawDecodeQueryRows reads rows
 * of four box values followed by class scores and keeps each query's best class. Both need the
 * input size because boxes are normalised centre and size. Both refuse through rawRefuse with an
 * empty output when type, readability or shape is wrong.
 */
#include "corvane/raw_postprocessors/exporter_layouts/detr_query_decoding.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "corvane/raw_postprocessors/raw_argmax.h"
#include "corvane/raw_postprocessors/raw_decode_refusal.h"
#include "corvane/raw_postprocessors/raw_postprocessor_utils.h"
#include "corvane/raw_postprocessors/raw_tensor_input.h"
#include "vekai_utilities/vekai_utils.h"

namespace {

bool sizeKnown(int inputWidth, int inputHeight, const char* tag) {
    if (inputWidth > 0 && inputHeight > 0) {
        return true;
    }
    rawRefuse(
        "Warning! [%s] image_width and image_height must be set to scale normalized coordinates to model "
        "input pixel space.\n",
        tag);
    return false;
}

// [0.5, 0.5, 0.25, 0.5] on 640 x 480 gives centre 320, 240 and half sizes 80, 120, so corners 240,
// 120, 400, 360.
RawDetectionBox pixelBox(const float* box, float width, float height, float score, int32_t classId) {
    const float cx = box[0] * width;
    const float cy = box[1] * height;
    const float halfW = box[2] * width * 0.5f;
    const float halfH = box[3] * height * 0.5f;
    return {cx - halfW, cy - halfH, cx + halfW, cy + halfH, score, classId};
}

float sigmoid(float x) {
    return 1.0f / (1.0f + std::exp(-x));
}

}  // namespace

TensorsPtr rawDecodeSigmoidQueryLogits(const Tensors* raw, const Tensor& logits, const Tensor& boxes,
                                       const char* tag, float confidenceThreshold, int inputWidth,
                                       int inputHeight) {
    if (!sizeKnown(inputWidth, inputHeight, tag)) {
        return rawPostprocessorEmptyOutput(raw);
    }
    if (!rawIsFloat(logits) || !rawIsFloat(boxes)) {
        rawRefuse("Warning! [%s] logits or boxes tensor is not FLOAT.\n", tag);
        return rawPostprocessorEmptyOutput(raw);
    }
    if (!rawTensorReadable(logits, tag, "Logits") || !rawTensorReadable(boxes, tag, "Boxes")) {
        return rawPostprocessorEmptyOutput(raw);
    }
    const auto shape = rawMatrixShape(logits);
    if (!shape) {
        rawRefuse("Warning! [%s] Unexpected logits rank %d.\n", tag, logits.rank);
        return rawPostprocessorEmptyOutput(raw);
    }
    const size_t queries = static_cast<size_t>(shape->rows);
    const int32_t classes = shape->cols;
    // The boxes tensor must hold four values for every logits row.
    if (!rawClassCountUsable(classes, tag) || !rawTensorHolds(boxes, queries * 4, tag, "Boxes")) {
        return rawPostprocessorEmptyOutput(raw);
    }

    const auto* logitData = static_cast<const float*>(logits.data);
    const auto* boxData = static_cast<const float*>(boxes.data);
    const float width = static_cast<float>(inputWidth);
    const float height = static_cast<float>(inputHeight);
    struct Pick {
        float score;
        uint32_t pair;
    };
    std::vector<Pick> picks;
    // A pair index is query x classes + class and is used to rebuild both parts.
    const size_t pairs = queries * static_cast<size_t>(classes);
    for (size_t pair = 0; pair < pairs; ++pair) {
        const float score = sigmoid(logitData[pair]);
        if (score >= confidenceThreshold) {
            picks.push_back({score, static_cast<uint32_t>(pair)});
        }
    }
    // Higher scores come first, and equal scores fall back to the lower pair index, so the order
    // is the same on every run.
    std::sort(picks.begin(), picks.end(), [](const Pick& a, const Pick& b) {
        return a.score != b.score ? a.score > b.score : a.pair < b.pair;
    });
    // The cap is on the total, not per query: 300 queries of 80 classes give 24000 pairs, of which
    // the best 300 are kept. One query may appear under several classes.
    picks.resize(std::min(picks.size(), queries));
    std::vector<RawDetectionBox> detections;
    detections.reserve(picks.size());
    for (const Pick& pick : picks) {
        // With 80 classes, pair 165 is query 2, class 5.
        const size_t query = pick.pair / static_cast<uint32_t>(classes);
        const int32_t classId = static_cast<int32_t>(pick.pair % static_cast<uint32_t>(classes));
        detections.push_back(pixelBox(boxData + query * 4, width, height, pick.score, classId));
    }
    vekai_vlog_verbose("[%s] %d detections above threshold.\n", tag, static_cast<int>(detections.size()));
    return rawPostprocessorBoxesOutput(detections, raw->id);
}

TensorsPtr rawDecodeQueryRows(const Tensors* raw, const Tensor& rows, const char* tag,
                              float confidenceThreshold, int inputWidth, int inputHeight) {
    if (!sizeKnown(inputWidth, inputHeight, tag)) {
        return rawPostprocessorEmptyOutput(raw);
    }
    if (!rawIsFloat(rows)) {
        rawRefuse("Warning! [%s] Output tensor is not FLOAT.\n", tag);
        return rawPostprocessorEmptyOutput(raw);
    }
    if (!rawTensorReadable(rows, tag, "Output")) {
        return rawPostprocessorEmptyOutput(raw);
    }
    const auto shape = rawMatrixShape(rows);
    // More than four columns are needed so that at least one class follows the box.
    if (!shape || shape->cols <= 4) {
        rawRefuse("Warning! [%s] Expected [1, queries, 4 + classes].\n", tag);
        return rawPostprocessorEmptyOutput(raw);
    }
    const int32_t classes = shape->cols - 4;
    if (!rawClassCountUsable(classes, tag)) {
        return rawPostprocessorEmptyOutput(raw);
    }
    const auto* data = static_cast<const float*>(rows.data);
    const float width = static_cast<float>(inputWidth);
    const float height = static_cast<float>(inputHeight);
    std::vector<RawDetectionBox> detections;
    for (int32_t q = 0; q < shape->rows; ++q) {
        const float* row = data + static_cast<size_t>(q) * static_cast<size_t>(shape->cols);
        // The argmax runs over the class scores after the four box values. Its score is compared
        // with the threshold as is, without a sigmoid here.
        const RawRowBest best = rawRowArgmax(row + 4, classes);
        if (best.score >= confidenceThreshold) {
            // The row's first four values are the normalised box.
            detections.push_back(pixelBox(row, width, height, best.score, best.classIndex));
        }
    }
    vekai_vlog_verbose("[%s] %d detections above threshold.\n", tag, static_cast<int>(detections.size()));
    return rawPostprocessorBoxesOutput(detections, raw->id);
}
