/*
 * Decodes a YOLOv8 head split into six float tensors: three regression maps of 64 channels (four
 * box sides of 16 distribution bins each) and three classification maps [1, K, H, W]. The tensors
 * are sorted into the two groups by channel count. Each regression map is paired with a
 * classification map of the same cell count. The levels are ordered from the largest grid to the
 * smallest and given strides 8, 16 and 32. Each cell that passes the threshold becomes one box in
 * input pixels, and all levels go through a single NMS call.
 */
#include "corvane/raw_postprocessors/yolo8_deepx_postprocessor.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "corvane/raw_postprocessors/raw_argmax.h"
#include "corvane/raw_postprocessors/raw_decode_refusal.h"
#include "corvane/raw_postprocessors/raw_postprocessor_utils.h"
#include "corvane/raw_postprocessors/raw_tensor_input.h"
#include "vekai_utilities/vekai_utils.h"

namespace {

constexpr const char* kTag = "YOLOv8-DeepX";
constexpr int kExpectedTensors = 6;
// Four sides times kBins bins; a 4D float tensor with exactly this channel count is taken as
// regression.
constexpr int32_t kRegressionChannels = 64;
constexpr int kBins = 16;
// Strides are assigned by position after the levels are sorted by height, largest grid first.
constexpr int32_t kStrides[] = {8, 16, 32};

// One pyramid level, with channel-planar pointers into its regression and classification maps;
// stride stays 0 until the levels are sorted.
struct StrideLevel {
    const float* regression;
    const float* classification;
    int32_t classes;
    int32_t height;
    int32_t width;
    int32_t stride;
};

// Softmax-weighted bin index of one box side at one cell; the bins lie a whole plane apart.
float expectedDistance(const float* bins, size_t planeSize) {
    // The maximum is subtracted before exp so every exponential is at most 1 and large logits
    // cannot overflow.
    float maximum = bins[0];
    for (int b = 1; b < kBins; ++b) {
        maximum = std::max(maximum, bins[b * planeSize]);
    }
    float weighted = 0.0f;
    float total = 0.0f;
    for (int b = 0; b < kBins; ++b) {
        const float e = std::exp(bins[b * planeSize] - maximum);
        weighted += static_cast<float>(b) * e;
        total += e;
    }
    // The result lies in [0, 15] in grid cells; if bin 3 dominates, the side is about 3 cells, and
    // it is scaled by the stride later.
    return weighted / total;
}

// Appends at most one candidate per cell of this level, in row-major cell order, with corners in
// input pixels.
void decodeLevel(const StrideLevel& level, float confidenceThreshold,
                 std::vector<RawDetectionBox>& candidates) {
    const size_t cells = static_cast<size_t>(level.height) * static_cast<size_t>(level.width);
    const auto best = std::make_unique_for_overwrite<float[]>(cells);
    const auto bestClass = std::make_unique_for_overwrite<int32_t[]>(cells);
    // Class scores are planar, so class c of cell i sits at c * cells + i. The whole cell range is
    // scanned with the threshold, and cells given a negative class are skipped below.
    rawArgmaxColumns(level.classification, level.classes, cells, 0, cells, confidenceThreshold,
                     rawArgmaxFastestKernel(), best.get(), bestClass.get());
    const float stride = static_cast<float>(level.stride);
    for (int32_t j = 0; j < level.height; ++j) {
        for (int32_t k = 0; k < level.width; ++k) {
            const size_t cell =
                static_cast<size_t>(j) * static_cast<size_t>(level.width) + static_cast<size_t>(k);
            if (bestClass[cell] < 0) {
                continue;
            }
            // Bin b of side s for this cell sits at (s * 16 + b) * cells + cell. The four sides
            // are read in the order left, top, right, bottom.
            const float* bins = level.regression + cell;
            const float left = expectedDistance(bins, cells);
            const float top = expectedDistance(bins + kBins * cells, cells);
            const float right = expectedDistance(bins + 2 * kBins * cells, cells);
            const float bottom = expectedDistance(bins + 3 * kBins * cells, cells);
            // Cell centres are at half-cell offsets. For cell (j = 2, k = 3) at stride 8 with left
            // = 1.5, x1 = (3.5 - 1.5) * 8 = 16 px.
            const float x = static_cast<float>(k) + 0.5f;
            const float y = static_cast<float>(j) + 0.5f;
            candidates.push_back({(x - left) * stride, (y - top) * stride, (x + right) * stride,
                                  (y + bottom) * stride, best[cell], bestClass[cell]});
        }
    }
}

// Channels x height x width of a [1, C, H, W] map; a leading 0 leaves the tensor without them.
uint64_t mapValues(const Tensor& map) {
    // Only 4D maps reach this point, so shape[1] to shape[3] exist.
    return static_cast<uint64_t>(map.shape[1]) * static_cast<uint64_t>(map.shape[2]) *
           static_cast<uint64_t>(map.shape[3]);
}

}  // namespace

TensorsPtr decodeYolo8DeepxOutput(const Tensors* raw, float confidenceThreshold, float iouThreshold) {
    const std::span<const Tensor> entries = tensor_entries(raw);
    // Exactly three regression and classification pairs are accepted; any other count is refused.
    if (entries.size() != kExpectedTensors) {
        rawRefuse("Warning! [YOLOv8-DeepX] Expected exactly 6 output tensors (3 reg/cls pairs), got %d.\n",
                  static_cast<int>(entries.size()));
        return rawPostprocessorEmptyOutput(raw);
    }
    std::vector<const Tensor*> regression;
    std::vector<const Tensor*> classification;
    for (const Tensor& entry : entries) {
        const std::span<const int32_t> dims = tensor_dims(entry);
        // Non-float and non-4D entries are left out of both groups, so the count check below
        // refuses them.
        if (!rawIsFloat(entry) || dims.size() != 4) {
            continue;
        }
        (dims[1] == kRegressionChannels ? regression : classification).push_back(&entry);
    }
    // Six entries can still split unevenly, for example four of 64 channels, so each group must
    // hold exactly three.
    if (regression.size() != 3 || classification.size() != 3) {
        rawRefuse("Warning! [YOLOv8-DeepX] Could not identify 3 reg + 3 cls tensors (reg=%zu, cls=%zu).\n",
                  regression.size(), classification.size());
        return rawPostprocessorEmptyOutput(raw);
    }
    // Each map must hold C * H * W values before its raw pointer is read.
    for (const Tensor* map : regression) {
        if (!rawTensorReadable(*map, kTag, "Regression") ||
            !rawTensorHolds(*map, mapValues(*map), kTag, "Regression")) {
            return rawPostprocessorEmptyOutput(raw);
        }
    }
    for (const Tensor* map : classification) {
        if (!rawTensorReadable(*map, kTag, "Classification") || !rawClassCountUsable(map->shape[1], kTag) ||
            !rawTensorHolds(*map, mapValues(*map), kTag, "Classification")) {
            return rawPostprocessorEmptyOutput(raw);
        }
    }

    std::vector<StrideLevel> levels;
    // The first classification map with the same H * W is paired. Maps are not removed once
    // matched.
    for (const Tensor* reg : regression) {
        const int32_t height = reg->shape[2];
        const int32_t width = reg->shape[3];
        const int64_t cells = static_cast<int64_t>(height) * width;
        const auto match =
            std::find_if(classification.begin(), classification.end(), [cells](const Tensor* cls) {
                return static_cast<int64_t>(cls->shape[2]) * cls->shape[3] == cells;
            });
        if (match == classification.end()) {
            rawRefuse("Warning! [YOLOv8-DeepX] No cls tensor matches reg tensor's spatial size (%dx%d).\n",
                      height, width);
            return rawPostprocessorEmptyOutput(raw);
        }
        // Stride is left at 0 here because it depends on the sort below.
        levels.push_back({static_cast<const float*>(reg->data), static_cast<const float*>((*match)->data),
                          (*match)->shape[1], height, width, 0});
    }
    // The sort is stable and puts the tallest grid first; for a 640 input, heights 80, 40 and 20
    // get strides 8, 16 and 32.
    std::stable_sort(levels.begin(), levels.end(),
                     [](const StrideLevel& a, const StrideLevel& b) { return a.height > b.height; });
    for (size_t i = 0; i < levels.size(); ++i) {
        levels[i].stride = kStrides[i];
    }

    // Each cell yields at most one candidate, so the total cell count bounds the reserve.
    size_t cells = 0;
    for (const StrideLevel& level : levels) {
        cells += static_cast<size_t>(level.height) * static_cast<size_t>(level.width);
    }
    std::vector<RawDetectionBox> candidates;
    candidates.reserve(cells);
    for (const StrideLevel& level : levels) {
        decodeLevel(level, confidenceThreshold, candidates);
    }
    // Candidates from all three levels are suppressed together in one call.
    const std::vector<RawDetectionBox> detections =
        rawPostprocessorNms(std::move(candidates), iouThreshold, true);
    vekai_vlog_verbose("[YOLOv8-DeepX] %d detections after NMS.\n", static_cast<int>(detections.size()));
    return rawPostprocessorBoxesOutput(detections, raw->id);
}
