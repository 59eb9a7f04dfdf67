/*
 * Checks countersOfEvent, which turns the description of a crossing or counting event into named
 * counters. Also checks CounterHistory, which keeps each camera's latest counters from offered
 * events and takes a bounded number of samples of them over time.
 */
#include <gtest/gtest.h>

#include <vekhost/console/counter_history.h>

namespace {

using Counters = std::map<std::string, int64_t>;

TEST(CounterHistory, ReadsTheCountersOfCrossingAndCountingEvents) {
    struct Case {
        const char* typeId;
        const char* description;
        Counters counters;
    };
    // Crossing events give "crossings left" and "crossings right", and counting events give one
    // "count <name>" per "name: number" line; names may contain spaces. A single bad line leaves
    // no counters at all, whether it has an unknown side, a negative number, a word instead of a
    // number or no colon. Other event types give none.
    const Case cases[] = {
        {"vek.vekai.linecrossing", "Left: 3\nRight: 12", {{"crossings left", 3}, {"crossings right", 12}}},
        {"vek.vekai.counted", "\ncar: 1\nperson: 2\n", {{"count car", 1}, {"count person", 2}}},
        {"vek.vekai.counted", "\ntraffic light: 4\n", {{"count traffic light", 4}}},
        {"vek.vekai.linecrossing", "Left: 3\nUp: 1", {}},
        {"vek.vekai.linecrossing", "Left: -3\nRight: 1", {}},
        {"vek.vekai.counted", "\nperson: two\n", {}},
        {"vek.vekai.counted", "person 2", {}},
        {"vek.vekai.category", "\ncat: 1\n", {}},
        {"vek.vekai.fps", "\nDevice throughput: 3 / 9 Inferences/s\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.typeId) + " " + c.description);
        EXPECT_EQ(vekhost::countersOfEvent(c.typeId, c.description), c.counters);
    }
}

TEST(CounterHistory, SamplesTheLatestCountersAndForgetsCountsTheSceneNoLongerStates) {
    // Keeps four samples per camera.
    vekhost::CounterHistory history(4);
    history.offerEvent("a", "vek.vekai.linecrossing", "Left: 0\nRight: 1");
    history.offerEvent("a", "vek.vekai.counted", "\ncar: 1\nperson: 2\n");
    // This counting event replaces the previous one, so the car leaves the counters while the
    // crossing totals stay.
    history.offerEvent("a", "vek.vekai.counted", "\nperson: 1\n");
    history.sample(1);
    auto samples = history.samples("a");
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].timeUs, 1);
    EXPECT_EQ(samples[0].values,
              (Counters{{"count person", 1}, {"crossings left", 0}, {"crossings right", 1}}))
        << "the car is no longer in the picture";
    EXPECT_TRUE(history.samples("b").empty());

    // Samples at times 2 to 6 make six in all; with four kept, the oldest one left is at time 3.
    for (int64_t time = 2; time <= 6; ++time)
        history.sample(time);
    samples = history.samples("a");
    ASSERT_EQ(samples.size(), 4u) << "only the kept number of samples";
    EXPECT_EQ(samples.front().timeUs, 3);
    EXPECT_EQ(samples.back().values,
              (Counters{{"count person", 0}, {"crossings left", 0}, {"crossings right", 1}}))
        << "no counting event for several samples: nothing is seen; crossing totals stay";
}

}  // namespace
