/*
 * Decodes exporter layouts that already hold final detections. decodeDetectionList reads separate
 * boxes, scores, classes and optional count tensors at indices the caller found, and
 * decodeFlatDetectionRows reads one [N, 7] tensor. Both check type, readability and shape first;
 * on failure they report through rawRefuse and return rawPostprocessorEmptyOutput. Rows reaching
 * the threshold are then kept in index order and handed to rawPostprocessorBoxesOutput. The
 * helpers turn boxes into pixel corners and read class or count values of any of three numeric
 * types.
 */
#include "corvane/raw_postprocessors/exporter_layouts/detection_list_postprocessor.h"

#include <cmath>
#include <optional>
#include <vector>

#include "corvane/raw_postprocessors/raw_decode_refusal.h"
#include "corvane/raw_postprocessors/raw_postprocessor_utils.h"
#include "corvane/raw_postprocessors/raw_tensor_input.h"
#include "vekai_utilities/vekai_utils.h"

namespace {

// These are exactly the types valueAt can read.
bool numericType(const Tensor& entry) {
    return entry.type == TENSOR_TYPE_FLOAT32 || entry.type == TENSOR_TYPE_INT32 ||
           entry.type == TENSOR_TYPE_INT64;
}

// The default branch reads float32, so callers check numericType first.
double valueAt(const Tensor& entry, size_t i) {
    switch (entry.type) {
        case TENSOR_TYPE_INT32:
            return static_cast<const int32_t*>(entry.data)[i];
        case TENSOR_TYPE_INT64:
            return static_cast<double>(static_cast<const int64_t*>(entry.data)[i]);
        default:
            return static_cast<const float*>(entry.data)[i];
    }
}

// The box is first converted to corners and then scaled. Cxcywh [100, 50, 40, 20] gives 80, 40,
// 120, 60. Score and class stay 0 for the caller to fill.
RawDetectionBox cornersOf(const float* box, const DetectionListFormat& format, float width, float height) {
    float x1 = box[0];
    float y1 = box[1];
    float x2 = box[2];
    float y2 = box[3];
    if (format.boxFormat == RawBoxFormat::Yxyx) {
        x1 = box[1];
        y1 = box[0];
        x2 = box[3];
        y2 = box[2];
    } else if (format.boxFormat == RawBoxFormat::Cxcywh) {
        x1 = box[0] - box[2] * 0.5f;
        y1 = box[1] - box[3] * 0.5f;
        x2 = box[0] + box[2] * 0.5f;
        y2 = box[1] + box[3] * 0.5f;
    }
    if (format.normalised) {
        x1 *= width;
        x2 *= width;
        y1 *= height;
        y2 *= height;
    }
    return {x1, y1, x2, y2, 0.0f, 0};
}

// The first value of the count tensor, or none (logged) when it cannot be a row count.
std::optional<size_t> declaredCount(const Tensor& count, const char* tag) {
    if (!numericType(count)) {
        rawRefuse("Warning! [%s] Detection count tensor has unsupported type %d.\n", tag,
                  static_cast<int>(count.type));
        return std::nullopt;
    }
    if (!rawTensorReadable(count, tag, "Count") || !rawTensorHolds(count, 1, tag, "Count")) {
        return std::nullopt;
    }
    const double value = valueAt(count, 0);
    if (!(value >= 0.0)) {
        rawRefuse("Warning! [%s] Invalid detection count %g.\n", tag, value);
        return std::nullopt;
    }
    // Fractions truncate, so 12.8 gives 12, and values from 1e9 up are capped at 1e9.
    return value >= 1e9 ? static_cast<size_t>(1e9) : static_cast<size_t>(value);
}

}  // namespace

TensorsPtr decodeDetectionList(const Tensors* raw, const DetectionListTensors& tensors,
                               const DetectionListFormat& format, float confidenceThreshold, int inputWidth,
                               int inputHeight) {
    const char* tag = format.tag;
    // Pixel boxes need no input size; only normalised ones are scaled.
    if (format.normalised && (inputWidth <= 0 || inputHeight <= 0)) {
        rawRefuse(
            "Warning! [%s] image_width and image_height must be set to scale normalized coordinates to model "
            "input pixel space.\n",
            tag);
        return rawPostprocessorEmptyOutput(raw);
    }
    // The boxes, scores and classes indices are used here without a range check, so the caller
    // must pass valid ones.
    const Tensor& boxes = raw->tensors[tensors.boxes];
    const Tensor& scores = raw->tensors[tensors.scores];
    const Tensor& classes = raw->tensors[tensors.classes];
    if (!rawIsFloat(boxes) || !rawIsFloat(scores) || !numericType(classes)) {
        rawRefuse("Warning! [%s] boxes and scores must be FLOAT and classes FLOAT, INT32 or INT64.\n", tag);
        return rawPostprocessorEmptyOutput(raw);
    }
    if (!rawTensorReadable(boxes, tag, "Boxes") || !rawTensorReadable(scores, tag, "Scores") ||
        !rawTensorReadable(classes, tag, "Classes")) {
        return rawPostprocessorEmptyOutput(raw);
    }
    const auto boxesShape = rawMatrixShape(boxes);
    // rawMatrixShape accepts [N, 4] or [1, N, 4]; any other column count is refused.
    if (!boxesShape || boxesShape->cols != 4) {
        rawRefuse("Warning! [%s] Boxes must be [N, 4] or [1, N, 4].\n", tag);
        return rawPostprocessorEmptyOutput(raw);
    }
    const auto length = rawVectorLength(scores);
    if (!length) {
        rawRefuse("Warning! [%s] Scores must be [N] or [1, N], got rank %d.\n", tag, scores.rank);
        return rawPostprocessorEmptyOutput(raw);
    }
    size_t count = static_cast<size_t>(*length);
    if (tensors.count >= 0) {
        const auto declared = declaredCount(raw->tensors[tensors.count], tag);
        if (!declared) {
            return rawPostprocessorEmptyOutput(raw);
        }
        // The count is the smaller of the scores length and the declared count.
        count = std::min(count, *declared);
    }
    // Sizes are checked after the count is final, so they cover exactly the rows the loop reads.
    if (!rawTensorHolds(boxes, count * 4, tag, "Boxes") || !rawTensorHolds(classes, count, tag, "Classes")) {
        return rawPostprocessorEmptyOutput(raw);
    }

    const auto* boxData = static_cast<const float*>(boxes.data);
    const auto* scoreData = static_cast<const float*>(scores.data);
    const float width = static_cast<float>(inputWidth);
    const float height = static_cast<float>(inputHeight);
    std::vector<RawDetectionBox> detections;
    detections.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        // The negated test also skips NaN scores.
        if (!(scoreData[i] >= confidenceThreshold)) {
            continue;
        }
        // With firstClass 1, label 0 becomes -1 and is dropped, and label 3 becomes class 2. A NaN
        // label fails the test below and is dropped as well.
        const double classValue = std::trunc(valueAt(classes, i)) - format.firstClass;
        // A background label (0 where classes start at 1) is not a detection.
        if (!(classValue >= 0.0) || classValue > static_cast<double>(kRawMaxClasses)) {
            continue;
        }
        RawDetectionBox box = cornersOf(boxData + i * 4, format, width, height);
        box.score = scoreData[i];
        box.classId = static_cast<int32_t>(classValue);
        detections.push_back(box);
    }
    vekai_vlog_verbose("[%s] %d detections above threshold.\n", tag, static_cast<int>(detections.size()));
    return rawPostprocessorBoxesOutput(detections, raw->id);
}

TensorsPtr decodeFlatDetectionRows(const Tensors* raw, int index, const char* tag,
                                   float confidenceThreshold) {
    // Each row holds image index, box, score and class.
    constexpr int32_t kRowSize = 7;
    const Tensor& rows = raw->tensors[index];
    // A non-float tensor and an unreadable one get the same refusal message.
    if (!rawIsFloat(rows) || !rawTensorReadable(rows, tag, "Detections")) {
        rawRefuse("Warning! [%s] Flat detections must be a FLOAT [N, 7] tensor.\n", tag);
        return rawPostprocessorEmptyOutput(raw);
    }
    const auto shape = rawMatrixShape(rows);
    if (!shape || shape->cols != kRowSize) {
        rawRefuse("Warning! [%s] Flat detections must be [N, 7].\n", tag);
        return rawPostprocessorEmptyOutput(raw);
    }
    const auto* data = static_cast<const float*>(rows.data);
    std::vector<RawDetectionBox> detections;
    for (int32_t i = 0; i < shape->rows; ++i) {
        const float* row = data + static_cast<size_t>(i) * kRowSize;
        // Only the first image of a batch is this frame's.
        if (row[0] != 0.0f || !(row[5] >= confidenceThreshold) || !(row[6] >= 0.0f) ||
            row[6] > static_cast<float>(kRawMaxClasses)) {
            continue;
        }
        detections.push_back({row[1], row[2], row[3], row[4], row[5], static_cast<int32_t>(row[6])});
    }
    vekai_vlog_verbose("[%s] %d detections above threshold.\n", tag, static_cast<int>(detections.size()));
    return rawPostprocessorBoxesOutput(detections, raw->id);
}
