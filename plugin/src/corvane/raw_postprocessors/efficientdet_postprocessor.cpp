/*
 * Decodes exports whose graph already ends in detection boxes, scores, classes and an optional
 * count, giving rows of x1, y1, x2, y2, score and class in model-input pixels. Tensors are found
 * by name, with exact "detection_*" names preferred. Each is checked for type and readability, and
 * the count is bounded by the count tensor. Rows reaching the threshold are then copied in index
 * order without NMS. Every failure is reported through rawRefuse and returns
 * rawPostprocessorEmptyOutput.
 */
#include "corvane/raw_postprocessors/efficientdet_postprocessor.h"

#include <cmath>
#include <vector>

#include "corvane/raw_postprocessors/raw_decode_refusal.h"
#include "corvane/raw_postprocessors/raw_postprocessor_utils.h"
#include "corvane/raw_postprocessors/raw_tensor_input.h"
#include "vekai_utilities/vekai_utils.h"

namespace {

constexpr const char* kTag = "EfficientDet";

// Classes are numbered from 1; anything below 2 (and NaN) maps to class 0.
float zeroBasedClass(float value) {
    // 1.0 and anything lower give 0, and so does NaN because its comparison is false. 3.7
    // truncates to 3 and becomes class 2.
    return value >= 2.0f ? std::trunc(value) - 1.0f : 0.0f;
}

// The export also writes pre-NMS "raw_detection_*" tensors, which must not stand in for the result.
int preferDetectionName(const Tensors* raw, const char* name, const char* looser) {
    // The looser name is searched only when no tensor has the exact name.
    const int index = rawFindTensorPreferringExactName(raw, name);
    return index >= 0 ? index : rawFindTensorByName(raw, {looser});
}

}  // namespace

TensorsPtr decodeEfficientDetOutput(const Tensors* raw, float confidenceThreshold, int imageWidth,
                                    int imageHeight) {
    // Boxes arrive as fractions of the input, so pixel coordinates need both sizes.
    if (imageWidth <= 0 || imageHeight <= 0) {
        rawRefuse(
            "Warning! [EfficientDet] image_width and image_height must be set to scale normalized "
            "coordinates to "
            "model input pixel space.\n");
        return rawPostprocessorEmptyOutput(raw);
    }
    const int boxesIndex = preferDetectionName(raw, "detection_boxes", "boxes");
    const int scoresIndex = preferDetectionName(raw, "detection_scores", "scores");
    const int classesIndex = preferDetectionName(raw, "detection_classes", "classes");
    const int countIndex = rawFindTensorByName(raw, {"num_detections", "num_det"});
    // The count tensor is optional; the other three are required.
    if (boxesIndex < 0 || scoresIndex < 0 || classesIndex < 0) {
        rawRefuse(
            "Warning! [EfficientDet] Could not locate required tensors (boxes=%d, scores=%d, classes=%d).\n",
            boxesIndex, scoresIndex, classesIndex);
        return rawPostprocessorEmptyOutput(raw);
    }
    const Tensor& boxes = raw->tensors[boxesIndex];
    const Tensor& scores = raw->tensors[scoresIndex];
    const Tensor& classes = raw->tensors[classesIndex];
    if (!rawIsFloat(boxes) || !rawIsFloat(scores) || !rawIsFloat(classes)) {
        rawRefuse("Warning! [EfficientDet] One or more tensors are not FLOAT.\n");
        return rawPostprocessorEmptyOutput(raw);
    }
    if (!rawTensorReadable(boxes, kTag, "Boxes") || !rawTensorReadable(scores, kTag, "Scores") ||
        !rawTensorReadable(classes, kTag, "Classes")) {
        return rawPostprocessorEmptyOutput(raw);
    }
    // The length of scores is the starting count.
    const auto length = rawVectorLength(scores);
    if (!length) {
        rawRefuse("Warning! [EfficientDet] Unexpected scores rank %d.\n", scores.rank);
        return rawPostprocessorEmptyOutput(raw);
    }
    int64_t count = *length;
    // A count tensor that is not float is ignored, and the scores length stands.
    if (countIndex >= 0 && rawIsFloat(raw->tensors[countIndex])) {
        const Tensor& countTensor = raw->tensors[countIndex];
        if (!rawTensorReadable(countTensor, kTag, "Count") ||
            !rawTensorHolds(countTensor, 1, kTag, "Count")) {
            return rawPostprocessorEmptyOutput(raw);
        }
        const float declared = static_cast<const float*>(countTensor.data)[0];
        // The negated test rejects both negative values and NaN.
        if (!(declared >= 0.0f)) {
            rawRefuse("Warning! [EfficientDet] Invalid detection count %g.\n", static_cast<double>(declared));
            return rawPostprocessorEmptyOutput(raw);
        }
        // The declared count can only lower the count. With 100 scores and a declared 12.7, 12
        // rows are read; a declared 500 leaves 100.
        if (declared < static_cast<float>(count)) {
            count = static_cast<int64_t>(declared);
        }
    }
    const size_t n = static_cast<size_t>(count);
    // The sizes are checked only after the count is final, so they cover exactly the rows the loop
    // reads.
    if (!rawTensorHolds(boxes, n * 4, kTag, "Boxes") || !rawTensorHolds(classes, n, kTag, "Classes")) {
        return rawPostprocessorEmptyOutput(raw);
    }

    const auto* boxData = static_cast<const float*>(boxes.data);
    const auto* scoreData = static_cast<const float*>(scores.data);
    const auto* classData = static_cast<const float*>(classes.data);
    const float width = static_cast<float>(imageWidth);
    const float height = static_cast<float>(imageHeight);
    std::vector<float> rows;
    rows.reserve(n * kRawXyxyscRowSize);
    for (size_t i = 0; i < n; ++i) {
        if (scoreData[i] >= confidenceThreshold) {
            const float* box = boxData + i * 4;
            // Input boxes are y1, x1, y2, x2. [0.1, 0.2, 0.5, 0.6] on a 640 x 480 input becomes x1
            // 128, y1 48, x2 384, y2 240.
            rows.insert(rows.end(), {box[1] * width, box[0] * height, box[3] * width, box[2] * height,
                                     scoreData[i], zeroBasedClass(classData[i])});
        }
    }
    // Each kept detection appended one row.
    const size_t detections = rows.size() / kRawXyxyscRowSize;
    vekai_vlog_verbose("[EfficientDet] %d detections above threshold.\n", static_cast<int>(detections));
    return rawPostprocessorMakeXyxyscOutput(rows.data(), detections, raw->id);
}
