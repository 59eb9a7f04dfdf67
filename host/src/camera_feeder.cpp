/*
 * Runs one camera's feed on its own thread. It takes frames from a FrameSource, paces them, stamps
 * each with a strictly increasing microsecond time and pushes it to the plugin host, counting
 * pushes, refusals and answers. start launches feed on a jthread, and stop, which the destructor
 * also calls, requests a stop and joins. In lock step the feed first pushes blank frames until the
 * plugin answers one, then waits for each pushed frame's answer before taking the next; a refusal
 * or a missing answer ends the feed and records why. The three error texts are shared with
 * statistics under textMutex.
 */
#include <vekhost/camera_feeder.h>

#include <vekhost/host_log.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace vekhost {
namespace {

// Push failures are logged the first time and then once per this many, so a broken agent does not
// flood the terminal.
constexpr int64_t kPushErrorLogInterval = 100;
// While the plugin is not answering yet, a blank frame is pushed again after this long.
constexpr auto kBlankFrameInterval = std::chrono::seconds(1);
// How often a wait for an answer looks whether the feed was stopped.
constexpr auto kStopCheck = std::chrono::milliseconds(100);

using Clock = std::chrono::steady_clock;

// Formats a limit in seconds with %g, e.g. 1500 ms gives "1.5 s" and 10000 ms gives "10 s".
std::string secondsText(std::chrono::milliseconds limit) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g s", static_cast<double>(limit.count()) / 1000.0);
    return text;
}

// Black in YUV: no luma, neutral chroma.
vek::sdk::Ptr<VideoFrame> blankFrameLike(const VideoFrame& frame) {
    // Made the size of the first real frame, so the blanks the plugin sees before the feed starts
    // match the frames that follow; 128 is the middle of the 8-bit chroma range.
    vek::sdk::Ptr<VideoFrame> blank(new VideoFrame(frame.width(), frame.height()));
    for (int plane : {1, 2})
        std::memset(blank->mutableData(plane), 128, static_cast<size_t>(blank->dataSize(plane)));
    return blank;
}

}  // namespace

CameraFeeder::CameraFeeder(const PluginHost& host, int camera, std::unique_ptr<FrameSource> source, Pace pace,
                           std::optional<int64_t> frameLimit)
    : host(host), camera(camera), frames(std::move(source)), pace(pace), frameLimit(frameLimit) {}

CameraFeeder::~CameraFeeder() {
    stop();
}

// The jthread hands its stop_token to feed; stop or the destructor requests it.
void CameraFeeder::start() {
    thread = std::jthread([this](std::stop_token stopToken) { feed(stopToken); });
}

// Returns at once when the feed was never started or was already joined, so the destructor may run
// after an explicit stop.
void CameraFeeder::stop() {
    if (!thread.joinable())
        return;
    thread.request_stop();
    thread.join();
}

// The counters are copied before the lock and the texts under it, so one snapshot may pair counts
// and texts read at slightly different moments.
FeederStatistics CameraFeeder::statistics() const {
    FeederStatistics result;
    result.framesPushed = framesPushed;
    result.pushErrors = pushErrors;
    result.framesAnswered = framesAnswered;
    result.finished = finished;
    std::lock_guard lock(textMutex);
    result.firstPushError = firstPushError;
    result.sourceError = sourceError;
    result.lockStepFailure = lockStepFailure;
    return result;
}

// finished is set on every way out of the loop: a stop, the frame limit, the source's end or
// failure, or a broken lock step.
void CameraFeeder::feed(std::stop_token stopToken) {
    std::optional<Clock::time_point> start;
    int64_t firstFrameUs = 0;
    int64_t lastStampUs = 0;
    // index counts frames taken from the source, so frameLimit caps frames per camera; without a
    // limit only a stop, an end or a failure ends the loop.
    for (int64_t index = 0; !stopToken.stop_requested() && (!frameLimit || index < *frameLimit); ++index) {
        NextFrame next = frames->next();
        if (next.state == NextFrame::State::ended)
            break;
        if (next.state == NextFrame::State::failed) {
            logError("camera " + host.camera(camera).name + ": " + next.error);
            std::lock_guard lock(textMutex);
            sourceError = next.error;
            break;
        }
        // The pacing clock starts only once the first frame is at hand and, in lock step, once the
        // plugin answers. The time spent waiting for the plugin therefore does not make later
        // frames due at once.
        if (!start) {
            if (lockStep && !waitUntilAnswering(*next.frame.frame, stopToken))
                break;
            start = Clock::now();
            firstFrameUs = wallClockUs();
        }
        // The predicate is always false, so the wait returns only at the frame's due time or on a
        // stop request, which the next check catches.
        if (const auto due = dueOffset(pace, index, next.frame.presentationSeconds)) {
            std::unique_lock lock(waitMutex);
            waitCondition.wait_until(lock, stopToken, *start + *due, [] { return false; });
        }
        if (stopToken.stop_requested())
            break;
        // In lock step a frame carries its own time, so that the plugin sees the source's frame rate
        // however long each answer takes.
        int64_t stampUs = wallClockUs();
        if (lockStep)
            stampUs = firstFrameUs + frameTimeOffset(pace, index, next.frame.presentationSeconds).count();
        // Two frames read at the same wall clock time of 5000 µs are stamped 5000 and 5001, so no
        // two frames share a stamp, and answers are looked up by stamp.
        stampUs = std::max(stampUs, lastStampUs + 1);
        lastStampUs = stampUs;
        const bool pushed = pushOne(*next.frame.frame, stampUs);
        // Outside lock step a refused frame is only counted and the feed goes on.
        if (!lockStep)
            continue;
        if (!pushed) {
            failLockStep("frame " + std::to_string(index) + " was refused");
            break;
        }
        if (!answered(stampUs, index, stopToken))
            break;
    }
    finished = true;
}

// Waits up to answerLimit after the push, in slices of at most kStopCheck, so a stop ends the wait
// within about 100 ms; a timeout is recorded as a failure only when no stop caused it.
bool CameraFeeder::answered(int64_t timestampUs, int64_t frameIndex, std::stop_token stopToken) {
    const auto deadline = Clock::now() + lockStep->answerLimit;
    const std::string& cameraId = host.camera(camera).id;
    // Waited for in slices, so that a stop does not wait for the answer.
    while (!stopToken.stop_requested() && Clock::now() < deadline) {
        if (lockStep->answers->waitForAnswer(cameraId, timestampUs,
                                             std::min(deadline, Clock::now() + kStopCheck))) {
            ++framesAnswered;
            return true;
        }
    }
    if (!stopToken.stop_requested())
        failLockStep("frame " + std::to_string(frameIndex) + " had no answer within " +
                     secondsText(lockStep->answerLimit));
    return false;
}

// Pushes a blank with a fresh stamp about once a second and waits for an answer to that very
// stamp. An answer to an earlier blank does not count, and the wait gives up at startLimit.
bool CameraFeeder::waitUntilAnswering(const VideoFrame& first, std::stop_token stopToken) {
    const auto deadline = Clock::now() + lockStep->startLimit;
    const vek::sdk::Ptr<VideoFrame> blank = blankFrameLike(first);
    const std::string& cameraId = host.camera(camera).id;
    while (!stopToken.stop_requested() && Clock::now() < deadline) {
        const int64_t stampUs = wallClockUs();
        blank->setTimestampUs(stampUs);
        // Refusals are expected while the agent is not ready; only answers count.
        (void)host.pushFrame(camera, *blank);
        const auto pushAgain = std::min(deadline, Clock::now() + kBlankFrameInterval);
        while (!stopToken.stop_requested() && Clock::now() < pushAgain)
            if (lockStep->answers->waitForAnswer(cameraId, stampUs,
                                                 std::min(pushAgain, Clock::now() + kStopCheck)))
                return true;
    }
    if (!stopToken.stop_requested())
        failLockStep("the plugin answered no frame within " + secondsText(lockStep->startLimit));
    return false;
}

void CameraFeeder::failLockStep(const std::string& why) {
    logError("camera " + host.camera(camera).name + ": lock step broken: " + why);
    std::lock_guard lock(textMutex);
    lockStepFailure = why;
}

// Stamps the caller's frame itself, so the annotator, the observer and the host all see the same
// time.
bool CameraFeeder::pushOne(VideoFrame& frame, int64_t timestampUs) {
    frame.setTimestampUs(timestampUs);
    // Kept before the push, so that no answer can arrive ahead of its frame.
    const std::string& cameraId = host.camera(camera).id;
    if (annotator)
        annotator->offerFrame(cameraId, frame);
    if (observer)
        observer->frameOffered(cameraId, frame);
    const Status pushed = host.pushFrame(camera, frame);
    if (pushed) {
        ++framesPushed;
        return true;
    }
    if (observer)
        observer->frameRefused(cameraId, frame.timestampUs());
    // The first failure's text is kept, and failures 1, 101, 201 and so on are logged.
    const int64_t errors = ++pushErrors;
    if (errors == 1) {
        std::lock_guard lock(textMutex);
        firstPushError = pushed.error();
    }
    if (errors % kPushErrorLogInterval == 1)
        logError(pushed.error() + " (" + std::to_string(errors) + " push failure(s) so far)");
    return false;
}

}  // namespace vekhost
