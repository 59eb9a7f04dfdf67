// The image half of the preprocessor: choice of the image input and of the byte or float road,
// the auxiliary mask and NMS inputs, and the tensor set they are assembled into.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "corvane/vekai_preprocessor.h"
#include "test_frame.h"
#include "test_reference.h"
#include "utils/half_float.h"
#include "vekai_utilities/vekai_utils.h"

namespace {

using namespace preprocessing_test;
using vekai::CropBox;
using vekai::Preprocessor;
using vekai::ResizingMethod;
using vekai::VideoFrame;

// Spans the frame from corner to corner, in the same fractional coordinates as the crop {0.1, 0.2,
// 0.9, 0.8} used below.
constexpr CropBox kWholeFrame{0, 0, 1, 1};

TensorDetails_t input(const std::string& name, TensorElementType type, std::vector<uint64_t> shape) {
    TensorDetails_t details;
    details.name = name;
    details.type = type;
    details.shape = std::move(shape);
    return details;
}

// A stage whose model record says 32 x 24 with three planar channels, so the default record size
// matches the [.., 24, 32] shapes the tests declare; means, vars, NMS 0.45 and letterbox are the
// values the reference calls repeat.
pipeline_stage_parameters_t stageFor(std::vector<TensorDetails_t> inputs, uint64_t width = 32,
                                     uint64_t height = 24, uint64_t channels = 3) {
    auto model = std::make_shared<ModelDetails_t>();
    model->id = "model-7";
    model->runtimeName = "Generic CPU";
    model->inputs = std::move(inputs);
    model->inputWidth = width;
    model->inputHeight = height;
    model->inputChannels = channels;
    model->order = ImageOrder::Planar;
    model->means = {10, 20, 30};
    model->vars = {2, 4, 8};
    pipeline_stage_parameters_t stage;
    stage.stageId = "node-1";
    stage.model = model;
    stage.nms = 0.45f;
    stage.resizingMethod = ResizingMethod::Letterbox;
    return stage;
}

// Copies rank entries so that shapes compare as vectors.
std::vector<int32_t> shapeOf(const Tensor& entry) {
    return std::vector<int32_t>(entry.shape, entry.shape + entry.rank);
}

// The size field counts bytes, so this copies the tensor's whole buffer whatever its element type.
std::vector<uint8_t> dataOf(const Tensor& entry) {
    const auto* bytes = static_cast<const uint8_t*>(entry.data);
    return std::vector<uint8_t>(bytes, bytes + entry.size);
}

// Each test logs into a file of its own, read back after logging has stopped.
class PreprocessorTest : public ::testing::Test {
protected:
    // mkdtemp replaces the XXXXXX with a unique suffix, so parallel tests never share a log;
    // logging starts at level 1, the default level the warning tests count at.
    void SetUp() override {
        char pattern[] = "/tmp/vek_preprocessor_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        vekai_initialize_logging((directory / "start.log").c_str(), (directory / "plugin.log").c_str(),
                                 "AI Plugin: ", false, true, 1);
        // The frame is 64 x 40, larger than the 32 x 24 model size, so every test goes through a
        // resize.
        frame = vek::sdk::Ptr<TestFrame>(new TestFrame(64, 40, 8));
        frame->fillRandom(21);
    }

    // Logging is finalised before the directory goes, and remove_all takes an error_code so that a
    // failed cleanup does not throw out of TearDown.
    void TearDown() override {
        vekai_finalise_logging();
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }

    // Finalising first makes everything logged so far reach start.log before it is read.
    std::string loggedText() {
        vekai_finalise_logging();
        std::ifstream in(directory / "start.log");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Both operations, which must agree; returns the direct one.
    TensorsPtr preprocessBoth(const pipeline_stage_parameters_t& stage, const CropBox& crop = kWholeFrame) {
        // The image operation gets a VideoFrame built in the record's order, while the direct one
        // reads the frame itself; both must yield identical sets.
        const VideoFrame image(*frame, stage.model->order);
        TensorsPtr fromImage = preprocessor.preprocess(image, stage, crop);
        TensorsPtr direct = preprocessor.preprocessDirect(*frame, stage, crop);
        // Either both operations refuse or both produce a set.
        EXPECT_EQ(fromImage == nullptr, direct == nullptr);
        if (fromImage && direct) {
            EXPECT_EQ(fromImage->count, direct->count);
            // Bounded by the smaller count so that a count mismatch, already reported, does not
            // read past either set.
            for (int32_t i = 0; i < std::min(fromImage->count, direct->count); ++i) {
                EXPECT_STREQ(fromImage->tensors[i].name, direct->tensors[i].name);
                EXPECT_EQ(fromImage->tensors[i].type, direct->tensors[i].type);
                EXPECT_EQ(shapeOf(fromImage->tensors[i]), shapeOf(direct->tensors[i]));
                EXPECT_EQ(dataOf(fromImage->tensors[i]), dataOf(direct->tensors[i])) << "entry " << i;
            }
        }
        // Returns the direct result, so callers check the direct set and rely on the loop above
        // for the image one.
        return direct;
    }

    std::filesystem::path directory;
    vek::sdk::Ptr<TestFrame> frame;
    Preprocessor preprocessor;
};

// With only one input, its name does not matter; the off-centre crop is passed to the reference
// too, so the crop has to reach the resize.
TEST_F(PreprocessorTest, SingleInputTakesTheImageWhateverItsName) {
    const auto stage = stageFor({input("input", TENSOR_TYPE_FLOAT32, {1, 3, 24, 32})});
    const TensorsPtr set = preprocessBoth(stage, {0.1f, 0.2f, 0.9f, 0.8f});
    ASSERT_TRUE(set);
    ASSERT_EQ(set->count, 1);
    const Tensor& image = set->tensors[0];
    EXPECT_STREQ(image.name, "input");
    EXPECT_EQ(image.type, TENSOR_TYPE_FLOAT32);
    EXPECT_EQ(shapeOf(image), (std::vector<int32_t>{1, 3, 24, 32}));
    EXPECT_EQ(dataOf(image),
              VideoFrame::directPreprocess(*frame, ImageOrder::Planar, 32, 24, 3, {0.1f, 0.2f, 0.9f, 0.8f},
                                           ResizingMethod::Letterbox, {10, 20, 30}, {2, 4, 8}));
}

// The image is declared second but is put first, with the NMS input after it.
TEST_F(PreprocessorTest, ImageThenNmsSensitivity) {
    const auto stage = stageFor({input("nms_sensitivity-", TENSOR_TYPE_FLOAT32, {1}),
                                 input("image-", TENSOR_TYPE_FLOAT32, {1, 24, 32, 3})});
    const TensorsPtr set = preprocessBoth(stage);
    ASSERT_TRUE(set);
    ASSERT_EQ(set->count, 2);
    EXPECT_STREQ(set->tensors[0].name, "image-");
    // An interleaved float picture is 32 x 24 x 3 x 4 = 9216 bytes.
    EXPECT_EQ(set->tensors[0].size, 32u * 24u * 3u * sizeof(float));
    const Tensor& nms = set->tensors[1];
    EXPECT_STREQ(nms.name, "nms_sensitivity-");
    EXPECT_EQ(nms.type, TENSOR_TYPE_FLOAT32);
    EXPECT_EQ(shapeOf(nms), (std::vector<int32_t>{1}));
    ASSERT_EQ(nms.size, sizeof(float));
    // The single float is the stage's nms value.
    EXPECT_EQ(*static_cast<const float*>(nms.data), 0.45f);
}

// The mask is placed between the image and the NMS input, whatever order they are declared in.
TEST_F(PreprocessorTest, MaskOfOnesWithTheFirstTwoDimensions) {
    const auto stage = stageFor({input("image-", TENSOR_TYPE_FLOAT32, {1, 3, 24, 32}),
                                 input("nms_sensitivity-", TENSOR_TYPE_FLOAT32, {1}),
                                 input("mask-", TENSOR_TYPE_UINT8, {320, 320, 1})});
    const TensorsPtr set = preprocessBoth(stage);
    ASSERT_TRUE(set);
    ASSERT_EQ(set->count, 3);
    EXPECT_STREQ(set->tensors[0].name, "image-");
    const Tensor& mask = set->tensors[1];
    EXPECT_STREQ(mask.name, "mask-");
    EXPECT_EQ(mask.type, TENSOR_TYPE_UINT8);
    // Only the first two of the three declared dimensions are kept: 320 x 320 = 102400 bytes, each
    // 1.
    EXPECT_EQ(shapeOf(mask), (std::vector<int32_t>{320, 320}));
    EXPECT_EQ(dataOf(mask), std::vector<uint8_t>(102400, 1));
    EXPECT_STREQ(set->tensors[2].name, "nms_sensitivity-");
}

// A one-dimensional mask [5] is sent as [5, 1].
TEST_F(PreprocessorTest, MaskWithOneDimensionCountsTheMissingOneAsOne) {
    const auto stage = stageFor(
        {input("image-", TENSOR_TYPE_FLOAT32, {1, 3, 24, 32}), input("mask-", TENSOR_TYPE_FLOAT32, {5})});
    const TensorsPtr set = preprocessBoth(stage);
    ASSERT_TRUE(set);
    ASSERT_EQ(set->count, 2);
    EXPECT_EQ(shapeOf(set->tensors[1]), (std::vector<int32_t>{5, 1}));
    // Five bytes of 1 are expected here even though the mask is declared FLOAT32.
    EXPECT_EQ(dataOf(set->tensors[1]), std::vector<uint8_t>(5, 1));
}

// Each case makes both operations return no set, yet each reason must reach the log exactly once.
TEST_F(PreprocessorTest, UnfillableInputsGiveNoSetAndOneWarning) {
    struct Case {
        const char* what;
        std::vector<TensorDetails_t> inputs;
        const char* reason;
    };
    const Case cases[] = {
        {"two inputs the plugin does not know",
         {input("images", TENSOR_TYPE_FLOAT32, {1, 3, 24, 32}), input("extra", TENSOR_TYPE_FLOAT32, {1, 4})},
         "its input extra (FLOAT32 [1, 4]) is not one the plugin knows how to fill"},
        {"no input", {}, "it declares no input"},
        {"an int8 picture",
         {input("images", TENSOR_TYPE_INT8, {1, 3, 24, 32})},
         "its input images (INT8 [1, 3, 24, 32]) has an element type the plugin cannot convert a picture to"},
        {"a batch of four",
         {input("images", TENSOR_TYPE_FLOAT32, {4, 3, 24, 32})},
         "takes a batch of 4 pictures"},
        {"a target size of three values",
         {input("images", TENSOR_TYPE_FLOAT32, {1, 3, 24, 32}),
          input("orig_target_sizes", TENSOR_TYPE_INT64, {1, 3})},
         "orig_target_sizes (INT64 [1, 3]) does not have the shape [1, 2]"},
    };
    for (const Case& c : cases) {
        const auto stage = stageFor(c.inputs);
        EXPECT_FALSE(preprocessBoth(stage)) << c.what;
    }
    // Every call failed twice; each reason is said once at the default level.
    const std::string log = loggedText();
    for (const Case& c : cases) {
        size_t lines = 0;
        // Searching again from at + 1 counts overlapping and repeated occurrences alike.
        for (size_t at = log.find(c.reason); at != std::string::npos; at = log.find(c.reason, at + 1)) {
            ++lines;
        }
        EXPECT_EQ(lines, 1u) << c.what << "\n" << log;
    }
}

// Two inputs with the same image name: the later declaration, with the interleaved shape, decides
// the set.
TEST_F(PreprocessorTest, LastOfSeveralImageInputsIsChosen) {
    const auto stage = stageFor({input("image-", TENSOR_TYPE_FLOAT32, {1, 3, 24, 32}),
                                 input("image-", TENSOR_TYPE_FLOAT32, {1, 24, 32, 3})});
    const TensorsPtr set = preprocessBoth(stage);
    ASSERT_TRUE(set);
    ASSERT_EQ(set->count, 1);
    EXPECT_EQ(shapeOf(set->tensors[0]), (std::vector<int32_t>{1, 24, 32, 3}));
}

// The byte road sends the resized picture as interleaved bytes with no mean or var applied; the
// element type stays as declared.
TEST_F(PreprocessorTest, ByteInputsGetInterleavedUnnormalisedBytes) {
    struct Case {
        const char* what;
        const char* runtime;
        TensorElementType type;
        std::vector<uint64_t> shape;
    };
    // On the DEEPX runtime even a float input or a planar byte shape gets the interleaved bytes,
    // unlike the generic runtime, where planar bytes are rearranged into planes.
    const Case cases[] = {
        {"DEEPX runtime with a float input", "DEEPX", TENSOR_TYPE_FLOAT32, {1, 3, 24, 32}},
        {"DEEPX runtime with a planar byte input", "DEEPX", TENSOR_TYPE_UINT8, {1, 3, 24, 32}},
        {"interleaved byte input on another runtime", "Generic CPU", TENSOR_TYPE_UINT8, {1, 24, 32, 3}},
    };
    for (const Case& c : cases) {
        auto stage = stageFor({input("images", c.type, c.shape)});
        stage.model->runtimeName = c.runtime;
        const TensorsPtr set = preprocessBoth(stage);
        ASSERT_TRUE(set) << c.what;
        ASSERT_EQ(set->count, 1);
        EXPECT_EQ(set->tensors[0].type, c.type) << c.what;
        EXPECT_EQ(dataOf(set->tensors[0]),
                  VideoFrame::directPreprocessUint8(*frame, 32, 24, kWholeFrame, ResizingMethod::Letterbox))
            << c.what;
    }
}

// A one-channel model gets a single gray plane of 32 x 24 floats (3072 bytes); the three means and
// vars are passed to the reference unchanged.
TEST_F(PreprocessorTest, OneChannelFloatModelGetsAGrayPlane) {
    auto stage = stageFor({input("input", TENSOR_TYPE_FLOAT32, {1, 1, 24, 32})}, 32, 24, 1);
    stage.resizingMethod = ResizingMethod::Crop;
    const TensorsPtr set = preprocessBoth(stage);
    ASSERT_TRUE(set);
    ASSERT_EQ(set->tensors[0].size, 32u * 24u * sizeof(float));
    EXPECT_EQ(dataOf(set->tensors[0]),
              VideoFrame::directPreprocess(*frame, ImageOrder::Planar, 32, 24, 1, kWholeFrame,
                                           ResizingMethod::Crop, {10, 20, 30}, {2, 4, 8}));
}

// With both the record and the shape interleaved, the floats come out interleaved.
TEST_F(PreprocessorTest, InterleavedFloatModelFollowsItsOrder) {
    auto stage = stageFor({input("input", TENSOR_TYPE_FLOAT32, {1, 24, 32, 3})});
    stage.model->order = ImageOrder::Interleaved;
    const TensorsPtr set = preprocessBoth(stage);
    ASSERT_TRUE(set);
    EXPECT_EQ(dataOf(set->tensors[0]),
              VideoFrame::directPreprocess(*frame, ImageOrder::Interleaved, 32, 24, 3, kWholeFrame,
                                           ResizingMethod::Letterbox, {10, 20, 30}, {2, 4, 8}));
}

// A stage with no model record makes both operations return null and logs a warning that names the
// stage id.
TEST_F(PreprocessorTest, StageWithoutModelGivesNoSet) {
    pipeline_stage_parameters_t stage;
    stage.stageId = "empty-node";
    const VideoFrame image(*frame, ImageOrder::Planar);
    EXPECT_FALSE(preprocessor.preprocess(image, stage, kWholeFrame));
    EXPECT_FALSE(preprocessor.preprocessDirect(*frame, stage, kWholeFrame));
    EXPECT_NE(loggedText().find("Warning! Pipeline node empty-node has no model to preprocess for!\n"),
              std::string::npos);
}

// Logging is restarted at level 2; the direct call runs first, so a single notice in the log shows
// that only the image operation writes it.
TEST_F(PreprocessorTest, OnlyTheImageOperationLogsItsNoticeAtVerboseLevel) {
    vekai_initialize_logging((directory / "start.log").c_str(), (directory / "plugin.log").c_str(),
                             "AI Plugin: ", false, true, 2);
    const auto stage = stageFor({input("input", TENSOR_TYPE_FLOAT32, {1, 3, 24, 32})});
    ASSERT_TRUE(preprocessor.preprocessDirect(*frame, stage, kWholeFrame));
    const VideoFrame image(*frame, ImageOrder::Planar);
    ASSERT_TRUE(preprocessor.preprocess(image, stage, kWholeFrame));
    const std::string log = loggedText();
    const std::string notice = "Notice: vekai_module_video_preprocessing ##\n";
    const size_t first = log.find(notice);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(notice, first + 1), std::string::npos) << log;
}

// A record width of 2^40 and height of 2 gives a buffer size the direct operation refuses by
// throwing std::length_error.
TEST_F(PreprocessorTest, ImpossibleModelSizeThrowsLengthError) {
    const auto stage = stageFor({input("input", TENSOR_TYPE_FLOAT32, {1})}, uint64_t{1} << 40, 2);
    EXPECT_THROW(preprocessor.preprocessDirect(*frame, stage, kWholeFrame), std::length_error);
}

// Interleaved bytes rearranged into three planes.
std::vector<uint8_t> planarBytes(const std::vector<uint8_t>& interleaved) {
    // Pixel i, channel c moves from 3i + c to c * pixels + i; for two pixels, RGBRGB becomes
    // RRGGBB. The input length is taken to be a multiple of three.
    const size_t pixels = interleaved.size() / 3;
    std::vector<uint8_t> planar(interleaved.size());
    for (size_t i = 0; i < pixels; ++i) {
        for (size_t c = 0; c < 3; ++c) {
            planar[c * pixels + i] = interleaved[3 * i + c];
        }
    }
    return planar;
}

std::vector<float> floatsOf(const Tensor& entry) {
    const auto* values = static_cast<const float*>(entry.data);
    // The byte count is divided by four to give the number of floats.
    return std::vector<float>(values, values + entry.size / sizeof(float));
}

// The layout comes from the declared shape, whatever the record's "order" says; open dimensions take
// batch 1 and the record's size.
TEST_F(PreprocessorTest, PicturesAreLaidOutAsTheInputDeclares) {
    // The interleaved reference bytes are computed once; the planar byte cases are checked against
    // their rearrangement.
    const std::vector<uint8_t> interleaved =
        VideoFrame::directPreprocessUint8(*frame, 32, 24, kWholeFrame, ResizingMethod::Letterbox);
    struct Case {
        const char* what;
        TensorElementType type;
        std::vector<uint64_t> shape;
        ImageOrder recordOrder;
        std::vector<int32_t> sentShape;
        ImageOrder layout;
    };
    const uint64_t open = kOpenDimension;
    // In every case but the last, the record order is the opposite of the layout the shape
    // implies, so a pass shows that the shape decides. Only an all-open shape falls back to the
    // record's order.
    const Case cases[] = {
        {"planar bytes",
         TENSOR_TYPE_UINT8,
         {1, 3, 24, 32},
         ImageOrder::Interleaved,
         {1, 3, 24, 32},
         ImageOrder::Planar},
        {"interleaved bytes",
         TENSOR_TYPE_UINT8,
         {1, 24, 32, 3},
         ImageOrder::Planar,
         {1, 24, 32, 3},
         ImageOrder::Interleaved},
        {"planar bytes, open batch and size",
         TENSOR_TYPE_UINT8,
         {open, 3, open, open},
         ImageOrder::Planar,
         {1, 3, 24, 32},
         ImageOrder::Planar},
        {"planar floats",
         TENSOR_TYPE_FLOAT32,
         {1, 3, 24, 32},
         ImageOrder::Interleaved,
         {1, 3, 24, 32},
         ImageOrder::Planar},
        {"interleaved floats",
         TENSOR_TYPE_FLOAT32,
         {1, 24, 32, 3},
         ImageOrder::Planar,
         {1, 24, 32, 3},
         ImageOrder::Interleaved},
        {"interleaved floats, open batch and size",
         TENSOR_TYPE_FLOAT32,
         {open, open, open, 3},
         ImageOrder::Planar,
         {1, 24, 32, 3},
         ImageOrder::Interleaved},
        {"all open: the record's order",
         TENSOR_TYPE_FLOAT32,
         {open, open, open, open},
         ImageOrder::Interleaved,
         {1, 24, 32, 3},
         ImageOrder::Interleaved},
    };
    for (const Case& c : cases) {
        auto stage = stageFor({input("images", c.type, c.shape)});
        stage.model->order = c.recordOrder;
        const TensorsPtr set = preprocessBoth(stage);
        ASSERT_TRUE(set) << c.what;
        const Tensor& image = set->tensors[0];
        EXPECT_EQ(shapeOf(image), c.sentShape) << c.what;
        // Byte pictures are compared with the raw reference bytes in the expected layout, and
        // float pictures with directPreprocess in that layout.
        if (c.type == TENSOR_TYPE_UINT8) {
            EXPECT_EQ(dataOf(image), c.layout == ImageOrder::Planar ? planarBytes(interleaved) : interleaved)
                << c.what;
        } else {
            EXPECT_EQ(dataOf(image),
                      VideoFrame::directPreprocess(*frame, c.layout, 32, 24, 3, kWholeFrame,
                                                   ResizingMethod::Letterbox, {10, 20, 30}, {2, 4, 8}))
                << c.what;
        }
    }
}

// A record size of 0 x 0 leaves nothing to resolve the open height and width from, so both
// operations refuse, and open dimensions print as ?.
TEST_F(PreprocessorTest, OpenSizeWithoutARecordSizeIsRefused) {
    auto stage = stageFor(
        {input("images", TENSOR_TYPE_FLOAT32, {kOpenDimension, 3, kOpenDimension, kOpenDimension})}, 0, 0);
    EXPECT_FALSE(preprocessBoth(stage));
    EXPECT_NE(
        loggedText().find("its input images (FLOAT32 [?, 3, ?, ?]) leaves the picture size open and the "
                          "model record's InputDriverDetails gives no width and height"),
        std::string::npos);
}

// A BGR model gets blue first; its means and vars are listed in its own channel order.
TEST_F(PreprocessorTest, BgrModelsGetBlueFirst) {
    // The RGB and BGR stages list the same per-channel means and vars, only in reversed order, so
    // normalised values match plane for plane.
    auto rgb = stageFor({input("images", TENSOR_TYPE_FLOAT32, {1, 3, 24, 32})});
    auto bgr = stageFor({input("images", TENSOR_TYPE_FLOAT32, {1, 3, 24, 32})});
    bgr.model->colorOrder = ColorOrder::Bgr;
    bgr.model->means = {30, 20, 10};
    bgr.model->vars = {8, 4, 2};
    const TensorsPtr rgbSet = preprocessBoth(rgb);
    const TensorsPtr bgrSet = preprocessBoth(bgr);
    ASSERT_TRUE(rgbSet && bgrSet);
    const std::vector<float> red = floatsOf(rgbSet->tensors[0]);
    const std::vector<float> blue = floatsOf(bgrSet->tensors[0]);
    ASSERT_EQ(red.size(), blue.size());
    // 32 x 24 = 768 values per plane; the BGR set's first plane must equal the RGB set's third.
    const size_t plane = 32 * 24;
    for (size_t i = 0; i < plane; ++i) {
        ASSERT_EQ(blue[i], red[2 * plane + i]) << i;
        ASSERT_EQ(blue[plane + i], red[plane + i]) << i;
        ASSERT_EQ(blue[2 * plane + i], red[i]) << i;
    }

    auto bytes = stageFor({input("images", TENSOR_TYPE_UINT8, {1, 24, 32, 3})});
    bytes.model->colorOrder = ColorOrder::Bgr;
    const TensorsPtr byteSet = preprocessBoth(bytes);
    ASSERT_TRUE(byteSet);
    std::vector<uint8_t> expected =
        VideoFrame::directPreprocessUint8(*frame, 32, 24, kWholeFrame, ResizingMethod::Letterbox);
    for (size_t i = 0; i < plane; ++i) {
        // For interleaved bytes, the first and third byte of every pixel are swapped.
        std::swap(expected[3 * i], expected[3 * i + 2]);
    }
    EXPECT_EQ(dataOf(byteSet->tensors[0]), expected);
}

// The half set must hold, value for value, floatToHalf of the single-precision set, at two bytes
// per value.
TEST_F(PreprocessorTest, HalfPrecisionModelsGetHalves) {
    const auto single = stageFor({input("images", TENSOR_TYPE_FLOAT32, {1, 3, 24, 32})});
    const auto half = stageFor({input("images", TENSOR_TYPE_FLOAT16, {1, 3, 24, 32})});
    const TensorsPtr singleSet = preprocessBoth(single);
    const TensorsPtr halfSet = preprocessBoth(half);
    ASSERT_TRUE(singleSet && halfSet);
    const Tensor& image = halfSet->tensors[0];
    EXPECT_EQ(image.type, TENSOR_TYPE_FLOAT16);
    const std::vector<float> floats = floatsOf(singleSet->tensors[0]);
    ASSERT_EQ(image.size, floats.size() * sizeof(uint16_t));
    const auto* halves = static_cast<const uint16_t*>(image.data);
    for (size_t i = 0; i < floats.size(); ++i) {
        ASSERT_EQ(halves[i], vekai::floatToHalf(floats[i])) << i;
    }
}

// The values the exporters expect, so that boxes come out in model pixels:
// - orig_target_sizes: RT-DETR's tools/export_onnx.py (lyuwenyu/RT-DETR, rtdetr_pytorch) declares it
//   int64 [N, 2] and its RTDETRPostProcessor multiplies the xyxy boxes by orig_target_sizes.repeat(1, 2),
//   so it holds [width, height];
// - im_shape and scale_factor: PaddleDetection's exported models (deploy/EXPORT_MODEL.md of
//   PaddlePaddle/PaddleDetection) take im_shape [N, 2] = resized [height, width] and scale_factor
//   [N, 2] = [scale_y, scale_x] of the resize; the picture already has the input's size, so 1 and 1.
TEST_F(PreprocessorTest, AuxiliaryInputsGetTheirExportersValues) {
    // The image and the two PaddleDetection inputs declare an open batch, which is resolved to 1.
    const auto stage = stageFor({input("image", TENSOR_TYPE_FLOAT32, {kOpenDimension, 3, 24, 32}),
                                 input("im_shape", TENSOR_TYPE_FLOAT32, {kOpenDimension, 2}),
                                 input("scale_factor", TENSOR_TYPE_FLOAT32, {kOpenDimension, 2}),
                                 input("orig_target_sizes", TENSOR_TYPE_INT64, {1, 2})});
    const TensorsPtr set = preprocessBoth(stage);
    ASSERT_TRUE(set);
    ASSERT_EQ(set->count, 4);
    EXPECT_STREQ(set->tensors[0].name, "image");
    EXPECT_EQ(shapeOf(set->tensors[0]), (std::vector<int32_t>{1, 3, 24, 32}));
    const Tensor& imShape = set->tensors[1];
    EXPECT_STREQ(imShape.name, "im_shape");
    EXPECT_EQ(shapeOf(imShape), (std::vector<int32_t>{1, 2}));
    // im_shape holds height then width, 24 and 32.
    EXPECT_EQ(floatsOf(imShape), (std::vector<float>{24, 32}));
    EXPECT_EQ(floatsOf(set->tensors[2]), (std::vector<float>{1, 1}));
    const Tensor& sizes = set->tensors[3];
    EXPECT_STREQ(sizes.name, "orig_target_sizes");
    EXPECT_EQ(sizes.type, TENSOR_TYPE_INT64);
    ASSERT_EQ(sizes.size, 2 * sizeof(int64_t));
    // orig_target_sizes holds width then height, 32 and 24, as int64.
    EXPECT_EQ(static_cast<const int64_t*>(sizes.data)[0], 32);
    EXPECT_EQ(static_cast<const int64_t*>(sizes.data)[1], 24);
}

}  // namespace
