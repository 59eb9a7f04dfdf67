// The AVX2 row routines against the scalar reference on the same random frames: bytes identical,
// floats within the last bit, for odd sizes, every resizing method, both layouts, one and three
// channels, and blocks of 8 columns that mix padding and image.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "corvane/frame_conversion/vekai_video_frame_rows.h"
#include "corvane/vekai_video_frame.h"
#include "test_frame.h"
#include "test_reference.h"

namespace {

using namespace preprocessing_test;
using vekai::ChannelValues;
using vekai::CropBox;
using vekai::ResizingMethod;
using vekai::SimdLevel;
using vekai::VideoFrame;

// One source frame for compareAll: its size, the lineSlack passed to TestFrame, and whether the
// guard sits before or after the planes.
struct FrameCase {
    int width;
    int height;
    int lineSlack;
    Guard guard;
};

// Output size asked of both SIMD levels; widths below 8 leave no full block of 8 columns.
struct Target {
    int width;
    int height;
};

// Whether some block of 8 columns holds both padding and image columns.
bool mixesPaddingAndImage(const std::vector<int32_t>& columnMap) {
    // Only whole blocks starting at multiples of 8 are checked, so a trailing partial block never
    // counts; with 300 columns, blocks up to column 295 are checked and columns 296..299 are
    // skipped. Negative entries are padding columns.
    for (size_t start = 0; start + 8 <= columnMap.size(); start += 8) {
        int padding = 0;
        for (size_t i = start; i < start + 8; ++i) {
            padding += columnMap[i] < 0 ? 1 : 0;
        }
        if (padding > 0 && padding < 8) {
            return true;
        }
    }
    return false;
}

// The loads per block the AVX2 routines plan for a case; 0 means they gather.
std::pair<int32_t, int32_t> plannedWindows(int frameWidth, int frameHeight, int width, int height,
                                           const CropBox& crop, ResizingMethod method) {
    // Fills a FrameSampling from the case and lets planBlockWindows choose the loads; only the two
    // resulting counts are returned.
    vekai::FrameSampling sampling;
    sampling.frameWidth = frameWidth;
    sampling.frameHeight = frameHeight;
    sampling.outputWidth = width;
    sampling.outputHeight = height;
    sampling.geometry = vekai::samplingGeometry(frameWidth, frameHeight, width, height, crop, method);
    sampling.planBlockWindows();
    return {sampling.lumaWindows, sampling.chromaWindows};
}

class SimdEquivalence : public ::testing::Test {
protected:
    void SetUp() override {
        // Without AVX2 every test here is skipped, so SimdLevel::Avx2 is only requested on
        // processors that have it; PublicOperationsUseTheFastestLevel relies on this when it
        // expects Avx2 as the best level.
        if (!vekai::cpuHasAVX2()) {
            GTEST_SKIP() << "this processor has no AVX2";
        }
    }

    // Compares scalar and AVX2 results for every method, layout, channel count and crop.
    void compareAll(const FrameCase& f, const std::vector<Target>& targets, const std::vector<CropBox>& crops,
                    uint32_t seed) {
        // One random frame per case, shared by every target, crop and method below; the seed keeps
        // failures reproducible.
        vek::sdk::Ptr<TestFrame> frame(new TestFrame(f.width, f.height, f.lineSlack, f.guard));
        frame->fillRandom(seed);
        // Per-channel means and vars for the float road only; the byte road takes none.
        const ChannelValues means{0.485f * 255, 0.456f * 255, 0.406f * 255};
        const ChannelValues vars{0.229f * 255, 0.224f * 255, 0.225f * 255};
        for (const Target& t : targets) {
            for (const CropBox& crop : crops) {
                // Resizing methods 0 to 3, looped by number so the failure text can print them.
                for (int method = 0; method < 4; ++method) {
                    const std::string where = std::to_string(f.width) + "x" + std::to_string(f.height) +
                                              " to " + std::to_string(t.width) + "x" +
                                              std::to_string(t.height) + " method " + std::to_string(method) +
                                              " crop " + std::to_string(crop[0]) + "," +
                                              std::to_string(crop[2]);
                    // Plans are recorded only for targets at least one full block of 8 columns
                    // wide; planned collects them across every compareAll call of the test.
                    if (t.width >= 8) {
                        planned.insert(plannedWindows(f.width, f.height, t.width, t.height, crop,
                                                      static_cast<ResizingMethod>(method)));
                    }
                    // A failed ASSERT in either helper only leaves that helper, so the loops carry
                    // on; the tests stop after the whole compareAll by checking HasFatalFailure.
                    compareFloats(*frame, t, crop, static_cast<ResizingMethod>(method), means, vars, where);
                    compareBytes(*frame, t, crop, static_cast<ResizingMethod>(method), where);
                }
            }
        }
    }

    void compareFloats(const TestFrame& frame, const Target& t, const CropBox& crop, ResizingMethod method,
                       const ChannelValues& means, const ChannelValues& vars, const std::string& where) {
        // Both layouts and both channel counts reuse the same frame, crop and method, so each call
        // makes four pairs of conversions.
        for (ImageOrder order : {ImageOrder::Planar, ImageOrder::Interleaved}) {
            for (int channels : {1, 3}) {
                const size_t count = static_cast<size_t>(t.width * t.height * channels);
                // Different fill values in the two buffers make any element left unwritten by
                // either road differ by far more than 1 ulp, so skipped outputs fail instead of
                // passing as equal leftovers.
                std::vector<float> scalar(count, -7.0f);
                std::vector<float> avx2(count, 7.0f);
                VideoFrame::directPreprocessInto(frame, order, t.width, t.height, channels, crop, method,
                                                 means, vars, scalar.data(), SimdLevel::Scalar);
                VideoFrame::directPreprocessInto(frame, order, t.width, t.height, channels, crop, method,
                                                 means, vars, avx2.data(), SimdLevel::Avx2);
                for (size_t i = 0; i < count; ++i) {
                    // Floats may differ in the last bit only; the first mismatch ends the
                    // comparison for this case and reports its index.
                    ASSERT_LE(ulpDistance(scalar[i], avx2[i]), 1u)
                        << where << " order " << order << " channels " << channels << " index " << i << ": "
                        << scalar[i] << " vs " << avx2[i];
                }
            }
        }
    }

    void compareBytes(const TestFrame& frame, const Target& t, const CropBox& crop, ResizingMethod method,
                      const std::string& where) {
        // The byte road takes no layout or channel count and is sized for three bytes per output
        // pixel.
        const size_t count = static_cast<size_t>(t.width * t.height * 3);
        // As with the floats, distinct fills expose bytes that neither road writes.
        std::vector<uint8_t> scalar(count, 0x5A);
        std::vector<uint8_t> avx2(count, 0xA5);
        VideoFrame::directPreprocessUint8Into(frame, t.width, t.height, crop, method, scalar.data(),
                                              SimdLevel::Scalar);
        VideoFrame::directPreprocessUint8Into(frame, t.width, t.height, crop, method, avx2.data(),
                                              SimdLevel::Avx2);
        // Bytes must match exactly, element for element.
        ASSERT_EQ(scalar, avx2) << where;
    }

    // Every plan the comparisons went through: (luma loads, chroma loads) per block.
    std::set<std::pair<int32_t, int32_t>> planned;
};

// Fractions of the frame: the whole frame, an inner box, one whose right and bottom lie before its
// left and top, and one reaching past every edge.
const std::vector<CropBox> kCrops{
    {0, 0, 1, 1}, {0.13f, 0.07f, 0.91f, 0.77f}, {0.6f, 0.3f, 0.1f, 0.2f}, {-0.4f, -0.1f, 1.7f, 1.2f}};

TEST_F(SimdEquivalence, OddFrameAndTargetSizes) {
    const std::vector<Target> targets{{1, 1},   {7, 5},   {8, 8},    {15, 9},
                                      {31, 17}, {64, 64}, {100, 37}, {9, 113}};
    const FrameCase frames[] = {
        {8, 4, 0, Guard::AfterPlanes},      {8, 4, 0, Guard::BeforePlanes},   {9, 5, 3, Guard::AfterPlanes},
        {17, 11, 0, Guard::BeforePlanes},   {33, 21, 1, Guard::AfterPlanes},  {64, 48, 0, Guard::AfterPlanes},
        {101, 77, 0, Guard::BeforePlanes},  {101, 77, 0, Guard::AfterPlanes}, {7, 3, 0, Guard::AfterPlanes},
        {640, 480, 64, Guard::AfterPlanes},
    };
    // Each frame gets its own seed, so no two frames share random content.
    uint32_t seed = 1;
    for (const FrameCase& f : frames) {
        compareAll(f, targets, kCrops, seed++);
        // Stops at the first frame with a fatal failure rather than piling up reports from later
        // frames.
        if (HasFatalFailure()) {
            return;
        }
    }
    // The comparisons reached gathering and every number of loads per block.
    EXPECT_TRUE(planned.count({0, 0}));
    // True if some recorded plan uses exactly this many loads for luma (first) or chroma (second).
    const auto reached = [&](bool luma, int32_t loads) {
        return std::any_of(planned.begin(), planned.end(),
                           [&](const auto& plan) { return (luma ? plan.first : plan.second) == loads; });
    };
    for (int32_t loads = 1; loads <= vekai::SampleWindows::kMaxLumaWindows; ++loads) {
        EXPECT_TRUE(reached(true, loads)) << loads << " luma loads";
    }
    for (int32_t loads = 1; loads <= vekai::SampleWindows::kMaxChromaWindows; ++loads) {
        EXPECT_TRUE(reached(false, loads)) << loads << " chroma loads";
    }
}

// Letterboxing into wider targets puts the edge of the image inside blocks of 8 columns, the bottom
// right corner of a plane right before an inaccessible page, and the top left right after one.
TEST_F(SimdEquivalence, BlocksMixingPaddingAndImage) {
    struct Case {
        FrameCase frame;
        Target target;
    };
    const Case cases[] = {
        {{100, 100, 0, Guard::AfterPlanes}, {300, 200}}, {{100, 100, 0, Guard::BeforePlanes}, {300, 200}},
        {{33, 47, 0, Guard::AfterPlanes}, {61, 29}},     {{1920, 1080, 0, Guard::AfterPlanes}, {203, 61}},
        {{31, 9, 5, Guard::BeforePlanes}, {61, 9}},
    };
    uint32_t seed = 50;
    for (const Case& c : cases) {
        // Precondition of each case: with the whole frame letterboxed, some block of 8 output
        // columns must straddle the image edge; 100x100 into 300x200 has padding at column 48 and
        // image from column 49, both in block 48..55.
        const vekai::SamplingGeometry geometry =
            vekai::samplingGeometry(c.frame.width, c.frame.height, c.target.width, c.target.height,
                                    {0, 0, 1, 1}, ResizingMethod::Letterbox);
        ASSERT_TRUE(mixesPaddingAndImage(geometry.columnMap)) << c.frame.width << "x" << c.frame.height;
        // Only the whole-frame crop is compared, the crop the precondition was checked with.
        compareAll(c.frame, {c.target}, {{0, 0, 1, 1}}, seed++);
        if (HasFatalFailure()) {
            return;
        }
    }
}

TEST_F(SimdEquivalence, FullHdToModelInput) {
    // A full HD frame with lineSlack 64 into a square target, whole and with an inner crop.
    compareAll({1920, 1080, 64, Guard::AfterPlanes}, {{640, 640}}, {{0, 0, 1, 1}, {0.25f, 0.1f, 0.75f, 0.9f}},
               99);
}

TEST_F(SimdEquivalence, PublicOperationsUseTheFastestLevel) {
    vek::sdk::Ptr<TestFrame> frame(new TestFrame(64, 36, 0));
    frame->fillRandom(7);
    std::vector<float> scalar(32 * 32 * 3);
    // Scalar result as the reference for directPreprocess, which takes no SimdLevel.
    VideoFrame::directPreprocessInto(*frame, ImageOrder::Interleaved, 32, 32, 3, {0, 0, 1, 1},
                                     ResizingMethod::Letterbox, {1, 2, 3}, {3, 2, 1}, scalar.data(),
                                     SimdLevel::Scalar);
    const std::vector<uint8_t> vector =
        VideoFrame::directPreprocess(*frame, ImageOrder::Interleaved, 32, 32, 3, {0, 0, 1, 1},
                                     ResizingMethod::Letterbox, {1, 2, 3}, {3, 2, 1});
    // directPreprocess returns the floats as raw bytes, four per value, read back with floatAt.
    ASSERT_EQ(vector.size(), scalar.size() * sizeof(float));
    for (size_t i = 0; i < scalar.size(); ++i) {
        ASSERT_LE(ulpDistance(floatAt(vector, i), scalar[i]), 1u) << i;
    }
    // SetUp has already skipped processors without AVX2, so here the best level must be Avx2.
    EXPECT_EQ(vekai::bestSimdLevel(), SimdLevel::Avx2);
}

}  // namespace
