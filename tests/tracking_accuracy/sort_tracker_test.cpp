// The SORT baseline's track life: reporting after three consecutive matches (every track in the
// first three frames), one missed frame survived, two not, and a constant-velocity prediction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "sort_tracker.h"

namespace {

using vekmot::MotBox;

// A 40 x 80 person moving 3 px right per frame.
MotBox walker(int frame) {
    return {100.0 + 3.0 * frame, 50, 40, 80};
}

struct LifeCase {
    const char* label;
    std::vector<int> framesSeen;         // frames with the walker's detection; others are empty
    std::map<int, int> expectedReports;  // frame -> reported id; frames not listed report nothing
};

class SortLife : public testing::TestWithParam<LifeCase> {};

TEST_P(SortLife, ReportsAndIds) {
    const LifeCase& c = GetParam();
    vekmot::SortTracker tracker;
    for (int frame = 1; frame <= 14; ++frame) {
        std::vector<MotBox> detections;
        if (std::find(c.framesSeen.begin(), c.framesSeen.end(), frame) != c.framesSeen.end())
            detections.push_back(walker(frame));
        const auto reported = tracker.update(frame, detections);
        const auto expected = c.expectedReports.find(frame);
        if (expected == c.expectedReports.end()) {
            EXPECT_TRUE(reported.empty()) << c.label << ", frame " << frame;
            continue;
        }
        ASSERT_EQ(reported.size(), 1u) << c.label << ", frame " << frame;
        EXPECT_EQ(reported[0].id, expected->second) << c.label << ", frame " << frame;
        EXPECT_EQ(reported[0].frame, frame);
    }
}

const LifeCase kLifeCases[] = {
    {"seen from the first frame", {1, 2, 3, 4, 5}, {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}},
    // Created at 5; matched at 6 and 7 (streak 2), reported from the third match on.
    {"appearing later", {5, 6, 7, 8, 9}, {{8, 1}, {9, 1}}},
    // One missed frame keeps the track (and its id), but its streak starts again.
    {"one frame missed",
     {1, 2, 3, 4, 5, 7, 8, 9, 10},
     {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {9, 1}, {10, 1}}},
    // Two missed frames drop it: a new track with a new id, reported from its fourth frame.
    {"two frames missed",
     {1, 2, 3, 4, 5, 8, 9, 10, 11, 12},
     {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {11, 2}, {12, 2}}},
};

std::string lifeCaseName(const testing::TestParamInfo<LifeCase>& info) {
    std::string name;
    for (const char* c = info.param.label; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Walker, SortLife, testing::ValuesIn(kLifeCases), lifeCaseName);

TEST(SortTracker, PredictionFollowsSteadyMotion) {
    // A runner: 20 px a frame on a 40 px wide box.
    const auto runner = [](int frame) { return MotBox{20.0 * frame, 50, 40, 80}; };
    vekmot::SortTracker tracker;
    std::vector<vekmot::MotRow> reported;
    for (int frame = 1; frame <= 30; ++frame)
        reported = tracker.update(frame, {runner(frame)});
    ASSERT_EQ(reported.size(), 1u);
    // Once the velocity is learnt, the filtered box sits on the detection.
    EXPECT_NEAR(reported[0].box.left, runner(30).left, 0.5);
    EXPECT_NEAR(reported[0].box.top, runner(30).top, 0.5);
    EXPECT_NEAR(reported[0].box.width, 40, 0.5);
    EXPECT_NEAR(reported[0].box.height, 80, 0.5);
    // Unseen in frame 31, the runner is back in 32 without any overlap with its box of frame 30;
    // the prediction is where it is, so the track goes on (reported again after three matches).
    EXPECT_TRUE(tracker.update(31, {}).empty());
    EXPECT_TRUE(tracker.update(32, {runner(32)}).empty());
    EXPECT_TRUE(tracker.update(33, {runner(33)}).empty());
    reported = tracker.update(34, {runner(34)});
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].id, 1);
}

TEST(SortTracker, IouThresholdIsInclusive) {
    // A second detection overlapping the track's prediction by exactly the threshold matches it.
    vekmot::SortSettings settings;
    settings.iouThreshold = 1.0 / 3.0;
    vekmot::SortTracker tracker(settings);
    tracker.update(1, {MotBox{0, 0, 10, 10}});
    // The first prediction has no velocity: it is the first box; (5, 0) overlaps it by 1/3.
    const auto reported = tracker.update(2, {MotBox{5, 0, 10, 10}});
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].id, 1);
}

}  // namespace
