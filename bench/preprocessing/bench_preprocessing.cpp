// Preprocessing of a host frame into a 640x640 model input, against OpenCV and libyuv on one core,
// and against writing the output once; ends with the figure lines of the benchmark output convention.
#include <benchmark/benchmark.h>
#include <emmintrin.h>
#include <libyuv.h>
#include <vek/sdk/analytics/i_data_packet.h>
#include <vek/sdk/helpers/ref_countable.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "corvane/vekai_preprocessor.h"
#include "corvane/vekai_video_frame.h"
#include "vekbench/figure_line.h"
#include "vekbench/recording_reporter.h"

namespace {

using vekai::ResizingMethod;
using vekai::SimdLevel;
using vekai::VideoFrame;

// The model input is square, 640 by 640. Both test frames are 16:9, so letterboxOf gives each of
// them the same 640x360 letterbox.
constexpr int kModel = 640;
// Every vek road gets this crop box, and the OpenCV and libyuv contenders always convert the whole
// frame.
constexpr vekai::CropBox kWholeFrame{0, 0, 1, 1};
// Inputs in 0..1, as YOLO models take them; the one normalisation blobFromImage can also do.
constexpr vekai::ChannelValues kMeans{0, 0, 0};
constexpr vekai::ChannelValues kVars{255, 255, 255};
// kScale is the factor the OpenCV contenders use. It produces the same 0..1 values as kMeans and
// kVars give the vek roads, so 255 becomes 1.0 and 0 stays 0.0.
constexpr double kScale = 1.0 / 255.0;

// A decoded frame in one contiguous I420 buffer with tight rows, the form OpenCV's cvtColor needs;
// the host frame interface reads the same memory.
class BenchFrame : public vek::sdk::RefCountable<vek::sdk::analytics::IUncompressedVideoFrame1> {
public:
    // The buffer holds width*height luma bytes plus two quarter-size chroma planes. For 1920x1080
    // that is 2,073,600 + 2 * 518,400 = 3,110,400 bytes. The fixed seed gives every run the same
    // pixels.
    BenchFrame(int width, int height) : frameWidth(width), frameHeight(height) {
        buffer.resize(static_cast<size_t>(width) * height * 3 / 2);
        std::mt19937 random(7);
        for (uint8_t& sample : buffer) {
            // The cast keeps only the low eight bits of each 32-bit draw.
            sample = static_cast<uint8_t>(random());
        }
    }

    int64_t timestampUs() const override { return 0; }
    int width() const override { return frameWidth; }
    int height() const override { return frameHeight; }
    PixelFormat pixelFormat() const override { return PixelFormat::yuv420; }
    int planeCount() const override { return 3; }
    const uint8_t* data(int plane) const override {
        const size_t luma = static_cast<size_t>(frameWidth) * frameHeight;
        // Plane 0 starts at 0, plane 1 at luma and any other plane at luma * 5/4. At 1080p that
        // puts U at 2,073,600 and V at 2,592,000.
        return buffer.data() + (plane == 0 ? 0 : plane == 1 ? luma : luma + luma / 4);
    }
    // Chroma rows are half the luma width. This relies on even widths, which both test frames
    // have.
    int lineSize(int plane) const override { return plane == 0 ? frameWidth : frameWidth / 2; }
    int dataSize(int plane) const override {
        return lineSize(plane) * (plane == 0 ? frameHeight : frameHeight / 2);
    }

    // cv::Mat needs a non-const pointer, so OpenCvFrame wraps the same memory through this
    // accessor.
    uint8_t* i420() { return buffer.data(); }

private:
    int frameWidth;
    int frameHeight;
    std::vector<uint8_t> buffer;
};

// The first call builds both frames, and every benchmark shares them until the program exits. Any
// height other than 1080 gets the 3840x2160 frame.
BenchFrame& frameOf(int height) {
    static vek::sdk::Ptr<BenchFrame> fullHd(new BenchFrame(1920, 1080));
    static vek::sdk::Ptr<BenchFrame> ultraHd(new BenchFrame(3840, 2160));
    return height == 1080 ? *fullHd : *ultraHd;
}

// The letterbox of a 16:9 frame in the model input: 640x360 from row 140.
struct Letterbox {
    int width;
    int height;
    int top;
};

// The smaller of the two ratios fits the whole frame inside the model input. Sizes are truncated
// to whole pixels, and top is half of the remaining rows, rounded down: (640 - 360) / 2 = 140.
Letterbox letterboxOf(const BenchFrame& frame) {
    const double scale =
        std::min(static_cast<double>(kModel) / frame.width(), static_cast<double>(kModel) / frame.height());
    const int width = static_cast<int>(frame.width() * scale);
    const int height = static_cast<int>(frame.height() * scale);
    return {width, height, (kModel - height) / 2};
}

struct FloatOutput {
    // 640 * 640 * 3 = 1,228,800 floats, about 4.9 MB, allocated and zeroed once for each instance.
    std::vector<float> values = std::vector<float>(static_cast<size_t>(kModel) * kModel * 3);
};

struct ByteOutput {
    // The byte output has the same 1,228,800 elements, used as one byte each.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(static_cast<size_t>(kModel) * kModel * 3);
};

// Fills the padding rows of three planes and splits an interleaved float image into their middle.
void placePlanar(const cv::Mat& image, const Letterbox& box, float padding, float* output) {
    // Each plane is a Mat header over the output at offset c * 409,600 floats, so no copy is made.
    // The ROIs already have the size and type split needs, so split writes the channels straight
    // into the output instead of allocating.
    std::vector<cv::Mat> rois;
    for (int c = 0; c < 3; ++c) {
        // The image passed in must be CV_32FC3 and exactly box.width by box.height, matching the
        // ROIs.
        cv::Mat plane(kModel, kModel, CV_32F, output + static_cast<size_t>(c) * kModel * kModel);
        plane.rowRange(0, box.top).setTo(padding);
        plane.rowRange(box.top + box.height, kModel).setTo(padding);
        rois.push_back(plane(cv::Rect(0, box.top, box.width, box.height)));
    }
    cv::split(image, rois);
}

void vekDirectFloat(benchmark::State& state, int height, SimdLevel level) {
    BenchFrame& frame = frameOf(height);
    FloatOutput out;
    for (auto _ : state) {
        // One call goes straight from the host frame to planar floats. The level argument lets the
        // same road be timed with AVX2 and with scalar code.
        VideoFrame::directPreprocessInto(frame, ImageOrder::Planar, kModel, kModel, 3, kWholeFrame,
                                         ResizingMethod::Letterbox, kMeans, kVars, out.values.data(), level);
        // DoNotOptimize and ClobberMemory keep the compiler from dropping writes to an output that
        // is never read.
        benchmark::DoNotOptimize(out.values.data());
        benchmark::ClobberMemory();
    }
}

void vekDirectBytes(benchmark::State& state, int height, SimdLevel level) {
    BenchFrame& frame = frameOf(height);
    ByteOutput out;
    for (auto _ : state) {
        // The byte road takes no channel count, order or normalisation arguments.
        VideoFrame::directPreprocessUint8Into(frame, kModel, kModel, kWholeFrame, ResizingMethod::Letterbox,
                                              out.bytes.data(), level);
        benchmark::DoNotOptimize(out.bytes.data());
        benchmark::ClobberMemory();
    }
}

// The input as the model declares it: three planes [1, 3, H, W] or interleaved pixels [1, H, W, 3].
pipeline_stage_parameters_t modelStage(TensorElementType type, ImageOrder layout) {
    // The model description is shared through a shared_ptr. Its single input is named "images",
    // has index 0 and takes the element type under test.
    auto model = std::make_shared<ModelDetails_t>();
    model->id = "bench";
    model->runtimeName = "Generic CPU";
    // A planar model declares the shape [1, 3, 640, 640], and an interleaved model declares [1,
    // 640, 640, 3].
    const std::vector<uint64_t> shape = layout == ImageOrder::Planar
                                            ? std::vector<uint64_t>{1, 3, kModel, kModel}
                                            : std::vector<uint64_t>{1, kModel, kModel, 3};
    model->inputs.push_back({"images", 0, type, shape});
    model->inputWidth = kModel;
    model->inputHeight = kModel;
    model->inputChannels = 3;
    model->order = layout;
    model->means = kMeans;
    model->vars = kVars;
    pipeline_stage_parameters_t stage;
    stage.model = model;
    stage.resizingMethod = ResizingMethod::Letterbox;
    return stage;
}

// The whole per-frame cost in the plugin: a fresh tensor set whose image buffer the road fills.
void vekPreprocessDirect(benchmark::State& state, int height, TensorElementType type, ImageOrder layout) {
    BenchFrame& frame = frameOf(height);
    const pipeline_stage_parameters_t stage = modelStage(type, layout);
    const vekai::Preprocessor preprocessor;
    for (auto _ : state) {
        // A new tensor set is made every iteration, so its allocation is timed too. It is released
        // when `set` goes out of scope at the end of the iteration.
        TensorsPtr set = preprocessor.preprocessDirect(frame, stage, kWholeFrame);
        benchmark::DoNotOptimize(set->tensors[0].data);
    }
}

void vekTwoStepFloat(benchmark::State& state, int height) {
    BenchFrame& frame = frameOf(height);
    FloatOutput out;
    for (auto _ : state) {
        // Both steps are timed: wrapping the host frame in an interleaved VideoFrame, then
        // processing it into planar floats.
        const VideoFrame image(frame, ImageOrder::Interleaved);
        image.processImageInto(kModel, kModel, 3, ImageOrder::Planar, kWholeFrame, ResizingMethod::Letterbox,
                               kMeans, kVars, out.values.data());
        benchmark::DoNotOptimize(out.values.data());
    }
}

// The frame as OpenCV takes it: one single-channel image of all three planes, converted whole.
struct OpenCvFrame {
    explicit OpenCvFrame(BenchFrame& frame)
        : box(letterboxOf(frame)), yuv(frame.height() * 3 / 2, frame.width(), CV_8UC1, frame.i420()) {}

    // rgb is allocated on the first call and reused afterwards, because the output size never
    // changes.
    void toRgb() { cv::cvtColor(yuv, rgb, cv::COLOR_YUV2RGB_I420); }

    // RGB resized by nearest neighbour into the middle of CANVAS, the rows above and below black.
    void letterboxInto(cv::Mat& canvas) {
        toRgb();
        // The canvas must be 640x640 CV_8UC3. Only the rows outside the letterbox are cleared; the
        // resize overwrites the rest.
        canvas.rowRange(0, box.top).setTo(cv::Scalar::all(0));
        canvas.rowRange(box.top + box.height, kModel).setTo(cv::Scalar::all(0));
        cv::Mat inside = canvas(cv::Rect(0, box.top, box.width, box.height));
        // The destination view already has the target size and type, so resize writes into the
        // canvas in place.
        cv::resize(rgb, inside, inside.size(), 0, 0, cv::INTER_NEAREST);
    }

    const Letterbox box;
    const cv::Mat yuv;
    cv::Mat rgb;
};

// Scales an RGB image of the letterbox's size to 0..1 and splits it into the output's planes.
void normaliseIntoPlanes(const cv::Mat& rgb, const Letterbox& box, cv::Mat& normalised, FloatOutput& out) {
    // The normalised Mat is reused across iterations. It is allocated only when the image size
    // changes.
    rgb.convertTo(normalised, CV_32FC3, kScale, 0.0);
    placePlanar(normalised, box, 0.0f, out.values.data());
    benchmark::DoNotOptimize(out.values.data());
}

// cvtColor of the whole frame, nearest resize, convertTo with scale and offset, split into planes.
void opencvFloat(benchmark::State& state, int height) {
    OpenCvFrame frame(frameOf(height));
    cv::Mat small;
    cv::Mat normalisedImage;
    FloatOutput out;
    for (auto _ : state) {
        frame.toRgb();
        // The resize goes into a separate 640x360 image, so only the letterbox pixels are
        // converted to floats.
        cv::resize(frame.rgb, small, cv::Size(frame.box.width, frame.box.height), 0, 0, cv::INTER_NEAREST);
        normaliseIntoPlanes(small, frame.box, normalisedImage, out);
    }
}

// cvtColor of the whole frame, nearest resize into a padded canvas, blobFromImage.
void opencvBlob(benchmark::State& state, int height) {
    OpenCvFrame frame(frameOf(height));
    // The canvas is allocated once. blobFromImage then scales all 640x640 pixels, padding
    // included, into a 1x3x640x640 float blob.
    cv::Mat canvas(kModel, kModel, CV_8UC3);
    cv::Mat blob;
    for (auto _ : state) {
        frame.letterboxInto(canvas);
        // An empty size keeps the canvas size. A zero mean, no channel swap and no crop leave the
        // values at pixel * kScale.
        cv::dnn::blobFromImage(canvas, blob, kScale, cv::Size(), cv::Scalar(), false, false, CV_32F);
        benchmark::DoNotOptimize(blob.data);
    }
}

struct SmallI420 {
    // For the 640x360 letterbox the planes hold 230,400 luma bytes and 320 * 180 = 57,600 bytes
    // each for U and V. Chroma sizes use integer halves.
    explicit SmallI420(const Letterbox& box)
        : width(box.width),
          height(box.height),
          y(static_cast<size_t>(width) * height),
          u(static_cast<size_t>(width / 2) * (height / 2)),
          v(u.size()) {}

    // Nearest-neighbour scaling of the planes, then RGB in R, G, B byte order (full-range BT.601).
    void convert(BenchFrame& frame, uint8_t* rgb, int rgbStride) {
        // This scales the full frame's three planes to the letterbox size without filtering,
        // reading through the host frame interface.
        libyuv::I420Scale(frame.data(0), frame.lineSize(0), frame.data(1), frame.lineSize(1), frame.data(2),
                          frame.lineSize(2), frame.width(), frame.height(), y.data(), width, u.data(),
                          width / 2, v.data(), width / 2, width, height, libyuv::kFilterNone);
        // Passing V in U's slot together with the YVU constants swaps the output's channel order.
        // That turns libyuv's RGB24 layout (B, G, R in memory) into R, G, B.
        libyuv::I420ToRGB24Matrix(y.data(), width, v.data(), width / 2, u.data(), width / 2, rgb, rgbStride,
                                  &libyuv::kYvuJPEGConstants, width, height);
    }

    int width;
    int height;
    std::vector<uint8_t> y;
    std::vector<uint8_t> u;
    std::vector<uint8_t> v;
};

// libyuv scales the planes first and converts only the small image; OpenCV normalises and splits it.
void libyuvFloat(benchmark::State& state, int height) {
    BenchFrame& frame = frameOf(height);
    const Letterbox box = letterboxOf(frame);
    SmallI420 small(box);
    // The RGB image is allocated once. Its step, 1920 bytes for 640 pixels, is passed as the
    // output stride.
    cv::Mat rgb(box.height, box.width, CV_8UC3);
    cv::Mat normalisedImage;
    FloatOutput out;
    for (auto _ : state) {
        small.convert(frame, rgb.data, static_cast<int>(rgb.step));
        normaliseIntoPlanes(rgb, box, normalisedImage, out);
    }
}

void opencvBytes(benchmark::State& state, int height) {
    OpenCvFrame frame(frameOf(height));
    ByteOutput out;
    // The canvas wraps the byte output itself, so letterboxInto writes interleaved RGB straight
    // into out.bytes.
    cv::Mat canvas(kModel, kModel, CV_8UC3, out.bytes.data());
    for (auto _ : state) {
        frame.letterboxInto(canvas);
        benchmark::DoNotOptimize(out.bytes.data());
    }
}

void libyuvBytes(benchmark::State& state, int height) {
    BenchFrame& frame = frameOf(height);
    const Letterbox box = letterboxOf(frame);
    SmallI420 small(box);
    ByteOutput out;
    // One output row is 640 * 3 = 1920 bytes.
    const size_t row = static_cast<size_t>(kModel) * 3;
    for (auto _ : state) {
        // Clears the 140 rows above the letterbox, 268,800 bytes.
        std::memset(out.bytes.data(), 0, row * static_cast<size_t>(box.top));
        // The converted image starts at row 140 and uses the full output row as its stride.
        small.convert(frame, out.bytes.data() + row * static_cast<size_t>(box.top), static_cast<int>(row));
        const size_t below = static_cast<size_t>(box.top + box.height);
        // below is 140 + 360 = 500, so the last 140 rows are cleared.
        std::memset(out.bytes.data() + row * below, 0, row * (static_cast<size_t>(kModel) - below));
        benchmark::DoNotOptimize(out.bytes.data());
    }
}

// The floor: writing the float output once, by memset and by non-temporal stores.
void writeFloorMemset(benchmark::State& state) {
    // The lower bound for float outputs: storing 4,915,200 bytes with nothing computed.
    FloatOutput out;
    for (auto _ : state) {
        std::memset(out.values.data(), 0, out.values.size() * sizeof(float));
        benchmark::DoNotOptimize(out.values.data());
        benchmark::ClobberMemory();
    }
}

void writeFloorStream(benchmark::State& state) {
    FloatOutput out;
    float* aligned = out.values.data();
    // _mm_stream_ps needs a 16-byte-aligned address, so the start is advanced one float at a time
    // until it is aligned.
    while (reinterpret_cast<uintptr_t>(aligned) % 16 != 0) {
        ++aligned;
    }
    // The count is rounded down to a multiple of four, so up to three trailing floats, plus any
    // skipped at the start, are never written.
    const size_t count = (out.values.size() - static_cast<size_t>(aligned - out.values.data())) / 4 * 4;
    for (auto _ : state) {
        const __m128 zero = _mm_setzero_ps();
        for (size_t i = 0; i < count; i += 4) {
            // Non-temporal stores write around the cache, which memset is not bound to do.
            _mm_stream_ps(aligned + i, zero);
        }
        // The fence makes the streamed stores visible before the iteration ends.
        _mm_sfence();
        benchmark::DoNotOptimize(out.values.data());
        benchmark::ClobberMemory();
    }
}

void registerAll() {
    // The machine may be shared: processor time, median of five repetitions, is what a run is judged by.
    const auto add = [](const std::string& name, auto function, auto... args) {
        benchmark::RegisterBenchmark(name.c_str(), function, args...)
            ->Unit(benchmark::kMicrosecond)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
    };
    // The names built here must match exactly the strings main looks up afterwards.
    for (int height : {1080, 2160}) {
        const std::string size = height == 1080 ? "1080p" : "2160p";
        add("fp32_" + size + "/vek_direct_avx2", vekDirectFloat, height, SimdLevel::Avx2);
        add("fp32_" + size + "/vek_direct_scalar", vekDirectFloat, height, SimdLevel::Scalar);
        add("fp32_" + size + "/vek_preprocess_direct", vekPreprocessDirect, height, TENSOR_TYPE_FLOAT32,
            ImageOrder::Planar);
        add("fp16_" + size + "/vek_preprocess_direct", vekPreprocessDirect, height, TENSOR_TYPE_FLOAT16,
            ImageOrder::Planar);
        add("fp32_" + size + "/vek_two_step", vekTwoStepFloat, height);
        add("fp32_" + size + "/opencv_cvtcolor_resize_convert", opencvFloat, height);
        add("fp32_" + size + "/opencv_blob_from_image", opencvBlob, height);
        add("fp32_" + size + "/libyuv_scale_convert", libyuvFloat, height);
        add("u8_" + size + "/vek_direct_avx2", vekDirectBytes, height, SimdLevel::Avx2);
        add("u8_" + size + "/vek_direct_scalar", vekDirectBytes, height, SimdLevel::Scalar);
        add("u8_" + size + "/vek_preprocess_direct", vekPreprocessDirect, height, TENSOR_TYPE_UINT8,
            ImageOrder::Interleaved);
        add("u8_planar_" + size + "/vek_preprocess_direct", vekPreprocessDirect, height, TENSOR_TYPE_UINT8,
            ImageOrder::Planar);
        add("u8_" + size + "/opencv_cvtcolor_resize", opencvBytes, height);
        add("u8_" + size + "/libyuv_scale_convert", libyuvBytes, height);
    }
    // The two floor benchmarks are registered once, not for each frame size.
    add("fp32_floor/memset", writeFloorMemset);
    add("fp32_floor/stream", writeFloorStream);
}

constexpr vekbench::FigureFormat kMicroseconds{"us", 1};

}  // namespace

int main(int argc, char** argv) {
    // Every contender runs on one core.
    cv::setNumThreads(1);
    // Benchmarks must be registered before runBenchmarks is called.
    registerAll();
    // The reporter records the median on the processor clock in microseconds, matching the unit
    // and repetitions set in registerAll.
    vekbench::RecordingReporter reporter(vekbench::kMedian, vekbench::Clock::Processor,
                                         benchmark::kMicrosecond);
    // If the run fails, the program exits with status 1 and prints no figures.
    if (!vekbench::runBenchmarks(argc, argv, reporter)) {
        return 1;
    }

    const vekbench::RecordingReporter& r = reporter;
    // The floor is the faster of the two ways of writing the float output.
    const double floor = r.fastestOf({"fp32_floor/memset", "fp32_floor/stream"});
    std::printf("\nAVX2 available: %s\n", vekai::cpuHasAVX2() ? "yes" : "no");
    for (const std::string size : {"1080p", "2160p"}) {
        const std::string fp32 = "fp32_" + size;
        const std::string u8 = "u8_" + size;
        // Each vek result is compared with the fastest of the other libraries' contenders of the
        // same output type.
        const double fp32Baseline =
            r.fastestOf({fp32 + "/opencv_cvtcolor_resize_convert", fp32 + "/opencv_blob_from_image",
                         fp32 + "/libyuv_scale_convert"});
        const double u8Baseline = r.fastestOf({u8 + "/opencv_cvtcolor_resize", u8 + "/libyuv_scale_convert"});
        vekbench::printInfo("preprocess_fp32_" + size + "_avx2_vs_scalar", r.time(fp32 + "/vek_direct_avx2"),
                            r.time(fp32 + "/vek_direct_scalar"), kMicroseconds);
        vekbench::printInfo("preprocess_u8_" + size + "_avx2_vs_scalar", r.time(u8 + "/vek_direct_avx2"),
                            r.time(u8 + "/vek_direct_scalar"), kMicroseconds);
        vekbench::printInfo("preprocess_fp32_" + size + "_tensor_set",
                            r.time(fp32 + "/vek_preprocess_direct"), fp32Baseline, kMicroseconds);
        vekbench::printInfo("preprocess_u8_" + size + "_tensor_set", r.time(u8 + "/vek_preprocess_direct"),
                            u8Baseline, kMicroseconds);
        // What a planar byte input and a half-precision input cost over the interleaved bytes and the
        // floats the converters write.
        vekbench::printInfo("preprocess_u8_planar_" + size + "_vs_interleaved",
                            r.time("u8_planar_" + size + "/vek_preprocess_direct"),
                            r.time(u8 + "/vek_preprocess_direct"), kMicroseconds);
        vekbench::printInfo("preprocess_fp16_" + size + "_vs_fp32",
                            r.time("fp16_" + size + "/vek_preprocess_direct"),
                            r.time(fp32 + "/vek_preprocess_direct"), kMicroseconds);
        // The 2160p comparison of the direct AVX2 roads with the baselines is printed only as
        // information.
        if (size == "2160p") {
            vekbench::printInfo("preprocess_fp32_2160p", r.time(fp32 + "/vek_direct_avx2"), fp32Baseline,
                                kMicroseconds);
            vekbench::printInfo("preprocess_u8_2160p", r.time(u8 + "/vek_direct_avx2"), u8Baseline,
                                kMicroseconds);
        }
    }
    // The 1080p AVX2 float time is the subject of two figures: one against the fastest other
    // library and one against the write floor.
    const double fp32 = r.time("fp32_1080p/vek_direct_avx2");
    vekbench::printFigure(
        "preprocess_fp32_1080p", fp32,
        r.fastestOf({"fp32_1080p/opencv_cvtcolor_resize_convert", "fp32_1080p/opencv_blob_from_image",
                     "fp32_1080p/libyuv_scale_convert"}),
        kMicroseconds);
    vekbench::printFigure("preprocess_u8_1080p", r.time("u8_1080p/vek_direct_avx2"),
                          r.fastestOf({"u8_1080p/opencv_cvtcolor_resize", "u8_1080p/libyuv_scale_convert"}),
                          kMicroseconds);
    // This figure compares the direct float road with the time it takes just to store its output
    // once.
    vekbench::printFigure("preprocess_fp32_floor", fp32, floor, kMicroseconds);
    return 0;
}
