// The check a model passes at load: refused only when it cannot work, with a line that names the
// tensor, its type and shape; warned about when it can.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/model_load_check.h"

namespace {

using vekai::checkModelAtLoad;

// Builds a tensor declaration from a name, an element type and a shape, so each case can be stated
// in one line.
TensorDetails_t tensor(const std::string& name, TensorElementType type, std::vector<uint64_t> shape) {
    TensorDetails_t details;
    details.name = name;
    details.type = type;
    details.shape = std::move(shape);
    return details;
}

// A record for a 640 x 640, three-channel detector with raw anchor-free YOLO postprocessing
// switched on; class names are empty unless a test gives some.
ModelDetails_t yoloModel(std::vector<std::string> classNames = {}) {
    ModelDetails_t model;
    model.id = "m-1";
    model.name = "Detector";
    model.inputWidth = 640;
    model.inputHeight = 640;
    model.inputChannels = 3;
    model.rawPostprocessingEnabled = true;
    model.rawArchitecture = RawPostprocessingArchitecture::AnchorFreeYolo;
    model.boxesClassNames = std::move(classNames);
    return model;
}

// At 640 the strides 8, 16 and 32 give 80 x 80 + 40 x 40 + 20 x 20 = 8400 cells; three anchors per
// cell make 25200, and a stride of 64 adds 10 x 10 to make 8500.
TEST(ModelLoadCheck, YoloOutputsMustCoverEveryCellOfTheStrides) {
    struct Case {
        const char* what;
        std::vector<uint64_t> outputShape;
        bool runs;
    };
    // 84 is 4 box values plus 80 classes and 85 adds one objectness value; 2100 is the 40 x 40 +
    // 20 x 20 + 10 x 10 of a 320 input, so it cannot match 640.
    const Case cases[] = {
        {"channel-first head at 640: 80 x 80 + 40 x 40 + 20 x 20", {1, 84, 8400}, true},
        {"row-major head", {1, 8400, 84}, true},
        {"anchor-based head, three per cell", {1, 25200, 85}, true},
        {"P6 head with stride 64", {1, 84, 8500}, true},
        {"end-to-end rows", {1, 300, 6}, true},
        {"open proposal count", {1, 84, kOpenDimension}, true},
        {"rows of five values no exporter writes", {1, 300, 5}, false},
        {"a proposal count of another input size", {1, 84, 2100}, false},
    };
    const ModelDetails_t model = yoloModel();
    const std::vector<TensorDetails_t> inputs{tensor("images", TENSOR_TYPE_FLOAT32, {1, 3, 640, 640})};
    for (const Case& c : cases) {
        const std::vector<TensorDetails_t> outputs{tensor("output0", TENSOR_TYPE_FLOAT32, c.outputShape)};
        const auto check = checkModelAtLoad(model, inputs, outputs);
        // The refusal is streamed so that a wrong outcome shows the reason the check gave.
        EXPECT_EQ(check.plan.has_value(), c.runs) << c.what << ": " << check.refusal;
        if (!c.runs) {
            // A refusal names the model as name (id), then the output with its type and the start
            // of its shape.
            EXPECT_NE(check.refusal.find("Model Detector (m-1) cannot run: its output output0 (FLOAT32 ["),
                      std::string::npos)
                << check.refusal;
        }
    }
}

// Two names against 84 channels warn instead of refusing, because 84 leaves either 80 classes (4
// box values) or 79 classes (with objectness).
TEST(ModelLoadCheck, AClassCountThatDiffersIsAWarning) {
    const ModelDetails_t model = yoloModel({"person", "car"});
    const auto check = checkModelAtLoad(model, {{tensor("images", TENSOR_TYPE_FLOAT32, {1, 3, 640, 640})}},
                                        {{tensor("output0", TENSOR_TYPE_FLOAT32, {1, 84, 8400})}});
    ASSERT_TRUE(check.plan);
    ASSERT_EQ(check.warnings.size(), 1u);
    EXPECT_NE(check.warnings[0].find("holds 80 or 79 classes but 2 class names are configured"),
              std::string::npos)
        << check.warnings[0];
}

// The record says interleaved but the input shape [1, 3, 640, 640] has its channels second.
TEST(ModelLoadCheck, AnOrderContradictingTheShapeIsOneWarning) {
    ModelDetails_t model = yoloModel();
    model.order = ImageOrder::Interleaved;
    const auto check = checkModelAtLoad(model, {{tensor("images", TENSOR_TYPE_UINT8, {1, 3, 640, 640})}},
                                        {{tensor("output0", TENSOR_TYPE_FLOAT32, {1, 84, 8400})}});
    ASSERT_TRUE(check.plan);
    // The plan takes the layout from the shape and not from the record.
    EXPECT_EQ(check.plan->image.layout, ImageOrder::Planar);
    ASSERT_EQ(check.warnings.size(), 1u);
    EXPECT_NE(
        check.warnings[0].find("the record's \"order\" says interleaved but input images (UINT8 [1, 3, 640, "
                               "640]) is planar; the input's shape decides."),
        std::string::npos)
        << check.warnings[0];
}

// Runtime descriptions mark open dimensions with -1, and describedTensors turns each of them into
// kOpenDimension.
TEST(ModelLoadCheck, RuntimeDescriptionsBecomeDeclarations) {
    TensorsPtr set = allocate_tensors(0, 2);
    const int32_t imageShape[] = {-1, 3, -1, -1};
    const int32_t outputShape[] = {1, 300, 6};
    fill_tensor(set->tensors[0], "images", TENSOR_TYPE_FLOAT16, imageShape, nullptr, 0);
    fill_tensor(set->tensors[1], "output0", TENSOR_TYPE_FLOAT16, outputShape, nullptr, 0);
    // The two ranges split the set so that entry 0 is the input and entry 1 is the output.
    const auto inputs = vekai::describedTensors(*set, 0, 1);
    const auto outputs = vekai::describedTensors(*set, 1, 2);
    ASSERT_EQ(inputs.size(), 1u);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(inputs[0].shape, (std::vector<uint64_t>{kOpenDimension, 3, kOpenDimension, kOpenDimension}));
    const auto check = checkModelAtLoad(yoloModel(), inputs, outputs);
    ASSERT_TRUE(check.plan) << check.refusal;
    // The open batch and size are resolved to batch 1 and the record's 640 x 640, and the declared
    // half type is kept.
    EXPECT_EQ(check.plan->image.shape, (std::vector<int32_t>{1, 3, 640, 640}));
    EXPECT_EQ(check.plan->image.type, TENSOR_TYPE_FLOAT16);
}

}  // namespace
