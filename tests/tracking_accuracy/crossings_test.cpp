// Line-crossing truth from annotated trajectories, the counting rule on tracker output, and the
// one-to-one scoring of counted against true crossings.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>

#include "mot_crossings.h"

namespace {

using vekmot::Crossing;
using vekmot::CrossingDirection;
using vekmot::LineKind;
using vekmot::MotRow;

// A 200 x 100 frame at 10 fps; the vertical line is x = 100, the horizontal one y = 50.
vekmot::MotSequence sequenceOf(std::vector<MotRow> truth) {
    return {"fixture", 50, 200, 100, 10.0, std::move(truth), {}};
}

// A 10 x 10 box centred at (x, y).
MotRow at(int frame, int id, double x, double y, bool scored = true) {
    return {frame, id, {x - 5, y - 5, 10, 10}, 1.0, scored};
}

TEST(CrossingLines, VerticalAndHorizontalThroughTheMiddle) {
    const auto lines = vekmot::sequenceLines(sequenceOf({}));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].kind, LineKind::Vertical);
    EXPECT_DOUBLE_EQ(lines[0].x1, 100);
    EXPECT_DOUBLE_EQ(lines[0].x2, 100);
    EXPECT_DOUBLE_EQ(lines[0].y2, 100);
    EXPECT_EQ(lines[1].kind, LineKind::Horizontal);
    EXPECT_DOUBLE_EQ(lines[1].y1, 50);
    EXPECT_DOUBLE_EQ(lines[1].x2, 200);
    // The vertical line is drawn downwards: its positive side is the left half. The horizontal line
    // is drawn rightwards: its positive side is the lower half (y grows downwards).
    EXPECT_GT(vekmot::lineSide(lines[0], 50, 50), 0);
    EXPECT_GT(vekmot::lineSide(lines[1], 100, 80), 0);
    EXPECT_LT(vekmot::lineSpan(lines[0], 100, 50), 0);
    EXPECT_GT(vekmot::lineSpan(lines[0], 100, 120), 0);
}

struct TruthCase {
    const char* label;
    std::vector<MotRow> truth;
    std::vector<std::pair<int, CrossingDirection>> expected;  // frame, direction on the vertical line
};

class TrueCrossings : public testing::TestWithParam<TruthCase> {};

TEST_P(TrueCrossings, OfTheVerticalLine) {
    const TruthCase& c = GetParam();
    const auto sequence = sequenceOf(c.truth);
    const auto crossings = vekmot::trueCrossings(sequence, vekmot::sequenceLines(sequence)[0]);
    ASSERT_EQ(crossings.size(), c.expected.size());
    for (size_t i = 0; i < crossings.size(); ++i) {
        EXPECT_EQ(crossings[i].frame, c.expected[i].first);
        EXPECT_EQ(crossings[i].direction, c.expected[i].second);
        EXPECT_DOUBLE_EQ(crossings[i].seconds, (c.expected[i].first - 1) / 10.0);
    }
}

const TruthCase kTruthCases[] = {
    {"rightwards once",
     {at(1, 1, 90, 50), at(2, 1, 98, 50), at(3, 1, 104, 50)},
     {{3, CrossingDirection::IntoNegative}}},
    {"leftwards once", {at(1, 1, 110, 50), at(2, 1, 95, 50)}, {{2, CrossingDirection::IntoPositive}}},
    {"through a centre exactly on the line",
     {at(1, 1, 95, 50), at(2, 1, 100, 50), at(3, 1, 105, 50)},
     {{3, CrossingDirection::IntoNegative}}},
    {"onto the line and back", {at(1, 1, 95, 50), at(2, 1, 100, 50), at(3, 1, 95, 50)}, {}},
    {"there and back",
     {at(1, 1, 95, 50), at(2, 1, 105, 50), at(3, 1, 95, 50)},
     {{2, CrossingDirection::IntoNegative}, {3, CrossingDirection::IntoPositive}}},
    // Consecutive annotations count even with frames between them.
    {"across an annotation gap",
     {at(1, 1, 90, 50), at(9, 1, 110, 50)},
     {{9, CrossingDirection::IntoNegative}}},
    {"outside the segment", {at(1, 1, 90, 102), at(2, 1, 110, 102)}, {}},
    {"two ids, one each side, do not cross",
     {at(1, 1, 90, 50), at(1, 2, 110, 50), at(2, 1, 91, 50), at(2, 2, 111, 50)},
     {}},
    {"rows not to be scored are left out", {at(1, 1, 90, 50), at(2, 1, 110, 50, false)}, {}},
    {"rows in any order",
     {at(3, 1, 110, 50), at(1, 1, 90, 50), at(2, 1, 92, 50)},
     {{3, CrossingDirection::IntoNegative}}},
};

std::string truthCaseName(const testing::TestParamInfo<TruthCase>& info) {
    std::string name;
    for (const char* c = info.param.label; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Trajectories, TrueCrossings, testing::ValuesIn(kTruthCases), truthCaseName);

TEST(CountedCrossings, FollowTheSideRuleOfTheTracker) {
    const auto sequence = sequenceOf({});
    const auto vertical = vekmot::sequenceLines(sequence)[0];
    // Track 1 crosses rightwards at frame 2. Track 2 stops exactly on the line, which neither counts
    // nor lets the next sighting count. Track 3 crosses only after 1.1 s unseen: forgotten, no count.
    // Track 4 crosses leftwards 1.0 s after its last sighting: still known.
    const std::vector<MotRow> tracks{at(1, 1, 95, 50),   at(2, 1, 105, 50), at(1, 2, 95, 50),
                                     at(2, 2, 100, 50),  at(3, 2, 105, 50), at(1, 3, 95, 50),
                                     at(12, 3, 105, 50), at(1, 4, 105, 50), at(11, 4, 95, 50)};
    const auto crossings = vekmot::countCrossingsOfTracks(tracks, vertical, sequence.fps);
    ASSERT_EQ(crossings.size(), 2u);
    EXPECT_EQ(crossings[0].id, 1);
    EXPECT_EQ(crossings[0].frame, 2);
    EXPECT_EQ(crossings[0].direction, CrossingDirection::IntoNegative);
    EXPECT_EQ(crossings[1].id, 4);
    EXPECT_EQ(crossings[1].frame, 11);
    EXPECT_EQ(crossings[1].direction, CrossingDirection::IntoPositive);
}

Crossing crossing(LineKind line, CrossingDirection direction, double seconds) {
    return {line, direction, 0, seconds, 0};
}

TEST(CrossingScores, OneToOneWithinASecondOnTheSameLineAndDirection) {
    const auto V = LineKind::Vertical;
    const auto H = LineKind::Horizontal;
    const auto pos = CrossingDirection::IntoPositive;
    const auto neg = CrossingDirection::IntoNegative;
    const std::vector<Crossing> truth{crossing(V, pos, 5.0), crossing(V, pos, 8.0), crossing(H, neg, 2.0)};
    const std::vector<Crossing> counted{
        crossing(V, pos, 4.0),  // matches 5.0 (exactly 1 s)
        crossing(V, pos, 4.5),  // 5.0 is taken: unmatched
        crossing(V, neg, 8.0),  // wrong direction
        crossing(H, neg, 3.5),  // 1.5 s late
        crossing(V, pos, 7.2),  // matches 8.0
    };
    const vekmot::CrossingScore score = vekmot::scoreCrossings(counted, truth);
    EXPECT_EQ(score.counted, 5);
    EXPECT_EQ(score.truth, 3);
    EXPECT_EQ(score.matched, 2);
    EXPECT_EQ(score.unmatchedCounted(), 3);
    EXPECT_EQ(score.unmatchedTruth(), 1);
    EXPECT_DOUBLE_EQ(score.error(), 4.0 / 3.0);
}

TEST(CrossingScores, PairsAsManyAsPossible) {
    // Matching 1.8 to 1.0 first would leave 2.9 without a partner; the best pairing keeps both.
    const auto V = LineKind::Vertical;
    const auto pos = CrossingDirection::IntoPositive;
    const vekmot::CrossingScore score = vekmot::scoreCrossings(
        {crossing(V, pos, 1.8), crossing(V, pos, 0.5)}, {crossing(V, pos, 1.0), crossing(V, pos, 2.7)});
    EXPECT_EQ(score.matched, 2);
    EXPECT_DOUBLE_EQ(score.error(), 0.0);
}

TEST(CrossingScores, SumsAndEmptyTruth) {
    vekmot::CrossingScore total;
    total += {3, 4, 2};
    total += {1, 0, 0};
    EXPECT_EQ(total.counted, 4);
    EXPECT_EQ(total.truth, 4);
    EXPECT_EQ(total.matched, 2);
    EXPECT_DOUBLE_EQ(total.error(), 4.0 / 4.0);
    EXPECT_DOUBLE_EQ(vekmot::CrossingScore{}.error(), 0.0);
    EXPECT_TRUE(std::isinf(vekmot::CrossingScore{2, 0, 0}.error()));
}

}  // namespace
