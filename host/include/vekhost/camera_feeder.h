// One camera's thread: takes frames from its source, waits until each is due, stamps it with the
// wall clock and pushes it into the camera's device agent. In lock step it pushes the next frame
// only once the plugin has answered the previous one, and stamps frames with their own times.
#pragma once

#include <vekhost/frame_annotator.h>
#include <vekhost/frame_pacer.h>
#include <vekhost/frame_source.h>
#include <vekhost/metadata_recorder.h>
#include <vekhost/plugin_host.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vekhost {

// Told of every frame a feeder pushes: before the push, and again when the push returned an error.
class FrameObserver {
public:
    virtual ~FrameObserver() = default;
    virtual void frameOffered(const std::string& cameraId, const VideoFrame& frame) = 0;
    virtual void frameRefused(const std::string& cameraId, int64_t timestampUs) = 0;
};

// A camera fed in lock step: each frame waits for the plugin's object packet of the one before. The
// plugin must answer every frame it infers, also those in which it finds nothing (the host's
// `answerEveryFrame`), so that a frame without an answer is one the plugin did not infer.
struct LockStep {
    // Where the camera's packets are recorded.
    std::shared_ptr<const MetadataRecorder> answers;
    // A frame not answered within this ends the feed, and the run is void.
    std::chrono::milliseconds answerLimit{10000};
    // Before its first frame the camera pushes a blank frame again and again until the plugin
    // answers one, for at most this long: the plugin drops frames while its model loads.
    std::chrono::milliseconds startLimit{180000};
};

struct FeederStatistics {
    int64_t framesPushed = 0;
    // In lock step: frames whose answer came.
    int64_t framesAnswered = 0;
    // In lock step: why the feed ended before its source did (a frame refused or not answered, or
    // the plugin never ready); the run is void then.
    std::string lockStepFailure;
    int64_t pushErrors = 0;
    std::string firstPushError;
    // Why the source stopped giving frames, when it failed.
    std::string sourceError;
    bool finished = false;
};

class CameraFeeder {
public:
    // The host must outlive the feeder; no frame is pushed before start().
    CameraFeeder(const PluginHost& host, int camera, std::unique_ptr<FrameSource> source, Pace pace,
                 std::optional<int64_t> frameLimit);
    CameraFeeder(const CameraFeeder&) = delete;
    CameraFeeder& operator=(const CameraFeeder&) = delete;
    ~CameraFeeder();

    void start();
    // Stops pushing and waits for the thread.
    void stop();
    // Offers the pushed frames for annotated snapshots; call before start().
    void annotateInto(std::shared_ptr<FrameAnnotator> target) { annotator = std::move(target); }
    // Tells the observer of every push; call before start().
    void observeInto(std::shared_ptr<FrameObserver> target) { observer = std::move(target); }
    // Feeds in lock step; call before start().
    void lockStepWith(LockStep settings) { lockStep = std::move(settings); }
    FeederStatistics statistics() const;
    const FrameSource& source() const { return *frames; }

private:
    void feed(std::stop_token stopToken);
    // Stamps and pushes the frame; true when the push succeeded.
    bool pushOne(VideoFrame& frame, int64_t timestampUs);
    // In lock step: whether the plugin answered the frame with this timestamp in time; records
    // the failure when it did not, unless the feed was stopped meanwhile.
    bool answered(int64_t timestampUs, int64_t frameIndex, std::stop_token stopToken);
    // In lock step: pushes blank frames like `first` until the plugin answers one.
    bool waitUntilAnswering(const VideoFrame& first, std::stop_token stopToken);
    void failLockStep(const std::string& why);

    const PluginHost& host;
    const int camera;
    const std::unique_ptr<FrameSource> frames;
    const Pace pace;
    const std::optional<int64_t> frameLimit;
    std::shared_ptr<FrameAnnotator> annotator;
    std::shared_ptr<FrameObserver> observer;
    std::optional<LockStep> lockStep;

    std::atomic<int64_t> framesPushed{0};
    std::atomic<int64_t> pushErrors{0};
    std::atomic<int64_t> framesAnswered{0};
    std::atomic<bool> finished{false};
    mutable std::mutex textMutex;
    std::string firstPushError;
    std::string sourceError;
    std::string lockStepFailure;

    std::mutex waitMutex;
    std::condition_variable_any waitCondition;
    std::jthread thread;
};

}  // namespace vekhost
