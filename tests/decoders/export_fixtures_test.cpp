// Outputs as the families' own exporters write them: the exporter's tensor names, shapes and element
// types, decoded under the architecture name a user would configure. Each expectation comes from a
// small reference below that follows the exporter's public postprocessing, named at each case.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "corvane/raw_postprocessors/raw_postprocessor_dispatch.h"
#include "corvane/raw_postprocessors/yolo_anchor_free_postprocessor.h"
#include "decoder_test_support.h"
#include "synthetic_outputs.h"

namespace {

using reference::Row;
using reference::Rows;

constexpr float kConfidence = 0.3f;
constexpr float kIou = 0.45f;
// Boxes within half a model pixel of the reference; scores as close as float arithmetic allows.
constexpr float kTolerance = 0.5f;

TensorsPtr decodeAs(const std::string& architectureName, const Tensors* raw, int width = 640,
                    int height = 640, RawLayoutWarnings* warnings = nullptr) {
    bool recognised = false;
    const RawPostprocessingArchitecture architecture =
        vekai_parse_raw_postprocessing_architecture(architectureName, &recognised);
    EXPECT_TRUE(recognised) << architectureName;
    return decodeRawPostprocessorOutput(architecture, raw, kConfidence, kIou, width, height, warnings);
}

float sigmoid(float x) {
    return 1.0f / (1.0f + std::exp(-x));
}

// Detections of an export with built-in NMS: `valid` rows of corners in pixels with descending scores,
// the rest zero as the exporters pad them.
struct FinalDetections {
    std::vector<float> boxes;  // [slots, 4] x1, y1, x2, y2
    std::vector<float> scores;
    std::vector<int64_t> classes;
};

FinalDetections finalDetections(int slots, int valid, int classes, uint32_t seed) {
    FinalDetections d;
    d.boxes.assign(static_cast<size_t>(slots) * 4, 0.0f);
    d.scores.assign(slots, 0.0f);
    d.classes.assign(slots, 0);
    const std::vector<float> corners = uniformValues(static_cast<size_t>(valid) * 4, 0.0f, 300.0f, seed);
    for (int i = 0; i < valid; ++i) {
        d.boxes[i * 4 + 0] = corners[i * 4 + 0];
        d.boxes[i * 4 + 1] = corners[i * 4 + 1];
        d.boxes[i * 4 + 2] = corners[i * 4 + 0] + 10.0f + corners[i * 4 + 2];
        d.boxes[i * 4 + 3] = corners[i * 4 + 1] + 10.0f + corners[i * 4 + 3];
        d.scores[i] = 0.95f - 0.04f * static_cast<float>(i);
        d.classes[i] = (i * 7 + 3) % classes;
    }
    return d;
}

// Rows [0, count) kept when their score reaches the threshold; the class shifted by `firstClass`.
Rows keptFinalRows(const std::vector<float>& corners, const std::vector<float>& scores,
                   const std::vector<int64_t>& classes, size_t count, int firstClass) {
    Rows rows;
    for (size_t i = 0; i < count; ++i) {
        if (scores[i] >= kConfidence && classes[i] - firstClass >= 0) {
            rows.push_back({corners[i * 4], corners[i * 4 + 1], corners[i * 4 + 2], corners[i * 4 + 3],
                            scores[i], static_cast<float>(classes[i] - firstClass)});
        }
    }
    return rows;
}

std::vector<int32_t> narrowed(const std::vector<int64_t>& values) {
    return {values.begin(), values.end()};
}

std::vector<float> asFloats(const std::vector<int64_t>& values) {
    return {values.begin(), values.end()};
}

// ---- end-to-end YOLO exports

// THU-MIG/yolov10 ultralytics/nn/modules/head.py (v10Detect, postprocess) and ultralytics
// ultralytics/engine/exporter.py with nms=True / end2end heads: "output0" [1, 300, 6] float, rows x1,
// y1, x2, y2, score, class in model pixels, padded with zero rows. Reference: rows at or above the
// threshold, unchanged and in order.
TEST(ExportFixtures, EndToEndRowsDecodeUnderEveryYoloName) {
    const FinalDetections d = finalDetections(300, 12, 80, 1);
    std::vector<float> rows;
    for (int i = 0; i < 300; ++i) {
        rows.insert(rows.end(), {d.boxes[i * 4], d.boxes[i * 4 + 1], d.boxes[i * 4 + 2], d.boxes[i * 4 + 3],
                                 d.scores[i], static_cast<float>(d.classes[i])});
    }
    const Rows expected = keptFinalRows(d.boxes, d.scores, d.classes, 300, 0);
    ASSERT_EQ(expected.size(), 12u);
    TensorsPtr set = makeSet({floatTensor("output0", {1, 300, 6}, rows)});
    for (const char* name :
         {"yolov10", "YOLOv8", "yolo11", "yolo12", "yolov9", "YOLO26", "yolov5", "yolov7"}) {
        LogCapture log(1);
        expectRowsEqual(decodedRows(decodeAs(name, set.get()).get()), expected);
        EXPECT_EQ(log.text(), "") << name;
    }
}

// ultralytics/yolov5 models/yolo.py (Detect under export): a single-class model also has rows of 6
// (cx, cy, w, h, objectness, score), but three per cell of three strides: 6300 at 320 x 320.
TEST(ExportFixtures, SingleClassAnchorBasedRowsStayAnchorBased) {
    const std::vector<float> data = synthetic::anchorBasedOutput(1, 6300, 40, 22);
    const Rows expected = reference::anchorBasedYolo(data.data(), 6300, 6, kConfidence, kIou);
    ASSERT_FALSE(expected.empty());
    TensorsPtr set = makeSet({floatTensor("output0", {1, 6300, 6}, data)});
    expectRowsEqual(decodedRows(decodeAs("yolov5", set.get(), 320, 320).get()), expected);
}

// WongKinYiu/yolov9 models/experimental.py (End2End with ONNX_TRT, export.py --include onnx_end2end):
// num_dets int32 [1, 1], det_boxes [1, 100, 4] corners in pixels, det_scores [1, 100], det_classes
// int32 [1, 100]. Reference: the first num_dets rows at or above the threshold.
TEST(ExportFixtures, YoloV9EndToEndOutputsDecode) {
    const FinalDetections d = finalDetections(100, 14, 80, 2);
    TensorsPtr set =
        makeSet({int32Tensor("num_dets", {1, 1}, {10}), floatTensor("det_boxes", {1, 100, 4}, d.boxes),
                 floatTensor("det_scores", {1, 100}, d.scores),
                 int32Tensor("det_classes", {1, 100}, narrowed(d.classes))});
    const Rows expected = keptFinalRows(d.boxes, d.scores, d.classes, 10, 0);
    ASSERT_EQ(expected.size(), 10u);
    expectRowsEqual(decodedRows(decodeAs("yolov9", set.get()).get()), expected);
}

// ---- anchor-free YOLO published under other names

// ultralytics exports of YOLOv5u and YOLOv6 (ultralytics/nn/modules/head.py Detect): "output0"
// [1, 84, 8400], the anchor-free layout, even when the user names the family "yolov5".
TEST(ExportFixtures, AnchorFreeHeadsUnderAnOlderNameDecodeAsAnchorFree) {
    const std::vector<float> data = synthetic::anchorFreeOutput(80, 8400, 64, 3, true);
    const Rows expected = reference::anchorFreeYolo(data.data(), 84, 8400, kConfidence, kIou);
    ASSERT_FALSE(expected.empty());
    TensorsPtr set = makeSet({floatTensor("output0", {1, 84, 8400}, data)});
    for (const char* name : {"yolov5", "yolov6"}) {
        Rows rows = decodedRows(decodeAs(name, set.get()).get());
        std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a[4] > b[4]; });
        Rows sortedExpected = expected;
        std::sort(sortedExpected.begin(), sortedExpected.end(),
                  [](const Row& a, const Row& b) { return a[4] > b[4]; });
        expectRowsEqual(rows, sortedExpected);
    }
}

// The demo's converted NanoDet-m writes "output0" [1, 84, 3549] and is configured as "YOLOv8": the
// layout routing must leave its reading exactly as the anchor-free decoder's.
TEST(ExportFixtures, TheDemoModelsLayoutKeepsTheAnchorFreeReading) {
    const std::vector<float> data = synthetic::anchorFreeOutput(80, 3549, 96, 21);
    TensorsPtr set = makeSet({floatTensor("output0", {1, 84, 3549}, data)});
    const Rows direct = decodedRows(decodeAnchorFreeYoloOutput(set.get(), 0.35f, kIou).get());
    ASSERT_FALSE(direct.empty());
    const Rows routed =
        decodedRows(decodeRawPostprocessorOutput(vekai_parse_raw_postprocessing_architecture("YOLOv8"),
                                                 set.get(), 0.35f, kIou, 416, 416)
                        .get());
    expectRowsEqual(routed, direct);
}

// WongKinYiu/yolov9 models/yolo.py (DualDDetect): an unconverted model exports two [1, 84, 8400]
// outputs, the auxiliary branch first; detect.py reads pred[0][1], the main branch.
TEST(ExportFixtures, DualBranchYoloV9DecodesItsMainBranch) {
    const std::vector<float> auxiliary = synthetic::anchorFreeOutput(80, 8400, 64, 4, true);
    const std::vector<float> main = synthetic::anchorFreeOutput(80, 8400, 64, 5, true);
    Rows expected = reference::anchorFreeYolo(main.data(), 84, 8400, kConfidence, kIou);
    ASSERT_FALSE(expected.empty());
    TensorsPtr set =
        makeSet({floatTensor("output0", {1, 84, 8400}, auxiliary), floatTensor("1405", {1, 84, 8400}, main)});
    Rows rows = decodedRows(decodeAs("yolov9", set.get()).get());
    const auto byScore = [](const Row& a, const Row& b) { return a[4] > b[4]; };
    std::sort(rows.begin(), rows.end(), byScore);
    std::sort(expected.begin(), expected.end(), byScore);
    expectRowsEqual(rows, expected);
}

// ---- YOLOX

// Megvii-BaseDetection/YOLOX tools/export_onnx.py (decode_in_inference off by default): "output"
// [1, cells, 5 + K]; yolox/models/yolo_head.py decode_outputs: centre = (offset + cell) x stride, size =
// exp(value) x stride, strides 8, 16, 32; yolox/utils/boxes.py postprocess: score = objectness x best
// class score, kept at or above the threshold, class-aware NMS.
Rows yoloxReference(const std::vector<float>& data, int width, int height, int classes) {
    Rows candidates;
    size_t row = 0;
    for (int stride : {8, 16, 32}) {
        for (int y = 0; y < height / stride; ++y) {
            for (int x = 0; x < width / stride; ++x, ++row) {
                const float* v = data.data() + row * (5 + classes);
                const float* best = std::max_element(v + 5, v + 5 + classes);
                const float score = v[4] * *best;
                if (score < kConfidence) {
                    continue;
                }
                const float cx = (v[0] + x) * stride;
                const float cy = (v[1] + y) * stride;
                const float w = std::exp(v[2]) * stride;
                const float h = std::exp(v[3]) * stride;
                candidates.push_back({cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2, score,
                                      static_cast<float>(best - (v + 5))});
            }
        }
    }
    return reference::nms(candidates, kIou, false);
}

TEST(ExportFixtures, YoloXRawOutputDecodesOnItsGrid) {
    const int classes = 80;
    const int cells = 40 * 40 + 20 * 20 + 10 * 10;
    std::vector<float> data(static_cast<size_t>(cells) * (5 + classes));
    const std::vector<float> noise = uniformValues(data.size(), 0.0f, 0.2f, 6);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = noise[i];
    }
    for (int cell = 0; cell < cells; cell += 37) {
        float* v = data.data() + static_cast<size_t>(cell) * (5 + classes);
        v[0] = 0.3f;
        v[1] = 0.6f;
        v[2] = 1.2f;
        v[3] = 0.4f;
        v[4] = 0.9f;
        v[5 + cell % classes] = 0.8f;
    }
    const Rows expected = yoloxReference(data, 320, 320, classes);
    ASSERT_GT(expected.size(), 20u);
    TensorsPtr set = makeSet({floatTensor("output", {1, cells, 5 + classes}, data)});
    expectRowsEqual(decodedRows(decodeAs("YOLOX", set.get(), 320, 320).get()), expected, 1e-3f);
}

// ---- NanoDet

struct NanoDetReferenceLevel {
    const float* classes;
    int classStep;
    const float* distances;
    int distanceStep;
    int side;
    int stride;
};

// RangiLyu/nanodet nanodet/model/head/nanodet_plus_head.py (get_bboxes, get_single_level_center_priors,
// distance2bbox with max_shape) and gfl_head.py (Integral): the distance of a side is the softmax
// expectation of its bins times the stride; NanoDet-Plus centres a cell at k x stride and clips to the
// input, the legacy head at (k + 0.5) x stride. Then class-aware NMS.
Rows nanoDetReference(const std::vector<NanoDetReferenceLevel>& levels, int classes, int bins,
                      float centreOffset, float clipTo) {
    Rows candidates;
    for (const NanoDetReferenceLevel& level : levels) {
        for (int cell = 0; cell < level.side * level.side; ++cell) {
            const float* scores = level.classes + static_cast<size_t>(cell) * level.classStep;
            const float* best = std::max_element(scores, scores + classes);
            if (*best < kConfidence) {
                continue;
            }
            float distance[4];
            for (int side = 0; side < 4; ++side) {
                const float* b =
                    level.distances + static_cast<size_t>(cell) * level.distanceStep + side * bins;
                const float maximum = *std::max_element(b, b + bins);
                float total = 0.0f;
                float weighted = 0.0f;
                for (int i = 0; i < bins; ++i) {
                    total += std::exp(b[i] - maximum);
                    weighted += static_cast<float>(i) * std::exp(b[i] - maximum);
                }
                distance[side] = weighted / total * static_cast<float>(level.stride);
            }
            const float cx = (static_cast<float>(cell % level.side) + centreOffset) * level.stride;
            const float cy = (static_cast<float>(cell / level.side) + centreOffset) * level.stride;
            Row row = {cx - distance[0],
                       cy - distance[1],
                       cx + distance[2],
                       cy + distance[3],
                       *best,
                       static_cast<float>(best - scores)};
            if (clipTo > 0.0f) {
                for (int v = 0; v < 4; ++v) {
                    row[v] = std::clamp(row[v], 0.0f, clipTo);
                }
            }
            candidates.push_back(row);
        }
    }
    return reference::nms(candidates, kIou, false);
}

// Class scores through a sigmoid as the exporters write them, mostly low with a few confident cells;
// distance bins as raw logits.
void fillNanoDetCells(float* classes, int classStep, int classCount, float* distances, int distanceStep,
                      int distanceColumns, int cells, uint32_t seed) {
    const std::vector<float> low = uniformValues(static_cast<size_t>(cells) * classCount, 0.0f, 0.1f, seed);
    const std::vector<float> bins =
        uniformValues(static_cast<size_t>(cells) * distanceColumns, -3.0f, 3.0f, seed + 1);
    for (int cell = 0; cell < cells; ++cell) {
        std::copy_n(low.data() + static_cast<size_t>(cell) * classCount, classCount,
                    classes + static_cast<size_t>(cell) * classStep);
        std::copy_n(bins.data() + static_cast<size_t>(cell) * distanceColumns, distanceColumns,
                    distances + static_cast<size_t>(cell) * distanceStep);
        if (cell % 23 == 0) {
            classes[static_cast<size_t>(cell) * classStep + cell % classCount] = 0.85f;
        }
    }
}

// nanodet_plus_head.py _forward_onnx: one output [1, cells, K + 32], scores through a sigmoid, levels
// of strides 8, 16, 32, 64 one after another (nanodet-plus-m_320: 40², 20², 10², 5² = 2125 cells).
TEST(ExportFixtures, NanoDetPlusCentresCellsOnTheGridCorner) {
    const int classes = 80;
    const int row = classes + 32;
    const int sides[] = {40, 20, 10, 5};
    const int strides[] = {8, 16, 32, 64};
    std::vector<float> data(2125 * static_cast<size_t>(row));
    fillNanoDetCells(data.data(), row, classes, data.data() + classes, row, 32, 2125, 7);
    std::vector<NanoDetReferenceLevel> levels;
    size_t first = 0;
    for (int i = 0; i < 4; ++i) {
        const float* level = data.data() + first * row;
        levels.push_back({level, row, level + classes, row, sides[i], strides[i]});
        first += static_cast<size_t>(sides[i]) * sides[i];
    }
    const Rows expected = nanoDetReference(levels, classes, 8, 0.0f, 320.0f);
    ASSERT_GT(expected.size(), 50u);
    TensorsPtr set = makeSet({floatTensor("output", {1, 2125, row}, data)});
    expectRowsEqual(decodedRows(decodeAs("nanodet", set.get(), 320, 320).get()), expected, 1e-3f);
}

// nanodet/model/head/nanodet_head.py (legacy forward_single under ONNX export) with
// config/legacy_v0.x_configs/nanodet-g.yml (reg_max 10, strides 8, 16, 32, 416 input): per level
// "cls_pred_stride_S" [1, cells, K] and "dis_pred_stride_S" [1, cells, 44].
TEST(ExportFixtures, LegacyNanoDetWithElevenBinsPerSide) {
    const int classes = 80;
    const int sides[] = {52, 26, 13};
    const int strides[] = {8, 16, 32};
    std::vector<std::vector<float>> classMaps;
    std::vector<std::vector<float>> distanceMaps;
    for (int i = 0; i < 3; ++i) {
        const int cells = sides[i] * sides[i];
        classMaps.emplace_back(static_cast<size_t>(cells) * classes);
        distanceMaps.emplace_back(static_cast<size_t>(cells) * 44);
        fillNanoDetCells(classMaps[i].data(), classes, classes, distanceMaps[i].data(), 44, 44, cells,
                         10 + i);
    }
    std::vector<NanoDetReferenceLevel> levels;
    std::vector<TensorSpec> specs;
    for (int i = 0; i < 3; ++i) {
        levels.push_back({classMaps[i].data(), classes, distanceMaps[i].data(), 44, sides[i], strides[i]});
        const int cells = sides[i] * sides[i];
        const std::string stride = std::to_string(strides[i]);
        specs.push_back(floatTensor("cls_pred_stride_" + stride, {1, cells, classes}, classMaps[i]));
        specs.push_back(floatTensor("dis_pred_stride_" + stride, {1, cells, 44}, distanceMaps[i]));
    }
    const Rows expected = nanoDetReference(levels, classes, 11, 0.5f, 0.0f);
    ASSERT_GT(expected.size(), 50u);
    TensorsPtr set = makeSet(specs);
    expectRowsEqual(decodedRows(decodeAs("NanoDet", set.get(), 416, 416).get()), expected, 1e-3f);
}

// ---- RT-DETR and RF-DETR

// ultralytics ultralytics/nn/modules/head.py (RTDETRDecoder under export) and
// ultralytics/models/rtdetr/predict.py: "output0" [1, 300, 4 + K], boxes cx, cy, w, h normalised, scores
// already through a sigmoid; each query keeps its best class when it reaches the threshold.
TEST(ExportFixtures, RtDetrSingleTensorDecodes) {
    const int queries = 300;
    const int classes = 80;
    const synthetic::DetrOutput raw = synthetic::rtDetrOutput(queries, classes, 30, 8);
    std::vector<float> data;
    Rows expected;
    for (int q = 0; q < queries; ++q) {
        const float* b = raw.boxes.data() + q * 4;
        data.insert(data.end(), b, b + 4);
        float best = 0.0f;
        int bestClass = 0;
        for (int k = 0; k < classes; ++k) {
            const float score = sigmoid(raw.logits[q * classes + k]);
            data.push_back(score);
            if (score > best) {
                best = score;
                bestClass = k;
            }
        }
        if (best >= kConfidence) {
            expected.push_back({(b[0] - b[2] / 2) * 640, (b[1] - b[3] / 2) * 480, (b[0] + b[2] / 2) * 640,
                                (b[1] + b[3] / 2) * 480, best, static_cast<float>(bestClass)});
        }
    }
    ASSERT_GE(expected.size(), 20u);
    TensorsPtr set = makeSet({floatTensor("output0", {1, queries, 4 + classes}, data)});
    expectRowsEqual(decodedRows(decodeAs("RT-DETR", set.get(), 640, 480).get()), expected, 1e-3f);
}

// lyuwenyu/RT-DETR rtdetr_pytorch/tools/export_onnx.py (output_names labels, boxes, scores) with
// src/zoo/rtdetr/rtdetr_postprocessor.py in deploy mode: labels int64 [1, 300], boxes [1, 300, 4] x1,
// y1, x2, y2 in pixels of orig_target_sizes (the model input here), scores [1, 300].
TEST(ExportFixtures, RtDetrAuthorsExportDecodes) {
    const FinalDetections d = finalDetections(300, 40, 80, 9);
    TensorsPtr set =
        makeSet({int64Tensor("labels", {1, 300}, d.classes), floatTensor("boxes", {1, 300, 4}, d.boxes),
                 floatTensor("scores", {1, 300}, d.scores)});
    const Rows expected = keptFinalRows(d.boxes, d.scores, d.classes, 300, 0);
    ASSERT_EQ(expected.size(), 17u);
    expectRowsEqual(decodedRows(decodeAs("rtdetr", set.get()).get()), expected);
}

// roboflow/rf-detr rfdetr/deploy/export.py (output_names dets, labels) and rfdetr/models/lwdetr.py
// (PostProcess): "dets" [1, Q, 4] cx, cy, w, h normalised, "labels" [1, Q, C] logits; sigmoid, the top
// Q of all (query, class) pairs, column index = class. reference::rtDetr is that read-out.
TEST(ExportFixtures, RfDetrDetsAndLogitsDecode) {
    const int queries = 300;
    const int classes = 91;
    const synthetic::DetrOutput raw = synthetic::rtDetrOutput(queries, classes, 30, 11);
    const Rows expected =
        reference::rtDetr(raw.logits.data(), raw.boxes.data(), queries, classes, kConfidence, 560, 560);
    ASSERT_GE(expected.size(), 20u);
    TensorsPtr set = makeSet({floatTensor("dets", {1, queries, 4}, raw.boxes),
                              floatTensor("labels", {1, queries, classes}, raw.logits)});
    expectRowsEqual(decodedRows(decodeAs("RF-DETR", set.get(), 560, 560).get()), expected, 1e-3f);
}

// ---- YOLO-NAS with its built-in postprocessing

// Deci-AI/super-gradients src/super_gradients/module_interfaces/exportable_detector.py (export with the
// default postprocessing, batch format): num_predictions int64 [1, 1], pred_boxes [1, N, 4] x1, y1, x2,
// y2 pixels, pred_scores [1, N], pred_classes int64 [1, N]; the first num_predictions rows count.
TEST(ExportFixtures, YoloNasBatchFormatDecodes) {
    const FinalDetections d = finalDetections(1000, 25, 80, 12);
    TensorsPtr set = makeSet(
        {int64Tensor("num_predictions", {1, 1}, {20}), floatTensor("pred_boxes", {1, 1000, 4}, d.boxes),
         floatTensor("pred_scores", {1, 1000}, d.scores), int64Tensor("pred_classes", {1, 1000}, d.classes)});
    const Rows expected = keptFinalRows(d.boxes, d.scores, d.classes, 20, 0);
    ASSERT_EQ(expected.size(), 17u);
    expectRowsEqual(decodedRows(decodeAs("YOLO-NAS", set.get()).get()), expected);
}

// The same exporter in flat format: one [N, 7] tensor of rows image index, x1, y1, x2, y2, score, class.
TEST(ExportFixtures, YoloNasFlatFormatDecodes) {
    const FinalDetections d = finalDetections(20, 20, 80, 13);
    std::vector<float> rows;
    for (int i = 0; i < 20; ++i) {
        rows.insert(rows.end(), {0.0f, d.boxes[i * 4], d.boxes[i * 4 + 1], d.boxes[i * 4 + 2],
                                 d.boxes[i * 4 + 3], d.scores[i], static_cast<float>(d.classes[i])});
    }
    TensorsPtr set = makeSet({floatTensor("graph2_flat_predictions", {20, 7}, rows)});
    expectRowsEqual(decodedRows(decodeAs("yolo_nas", set.get()).get()),
                    keptFinalRows(d.boxes, d.scores, d.classes, 20, 0));
}

// ---- SSD

// tensorflow/models research/object_detection/exporter_lib_v2.py with core/standard_fields.py
// (DetectionResultFields): detection_boxes [1, 100, 4] normalised ymin, xmin, ymax, xmax,
// detection_scores [1, 100], detection_classes [1, 100] float numbered from 1, num_detections [1]; the
// export also writes the pre-NMS raw_detection_boxes and raw_detection_scores, which are not the result.
TEST(ExportFixtures, ObjectDetectionApiSsdDecodes) {
    FinalDetections d = finalDetections(100, 30, 90, 14);
    std::vector<float> yxyx(d.boxes.size());
    Rows expected;
    for (int i = 0; i < 100; ++i) {
        const float* b = d.boxes.data() + i * 4;
        yxyx[i * 4 + 0] = b[1] / 400.0f;
        yxyx[i * 4 + 1] = b[0] / 400.0f;
        yxyx[i * 4 + 2] = b[3] / 400.0f;
        yxyx[i * 4 + 3] = b[2] / 400.0f;
        d.classes[i] += 1;
        if (i < 25 && d.scores[i] >= kConfidence) {
            expected.push_back({b[0] * 300 / 400, b[1] * 300 / 400, b[2] * 300 / 400, b[3] * 300 / 400,
                                d.scores[i], static_cast<float>(d.classes[i] - 1)});
        }
    }
    ASSERT_EQ(expected.size(), 17u);
    TensorsPtr set =
        makeSet({floatTensor("raw_detection_boxes", {1, 1917, 4}, uniformValues(1917 * 4, 0.0f, 1.0f, 15)),
                 floatTensor("raw_detection_scores", {1, 1917, 91}, uniformValues(1917 * 91, 0.0f, 1.0f, 16)),
                 floatTensor("detection_boxes", {1, 100, 4}, yxyx),
                 floatTensor("detection_scores", {1, 100}, d.scores),
                 floatTensor("detection_classes", {1, 100}, asFloats(d.classes)),
                 floatTensor("num_detections", {1}, {25.0f})});
    expectRowsEqual(decodedRows(decodeAs("ssd", set.get(), 300, 300).get()), expected, 1e-3f);
}

// pytorch/vision torchvision/models/detection/ssd.py (postprocess_detections) exported through
// torch.onnx: boxes [N, 4] x1, y1, x2, y2 in pixels, scores [N], labels int64 [N] numbered from 1
// (0 is the background).
TEST(ExportFixtures, TorchvisionSsdDecodes) {
    FinalDetections d = finalDetections(40, 40, 90, 17);
    for (int64_t& label : d.classes) {
        label += 1;
    }
    const Rows expected = keptFinalRows(d.boxes, d.scores, d.classes, 40, 1);
    ASSERT_EQ(expected.size(), 17u);
    TensorsPtr set = makeSet({floatTensor("boxes", {40, 4}, d.boxes), floatTensor("scores", {40}, d.scores),
                              int64Tensor("labels", {40}, d.classes)});
    expectRowsEqual(decodedRows(decodeAs("SSDLite", set.get(), 320, 320).get()), expected);
}

// ---- empty results and unreadable layouts

struct EmptyCase {
    const char* architecture;
    std::vector<TensorSpec> specs;
};

// A dynamic output with no detections has a dimension of 0 and no bytes: nothing detected, nothing
// logged, as for any frame without objects.
TEST(ExportFixtures, EmptyDynamicOutputsAreFramesWithoutDetections) {
    const std::vector<EmptyCase> cases = {
        {"yolov10", {floatTensor("output0", {1, 0, 6}, {})}},
        {"yolo26", {floatTensor("output0", {0, 6}, {})}},
        {"yolov8", {floatTensor("output0", {1, 84, 0}, {})}},
        {"yolov5", {floatTensor("output0", {1, 0, 85}, {})}},
        {"yolov9",
         {int32Tensor("num_dets", {1, 1}, {0}), floatTensor("det_boxes", {1, 0, 4}, {}),
          floatTensor("det_scores", {1, 0}, {}), int32Tensor("det_classes", {1, 0}, {})}},
        {"yolonas",
         {int64Tensor("num_predictions", {1, 1}, {0}), floatTensor("pred_boxes", {1, 0, 4}, {}),
          floatTensor("pred_scores", {1, 0}, {}), int64Tensor("pred_classes", {1, 0}, {})}},
        {"yolonas", {floatTensor("pred_boxes", {1, 0, 4}, {}), floatTensor("pred_scores", {1, 0, 80}, {})}},
        {"rtdetr",
         {int64Tensor("labels", {1, 0}, {}), floatTensor("boxes", {1, 0, 4}, {}),
          floatTensor("scores", {1, 0}, {})}},
        {"rtdetr", {floatTensor("output0", {1, 0, 84}, {})}},
        {"rfdetr", {floatTensor("dets", {1, 0, 4}, {}), floatTensor("labels", {1, 0, 91}, {})}},
        {"rfdetr",
         {floatTensor("scores", {0}, {}), floatTensor("boxes", {0, 4}, {}), int64Tensor("labels", {0}, {})}},
        {"ssd",
         {floatTensor("detection_boxes", {1, 0, 4}, {}), floatTensor("detection_scores", {1, 0}, {}),
          floatTensor("detection_classes", {1, 0}, {}), floatTensor("num_detections", {1}, {0.0f})}},
        {"ssd", {floatTensor("boxes", {0, 4}, {}), floatTensor("scores", {0, 91}, {})}},
        {"efficientdet",
         {floatTensor("detection_boxes", {1, 0, 4}, {}), floatTensor("detection_scores", {1, 0}, {}),
          floatTensor("detection_classes", {1, 0}, {})}},
    };
    for (const EmptyCase& c : cases) {
        TensorsPtr set = makeSet(c.specs);
        RawLayoutWarnings warnings;
        LogCapture log(1);
        TensorsPtr decoded = decodeAs(c.architecture, set.get(), 640, 640, &warnings);
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(decoded->count, 0) << c.architecture;
        EXPECT_EQ(decoded->id, kRequestId) << c.architecture;
        EXPECT_EQ(log.text(), "") << c.architecture;
    }
}

size_t occurrences(const std::string& text, const std::string& needle) {
    size_t found = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++found;
    }
    return found;
}

struct UnreadableCase {
    const char* architecture;
    std::vector<TensorSpec> specs;
    const char* family;
    const char* tensorsFound;
};

// A layout no decoder of the family reads: one warning at the default level for the model load, naming
// the family, every tensor found and what was expected; later frames of the same load add nothing at
// that level. A new load (a new or copied model record) reports again.
TEST(ExportFixtures, AnUnreadableLayoutIsReportedOncePerModelLoad) {
    const std::vector<UnreadableCase> cases = {
        {"yolov8",
         {int64Tensor("output0", {1, 300}, std::vector<int64_t>(300))},
         "[AnchorFreeYolo]",
         "output0 (INT64 [1, 300])"},
        {"rfdetr",
         {floatTensor("pred", {1, 300, 4}, std::vector<float>(1200))},
         "[RF-DETR]",
         "pred (FLOAT32 [1, 300, 4])"},
        {"rtdetr",
         {floatTensor("a", {1, 300, 4}, std::vector<float>(1200)),
          floatTensor("b", {1, 300, 2}, std::vector<float>(600))},
         "[RT-DETR]",
         "a (FLOAT32 [1, 300, 4]), b (FLOAT32 [1, 300, 2])"},
        {"ssd",
         {floatTensor("raw_box_encodings", {1, 1917, 4}, std::vector<float>(1917 * 4)),
          floatTensor("class_predictions", {1, 1917, 91}, std::vector<float>(1917 * 91))},
         "[SSD]",
         "raw_box_encodings (FLOAT32 [1, 1917, 4])"},
        {"nanodet",
         {floatTensor("output", {1, 2101, 112}, std::vector<float>(2101 * 112))},
         "[NanoDet]",
         "output (FLOAT32 [1, 2101, 112])"},
        {"yolox",
         {floatTensor("output", {1, 100, 85}, std::vector<float>(8500))},
         "[YOLOX]",
         "output (FLOAT32 [1, 100, 85])"},
    };
    for (const UnreadableCase& c : cases) {
        TensorsPtr set = makeSet(c.specs);
        RawLayoutWarnings load;
        LogCapture log(1);
        for (int frame = 0; frame < 5; ++frame) {
            EXPECT_EQ(decodeAs(c.architecture, set.get(), 320, 320, &load)->count, 0) << c.architecture;
        }
        RawLayoutWarnings reload(load);
        EXPECT_EQ(decodeAs(c.architecture, set.get(), 320, 320, &reload)->count, 0) << c.architecture;
        const std::string& text = log.text();
        EXPECT_EQ(occurrences(text, "Warning!"), 2u) << c.architecture << ": " << text;
        EXPECT_EQ(occurrences(text, "\n"), 2u) << c.architecture << ": " << text;
        EXPECT_EQ(occurrences(text, std::string("Warning! ") + c.family), 2u)
            << c.architecture << ": " << text;
        EXPECT_NE(text.find(c.tensorsFound), std::string::npos) << c.architecture << ": " << text;
        EXPECT_NE(text.find("Expected: "), std::string::npos) << c.architecture << ": " << text;
    }
}

// At verbose level the later frames still say why they show nothing.
TEST(ExportFixtures, LaterRefusalsOfALoadStayAtVerboseLevel) {
    TensorsPtr set = makeSet({int64Tensor("output0", {1, 300}, std::vector<int64_t>(300))});
    RawLayoutWarnings load;
    LogCapture log(2);
    for (int frame = 0; frame < 3; ++frame) {
        decodeAs("yolov8", set.get(), 640, 640, &load);
    }
    const std::string& text = log.text();
    EXPECT_EQ(occurrences(text, "Warning! [AnchorFreeYolo]"), 1u) << text;
    EXPECT_EQ(occurrences(text, "[AnchorFreeYolo] This model's output cannot be decoded"), 3u) << text;
}

}  // namespace
