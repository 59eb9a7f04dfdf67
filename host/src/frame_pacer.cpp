/*
 * Turns a pacing setting and a frame's position into a microsecond offset from the start of
 * playback. dueOffset says when a frame should be sent, or nothing when no waiting is wanted.
 * frameTimeOffset always yields a time for stamping a frame: the frame's own presentation time
 * when given, otherwise its index divided by the rate.
 */
#include <vekhost/frame_pacer.h>

#include <algorithm>
#include <cmath>

namespace vekhost {
namespace {

// Rate frameTimeOffset uses when the pace has no rate above zero.
constexpr double kDefaultFramesPerSecond = 25;

std::chrono::microseconds fromSeconds(double seconds) {
    // Rounded to the nearest microsecond, so 0.0400004 s gives 40000 µs.
    return std::chrono::microseconds(static_cast<int64_t>(std::llround(seconds * 1e6)));
}

}  // namespace

std::optional<std::chrono::microseconds> dueOffset(const Pace& pace, int64_t frameIndex,
                                                   std::optional<double> presentationSeconds) {
    switch (pace.mode) {
        case Pace::Mode::asFastAsPossible:
            return std::nullopt;
        case Pace::Mode::filePace:
            if (presentationSeconds)
                return fromSeconds(std::max(0.0, *presentationSeconds));
            // A file pace with no presentation time falls back to fixed-rate timing.
            [[fallthrough]];
        case Pace::Mode::fixedRate:
            // A rate of zero or less gives no due time, so the frame is not held back.
            if (pace.framesPerSecond <= 0)
                return std::nullopt;
            // Frame 50 at 25 fps gives 2 s, that is 2000000 µs.
            return fromSeconds(static_cast<double>(frameIndex) / pace.framesPerSecond);
    }
    return std::nullopt;
}

std::chrono::microseconds frameTimeOffset(const Pace& pace, int64_t frameIndex,
                                          std::optional<double> presentationSeconds) {
    // A negative presentation time is clamped to 0.
    if (presentationSeconds)
        return fromSeconds(std::max(0.0, *presentationSeconds));
    const double rate = pace.framesPerSecond > 0 ? pace.framesPerSecond : kDefaultFramesPerSecond;
    return fromSeconds(static_cast<double>(frameIndex) / rate);
}

}  // namespace vekhost
