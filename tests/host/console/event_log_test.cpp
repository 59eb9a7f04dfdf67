/*
 * Checks EventLog, which lists each camera's events under per-camera sequence numbers and skips
 * repeats. It keeps a bounded number of events per type and, given a second bound, a bounded
 * number of types, counting the types it drops. after lists the events newer than a sequence,
 * oldest first, and crop returns a listed event's crop by its sequence.
 */
#include <gtest/gtest.h>

#include <vekhost/console/event_log.h>

namespace {

// Every event built here shares the same caption, so only type, track and description tell them
// apart.
vekhost::LoggedEvent event(const std::string& type, const std::string& track,
                           const std::string& description) {
    vekhost::LoggedEvent logged;
    logged.kind = "event";
    logged.typeId = type;
    logged.trackId = track;
    logged.caption = "caption";
    logged.description = description;
    return logged;
}

TEST(EventLog, ListsChangesNotRepeatsAndKeepsTheLastOnes) {
    // Keeps three events per type.
    vekhost::EventLog log(3);
    EXPECT_TRUE(log.add("a", event("crossing", "", "Left: 0\nRight: 1")));
    EXPECT_FALSE(log.add("a", event("crossing", "", "Left: 0\nRight: 1"))) << "the same totals again";
    EXPECT_TRUE(log.add("a", event("crossing", "", "Left: 1\nRight: 1")));
    EXPECT_TRUE(log.add("a", event("category", "t1", "cat")));
    EXPECT_TRUE(log.add("a", event("category", "t2", "cat"))) << "another track";
    // Camera b numbers its events separately, starting again at 1.
    EXPECT_TRUE(log.add("b", event("crossing", "", "Left: 0\nRight: 1"))) << "another camera";
    vekhost::LoggedEvent shot;
    shot.kind = "bestShot";
    shot.trackId = "t1";
    shot.crop = std::make_shared<vekhost::VideoFrame>(4, 4);
    // Camera a's sequences so far: 1 and 2 are the crossings, 3 and 4 the categories, and 5 and 6
    // these two best shots.
    EXPECT_TRUE(log.add("a", shot));
    EXPECT_TRUE(log.add("a", shot)) << "best shots are never repeats";

    // The four counting events take sequences 7 to 10; with three kept per type, 7 is dropped.
    for (int count = 0; count < 4; ++count)
        EXPECT_TRUE(log.add("a", event("counted", "", "person: " + std::to_string(count))));

    // Three of each type are kept: frequent counts do not push the crossings out.
    const auto all = log.after("a", 0);
    std::vector<int64_t> sequences;
    for (const auto& listed : all)
        sequences.push_back(listed.sequence);
    EXPECT_EQ(sequences, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 8, 9, 10})) << "oldest first";
    // Index 5 holds sequence 6, and index 8 holds sequence 10, the last counting event.
    EXPECT_EQ(all[5].kind, "bestShot");
    EXPECT_EQ(all[8].description, "person: 3");
    // after returns only events whose sequence is greater than the one given.
    EXPECT_EQ(log.after("a", 9).size(), 1u);
    EXPECT_TRUE(log.after("a", 10).empty());
    EXPECT_TRUE(log.after("c", 0).empty());
    EXPECT_NE(log.crop("a", 5), nullptr);
    EXPECT_EQ(log.crop("a", 4), nullptr) << "an event without a crop";
    EXPECT_EQ(log.crop("a", 7), nullptr) << "no longer listed";
    EXPECT_EQ(log.after("b", 0).front().sequence, 1);
}

// An external program picks its type ids freely: only so many types are kept per camera, the one
// listed least recently dropped first and counted, and a known type is never pushed out by repeats.
TEST(EventLog, KeepsABoundedNumberOfTypesDroppingTheLeastRecent) {
    // At most two events per type and three types per camera.
    vekhost::EventLog log(2, 3);
    EXPECT_TRUE(log.add("a", event("t1", "", "1")));
    EXPECT_TRUE(log.add("a", event("t2", "", "1")));
    EXPECT_TRUE(log.add("a", event("t3", "", "1")));
    EXPECT_TRUE(log.add("a", event("t1", "", "2"))) << "t1 is now the most recent";
    EXPECT_EQ(log.droppedTypes("a"), 0);
    // t4 is a fourth type, so t2, the type listed least recently, goes together with its event and
    // is counted as dropped.
    EXPECT_TRUE(log.add("a", event("t4", "", "1")));
    EXPECT_EQ(log.droppedTypes("a"), 1);
    std::vector<std::string> types;
    for (const auto& listed : log.after("a", 0))
        types.push_back(listed.typeId + ":" + listed.description);
    EXPECT_EQ(types, (std::vector<std::string>{"t1:1", "t3:1", "t1:2", "t4:1"})) << "t2 went";
    // Each new flood type pushes out one older type, so 1000 more drops make 1001 in all, and
    // three types with one event each remain.
    for (int i = 0; i < 1000; ++i)
        log.add("a", event("flood" + std::to_string(i), "", "x"));
    EXPECT_EQ(log.after("a", 0).size(), 3u);
    EXPECT_EQ(log.droppedTypes("a"), 1001);
    EXPECT_EQ(log.droppedTypes("b"), 0);
    EXPECT_TRUE(log.add("a", event("t2", "", "1"))) << "a dropped type is listed afresh when it comes back";
}

}  // namespace
