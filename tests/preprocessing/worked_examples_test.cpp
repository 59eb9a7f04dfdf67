// The worked examples of frame conversion: crop, scale and placement with their exact sampled
// indices, checked on the geometry and on the converted pixels of both roads.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "corvane/frame_conversion/vekai_video_frame_rows.h"
#include "corvane/vekai_video_frame.h"
#include "test_frame.h"
#include "test_reference.h"

namespace {

using namespace preprocessing_test;
using vekai::CropBox;
using vekai::ResizingMethod;
using vekai::VideoFrame;

// Crop of the whole frame as left, top, right, bottom fractions.
constexpr CropBox kWholeFrame{0, 0, 1, 1};
// Distinct normalisation per channel, so that padding and image values cannot be confused.
constexpr std::array<float, 3> kMeans{10, 20, 30};
constexpr std::array<float, 3> kVars{2, 4, 8};
// What normalised gives for 0 in every channel with kMeans and kVars: −10/2, −20/4, −30/8; padded
// outputs are expected to hold these values.
constexpr RgbValue kPadding{-5.0f, -5.0f, -3.75f};

vek::sdk::Ptr<TestFrame> randomFrame(int width, int height, uint32_t seed) {
    // Random content per seed, so each test samples distinct values.
    vek::sdk::Ptr<TestFrame> frame(new TestFrame(width, height));
    frame->fillRandom(seed);
    return frame;
}

void expectPixel(const RgbValue& actual, const RgbValue& expected, const char* where, int row, int column) {
    // Exact equality: both roads must give the very value the reference computes, with no
    // tolerance.
    EXPECT_EQ(actual.r, expected.r) << where << " row " << row << " column " << column;
    EXPECT_EQ(actual.g, expected.g) << where << " row " << row << " column " << column;
    EXPECT_EQ(actual.b, expected.b) << where << " row " << row << " column " << column;
}

// Both roads give, at (row, column), either padding or the frame pixel the geometry names.
void expectSampling(const TestFrame& frame, int width, int height, const CropBox& crop, ResizingMethod method,
                    const std::vector<std::pair<int, int>>& rows,
                    const std::vector<std::pair<int, int>>& columns) {
    // The two-step road builds a VideoFrame from the frame and then calls processImage, so both
    // roads are held to one expectation in both layouts.
    for (ImageOrder order : {ImageOrder::Planar, ImageOrder::Interleaved}) {
        const std::vector<uint8_t> direct =
            VideoFrame::directPreprocess(frame, order, width, height, 3, crop, method, kMeans, kVars);
        const std::vector<uint8_t> twoStep =
            VideoFrame(frame, ImageOrder::Planar)
                .processImage(width, height, 3, order, crop, method, kMeans, kVars);
        // Each pair is (output index, source index) with −1 for padding; every listed row is
        // checked against every listed column, and a pixel is padding if either source index is
        // negative.
        for (const auto& [row, sourceRow] : rows) {
            for (const auto& [column, sourceColumn] : columns) {
                const RgbValue expected =
                    sourceRow < 0 || sourceColumn < 0
                        ? kPadding
                        : normalised(frameRgb(frame, sourceRow, sourceColumn), kMeans, kVars);
                expectPixel(floatPixel(direct, width, height, order, row, column), expected, "direct", row,
                            column);
                expectPixel(floatPixel(twoStep, width, height, order, row, column), expected, "two-step", row,
                            column);
            }
        }
    }
}

TEST(WorkedExamples, LetterboxIntoTallerTargetPadsTopAndBottom) {
    const vekai::SamplingGeometry geometry =
        vekai::samplingGeometry(640, 480, 640, 640, kWholeFrame, ResizingMethod::Letterbox);
    // The width already fits, so the scale is 1; the 160 spare rows split into 80 above and 80
    // below, so rows 80..559 map to source rows 0..479.
    EXPECT_EQ(geometry.placement.scaledWidth, 640);
    EXPECT_EQ(geometry.placement.scaledHeight, 480);
    EXPECT_EQ(geometry.placement.left, 0);
    EXPECT_EQ(geometry.placement.top, 80);
    for (int row = 0; row < 640; ++row) {
        const int expected = row < 80 || row >= 560 ? -1 : row - 80;
        ASSERT_EQ(geometry.sourceRow(row), expected) << "row " << row;
    }

    const auto frame = randomFrame(640, 480, 1);
    expectSampling(*frame, 640, 640, kWholeFrame, ResizingMethod::Letterbox,
                   {{0, -1}, {79, -1}, {80, 0}, {81, 1}, {559, 479}, {560, -1}, {639, -1}},
                   {{0, 0}, {1, 1}, {317, 317}, {639, 639}});
}

TEST(WorkedExamples, CropCutsBothSidesAndNeverPads) {
    const vekai::SamplingGeometry geometry =
        vekai::samplingGeometry(640, 480, 320, 320, kWholeFrame, ResizingMethod::Crop);
    // The expected numbers fit a scale of 320/480 = 2/3: 640 × 2/3 = 426.7 truncates to 426, and
    // (320 − 426) / 2 = −53 shifts it so 53 scaled columns fall off the left.
    EXPECT_EQ(geometry.placement.scaledWidth, 426);
    EXPECT_EQ(geometry.placement.scaledHeight, 320);
    EXPECT_EQ(geometry.placement.left, -53);
    EXPECT_EQ(geometry.placement.top, 0);
    // These fit trunc((output − left) / scale): (0 + 53) × 1.5 = 79.5 gives 79 and (319 + 53) ×
    // 1.5 = 558.
    EXPECT_EQ(geometry.columnMap.front(), 79);
    EXPECT_EQ(geometry.columnMap.back(), 558);
    for (int column = 0; column < 320; ++column) {
        ASSERT_GE(geometry.columnMap[static_cast<size_t>(column)], 0) << "column " << column;
    }
    for (int row = 0; row < 320; ++row) {
        ASSERT_GE(geometry.sourceRow(row), 0) << "row " << row;
    }

    const auto frame = randomFrame(640, 480, 2);
    // Rows follow the same rule with top 0: 2 × 1.5 = 3, and 319 × 1.5 = 478.5 gives 478.
    expectSampling(*frame, 320, 320, kWholeFrame, ResizingMethod::Crop, {{0, 0}, {1, 1}, {2, 3}, {319, 478}},
                   {{0, 79}, {319, 558}});
}

TEST(WorkedExamples, LetterboxIntoWiderTargetSamplesTheFirstColumnJustBeforeTheImage) {
    const vekai::SamplingGeometry geometry =
        vekai::samplingGeometry(100, 100, 300, 200, kWholeFrame, ResizingMethod::Letterbox);
    // The height limits the scale to 2, giving 200×200 with 50 padding columns on each side of the
    // 300-wide target.
    EXPECT_EQ(geometry.placement.scaledWidth, 200);
    EXPECT_EQ(geometry.placement.scaledHeight, 200);
    EXPECT_EQ(geometry.placement.left, 50);
    EXPECT_EQ(geometry.placement.top, 0);
    // Source column is trunc((column − 50) / 2); truncation toward zero makes column 49 read
    // column 0 although it lies left of the placement, while column 48 gives −1 and column 250
    // gives 100, both padding.
    for (int column = 0; column < 300; ++column) {
        int expected = -1;
        if (column == 49) {
            expected = 0;  // trunc(-0.5) is 0
        } else if (column >= 50 && column < 250) {
            expected = (column - 50) / 2;
        }
        ASSERT_EQ(geometry.columnMap[static_cast<size_t>(column)], expected) << "column " << column;
    }

    const auto frame = randomFrame(100, 100, 3);
    // Row 1 reads (1 − 0) / 2 = 0.5, truncated to 0, and column 51 likewise reads 0.
    expectSampling(*frame, 300, 200, kWholeFrame, ResizingMethod::Letterbox, {{0, 0}, {1, 0}, {199, 99}},
                   {{0, -1}, {48, -1}, {49, 0}, {50, 0}, {51, 0}, {52, 1}, {249, 99}, {250, -1}, {299, -1}});
}

TEST(WorkedExamples, StretchNeverPads) {
    struct Case {
        int sourceWidth, sourceHeight, width, height;
        CropBox crop;
    };
    const Case cases[] = {
        {640, 480, 640, 640, kWholeFrame},
        {640, 480, 100, 37, kWholeFrame},
        {17, 9, 300, 200, kWholeFrame},
        {100, 100, 7, 300, kWholeFrame},
        {640, 480, 64, 64, {0.1f, 0.2f, 0.3f, 0.9f}},
    };
    for (const Case& c : cases) {
        // A ResizingMethod value outside the named ones is expected to behave as Stretch: full
        // target size and no padding.
        for (ResizingMethod method : {ResizingMethod::Stretch, static_cast<ResizingMethod>(5)}) {
            const vekai::SamplingGeometry geometry =
                vekai::samplingGeometry(c.sourceWidth, c.sourceHeight, c.width, c.height, c.crop, method);
            // Each axis is scaled to its own target size, so even 17×9 into 300×200 or 100×100
            // into 7×300 fills every row and column.
            EXPECT_EQ(geometry.placement.scaledWidth, c.width);
            EXPECT_EQ(geometry.placement.scaledHeight, c.height);
            for (int column = 0; column < c.width; ++column) {
                ASSERT_GE(geometry.columnMap[static_cast<size_t>(column)], 0)
                    << c.width << " column " << column;
            }
            for (int row = 0; row < c.height; ++row) {
                ASSERT_GE(geometry.sourceRow(row), 0) << c.height << " row " << row;
            }
        }
    }
}

TEST(WorkedExamples, CropWithRightEdgeLeftOfLeftEdgeIsOneColumnWide) {
    // Right edge 0.4 is left of left edge 0.6: x is 60 and the width falls back to 1, while the
    // rows, 0.1 and 0.9 of 50, give y 5 and height 40.
    const vekai::CropRegion region = vekai::cropRegion(100, 50, {0.6f, 0.1f, 0.4f, 0.9f});
    EXPECT_EQ(region.x, 60);
    EXPECT_EQ(region.width, 1);
    EXPECT_EQ(region.y, 5);
    EXPECT_EQ(region.height, 40);

    const auto frame = randomFrame(100, 50, 4);
    // Stretching 40 rows into 5 steps 8 rows at a time: output row 4 is 5 + 4 × 8 = 37; every
    // column reads the single column 60.
    expectSampling(*frame, 9, 5, {0.6f, 0.1f, 0.4f, 0.9f}, ResizingMethod::Stretch, {{0, 5}, {4, 37}},
                   {{0, 60}, {4, 60}, {8, 60}});
}

TEST(WorkedExamples, PointCropSamplesOnePixelForTheWholeOutput) {
    const CropBox point{0.5f, 0.5f, 0.5f, 0.5f};
    // Left equals right and top equals bottom, so the region shrinks to one pixel at (50, 25),
    // half of 100 and of 50.
    const vekai::CropRegion region = vekai::cropRegion(100, 50, point);
    EXPECT_EQ(region.x, 50);
    EXPECT_EQ(region.y, 25);
    EXPECT_EQ(region.width, 1);
    EXPECT_EQ(region.height, 1);

    const auto frame = randomFrame(100, 50, 5);
    std::vector<std::pair<int, int>> rows;
    std::vector<std::pair<int, int>> columns;
    for (int i = 0; i < 11; ++i) {
        rows.emplace_back(i, 25);
        columns.emplace_back(i, 50);
    }
    // All three methods must give pixel (25, 50) everywhere, with no padding, for an 11×11 output
    // of a 1×1 region.
    expectSampling(*frame, 11, 11, point, ResizingMethod::Stretch, rows, columns);
    expectSampling(*frame, 11, 11, point, ResizingMethod::Letterbox, rows, columns);
    expectSampling(*frame, 11, 11, point, ResizingMethod::Crop, rows, columns);
}

TEST(WorkedExamples, CropsOutsideTheFrameAreClamped) {
    struct Case {
        CropBox crop;
        vekai::CropRegion expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float huge = 1e30f;
    // The region stays within the 100×50 frame and at least 1×1: boxes past the right or bottom
    // collapse onto the last column 99 or row 49, boxes before the top left onto (0, 0), and NaN
    // edges give 1×1 at the origin.
    const Case cases[] = {
        {{-0.5f, -0.2f, 1.5f, 1.3f}, {0, 0, 100, 50}}, {{1.5f, 1.5f, 2.0f, 2.0f}, {99, 49, 1, 1}},
        {{-2.0f, -2.0f, -1.0f, -1.0f}, {0, 0, 1, 1}},  {{huge, -huge, huge, huge}, {99, 0, 1, 50}},
        {{nan, nan, nan, nan}, {0, 0, 1, 1}},
    };
    for (const Case& c : cases) {
        const vekai::CropRegion region = vekai::cropRegion(100, 50, c.crop);
        EXPECT_EQ(region.x, c.expected.x) << c.crop[0];
        EXPECT_EQ(region.y, c.expected.y) << c.crop[1];
        EXPECT_EQ(region.width, c.expected.width) << c.crop[2];
        EXPECT_EQ(region.height, c.expected.height) << c.crop[3];
    }
}

// A crop so flat that its letterboxed height truncates to 0 rows leaves only padding.
TEST(WorkedExamples, ScaledSizeOfZeroGivesPaddingOnly) {
    // The expected zero fits a scale of 1/1000 from the width: 2 rows × 1/1000 truncates to 0, so
    // no output row has a source row.
    const vekai::SamplingGeometry geometry =
        vekai::samplingGeometry(1000, 2, 1, 1, kWholeFrame, ResizingMethod::Letterbox);
    EXPECT_EQ(geometry.placement.scaledHeight, 0);
    EXPECT_EQ(geometry.sourceRow(0), -1);

    const auto frame = randomFrame(1000, 2, 6);
    // With no image rows left, the single output pixel must hold kPadding in both roads and
    // layouts.
    expectSampling(*frame, 1, 1, kWholeFrame, ResizingMethod::Letterbox, {{0, -1}}, {{0, -1}});
}

}  // namespace
