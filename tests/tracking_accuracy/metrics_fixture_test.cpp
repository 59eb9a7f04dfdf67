// CLEAR-MOT and IDF1 on a committed seven-frame fixture whose every figure is worked out by hand,
// and the one-frame box matching.
#include <gtest/gtest.h>

#include <filesystem>

#include "mot_data.h"
#include "mot_metrics.h"

namespace {

using vekmot::MotBox;

// fixture/gt.txt and fixture/tracks.txt, boxes 10 x 10: P1 = (0, 0), P2 = (100, 0), far = (500, 500);
// P1+1 = (1, 0) and P2+1 = (101, 0) overlap P1 and P2 by 9 x 10: IoU 90 / 110 = 9/11.
//
// frame  truth (id@box)           tracks (id@box)                  events
//   1    1@P1 2@P2                10@P1 11@P2                      1-10, 2-11 matched
//   2    1@P1 2@P2                10@P2 11@P1                      neither kept: 1-11, 2-10, 2 switches
//   3    1@P1 2@P2                11@P1 12@far                     1-11 kept; 2 missed; 12 false
//   4    1@P1 2@P2                11@P1 10@P2+1 13@P2              1-11 kept; 2 was last matched two
//                                                                  frames ago, so not kept: the optimal
//                                                                  pair is 2-13 (IoU 1 over 9/11), a
//                                                                  switch (10 -> 13); 10 false
//   5    1@P1 3@P2 (not scored)   11@P1 14@P2                      1-11 kept; 3 is left out, so 14 false
//   6    1@P1 2@P2                13@P2                            1 missed; 2-13 (same id, no switch)
//   7    1@P1                     11@P1+1                          1-11 (IoU 9/11, same id, no switch)
//
// truth boxes 12 (the unscored row is not one), tracker boxes 13, matches 10, false positives 3
// (frames 3, 4, 5), misses 2 (frames 3, 6), switches 3.
// MOTA = 1 - (2 + 3 + 3) / 12 = 1/3. MOTP = 1 - (9 + 9/11) / 10 = 1/55.
// Recall 10/12; precision 10/13.
// Fragmentations: truth 1 is tracked in 1-5, missed in 6, tracked in 7: one; truth 2 is tracked in
// 1-2, missed in 3, tracked in 4 and 6: one. Two in all.
// Identity: co-occurrences with IoU >= 0.5: 1-11 in frames 2, 3, 4, 5, 7 (5); 1-10 in 1 (1); 2-11 in
// 1 (1); 2-10 in 2 and 4 (2); 2-13 in 4 and 6 (2); 3-14 does not count (unscored). The best one-to-
// one assignment is 1-11 with 2-10 or 2-13: IDTP = 7. IDF1 = 2 * 7 / (12 + 13) = 14/25;
// IDP = 7/13; IDR = 7/12.
TEST(MetricsFixture, EveryFigureAsWorkedOutByHand) {
    const std::filesystem::path fixture = VEK_TRACKING_FIXTURE_DIR;
    std::string error;
    const auto truth = vekmot::readMotRows(fixture / "gt.txt", error);
    const auto tracks = vekmot::readMotRows(fixture / "tracks.txt", error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(truth.size(), 13u);
    ASSERT_EQ(tracks.size(), 13u);

    const vekmot::MotScores s = vekmot::scoreSequence(truth, tracks);
    EXPECT_EQ(s.truthBoxes, 12);
    EXPECT_EQ(s.trackerBoxes, 13);
    EXPECT_EQ(s.matches, 10);
    EXPECT_EQ(s.falsePositives, 3);
    EXPECT_EQ(s.misses, 2);
    EXPECT_EQ(s.idSwitches, 3);
    EXPECT_EQ(s.fragmentations, 2);
    EXPECT_EQ(s.idtp, 7);
    EXPECT_NEAR(s.mota(), 1.0 / 3.0, 1e-12);
    EXPECT_NEAR(s.motp(), 1.0 / 55.0, 1e-12);
    EXPECT_NEAR(s.recall(), 10.0 / 12.0, 1e-12);
    EXPECT_NEAR(s.precision(), 10.0 / 13.0, 1e-12);
    EXPECT_NEAR(s.idf1(), 14.0 / 25.0, 1e-12);
    EXPECT_NEAR(s.idp(), 7.0 / 13.0, 1e-12);
    EXPECT_NEAR(s.idr(), 7.0 / 12.0, 1e-12);
}

TEST(MetricsFixture, SumsOfSequencesAddTheirCounts) {
    vekmot::MotScores a;
    a.truthBoxes = 10, a.trackerBoxes = 8, a.matches = 6, a.falsePositives = 2, a.misses = 4;
    a.idSwitches = 1, a.fragmentations = 1, a.idtp = 5, a.iouSum = 4.5;
    vekmot::MotScores total;
    total += a;
    total += a;
    EXPECT_EQ(total.truthBoxes, 20);
    EXPECT_EQ(total.idtp, 10);
    EXPECT_DOUBLE_EQ(total.iouSum, 9.0);
    // MOTA and IDF1 of a sum are those of the summed counts, not means of the parts.
    EXPECT_DOUBLE_EQ(total.mota(), a.mota());
    EXPECT_DOUBLE_EQ(total.idf1(), 2.0 * 10 / (20 + 16));
}

TEST(MetricsFixture, EmptyInputsScoreNothing) {
    const vekmot::MotScores s = vekmot::scoreSequence({}, {});
    EXPECT_EQ(s.truthBoxes + s.trackerBoxes + s.matches + s.idtp, 0);
    EXPECT_EQ(s.idf1(), 0.0);
    EXPECT_EQ(s.motp(), 0.0);
}

TEST(BoxMatching, MakesTheMostPairsBeforeTheBestOverlap) {
    // Greedy by best IoU would take T1-H1 (9/11) and leave T2 with H2 below 0.5; the optimal pairing
    // makes two pairs of 7/13.
    const std::vector<MotBox> truth{{0, 0, 10, 10}, {4, 0, 10, 10}};
    const std::vector<MotBox> hypotheses{{1, 0, 10, 10}, {-3, 0, 10, 10}};
    const auto pairs = vekmot::matchBoxes(truth, hypotheses);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0], (std::pair<size_t, size_t>{0, 1}));
    EXPECT_EQ(pairs[1], (std::pair<size_t, size_t>{1, 0}));
}

TEST(BoxMatching, PairsBelowTheThresholdAreNotMade) {
    // IoU 1/3: two 10 x 10 boxes offset by 5.
    const std::vector<MotBox> truth{{0, 0, 10, 10}};
    const std::vector<MotBox> hypotheses{{5, 0, 10, 10}};
    EXPECT_TRUE(vekmot::matchBoxes(truth, hypotheses).empty());
    EXPECT_EQ(vekmot::matchBoxes(truth, hypotheses, 0.3).size(), 1u);
    EXPECT_TRUE(vekmot::matchBoxes({}, hypotheses).empty());
    EXPECT_TRUE(vekmot::matchBoxes(truth, {}).empty());
}

TEST(BoxMatching, IouOfTouchingAndDegenerateBoxes) {
    EXPECT_DOUBLE_EQ(vekmot::boxIou({0, 0, 10, 10}, {10, 0, 10, 10}), 0.0);
    EXPECT_DOUBLE_EQ(vekmot::boxIou({0, 0, 10, 10}, {0, 0, 10, 10}), 1.0);
    EXPECT_DOUBLE_EQ(vekmot::boxIou({0, 0, 0, 0}, {0, 0, 0, 0}), 0.0);
    EXPECT_DOUBLE_EQ(vekmot::boxIou({0, 0, 10, 10}, {5, 5, 10, 10}), 25.0 / 175.0);
}

}  // namespace
