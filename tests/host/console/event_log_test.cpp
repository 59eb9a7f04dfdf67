#include <gtest/gtest.h>

#include <vekhost/console/event_log.h>

namespace {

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
    vekhost::EventLog log(3);
    EXPECT_TRUE(log.add("a", event("crossing", "", "Left: 0\nRight: 1")));
    EXPECT_FALSE(log.add("a", event("crossing", "", "Left: 0\nRight: 1"))) << "the same totals again";
    EXPECT_TRUE(log.add("a", event("crossing", "", "Left: 1\nRight: 1")));
    EXPECT_TRUE(log.add("a", event("category", "t1", "cat")));
    EXPECT_TRUE(log.add("a", event("category", "t2", "cat"))) << "another track";
    EXPECT_TRUE(log.add("b", event("crossing", "", "Left: 0\nRight: 1"))) << "another camera";
    vekhost::LoggedEvent shot;
    shot.kind = "bestShot";
    shot.trackId = "t1";
    shot.crop = std::make_shared<vekhost::VideoFrame>(4, 4);
    EXPECT_TRUE(log.add("a", shot));
    EXPECT_TRUE(log.add("a", shot)) << "best shots are never repeats";

    const auto all = log.after("a", 0);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].sequence, 4);
    EXPECT_EQ(all[2].sequence, 6);
    EXPECT_EQ(all[1].kind, "bestShot");
    EXPECT_EQ(log.after("a", 5).size(), 1u);
    EXPECT_TRUE(log.after("a", 6).empty());
    EXPECT_TRUE(log.after("c", 0).empty());
    EXPECT_NE(log.crop("a", 5), nullptr);
    EXPECT_EQ(log.crop("a", 4), nullptr) << "an event without a crop";
    EXPECT_EQ(log.crop("a", 1), nullptr) << "no longer listed";
    EXPECT_EQ(log.after("b", 0).front().sequence, 1);
}

}  // namespace
