/*
 * Checks ConsoleMonitor, which takes each camera's offered frames and recorded plugin packets and
 * keeps from them an event list with crops, rates, crossing counters and the picture to show.
 * Frames go in through frameOffered and packets through packetRecorded together with their arrival
 * time. The tests then read events, rates, crossings, counters and the picture per camera name. A
 * monitor built with false gives no picture, yet its rates still count pushes.
 */
#include <gtest/gtest.h>

#include <vekhost/console/console_monitor.h>

namespace {

using vekhost::PacketDigest;

// Fills a PacketDigest with its kind, its frame time and the packet's JSON text.
PacketDigest digest(PacketDigest::Kind kind, int64_t timestampUs, std::string jsonLine) {
    PacketDigest result;
    result.kind = kind;
    result.timestampUs = timestampUs;
    result.jsonLine = std::move(jsonLine);
    return result;
}

class ConsoleMonitorTest : public ::testing::Test {
protected:
    void push(int64_t timestampUs) {
        vekhost::VideoFrame frame(320, 240);
        frame.setTimestampUs(timestampUs);
        monitor.frameOffered("cam", frame);
    }

    vekhost::ConsoleMonitor monitor{true};
    // Frame times start at the current wall-clock time in microseconds.
    const int64_t now = vekhost::wallClockUs();
};

TEST_F(ConsoleMonitorTest, ListsEventsWithCropsAndTakesThePluginsRateFromItsThroughputEvents) {
    push(now);
    // The events packet carries a throughput event, a crossing with an all-zero box and a category
    // with a 0.25 × 0.5 box. It arrives 1 ms after the frame it answers.
    monitor.packetRecorded(
        "cam",
        digest(PacketDigest::Kind::events, now,
               R"({"events":[{"typeId":"vek.vekai.fps","caption":"Performance","description":)"
               R"("\nDevice throughput: 7 / 10 Inferences/s\nServer throughput: 7 / 10 Inferences/s\n"},)"
               R"({"typeId":"vek.vekai.linecrossing","caption":"Line crossing detected",)"
               R"("description":"Left: 1\nRight: 0","box":{"x":0,"y":0,"w":0,"h":0}},)"
               R"({"typeId":"vek.vekai.category","caption":"Category detected","description":"cat",)"
               R"("trackId":"t1","box":{"x":0.5,"y":0.5,"w":0.25,"h":0.5}}]})"),
        now + 1000);
    monitor.packetRecorded("cam",
                           digest(PacketDigest::Kind::bestShot, now,
                                  R"({"trackId":"t1","box":{"x":0.0,"y":0.0,"w":0.5,"h":0.5}})"),
                           now + 2000);
    // This best shot is one microsecond older than any offered frame, so there is no kept frame to
    // crop from.
    monitor.packetRecorded("cam",
                           digest(PacketDigest::Kind::bestShot, now - 1,
                                  R"({"trackId":"t2","box":{"x":0.0,"y":0.0,"w":0.5,"h":0.5}})"),
                           now + 2000);

    const auto events = monitor.events("cam", 0);
    // The list follows packet order: the crossing, the category, then the two best shots.
    ASSERT_EQ(events.size(), 4u) << "the throughput event feeds the rates, not the list";
    EXPECT_EQ(events[0].typeId, "vek.vekai.linecrossing");
    EXPECT_EQ(events[0].crop, nullptr) << "no box, no crop";
    EXPECT_EQ(events[1].caption, "Category detected");
    ASSERT_NE(events[1].crop, nullptr);
    // The box is a fraction of the 320 × 240 frame: 0.25 × 320 = 80 wide and 0.5 × 240 = 120 high.
    EXPECT_EQ(events[1].crop->width(), 80);
    EXPECT_EQ(events[1].crop->height(), 120);
    EXPECT_EQ(events[2].kind, "bestShot");
    ASSERT_NE(monitor.eventCrop("cam", events[2].sequence), nullptr);
    EXPECT_EQ(monitor.eventCrop("cam", events[3].sequence), nullptr) << "no kept frame of that time";

    const auto rates = monitor.rates("cam");
    // The throughput text gives 7 / 10 inferences a second; 7 is read as inferred and 10 as
    // received.
    EXPECT_EQ(rates.pluginInferredPerSecond, 7.0);
    EXPECT_EQ(rates.pluginReceivedPerSecond, 10.0) << "what the device received, beside what it inferred";
    EXPECT_EQ(rates.pushed, 1);
    EXPECT_EQ(monitor.crossings("cam"), "left 1 right 0") << "from the events, with or without annotated files";
    EXPECT_EQ(monitor.crossings("other"), "");
    monitor.setCrossingLine("other", vekhost::CrossingLine{0, 0, 1, 1});
    EXPECT_EQ(monitor.crossings("other"), "left 0 right 0") << "a line with nothing crossed yet";
    // The single pushed frame counts as inferred because a packet with its time arrived.
    EXPECT_EQ(rates.inferred, 1);

    // tick takes one counter sample, which holds the crossing totals read from the crossing event.
    monitor.tick(now);
    const auto samples = monitor.counters("cam");
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].values.at("crossings left"), 1);
}

TEST_F(ConsoleMonitorTest, ShowsTheAnsweredFrameWithItsObjectsAndTheLineItIsGiven) {
    push(now);
    push(now + 100'000);
    // With two frames offered and no answer yet, a picture exists but is not marked answered.
    auto picture = monitor.picture("cam");
    ASSERT_TRUE(picture);
    EXPECT_FALSE(picture->answered);
    monitor.packetRecorded("cam",
                           digest(PacketDigest::Kind::objects, now,
                                  R"({"objects":[{"typeId":"vek.base.Car","trackId":"t9",)"
                                  R"("box":{"x":0.1,"y":0.1,"w":0.2,"h":0.2}}]})"),
                           now + 150'000);
    picture = monitor.picture("cam");
    ASSERT_TRUE(picture);
    EXPECT_TRUE(picture->answered);
    // The answered picture shows the frame the objects belong to, which is the older of the two
    // rather than the newest.
    EXPECT_EQ(picture->frame->timestampUs(), now);
    ASSERT_EQ(picture->objects.size(), 1u);
    EXPECT_EQ(picture->objects[0].trackId, "t9");

    EXPECT_FALSE(monitor.crossingLine("cam"));
    monitor.setCrossingLine("cam", vekhost::CrossingLine{0.5f, 0, 0.5f, 1});
    EXPECT_EQ(monitor.crossingLine("cam"), (vekhost::CrossingLine{0.5f, 0, 0.5f, 1}));
    monitor.setCrossingLine("cam", std::nullopt);
    EXPECT_FALSE(monitor.crossingLine("cam"));

    vekhost::ConsoleMonitor withoutPictures(false);
    vekhost::VideoFrame frame(32, 32);
    withoutPictures.frameOffered("cam", frame);
    EXPECT_FALSE(withoutPictures.picture("cam")) << "the status lines need no frame copies";
    EXPECT_EQ(withoutPictures.rates("cam").pushed, 1);
}

}  // namespace
