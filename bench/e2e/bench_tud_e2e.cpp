// The demo detector and the plugin's tracking against hand-annotated people, end to end: the MOT15
// TUD-Campus and TUD-Stadtmitte videos through the reference host, the plugin and the CPU runtime in
// lock step (each frame only after the previous one's answer, every frame inferred or the run is
// void), scored against the ground truth.
//   tud_e2e_mota, tud_e2e_idf1: the plugin's reported person tracks over both sequences; baseline a
//     plain SORT on the same detector's own person boxes (decoded by the plugin's code, no tracking).
//   tud_box_offset_px: the length of the per-axis median signed offset of matched person boxes'
//     centres from the annotated ones (IoU >= 0.5, optimal matching); baseline the model converted
//     with the old anchor placement (`convert_nanodet.py --anchor-offset 0`), made at the start.
// Each run is a child process of its own, as the plugin reads its configuration once per process.
// Data: ../shared/data/mot15 beside the repository, $VEK_MOT15_DATA or --data DIR; skips without it.
#include <sys/wait.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include <vekhost/video_file_source.h>
#include <vektest/demo_detector_run.h>
#include <vektest/temp_dir.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "corvane/analytics/vekai_box_geometry.h"
#include "corvane/raw_postprocessors/raw_postprocessor_dispatch.h"
#include "corvane/vekai_inference_engine.h"
#include "corvane/vekai_preprocessor.h"
#include "messaging_manager.h"
#include "mot_data.h"
#include "mot_metrics.h"
#include "sort_tracker.h"
#include "vekbench/figure_line.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const fs::path kSource = VEK_SOURCE_DIR;
const fs::path kCache = VEK_DEPS_CACHE;
// kModel is the network both the plugin and the detector child run; kOriginalModel is the
// converter's input, from which the parent makes the old-anchor model for the offset baseline.
const fs::path kModel = kCache / "nanodet-m-416" / "nanodet-m-416.onnx";
const fs::path kOriginalModel = kCache / "nanodet-m-416" / "tfjs" / "nanodet.json";
const fs::path kConverter = kSource / "tools" / "model_converter" / "convert_nanodet.py";
const fs::path kRuntimePackage = VEK_CPU_RUNTIME_PACKAGE;
const std::vector<std::string> kSequences = {"TUD-Campus", "TUD-Stadtmitte"};
// The model's square input side: it sets the input tensor's shape and byte size and is passed as
// both width and height to the raw decoding.
constexpr int kModelSize = 416;
// Decoded rows whose sixth value truncates to this class index are people; every other class is
// dropped before any box is written.
constexpr int kPersonClass = 0;

// Prints the reason to stderr and returns 1, so a caller can `return failed(...)` as its exit
// status and the parent's runChild sees the run as failed.
int failed(const std::string& why) {
    std::fprintf(stderr, "bench_tud_e2e: %s\n", why.c_str());
    return 1;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The order follows kSequences, and both children name report i or video v after kSequences[i], so
// the two lists must stay in step.
std::vector<fs::path> videosIn(const fs::path& data) {
    std::vector<fs::path> videos;
    for (const std::string& name : kSequences)
        videos.push_back(data / name / (name + ".mp4"));
    return videos;
}

// ---- The children: each writes its findings as lines to a file ----

// "frames SEQ PUSHED ANSWERED", "void SEQ REASON", then "box SEQ FRAME TRACK LEFT TOP WIDTH HEIGHT SCORE"
// per reported person box (frames from 0, pixels of the video).
int pluginChild(const fs::path& model, const fs::path& data, const fs::path& out) {
    std::vector<vektest::VideoReport> reports;
    // The loop below names report i after kSequences[i], so the reports are taken to come back one
    // per video in the order of videosIn.
    const std::string error = vektest::runDemoDetector({.sourceTree = kSource,
                                                        .pluginPath = VEK_PLUGIN_PATH,
                                                        .cpuRuntimePackage = kRuntimePackage,
                                                        .model = model},
                                                       videosIn(data), reports);
    if (!error.empty())
        return failed(error);
    std::ofstream file(out);
    for (size_t i = 0; i < reports.size(); ++i) {
        const vektest::VideoReport& report = reports[i];
        file << "frames " << kSequences[i] << " " << report.framesPushed << " " << report.framesAnswered
             << "\n";
        if (!report.failure.empty())
            file << "void " << kSequences[i] << " " << report.failure << "\n";
        // The plugin's track ids are strings; they are renumbered from 1 per sequence in order of
        // first appearance so that readFound can read them as integers, e.g. ids "x", "y", "x"
        // become 1, 2, 1.
        std::map<std::string, int> trackNumbers;
        for (const auto& box : report.boxes) {
            // The new number is computed before emplace inserts, so a new id gets the count of ids
            // seen so far plus one; a known id keeps its number because emplace does not
            // overwrite.
            const int track =
                trackNumbers.emplace(box.trackId, static_cast<int>(trackNumbers.size()) + 1).first->second;
            file << "box " << kSequences[i] << " " << box.frame << " " << track << " " << box.left << " "
                 << box.top << " " << box.width << " " << box.height << " " << box.confidence << "\n";
        }
    }
    // Stream state is checked once after all writes; a failed write makes the exit status 1, which
    // the parent treats as a failed run.
    return file.good() ? 0 : failed("cannot write " + out.string());
}

// The demo's decoding settings as the plugin reads them from raw_postprocessing.json.
struct Decoding {
    RawPostprocessingArchitecture architecture = RawPostprocessingArchitecture::AnchorFreeYolo;
    float confidence = 0;
    float iou = 0;
};

// Returns false when the file is missing or not a JSON object (an empty read fails to parse) or
// lacks any of the three keys; only the keys' presence is checked, not their types.
bool readDecoding(Decoding& decoding) {
    std::ifstream in(kSource / "samples" / "demo" / "raw_postprocessing.json");
    std::stringstream text;
    text << in.rdbuf();
    rapidjson::Document document;
    document.Parse(text.str().c_str());
    if (!document.IsObject() || !document.HasMember("confidence_threshold") ||
        !document.HasMember("iou_threshold") || !document.HasMember("modelArchitecture"))
        return false;
    decoding.confidence = static_cast<float>(document["confidence_threshold"].GetDouble());
    decoding.iou = static_cast<float>(document["iou_threshold"].GetDouble());
    decoding.architecture =
        vekai_parse_raw_postprocessing_architecture(document["modelArchitecture"].GetString());
    return true;
}

// "det SEQ FRAME LEFT TOP WIDTH HEIGHT SCORE": the detector's own person boxes of every frame, through
// the plugin's preprocessing, the CPU runtime and the plugin's decoding and box mapping, no tracking.
int detectorChild(const fs::path& model, const fs::path& data, const fs::path& out) {
    Decoding decoding;
    if (!readDecoding(decoding))
        return failed("cannot read samples/demo/raw_postprocessing.json");
    // The engine is given this directory as its root and finds the runtime in its inference_engine
    // subdirectory; TempDir removes it when the function returns.
    vektest::TempDir root("vek-bench-tud-detector");
    fs::create_directories(root.path / "inference_engine");
    const std::string unpack =
        "tar -xzf '" + kRuntimePackage.string() + "' -C '" + (root.path / "inference_engine").string() + "'";
    if (std::system(unpack.c_str()) != 0)
        return failed("cannot unpack the CPU runtime package");
    auto details = std::make_shared<ModelDetails_t>();
    details->id = "nanodet-m-416";
    details->name = "NanoDet-m";
    details->status = static_cast<int32_t>(ModelStatus::READY);
    details->sourcePath = model.string();
    // One float32 input of shape 1x3x416x416, so its byte size is 416 * 416 * 3 * 4 = 2,076,672.
    details->inputs = {TensorDetails_t{
        "images", kModelSize * kModelSize * 3 * 4, TENSOR_TYPE_FLOAT32, {1, 3, kModelSize, kModelSize}}};
    details->inputWidth = kModelSize;
    details->inputHeight = kModelSize;
    details->inputChannels = 3;
    details->order = ImageOrder::Planar;
    details->means = {123.675f, 116.28f, 103.53f};
    details->vars = {58.395f, 57.12f, 57.375f};
    pipeline_stage_parameters_t stage;
    stage.stageId = "detector";
    stage.model = details;
    stage.resizingMethod = vekai::ResizingMethod::Letterbox;
    MessagingManager messages;
    InferenceEngine::OutputQueue queue{64};
    // The engine answers through the queue; since each frame is sent and its answer popped before
    // the next, the single output popped always belongs to the frame just sent.
    InferenceEngine engine(root.path.string(), InferenceEngine::ModelMap{{details->id, details}}, queue,
                           messages);
    // A runtime that fails to load the model leaves the engine in another state; the child stops
    // here with status 1.
    if (engine.getState() != EngineState::RUNNING)
        return failed("the CPU runtime could not load " + model.string());
    vekai::Preprocessor preprocessor;
    std::ofstream file(out);
    const std::vector<fs::path> videos = videosIn(data);
    for (size_t v = 0; v < videos.size(); ++v) {
        auto source = vekhost::VideoFileSource::open(videos[v], false);
        if (!source)
            return failed(source.error());
        // Frames are counted from 0 here, which readFound shifts to the ground truth's numbering.
        for (int64_t frameIndex = 0;; ++frameIndex) {
            vekhost::NextFrame next = source.value()->next();
            if (next.state == vekhost::NextFrame::State::ended)
                break;
            if (next.state == vekhost::NextFrame::State::failed)
                return failed(next.error);
            const vekhost::VideoFrame& frame = *next.frame.frame;
            // The crop box 0, 0, 1, 1 covers the whole frame.
            TensorsPtr input = preprocessor.preprocessDirect(frame, stage, vekai::CropBox{0, 0, 1, 1});
            auto request = std::make_shared<InferenceInput_t>();
            // The request keeps a raw pointer to the local stage, which stays alive for the whole
            // function.
            request->stage = &stage;
            request->details = std::make_shared<DeviceAgentDetails_t>(DeviceAgentDetails_t{"tud", "tud"});
            request->frameWidth = static_cast<uint64_t>(frame.width());
            // The frame size travels with the request because the coordinate conversion below
            // reads it to map model coordinates back onto this frame.
            request->frameHeight = static_cast<uint64_t>(frame.height());
            if (!input || !engine.sendInput(request, input))
                return failed("the runtime refused frame " + std::to_string(frameIndex));
            // Waits up to 60000 ms for this frame's answer; a timeout ends the run rather than
            // skipping the frame.
            auto output = queue.pop_wait(60000);
            if (!output)
                return failed("no inference within a minute");
            TensorsPtr decoded =
                decodeRawPostprocessorOutput(decoding.architecture, output->tensors.get(),
                                             decoding.confidence, decoding.iou, kModelSize, kModelSize);
            // A frame with no detections writes no line; readFound then simply has no rows for
            // that frame.
            if (!decoded || decoded->count == 0)
                continue;
            const Tensor& rows = decoded->tensors[0];
            const auto* values = static_cast<const float*>(rows.data);
            // Each decoded row is six floats (four box coordinates, score, class), so a 240-byte
            // tensor holds 240 / 24 = 10 rows; a null data pointer counts as none.
            const size_t count = rows.data ? rows.size / (6 * sizeof(float)) : 0;
            for (size_t r = 0; r < count; ++r) {
                const float* row = values + r * 6;
                if (static_cast<int>(row[5]) != kPersonClass)
                    continue;
                // The conversion yields fractions of the frame, scaled to pixels below; e.g. x
                // 0.25 on a 640-wide frame writes a left edge of 160.
                const auto box =
                    vekai_convert_model_coordinates_to_rect(*request, row[0], row[1], row[2], row[3]);
                file << "det " << kSequences[v] << " " << frameIndex << " " << box.x * frame.width() << " "
                     << box.y * frame.height() << " " << box.width * frame.width() << " "
                     << box.height * frame.height() << " " << row[4] << "\n";
            }
        }
    }
    // The runtime is stopped before the final stream check so it is shut down on the success path
    // too.
    engine.stopRuntime();
    return file.good() ? 0 : failed("cannot write " + out.string());
}

// ---- The parent ----

// Runs this program with the arguments; true when it exited with 0.
bool runChild(const char* self, const std::vector<std::string>& arguments) {
    // argv is built from pointers into `arguments`, which must outlive the execv call; the list
    // ends with the nullptr execv needs.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(self));
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // On Linux /proc/self/exe names this very binary whatever argv[0] says; `self` only
        // becomes the child's argv[0].
        execv("/proc/self/exe", argv.data());
        // Reached only if execv fails; _exit skips the exit handlers and stdio flushes inherited
        // from the parent, and 127 makes the parent see a failure.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal or exiting non-zero both count as failed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What a child found, per sequence.
struct Found {
    // Parsed rows per sequence, from "box" or "det" lines; frames holds pushed then answered
    // counts; voids holds the text after "void SEQ".
    std::map<std::string, std::vector<vekmot::MotRow>> rows;
    std::map<std::string, std::pair<int64_t, int64_t>> frames;
    std::map<std::string, std::string> voids;
};

// Lines of an unknown kind are ignored, and a missing file yields an empty Found.
Found readFound(const fs::path& file) {
    Found found;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string kind, sequence;
        fields >> kind >> sequence;
        if (kind == "frames") {
            fields >> found.frames[sequence].first >> found.frames[sequence].second;
        } else if (kind == "void") {
            // The rest of the line keeps its leading space, so voidReason's name + ":" reads
            // "TUD-Campus: reason".
            std::getline(fields, found.voids[sequence]);
        } else if (kind == "box" || kind == "det") {
            // Rows from "det" lines keep id -1, as the detector child writes no track.
            vekmot::MotRow row{0, -1, {0, 0, 0, 0}, 0, true};
            int64_t frame = 0;
            fields >> frame;
            if (kind == "box")
                fields >> row.id;
            fields >> row.box.left >> row.box.top >> row.box.width >> row.box.height >> row.score;
            // Video frame n is ground-truth frame n + 1.
            row.frame = static_cast<int>(frame + 1);
            found.rows[sequence].push_back(row);
        }
    }
    return found;
}

// Why a plugin run does not count: a frame not inferred, or a sequence not run to its end.
std::string voidReason(const Found& found, const std::map<std::string, vekmot::MotSequence>& sequences) {
    // Sequences are visited in map order, so with both failing the TUD-Campus reason is reported;
    // a run counts only when pushed and answered both equal the annotated frame count, e.g. 70
    // answered of 71 gives "TUD-Campus: 70 of 71 frames inferred".
    for (const auto& [name, sequence] : sequences) {
        if (const auto reason = found.voids.find(name); reason != found.voids.end())
            return name + ":" + reason->second;
        const auto frames = found.frames.find(name);
        if (frames == found.frames.end())
            return name + ": not run";
        if (frames->second.first != sequence.frameCount || frames->second.second != sequence.frameCount)
            return name + ": " + std::to_string(frames->second.second) + " of " +
                   std::to_string(sequence.frameCount) + " frames inferred";
    }
    return {};
}

// The centre offsets of the reported boxes of `names` from the annotated ones.
vekmot::CentreOffsets centreOffset(const std::map<std::string, vekmot::MotSequence>& sequences,
                                   const Found& found, const std::vector<std::string>& names) {
    vekmot::CentreOffsets offsets;
    for (const std::string& name : names) {
        const vekmot::MotSequence& sequence = sequences.at(name);
        const auto rows = found.rows.find(name);
        // A sequence with no reported rows is passed an empty list rather than skipped, so its
        // annotated boxes still go to the accumulator.
        offsets.add(sequence.truth, rows == found.rows.end() ? std::vector<vekmot::MotRow>() : rows->second,
                    sequence.frameCount);
    }
    return offsets;
}

// How many of the plugin's reported boxes are one of the detector's own boxes of the same frame: the
// SORT baseline is fed the same boxes the plugin's tracker was.
std::pair<size_t, size_t> reportedAmongDetections(const Found& reported, const Found& detections) {
    size_t found = 0, total = 0;
    for (const auto& [name, rows] : reported.rows) {
        const auto own = detections.rows.find(name);
        for (const auto& row : rows) {
            ++total;
            if (own == detections.rows.end())
                continue;
            found +=
                std::any_of(own->second.begin(), own->second.end(), [&](const vekmot::MotRow& detection) {
                    // Linear search over all of the sequence's detections for every reported box.
                    return detection.frame == row.frame && vekmot::boxIou(detection.box, row.box) >= 0.99;
                });
        }
    }
    return {found, total};
}

struct Tracking {
    vekmot::MotScores plugin;
    vekmot::MotScores sort;
};

void printScores(const std::string& label, const vekmot::MotScores& scores) {
    // MOTA and IDF1 come as fractions and are printed as percentages.
    std::printf("  %-36s MOTA %6.1f %%  IDF1 %5.1f %%\n", label.c_str(), 100 * scores.mota(),
                100 * scores.idf1());
}

// The ground truth is loaded first, so missing or unreadable annotations stop the bench before any
// child runs.
int parent(const char* self, const fs::path& data) {
    const auto start = Clock::now();
    std::map<std::string, vekmot::MotSequence> sequences;
    for (const std::string& name : kSequences) {
        std::string error;
        auto sequence = vekmot::loadMotSequence(data / name, error);
        if (!sequence)
            return failed("cannot read " + (data / name).string() + ": " + error);
        sequences[name] = std::move(*sequence);
    }
    vektest::TempDir scratch("vek-bench-tud");
    const fs::path oldModel = scratch.path / "nanodet-old-anchors.onnx";
    // -B keeps Python from writing bytecode files; the converter's output is discarded.
    const std::string convert = "/usr/bin/python3 -B '" + kConverter.string() + "' --anchor-offset 0 '" +
                                kOriginalModel.string() + "' '" + oldModel.string() + "' >/dev/null";
    // Both the exit status and the output file are checked, as either alone can be misleading.
    if (std::system(convert.c_str()) != 0 || !fs::exists(oldModel))
        return failed("the converter could not make the old-anchor model: " + convert);

    struct Run {
        const char* what;
        const char* mode;
        fs::path model;
        fs::path out;
        double seconds = 0;
        bool ok = false;
    };
    // The order matters: the code below reads runs[0], runs[1] and runs[2] by position.
    std::vector<Run> runs = {
        {"the plugin, demo model", "--child-plugin", kModel, scratch.path / "plugin-new.txt"},
        {"the plugin, old-anchor model", "--child-plugin", oldModel, scratch.path / "plugin-old.txt"},
        {"the detector alone, demo model", "--child-detector", kModel, scratch.path / "detector.txt"}};
    for (Run& run : runs) {
        std::printf("%s on %s and %s...\n", run.what, kSequences[0].c_str(), kSequences[1].c_str());
        std::fflush(stdout);
        const auto began = Clock::now();
        // The four arguments match main's child check of argc == 5: mode, model, data directory
        // and output file.
        run.ok = runChild(self, {run.mode, run.model.string(), data.string(), run.out.string()});
        run.seconds = secondsSince(began);
        std::printf("  %s in %.1f s\n", run.ok ? "done" : "FAILED", run.seconds);
    }
    // Any failed child stops the bench before its files are read.
    if (!runs[0].ok || !runs[1].ok || !runs[2].ok)
        return failed("a run failed; see above");
    const Found fresh = readFound(runs[0].out);
    const Found old = readFound(runs[1].out);
    const Found detections = readFound(runs[2].out);

    // A void run makes the exit status 1 but the remaining figures are still printed.
    int status = 0;
    const std::string freshVoid = voidReason(fresh, sequences);
    const std::string oldVoid = voidReason(old, sequences);
    if (!freshVoid.empty()) {
        std::printf("run void (demo model): %s; no figures from it\n", freshVoid.c_str());
        status = 1;
    }
    if (!oldVoid.empty()) {
        std::printf("run void (old-anchor model): %s; no offset figure\n", oldVoid.c_str());
        status = 1;
    }

    std::printf(
        "\nTUD-Campus and TUD-Stadtmitte end to end, NanoDet-m 416 on the CPU runtime, in lock step:\n");
    if (freshVoid.empty()) {
        std::map<std::string, Tracking> perSequence;
        for (const auto& [name, sequence] : sequences) {
            // A copy of the sequence with its detections replaced by the detector child's boxes,
            // so SORT tracks the same detector's output the plugin saw.
            vekmot::MotSequence own = sequence;
            const auto rows = detections.rows.find(name);
            own.detections = rows == detections.rows.end() ? std::vector<vekmot::MotRow>() : rows->second;
            const auto reported = fresh.rows.find(name);
            perSequence[name].plugin = vekmot::scoreSequence(
                sequence.truth,
                reported == fresh.rows.end() ? std::vector<vekmot::MotRow>() : reported->second);
            perSequence[name].sort = vekmot::scoreSequence(sequence.truth, vekmot::runSort(own));
        }
        Tracking total;
        for (const auto& [name, tracking] : perSequence) {
            printScores(name + ", plugin", tracking.plugin);
            printScores(name + ", SORT on detections", tracking.sort);
            // The "both" lines and figures come from the two sequences' scores combined with
            // MotScores' +=.
            total.plugin += tracking.plugin;
            total.sort += tracking.sort;
        }
        printScores("both, plugin", total.plugin);
        printScores("both, SORT on detections", total.sort);
        const auto offset = centreOffset(sequences, fresh, kSequences);
        std::printf("  demo model: %zu matched person boxes, median centre offset (%+.2f, %+.2f) px\n",
                    offset.matched(), offset.medianX(), offset.medianY());
        const auto detectorOffset = centreOffset(sequences, detections, kSequences);
        std::printf("  detector alone: %zu matched person boxes, median centre offset (%+.2f, %+.2f) px\n",
                    detectorOffset.matched(), detectorOffset.medianX(), detectorOffset.medianY());
        const auto [among, reportedCount] = reportedAmongDetections(fresh, detections);
        std::printf("  %zu of the plugin's %zu reported person boxes are among the detector's own\n", among,
                    reportedCount);
        // Each figure is the plugin's total against the SORT baseline on the same detections.
        vekbench::printFigure("tud_e2e_mota", 100 * total.plugin.mota(), 100 * total.sort.mota(), {"%", 1});
        vekbench::printFigure("tud_e2e_idf1", 100 * total.plugin.idf1(), 100 * total.sort.idf1(), {"%", 1});
        // An old-anchor run that is void suppresses only the offset comparison; the tracking
        // figures above still stand.
        if (oldVoid.empty()) {
            const auto before = centreOffset(sequences, old, kSequences);
            std::printf(
                "  old-anchor model: %zu matched person boxes, median centre offset (%+.2f, %+.2f) px\n",
                before.matched(), before.medianX(), before.medianY());
            for (const std::string& name : kSequences)
                std::printf("  %s: offset %.2f px (old-anchor model %.2f px)\n", name.c_str(),
                            centreOffset(sequences, fresh, {name}).length(),
                            centreOffset(sequences, old, {name}).length());
            // The offset figure compares the lengths of the per-axis median offsets of the demo
            // and old-anchor models over both sequences.
            vekbench::printFigure("tud_box_offset_px", offset.length(), before.length(), {"px", 2});
        }
    }
    std::printf("  took %.1f s\n", secondsSince(start));
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    // A child mode needs exactly four arguments after the program name; anything else falls
    // through to the parent.
    if ((mode == "--child-plugin" || mode == "--child-detector") && argc == 5)
        return mode == "--child-plugin" ? pluginChild(argv[2], argv[3], argv[4])
                                        : detectorChild(argv[2], argv[3], argv[4]);

    // Other options (scripts/bench passes Google Benchmark's) are not this program's.
    const fs::path data = vekmot::findMotData(argc, argv);
    for (const std::string& name : kSequences)
        if (!fs::exists(data / name / "gt.txt") || !fs::exists(data / name / (name + ".mp4"))) {
            std::printf("bench_tud_e2e: skipped: no MOT15 %s data in %s (give --data DIR)\n", name.c_str(),
                        data.c_str());
            return 0;
        }
    // argv[0] is passed on only as the children's argv[0]; runChild executes /proc/self/exe.
    return parent(argv[0], data);
}
