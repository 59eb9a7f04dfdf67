/*
 * Feeds a sequence's detection rows to the plugin's postprocessor as if a detector had produced
 * them, with one `process` call per frame from 1 to frameCount, and converts what comes back. The
 * model's input size equals the frame size, with stretch resizing and a full-frame ROI. A crossing
 * line, when given, is passed in frame-relative coordinates. Returned objects get integer track
 * ids in order of first appearance and have their normalised boxes scaled back to pixels.
 * Line-crossing totals become one Crossing for each count added since the previous event.
 */
#include "plugin_replay.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "corvane/analytics/vekai_event_types.h"
#include "corvane/vekai_postprocessor.h"
#include "utils/tensor_utils.h"

namespace vekmot {
namespace {

// Names the tensor's layout (six values per box, as `boxTensors` writes them) and maps class 0 to
// person.
constexpr const char* kBoxesName = "bboxes-format:xyxysc;0:person";

// Frame n of the sequence, in microseconds from its first frame.
int64_t frameTimestampUs(int frame, double fps) {
    // Rounded to the nearest microsecond.
    return static_cast<int64_t>(std::llround(frameSeconds(frame, fps) * 1e6));
}

TensorsPtr boxTensors(const std::vector<const MotRow*>& detections) {
    // Each row becomes left, top, right, bottom, score and class 0, in pixels. With no rows, the
    // shape is {0, 6} and the data pointer is null.
    std::vector<float> values;
    for (const MotRow* row : detections) {
        const MotBox& b = row->box;
        values.insert(values.end(), {float(b.left), float(b.top), float(b.left + b.width),
                                     float(b.top + b.height), float(row->score), 0.0f});
    }
    const int32_t shape[] = {static_cast<int32_t>(detections.size()), 6};
    TensorsPtr set = allocate_tensors(1, 1);
    fill_tensor(set->tensors[0], kBoxesName, TENSOR_TYPE_FLOAT32, shape,
                values.empty() ? nullptr : values.data(), values.size() * sizeof(float));
    return set;
}

// The totals "Left: N\nRight: M" of a line-crossing event.
bool readTotals(const vekai::EventPtr& event, unsigned long long& left, unsigned long long& right) {
    // True only when both counts parse; events with any other description are skipped by the
    // caller.
    return std::sscanf(event->description(), "Left: %llu\nRight: %llu", &left, &right) == 2;
}

}  // namespace

PluginReplay replayThroughPlugin(const MotSequence& sequence, const std::optional<CrossingLine>& line) {
    auto model = std::make_shared<ModelDetails_t>();
    model->id = "mot-detections";
    model->name = "published detections";
    model->inputWidth = sequence.width;
    model->inputHeight = sequence.height;
    model->inputChannels = 3;
    auto settings = std::make_shared<DeviceAgentSettings_t>();
    settings->active = true;
    pipeline_stage_parameters_t stage;
    stage.stageId = "detector";
    stage.model = model;
    stage.resizingMethod = vekai::ResizingMethod::Stretch;
    if (line) {
        // Pixel coordinates are divided by the frame size, giving values relative to the frame.
        stage.crossingLine =
            std::array<float, 4>{float(line->x1 / sequence.width), float(line->y1 / sequence.height),
                                 float(line->x2 / sequence.width), float(line->y2 / sequence.height)};
    }
    settings->stages.push_back(stage);
    auto details = std::make_shared<DeviceAgentDetails_t>();
    details->deviceId = "replay-" + sequence.name;
    details->deviceName = sequence.name;

    // Pointers into `sequence.detections`, which outlives this call.
    std::map<int, std::vector<const MotRow*>> detectionsByFrame;
    for (const MotRow& row : sequence.detections)
        detectionsByFrame[row.frame].push_back(&row);

    // A fresh postprocessor per call, so track state and crossing totals start from zero.
    vekai::PostProcessor processor(std::filesystem::temp_directory_path().string());
    PluginReplay replay;
    std::map<vek::sdk::Uuid, int> trackNumbers;
    unsigned long long leftBefore = 0, rightBefore = 0;
    for (int frame = 1; frame <= sequence.frameCount; ++frame) {
        auto input = std::make_shared<InferenceInput_t>();
        input->timestampUs = frameTimestampUs(frame, sequence.fps);
        input->frameWidth = static_cast<uint64_t>(sequence.width);
        input->frameHeight = static_cast<uint64_t>(sequence.height);
        input->settings = settings;
        input->details = details;
        // Points into `settings->stages`, which is not changed after this and stays alive through
        // the shared settings.
        input->stage = &settings->stages.front();
        input->roi = {0, 0, 1, 1};
        InferenceOutput_t result;
        result.input = input;
        const auto found = detectionsByFrame.find(frame);
        result.tensors =
            boxTensors(found == detectionsByFrame.end() ? std::vector<const MotRow*>{} : found->second);

        const vekai::PostprocessingOutput_t output = processor.process(result);
        for (const auto& [className, objects] : output.objects) {
            for (const vekai::VekAIObjectPtr& object : objects) {
                // `emplace` keeps an existing entry, so the first new track id gets 1, the next 2,
                // and a returning id keeps its number.
                const auto [entry, added] =
                    trackNumbers.emplace(object->trackId, int(trackNumbers.size()) + 1);
                const auto& box = object->boundingBox;
                // Returned boxes are relative to the frame; multiplying by the frame size gives
                // pixels again.
                replay.tracks.push_back(
                    {frame, entry->second,
                     MotBox{box.x * double(sequence.width), box.y * double(sequence.height),
                            box.width * double(sequence.width), box.height * double(sequence.height)},
                     object->confidence, true});
            }
        }
        for (const vekai::EventPtr& event : output.events) {
            unsigned long long left = 0, right = 0;
            if (!line || std::string(event->typeId()) != vekai::EventTypes::LineCrossing ||
                !readTotals(event, left, right))
                continue;
            const double seconds = frameSeconds(frame, sequence.fps);
            // The counters only grow; what they grew by this frame are this frame's crossings (the
            // event does not say which track made them).
            for (; leftBefore < left; ++leftBefore)
                replay.crossings.push_back({line->kind, CrossingDirection::IntoPositive, frame, seconds, -1});
            for (; rightBefore < right; ++rightBefore)
                replay.crossings.push_back({line->kind, CrossingDirection::IntoNegative, frame, seconds, -1});
        }
    }
    return replay;
}

}  // namespace vekmot
