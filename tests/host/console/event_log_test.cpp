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

    for (int count = 0; count < 4; ++count)
        EXPECT_TRUE(log.add("a", event("counted", "", "person: " + std::to_string(count))));

    // Three of each type are kept: frequent counts do not push the crossings out.
    const auto all = log.after("a", 0);
    std::vector<int64_t> sequences;
    for (const auto& listed : all)
        sequences.push_back(listed.sequence);
    EXPECT_EQ(sequences, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 8, 9, 10})) << "oldest first";
    EXPECT_EQ(all[5].kind, "bestShot");
    EXPECT_EQ(all[8].description, "person: 3");
    EXPECT_EQ(log.after("a", 9).size(), 1u);
    EXPECT_TRUE(log.after("a", 10).empty());
    EXPECT_TRUE(log.after("c", 0).empty());
    EXPECT_NE(log.crop("a", 5), nullptr);
    EXPECT_EQ(log.crop("a", 4), nullptr) << "an event without a crop";
    EXPECT_EQ(log.crop("a", 7), nullptr) << "no longer listed";
    EXPECT_EQ(log.after("b", 0).front().sequence, 1);
}

}  // namespace
