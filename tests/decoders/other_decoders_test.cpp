/*
 * Tests the SSD, NanoDet, EfficientDet, RT-DETR and RF-DETR postprocessors on tensor sets built
 * from TensorSpec lists by makeSet. Successful decodes are turned into rows by decodedRows and
 * compared with the matching reference:: routine by expectRowsEqual; in the rows the tests read,
 * column 4 holds the score and column 5 the class, and columns 0 and 1 are box coordinates.
 * Malformed sets go through expectRefusals, which wants an empty result, the request id and a
 * given warning in the captured log. The generators are seeded, so each reference and its decoder
 * see identical data, and each comparison first asserts that the reference found something.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>

#include "corvane/raw_postprocessors/efficientdet_postprocessor.h"
#include "corvane/raw_postprocessors/nanodet_postprocessor.h"
#include "corvane/raw_postprocessors/rfdetr_postprocessor.h"
#include "corvane/raw_postprocessors/rtdetr_postprocessor.h"
#include "corvane/raw_postprocessors/ssd_postprocessor.h"
#include "decoder_test_support.h"
#include "synthetic_outputs.h"

namespace {

// Substring search over everything captured, so a case passes when its line appears anywhere, even
// if other warnings were logged before or after it.
bool logged(LogCapture& log, const std::string& line) {
    return log.text().find(line) != std::string::npos;
}

// One malformed input: a label printed on failure, the tensors to build, and the exact warning
// text, newline included, that the decoder must log.
struct RefusalCase {
    const char* what;
    std::vector<TensorSpec> specs;
    const char* line;
};

// The decoder is passed as a callable so one loop covers every family; each call site fixes that
// family's thresholds and image size.
void expectRefusals(const std::vector<RefusalCase>& cases,
                    const std::function<TensorsPtr(const Tensors*)>& decode) {
    for (const RefusalCase& c : cases) {
        TensorsPtr set = makeSet(c.specs);
        // A fresh capture for each case, opened before the decode call, so the text searched
        // belongs to this case's decode.
        LogCapture log;
        TensorsPtr decoded = decode(set.get());
        // The result is dereferenced with no null check, so a refusal must still return an output
        // object, with zero rows and kRequestId as its id.
        EXPECT_EQ(decoded->count, 0) << c.what;
        EXPECT_EQ(decoded->id, kRequestId) << c.what;
        EXPECT_TRUE(logged(log, c.line)) << c.what << ": " << log.text();
    }
}

// Normalised ymin, xmin, ymax, xmax boxes.
std::vector<float> cornerFractions(int count, uint32_t seed, bool yFirst) {
    // Same seed, same boxes: the box draws do not depend on yFirst, so seed 14 with false gives
    // the same boxes as with true, only in x-first order.
    std::mt19937 rng(seed);
    // Starts below 0.8 plus sizes below 0.2 keep every corner under 1.0, e.g. 0.79 + 0.199 =
    // 0.989, so boxes stay inside the normalised frame.
    std::uniform_real_distribution<float> start(0.0f, 0.8f);
    std::uniform_real_distribution<float> size(0.01f, 0.2f);
    std::vector<float> boxes;
    for (int i = 0; i < count; ++i) {
        const float x = start(rng);
        const float y = start(rng);
        const float w = size(rng);
        const float h = size(rng);
        // True gives the y-first order used for the SSD and EfficientDet inputs; false gives xmin,
        // ymin, xmax, ymax for RF-DETR.
        if (yFirst) {
            boxes.insert(boxes.end(), {y, x, y + h, x + w});
        } else {
            boxes.insert(boxes.end(), {x, y, x + w, y + h});
        }
    }
    return boxes;
}

// Scores in [0, 0.3) with about one row in ten given a confident class.
std::vector<float> sparseScores(int rows, int columns, uint32_t seed) {
    // Every value starts below 0.3, under each threshold these tests pass (0.4 and 0.5), so only
    // the planted scores can survive.
    std::vector<float> scores = uniformValues(static_cast<size_t>(rows) * columns, 0.0f, 0.3f, seed);
    // Offset seed so the planted columns and scores are not the same draws uniformValues used for
    // the background.
    std::mt19937 rng(seed + 7);
    std::uniform_int_distribution<int> column(0, columns - 1);
    std::uniform_real_distribution<float> confident(0.4f, 1.0f);
    // Rows 0, 10, 20 and so on each get one score in [0.4, 1.0); for 1917 rows that is 192 planted
    // scores, in a random column that may be column 0.
    for (int row = 0; row < rows; row += 10) {
        scores[static_cast<size_t>(row) * columns + column(rng)] = confident(rng);
    }
    return scores;
}

// ---- SSD

TEST(Ssd, MatchesTheReferenceUnderEveryTensorName) {
    // 91 columns: a background column plus 90 classes, as the background test below reads them.
    const int count = 1917;
    const int columns = 91;
    const std::vector<float> boxes = cornerFractions(count, 3, true);
    const std::vector<float> scores = sparseScores(count, columns, 4);
    const reference::Rows expected =
        reference::ssd(boxes.data(), scores.data(), count, columns, 0.4f, 0.45f, 300, 200);
    // Guards against a vacuous pass: an empty reference would match a decoder that refuses
    // everything.
    ASSERT_FALSE(expected.empty());
    // The same data under two name sets: batched detection_boxes/detection_scores, then unbatched
    // class_predictions and boxes given in reverse order, so lookup may rely neither on these
    // names nor on position or batch rank.
    const std::vector<std::vector<TensorSpec>> layouts = {
        {floatTensor("detection_boxes", {1, count, 4}, boxes),
         floatTensor("detection_scores", {1, count, columns}, scores)},
        {floatTensor("class_predictions", {count, columns}, scores), floatTensor("boxes", {count, 4}, boxes)},
    };
    for (const auto& layout : layouts) {
        TensorsPtr set = makeSet(layout);
        // Both layouts must give the reference rows, which were computed with the same 0.4 and
        // 0.45 values and a 300 by 200 image.
        expectRowsEqual(decodedRows(decodeSsdOutput(set.get(), 0.4f, 0.45f, 300, 200).get()), expected);
    }
}

TEST(Ssd, AnchorRelativeEncodingsAreNeverReadAsCorners) {
    // The values are the same valid corner fractions the previous test decodes; only the tensor
    // name differs, so the refusal is driven by the raw_box_encodings name and not by the numbers.
    const std::vector<float> boxes = cornerFractions(1917, 3, true);
    const std::vector<float> scores = sparseScores(1917, 91, 4);
    expectRefusals({{"box encodings",
                     {floatTensor("class_predictions", {1917, 91}, scores),
                      floatTensor("raw_box_encodings", {1917, 4}, boxes)},
                     "Warning! [SSD] box_encodings are offsets from the model's anchors, not boxes"}},
                   [](const Tensors* raw) { return decodeSsdOutput(raw, 0.4f, 0.45f, 300, 200); });
}

// Three rows with one planted score each: the last column, the first class column, and column 0
// only.
TEST(Ssd, BackgroundColumnIsNeverAClass) {
    std::vector<float> scores(3 * 91, 0.0f);
    scores[0 * 91 + 90] = 0.9f;  // last column: class 89
    scores[1 * 91 + 1] = 0.8f;   // first class column: class 0
    scores[2 * 91 + 0] = 0.95f;  // background only
    // The three boxes do not overlap, so the 0.45 passed below removes nothing and the row count
    // depends only on the scores.
    const std::vector<float> boxes = {0.0f, 0.0f, 0.1f, 0.1f, 0.5f, 0.5f, 0.6f, 0.6f, 0.2f, 0.2f, 0.3f, 0.3f};
    TensorsPtr set = makeSet({floatTensor("boxes", {3, 4}, boxes), floatTensor("scores", {3, 91}, scores)});
    // At 0.5 row 2 drops out: its 0.95 sits in column 0, which is not a class, and its class
    // columns are all 0. Row 0's column 90 becomes class 89 and row 1's column 1 becomes class 0,
    // so class index is column minus one.
    const reference::Rows rows = decodedRows(decodeSsdOutput(set.get(), 0.5f, 0.45f, 100, 100).get());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][5], 89.0f);
    EXPECT_EQ(rows[1][5], 0.0f);
    // With a threshold of 0 the background-only row becomes class 0 with score 0.
    const reference::Rows all = decodedRows(decodeSsdOutput(set.get(), 0.0f, 0.45f, 100, 100).get());
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2][4], 0.0f);
    EXPECT_EQ(all[2][5], 0.0f);
}

TEST(Ssd, RefusalsAreLogged) {
    // Valid one-row tensors reused by the cases below; -1 in a message means the tensor was not
    // found, 0 is its position in the set.
    const TensorSpec boxes = floatTensor("boxes", {1, 4}, {0, 0, 1, 1});
    const TensorSpec scores = floatTensor("scores", {1, 2}, {0, 1});
    // The narrow-boxes case shows the row count comes from the scores: scores of shape 2 by 2 mean
    // 2 rows, needing 2 × 4 = 8 box values, while a 2 by 2 boxes tensor holds 4.
    expectRefusals(
        {
            {"empty", {}, "Warning! [SSD] Could not locate required tensors (boxes=-1, scores=-1).\n"},
            {"no scores",
             {boxes},
             "Warning! [SSD] Could not locate required tensors (boxes=0, scores=-1).\n"},
            {"int boxes",
             {int32Tensor("boxes", {1, 4}, {0, 0, 1, 1}), scores},
             "Warning! [SSD] boxes or scores tensor is not FLOAT.\n"},
            {"boxes rank 1",
             {floatTensor("boxes", {4}, {0, 0, 1, 1}), scores},
             "Warning! [SSD] Unexpected boxes rank 1.\n"},
            {"scores batch 2",
             {boxes, floatTensor("scores", {2, 1, 2}, {0, 1, 0, 1})},
             "Warning! [SSD] Unexpected scores rank 3.\n"},
            {"one column",
             {boxes, floatTensor("scores", {1, 1}, {1})},
             "Warning! [SSD] Need at least 2 score columns (background + 1 class), got 1.\n"},
            {"narrow boxes",
             {floatTensor("boxes", {2, 2}, {0, 0, 1, 1}), floatTensor("scores", {2, 2}, {0, 1, 0, 1})},
             "Warning! [SSD] Boxes tensor 'boxes' holds 4 values, 8 needed.\n"},
        },
        [](const Tensors* raw) { return decodeSsdOutput(raw, 0.25f, 0.45f, 300, 300); });
}

TEST(Ssd, WithoutImageSizeRefusesEvenValidTensors) {
    TensorsPtr set =
        makeSet({floatTensor("boxes", {1, 4}, {0, 0, 1, 1}), floatTensor("scores", {1, 2}, {0, 1})});
    // A zero width, a zero height and negative sizes each refuse valid tensors, because the output
    // is scaled from normalised coordinates to pixels.
    for (const auto& [width, height] : {std::pair{0, 300}, std::pair{300, 0}, std::pair{-1, -1}}) {
        LogCapture log;
        EXPECT_EQ(decodeSsdOutput(set.get(), 0.25f, 0.45f, width, height)->count, 0);
        EXPECT_TRUE(
            logged(log,
                   "Warning! [SSD] image_width and image_height must be set to scale normalized coordinates "
                   "to model input pixel space.\n"));
    }
}

// ---- NanoDet

// Cell scores in [0, 1) except a few confident ones; bins anywhere.
std::vector<float> nanoRows(int cells, int classes, int rowSize, uint32_t seed) {
    std::vector<float> rows = uniformValues(static_cast<size_t>(cells) * rowSize, -2.0f, 2.0f, seed);
    std::vector<float> scores = sparseScores(cells, classes, seed + 1);
    // Each row is the class scores followed by distance values: 80 + 32 = 112 columns here, with
    // the uniform values in [-2, 2) left in the distance part.
    for (int cell = 0; cell < cells; ++cell) {
        for (int c = 0; c < classes; ++c) {
            rows[static_cast<size_t>(cell) * rowSize + c] = scores[static_cast<size_t>(cell) * classes + c];
        }
    }
    return rows;
}

TEST(NanoDet, SingleTensorDecodesLevelAfterLevel) {
    // 2100 rows = 40² + 20² + 10² = 1600 + 400 + 100, the only split the decoder must find for a
    // single tensor.
    const std::vector<float> data = nanoRows(2100, 80, 112, 9);
    TensorsPtr set = makeSet({floatTensor("output", {1, 2100, 112}, data)});
    // Reference levels point into the one buffer: level 0 from row 0 on a 40 grid at stride 8,
    // level 1 from row 1600 on a 20 grid at stride 16, level 2 from row 2000 on a 10 grid at
    // stride 32, with distances starting at column 80 of the same 112-wide rows.
    const reference::Rows expected =
        reference::nanoDet({{data.data(), 80, 112, data.data() + 80, 112, 40, 8},
                            {data.data() + 1600 * 112, 80, 112, data.data() + 1600 * 112 + 80, 112, 20, 16},
                            {data.data() + 2000 * 112, 80, 112, data.data() + 2000 * 112 + 80, 112, 10, 32}},
                           0.4f, 0.45f);
    ASSERT_FALSE(expected.empty());
    // Compared within 1e-3 rather than exactly, so small float differences between the decoder's
    // and the reference's arithmetic do not fail the test.
    expectRowsEqual(decodedRows(decodeNanoDetOutput(set.get(), 0.4f, 0.45f).get()), expected, 1e-3f);
}

TEST(NanoDet, SeparateMapsGetStridesByAnchorCountInAnyOrder) {
    const int sides[] = {40, 20, 10};
    std::vector<std::vector<float>> classMaps;
    std::vector<std::vector<float>> distanceMaps;
    std::vector<reference::NanoDetLevel> levels;
    for (int i = 0; i < 3; ++i) {
        classMaps.push_back(sparseScores(sides[i] * sides[i], 80, 20 + i));
        distanceMaps.push_back(
            uniformValues(static_cast<size_t>(sides[i]) * sides[i] * 32, -2.0f, 2.0f, 30 + i));
    }
    for (int i = 0; i < 3; ++i) {
        // 8 << i gives strides 8, 16, 32 for grids of 40, 20, 10; each map here has its own row
        // width, 80 for classes and 32 for distances.
        levels.push_back({classMaps[i].data(), 80, 80, distanceMaps[i].data(), 32, sides[i], 8 << i});
    }
    const reference::Rows expected = reference::nanoDet(levels, 0.4f, 0.45f);
    ASSERT_FALSE(expected.empty());
    auto cls = [&](int i) { return floatTensor("cls", {1, sides[i] * sides[i], 80}, classMaps[i]); };
    auto dist = [&](int i) { return floatTensor("dis", {1, sides[i] * sides[i], 32}, distanceMaps[i]); };
    // Every class map is named cls and every distance map dis, so pairing must come from equal
    // anchor counts; the second order shuffles levels and kinds and must give the same rows.
    const std::vector<std::vector<TensorSpec>> orders = {
        {cls(0), dist(0), cls(1), dist(1), cls(2), dist(2)},
        {dist(2), cls(1), dist(0), cls(2), dist(1), cls(0)},
    };
    for (const auto& order : orders) {
        TensorsPtr set = makeSet(order);
        expectRowsEqual(decodedRows(decodeNanoDetOutput(set.get(), 0.4f, 0.45f).get()), expected, 1e-3f);
    }
}

TEST(NanoDet, OneSampledScoreOutsideZeroToOneMakesTheLevelLogits) {
    // A 4-anchor level and a 1-anchor level, each with 33 class columns against 32 distance
    // columns; only cell 0, class 0 is set, to 0.6.
    std::vector<float> large(4 * 33, 0.0f);
    large[0] = 0.6f;  // cell 0, class 0
    const std::vector<float> small(33, 0.0f);
    auto decode = [&](const std::vector<float>& levelScores) {
        TensorsPtr set = makeSet(
            {floatTensor("c", {1, 4, 33}, levelScores), floatTensor("d", {1, 4, 32}, std::vector<float>(128)),
             floatTensor("c", {1, 1, 33}, small), floatTensor("d", {1, 1, 32}, std::vector<float>(32))});
        return decodedRows(decodeNanoDetOutput(set.get(), 0.6f, 0.45f).get());
    };
    // With every score in [0, 1] the values are used as they are: one row at exactly 0.6, kept at
    // equality with the threshold.
    const reference::Rows probabilities = decode(large);
    ASSERT_EQ(probabilities.size(), 1u);
    EXPECT_EQ(probabilities[0][4], 0.6f);

    // One score of 1.5 turns the whole level into logits: sigmoid(1.5) ≈ 0.818 and sigmoid(0.6) ≈
    // 0.646 both pass 0.6, while sigmoid(0) = 0.5 drops the zeros, so the rows come out 0.818
    // (class 5) then 0.646 (class 0).
    large[1 * 33 + 5] = 1.5f;  // cell 1, class 5
    const reference::Rows logits = decode(large);
    ASSERT_EQ(logits.size(), 2u);
    EXPECT_FLOAT_EQ(logits[0][4], 1.0f / (1.0f + std::exp(-1.5f)));
    EXPECT_EQ(logits[0][5], 5.0f);
    EXPECT_FLOAT_EQ(logits[1][4], 1.0f / (1.0f + std::exp(-0.6f)));
    EXPECT_EQ(logits[1][5], 0.0f);
}

TEST(NanoDet, RefusalsAreLogged) {
    // The lambdas build zero-filled maps of a chosen anchor count; 33 versus 32 columns is all
    // that tells a class map from a distance map here.
    auto cls = [](int anchors) {
        return floatTensor("c", {1, anchors, 33}, std::vector<float>(anchors * 33));
    };
    auto dist = [](int anchors) {
        return floatTensor("d", {1, anchors, 32}, std::vector<float>(anchors * 32));
    };
    // Format A is a single tensor of rows; format B is per-level cls/dist pairs, which need at
    // least two levels, a matching distance map for each class map, and square anchor counts, so 3
    // anchors is refused.
    expectRefusals(
        {
            {"empty", {}, "Warning! [NanoDet] No input tensors.\n"},
            {"format A int",
             {int32Tensor("o", {1}, {1})},
             "Warning! [NanoDet] Format A tensor is not FLOAT.\n"},
            {"format A rank 4",
             {floatTensor("o", {1, 1, 1, 33}, std::vector<float>(33))},
             "Warning! [NanoDet] Format A: unexpected rank 4.\n"},
            {"format A 32 columns",
             {floatTensor("o", {1, 2100, 32}, std::vector<float>(2100 * 32))},
             "Warning! [NanoDet] Format A: last_dim 32 too small.\n"},
            {"format A 2101 anchors",
             {floatTensor("o", {1, 2101, 112}, std::vector<float>(2101 * 112))},
             "Warning! [NanoDet] Format A: cannot match N=2101 to a known input-size/stride "
             "configuration.\n"},
            {"format B without distances",
             {cls(4), cls(1)},
             "Warning! [NanoDet] Format B: no matching cls/dist tensor pairs found.\n"},
            {"format B one level of few classes",
             {floatTensor("x", {1, 4, 31}, std::vector<float>(124)), dist(4)},
             "Warning! [NanoDet] Format B: need at least 2 stride levels.\n"},
            {"format B unpaired",
             {cls(4), dist(4), cls(1), dist(9)},
             "Warning! [NanoDet] Format B: no dist tensor for num_anchors=1.\n"},
            {"format B one level",
             {cls(4), dist(4)},
             "Warning! [NanoDet] Format B: need at least 2 stride levels.\n"},
            {"format B not square",
             {cls(4), dist(4), cls(3), dist(3)},
             "Warning! [NanoDet] Format B: num_anchors=3 is not a perfect square.\n"},
        },
        [](const Tensors* raw) { return decodeNanoDetOutput(raw, 0.25f, 0.45f); });
}

// ---- EfficientDet

TEST(EfficientDet, CountValueLimitsTheRowsAndClassesStartAtOne) {
    // All scores are 0.9 and every box is kept; the class values trace as 1 → 0, 0 → 0, 2.9 → 1
    // and 18 → 17, so one is subtracted after truncation and a raw 0 still gives class 0.
    std::vector<float> classes(100, 18.0f);
    classes[0] = 1.0f;
    classes[1] = 0.0f;
    classes[2] = 2.9f;
    const std::vector<float> boxes = cornerFractions(100, 5, true);
    TensorsPtr set = makeSet({floatTensor("detection_boxes", {1, 100, 4}, boxes),
                              floatTensor("detection_scores", {1, 100}, std::vector<float>(100, 0.9f)),
                              floatTensor("detection_classes", {1, 100}, classes),
                              floatTensor("num_detections", {1}, {7.9f})});
    const reference::Rows rows = decodedRows(decodeEfficientDetOutput(set.get(), 0.5f, 512, 256).get());
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[0][5], 0.0f);
    EXPECT_EQ(rows[1][5], 0.0f);
    EXPECT_EQ(rows[2][5], 1.0f);
    EXPECT_EQ(rows[3][5], 17.0f);
    // The y-first input comes out x-first: column 0 is xmin times the width 512, column 1 is ymin
    // times the height 256.
    EXPECT_EQ(rows[0][0], boxes[1] * 512);
    EXPECT_EQ(rows[0][1], boxes[0] * 256);
}

TEST(EfficientDet, MatchesTheReference) {
    const int count = 100;
    const std::vector<float> boxes = cornerFractions(count, 8, true);
    const std::vector<float> scores = uniformValues(count, 0.0f, 1.0f, 9);
    const std::vector<float> classes = uniformValues(count, 0.0f, 90.0f, 10);
    const reference::Rows expected =
        reference::efficientDet(boxes.data(), scores.data(), classes.data(), count, 0.5f, 640, 480);
    ASSERT_FALSE(expected.empty());
    // A count of 250 exceeds the 100 rows, and the rows must match the reference whether the count
    // tensor is named num_det or something unrelated.
    for (const char* countName : {"num_det", "something"}) {
        TensorsPtr set =
            makeSet({floatTensor("scores", {count}, scores), floatTensor("boxes", {count, 4}, boxes),
                     floatTensor("classes", {count}, classes), floatTensor(countName, {1}, {250.0f})});
        expectRowsEqual(decodedRows(decodeEfficientDetOutput(set.get(), 0.5f, 640, 480).get()), expected);
    }
}

TEST(EfficientDet, RefusalsAreLogged) {
    const TensorSpec boxes = floatTensor("boxes", {2, 4}, std::vector<float>(8));
    const TensorSpec scores = floatTensor("scores", {2}, {0.9f, 0.9f});
    const TensorSpec classes = floatTensor("classes", {2}, {1, 2});
    // As with SSD, the two scores set the row count: 2 rows need 8 box values and 2 class values,
    // and a negative or NaN count is refused rather than clamped.
    expectRefusals(
        {
            {"missing classes",
             {boxes, scores},
             "Warning! [EfficientDet] Could not locate required tensors (boxes=0, scores=1, classes=-1).\n"},
            {"int classes",
             {boxes, scores, int32Tensor("classes", {2}, {1, 2})},
             "Warning! [EfficientDet] One or more tensors are not FLOAT.\n"},
            {"scores rank 3",
             {boxes, floatTensor("scores", {1, 1, 2}, {0.9f, 0.9f}), classes},
             "Warning! [EfficientDet] Unexpected scores rank 3.\n"},
            {"negative count",
             {boxes, scores, classes, floatTensor("num_detections", {1}, {-1.0f})},
             "Warning! [EfficientDet] Invalid detection count -1.\n"},
            {"nan count",
             {boxes, scores, classes, floatTensor("num_detections", {1}, {NAN})},
             "Warning! [EfficientDet] Invalid detection count nan.\n"},
            {"short boxes",
             {floatTensor("boxes", {1, 4}, std::vector<float>(4)), scores, classes},
             "Warning! [EfficientDet] Boxes tensor 'boxes' holds 4 values, 8 needed.\n"},
            {"short classes",
             {boxes, scores, floatTensor("classes", {1}, {1})},
             "Warning! [EfficientDet] Classes tensor 'classes' holds 1 values, 2 needed.\n"},
        },
        [](const Tensors* raw) { return decodeEfficientDetOutput(raw, 0.25f, 640, 640); });
}

TEST(EfficientDet, IntegerCountTensorIsIgnored) {
    // An int32 count of 1 would cut the output to one row; both rows come back, so only a float
    // count tensor is read.
    TensorsPtr set = makeSet({floatTensor("boxes", {2, 4}, std::vector<float>(8)),
                              floatTensor("scores", {2}, {0.9f, 0.9f}), floatTensor("classes", {2}, {1, 2}),
                              int32Tensor("num_detections", {1}, {1})});
    EXPECT_EQ(decodedRows(decodeEfficientDetOutput(set.get(), 0.5f, 10, 10).get()).size(), 2u);
}

// ---- RT-DETR

TEST(RtDetr, KeepsTheConfidentQueryClassPairsHighestFirst) {
    const synthetic::DetrOutput output = synthetic::rtDetrOutput(300, 80, 40, 12);
    const reference::Rows expected =
        reference::rtDetr(output.logits.data(), output.boxes.data(), 300, 80, 0.5f, 640, 640);
    // At least 20 reference rows, so the comparison covers many query-class pairs and their
    // ordering.
    ASSERT_GE(expected.size(), 20u);
    // Named and batched, unbatched with another naming and swapped order, then meaningless names a
    // and b that only shapes can identify.
    const std::vector<std::vector<TensorSpec>> layouts = {
        {floatTensor("pred_boxes", {1, 300, 4}, output.boxes),
         floatTensor("pred_logits", {1, 300, 80}, output.logits)},
        {floatTensor("logits", {300, 80}, output.logits), floatTensor("boxes", {300, 4}, output.boxes)},
        {floatTensor("a", {1, 300, 80}, output.logits), floatTensor("b", {1, 300, 4}, output.boxes)},
    };
    for (const auto& layout : layouts) {
        TensorsPtr set = makeSet(layout);
        expectRowsEqual(decodedRows(decodeRtDetrOutput(set.get(), 0.5f, 640, 640).get()), expected, 1e-4f);
    }
}

TEST(RtDetr, LastClassColumnCompetes) {
    // The highest logit, 4.0, sits in the last of the three columns, so the class search must
    // include column 2.
    TensorsPtr set = makeSet({floatTensor("logits", {1, 3}, {0.0f, 1.0f, 4.0f}),
                              floatTensor("boxes", {1, 4}, {0.5f, 0.5f, 0.2f, 0.2f})});
    const reference::Rows rows = decodedRows(decodeRtDetrOutput(set.get(), 0.5f, 100, 100).get());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][5], 2.0f);
}

TEST(RtDetr, ShapeScanReplacesANameMatch) {
    // "boxes" is found by name; the logits are missing, so the scan runs and its later [1, Q, 4] wins.
    TensorsPtr set = makeSet({floatTensor("boxes", {1, 1, 4}, {0.1f, 0.1f, 0.1f, 0.1f}),
                              floatTensor("x", {1, 1, 6}, {9, 0, 0, 0, 0, 0}),
                              floatTensor("y", {1, 1, 4}, {0.5f, 0.5f, 0.2f, 0.2f})});
    // The named box has centre 0.1 and size 0.1, giving a left edge of (0.1 - 0.05) × 100 = 5; the
    // scanned one has centre 0.5 and size 0.2, giving (0.5 - 0.1) × 100 = 40, which the check
    // below expects.
    const reference::Rows rows = decodedRows(decodeRtDetrOutput(set.get(), 0.5f, 100, 100).get());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FLOAT_EQ(rows[0][0], 40.0f);
}

TEST(RtDetr, RefusalsAreLogged) {
    // Two logit rows need 2 × 4 = 8 box values, while the short-boxes case gives 4.
    expectRefusals(
        {
            {"empty", {}, "Warning! [RT-DETR] Could not identify a logits/boxes pair.\n"},
            {"logits rank 4",
             {floatTensor("logits", {1, 1, 1, 5}, std::vector<float>(5)),
              floatTensor("boxes", {1, 4}, std::vector<float>(4))},
             "Warning! [RT-DETR] Unexpected logits rank 4.\n"},
            {"int boxes",
             {floatTensor("logits", {1, 5}, std::vector<float>(5)),
              int32Tensor("boxes", {1, 4}, {0, 0, 1, 1})},
             "Warning! [RT-DETR] logits or boxes tensor is not FLOAT.\n"},
            {"short boxes",
             {floatTensor("logits", {2, 5}, std::vector<float>(10)),
              floatTensor("boxes", {1, 4}, std::vector<float>(4))},
             "Warning! [RT-DETR] Boxes tensor 'boxes' holds 4 values, 8 needed.\n"},
        },
        [](const Tensors* raw) { return decodeRtDetrOutput(raw, 0.25f, 640, 640); });
}

// ---- RF-DETR

TEST(RfDetr, LabelsAreReadInTheirOwnType) {
    const int count = 300;
    const std::vector<float> scores = uniformValues(count, 0.0f, 1.0f, 13);
    const std::vector<float> boxes = cornerFractions(count, 14, false);
    std::vector<int64_t> labels64;
    std::vector<int32_t> labels32;
    std::vector<float> labelsF;
    // One label sequence held as int64, int32 and float; the reference reads the float copy, so
    // every layout must decode to the same rows.
    for (int i = 0; i < count; ++i) {
        labels64.push_back(i % 91);
        labels32.push_back(i % 91);
        labelsF.push_back(static_cast<float>(i % 91));
    }
    const reference::Rows expected =
        reference::rfDetr(scores.data(), boxes.data(), labelsF.data(), count, 0.5f, 576, 432);
    ASSERT_FALSE(expected.empty());
    // Each layout changes names, batch rank and position together with the label type, so labels
    // must be read by their own type wherever they sit.
    const std::vector<std::vector<TensorSpec>> layouts = {
        {floatTensor("scores", {1, count}, scores), floatTensor("boxes", {1, count, 4}, boxes),
         int64Tensor("labels", {1, count}, labels64)},
        {int32Tensor("pred_labels", {count}, labels32), floatTensor("score", {count}, scores),
         floatTensor("box", {count, 4}, boxes)},
        {floatTensor("label", {count}, labelsF), floatTensor("scores", {count}, scores),
         floatTensor("pred_boxes", {count, 4}, boxes)},
    };
    for (const auto& layout : layouts) {
        TensorsPtr set = makeSet(layout);
        expectRowsEqual(decodedRows(decodeRfDetrOutput(set.get(), 0.5f, 576, 432).get()), expected);
    }
}

TEST(RfDetr, RefusalsAreLogged) {
    const TensorSpec scores = floatTensor("scores", {2}, {0.9f, 0.9f});
    const TensorSpec boxes = floatTensor("boxes", {2, 4}, std::vector<float>(8));
    const TensorSpec labels = int64Tensor("labels", {2}, {1, 2});
    // Labels must be an integer or float type the decoder knows: uint8 is refused, and two scores
    // need two labels.
    expectRefusals(
        {
            {"empty",
             {},
             "Warning! [RF-DETR] Could not locate all required tensors (scores=-1, boxes=-1, labels=-1).\n"},
            {"no labels",
             {scores, boxes},
             "Warning! [RF-DETR] Could not locate all required tensors (scores=0, boxes=1, labels=-1).\n"},
            {"int scores",
             {int32Tensor("scores", {2}, {1, 1}), boxes, labels},
             "Warning! [RF-DETR] scores or boxes tensor is not FLOAT.\n"},
            {"uint8 labels",
             {scores, boxes, uint8Tensor("labels", {2}, {1, 2})},
             "Warning! [RF-DETR] Unsupported labels dtype 2.\n"},
            {"scores rank 2 batch 2",
             {floatTensor("scores", {2, 1}, {0.9f, 0.9f}), boxes, labels},
             "Warning! [RF-DETR] Unexpected scores rank 2.\n"},
            {"short labels",
             {scores, boxes, int64Tensor("labels", {1}, {1})},
             "Warning! [RF-DETR] Labels tensor 'labels' holds 1 values, 2 needed.\n"},
        },
        [](const Tensors* raw) { return decodeRfDetrOutput(raw, 0.25f, 640, 640); });
}

// ---- shared rules

TEST(NormalisedDecoders, ImageSizeIsRequired) {
    struct Case {
        const char* tag;
        std::function<TensorsPtr(int, int)> decode;
    };
    // An empty set: the size warning must still be logged, so the size check does not wait for any
    // tensor to be found. NanoDet is absent because it takes no image size.
    TensorsPtr empty = makeSet({});
    const Case cases[] = {
        {"EfficientDet", [&](int w, int h) { return decodeEfficientDetOutput(empty.get(), 0.25f, w, h); }},
        {"RT-DETR", [&](int w, int h) { return decodeRtDetrOutput(empty.get(), 0.25f, w, h); }},
        {"RF-DETR", [&](int w, int h) { return decodeRfDetrOutput(empty.get(), 0.25f, w, h); }},
        {"SSD", [&](int w, int h) { return decodeSsdOutput(empty.get(), 0.25f, 0.45f, w, h); }},
    };
    for (const Case& c : cases) {
        LogCapture log;
        // A height of 0 alone is enough to refuse.
        EXPECT_EQ(c.decode(640, 0)->count, 0);
        EXPECT_TRUE(
            logged(log, std::string("Warning! [") + c.tag +
                            "] image_width and image_height must be set to scale normalized coordinates to "
                            "model input pixel space.\n"))
            << c.tag;
    }
}

TEST(NormalisedDecoders, ScoreEqualToTheThresholdIsKeptByAllFive) {
    const float threshold = 0.75f;
    struct Case {
        const char* family;
        std::vector<TensorSpec> specs;
        std::function<TensorsPtr(const Tensors*)> decode;
    };
    // Format A of 2100 rows with only cell 0, class 0 set; every value lies in [0, 1], so the 0.75
    // is used as a probability and compared as it is.
    std::vector<float> nanoData(2100 * 112, 0.0f);
    nanoData[0] = threshold;
    // Each family gets one candidate scoring exactly its threshold, 0.75 for all but RT-DETR at
    // 0.5, and must keep it, so every comparison is greater-or-equal.
    const Case cases[] = {
        {"SSD",
         {floatTensor("boxes", {1, 4}, {0, 0, 1, 1}), floatTensor("scores", {1, 2}, {0.1f, threshold})},
         [](const Tensors* raw) { return decodeSsdOutput(raw, 0.75f, 0.45f, 10, 10); }},
        {"NanoDet",
         {floatTensor("out", {1, 2100, 112}, nanoData)},
         [](const Tensors* raw) { return decodeNanoDetOutput(raw, 0.75f, 0.45f); }},
        {"EfficientDet",
         {floatTensor("boxes", {1, 4}, {0, 0, 1, 1}), floatTensor("scores", {1}, {threshold}),
          floatTensor("classes", {1}, {1})},
         [](const Tensors* raw) { return decodeEfficientDetOutput(raw, 0.75f, 10, 10); }},
        // Two equal logits give probabilities of exactly 0.5.
        {"RT-DETR",
         {floatTensor("logits", {1, 2}, {1.0f, 1.0f}),
          floatTensor("boxes", {1, 4}, {0.5f, 0.5f, 0.1f, 0.1f})},
         [](const Tensors* raw) { return decodeRtDetrOutput(raw, 0.5f, 10, 10); }},
        {"RF-DETR",
         {floatTensor("scores", {1}, {threshold}), floatTensor("boxes", {1, 4}, {0, 0, 1, 1}),
          int64Tensor("labels", {1}, {4})},
         [](const Tensors* raw) { return decodeRfDetrOutput(raw, 0.75f, 10, 10); }},
    };
    for (const Case& c : cases) {
        TensorsPtr set = makeSet(c.specs);
        EXPECT_EQ(decodedRows(c.decode(set.get()).get()).size(), 1u) << c.family;
    }
}

}  // namespace
