/*
 * Decodes NanoDet heads into boxes in model-input pixels. A single tensor is read as the combined
 * layout (Format A), whose row count picks a grid configuration. Several tensors are paired into
 * per-level class and distance maps (Format B), whose strides are inferred from their cell counts.
 * Both paths feed decodeLevel, which takes each cell's best class, skips it below the threshold,
 * turns its four bin distributions into distances from the cell centre and appends a box to one
 * shared candidate list. The candidates then go through NMS, and any refusal yields an empty
 * output instead.
 */
#include "corvane/raw_postprocessors/nanodet_postprocessor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "corvane/raw_postprocessors/raw_decode_refusal.h"
#include "corvane/raw_postprocessors/raw_postprocessor_utils.h"
#include "corvane/raw_postprocessors/raw_tensor_input.h"
#include "vekai_utilities/vekai_utils.h"

namespace {

constexpr const char* kTag = "NanoDet";
// Four sides of 8 bins each; in Format A these fill the last 32 columns of every row, so the
// classes are all the columns before them.
constexpr int32_t kDistanceColumns = 32;
// Legacy heads configured with reg_max 10 regress 4 x 11 bins.
constexpr int32_t kWideDistanceColumns = 44;
// Size of the scratch array in sideDistance; bins per side stay within it because distance widths
// are checked to be 32 or 44, that is 8 or 11 bins.
constexpr int kMaxBinsPerSide = 11;
// Only an initial capacity; the candidate vector grows past it when needed.
constexpr size_t kReservedCandidates = 256;
// Roughly how many cells looksLikeLogits inspects per level.
constexpr int kScoreSamples = 100;

// A known Format A layout: the total row count of all levels for one square input size, with the
// strides of its levels (an unused trailing stride is 0).
struct Config {
    int32_t anchors;
    int32_t inputSize;
    int32_t strides[4];
    int levels;
};

// Each count is the sum over levels of ceil(inputSize / stride) squared. For example, 320 with
// strides 8, 16, 32 gives 40² + 20² + 10² = 2100, and stride 64 adds 5² for 2125. The counts are
// distinct, so a row count alone identifies input size and level count.
constexpr Config kConfigs[] = {
    {2100, 320, {8, 16, 32, 0}, 3},  {3549, 416, {8, 16, 32, 0}, 3},  {5376, 512, {8, 16, 32, 0}, 3},
    {8400, 640, {8, 16, 32, 0}, 3},  {2125, 320, {8, 16, 32, 64}, 4}, {3598, 416, {8, 16, 32, 64}, 4},
    {5440, 512, {8, 16, 32, 64}, 4}, {8500, 640, {8, 16, 32, 64}, 4},
};

// One Format B level pointing into the data of one class/distance pair; side and stride are filled
// in only after all pairs are found and sorted.
struct Level {
    int32_t anchors;
    const float* classes;
    int32_t classCount;
    const float* distances;
    int32_t distanceColumns;
    int32_t side;
    int32_t stride;
};

// Where a head puts its cell centres and how wide its distributions are. Legacy heads centre a cell at
// (k + 0.5) x stride; NanoDet-Plus heads (four levels, strides 8 to 64) at k x stride and clip their
// boxes to the input.
struct HeadGeometry {
    float centreOffset;
    int binsPerSide;
    float clipTo;  // 0: no clipping
};

// Legacy centring with 8 bins per side and no clipping, used for three-level Format A tensors.
constexpr HeadGeometry kLegacyHead{0.5f, 8, 0.0f};

// Ceiling division, so a 416 input has 13 cells at stride 32 and 7 at stride 64.
int32_t gridSide(int32_t inputSize, int32_t stride) {
    return (inputSize + stride - 1) / stride;
}

// Rounded so that a perfect square such as 1600 gives exactly 40 despite floating-point error;
// callers still check side² against the count.
int32_t roundedSquareRoot(int32_t value) {
    return static_cast<int32_t>(std::lround(std::sqrt(static_cast<double>(value))));
}

// Scores outside [0, 1] (with a little slack) in a sample of cells mean the head emits logits.
bool looksLikeLogits(const float* classes, int32_t classCount, size_t classStep, size_t cells) {
    // The step is cells / 100 when that is at least 2, else 1. A 40 x 40 level (1600 cells)
    // samples every 16th cell, while a 10 x 10 level samples every cell. One out-of-range score in
    // the sample makes the whole level be read as logits.
    const size_t sampleStep = cells / kScoreSamples >= 2 ? cells / kScoreSamples : 1;
    for (size_t cell = 0; cell < cells; cell += sampleStep) {
        const float* row = classes + cell * classStep;
        for (int32_t c = 0; c < classCount; ++c) {
            if (row[c] < -0.01f || row[c] > 1.01f) {
                return true;
            }
        }
    }
    return false;
}

// Expected distance of one side: a softmax over the bins, then the sum of bin index times
// probability, scaled by stride. Eight equal bins give 3.5, which is 28 pixels at stride 8.
float sideDistance(const float* bins, int binsPerSide, float stride) {
    // Subtracting the maximum before exp keeps the exponentials from overflowing without changing
    // the softmax.
    float maximum = bins[0];
    for (int b = 1; b < binsPerSide; ++b) {
        maximum = std::max(maximum, bins[b]);
    }
    float e[kMaxBinsPerSide];
    float total = 0.0f;
    for (int b = 0; b < binsPerSide; ++b) {
        e[b] = std::exp(bins[b] - maximum);
        total += e[b];
    }
    float expectation = 0.0f;
    for (int b = 0; b < binsPerSide; ++b) {
        expectation += static_cast<float>(b) * (e[b] / total);
    }
    return stride * expectation;
}

// One square level of `side` x `side` cells, row-major, each cell `classStep` floats after the previous
// one in the class data and `distanceStep` floats in the distance data.
void decodeLevel(const float* classes, int32_t classCount, size_t classStep, const float* distances,
                 size_t distanceStep, int32_t side, int32_t stride, const HeadGeometry& geometry,
                 float confidenceThreshold, std::vector<RawDetectionBox>& candidates) {
    const size_t cells = static_cast<size_t>(side) * static_cast<size_t>(side);
    const bool logits = looksLikeLogits(classes, classCount, classStep, cells);
    const float strideF = static_cast<float>(stride);
    for (int32_t j = 0; j < side; ++j) {
        for (int32_t k = 0; k < side; ++k) {
            const size_t cell = static_cast<size_t>(j) * static_cast<size_t>(side) + static_cast<size_t>(k);
            const float* row = classes + cell * classStep;
            // Starting from 0 means NaN never wins and ties keep the lower class. With a threshold
            // of 0 or below, every cell yields a candidate.
            float best = 0.0f;
            int32_t bestClass = 0;
            for (int32_t c = 0; c < classCount; ++c) {
                // The sigmoid is applied only when this level's sample showed out-of-range scores.
                const float score = logits ? 1.0f / (1.0f + std::exp(-row[c])) : row[c];
                if (score > best) {
                    best = score;
                    bestClass = c;
                }
            }
            if (best < confidenceThreshold) {
                continue;
            }
            // Bins run left, top, right, bottom, each binsPerSide floats long.
            const float* bins = distances + cell * distanceStep;
            const int width = geometry.binsPerSide;
            const float left = sideDistance(bins, width, strideF);
            const float top = sideDistance(bins + width, width, strideF);
            const float right = sideDistance(bins + 2 * width, width, strideF);
            const float bottom = sideDistance(bins + 3 * width, width, strideF);
            // k is the column (x) and j the row (y); the centre sits centreOffset cells in before
            // scaling by stride.
            const float cx = (static_cast<float>(k) + geometry.centreOffset) * strideF;
            const float cy = (static_cast<float>(j) + geometry.centreOffset) * strideF;
            RawDetectionBox box{cx - left, cy - top, cx + right, cy + bottom, best, bestClass};
            // Only the four-level head clips, keeping all corners inside the square input.
            if (geometry.clipTo > 0.0f) {
                box.x1 = std::clamp(box.x1, 0.0f, geometry.clipTo);
                box.y1 = std::clamp(box.y1, 0.0f, geometry.clipTo);
                box.x2 = std::clamp(box.x2, 0.0f, geometry.clipTo);
                box.y2 = std::clamp(box.y2, 0.0f, geometry.clipTo);
            }
            candidates.push_back(box);
        }
    }
}

bool decodeFormatA(const Tensor& tensor, float confidenceThreshold,
                   std::vector<RawDetectionBox>& candidates) {
    if (!rawIsFloat(tensor) || !rawHasData(tensor)) {
        rawRefuse("Warning! [NanoDet] Format A tensor is not FLOAT.\n");
        return false;
    }
    if (!rawTensorReadable(tensor, kTag, "Format A")) {
        return false;
    }
    const auto shape = rawMatrixShape(tensor);
    if (!shape) {
        rawRefuse("Warning! [NanoDet] Format A: unexpected rank %d.\n", tensor.rank);
        return false;
    }
    const int32_t rowSize = shape->cols;
    // At least one class column must remain beyond the 32 distance columns.
    if (rowSize <= kDistanceColumns) {
        rawRefuse("Warning! [NanoDet] Format A: last_dim %d too small.\n", rowSize);
        return false;
    }
    // The row count alone picks input size and strides; an unknown count is refused rather than
    // guessed.
    const Config* config = std::find_if(std::begin(kConfigs), std::end(kConfigs),
                                        [&shape](const Config& c) { return c.anchors == shape->rows; });
    if (config == std::end(kConfigs)) {
        rawRefuse(
            "Warning! [NanoDet] Format A: cannot match N=%d to a known input-size/stride configuration.\n",
            shape->rows);
        return false;
    }
    const int32_t classCount = rowSize - kDistanceColumns;
    if (!rawClassCountUsable(classCount, kTag)) {
        return false;
    }
    const auto* data = static_cast<const float*>(tensor.data);
    // Four levels mean the NanoDet-Plus geometry: centres at k x stride and boxes clipped to the
    // input size.
    const HeadGeometry geometry =
        config->levels == 4 ? HeadGeometry{0.0f, 8, static_cast<float>(config->inputSize)} : kLegacyHead;
    size_t firstRow = 0;
    // Levels are stored one after another, finest stride first, so each starts side² rows after
    // the previous one. At 320, for example, the stride-16 level starts at row 1600.
    for (int i = 0; i < config->levels; ++i) {
        const int32_t side = gridSide(config->inputSize, config->strides[i]);
        const float* level = data + firstRow * static_cast<size_t>(rowSize);
        // Class scores and distances share each row, so both steps are the full row size and the
        // distances begin classCount floats into the row.
        decodeLevel(level, classCount, static_cast<size_t>(rowSize), level + classCount,
                    static_cast<size_t>(rowSize), side, config->strides[i], geometry, confidenceThreshold,
                    candidates);
        firstRow += static_cast<size_t>(side) * static_cast<size_t>(side);
    }
    return true;
}

bool isDistanceWidth(int32_t columns) {
    return columns == kDistanceColumns || columns == kWideDistanceColumns;
}

bool namedAsDistances(const Tensor& entry) {
    return entry.name != nullptr &&
           (std::strstr(entry.name, "dis") != nullptr || std::strstr(entry.name, "reg") != nullptr);
}

bool namedAsClasses(const Tensor& entry) {
    return entry.name != nullptr && std::strstr(entry.name, "cls") != nullptr;
}

// Which of two maps of one level holds the distances: the name says so where the export names its
// outputs ("cls_pred_stride_8", "dis_pred_stride_8"), else the only one of 32 or 44 columns, else the
// one of 32 columns, else the second (the legacy export writes the class map first).
bool secondIsDistances(const Tensor& first, const Tensor& second, int32_t firstColumns,
                       int32_t secondColumns) {
    // Checks run from distance-like names to class-like names, then distance widths, then exactly
    // 32 columns, then order; each check decides only when the two maps differ on it.
    if (namedAsDistances(first) != namedAsDistances(second)) {
        return namedAsDistances(second);
    }
    if (namedAsClasses(first) != namedAsClasses(second)) {
        return namedAsClasses(first);
    }
    if (isDistanceWidth(firstColumns) != isDistanceWidth(secondColumns)) {
        return isDistanceWidth(secondColumns);
    }
    if (firstColumns != secondColumns) {
        // Example: unnamed maps of 44 and 32 columns both have a distance width, so the 32-column
        // map is taken as distances and the other as 44 classes.
        return secondColumns == kDistanceColumns;
    }
    return true;
}

bool decodeFormatB(const Tensors* raw, float confidenceThreshold, std::vector<RawDetectionBox>& candidates) {
    struct Map {
        const Tensor* entry;
        int32_t anchors;
        int32_t columns;
    };
    std::vector<Map> maps;
    for (const Tensor& entry : tensor_entries(raw)) {
        // Entries that are not a batch-of-one float matrix are skipped without a refusal.
        if (const auto shape = rawBatchOfOneFloatMatrix(entry)) {
            maps.push_back({&entry, shape->rows, shape->cols});
        }
    }
    // Each level is a class map and a distance map of the same number of cells.
    std::vector<Level> levels;
    std::vector<bool> used(maps.size(), false);
    std::vector<int32_t> unpaired;
    for (size_t i = 0; i < maps.size(); ++i) {
        if (used[i]) {
            continue;
        }
        // Greedy pairing: each unused map takes the next unused map after it with the same cell
        // count. A third map with that count is left over as unpaired.
        size_t partner = i + 1;
        while (partner < maps.size() && (used[partner] || maps[partner].anchors != maps[i].anchors)) {
            ++partner;
        }
        if (partner == maps.size()) {
            unpaired.push_back(maps[i].anchors);
            continue;
        }
        used[i] = used[partner] = true;
        const bool swapped =
            !secondIsDistances(*maps[i].entry, *maps[partner].entry, maps[i].columns, maps[partner].columns);
        const Map& classMap = swapped ? maps[partner] : maps[i];
        const Map& distanceMap = swapped ? maps[i] : maps[partner];
        // Only 32 or 44 columns split into four distributions of 8 or 11 bins, which sideDistance
        // can hold.
        if (!isDistanceWidth(distanceMap.columns)) {
            rawRefuse("Warning! [NanoDet] Format B: distance map with %d columns (32 or 44 expected).\n",
                      distanceMap.columns);
            return false;
        }
        if (!rawTensorReadable(*classMap.entry, kTag, "Class map") ||
            !rawTensorReadable(*distanceMap.entry, kTag, "Distance map") ||
            !rawClassCountUsable(classMap.columns, kTag)) {
            return false;
        }
        levels.push_back({classMap.anchors, static_cast<const float*>(classMap.entry->data), classMap.columns,
                          static_cast<const float*>(distanceMap.entry->data), distanceMap.columns, 0, 0});
    }
    // This order means a set with no pairs at all reports that, rather than its first unpaired
    // count.
    if (levels.empty()) {
        rawRefuse("Warning! [NanoDet] Format B: no matching cls/dist tensor pairs found.\n");
        return false;
    }
    if (!unpaired.empty()) {
        rawRefuse("Warning! [NanoDet] Format B: no dist tensor for num_anchors=%d.\n", unpaired.front());
        return false;
    }
    if (levels.size() < 2) {
        rawRefuse("Warning! [NanoDet] Format B: need at least 2 stride levels.\n");
        return false;
    }
    // Largest cell count first, so levels[0] is the finest grid; stable_sort keeps pairing order
    // among equal counts.
    std::stable_sort(levels.begin(), levels.end(),
                     [](const Level& a, const Level& b) { return a.anchors > b.anchors; });
    // Every level is checked before any is decoded: one non-square level cancels the whole frame.
    const int32_t largestSide = roundedSquareRoot(levels[0].anchors);
    for (Level& level : levels) {
        level.side = roundedSquareRoot(level.anchors);
        if (level.side == 0 || static_cast<int64_t>(level.side) * level.side != level.anchors) {
            rawRefuse("Warning! [NanoDet] Format B: num_anchors=%d is not a perfect square.\n",
                      level.anchors);
            return false;
        }
        // The finest grid is taken as stride 8, and coarser strides follow from the side ratio:
        // sides 40, 20 and 10 give strides 8, 16 and 32.
        level.stride = largestSide * 8 / level.side;
    }
    for (const Level& level : levels) {
        // Format B always uses legacy centring without clipping, with bins per side taken from the
        // distance width (8 or 11).
        const HeadGeometry geometry{0.5f, level.distanceColumns / 4, 0.0f};
        // Separate maps: class rows are classCount floats apart and distance rows distanceColumns
        // floats apart.
        decodeLevel(level.classes, level.classCount, static_cast<size_t>(level.classCount), level.distances,
                    static_cast<size_t>(level.distanceColumns), level.side, level.stride, geometry,
                    confidenceThreshold, candidates);
    }
    return true;
}

}  // namespace

// One tensor is read as Format A and anything more as Format B. Every failure returns
// rawPostprocessorEmptyOutput, with the reason already passed to rawRefuse.
TensorsPtr decodeNanoDetOutput(const Tensors* raw, float confidenceThreshold, float iouThreshold) {
    const std::span<const Tensor> entries = tensor_entries(raw);
    if (entries.empty()) {
        rawRefuse("Warning! [NanoDet] No input tensors.\n");
        return rawPostprocessorEmptyOutput(raw);
    }
    std::vector<RawDetectionBox> candidates;
    candidates.reserve(kReservedCandidates);
    const bool decoded = entries.size() == 1 ? decodeFormatA(entries[0], confidenceThreshold, candidates)
                                             : decodeFormatB(raw, confidenceThreshold, candidates);
    if (!decoded) {
        return rawPostprocessorEmptyOutput(raw);
    }
    const std::vector<RawDetectionBox> detections =
        rawPostprocessorNms(std::move(candidates), iouThreshold, false);
    vekai_vlog_verbose("[NanoDet] %d detections after NMS.\n", static_cast<int>(detections.size()));
    return rawPostprocessorBoxesOutput(detections, raw->id);
}
