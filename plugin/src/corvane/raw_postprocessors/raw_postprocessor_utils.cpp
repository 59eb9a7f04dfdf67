/*
 * Holds the helpers every decoder shares: non-maximum suppression over RawDetectionBox lists, and
 * builders of the single-tensor "xyxysc" output set. rawPostprocessorNms sorts candidate indices,
 * then feeds boxes in that order to a RawNmsKeptBoxes. RawNmsKeptBoxes stores accepted boxes
 * column by column (x1, y1, x2, y2, area) and tests each new candidate against them in fixed-size
 * blocks. rawPostprocessorBoxesOutput flattens boxes into rows of x1, y1, x2, y2, score and class,
 * and rawPostprocessorMakeXyxyscOutput wraps those rows in an [n, row size] FLOAT32 tensor.
 */
#include "corvane/raw_postprocessors/raw_postprocessor_utils.h"
#include "corvane/raw_postprocessors/raw_decode_refusal.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <numeric>

#include "vekai_utilities/vekai_utils.h"

namespace {

// Candidates are tested against kept boxes a block at a time: the block body has no early exit, so
// the compiler can vectorise it, while a hit still ends the scan after at most one block.
constexpr size_t kOverlapBlock = 16;

// Not clamped: a box with x2 < x1 and y2 >= y1 gets a negative area, which then enters every union
// it takes part in.
float boxArea(const RawDetectionBox& box) {
    return (box.y2 - box.y1) * (box.x2 - box.x1);
}

// The IoU guards are written as predicates rather than selects: the loop then has no control flow
// and vectorises. A guarded pair has an IoU of 0, which exceeds only a negative threshold.
template <RawIouRule kRule>
bool anyOverlapAbove(const float* x1, const float* y1, const float* x2, const float* y2, const float* area,
                     size_t count, const RawDetectionBox& box, float boxArea, float threshold) {
    // Computed once per call. It makes a guarded pair count as a hit only when the threshold
    // itself is negative.
    const bool zeroExceeds = 0.0f > threshold;
    for (size_t start = 0; start < count; start += kOverlapBlock) {
        const size_t end = std::min(count, start + kOverlapBlock);
        // An integer accumulated with bitwise OR, so the block body stays free of branches.
        int32_t hit = 0;
        for (size_t j = start; j < end; ++j) {
            const float width = std::min(x2[j], box.x2) - std::max(x1[j], box.x1);
            const float height = std::min(y2[j], box.y2) - std::max(y1[j], box.y1);
            bool guarded;
            float ratio;
            if constexpr (kRule == RawIouRule::ZeroWhenUnionNotPositive) {
                // Worked example with a candidate (0,0,2,2) of area 4 and a kept box (1,1,3,3) of
                // area 4. The overlap is 1 by 1, so the intersection is 1 and the union is 4 + 4 -
                // 1 = 7, giving an IoU of about 0.143. Two zero-area boxes give a union of 0,
                // which is guarded, so the resulting 0/0 is never used.
                const float intersection = std::max(width, 0.0f) * std::max(height, 0.0f);
                const float unionArea = area[j] + boxArea - intersection;
                guarded = unionArea <= 0.0f;
                ratio = intersection / unionArea;
            } else {
                // The intersection is not clamped here. The guard instead rejects any pair where
                // either side is non-positive, because two negative sides would multiply into a
                // positive "overlap".
                const float intersection = width * height;
                guarded = (width <= 0.0f) | (height <= 0.0f);
                ratio = intersection / (area[j] + boxArea - intersection);
            }
            // The ratio is computed even for guarded pairs and may be NaN or infinite. The AND
            // with !guarded discards it, so only the guard decides those pairs.
            hit |= (guarded & zeroExceeds) | (!guarded & (ratio > threshold));
        }
        if (hit != 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Empties the kept columns but keeps the rule and threshold, so the same object can be reused for
// the next class.
void RawNmsKeptBoxes::clear() {
    x1.clear();
    y1.clear();
    x2.clear();
    y2.clear();
    area.clear();
}

// Picks the template instantiation from the runtime rule once, so the inner loop carries no rule
// test. x1.size() stands for the count of all five columns.
bool RawNmsKeptBoxes::suppressed(const RawDetectionBox& box, float boxArea) const {
    if (rule == RawIouRule::ZeroWhenUnionNotPositive) {
        return anyOverlapAbove<RawIouRule::ZeroWhenUnionNotPositive>(
            x1.data(), y1.data(), x2.data(), y2.data(), area.data(), x1.size(), box, boxArea, iouThreshold);
    }
    return anyOverlapAbove<RawIouRule::ZeroWhenNoOverlap>(x1.data(), y1.data(), x2.data(), y2.data(),
                                                          area.data(), x1.size(), box, boxArea, iouThreshold);
}

// A kept box is appended to all five columns together; suppressed() relies on them staying the
// same length.
bool RawNmsKeptBoxes::keepUnlessSuppressed(const RawDetectionBox& box) {
    const float candidateArea = boxArea(box);
    if (suppressed(box, candidateArea)) {
        return false;
    }
    x1.push_back(box.x1);
    y1.push_back(box.y1);
    x2.push_back(box.x2);
    y2.push_back(box.y2);
    area.push_back(candidateArea);
    return true;
}

// Takes the list by value and returns a new one. Boxes with NaN scores are dropped first, because
// NaN comparisons would break the strict ordering std::sort needs.
std::vector<RawDetectionBox> rawPostprocessorNms(std::vector<RawDetectionBox> boxes, float iouThreshold,
                                                 bool classAgnostic) {
    std::erase_if(boxes, [](const RawDetectionBox& box) { return std::isnan(box.score); });

    // Index order as tie-break makes equal scores keep their input order, so results are repeatable.
    std::vector<uint32_t> order(boxes.size());
    std::iota(order.begin(), order.end(), 0u);
    const auto byScore = [&boxes](uint32_t a, uint32_t b) {
        if (boxes[a].score != boxes[b].score) {
            return boxes[a].score > boxes[b].score;
        }
        return a < b;
    };
    // Per-class suppression only ever compares boxes of one class, so walk the classes one by one.
    if (classAgnostic) {
        std::sort(order.begin(), order.end(), byScore);
    } else {
        // For per-class suppression, indices are grouped by class ascending and ordered within
        // each class by score, so each class forms one contiguous run.
        std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
            if (boxes[a].classId != boxes[b].classId) {
                return boxes[a].classId < boxes[b].classId;
            }
            return byScore(a, b);
        });
    }

    std::vector<uint32_t> kept;
    // Suppression here uses ZeroWhenUnionNotPositive, so overlaps are clamped and only a
    // non-positive union is guarded.
    RawNmsKeptBoxes keptBoxes(iouThreshold, RawIouRule::ZeroWhenUnionNotPositive);
    for (size_t i = 0; i < order.size(); ++i) {
        const RawDetectionBox& box = boxes[order[i]];
        // A class change marks the start of the next run, so the kept set is emptied and boxes of
        // different classes never suppress each other.
        if (!classAgnostic && i > 0 && box.classId != boxes[order[i - 1]].classId) {
            keptBoxes.clear();
        }
        if (keptBoxes.keepUnlessSuppressed(box)) {
            kept.push_back(order[i]);
        }
    }
    if (!classAgnostic) {
        // Kept indices come out grouped by class; re-sorting them by score, with index order as
        // the tie-break, makes per-class output score-descending like the class-agnostic path.
        std::sort(kept.begin(), kept.end(), byScore);
    }

    std::vector<RawDetectionBox> result;
    result.reserve(kept.size());
    for (uint32_t index : kept) {
        result.push_back(boxes[index]);
    }
    return result;
}

// A zero count or missing rows yields a set with no tensors rather than an empty tensor.
TensorsPtr rawPostprocessorMakeXyxyscOutput(const float* rows, size_t n, int32_t requestId) {
    if (n == 0 || rows == nullptr) {
        return allocate_tensors(requestId, 0);
    }
    // The shape is stored as int32, so more rows than INT32_MAX cannot be described and are
    // refused.
    if (n > static_cast<size_t>(INT32_MAX)) {
        rawRefuse("Warning! [RawPostprocessor] Too many detections (%zu) for one output tensor.\n", n);
        return allocate_tensors(requestId, 0);
    }
    TensorsPtr set = allocate_tensors(requestId, 1);
    const int32_t shape[2] = {static_cast<int32_t>(n), kRawXyxyscRowSize};
    fill_tensor(set->tensors[0], kRawXyxyscOutputName, TENSOR_TYPE_FLOAT32, shape, rows,
                n * kRawXyxyscRowSize * sizeof(float));
    return set;
}

// Rows are written in the order given; the integer classId is stored as a float in the sixth
// column.
TensorsPtr rawPostprocessorBoxesOutput(std::span<const RawDetectionBox> boxes, int32_t requestId) {
    std::vector<float> rows;
    rows.reserve(boxes.size() * kRawXyxyscRowSize);
    for (const RawDetectionBox& box : boxes) {
        rows.insert(rows.end(), {box.x1, box.y1, box.x2, box.y2, box.score, static_cast<float>(box.classId)});
    }
    return rawPostprocessorMakeXyxyscOutput(rows.data(), boxes.size(), requestId);
}

// A null raw set still yields an empty set, carrying request id 0.
TensorsPtr rawPostprocessorEmptyOutput(const Tensors* raw) {
    return allocate_tensors(raw == nullptr ? 0 : raw->id, 0);
}
