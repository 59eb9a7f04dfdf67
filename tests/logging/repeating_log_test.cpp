// Failures that repeat on every frame: the first at the default level, then one line a minute per
// camera and message with the count of the repeats in between.
#include <gtest/gtest.h>

#include <chrono>

#include "vekai_utilities/vekai_repeating_log.h"

namespace {

using vekai::RepeatingLogLimiter;
using namespace std::chrono_literals;

TEST(RepeatingLog, FirstThenOneLineAMinuteWithTheCount) {
    RepeatingLogLimiter limiter;
    const auto start = RepeatingLogLimiter::Clock::time_point{} + 1000s;
    struct Step {
        const char* key;
        std::chrono::milliseconds after;
        bool defaultLevel;
        uint64_t repeats;
    };
    // Ten frames a second from one camera, and a second camera with the same message.
    const Step steps[] = {
        {"camera-1 failed", 0ms, true, 0},      {"camera-1 failed", 100ms, false, 0},
        {"camera-1 failed", 200ms, false, 0},   {"camera-2 failed", 250ms, true, 0},
        {"camera-1 failed", 59999ms, false, 0}, {"camera-1 failed", 60000ms, true, 3},
        {"camera-1 failed", 60100ms, false, 0}, {"camera-2 failed", 60100ms, false, 0},
        {"camera-1 failed", 125000ms, true, 1}, {"camera-2 failed", 125000ms, true, 1},
    };
    for (const Step& step : steps) {
        const auto decision = limiter.decide(step.key, start + step.after);
        EXPECT_EQ(decision.defaultLevel, step.defaultLevel) << step.key << " at " << step.after.count();
        EXPECT_EQ(decision.repeats, step.repeats) << step.key << " at " << step.after.count();
    }
}

}  // namespace
