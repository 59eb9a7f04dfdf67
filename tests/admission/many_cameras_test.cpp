#include <gtest/gtest.h>

#include <vektest/files.h>
#include <vektest/walking_run.h>

#include <numeric>

namespace {

using namespace std::chrono_literals;
using vektest::WalkingRun;

constexpr double kFps = 10;

double meanAnswered(const std::vector<WalkingRun::CameraResult>& cameras) {
    double sum = 0;
    for (const auto& camera : cameras)
        sum += camera.answeredPerSecond;
    return cameras.empty() ? 0 : sum / static_cast<double>(cameras.size());
}

// The configuration is read once per process, so this program holds one run: six cameras on a
// runtime that serves 25 frames a second, then two of them, which it serves at their full rate.
TEST(ManyCameras, EveryCameraGetsItsShareAndReportsItsPeopleAndAtFullRateEveryFrameIsServed) {
    WalkingRun run(VEK_PLUGIN_PATH, VEK_REFERENCE_RUNTIME, R"("delay_ms": 40, "parallel": 1, )");
    const std::string started = run.start();
    ASSERT_TRUE(started.empty()) << started;
    const std::string added = run.addCameras(6, kFps);
    ASSERT_TRUE(added.empty()) << added;
    ASSERT_TRUE(run.waitForAnswers(120s)) << vektest::readText(run.pluginLog());

    // Overloaded: 60 frames a second offered, 25 served.
    std::this_thread::sleep_for(2s);
    const int64_t from = vekhost::wallClockUs();
    std::this_thread::sleep_for(10s);
    const int64_t to = vekhost::wallClockUs();
    const auto shared = run.results(from, to);
    const double mean = meanAnswered(shared);
    EXPECT_LE(mean * static_cast<double>(shared.size()), 25.0 * 1.2);
    for (const auto& camera : shared) {
        EXPECT_GE(camera.answeredPerSecond, 0.6 * mean) << camera.id;
        EXPECT_LE(camera.answeredPerSecond, 1.4 * mean) << camera.id;
        EXPECT_GT(camera.score.people, 0u);
        EXPECT_GE(camera.score.peopleSeen + 1, camera.score.people) << camera.id;
        EXPECT_GT(camera.score.crossingsCounted, 0u) << camera.id;
    }

    // Four cameras go: the two left get every frame, and every person and crossing is reported.
    for (size_t feed = 2; feed < 6; ++feed)
        run.removeCamera(feed);
    std::this_thread::sleep_for(2s);
    const int64_t fullFrom = vekhost::wallClockUs();
    const int64_t pushedBefore = run.pushedCount(0) + run.pushedCount(1);
    std::this_thread::sleep_for(8s);
    const int64_t pushed = run.pushedCount(0) + run.pushedCount(1) - pushedBefore;
    const int64_t fullTo = vekhost::wallClockUs();
    const auto full = run.results(fullFrom, fullTo, {0, 1});
    ASSERT_EQ(full.size(), 2u);
    const double answered = (full[0].answeredPerSecond + full[1].answeredPerSecond) *
                            static_cast<double>(fullTo - fullFrom) / 1e6;
    EXPECT_GE(answered, 0.9 * static_cast<double>(pushed));
    for (const auto& camera : full) {
        EXPECT_EQ(camera.score.peopleSeen, camera.score.people) << camera.id;
        EXPECT_EQ(camera.score.crossingsCounted, camera.score.crossings) << camera.id;
    }
    run.stop();
}

}  // namespace
