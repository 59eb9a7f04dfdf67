// Postprocessing pass and tracker timings for N detections against N live tracks, in one class and
// spread over 20 classes, against a plain tracker written straight from the matching rules; ends with
// the figure lines of the benchmark output convention.
#include <benchmark/benchmark.h>

#include <vek/sdk/helpers/uuid_helper.h>
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvane/analytics/vekai_box_geometry.h"
#include "corvane/analytics/vekai_tracker.h"
#include "corvane/vekai_postprocessor.h"
#include "utils/plugin_utils.h"
#include "vekbench/figure_line.h"
#include "vekbench/recording_reporter.h"

namespace {

using vek::sdk::analytics::Rect;

// Times three ways of handling the same crowded scene: the plugin's whole PostProcessor pass on a
// tensor holding the boxes, its ObjectTracker alone, and PlainTracker, a greedy matcher written
// here. Each scene alternates between two frames whose boxes differ by a small shift. Every
// iteration advances the timestamp by kFrameStepUs, 40 ms or 25 frames a second, so tracks keep
// matching and ageing. Each benchmark runs at 10, 25, 50 and 100 detections in one class and at
// 100 over 20 classes, and main prints per-size lines and figures.
constexpr int64_t kFrameStepUs = 40000;
// Model input width and height in pixels; the normalized boxes are scaled by it into tensor rows.
constexpr int kModelSize = 640;

// N boxes on a grid over the frame, each overlapping its neighbours a little, so that a detection has
// several candidate tracks, as in a crowded scene. Odd frames shift every box slightly.
std::vector<Rect> sceneBoxes(int count, int frame) {
    const int columns = 10;
    // With 10 columns the pitch is 0.09 but boxes are 0.108 wide, so each box overlaps its
    // horizontal neighbour by 0.018. For 100 boxes the rows step by 0.09 with boxes 0.08 high. Box
    // 13 of 100 sits at x 0.29, y 0.11.
    const float pitch = 0.9f / columns;
    const float shift = frame % 2 == 0 ? 0.0f : 0.002f;
    std::vector<Rect> boxes;
    for (int i = 0; i < count; ++i) {
        const float x = 0.02f + static_cast<float>(i % columns) * pitch + shift;
        const float y = 0.02f + static_cast<float>(i / columns) * (0.9f / ((count + columns - 1) / columns));
        boxes.push_back({x, y, pitch * 1.2f, 0.08f});
    }
    return boxes;
}

std::string className(int index) {
    return "class" + std::to_string(index);
}

struct Scene {
    int detections;
    int classes;
    std::vector<vekai::DetectionsByClass> frames;  // even and odd frames
};

Scene makeScene(int detections, int classes) {
    Scene scene{detections, classes, {}};
    for (int frame = 0; frame < 2; ++frame) {
        vekai::DetectionsByClass byClass;
        const auto boxes = sceneBoxes(detections, frame);
        for (int i = 0; i < detections; ++i)
            byClass[className(i % classes)].push_back({boxes[i], 0.9f});
        scene.frames.push_back(std::move(byClass));
    }
    return scene;
}

// ---- the plugin's pass and tracker ----

struct PassFixture {
    std::shared_ptr<ModelDetails_t> model = std::make_shared<ModelDetails_t>();
    std::shared_ptr<DeviceAgentSettings_t> settings = std::make_shared<DeviceAgentSettings_t>();
    InferenceOutput_t results[2];
    vekai::PostProcessor processor{"/tmp"};

    PassFixture(int detections, int classes) {
        model->name = "bench";
        model->inputWidth = kModelSize;
        model->inputHeight = kModelSize;
        // For two classes the name becomes bboxes-format:xyxysc;0:class0;1:class1, pairing each
        // class index with its name.
        std::string outputName = "bboxes-format:xyxysc";
        for (int c = 0; c < classes; ++c) {
            outputName.append(";").append(std::to_string(c)).append(":").append(className(c));
        }
        pipeline_stage_parameters_t stage;
        stage.model = model;
        stage.resizingMethod = vekai::ResizingMethod::Stretch;
        settings->stages.push_back(stage);
        auto details = std::make_shared<DeviceAgentDetails_t>(DeviceAgentDetails_t{"bench-device", "Bench"});
        for (int frame = 0; frame < 2; ++frame) {
            std::vector<float> rows;
            const auto boxes = sceneBoxes(detections, frame);
            for (int i = 0; i < detections; ++i) {
                const Rect& b = boxes[i];
                // Six floats per detection: corners x1, y1, x2, y2 in model pixels, then score and
                // class index. Box 13's left edge of 0.29 becomes 185.6.
                rows.insert(rows.end(),
                            {b.x * kModelSize, b.y * kModelSize, (b.x + b.width) * kModelSize,
                             (b.y + b.height) * kModelSize, 0.9f, static_cast<float>(i % classes)});
            }
            auto input = std::make_shared<InferenceInput_t>();
            input->frameWidth = kModelSize;
            input->frameHeight = kModelSize;
            input->settings = settings;
            input->details = details;
            // Points into settings->stages, which is filled once above, so the address stays valid
            // for the fixture's life.
            input->stage = &settings->stages.front();
            results[frame].input = input;
            results[frame].tensors = allocate_tensors(1, 1);
            const int32_t shape[] = {detections, 6};
            fill_tensor(results[frame].tensors->tensors[0], outputName.c_str(), TENSOR_TYPE_FLOAT32, shape,
                        rows.data(), rows.size() * sizeof(float));
        }
    }

    // Reuses the two prepared tensors and changes only the timestamp, so each call costs the pass
    // and not tensor building.
    size_t pass(int64_t frame) {
        InferenceOutput_t& result = results[frame % 2];
        result.input->timestampUs = frame * kFrameStepUs;
        return processor.process(result).objects.size();
    }
};

void BM_Pass(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    PassFixture fixture(n, static_cast<int>(state.range(1)));
    int64_t frame = 0;
    // Four untimed passes run before timing starts; frame keeps counting from there so timestamps
    // never go back.
    for (; frame < 4; ++frame)
        fixture.pass(frame);
    for (auto _ : state)
        benchmark::DoNotOptimize(fixture.pass(frame++));
}

void BM_Tracker(benchmark::State& state) {
    const Scene scene = makeScene(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    vekai::ObjectTracker tracker;
    VekAITimer timer("bench");
    int64_t frame = 0;
    for (auto _ : state) {
        // There is no warm-up here, unlike BM_Pass: the first timed frames also create the tracks.
        auto reported = tracker.update("bench-device", frame * kFrameStepUs, scene.frames[frame % 2], timer);
        benchmark::DoNotOptimize(reported.size());
        ++frame;
    }
}

// ---- a plain tracker, written straight from the matching rules ----

using Tracker = vekai::ObjectTracker;

class PlainTracker {
public:
    vekai::ObjectsByClass update(int64_t now, const vekai::DetectionsByClass& detections) {
        vekai::ObjectsByClass reported;
        for (const auto& [name, classDetections] : detections) {
            auto& tracks = classes[name];
            struct Pair {
                double score;
                float distance;
                size_t detection, track;
            };
            std::vector<Pair> pairs;
            for (size_t t = 0; t < tracks.size(); ++t) {
                const VekAIObject_t& track = *tracks[t];
                // Tracks unseen for more than 1 s are not candidates, though they stay in the list
                // until pruned.
                if (now - track.lastSeenUs > 1000000)
                    continue;
                // The gap since the track was last seen is clamped to kMaxPredictionUs and turned
                // into seconds, and the box moves by velocity times that gap.
                const double ahead =
                    static_cast<double>(std::clamp<int64_t>(
                        now - track.lastSeenUs, -Tracker::kMaxPredictionUs, Tracker::kMaxPredictionUs)) /
                    1e6;
                Rect predicted = track.boundingBox;
                predicted.x += static_cast<float>(track.velocityX * ahead);
                predicted.y += static_cast<float>(track.velocityY * ahead);
                for (size_t d = 0; d < classDetections.size(); ++d) {
                    const float iou = vekai_calculate_iou(classDetections[d].box, predicted);
                    if (iou >= Tracker::kMinMatchIou) {
                        // The score favours overlap and recency: IoU 0.8 against a track last seen
                        // 40 ms ago scores 0.8 / 40 = 0.02. A gap under 1 ms counts as 1 ms, which
                        // also avoids dividing by zero.
                        const int64_t age = std::max<int64_t>(now - track.lastSeenUs, 1000);
                        const Rect& box = classDetections[d].box;
                        const float dx = box.x + box.width / 2 - predicted.x - predicted.width / 2;
                        const float dy = box.y + box.height / 2 - predicted.y - predicted.height / 2;
                        pairs.push_back({iou / (age / 1000.0), dx * dx + dy * dy, d, t});
                    }
                }
            }
            // Best score comes first, then the nearest centre, then the lower indices, so equal
            // pairs are taken in a fixed order.
            std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
                if (a.score != b.score)
                    return a.score > b.score;
                if (a.distance != b.distance)
                    return a.distance < b.distance;
                return a.detection != b.detection ? a.detection < b.detection : a.track < b.track;
            });
            std::vector<bool> detectionUsed(classDetections.size()), trackUsed(tracks.size());
            // Greedy: taking pairs from the best down, each detection and each track is matched at
            // most once.
            for (const Pair& p : pairs) {
                if (detectionUsed[p.detection] || trackUsed[p.track])
                    continue;
                detectionUsed[p.detection] = trackUsed[p.track] = true;
                auto& track = *tracks[p.track];
                const Rect& box = classDetections[p.detection].box;
                const int64_t previous = track.lastSeenUs;
                // A match is reported once the track had lived over 100 ms at its previous
                // sighting and that sighting was under 500 ms ago. With 40 ms frames, a track
                // first seen at 0 is first reported at 160 ms, when previous is 120 ms.
                const bool report = previous - track.firstSeenUs > 100000 && now - previous < 500000;
                // A timestamp that does not move forward reports a copy with the new box and
                // leaves the track and its velocity untouched, which also keeps seconds below from
                // being zero.
                if (now <= previous) {
                    if (report) {
                        auto copy = std::make_shared<VekAIObject_t>(track);
                        copy->boundingBox = box;
                        copy->confidence = classDetections[p.detection].score;
                        reported[name].push_back(copy);
                    }
                    continue;
                }
                // Velocity is the centre's displacement per second, so the 0.002 shift over 0.04 s
                // measures 0.05.
                const float seconds = static_cast<float>(now - previous) / 1e6f;
                const float measuredX =
                    (box.x + box.width / 2 - track.boundingBox.x - track.boundingBox.width / 2) / seconds;
                const float measuredY =
                    (box.y + box.height / 2 - track.boundingBox.y - track.boundingBox.height / 2) / seconds;
                // The first match takes the measurement whole; later ones move only a
                // kVelocitySmoothing fraction of the way toward it.
                const float weight = previous == track.firstSeenUs ? 1.0f : Tracker::kVelocitySmoothing;
                track.velocityX += weight * (measuredX - track.velocityX);
                track.velocityY += weight * (measuredY - track.velocityY);
                track.boundingBox = box;
                track.confidence = classDetections[p.detection].score;
                track.lastSeenUs = now;
                // The live track itself is reported, not a copy, so later updates change what was
                // reported.
                if (report)
                    reported[name].push_back(tracks[p.track]);
            }
            // Over 100 tracks, only the 70 most recently seen are kept. Pruning comes before new
            // tracks are added, so the list can pass 100 again this frame.
            if (tracks.size() > 100) {
                std::sort(tracks.begin(), tracks.end(),
                          [](const auto& a, const auto& b) { return a->lastSeenUs > b->lastSeenUs; });
                tracks.resize(70);
            }
            // Each unmatched detection opens a track that is first and last seen now and is not
            // reported on this frame.
            for (size_t d = 0; d < classDetections.size(); ++d) {
                if (detectionUsed[d])
                    continue;
                auto track = std::make_shared<VekAIObject_t>();
                track->firstSeenUs = track->lastSeenUs = now;
                track->trackId = vek::sdk::UuidHelper::randomUuid();
                track->typeId = Utils::toObjectTypeID(name);
                track->boundingBox = classDetections[d].box;
                tracks.push_back(track);
            }
        }
        return reported;
    }

private:
    std::map<std::string, std::vector<vekai::VekAIObjectPtr>> classes;
};

void BM_PlainTracker(benchmark::State& state) {
    const Scene scene = makeScene(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    PlainTracker tracker;
    int64_t frame = 0;
    for (auto _ : state) {
        auto reported = tracker.update(frame * kFrameStepUs, scene.frames[frame % 2]);
        benchmark::DoNotOptimize(reported.size());
        ++frame;
    }
}

const std::vector<int> kSizes{10, 25, 50, 100};

// Each benchmark gets Args {n, 1} for every size plus {100, 20}, naming runs such as
// BM_Pass/100/20 that main looks up.
void registerBenchmarks() {
    using Function = void (*)(benchmark::State&);
    const std::pair<const char*, Function> benchmarks[] = {
        {"BM_Pass", BM_Pass}, {"BM_Tracker", BM_Tracker}, {"BM_PlainTracker", BM_PlainTracker}};
    for (const auto& [name, function] : benchmarks) {
        auto* benchmark = vekbench::registerRepeatedForFastest(name, function)->Unit(benchmark::kMicrosecond);
        for (int n : kSizes)
            benchmark->Args({n, 1});
        benchmark->Args({100, 20});
    }
}

constexpr vekbench::FigureFormat kMicroseconds{"us", 2};

}  // namespace

int main(int argc, char** argv) {
    registerBenchmarks();
    vekbench::RecordingReporter reporter(vekbench::kFastest, vekbench::Clock::Real, benchmark::kMicrosecond);
    if (!vekbench::runBenchmarks(argc, argv, reporter))
        return 1;

    std::printf(
        "\nGrowth with detections x live tracks (one class): whole pass, tracker alone, plain tracker\n");
    for (int n : kSizes) {
        const std::string args = std::to_string(n) + "/1";
        const double pass = reporter.time("BM_Pass/" + args);
        // The per-pair figure divides the pass by n * n candidate pairs: 500 us at n = 100 gives
        // 500000 / 10000 = 50 ns.
        std::printf("info tracker_%dx%d pass %.2f us (%.2f ns per pair) tracker %.2f us plain %.2f us\n", n,
                    n, pass, pass * 1000.0 / (n * n), reporter.time("BM_Tracker/" + args),
                    reporter.time("BM_PlainTracker/" + args));
    }
    vekbench::printInfo("tracker_100x100_tracker_alone", reporter.time("BM_Tracker/100/1"),
                        reporter.time("BM_PlainTracker/100/1"), kMicroseconds);
    vekbench::printInfo("tracker_100x100_20_classes", reporter.time("BM_Pass/100/20"),
                        reporter.time("BM_PlainTracker/100/20"), kMicroseconds);
    vekbench::printFigure("tracker_100x100", reporter.time("BM_Pass/100/1"),
                          reporter.time("BM_PlainTracker/100/1"), kMicroseconds);
    return 0;
}
