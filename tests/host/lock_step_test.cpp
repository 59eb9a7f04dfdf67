// A camera fed in lock step with the fake plugin: each frame goes only after the previous one's
// answer, frames carry their own times, blank frames go first until the plugin answers, and a frame
// left without an answer ends the feed with the reason.
#include <gtest/gtest.h>

#include <vekhost/camera_feeder.h>
#include <vekhost/pattern_source.h>
#include <vekhost/run_command.h>
#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "fake_plugin/fake_plugin_recorder.h"
#include "temp_dir.h"

namespace vekhost {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

constexpr const char* kServerId = "5b0c2f6e-8a43-4d1b-b7e2-91c4f0a3d5e8";

// The timestamps of the frames the fake plugin was pushed, and of those it answered late, in order.
struct Journal {
    std::vector<int64_t> pushed;
    // Positions in the whole journal, to see what came before what.
    std::vector<size_t> pushedAt;
    std::vector<std::pair<int64_t, size_t>> answered;
};

Journal readJournal() {
    Journal journal;
    const auto events = testing::recordedEvents();
    for (size_t i = 0; i < events.size(); ++i) {
        const std::string& event = events[i];
        if (event.rfind("frame Camera 1 ", 0) == 0) {
            journal.pushed.push_back(std::stoll(event.substr(event.rfind(' ') + 1)));
            journal.pushedAt.push_back(i);
        } else if (event.rfind("answered ", 0) == 0) {
            journal.answered.emplace_back(std::stoll(event.substr(9)), i);
        }
    }
    return journal;
}

class LockStepFeed : public ::testing::Test {
protected:
    void SetUp() override { testing::clearRecordedEvents(); }

    // Loads the fake plugin with the options and feeds one camera `frames` pattern frames in lock step,
    // as fast as the answers come; returns the feeder's statistics once it finished, or once it was
    // stopped after `stopAfter`.
    FeederStatistics feed(std::map<std::string, std::string> options, int64_t frames, LockStep lockStep,
                          std::optional<std::chrono::milliseconds> stopAfter = std::nullopt) {
        std::filesystem::create_directories(dir / "data");
        HostConfig config;
        config.pluginPath = VEKHOST_FAKE_PLUGIN;
        config.provider.homeDir = (dir / "home").string();
        config.provider.dataDir = (dir / "data").string();
        config.provider.serverId = kServerId;
        options["fake.test"] = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        config.unitTestOptions = std::move(options);
        config.answerEveryFrame = true;
        auto host = PluginHost::load(config);
        EXPECT_TRUE(host) << host.error();
        if (!host)
            return {};
        EXPECT_TRUE(host.value()->obtainEngine());
        auto recorder = MetadataRecorder::create(std::nullopt).value();
        auto camera = host.value()->addCamera(cameraDescription(kServerId, 0), recorder);
        EXPECT_TRUE(camera) << camera.error();
        if (!camera)
            return {};
        lockStep.answers = recorder;
        CameraFeeder feeder(*host.value(), *camera, std::make_unique<PatternSource>(64, 48),
                            Pace{Pace::Mode::asFastAsPossible, 25}, frames);
        feeder.lockStepWith(lockStep);
        feeder.start();
        const auto deadline = std::chrono::steady_clock::now() + stopAfter.value_or(30s);
        while ((stopAfter || !feeder.statistics().finished) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        const auto stopping = std::chrono::steady_clock::now();
        feeder.stop();
        stopTook = std::chrono::steady_clock::now() - stopping;
        const FeederStatistics statistics = feeder.statistics();
        host.value()->release();
        return statistics;
    }

    TempDir dir;
    std::chrono::steady_clock::duration stopTook{};
};

TEST_F(LockStepFeed, EachFrameWaitsForThePreviousAnswerAndCarriesItsOwnTime) {
    const FeederStatistics statistics = feed({{"fake.answerDelayMs", "30"}}, 5, LockStep{nullptr, 5s, 5s});
    EXPECT_TRUE(statistics.finished);
    EXPECT_EQ(statistics.lockStepFailure, "");
    EXPECT_EQ(statistics.framesPushed, 5);
    EXPECT_EQ(statistics.framesAnswered, 5);

    const Journal journal = readJournal();
    // One blank frame first, answered, then the five frames.
    ASSERT_EQ(journal.pushed.size(), 6u);
    ASSERT_EQ(journal.answered.size(), 6u);
    for (size_t i = 0; i < journal.pushed.size(); ++i) {
        EXPECT_EQ(journal.answered[i].first, journal.pushed[i]);
        EXPECT_GT(journal.answered[i].second, journal.pushedAt[i]);
        if (i + 1 < journal.pushed.size()) {
            EXPECT_LT(journal.answered[i].second, journal.pushedAt[i + 1]) << "frame " << i << " overtaken";
        }
    }
    // Pushed as fast as the answers came (30 ms each), stamped 40 ms apart as 25 frames a second.
    for (size_t i = 2; i < journal.pushed.size(); ++i)
        EXPECT_EQ(journal.pushed[i] - journal.pushed[i - 1], 40000);
    const auto events = testing::recordedEvents();
    EXPECT_NE(std::find(events.begin(), events.end(), "option answerEveryFrame=true"), events.end());
}

TEST_F(LockStepFeed, BlankFramesGoFirstUntilThePluginAnswers) {
    // The plugin drops the first two frames, as while its model loads; the video starts after.
    const FeederStatistics statistics =
        feed({{"fake.ignoreFirstFrames", "2"}}, 3, LockStep{nullptr, 5s, 10s});
    EXPECT_EQ(statistics.lockStepFailure, "");
    EXPECT_EQ(statistics.framesPushed, 3);
    EXPECT_EQ(statistics.framesAnswered, 3);
    EXPECT_EQ(readJournal().pushed.size(), 6u);
}

TEST_F(LockStepFeed, AFrameLeftWithoutAnswerEndsTheFeedWithTheReason) {
    struct BrokenCase {
        const char* name;
        std::map<std::string, std::string> options;
        int64_t pushed;
        int64_t answered;
        std::string failure;
    };
    const BrokenCase cases[] = {
        // The blank frame, frames 0 and 1 answered; frame 2 is the fourth push.
        {"unanswered frame", {{"fake.unansweredFrame", "4"}}, 3, 2, "frame 2 had no answer within 0.2 s"},
        {"refused frames", {{"fake.refuseFrames", "1"}}, 0, 0, "the plugin answered no frame within 0.3 s"},
        {"never ready",
         {{"fake.ignoreFirstFrames", "1000"}},
         0,
         0,
         "the plugin answered no frame within 0.3 s"},
    };
    for (const BrokenCase& c : cases) {
        testing::clearRecordedEvents();
        const FeederStatistics statistics = feed(c.options, 6, LockStep{nullptr, 200ms, 300ms});
        EXPECT_TRUE(statistics.finished) << c.name;
        EXPECT_EQ(statistics.framesPushed, c.pushed) << c.name;
        EXPECT_EQ(statistics.framesAnswered, c.answered) << c.name;
        EXPECT_EQ(statistics.lockStepFailure, c.failure) << c.name;
        // Nothing is pushed after the frame that broke the lock step.
        if (c.pushed > 0) {
            EXPECT_EQ(static_cast<int64_t>(readJournal().pushed.size()), c.pushed + 1) << c.name;
        }
    }
}

TEST_F(LockStepFeed, AStopDoesNotWaitForAnAnswer) {
    // Frame 1 (the third push) is never answered; the feed is stopped while it waits for it.
    const FeederStatistics statistics =
        feed({{"fake.unansweredFrame", "3"}}, 6, LockStep{nullptr, 20s, 5s}, std::chrono::milliseconds(300));
    EXPECT_LT(stopTook, 2s);
    EXPECT_EQ(statistics.framesPushed, 2);
    EXPECT_EQ(statistics.framesAnswered, 1);
    // Stopped, not broken: the caller knows the run was cut short.
    EXPECT_EQ(statistics.lockStepFailure, "");
}

}  // namespace
}  // namespace vekhost
