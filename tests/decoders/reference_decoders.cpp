/*
 * Plain reference implementations of each detector family's output decoding, turning raw output
 * arrays into rows of x1, y1, x2, y2, score and class in pixel or input coordinates. Most decoders
 * pick each proposal's best class, drop it below the confidence, build a corner box and hand the
 * candidates to nms, which sorts by score and suppresses overlapping boxes. anchorFreeYolo instead
 * runs its own per-class suppression and keeps proposal order. Distance-based heads (yolo8Deepx,
 * nanoDet) turn binned side distances into an expected value with a softmax. yolo26, efficientDet,
 * rtDetr and rfDetr only threshold and scale, with no suppression.
 */
#include "reference_decoders.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace reference {

namespace {

// IoU that checks the union instead of the overlap: disjoint boxes clamp width or height to zero,
// and a non-positive union, as with two zero-area boxes, gives 0 rather than a division by zero.
// For (0,0,2,2) and (1,1,3,3) the intersection is 1 and the union is 4 + 4 - 1 = 7, so the result
// is about 0.143.
float unionGuardedIou(const Row& a, const Row& b) {
    const float width = std::max(std::min(a[2], b[2]) - std::max(a[0], b[0]), 0.0f);
    const float height = std::max(std::min(a[3], b[3]) - std::max(a[1], b[1]), 0.0f);
    const float intersection = width * height;
    const float unionArea = (a[3] - a[1]) * (a[2] - a[0]) + (b[3] - b[1]) * (b[2] - b[0]) - intersection;
    if (unionArea <= 0.0f) {
        return 0.0f;
    }
    return intersection / unionArea;
}

// IoU that returns 0 as soon as the boxes lack a positive-width and positive-height overlap, so
// boxes that only touch along an edge score 0; the union is not checked afterwards. Used only by
// anchorFreeYolo.
float overlapGuardedIou(const Row& a, const Row& b) {
    const float width = std::min(a[2], b[2]) - std::max(a[0], b[0]);
    const float height = std::min(a[3], b[3]) - std::max(a[1], b[1]);
    if (width <= 0.0f || height <= 0.0f) {
        return 0.0f;
    }
    const float intersection = width * height;
    const float areaA = (a[2] - a[0]) * (a[3] - a[1]);
    const float areaB = (b[2] - b[0]) * (b[3] - b[1]);
    return intersection / (areaA + areaB - intersection);
}

// Packs a corner box into a Row, storing the class index as a float in the last slot.
Row box(float x1, float y1, float x2, float y2, float score, int cls) {
    return {x1, y1, x2, y2, score, static_cast<float>(cls)};
}

// Softmax expectation over count bins spaced step floats apart, giving a value between 0 and count
// - 1 in bin units. The maximum is subtracted before exp so large logits cannot overflow. Sixteen
// equal bins give (0 + 1 + ... + 15) / 16 = 7.5.
float expectation(const float* bins, int count, int step) {
    float maximum = bins[0];
    for (int b = 1; b < count; ++b) {
        if (bins[b * step] > maximum) {
            maximum = bins[b * step];
        }
    }
    float weighted = 0.0f;
    float total = 0.0f;
    for (int b = 0; b < count; ++b) {
        const float e = std::exp(bins[b * step] - maximum);
        weighted += static_cast<float>(b) * e;
        total += e;
    }
    return weighted / total;
}

}  // namespace

// Candidates are taken by value so the caller's vector is untouched. The stable sort keeps equal
// scores in input order, which makes the output deterministic. Class equality compares the float
// class slots directly.
Rows nms(Rows candidates, float iouThreshold, bool classAgnostic) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Row& a, const Row& b) { return a[4] > b[4]; });
    std::vector<bool> suppressed(candidates.size(), false);
    Rows kept;
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (suppressed[i]) {
            continue;
        }
        kept.push_back(candidates[i]);
        for (size_t j = i + 1; j < candidates.size(); ++j) {
            if (suppressed[j] || (!classAgnostic && candidates[j][5] != candidates[i][5])) {
                continue;
            }
            // The test is strictly above, so a pair whose IoU equals the threshold both survive.
            if (unionGuardedIou(candidates[i], candidates[j]) > iouThreshold) {
                suppressed[j] = true;
            }
        }
    }
    return kept;
}

// data is channel-major, so channel c of proposal p sits at c * proposals + p; channels 0 to 3
// hold cx, cy, w, h and the rest hold class scores.
Rows anchorFreeYolo(const float* data, int channels, int proposals, float confidence, float iou) {
    const int classes = channels - 4;
    Rows candidates;
    for (int p = 0; p < proposals; ++p) {
        // best starts at the confidence and needs a strictly larger score, so a proposal whose top
        // score only equals the confidence is dropped, unlike the >= used by most other decoders
        // here.
        float best = confidence;
        int bestClass = -1;
        for (int k = 0; k < classes; ++k) {
            const float score = data[(4 + k) * proposals + p];
            if (score > best) {
                best = score;
                bestClass = k;
            }
        }
        if (bestClass < 0) {
            continue;
        }
        const float cx = data[p];
        const float cy = data[proposals + p];
        const float w = data[2 * proposals + p];
        const float h = data[3 * proposals + p];
        candidates.push_back(
            box(cx - w * 0.5f, cy - h * 0.5f, w * 0.5f + cx, h * 0.5f + cy, best, bestClass));
    }

    // Indices are sorted by class, then by falling score, so each class forms one contiguous run
    // with its strongest box first; the stable sort keeps proposal order among ties.
    std::vector<size_t> order(candidates.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (candidates[a][5] != candidates[b][5]) {
            return candidates[a][5] < candidates[b][5];
        }
        return candidates[a][4] > candidates[b][4];
    });
    std::vector<bool> suppressed(candidates.size(), false);
    for (size_t i = 0; i < order.size(); ++i) {
        if (suppressed[order[i]]) {
            continue;
        }
        // The inner loop stops at the first index of another class, which limits suppression to
        // the current class run without a class test per pair.
        for (size_t j = i + 1; j < order.size() && candidates[order[j]][5] == candidates[order[i]][5]; ++j) {
            if (!suppressed[order[j]] &&
                overlapGuardedIou(candidates[order[i]], candidates[order[j]]) > iou) {
                suppressed[order[j]] = true;
            }
        }
    }
    // Survivors are gathered in proposal order, not score order, unlike nms.
    Rows result;
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (!suppressed[i]) {
            result.push_back(candidates[i]);
        }
    }
    return result;
}

// Each row's score is class score times objectness, e.g. 0.5 * 0.8 = 0.4. best starts at 0, so if
// every product is zero or negative the row keeps class 0 and score 0, and it passes only when the
// confidence is at most 0.
Rows anchorBasedYolo(const float* data, int anchors, int rowSize, float confidence, float iou) {
    Rows candidates;
    for (int i = 0; i < anchors; ++i) {
        const float* row = data + i * rowSize;
        float best = 0.0f;
        int bestClass = 0;
        for (int k = 0; k < rowSize - 5; ++k) {
            if (row[5 + k] * row[4] > best) {
                best = row[5 + k] * row[4];
                bestClass = k;
            }
        }
        if (best >= confidence) {
            candidates.push_back(box(row[0] - row[2] * 0.5f, row[1] - row[3] * 0.5f, row[2] * 0.5f + row[0],
                                     row[3] * 0.5f + row[1], best, bestClass));
        }
    }
    return nms(candidates, iou, false);
}

// Rows are already final corner boxes, so they are only filtered by score with >= and copied
// unchanged, class included, with no suppression.
Rows yolo26(const float* data, int rows, float confidence) {
    Rows result;
    for (int i = 0; i < rows; ++i) {
        if (data[i * 6 + 4] >= confidence) {
            result.push_back({data[i * 6], data[i * 6 + 1], data[i * 6 + 2], data[i * 6 + 3], data[i * 6 + 4],
                              data[i * 6 + 5]});
        }
    }
    return result;
}

// boxes are already corners; each proposal takes its highest class score, with ties keeping the
// lower class.
Rows yoloNas(const float* boxes, const float* scores, int count, int classes, float confidence, float iou) {
    Rows candidates;
    for (int i = 0; i < count; ++i) {
        float best = 0.0f;
        int bestClass = 0;
        for (int k = 0; k < classes; ++k) {
            if (scores[i * classes + k] > best) {
                best = scores[i * classes + k];
                bestClass = k;
            }
        }
        if (best >= confidence) {
            candidates.push_back(
                box(boxes[i * 4], boxes[i * 4 + 1], boxes[i * 4 + 2], boxes[i * 4 + 3], best, bestClass));
        }
    }
    return nms(candidates, iou, false);
}

Rows yolo8Deepx(const std::vector<DeepxLevel>& levels, float confidence, float iou) {
    Rows candidates;
    for (const DeepxLevel& level : levels) {
        // regression holds 64 planes, 16 bins for each of the four sides, so bin b of side s for a
        // cell is at (s * 16 + b) * plane + cell, and expectation walks it with step plane.
        const int plane = level.height * level.width;
        for (int j = 0; j < level.height; ++j) {
            for (int k = 0; k < level.width; ++k) {
                const int cell = j * level.width + k;
                float best = confidence;
                int bestClass = -1;
                for (int c = 0; c < level.classes; ++c) {
                    if (level.classification[c * plane + cell] > best) {
                        best = level.classification[c * plane + cell];
                        bestClass = c;
                    }
                }
                if (bestClass < 0) {
                    continue;
                }
                float distance[4];
                for (int side = 0; side < 4; ++side) {
                    distance[side] = expectation(level.regression + side * 16 * plane + cell, 16, plane);
                }
                // Distances are in cells from the cell centre and are scaled by the stride: stride
                // 8, column k = 3 and a left distance of 2 give x1 = (3.5 - 2) * 8 = 12.
                const float s = static_cast<float>(level.stride);
                candidates.push_back(box((k + 0.5f - distance[0]) * s, (j + 0.5f - distance[1]) * s,
                                         (k + 0.5f + distance[2]) * s, (j + 0.5f + distance[3]) * s, best,
                                         bestClass));
            }
        }
    }
    // Suppression here is class-agnostic, so overlapping boxes of different classes also suppress
    // each other.
    return nms(candidates, iou, true);
}

Rows ssd(const float* boxes, const float* scores, int count, int columns, float confidence, float iou,
         int width, int height) {
    Rows candidates;
    for (int i = 0; i < count; ++i) {
        float best = 0.0f;
        int bestClass = 0;
        // Column 0 is background and is skipped; column c maps to class c - 1, so the first real
        // class is 0.
        for (int c = 1; c < columns; ++c) {
            if (scores[i * columns + c] > best) {
                best = scores[i * columns + c];
                bestClass = c - 1;
            }
        }
        if (best >= confidence) {
            const float* b = boxes + i * 4;
            // Boxes arrive as ymin, xmin, ymax, xmax fractions, so x takes indices 1 and 3 scaled
            // by width, and y takes 0 and 2 scaled by height.
            candidates.push_back(
                box(b[1] * width, b[0] * height, b[3] * width, b[2] * height, best, bestClass));
        }
    }
    return nms(candidates, iou, false);
}

Rows nanoDet(const std::vector<NanoDetLevel>& levels, float confidence, float iou) {
    Rows candidates;
    for (const NanoDetLevel& level : levels) {
        const int cells = level.side * level.side;
        // About 100 cells are sampled to decide whether the level carries logits: 1600 cells give
        // a step of 16, while fewer than 200 cells give a step of 1 and every cell is read.
        const int step = cells / 100 >= 2 ? cells / 100 : 1;
        bool logits = false;
        for (int cell = 0; cell < cells; cell += step) {
            for (int c = 0; c < level.classCount; ++c) {
                const float v = level.classes[cell * level.classStep + c];
                // One sampled value outside [-0.01, 1.01] is enough to treat the whole level as
                // logits and apply a sigmoid to every score below.
                logits = logits || v < -0.01f || v > 1.01f;
            }
        }
        for (int j = 0; j < level.side; ++j) {
            for (int k = 0; k < level.side; ++k) {
                const int cell = j * level.side + k;
                float best = 0.0f;
                int bestClass = 0;
                for (int c = 0; c < level.classCount; ++c) {
                    float v = level.classes[cell * level.classStep + c];
                    if (logits) {
                        v = 1.0f / (1.0f + std::exp(-v));
                    }
                    if (v > best) {
                        best = v;
                        bestClass = c;
                    }
                }
                if (best < confidence) {
                    continue;
                }
                float distance[4];
                for (int side = 0; side < 4; ++side) {
                    // Each cell holds 32 bins, eight per side, read in the order left, top, right,
                    // bottom as the box below uses them.
                    const float* bins = level.distances + cell * level.distanceStep + side * 8;
                    float maximum = bins[0];
                    for (int b = 1; b < 8; ++b) {
                        maximum = std::max(maximum, bins[b]);
                    }
                    float e[8];
                    float total = 0.0f;
                    for (int b = 0; b < 8; ++b) {
                        e[b] = std::exp(bins[b] - maximum);
                        total += e[b];
                    }
                    float d = 0.0f;
                    for (int b = 0; b < 8; ++b) {
                        d += static_cast<float>(b) * (e[b] / total);
                    }
                    // The softmax expectation lies between 0 and 7 bins and is scaled by the
                    // stride into pixels.
                    distance[side] = static_cast<float>(level.stride) * d;
                }
                const float cx = (k + 0.5f) * level.stride;
                const float cy = (j + 0.5f) * level.stride;
                candidates.push_back(box(cx - distance[0], cy - distance[1], cx + distance[2],
                                         cy + distance[3], best, bestClass));
            }
        }
    }
    return nms(candidates, iou, false);
}

Rows efficientDet(const float* boxes, const float* scores, const float* classes, int count, float confidence,
                  int width, int height) {
    Rows result;
    for (int i = 0; i < count; ++i) {
        if (scores[i] < confidence) {
            continue;
        }
        // Classes are 1-based floats: 3.7 truncates to 3 and becomes 2, while anything below 2,
        // including 0, maps to 0.
        const float cls = classes[i] < 2.0f ? 0.0f : std::trunc(classes[i]) - 1.0f;
        const float* b = boxes + i * 4;
        result.push_back({b[1] * width, b[0] * height, b[3] * width, b[2] * height, scores[i], cls});
    }
    return result;
}

// After the DETR-family postprocessors with a focal-loss head (RT-DETR's rtdetr_postprocessor.py,
// RF-DETR's PostProcess): a sigmoid per (query, class), the top Q of all pairs, then the threshold.
Rows rtDetr(const float* logits, const float* boxes, int queries, int classes, float confidence, int width,
            int height) {
    std::vector<std::pair<float, int>> pairs;
    // Each pair index is query * classes + class, so the query is recovered as index / classes and
    // the class as index % classes.
    for (int i = 0; i < queries * classes; ++i) {
        pairs.emplace_back(1.0f / (1.0f + std::exp(-logits[i])), i);
    }
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    // Keeps as many pairs as there are queries, chosen over all classes, so one query can appear
    // several times with different classes and another not at all. The stable sort keeps lower
    // indices first among equal scores.
    pairs.resize(std::min<size_t>(pairs.size(), static_cast<size_t>(queries)));
    Rows result;
    for (const auto& [score, pair] : pairs) {
        // The confidence is applied only after the top-Q cut, so it can drop pairs but never admit
        // ones the cut removed.
        if (score < confidence) {
            continue;
        }
        const float* b = boxes + (pair / classes) * 4;
        // Centre and size are scaled to pixels before being turned into corners.
        result.push_back(box(b[0] * width - (b[2] * width) * 0.5f, b[1] * height - (b[3] * height) * 0.5f,
                             b[0] * width + (b[2] * width) * 0.5f, b[1] * height + (b[3] * height) * 0.5f,
                             score, pair % classes));
    }
    return result;
}

Rows rfDetr(const float* scores, const float* boxes, const float* labels, int count, float confidence,
            int width, int height) {
    Rows result;
    for (int i = 0; i < count; ++i) {
        if (scores[i] >= confidence) {
            // Boxes are corner fractions scaled straight to pixels; labels are copied as floats
            // without rounding.
            const float* b = boxes + i * 4;
            result.push_back(
                {b[0] * width, b[1] * height, b[2] * width, b[3] * height, scores[i], labels[i]});
        }
    }
    return result;
}

}  // namespace reference
