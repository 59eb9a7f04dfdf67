// Models' inputs through the path a user's model takes: the local cloud serves an ONNX model whose
// inputs are declared as an exporter declares them (make_input_fixture_models.py), the plugin installs
// the CPU runtime package and feeds the model with every frame of a still picture in the reference
// host. The models find the red square of the picture, so a picture laid out, sized or coloured
// wrongly gives no object or one in the wrong place. Models the plugin cannot run are refused once,
// at load, with one line and a notice on the camera's page. Each test is one scenario in a process of
// its own: the plugin reads its configuration once per process.
#include <rapidjson/document.h>

#include <vekhost/frame_source.h>
#include <vekhost/pattern_source.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "site_test_support.h"
#include "vektest/packets.h"

namespace sitetest {
namespace {

const fs::path kModels = VEK_INPUT_FIXTURE_MODELS_DIR;

// The picture: grey, with a red square whose pixels' centroid is (127.5, 95.5). The models' input has
// the picture's size, so that stretching it is the identity and model pixels are picture pixels.
constexpr int kWidth = 320;
constexpr int kHeight = 256;
constexpr vekhost::PatternRectangle kSquare{96, 64, 64, 64};
// The models' box: 64 x 64 around the centroid.
constexpr double kBoxX1 = 95.5;
constexpr double kBoxY1 = 63.5;
constexpr double kBoxSide = 64;

class StillSource : public vekhost::FrameSource {
public:
    vekhost::NextFrame next() override {
        vek::sdk::Ptr<vekhost::VideoFrame> frame(new vekhost::VideoFrame(kWidth, kHeight));
        const vekhost::YuvColor background = vekhost::kPatternBackground;
        const vekhost::YuvColor square = vekhost::kPatternRectangle;
        const uint8_t outside[3] = {background.y, background.u, background.v};
        const uint8_t inside[3] = {square.y, square.u, square.v};
        for (int plane = 0; plane < 3; ++plane) {
            const vekhost::PlaneLayout& layout = frame->plane(plane);
            const int shift = plane == 0 ? 0 : 1;
            uint8_t* data = frame->mutableData(plane);
            for (int row = 0; row < layout.height; ++row) {
                for (int column = 0; column < layout.width; ++column) {
                    const bool in =
                        column >= (kSquare.x >> shift) && column < ((kSquare.x + kSquare.width) >> shift) &&
                        row >= (kSquare.y >> shift) && row < ((kSquare.y + kSquare.height) >> shift);
                    data[static_cast<ptrdiff_t>(row) * layout.lineSize + column] =
                        in ? inside[plane] : outside[plane];
                }
            }
        }
        vekhost::NextFrame result;
        result.state = vekhost::NextFrame::State::frame;
        result.frame.frame = std::move(frame);
        return result;
    }
    std::string description() const override { return "still red square"; }
};

struct Fixture {
    const char* model;  // file in kModels
    const char* architecture;
    // The record's "order", "NamedInput" and "NamedOutput", and extra "InputDriverDetails" members.
    int order;
    const char* namedInputs;
    const char* namedOutputs;
    const char* extraDetails = "";
};

// The site, the cloud serving it and the host with one active camera fed with the still picture.
struct FixtureRun : OnnxModelRun {
    explicit FixtureRun(const Fixture& fixture)
        : OnnxModelRun(
              {.modelFile = kModels / fixture.model,
               .name = "Input fixture",
               .inputDriverDetails = std::string(R"({"width": 320, "height": 256, "channels": 3,
                            "vars": [255.0, 255.0, 255.0], "means": [0.0, 0.0, 0.0], "order": )") +
                                     std::to_string(fixture.order) + fixture.extraDetails + "}",
               .namedInputs = fixture.namedInputs,
               .namedOutputs = fixture.namedOutputs},
              std::string(R"({"modelArchitecture": ")") + fixture.architecture +
                  R"(", "confidence_threshold": 0.3, "iou_threshold": 0.45, "class_names": ["person"]})",
              std::make_unique<StillSource>()) {}
};

using vektest::latestObjects;
using vektest::ReportedObject;

size_t packetsWithObjects(const fs::path& packets) {
    size_t count = 0;
    std::istringstream lines(readText(packets));
    std::string line;
    while (std::getline(lines, line))
        count += line.find("\"typeId\"") != std::string::npos ? 1 : 0;
    return count;
}

// The log's lines without their prefix and time stamps ("AI Plugin: <ms> <us>: ").
std::vector<std::string> messages(const std::string& log) {
    static const std::regex stamp(R"(^[^0-9]*[0-9]+ [0-9]+: )");
    std::vector<std::string> result;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line))
        result.push_back(std::regex_replace(line, stamp, ""));
    return result;
}

// Warnings and errors said more than `limit` times at the default level: repeats said at the verbose
// level start with "(again)", and the frame path says nothing else at the default level per frame.
std::string repeatedWarnings(const std::string& log, size_t limit) {
    std::map<std::string, size_t> counts;
    for (const std::string& message : messages(log))
        if ((message.find("Warning") != std::string::npos || message.find("Error") != std::string::npos) &&
            message.find("(again)") == std::string::npos)
            ++counts[message];
    std::string repeated;
    for (const auto& [message, count] : counts)
        if (count > limit)
            repeated += std::to_string(count) + " x " + message + "\n";
    return repeated;
}

std::string describe(const std::vector<ReportedObject>& objects) {
    std::string text;
    for (const auto& o : objects)
        text += o.typeId + " " + std::to_string(o.x) + "," + std::to_string(o.y) + " " + std::to_string(o.w) +
                "x" + std::to_string(o.h) + "; ";
    return text;
}

// `warning`, when given, is said exactly once at the default level.
void expectTheSquare(const Fixture& fixture, const std::string& warning = "") {
    ASSERT_TRUE(fs::exists(kModels / fixture.model)) << kModels / fixture.model;
    FixtureRun run(fixture);
    ASSERT_TRUE(run.running);
    std::vector<ReportedObject> reported;
    // Twenty results: the log then holds twenty frames' worth of anything said per frame.
    const bool seen = waitFor(90s, [&] {
        reported = latestObjects(run.run->packetsPath());
        return packetsWithObjects(run.run->packetsPath()) >= 20;
    });
    const std::string log = pluginLog(run.run->workDir());
    ASSERT_TRUE(seen) << describe(reported) << "\n" << log;
    ASSERT_EQ(reported.size(), 1u) << describe(reported);
    const ReportedObject& object = reported[0];
    EXPECT_EQ(object.typeId, "vek.base.Person");
    EXPECT_NEAR(object.x, kBoxX1 / kWidth, 0.5 / kWidth) << describe(reported);
    EXPECT_NEAR(object.y, kBoxY1 / kHeight, 0.5 / kHeight) << describe(reported);
    EXPECT_NEAR(object.w, kBoxSide / kWidth, 0.5 / kWidth) << describe(reported);
    EXPECT_NEAR(object.h, kBoxSide / kHeight, 0.5 / kHeight) << describe(reported);
    EXPECT_EQ(repeatedWarnings(log, 2), "") << log;
    EXPECT_EQ(log.find("cannot run"), std::string::npos) << log;
    if (!warning.empty()) {
        size_t lines = 0;
        for (const std::string& message : messages(log))
            lines += message.rfind("Warning! ", 0) == 0 && message.find(warning) != std::string::npos ? 1 : 0;
        EXPECT_EQ(lines, 1u) << log;
    }
}

// A model the plugin cannot run: one default-level line saying why, the same words on the camera's
// page, and no request for it however many frames come.
void expectOneRefusal(const Fixture& fixture, const std::string& reason) {
    ASSERT_TRUE(fs::exists(kModels / fixture.model)) << kModels / fixture.model;
    FixtureRun run(fixture);
    ASSERT_TRUE(run.running);
    EXPECT_TRUE(run.run->waitForPage(run.run->cameras[0], reason, 90s))
        << run.run->page(run.run->cameras[0]) << "\n"
        << run.run->pluginLog();
    // Frames keep coming for a while: nothing is sent, nothing is said again.
    std::this_thread::sleep_for(3s);
    const std::string log = pluginLog(run.run->workDir());
    size_t lines = 0;
    for (const std::string& message : messages(log))
        lines += message.rfind("Warning! ", 0) == 0 && message.find(reason) != std::string::npos ? 1 : 0;
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_EQ(log.find("Enqueued input for model"), std::string::npos) << log;
    EXPECT_EQ(repeatedWarnings(log, 2), "") << log;
    EXPECT_TRUE(latestObjects(run.run->packetsPath()).empty());
}

constexpr const char* kEndToEndOutput = R"({"DataType": "float32", "Name": "output0", "Shape": [1, 300, 6]})";
constexpr const char* kPlanarFloatImages =
    R"({"DataType": "float32", "Name": "images", "Shape": [1, 3, 256, 320]})";

// YOLO-NAS exported with its preprocessing: uint8 [1, 3, H, W] (super-gradients' export, "Model expects
// input image of shape [1, 3, 640, 640]", "Input image dtype is torch.uint8"), batch-format outputs.
// The record says interleaved; the input's shape decides, and says so once.
TEST(ModelInputsPath, YoloNasTakesPlanarBytes) {
    const Fixture fixture{"yolo_nas_uint8.onnx", "YOLO-NAS", 1,
                          R"({"DataType": "uint8_t", "Name": "input", "Shape": [1, 3, 256, 320]})",
                          R"({"DataType": "int64", "Name": "num_predictions", "Shape": [1, 1]},
                             {"DataType": "float32", "Name": "pred_boxes", "Shape": [1, 300, 4]},
                             {"DataType": "float32", "Name": "pred_scores", "Shape": [1, 300]},
                             {"DataType": "int64", "Name": "pred_classes", "Shape": [1, 300]})"};
    expectTheSquare(fixture,
                    "the record's \"order\" says interleaved but input input (UINT8 [1, 3, 256, 320]) is "
                    "planar; the input's shape decides.");
}

TEST(ModelInputsPath, InterleavedBytes) {
    expectTheSquare({"nhwc_uint8.onnx", "YOLOv10", 1,
                     R"({"DataType": "uint8_t", "Name": "images", "Shape": [1, 256, 320, 3]})",
                     kEndToEndOutput});
}

// The common YOLO exporter's dynamic=True: batch, height and width open; the record gives the size.
TEST(ModelInputsPath, OpenDimensionsTakeBatchOneAndTheRecordsSize) {
    expectTheSquare({"dynamic.onnx", "YOLOv10", 0,
                     R"({"DataType": "float32", "Name": "images", "Shape": [-1, 3, -1, -1]})",
                     R"({"DataType": "float32", "Name": "output0", "Shape": [-1, 300, 6]})"});
}

// half=True: float16 input and output.
TEST(ModelInputsPath, HalfPrecisionInAndOut) {
    expectTheSquare({"half.onnx", "YOLOv10", 0,
                     R"({"DataType": "float16", "Name": "images", "Shape": [1, 3, 256, 320]})",
                     R"({"DataType": "float16", "Name": "output0", "Shape": [1, 300, 6]})"});
}

TEST(ModelInputsPath, BgrModelSaysSoInItsRecord) {
    expectTheSquare(
        {"bgr.onnx", "YOLOv10", 0, kPlanarFloatImages, kEndToEndOutput, R"(, "colorOrder": "BGR")"});
}

// RT-DETR's authors' export (lyuwenyu/RT-DETR, rtdetr_pytorch/tools/export_onnx.py): inputs "images"
// and "orig_target_sizes" int64 [1, 2]; its RTDETRPostProcessor scales the normalised corners by
// orig_target_sizes.repeat(1, 2), so the plugin feeds [width, height] of the model input. The input is
// not square, so [height, width] would put the box elsewhere.
TEST(ModelInputsPath, RtDetrGetsItsTargetSize) {
    expectTheSquare({"rtdetr.onnx", "RT-DETR", 0,
                     R"({"DataType": "float32", "Name": "images", "Shape": [1, 3, 256, 320]},
                        {"DataType": "int64", "Name": "orig_target_sizes", "Shape": [1, 2]})",
                     R"({"DataType": "int64", "Name": "labels", "Shape": [1, 300]},
                        {"DataType": "float32", "Name": "boxes", "Shape": [1, 300, 4]},
                        {"DataType": "float32", "Name": "scores", "Shape": [1, 300]})"});
}

TEST(ModelInputsPath, RowsNoYoloExporterWritesAreRefused) {
    expectOneRefusal({"rows_of_five.onnx", "YOLO11", 0, kPlanarFloatImages,
                      R"({"DataType": "float32", "Name": "output0", "Shape": [1, 300, 5]})"},
                     "its output output0 (FLOAT32 [1, 300, 5]) is not a YOLO head for a 320 x 256 input");
}

TEST(ModelInputsPath, AnOperatorTheRuntimeLacksIsRefusedWithItsReason) {
    expectOneRefusal({"trt_nms.onnx", "YOLOv9", 0, kPlanarFloatImages,
                      R"({"DataType": "int32", "Name": "num_dets", "Shape": [1, 1]})"},
                     "cannot run: the AI runtime cannot load it");
}

TEST(ModelInputsPath, AnInputNoExporterFillsIsRefused) {
    expectOneRefusal({"extra_input.onnx", "YOLOv10", 0,
                      R"({"DataType": "float32", "Name": "images", "Shape": [1, 3, 256, 320]},
                         {"DataType": "float32", "Name": "im_info", "Shape": [1, 3]})",
                      kEndToEndOutput},
                     "its input im_info (FLOAT32 [1, 3]) is not one the plugin knows how to fill");
}

}  // namespace
}  // namespace sitetest
