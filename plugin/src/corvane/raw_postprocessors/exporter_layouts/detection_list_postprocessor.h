// Decoder for exports whose graph already ends in final detections held in separate tensors: boxes,
// one score and one class per detection, and optionally the number of valid rows.
#pragma once

#include "utils/tensor_utils.h"

enum class RawBoxFormat {
    Xyxy,    // x1, y1, x2, y2
    Yxyx,    // y1, x1, y2, x2
    Cxcywh,  // centre x, centre y, width, height
};

// Where the tensors are in the set; count is -1 when the export has none.
struct DetectionListTensors {
    int boxes = -1;
    int scores = -1;
    int classes = -1;
    int count = -1;
};

struct DetectionListFormat {
    const char* tag;
    RawBoxFormat boxFormat;
    // Boxes as fractions of the model input rather than its pixels.
    bool normalised;
    // The class value of the first class: 1 when the export numbers classes from 1 (0 is background).
    int firstClass;
};

// Boxes [N, 4] or [1, N, 4]; scores [N] or [1, N] of 32-bit floats; classes likewise of 32-bit float,
// 32-bit or 64-bit integers; count any of those types, its first value limiting N. Rows whose score
// reaches the threshold are written in index order, without NMS.
TensorsPtr decodeDetectionList(const Tensors* raw, const DetectionListTensors& tensors,
                               const DetectionListFormat& format, float confidenceThreshold, int inputWidth,
                               int inputHeight);

// Rows of 7 values [N, 7]: image index, x1, y1, x2, y2, score, class, in model pixels.
TensorsPtr decodeFlatDetectionRows(const Tensors* raw, int index, const char* tag, float confidenceThreshold);
