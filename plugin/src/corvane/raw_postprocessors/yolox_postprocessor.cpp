/*
 * Decodes raw YOLOX grid output, one row of 5 + K values per cell, where the row count must equal
 * the cell count that the given input size yields at strides 8, 16 and 32. Rows are walked level
 * by level and row-major within each grid, so a running row index fixes each row's cell. Score is
 * objectness times the best class score. Boxes come from centre offsets and log sizes scaled by
 * the stride, and all candidates go through NMS.
 */
#include "corvane/raw_postprocessors/yolox_postprocessor.h"

#include <cmath>
#include <vector>

#include "corvane/raw_postprocessors/raw_decode_refusal.h"
#include "corvane/raw_postprocessors/raw_postprocessor_utils.h"
#include "corvane/raw_postprocessors/raw_tensor_input.h"
#include "vekai_utilities/vekai_utils.h"

namespace {

constexpr const char* kTag = "YOLOX";
constexpr int32_t kStrides[] = {8, 16, 32};

// Integer division drops partial cells; a 640 x 640 input gives 6400 + 1600 + 400 = 8400.
int64_t cellsForInput(int inputWidth, int inputHeight) {
    int64_t cells = 0;
    for (int32_t stride : kStrides) {
        cells += static_cast<int64_t>(inputWidth / stride) * (inputHeight / stride);
    }
    return cells;
}

}  // namespace

TensorsPtr decodeYoloXOutput(const Tensors* raw, float confidenceThreshold, float iouThreshold,
                             int inputWidth, int inputHeight) {
    const int index = rawFindFloatTensorWithData(raw);
    if (index < 0) {
        rawRefuse("Warning! [YOLOX] No FLOAT tensor found in input.\n");
        return rawPostprocessorEmptyOutput(raw);
    }
    const Tensor& tensor = raw->tensors[index];
    if (!rawTensorReadable(tensor, kTag, "Output")) {
        return rawPostprocessorEmptyOutput(raw);
    }
    const auto shape = rawMatrixShape(tensor);
    if (!shape || shape->cols < 6) {
        rawRefuse("Warning! [YOLOX] Expected [1, cells, 5 + classes].\n");
        return rawPostprocessorEmptyOutput(raw);
    }
    const int64_t cells = cellsForInput(inputWidth, inputHeight);
    // Each row's cell is derived from the row index, so the row count must equal the grid exactly.
    if (shape->rows != cells) {
        rawRefuse(
            "Warning! [YOLOX] %d rows do not match the %lld grid cells of a %dx%d input at strides 8, 16, "
            "32.\n",
            shape->rows, static_cast<long long>(cells), inputWidth, inputHeight);
        return rawPostprocessorEmptyOutput(raw);
    }
    const int32_t rowSize = shape->cols;
    const int32_t classes = rowSize - 5;
    if (!rawClassCountUsable(classes, kTag)) {
        return rawPostprocessorEmptyOutput(raw);
    }

    const auto* data = static_cast<const float*>(tensor.data);
    std::vector<RawDetectionBox> candidates;
    size_t row = 0;
    for (int32_t stride : kStrides) {
        const int32_t columns = inputWidth / stride;
        const int32_t gridRows = inputHeight / stride;
        const float strideF = static_cast<float>(stride);
        for (int32_t y = 0; y < gridRows; ++y) {
            for (int32_t x = 0; x < columns; ++x, ++row) {
                const float* values = data + row * static_cast<size_t>(rowSize);
                // Strict > keeps the lower class index on ties.
                float best = values[5];
                int32_t bestClass = 0;
                for (int32_t k = 1; k < classes; ++k) {
                    if (values[5 + k] > best) {
                        best = values[5 + k];
                        bestClass = k;
                    }
                }
                const float score = values[4] * best;
                // The negated test also drops NaN scores, because NaN fails every comparison.
                if (!(score >= confidenceThreshold)) {
                    continue;
                }
                // At stride 16, cell x = 5 with offset 0.3 gives cx = 84.8. A log size of 0 gives
                // a width of 16, so halfW = 8.
                const float cx = (values[0] + static_cast<float>(x)) * strideF;
                const float cy = (values[1] + static_cast<float>(y)) * strideF;
                const float halfW = std::exp(values[2]) * strideF * 0.5f;
                const float halfH = std::exp(values[3]) * strideF * 0.5f;
                candidates.push_back({cx - halfW, cy - halfH, cx + halfW, cy + halfH, score, bestClass});
            }
        }
    }
    const std::vector<RawDetectionBox> detections =
        rawPostprocessorNms(std::move(candidates), iouThreshold, false);
    vekai_vlog_verbose("[YOLOX] %d detections after NMS.\n", static_cast<int>(detections.size()));
    return rawPostprocessorBoxesOutput(detections, raw->id);
}
