/*
 * Checks CameraRates, which counts the frames pushed to a camera's plugin and how each one ends:
 * answered by a packet (inferred), refused, or left unanswered once CameraRates::kGraceUs has
 * passed. Each test feeds framePushed, frameRefused, packetArrived and pluginReported with
 * explicit microsecond times, then reads figures at a chosen time. The expectations therefore
 * depend only on those times and never on a clock. The first time argument is the frame's own
 * timestamp and the second is the wall time of the push or arrival; most tests keep the two equal.
 */
#include <gtest/gtest.h>

#include <vekhost/console/camera_rates.h>
#include <optional>
#include <string>

namespace {

using vekhost::CameraRates;

// The base of every push time in these tests: 1,000 s expressed in microseconds.
constexpr int64_t kStartUs = 1'000'000'000;

// Ten frames a second for the given seconds from `fromUs`; every `answerEvery`-th one answered 50 ms
// after its push (0: none).
int64_t pushFor(CameraRates& rates, int64_t fromUs, int seconds, int answerEvery) {
    // Returns the time one step past the last frame. Ten seconds from kStartUs pushes 100 frames
    // and returns kStartUs + 10,000,000. With answerEvery 5, frames 0, 5, 10 and so on are
    // answered: 20 of the 100, or 2 a second.
    int64_t now = fromUs;
    for (int frame = 0; frame < seconds * 10; ++frame) {
        rates.framePushed(now, now);
        if (answerEvery > 0 && frame % answerEvery == 0)
            rates.packetArrived(now, now + 50'000);
        now += 100'000;
    }
    return now;
}

TEST(CameraRates, CountsEachFrameOnceAsInferredRefusedOrUnanswered) {
    CameraRates rates;
    // One frame answered twice still counts as one inferred frame. The latency is 20,000 µs, the
    // first packet's arrival minus the push; the second packet at 30,000 µs does not raise the
    // median.
    rates.framePushed(kStartUs, kStartUs);
    rates.packetArrived(kStartUs, kStartUs + 20'000);
    rates.packetArrived(kStartUs, kStartUs + 30'000);  // its event packet: the same frame
    rates.framePushed(kStartUs + 100'000, kStartUs + 100'000);
    rates.frameRefused(kStartUs + 100'000, kStartUs + 100'000);
    rates.packetArrived(kStartUs + 100'000, kStartUs + 150'000);  // a refused frame is not answered later
    rates.framePushed(kStartUs + 200'000, kStartUs + 200'000);
    // A packet whose frame time matches no pushed frame changes no count.
    rates.packetArrived(kStartUs + 999, kStartUs + 210'000);  // no frame of that time

    // At +300,000 the third frame was pushed only 100 ms before, and it is not yet unanswered, so
    // kGraceUs must exceed 100 ms.
    auto figures = rates.figures(kStartUs + 300'000);
    EXPECT_EQ(figures.pushed, 3);
    EXPECT_EQ(figures.inferred, 1);
    EXPECT_EQ(figures.refused, 1);
    EXPECT_EQ(figures.unanswered, 0) << "the last frame still waits for its answer";
    EXPECT_EQ(figures.latencyP50Us, 20'000);

    // One microsecond past the grace, measured from the third push, the frame turns unanswered.
    // The four counts then add up: 3 = 1 + 1 + 1.
    figures = rates.figures(kStartUs + 200'000 + CameraRates::kGraceUs + 1);
    EXPECT_EQ(figures.unanswered, 1) << "no answer within the grace time";
    EXPECT_EQ(figures.pushed, figures.inferred + figures.refused + figures.unanswered);
}

TEST(CameraRates, WaitsFromThePushNotFromTheFramesOwnTime) {
    CameraRates rates;
    // The frame times 1000 and 2000 lie far from the push times. If the grace ran from the frame's
    // own time, the second frame would already be overdue at kStartUs + 200,000.
    rates.framePushed(1000, kStartUs);
    rates.packetArrived(1000, kStartUs + 40'000);
    rates.framePushed(2000, kStartUs + 100'000);
    auto figures = rates.figures(kStartUs + 200'000);
    EXPECT_EQ(figures.inferred, 1);
    EXPECT_EQ(figures.unanswered, 0);
    EXPECT_EQ(rates.figures(kStartUs + 100'000 + CameraRates::kGraceUs + 1).unanswered, 1);
}

TEST(CameraRates, RatesAndTheWarningFollowWhatTheCameraGets) {
    struct Case {
        const char* name;
        int answerEvery;
        std::optional<double> pluginRate;
        double inferredPerSecond;
        bool starved;
    };
    // Each case pushes ten seconds at ten frames a second, and inferredPerSecond follows from
    // answerEvery: 1 gives 10, 5 gives 2, 20 gives 0.5 and 0 gives 0. Starved is expected at 0.5
    // and at 0 a second but not at 2. It is also not expected when pluginReported says the plugin
    // infers, even though no packet came.
    const Case cases[] = {
        {"every frame answered", 1, std::nullopt, 10, false},
        {"one frame in five", 5, std::nullopt, 2, false},
        {"one frame in twenty", 20, std::nullopt, 0.5, true},
        {"nothing answered", 0, std::nullopt, 0, true},
        // An empty scene: inferred frames carry no packet, the plugin's own rate says it infers.
        {"nothing answered but the plugin infers", 0, 8.0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CameraRates rates;
        const int64_t end = pushFor(rates, kStartUs, 10, c.answerEvery);
        if (c.pluginRate)
            rates.pluginReported(*c.pluginRate, end);
        const auto figures = rates.figures(end);
        EXPECT_NEAR(figures.pushedPerSecond, 10, 0.5);
        EXPECT_NEAR(figures.inferredPerSecond, c.inferredPerSecond, 0.3);
        EXPECT_EQ(figures.starved, c.starved);
        EXPECT_EQ(figures.pluginInferredPerSecond, c.pluginRate);
    }
}

TEST(CameraRates, NoWarningBeforeTheCameraPushedAWhileNorAfterItStopped) {
    CameraRates rates;
    // One second without answers is too short to call the camera starved, while five seconds
    // without answers is enough. Twenty seconds after the last push, the camera counts as stopped
    // rather than starved.
    int64_t now = pushFor(rates, kStartUs, 1, 0);
    EXPECT_FALSE(rates.figures(now).starved) << "one second of pushing says nothing yet";
    now = pushFor(rates, now, 4, 0);
    EXPECT_TRUE(rates.figures(now).starved);
    EXPECT_FALSE(rates.figures(now + 20'000'000).starved) << "a camera no longer pushing is not starved";
    // No plugin rate is reported anywhere in this test, so the optional stays empty.
    EXPECT_FALSE(rates.figures(now + 20'000'000).pluginInferredPerSecond);
}

TEST(CameraRates, LatencyPercentilesComeFromTheRecentAnswers) {
    CameraRates rates;
    // 99 answers take 10 ms and the last one takes 900 ms. One slow answer in a hundred leaves
    // both the median and the 99th percentile at 10,000 µs.
    for (int frame = 0; frame < 100; ++frame) {
        const int64_t at = kStartUs + frame * 100'000;
        rates.framePushed(at, at);
        rates.packetArrived(at, at + (frame < 99 ? 10'000 : 900'000));
    }
    const auto figures = rates.figures(kStartUs + 10'000'000);
    EXPECT_EQ(figures.latencyP50Us, 10'000);
    EXPECT_EQ(figures.latencyP99Us, 10'000);
    // The slow answer arrives at kStartUs + 10,800,000, after the time the figures are read, yet
    // all 100 frames count as inferred.
    EXPECT_EQ(rates.figures(kStartUs + 10'000'000).inferred, 100);
}

// Frames without a packet are told apart by the plugin's figures: inferred with nothing found, or
// never inferred and why; without its figures the page says the two cannot be told apart.
TEST(CameraRates, UnansweredFramesAreSplitByThePluginsRatesWithTheReason) {
    struct Case {
        const char* name;
        std::optional<double> inferred;
        std::optional<double> received;
        std::optional<double> nothingFound;
        std::optional<double> notInferred;
        const char* reason;
    };
    // Ten frames a second, one in five answered: 8 a second without a packet.
    const Case cases[] = {
        {"no plugin rate", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "cannot be told"},
        {"every frame inferred", 10.0, 10.0, 8.0, 0.0, ""},
        {"the plugin passes on half", 5.0, 5.0, 3.0, 5.0, "passed 5 of 10 frames/s on to its device"},
        {"the device keeps up with half", 4.0, 10.0, 2.0, 6.0, "device inferred 4 of the 10 frames/s"},
        {"the plugin's rate without its input", 6.0, std::nullopt, 4.0, 4.0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CameraRates rates;
        // Twenty seconds with one frame in five answered means 200 pushed and 40 answered: 2 a
        // second with a packet and 8 without. The expected split follows nothingFound = plugin
        // rate − 2 and notInferred = 8 − nothingFound. A rate of 5 gives 3 and 5, a rate of 4
        // gives 2 and 6, and a rate of 6 gives 4 and 4.
        const int64_t end = pushFor(rates, kStartUs, 20, 5);
        if (c.inferred)
            rates.pluginReported(*c.inferred, end, c.received);
        const auto figures = rates.figures(end);
        EXPECT_NEAR(figures.unansweredPerSecond, 8, 0.3);
        ASSERT_EQ(figures.nothingFoundPerSecond.has_value(), c.nothingFound.has_value());
        if (c.nothingFound) {
            EXPECT_NEAR(*figures.nothingFoundPerSecond, *c.nothingFound, 0.4);
            EXPECT_NEAR(*figures.notInferredPerSecond, *c.notInferred, 0.4);
        }
        // An empty expected reason requires no reason at all; otherwise the reason only has to
        // contain the expected text.
        if (std::string(c.reason).empty())
            EXPECT_EQ(figures.notInferredReason, "");
        else
            EXPECT_NE(figures.notInferredReason.find(c.reason), std::string::npos)
                << figures.notInferredReason;
    }
}

TEST(CameraRates, NoLatencyIsMeasuredBeforeTheFirstAnswer) {
    CameraRates rates;
    const int64_t end = pushFor(rates, kStartUs, 2, 0);
    // Two seconds of pushes without an answer leave latencyMeasured false. The first answer, 30 ms
    // after its push, then sets the median on its own.
    EXPECT_FALSE(rates.figures(end).latencyMeasured);
    rates.framePushed(end, end);
    rates.packetArrived(end, end + 30'000);
    const auto figures = rates.figures(end + 100'000);
    EXPECT_TRUE(figures.latencyMeasured);
    EXPECT_EQ(figures.latencyP50Us, 30'000);
}

}  // namespace
