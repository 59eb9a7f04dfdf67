// Decoder and NMS timings against a plain reference decoder, a plain streaming read of the same bytes
// and OpenCV's NMSBoxes; ends with the figure lines of the benchmark output convention.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <opencv2/dnn/dnn.hpp>
#include <string>
#include <vector>

#include "corvane/raw_postprocessors/raw_postprocessor_utils.h"
#include "corvane/raw_postprocessors/rtdetr_postprocessor.h"
#include "corvane/raw_postprocessors/yolo_anchor_based_postprocessor.h"
#include "corvane/raw_postprocessors/yolo_anchor_free_postprocessor.h"
#include "reference_decoders.h"
#include "synthetic_outputs.h"
#include "utils/tensor_utils.h"
#include "vekbench/figure_line.h"
#include "vekbench/recording_reporter.h"

namespace {

// 80 classes and 8400 proposals give the YOLOv8 output {1, 84, 8400}: four box rows, then one
// score row per class.
constexpr int kClasses = 80;
constexpr int kProposals = 8400;
// The hot counts passed to the synthetic generator: small for the realistic case, most of the 8400
// proposals for the pathological one.
constexpr int kRealisticHot = 300;
constexpr int kPathologicalHot = 6000;
constexpr float kConfidence = 0.25f;
constexpr float kIou = 0.45f;

// Wraps DATA as a single float tensor named output0 with SHAPE; the byte size is the element count
// × 4.
TensorsPtr floatSet(const std::vector<float>& data, std::vector<int32_t> shape) {
    TensorsPtr set = allocate_tensors(1, 1);
    fill_tensor(set->tensors[0], "output0", TENSOR_TYPE_FLOAT32, shape, data.data(),
                data.size() * sizeof(float));
    return set;
}

// One prepared input: the raw channel-major floats, the same floats as a tensor set for the
// decoder, and the boxes the NMS benchmarks start from.
struct Yolov8Case {
    std::vector<float> data;
    TensorsPtr set;
    std::vector<RawDetectionBox> candidates;
};

// Candidates as the decoder sees them before its NMS: every proposal whose best class beats the threshold.
std::vector<RawDetectionBox> candidatesOf(const std::vector<float>& data) {
    std::vector<RawDetectionBox> candidates;
    const size_t n = kProposals;
    for (size_t p = 0; p < n; ++p) {
        // Starting best at the threshold keeps only scores strictly above it; bestClass stays -1
        // when no class beats it.
        float best = kConfidence;
        int bestClass = -1;
        for (int k = 0; k < kClasses; ++k) {
            // In the channel-major layout, channel c of proposal p sits at c × n + p. For example,
            // class 0 of proposal 5 is at 4 × 8400 + 5 = 33605.
            if (data[(4 + k) * n + p] > best) {
                best = data[(4 + k) * n + p];
                bestClass = k;
            }
        }
        if (bestClass >= 0) {
            // Rows 0 to 3 hold centre x, centre y, width and height, and the corners are centre ∓
            // half size. For example, cx 100 with w 20 gives x1 90 and x2 110.
            const float cx = data[p], cy = data[n + p], w = data[2 * n + p], h = data[3 * n + p];
            candidates.push_back(
                {cx - w * 0.5f, cy - h * 0.5f, cx + w * 0.5f, cy + h * 0.5f, best, bestClass});
        }
    }
    return candidates;
}

// The tensor set and the candidate list come from the same data, so the decoder, reference and NMS
// benchmarks of one case see one input.
Yolov8Case makeYolov8Case(int hot, bool spread) {
    Yolov8Case c;
    c.data = synthetic::anchorFreeOutput(kClasses, kProposals, hot, 8400, spread);
    c.set = floatSet(c.data, {1, 4 + kClasses, kProposals});
    c.candidates = candidatesOf(c.data);
    return c;
}

// A function-local static built on first use, then shared by every benchmark and by main's summary
// line.
const Yolov8Case& realistic() {
    static const Yolov8Case c = makeYolov8Case(kRealisticHot, false);
    return c;
}

const Yolov8Case& pathological() {
    static const Yolov8Case c = makeYolov8Case(kPathologicalHot, true);
    return c;
}

// The first benchmark argument selects the case: any nonzero value is the pathological one.
const Yolov8Case& yolov8Case(int64_t pathologicalFlag) {
    return pathologicalFlag != 0 ? pathological() : realistic();
}

void BM_Yolov8Decode(benchmark::State& state) {
    const Yolov8Case& c = yolov8Case(state.range(0));
    // The second argument becomes the thread count; 0 means automatic, as the registration comment
    // explains.
    const AnchorFreeArgmaxOptions options{static_cast<int>(state.range(1)), true};
    size_t rows = 0;
    for (auto _ : state) {
        TensorsPtr decoded = decodeAnchorFreeYoloOutput(c.set.get(), kConfidence, kIou, options);
        // An empty result has no tensor to read, so the row count is taken only when count is
        // nonzero; the counters below report the last iteration.
        rows = decoded->count == 0 ? 0 : static_cast<size_t>(decoded->tensors[0].shape[0]);
        benchmark::DoNotOptimize(decoded.get());
    }
    state.counters["candidates"] = static_cast<double>(c.candidates.size());
    state.counters["detections"] = static_cast<double>(rows);
}
void BM_Yolov8Reference(benchmark::State& state) {
    const Yolov8Case& c = yolov8Case(state.range(0));
    for (auto _ : state) {
        // The plain reference decoder runs over the same floats and serves as the baseline in
        // kFigures and kInfos.
        reference::Rows rows =
            reference::anchorFreeYolo(c.data.data(), 4 + kClasses, kProposals, kConfidence, kIou);
        benchmark::DoNotOptimize(rows.data());
    }
}

// The least any decoder must do: touch every byte of the output once.
void BM_Yolov8StreamingRead(benchmark::State& state) {
    const std::vector<float>& data = realistic().data;
    // The floats are copied as raw 32-bit words outside the timed loop, so each iteration is one
    // cheap integer add per element with defined wrap-around.
    std::vector<uint32_t> words(data.size());
    std::memcpy(words.data(), data.data(), data.size() * sizeof(float));
    for (auto _ : state) {
        uint32_t sum = 0;
        for (uint32_t w : words) {
            sum += w;
        }
        benchmark::DoNotOptimize(sum);
    }
    // Bytes per iteration are 84 × 8400 × 4 = 2,822,400.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(words.size() * sizeof(uint32_t)));
}

void BM_NmsAgnostic(benchmark::State& state) {
    const std::vector<RawDetectionBox>& candidates = yolov8Case(state.range(0)).candidates;
    size_t kept = 0;
    for (auto _ : state) {
        // The third argument is true here and false in BM_NmsPerClass, which is the only
        // difference between the two timed calls.
        std::vector<RawDetectionBox> result = rawPostprocessorNms(candidates, kIou, true);
        kept = result.size();
        benchmark::DoNotOptimize(result.data());
    }
    state.counters["candidates"] = static_cast<double>(candidates.size());
    state.counters["kept"] = static_cast<double>(kept);
}

void BM_OpenCvNmsBoxes(benchmark::State& state) {
    const std::vector<RawDetectionBox>& candidates = yolov8Case(state.range(0)).candidates;
    std::vector<cv::Rect2d> boxes;
    std::vector<float> scores;
    for (const RawDetectionBox& b : candidates) {
        // OpenCV takes x, y, width and height, so the width is x2 − x1 and the height is y2 − y1.
        boxes.emplace_back(b.x1, b.y1, b.x2 - b.x1, b.y2 - b.y1);
        scores.push_back(b.score);
    }
    std::vector<int> indices;
    for (auto _ : state) {
        // A score threshold of 0 keeps every candidate, since all are already above kConfidence,
        // so only the IoU pass is compared.
        cv::dnn::NMSBoxes(boxes, scores, 0.0f, kIou, indices);
        benchmark::DoNotOptimize(indices.data());
    }
    state.counters["candidates"] = static_cast<double>(candidates.size());
    state.counters["kept"] = static_cast<double>(indices.size());
}

void BM_NmsPerClass(benchmark::State& state) {
    const std::vector<RawDetectionBox>& candidates = yolov8Case(state.range(0)).candidates;
    for (auto _ : state) {
        std::vector<RawDetectionBox> result = rawPostprocessorNms(candidates, kIou, false);
        benchmark::DoNotOptimize(result.data());
    }
}

// OpenCV 4.6 has no batched NMS; shifting each class to its own region is the usual stand-in.
void BM_OpenCvNmsBoxesPerClass(benchmark::State& state) {
    const std::vector<RawDetectionBox>& candidates = yolov8Case(state.range(0)).candidates;
    std::vector<cv::Rect2d> boxes;
    std::vector<float> scores;
    for (const RawDetectionBox& b : candidates) {
        // Shifting each class by 10000 on both axes separates the classes while coordinates stay
        // below that; class 3, for example, moves by 30000.
        const double offset = 10000.0 * b.classId;
        boxes.emplace_back(b.x1 + offset, b.y1 + offset, b.x2 - b.x1, b.y2 - b.y1);
        scores.push_back(b.score);
    }
    std::vector<int> indices;
    for (auto _ : state) {
        cv::dnn::NMSBoxes(boxes, scores, 0.0f, kIou, indices);
        benchmark::DoNotOptimize(indices.data());
    }
}

const std::vector<float>& yolov5Data() {
    // Unlike YOLOv8, this layout is one row of 5 + 80 values per proposal, 25200 rows in all.
    static const std::vector<float> data = synthetic::anchorBasedOutput(kClasses, 25200, 400, 25200);
    return data;
}

void BM_Yolov5Decode(benchmark::State& state) {
    // The static set is built once and reused across all repetitions.
    static const TensorsPtr set = floatSet(yolov5Data(), {1, 25200, 5 + kClasses});
    for (auto _ : state) {
        TensorsPtr decoded = decodeAnchorBasedYoloOutput(set.get(), kConfidence, kIou);
        benchmark::DoNotOptimize(decoded.get());
    }
}

void BM_Yolov5Reference(benchmark::State& state) {
    for (auto _ : state) {
        reference::Rows rows =
            reference::anchorBasedYolo(yolov5Data().data(), 25200, 5 + kClasses, kConfidence, kIou);
        benchmark::DoNotOptimize(rows.data());
    }
}

const synthetic::DetrOutput& rtDetrData() {
    static const synthetic::DetrOutput output = synthetic::rtDetrOutput(300, kClasses, 40, 300);
    return output;
}

void BM_RtDetrDecode(benchmark::State& state) {
    // The two-tensor set of logits and boxes is built once from rtDetrData. The decoder below uses
    // the same 0.5 threshold and 640 × 640 size as the reference.
    static const TensorsPtr set = [] {
        TensorsPtr s = allocate_tensors(1, 2);
        const std::vector<int32_t> logitsShape = {1, 300, kClasses};
        const std::vector<int32_t> boxesShape = {1, 300, 4};
        fill_tensor(s->tensors[0], "pred_logits", TENSOR_TYPE_FLOAT32, logitsShape,
                    rtDetrData().logits.data(), rtDetrData().logits.size() * sizeof(float));
        fill_tensor(s->tensors[1], "pred_boxes", TENSOR_TYPE_FLOAT32, boxesShape, rtDetrData().boxes.data(),
                    rtDetrData().boxes.size() * sizeof(float));
        return s;
    }();
    for (auto _ : state) {
        TensorsPtr decoded = decodeRtDetrOutput(set.get(), 0.5f, 640, 640);
        benchmark::DoNotOptimize(decoded.get());
    }
}

void BM_RtDetrReference(benchmark::State& state) {
    for (auto _ : state) {
        reference::Rows rows = reference::rtDetr(rtDetrData().logits.data(), rtDetrData().boxes.data(), 300,
                                                 kClasses, 0.5f, 640, 640);
        benchmark::DoNotOptimize(rows.data());
    }
}

void registerBenchmarks() {
    // Every benchmark gets real time, five repetitions and the "min" statistic.
    const auto add = &vekbench::registerRepeatedForFastest;
    // Args: pathological?, threads (0 = as in production: up to 4, as the hardware allows).
    add("BM_Yolov8Decode", BM_Yolov8Decode)->Args({0, 1})->Args({0, 0})->Args({1, 1})->Args({1, 0});
    // Benchmarks with arguments are named like BM_Yolov8Reference/0, the keys that kInfos and
    // kFigures look up.
    add("BM_Yolov8Reference", BM_Yolov8Reference)->Arg(0)->Arg(1);
    add("BM_Yolov8StreamingRead", BM_Yolov8StreamingRead);
    add("BM_NmsAgnostic", BM_NmsAgnostic)->Arg(0)->Arg(1);
    add("BM_OpenCvNmsBoxes", BM_OpenCvNmsBoxes)->Arg(0)->Arg(1);
    add("BM_NmsPerClass", BM_NmsPerClass)->Arg(0)->Arg(1);
    add("BM_OpenCvNmsBoxesPerClass", BM_OpenCvNmsBoxesPerClass)->Arg(0)->Arg(1);
    add("BM_Yolov5Decode", BM_Yolov5Decode);
    add("BM_Yolov5Reference", BM_Yolov5Reference);
    add("BM_RtDetrDecode", BM_RtDetrDecode);
    add("BM_RtDetrReference", BM_RtDetrReference);
}

// Times are printed in milliseconds with four decimals, matching the reporter's unit.
constexpr vekbench::FigureFormat kMilliseconds{"ms", 4};

// A measured value against its baseline, both named as the reporter keeps them.
struct Comparison {
    const char* id;
    const char* value;
    const char* baseline;
};

// Each name must equal the reporter's key exactly. A misspelt or filtered-out benchmark reads as
// 0, and its ratio then prints 0.
constexpr Comparison kInfos[] = {
    {"decode_yolov8_auto_threads", "BM_Yolov8Decode/0/0", "BM_Yolov8Reference/0"},
    {"decode_yolov8_pathological_one_thread", "BM_Yolov8Decode/1/1", "BM_Yolov8Reference/1"},
    {"decode_yolov8_pathological_auto_threads", "BM_Yolov8Decode/1/0", "BM_Yolov8Reference/1"},
    {"nms_pathological_vs_opencv", "BM_NmsAgnostic/1", "BM_OpenCvNmsBoxes/1"},
    {"nms_per_class_vs_opencv_offset", "BM_NmsPerClass/0", "BM_OpenCvNmsBoxesPerClass/0"},
    {"nms_per_class_pathological_vs_opencv_offset", "BM_NmsPerClass/1", "BM_OpenCvNmsBoxesPerClass/1"},
    {"decode_yolov5", "BM_Yolov5Decode", "BM_Yolov5Reference"},
    {"decode_rtdetr", "BM_RtDetrDecode", "BM_RtDetrReference"},
};

// Printed as figure lines after the info lines.
constexpr Comparison kFigures[] = {
    {"decode_yolov8", "BM_Yolov8Decode/0/1", "BM_Yolov8Reference/0"},
    {"decode_yolov8_read", "BM_Yolov8Decode/0/1", "BM_Yolov8StreamingRead"},
    {"nms_vs_opencv", "BM_NmsAgnostic/0", "BM_OpenCvNmsBoxes/0"},
};

}  // namespace

int main(int argc, char** argv) {
    registerBenchmarks();
    // Keeps the fastest repetition on the wall clock, in milliseconds.
    vekbench::RecordingReporter reporter(vekbench::kFastest, vekbench::Clock::Real, benchmark::kMillisecond);
    if (!vekbench::runBenchmarks(argc, argv, reporter)) {
        return 1;
    }

    // Calling realistic() and pathological() here builds any case that no selected benchmark used.
    std::printf("\nrealistic YOLOv8 case: %zu candidates; pathological case: %zu candidates\n",
                realistic().candidates.size(), pathological().candidates.size());
    for (const Comparison& c : kInfos) {
        vekbench::printInfo(c.id, reporter.time(c.value), reporter.time(c.baseline), kMilliseconds);
    }
    for (const Comparison& c : kFigures) {
        vekbench::printFigure(c.id, reporter.time(c.value), reporter.time(c.baseline), kMilliseconds);
    }
    return 0;
}
