/*
 * Reads a YOLO26 output matrix whose rows hold six floats each, keeps the rows whose fifth value
 * reaches the confidence threshold, and passes them on unchanged, with no NMS. The tensor named
 * "output" is preferred; otherwise rawFindFloatTensorWithData picks one. Each failed check logs a
 * refusal and returns the empty output built for the same input.
 */
#include "corvane/raw_postprocessors/yolo26_postprocessor.h"

#include <vector>

#include "corvane/raw_postprocessors/raw_decode_refusal.h"
#include "corvane/raw_postprocessors/raw_postprocessor_utils.h"
#include "corvane/raw_postprocessors/raw_tensor_input.h"
#include "vekai_utilities/vekai_utils.h"

TensorsPtr decodeYolo26Output(const Tensors* raw, float confidenceThreshold) {
    int index = rawFindTensorByName(raw, {"output"});
    if (index < 0) {
        index = rawFindFloatTensorWithData(raw);
    }
    // The name lookup can return a tensor of any type, so the float check covers both lookup
    // paths.
    if (index < 0 || !rawIsFloat(raw->tensors[index])) {
        rawRefuse("Warning! [YOLO26] No FLOAT tensor found in input.\n");
        return rawPostprocessorEmptyOutput(raw);
    }
    const Tensor& tensor = raw->tensors[index];
    if (!rawTensorReadable(tensor, "YOLO26", "Output")) {
        return rawPostprocessorEmptyOutput(raw);
    }
    const auto shape = rawMatrixShape(tensor);
    if (!shape) {
        rawRefuse("Warning! [YOLO26] Unexpected tensor rank %d.\n", tensor.rank);
        return rawPostprocessorEmptyOutput(raw);
    }
    if (shape->cols != kRawXyxyscRowSize) {
        rawRefuse("Warning! [YOLO26] Expected row size 6, got %d.\n", shape->cols);
        return rawPostprocessorEmptyOutput(raw);
    }

    const auto* data = static_cast<const float*>(tensor.data);
    const size_t rows = static_cast<size_t>(shape->rows);
    std::vector<float> kept;
    // Reserving for every row covers the case where all rows pass, so the inserts never
    // reallocate.
    kept.reserve(rows * kRawXyxyscRowSize);
    for (size_t i = 0; i < rows; ++i) {
        const float* row = data + i * kRawXyxyscRowSize;
        // Column 4 holds the score; with a threshold of 0.25 a row scoring 0.3 is kept and one
        // scoring 0.2 is dropped.
        if (row[4] >= confidenceThreshold) {
            kept.insert(kept.end(), row, row + kRawXyxyscRowSize);
        }
    }
    // kept only ever grows by whole rows, so dividing by the row size gives the detection count.
    const size_t detections = kept.size() / kRawXyxyscRowSize;
    vekai_vlog_verbose("[YOLO26] %d detections above threshold.\n", static_cast<int>(detections));
    return rawPostprocessorMakeXyxyscOutput(kept.data(), detections, raw->id);
}
