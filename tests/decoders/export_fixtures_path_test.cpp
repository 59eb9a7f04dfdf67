// Exporters' output layouts through the path a user's model takes: the local cloud serves an ONNX
// model whose outputs have an exporter's names, shapes and types (make_export_fixture_models.py), the
// plugin installs the CPU runtime package, runs the model on every frame in the reference host,
// decodes the outputs under the architecture that raw_postprocessing.json names, and reports the
// objects. Each test is one scenario: the plugin reads its configuration once per process, and CTest
// runs every test in a process of its own.
#include <rapidjson/document.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <vekhost/pattern_source.h>

#include "site_test_support.h"
#include "vektest/packets.h"

namespace sitetest {
namespace {

const fs::path kModels = VEK_EXPORT_FIXTURE_MODELS_DIR;

struct ExpectedObject {
    const char* typeId;
    // Corners in model pixels.
    float x1;
    float y1;
    float x2;
    float y2;
};

struct Layout {
    const char* model;  // file in kModels
    int inputSize;
    const char* rawPostprocessing;
    // The model record's "NamedOutput" entries, as the exporter names them.
    const char* namedOutputs;
    std::vector<ExpectedObject> objects;
};

using vektest::ReportedObject;

// The objects of the camera's latest object packet, left to right.
std::vector<ReportedObject> latestObjects(const fs::path& packets) {
    std::vector<ReportedObject> latest = vektest::latestObjects(packets);
    std::sort(latest.begin(), latest.end(), [](const auto& a, const auto& b) { return a.x < b.x; });
    return latest;
}

std::string describe(const std::vector<ReportedObject>& objects) {
    std::string text;
    for (const auto& o : objects)
        text += o.typeId + " " + std::to_string(o.x) + "," + std::to_string(o.y) + " " + std::to_string(o.w) +
                "x" + std::to_string(o.h) + "; ";
    return text;
}

// The site, the cloud serving it and the host with one active camera fed with frames.
struct FixtureRun : OnnxModelRun {
    explicit FixtureRun(const Layout& layout)
        : OnnxModelRun({.modelFile = kModels / layout.model,
                        .name = "Export fixture",
                        .inputDriverDetails = inputDriverDetails(layout.inputSize),
                        .namedInputs = namedInputs(layout.inputSize),
                        .namedOutputs = layout.namedOutputs},
                       layout.rawPostprocessing, std::make_unique<vekhost::PatternSource>(640, 480)) {}

    static std::string inputDriverDetails(int inputSize) {
        const std::string size = std::to_string(inputSize);
        return R"({"width": )" + size + R"(, "height": )" + size +
               R"(, "channels": 3, "vars": [255.0, 255.0, 255.0], "means": [0.0, 0.0, 0.0], "order": 0})";
    }
    static std::string namedInputs(int inputSize) {
        const std::string size = std::to_string(inputSize);
        return R"({"DataType": "float32", "Name": "images", "Shape": [1, 3, )" + size + ", " + size + "]}";
    }
};

void runLayout(const Layout& layout) {
    ASSERT_TRUE(fs::exists(kModels / layout.model)) << kModels / layout.model;
    FixtureRun fixture(layout);
    ASSERT_TRUE(fixture.running);
    SiteRun& run = *fixture.run;

    std::vector<ReportedObject> reported;
    const bool seen = waitFor(90s, [&] {
        reported = latestObjects(run.packetsPath());
        return reported.size() >= layout.objects.size();
    });
    const std::string log = pluginLog(run.workDir());
    ASSERT_TRUE(seen) << describe(reported) << "\n" << log;
    EXPECT_EQ(log.find("cannot be decoded"), std::string::npos) << log;

    ASSERT_EQ(reported.size(), layout.objects.size()) << describe(reported);
    // Stretched frames: a model pixel is 1 / input size of the frame in each direction; half a model
    // pixel is the tolerance.
    const double scale = layout.inputSize;
    const double tolerance = 0.5 / scale;
    for (size_t i = 0; i < reported.size(); ++i) {
        const ExpectedObject& expected = layout.objects[i];
        const ReportedObject& object = reported[i];
        EXPECT_EQ(object.typeId, expected.typeId) << describe(reported);
        EXPECT_NEAR(object.x, expected.x1 / scale, tolerance) << describe(reported);
        EXPECT_NEAR(object.y, expected.y1 / scale, tolerance) << describe(reported);
        EXPECT_NEAR(object.w, (expected.x2 - expected.x1) / scale, tolerance) << describe(reported);
        EXPECT_NEAR(object.h, (expected.y2 - expected.y1) / scale, tolerance) << describe(reported);
    }
}

constexpr const char* kPerson = "vek.base.Person";
constexpr const char* kCar = "vek.base.Car";

// Rows x1, y1, x2, y2, score, class as YOLOv10 and the end-to-end exports write them; the third row
// is under the threshold.
TEST(ExportFixturesPath, EndToEndRowsUnderTheYoloV10Name) {
    runLayout({"end_to_end.onnx",
               640,
               R"({"modelArchitecture": "YOLOv10", "confidence_threshold": 0.3, "iou_threshold": 0.45,
                   "class_names": ["person", "bicycle", "car"]})",
               R"({"DataType": "float32", "Name": "output0", "Shape": [1, 300, 6]})",
               {{kPerson, 64, 96, 192, 416}, {kCar, 320, 320, 576, 480}}});
}

// The RT-DETR authors' export: int64 labels, corner boxes in pixels, scores.
TEST(ExportFixturesPath, RtDetrLabelsBoxesScores) {
    runLayout({"rtdetr.onnx",
               640,
               R"({"modelArchitecture": "RT-DETR", "confidence_threshold": 0.3, "iou_threshold": 0.45,
                   "class_names": ["person", "bicycle", "car"]})",
               R"({"DataType": "int64", "Name": "labels", "Shape": [1, 300]},
                  {"DataType": "float32", "Name": "boxes", "Shape": [1, 300, 4]},
                  {"DataType": "float32", "Name": "scores", "Shape": [1, 300]})",
               {{kPerson, 64, 96, 192, 416}, {kCar, 320, 320, 576, 480}}});
}

// RF-DETR's dets (cx, cy, w, h normalised) and class logits; the COCO columns start with an unused 0.
TEST(ExportFixturesPath, RfDetrDetsAndLogits) {
    runLayout({"rfdetr.onnx",
               640,
               R"({"modelArchitecture": "RF-DETR", "confidence_threshold": 0.3, "iou_threshold": 0.45,
                   "class_names": ["N/A", "person", "bicycle", "car"]})",
               R"({"DataType": "float32", "Name": "dets", "Shape": [1, 300, 4]},
                  {"DataType": "float32", "Name": "labels", "Shape": [1, 300, 91]})",
               {{kPerson, 64, 96, 192, 416}, {kCar, 320, 304, 576, 464}}});
}

// NanoDet-Plus at 320 with four levels: cell (6, 9) of stride 16 and cell (2, 7) of stride 32, centred
// on k x stride (half a stride off would be 8 and 16 pixels).
TEST(ExportFixturesPath, NanoDetPlusCellsOnTheGridCorner) {
    runLayout({"nanodet_plus.onnx",
               320,
               R"({"modelArchitecture": "NanoDet", "confidence_threshold": 0.3, "iou_threshold": 0.45,
                   "class_names": ["person", "bicycle", "car", "motorcycle", "airplane", "bus", "train",
                                   "truck"]})",
               R"({"DataType": "float32", "Name": "output", "Shape": [1, 2125, 112]})",
               {{kPerson, 96, 64, 208, 176}, {"vek.base.Truck", 192, 32, 288, 128}}});
}

// A model whose outputs its configured family cannot read: the log says so once, at the default level,
// for the model load, however many frames follow; each later frame says it at verbose level only.
TEST(ExportFixturesPath, AnUnreadableLayoutIsReportedOncePerModelLoad) {
    const Layout layout{"rfdetr.onnx",
                        640,
                        R"({"modelArchitecture": "SSD", "confidence_threshold": 0.3, "iou_threshold": 0.45,
                            "class_names": ["person"]})",
                        R"({"DataType": "float32", "Name": "dets", "Shape": [1, 300, 4]},
                           {"DataType": "float32", "Name": "labels", "Shape": [1, 300, 91]})",
                        {}};
    FixtureRun fixture(layout);
    ASSERT_TRUE(fixture.running);
    const std::string refusal = "[SSD] This model's output cannot be decoded";
    std::string log;
    ASSERT_TRUE(waitFor(90s, [&] {
        log = pluginLog(fixture.run->workDir());
        return occurrences(log, refusal) >= 10;
    })) << log;
    EXPECT_EQ(occurrences(log, "Warning! " + refusal), 1u) << log;
    EXPECT_NE(log.find("dets (FLOAT32 [1, 300, 4]), labels (FLOAT32 [1, 300, 91])"), std::string::npos)
        << log;
    EXPECT_TRUE(latestObjects(fixture.run->packetsPath()).empty());
}

}  // namespace
}  // namespace sitetest
