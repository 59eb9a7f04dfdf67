/*
 * Checks how the post-processor and its inference-rate meter adapt object tracking to how often a
 * device delivers results. The meter is fed timestamp sequences directly, and each case checks the
 * state it ends in (Normal, Widened or HeldBack), the gates it returns and the lines it logs.
 * PostProcessor is fed detections at a chosen rate to check several things: when a steady object
 * is first reported, that it keeps one track, that walkers are counted once in their direction,
 * and how far a widened match window lets a later detection continue a track. Every test builds
 * its own fixture, processor or meter, so nothing is shared between tests. Within a test, results
 * are processed one after another, and their timestamps are what the meter measures.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <regex>
#include <set>

#include "corvane/analytics/tracking_gates.h"
#include "corvane/analytics/vekai_tracker.h"
#include "postprocessing_test_support.h"

namespace {

using vekai::InferenceRateMeter;
using vekai::ObjectsByClass;
using vekai::PostProcessor;
using vekai::TrackingGates;
using State = InferenceRateMeter::State;

// Timestamps handed to fixture.result and meter.observe are in microseconds, so a millisecond
// figure is multiplied by kMs and a second figure by kSecond.
constexpr int64_t kMs = 1000;
constexpr int64_t kSecond = 1000000;

// Microseconds between two inferences at the given rate, rounded to the nearest. For example, 25 a
// second gives 40000 and 0.5 a second gives 2000000.
int64_t intervalAt(double perSecond) {
    return std::llround(1e6 / perSecond);
}

// A box in frame fractions, as a model that gives fractions writes it.
BoxRow fractionRow(float x, float y, float width, float height, float classIndex) {
    // Converts origin plus size into corner form with confidence 0.9. For example, (0.4, 0.3, 0.1,
    // 0.3) becomes (0.4, 0.3, 0.5, 0.6). In these tests, class 0 is what comes back under
    // "person".
    return {x, y, x + width, y + height, 0.9f, classIndex};
}

// ---- a steady object at any rate ----

struct SteadyCase {
    const char* label;
    double perSecond;
    // The first sighting that is reported; every later one is too.
    int firstReported;
};

class SteadyObject : public testing::TestWithParam<SteadyCase> {};

// Feeds eight sightings of the same box, one rate interval apart, starting at 1 s. Each sighting
// must be reported exactly when its number has reached firstReported, and every reported sighting
// must carry the same trackId.
TEST_P(SteadyObject, IsReportedFromItsSightingDueAtThatRate) {
    const SteadyCase& c = GetParam();
    StageFixture fixture("camera", 640, 480);
    PostProcessor processor("/tmp");
    const int64_t step = intervalAt(c.perSecond);
    std::set<vek::sdk::Uuid> tracks;
    for (int sighting = 1; sighting <= 8; ++sighting) {
        // A slow runtime delivers its results a little early or late; at the higher rates the
        // sightings keep exact times so that the sighting due by the age rule is known.
        const int64_t jitter = c.perSecond < 5 ? (sighting % 3 - 1) * step / 20 : 0;
        // The offset (sighting % 3 - 1) cycles 0, +1, -1 twentieths of a step. At one a second,
        // sighting 2 therefore lands at 2.05 s and sighting 3 at 2.95 s.
        InferenceOutput_t result = fixture.result(1 * kSecond + (sighting - 1) * step + jitter,
                                                  boxesSet({fractionRow(0.4f, 0.3f, 0.1f, 0.3f, 0)}));
        const auto output = processor.process(result);
        // A sighting counts as reported when the output holds a "person" entry; its first object
        // supplies the track id.
        const bool reported = output.objects.contains("person");
        EXPECT_EQ(reported, sighting >= c.firstReported) << c.label << ", sighting " << sighting;
        if (reported)
            tracks.insert(output.objects.at("person")[0]->trackId);
    }
    // The set merges equal ids, so a size of one means no second track was started in eight
    // sightings.
    EXPECT_EQ(tracks.size(), 1u) << c.label << ": one track throughout";
}

// Traced from the table, the first reported sighting comes 400 ms after the first sighting at five
// a second, 300 ms after at ten a second, and 160 ms after at twenty-five a second. At the slow
// rates it is always the third sighting.
INSTANTIATE_TEST_SUITE_P(Rates, SteadyObject,
                         testing::Values(SteadyCase{"half an inference a second", 0.5, 3},
                                         SteadyCase{"one inference a second", 1, 3},
                                         SteadyCase{"two inferences a second", 2, 3},
                                         // The rates the gates were made for: as before.
                                         SteadyCase{"five inferences a second", 5, 3},
                                         SteadyCase{"ten inferences a second", 10, 4},
                                         SteadyCase{"twenty-five inferences a second", 25, 5}),
                         CaseName());

// ---- the measured interval and its gates ----

struct RateCase {
    const char* label;
    std::vector<int64_t> framesMs;  // timestamps of the results, in the order they are processed
    State state;
    TrackingGates gates;
};

class InferenceRates : public testing::TestWithParam<RateCase> {};

// Observes every timestamp of the case for one device, keeping only the gates returned by the last
// call. It then compares the state, each gate field, and the match window that gatesOf reports,
// which must equal what observe returned.
TEST_P(InferenceRates, GiveTheGatesOfTheDevicesInterval) {
    const RateCase& c = GetParam();
    InferenceRateMeter meter;
    TrackingGates gates;
    for (const int64_t frameMs : c.framesMs)
        gates = meter.observe("camera", "Camera", frameMs * kMs);
    EXPECT_EQ(meter.stateOf("camera"), c.state) << c.label;
    EXPECT_EQ(gates.maxReportGapUs, c.gates.maxReportGapUs) << c.label;
    EXPECT_EQ(gates.matchWindowUs, c.gates.matchWindowUs) << c.label;
    EXPECT_EQ(gates.reachSizesPerSecond, c.gates.reachSizesPerSecond) << c.label;
    EXPECT_EQ(meter.gatesOf("camera").matchWindowUs, c.gates.matchWindowUs) << c.label;
}

// For example, every(100, 3, 1000) gives {1000, 1100, 1200}.
std::vector<int64_t> every(int64_t stepMs, int frames, int64_t startMs = 0) {
    std::vector<int64_t> times;
    for (int i = 0; i < frames; ++i)
        times.push_back(startMs + i * stepMs);
    return times;
}

// Takes first by value, so the caller's vector is left unchanged.
std::vector<int64_t> joined(std::vector<int64_t> first, const std::vector<int64_t>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Default gates: expected whenever the state is Normal, and returned by gatesOf for a device never
// observed.
constexpr TrackingGates kToday{};
constexpr TrackingGates widened(int64_t reportGapMs, int64_t windowMs) {
    // Converts millisecond figures into the microsecond gate fields, using the meter's own reach
    // constant.
    return {reportGapMs * kMs, windowMs * kMs, InferenceRateMeter::kReachSizesPerSecond, 1};
}

// The widened figures grow with the interval: at 500 ms, a report gap of 1250 and a window of
// 2500; at 1000 ms, 2500 and 5000. They stop at 5000 and 10000 from 2000 ms on, and at 10000 ms
// the state becomes HeldBack with those same figures. Jitter, lost frames, out-of-order results
// and duplicate timestamps keep the state the rate gives. A return to ten a second, even after
// timestamps jump back a day, restores Normal.
INSTANTIATE_TEST_SUITE_P(
    Intervals, InferenceRates,
    testing::Values(
        RateCase{"a single frame", {0}, State::Normal, kToday},
        RateCase{"ten a second", every(100, 20), State::Normal, kToday},
        RateCase{"five a second", every(200, 20), State::Normal, kToday},
        RateCase{"five a second, early and late by a fifth",
                 {0, 160, 400, 560, 800, 960, 1200, 1360, 1600},
                 State::Normal,
                 kToday},
        RateCase{"ten a second with frames lost now and then",
                 {0, 100, 300, 400, 500, 700, 800, 1000, 1100},
                 State::Normal,
                 kToday},
        RateCase{"ten a second with results out of order",
                 {0, 100, 300, 200, 400, 600, 500, 700, 800},
                 State::Normal,
                 kToday},
        RateCase{"four a second", every(250, 20), State::Normal, kToday},
        RateCase{"two a second", every(500, 10), State::Widened, widened(1250, 2500)},
        RateCase{"one a second", every(1000, 10), State::Widened, widened(2500, 5000)},
        RateCase{"one a second, every frame passed by two stages",
                 {0, 0, 1000, 1000, 2000, 2000, 3000, 3000},
                 State::Widened,
                 widened(2500, 5000)},
        RateCase{"one a second, after ten a second", joined(every(100, 20), every(1000, 5, 3000)),
                 State::Widened, widened(2500, 5000)},
        RateCase{"half a second", every(2000, 6), State::Widened, widened(5000, 10000)},
        RateCase{"a quarter a second: the widest gates", every(4000, 6), State::Widened,
                 widened(5000, 10000)},
        RateCase{"one in ten seconds", every(10000, 6), State::HeldBack, widened(5000, 10000)},
        RateCase{"ten a second again", joined(every(1000, 10), every(100, 5, 10000)), State::Normal, kToday},
        RateCase{"ten a second after the clock was set back a day",
                 joined(every(1000, 10, 86400000), every(100, 3, 1000)), State::Normal, kToday},
        // One long pause in a steady stream changes nothing; the rate, not a gap, widens the gates.
        RateCase{"one pause of three seconds", joined(every(100, 10), every(100, 3, 3900)), State::Normal,
                 kToday}),
    CaseName());

// Interleaves a device observed once a second with one observed ten times a second. Each must end
// in the state its own timestamps give, and an unknown device gets the default gates.
TEST(InferenceRates, DevicesAreMeasuredApart) {
    InferenceRateMeter meter;
    for (int64_t t = 0; t < 10; ++t) {
        meter.observe("slow", "Slow", t * kSecond);
        for (int64_t k = 0; k < 10; ++k)
            meter.observe("fast", "Fast", t * kSecond + k * 100 * kMs);
    }
    EXPECT_EQ(meter.stateOf("slow"), State::Widened);
    EXPECT_EQ(meter.stateOf("fast"), State::Normal);
    EXPECT_EQ(meter.gatesOf("never seen").maxReportGapUs, kToday.maxReportGapUs);
}

// Phases: 20 frames at 100 ms, then one a second from 3 s, one in ten seconds from 32 s, one a
// second from 123 s, and ten a second from 132.1 s. That is four changes of state after the first,
// Normal, one.
TEST(InferenceRates, LogOneLinePerChangeOfState) {
    LogCapture log;
    InferenceRateMeter meter;
    std::vector<int64_t> frames = every(100, 20);
    frames = joined(frames, every(1000, 20, 3000));    // widened
    frames = joined(frames, every(10000, 10, 32000));  // held back
    frames = joined(frames, every(1000, 10, 123000));  // widened again
    frames = joined(frames, every(100, 30, 132100));   // back to normal
    for (const int64_t frameMs : frames)
        meter.observe("camera", "Gate", frameMs * kMs);
    const std::string& text = log.text();
    // Counts occurrences, moving on one character after each hit, so overlapping hits are counted
    // too.
    const auto count = [&text](const std::string& needle) {
        size_t n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(
        count("Device Gate infers every 1000 ms (1.00 inferences/s): tracking gates widened; a track is "
              "reported when seen again within 2500 ms and matched within 5000 ms.\n"),
        2u)
        << text;
    EXPECT_EQ(
        count("Warning! Device Gate infers only every 10000 ms (0.10 inferences/s), too seldom to track "
              "objects: a track seen again after 5000 ms or more is held back, one seen again sooner is "
              "reported, and tracks are matched within 10000 ms.\n"),
        1u)
        << text;
    EXPECT_EQ(count("Device Gate infers every 100 ms (10.00 inferences/s): tracking gates back to normal.\n"),
              1u)
        << text;
    // Two widened lines, one warning and one back-to-normal line make four. No further line may
    // name the device, whether per frame or for the first Normal state.
    EXPECT_EQ(count("Device Gate"), 4u) << "nothing per frame:\n" << text;
}

// The figures of each line are those of the gates the meter returns with it.
TEST(InferenceRates, EachLineNamesTheGatesInForce) {
    // Six phases of ten frames each. After each phase, the log must hold a line whose figures are
    // those of the gates returned by that phase's last observe.
    struct Phase {
        int64_t stepMs;
        State state;
    };
    const Phase phases[] = {{1000, State::Widened}, {10000, State::HeldBack}, {3000, State::Widened},
                            {100, State::Normal},   {500, State::Widened},    {6000, State::HeldBack}};
    LogCapture log;
    InferenceRateMeter meter;
    int64_t nowMs = 0;
    std::vector<std::string> expectedLines;
    for (const Phase& phase : phases) {
        TrackingGates gates;
        // nowMs keeps running across phases. The first phase ends at 9000 ms and leaves nowMs at
        // 10000, so the second phase starts one old step after the previous frame.
        for (int frame = 0; frame < 10; ++frame, nowMs += phase.stepMs)
            gates = meter.observe("camera", "Gate", nowMs * kMs);
        ASSERT_EQ(meter.stateOf("camera"), phase.state) << phase.stepMs << " ms";
        // The gates are in microseconds and the log prints milliseconds.
        const std::string reportGap = std::to_string(gates.maxReportGapUs / kMs);
        const std::string window = std::to_string(gates.matchWindowUs / kMs);
        std::string expected;
        // Only the tail of each line is built here, since the head with the interval and rate is
        // not matched. For Normal, the gates themselves must also equal the defaults.
        switch (phase.state) {
            case State::Normal:
                expected = "tracking gates back to normal.\n";
                EXPECT_EQ(gates.maxReportGapUs, kToday.maxReportGapUs);
                EXPECT_EQ(gates.matchWindowUs, kToday.matchWindowUs);
                break;
            case State::Widened:
                expected = "tracking gates widened; a track is reported when seen again within " + reportGap +
                           " ms and matched within " + window + " ms.\n";
                break;
            case State::HeldBack:
                expected = "a track seen again after " + reportGap +
                           " ms or more is held back, one seen again sooner is reported, and tracks are "
                           "matched within " +
                           window + " ms.\n";
                break;
        }
        expectedLines.push_back(std::move(expected));
    }
    const std::string& text = log.text();
    size_t at = 0;
    for (const std::string& expected : expectedLines) {
        // Each search starts where the previous line was found, so the lines must appear in phase
        // order.
        at = text.find(expected, at);
        ASSERT_NE(at, std::string::npos) << "expected, in this order: " << expected << "in\n" << text;
    }
}

struct HeldBackCase {
    const char* label;
    int64_t stepMs;  // the device's interval after it was held back
    bool reported;
};

class HeldBackDevice : public testing::TestWithParam<HeldBackCase> {};

// Once a device was found too slow, its warning says from which interval on objects are held back;
// a steady object at a slower or quicker rate after it is held back or reported as the line says.
TEST_P(HeldBackDevice, ReportsObjectsAsItsWarningSays) {
    const HeldBackCase& c = GetParam();
    LogCapture log;
    StageFixture fixture("camera", 640, 480);
    PostProcessor processor("/tmp");
    int64_t nowMs = 1000;
    // Captures nowMs by reference, so each call sends the time the loops have reached.
    const auto sighting = [&] {
        InferenceOutput_t result =
            fixture.result(nowMs * kMs, boxesSet({fractionRow(0.4f, 0.3f, 0.1f, 0.3f, 0)}));
        return processor.process(result).objects.contains("person");
    };
    // Six sightings 10 s apart put the device into HeldBack before the measured phase. That
    // phase's first sighting still comes 10 s after the last one.
    for (int frame = 0; frame < 6; ++frame, nowMs += 10000)
        sighting();
    ASSERT_EQ(processor.inferenceRates().stateOf("camera"), State::HeldBack);
    bool reported = false;
    for (int frame = 0; frame < 6; ++frame, nowMs += c.stepMs)
        reported = sighting();
    EXPECT_EQ(processor.inferenceRates().stateOf("camera"), State::HeldBack) << c.label;
    // Only the last sighting of the phase is judged.
    EXPECT_EQ(reported, c.reported) << c.label;

    const std::string text = log.text();
    std::smatch warning;
    ASSERT_TRUE(std::regex_search(text, warning,
                                  std::regex("a track seen again after ([0-9]+) ms or more is held back")))
        << text;
    // The threshold is read from the warning itself, so the result must agree with whatever figure
    // the log states. Here 4500 ms lies below it and 5500 ms does not.
    const int64_t heldBackFromMs = std::stoll(warning[1].str());
    EXPECT_EQ(reported, c.stepMs < heldBackFromMs) << c.label << ": " << warning[0];
}

INSTANTIATE_TEST_SUITE_P(Intervals, HeldBackDevice,
                         testing::Values(HeldBackCase{"every four and a half seconds", 4500, true},
                                         HeldBackCase{"every five and a half seconds", 5500, false}),
                         CaseName());

// ---- people walking across a line ----

struct WalkCase {
    const char* label;
    double perSecond;
    int frameWidth, frameHeight;
    float boxWidthPx, boxHeightPx;
    float pxPerSecond;  // positive: left to right
    float lineX;        // a vertical line, in frame fractions
    // Expected description of the last line-crossing event.
    const char* crossings;
};

class WalkingPerson : public testing::TestWithParam<WalkCase> {};

// A person walks through the whole frame beside a parked car, one frame per inference.
TEST_P(WalkingPerson, IsTrackedAndCountedOnceInItsDirection) {
    const WalkCase& c = GetParam();
    StageFixture fixture("camera", static_cast<uint64_t>(c.frameWidth), static_cast<uint64_t>(c.frameHeight));
    // A vertical segment from the top of the frame to the bottom at lineX, in corner form.
    fixture.stage.crossingLine = std::array<float, 4>{c.lineX, 0.0f, c.lineX, 1.0f};
    PostProcessor processor("/tmp");
    const float width = c.boxWidthPx / static_cast<float>(c.frameWidth);
    const float height = c.boxHeightPx / static_cast<float>(c.frameHeight);
    // Frame fractions moved between two inferences: pixels per second divided by the rate and by
    // the frame width.
    const float step = c.pxPerSecond / static_cast<float>(c.perSecond) / static_cast<float>(c.frameWidth);
    const BoxRow car = fractionRow(0.05f, 0.7f, 0.2f, 0.2f, 1);
    const int64_t interval = intervalAt(c.perSecond);

    std::set<vek::sdk::Uuid> people;
    std::string lastCrossings;
    std::string lastCounts;
    int frames = 0;
    // A negative step starts the box at the right edge, so the walk goes right to left.
    for (float x = step > 0 ? 0.01f : 0.99f - width; x > 0.0f && x + width < 1.0f; x += step, ++frames) {
        const int64_t jitter = c.perSecond < 5 ? (frames % 3 - 1) * interval / 20 : 0;
        InferenceOutput_t result = fixture.result(10 * kSecond + frames * interval + jitter,
                                                  boxesSet({fractionRow(x, 0.2f, width, height, 0), car}));
        const auto output = processor.process(result);
        if (output.objects.contains("person"))
            people.insert(output.objects.at("person")[0]->trackId);
        // Keeps only the last description of each event type, so the comparison is with the final
        // totals.
        for (const auto& event : output.events) {
            if (std::string(event->typeId()) == "vek.vekai.linecrossing")
                lastCrossings = event->description();
            if (std::string(event->typeId()) == "vek.vekai.counted")
                lastCounts = event->description();
        }
    }
    // Guards against a walk too short to give the tracker several sightings.
    ASSERT_GE(frames, 4) << c.label;
    EXPECT_EQ(people.size(), 1u) << c.label << ": one track over " << frames << " frames";
    EXPECT_EQ(lastCrossings, c.crossings) << c.label;
    // The parked car and the walker must each be counted exactly once.
    EXPECT_EQ(lastCounts, "\ncar: 1\nperson: 1\n") << c.label;
}

// A person is about 100 px tall at 640 x 480 and 170 px at 1920 x 1080 and walks about 0.8 of its
// height a second: clear of its last box between two inferences a second or fewer.
INSTANTIATE_TEST_SUITE_P(
    Walks, WalkingPerson,
    testing::Values(
        WalkCase{"one a second, 640 x 480", 1, 640, 480, 35, 100, 82, 0.5f, "Left: 0\nRight: 1"},
        WalkCase{"one a second, right to left", 1, 640, 480, 35, 100, -82, 0.5f, "Left: 1\nRight: 0"},
        WalkCase{"one a second, 1920 x 1080", 1, 1920, 1080, 60, 170, 140, 0.5f, "Left: 0\nRight: 1"},
        WalkCase{"one a second, hurrying", 1, 1920, 1080, 60, 170, 200, 0.5f, "Left: 0\nRight: 1"},
        WalkCase{"two a second", 2, 640, 480, 35, 100, 82, 0.5f, "Left: 0\nRight: 1"},
        // Three sightings take four seconds: the line must lie that far into the walk.
        WalkCase{"half a second", 0.5, 640, 480, 35, 100, 82, 0.75f, "Left: 0\nRight: 1"},
        WalkCase{"five a second", 5, 640, 480, 35, 100, 82, 0.5f, "Left: 0\nRight: 1"},
        WalkCase{"twenty-five a second", 25, 640, 480, 35, 100, 82, 0.5f, "Left: 0\nRight: 1"}),
    CaseName());

// Two people in separate lanes, at y 0.15 and 0.6, walk opposite ways at one step a second for
// seven seconds. The right-going one runs from 0.06 to 0.828 and the left-going one from 0.9 to
// 0.132, so both pass the line at 0.5.
TEST(WalkingPeople, PassingEachOtherKeepTheirTracksAndDirections) {
    StageFixture fixture("camera", 640, 480);
    fixture.stage.crossingLine = std::array<float, 4>{0.5f, 0.0f, 0.5f, 1.0f};
    PostProcessor processor("/tmp");
    const float width = 35.0f / 640, height = 100.0f / 480, step = 82.0f / 640;
    // The key is whether the box top lies above the middle, which holds only for the upper,
    // right-going lane.
    std::map<vek::sdk::Uuid, std::set<bool>> goingRight;  // per track: the lanes it was seen in
    std::string lastCrossings;
    for (int frame = 0; frame < 7; ++frame) {
        const float right = 0.06f + step * static_cast<float>(frame);
        const float left = 0.9f - step * static_cast<float>(frame);
        InferenceOutput_t result =
            fixture.result(frame * kSecond, boxesSet({fractionRow(right, 0.15f, width, height, 0),
                                                      fractionRow(left, 0.6f, width, height, 0)}));
        const auto output = processor.process(result);
        if (output.objects.contains("person")) {
            for (const auto& person : output.objects.at("person"))
                goingRight[person->trackId].insert(person->boundingBox.y < 0.5f);
        }
        for (const auto& event : output.events) {
            if (std::string(event->typeId()) == "vek.vekai.linecrossing")
                lastCrossings = event->description();
        }
    }
    EXPECT_EQ(goingRight.size(), 2u);
    for (const auto& [track, lanes] : goingRight)
        EXPECT_EQ(lanes.size(), 1u) << "a track stays in its lane";
    EXPECT_EQ(lastCrossings, "Left: 1\nRight: 1");
}

// ---- how far a widened gate reaches ----

struct ReachCase {
    const char* label;
    double perSecond;
    float movedInBoxWidths;  // between two inferences, for a square box
    bool sameTrack;
};

class Reach : public testing::TestWithParam<ReachCase> {};

// Three empty results let the rate be measured before the object appears. Two sightings one
// interval apart then follow, the second shifted by the case's number of box widths. One track
// means it was continued, two means a new one was started.
TEST_P(Reach, MatchesOnlyWhatAnObjectCanHaveWalked) {
    const ReachCase& c = GetParam();
    StageFixture fixture("camera", 640, 640);
    PostProcessor processor("/tmp");
    const int64_t interval = intervalAt(c.perSecond);
    const float size = 0.1f;
    // The device's rate is known before the object turns up.
    for (int frame = 0; frame < 3; ++frame) {
        InferenceOutput_t empty = fixture.result(frame * interval, boxesSet({}));
        processor.process(empty);
    }
    InferenceOutput_t first =
        fixture.result(3 * interval, boxesSet({fractionRow(0.2f, 0.4f, size, size, 0)}));
    processor.process(first);
    // For example, 1.9 widths moves the left edge from 0.2 to 0.39, so the new box ends at 0.49
    // while the old one ended at 0.3.
    const float moved = 0.2f + c.movedInBoxWidths * size;
    InferenceOutput_t second =
        fixture.result(4 * interval, boxesSet({fractionRow(moved, 0.4f, size, size, 0)}));
    processor.process(second);
    EXPECT_EQ(processor.tracker().tracksOf("camera", "person").size(), c.sameTrack ? 1u : 2u) << c.label;
}

// At one a second, the boundary lies between 1.9 and 2.1 widths; at half a second, between 2.9 and
// 3.1. At five a second, a box that no longer overlaps starts a new track.
INSTANTIATE_TEST_SUITE_P(
    Moves, Reach,
    testing::Values(ReachCase{"one a second, overlapping", 1, 0.5f, true},
                    ReachCase{"one a second, just clear of the box", 1, 1.2f, true},
                    // The grown box ends one box size (reach) beyond the last box.
                    ReachCase{"one a second, within reach", 1, 1.9f, true},
                    ReachCase{"one a second, beyond reach", 1, 2.1f, false},
                    ReachCase{"half a second, twice as far", 0.5, 2.9f, true},
                    ReachCase{"half a second, beyond reach", 0.5, 3.1f, false},
                    // At the rates the gates were made for, only overlapping boxes match, as before.
                    ReachCase{"five a second, overlapping", 5, 0.5f, true},
                    ReachCase{"five a second, just clear of the box", 5, 1.2f, false}),
    CaseName());

// Both detections lie wholly inside the grown box, so their overlaps with it are equal: the one nearer
// the track's box continues it, whichever order the detector listed them in.
TEST(Reach, OfTwoDetectionsEquallyWithinReachTheNearerOneContinuesTheTrack) {
    // The track's box spans 0.375 to 0.5. The nearer detection starts 0.03125 past its right edge
    // and the farther one ends 0.0625 before its left edge. The check is run with both detection
    // orders.
    for (const bool nearerFirst : {true, false}) {
        StageFixture fixture("camera", 640, 640);
        PostProcessor processor("/tmp");
        // One result every 2 s, a rate at which the gates are widened.
        const int64_t interval = intervalAt(0.5);
        for (int frame = 0; frame < 3; ++frame) {
            InferenceOutput_t empty = fixture.result(frame * interval, boxesSet({}));
            processor.process(empty);
        }
        InferenceOutput_t first =
            fixture.result(3 * interval, boxesSet({fractionRow(0.375f, 0.375f, 0.125f, 0.125f, 0)}));
        processor.process(first);
        // Binary fractions, so that both overlaps are exactly equal.
        const auto nearer = fractionRow(0.53125f, 0.375f, 0.125f, 0.125f, 0);
        const auto farther = fractionRow(0.1875f, 0.375f, 0.125f, 0.125f, 0);
        InferenceOutput_t second = fixture.result(
            4 * interval, nearerFirst ? boxesSet({nearer, farther}) : boxesSet({farther, nearer}));
        processor.process(second);
        const auto tracks = processor.tracker().tracksOf("camera", "person");
        ASSERT_EQ(tracks.size(), 2u);
        // The first listed track must be the original one, now at the nearer box; the farther
        // detection starts the second track.
        EXPECT_EQ(tracks[0].firstSeenUs, 3 * interval) << nearerFirst;
        EXPECT_FLOAT_EQ(tracks[0].boundingBox.x, 0.53125f) << nearerFirst;
    }
}

// At one a second, the track's box spans 0.4 to 0.5. One detection starts 0.05 past it, the other
// overlaps it by 0.02 by 0.05. The overlapping detection must take the track, and the other one
// starts a new track at 4 s.
TEST(Reach, AnOverlappingDetectionWinsTheTrackOverOneWithinReach) {
    StageFixture fixture("camera", 640, 640);
    PostProcessor processor("/tmp");
    for (int frame = 0; frame < 3; ++frame) {
        InferenceOutput_t empty = fixture.result(frame * kSecond, boxesSet({}));
        processor.process(empty);
    }
    InferenceOutput_t first = fixture.result(3 * kSecond, boxesSet({fractionRow(0.4f, 0.4f, 0.1f, 0.1f, 0)}));
    processor.process(first);
    // Within reach but clear of the box, and overlapping it a little.
    InferenceOutput_t second = fixture.result(
        4 * kSecond,
        boxesSet({fractionRow(0.55f, 0.4f, 0.1f, 0.1f, 0), fractionRow(0.48f, 0.45f, 0.1f, 0.1f, 0)}));
    processor.process(second);
    const auto tracks = processor.tracker().tracksOf("camera", "person");
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_FLOAT_EQ(tracks[0].boundingBox.x, 0.48f);
    EXPECT_EQ(tracks[1].firstSeenUs, 4 * kSecond);
}

}  // namespace
