/*
 * Tests each event that PostProcessor builds (scores category, throughput, line crossing, object
 * counting), then whole passes through process() and the metadata built for one object. Most tests
 * call one process_* method directly with a request or result from a StageFixture. One
 * PostProcessor is reused across calls within a test, so per-device history from earlier calls
 * shapes the events of later ones. Parameterised suites list the inputs and expected descriptions
 * case by case. LogCapture text is searched where a case expects or forbids a log line.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "postprocessing_test_support.h"

namespace {

using vekai::EventPtr;
using vekai::ObjectsByClass;
using vekai::PostProcessor;
using vekai::VekAIObjectPtr;

// Cases are written in milliseconds, while request() and result() take microsecond timestamps, so
// each time is multiplied by this before the call.
constexpr int64_t kMs = 1000;

// Because ASSERT_TRUE returns only from this void helper, a null event skips the four field checks
// and still lets the calling test go on to its next frame or case.
void expectEvent(const EventPtr& event, const char* typeId, bool active, const char* caption,
                 const std::string& description) {
    ASSERT_TRUE(event);
    EXPECT_STREQ(event->typeId(), typeId);
    EXPECT_EQ(event->isActive(), active);
    EXPECT_STREQ(event->caption(), caption);
    // The description is compared by content through std::string, so the expected text must match
    // exactly, including leading and trailing newlines.
    EXPECT_EQ(event->description(), description);
}

// ---- category ----

struct ScoresCase {
    const char* label;
    const char* tensorName;
    std::vector<float> scores;
    const char* category;  // null: no event
    const char* logLine;   // null: nothing checked
};

class CategoryEvent : public testing::TestWithParam<ScoresCase> {};

// The model declares the output "scores-logits" with three class names. A tensor of that name
// takes its class names from the model, while any other "scores-" tensor names its classes in its
// own name.
TEST_P(CategoryEvent, NamesTheWinningClass) {
    const ScoresCase& c = GetParam();
    StageFixture fixture;
    fixture.model->scoresOutputName = "scores-logits";
    fixture.model->scoresClassNames = {"indoor", "outdoor", "night"};
    PostProcessor processor("/tmp");
    // Later checks search log.text() for the expected line, or ignore it when a case sets no
    // logLine.
    LogCapture log;
    const auto request = fixture.request(0);
    const TensorsPtr set = floatSet(c.tensorName, c.scores);
    const EventPtr event = processor.process_scores(request, set.get());
    if (c.category == nullptr) {
        EXPECT_FALSE(event) << c.label;
    } else {
        // A found category is reported as an active event whose description is the class name
        // between two newlines.
        expectEvent(event, "vek.vekai.category", true, "Category detected",
                    std::string("\n") + c.category + "\n");
    }
    if (c.logLine != nullptr) {
        EXPECT_NE(log.text().find(c.logLine), std::string::npos) << c.label << "\n" << log.text();
    }
}

// Worked cases: {0.3, 0.3} is a tie, so index 0 "cat" wins. That tensor is not the declared
// output, so a changed-output line is logged. Three values against the two classes in the name log
// a size error and give no event. A name with "scores-" not at its start, or a "scores-" name with
// no classes, gives no event either.
INSTANTIATE_TEST_SUITE_P(
    Scores, CategoryEvent,
    testing::Values(ScoresCase{"a tie goes to the first class",
                               "scores-0:cat;1:dog",
                               {0.3f, 0.3f},
                               "cat",
                               "Detected changed scores output: scores-0:cat;1:dog\n"},
                    ScoresCase{"highest score", "scores-0:cat;1:dog", {0.1f, 0.7f}, "dog", nullptr},
                    ScoresCase{"declared output uses the model's names",
                               "scores-logits",
                               {0.1f, 0.5f, 0.2f},
                               "outdoor",
                               nullptr},
                    ScoresCase{"size mismatch",
                               "scores-0:cat;1:dog",
                               {0.3f, 0.3f, 0.4f},
                               nullptr,
                               "Error! Tensor output size: 3 does not match expected size: 2\n"},
                    ScoresCase{"declared output of the wrong size",
                               "scores-logits",
                               {0.1f, 0.5f},
                               nullptr,
                               "Error! Tensor output size: 2 does not match expected size: 3\n"},
                    ScoresCase{"no classes", "scores-", {}, nullptr, nullptr},
                    ScoresCase{
                        "name not beginning with scores-", "my-scores-0:cat", {1.0f}, nullptr, nullptr}),
    CaseName());

// When the tensor name equals the declared output name, the model's names replace the ones encoded
// in it. Here 0.8 at index 1 is reported as "wolf", not "dog", and no changed-output line is
// logged.
TEST(CategoryEvent, LogsNothingForTheDeclaredOutput) {
    StageFixture fixture;
    fixture.model->scoresOutputName = "scores-0:cat;1:dog";
    fixture.model->scoresClassNames = {"lion", "wolf"};
    PostProcessor processor("/tmp");
    LogCapture log;
    const TensorsPtr set = floatSet("scores-0:cat;1:dog", {0.2f, 0.8f});
    const EventPtr event = processor.process_scores(fixture.request(0), set.get());
    ASSERT_TRUE(event);
    EXPECT_STREQ(event->description(), "\nwolf\n");
    EXPECT_EQ(log.text().find("Detected changed scores output"), std::string::npos);
}

// ---- throughput ----

TEST(ThroughputEvent, DescribesDeviceAndServerRatesAsWholeNumbers) {
    StageFixture fixture;
    PostProcessor processor("/tmp");
    LogCapture log;
    InferenceOutput_t result = fixture.result(0, nullptr);
    EXPECT_FALSE(processor.processThroughput(result)) << "only fresh rates make an event";

    result.hasThroughput = true;
    result.engineInputFps = 61.5;
    result.deviceInputFps = 30.2;
    result.engineOutputFps = 59.99;
    result.deviceOutputFps = 29.9;
    expectEvent(processor.processThroughput(result), "vek.vekai.fps", false, "Performance",
                "\nDevice throughput: 29 / 30 Inferences/s\nServer throughput: 59 / 61 Inferences/s\n");
    // A second call straight after the first must not add a second engine log line, which is
    // printed with two decimals.
    processor.processThroughput(result);
    const std::string& text = log.text();
    const std::string line = "Engine throughput: [Output/Input] 59.99 / 61.50 \n";
    const size_t first = text.find(line);
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(line, first + 1), std::string::npos) << "at most one log line per second";
}

// NaN, infinity and -0.5 all print as 0. A rate of 1e300, beyond the int64 range, prints as the
// int64 maximum.
TEST(ThroughputEvent, RatesThatAreNoNumberPrintAsZero) {
    StageFixture fixture;
    PostProcessor processor("/tmp");
    InferenceOutput_t result = fixture.result(0, nullptr);
    result.hasThroughput = true;
    result.deviceOutputFps = std::numeric_limits<double>::quiet_NaN();
    result.deviceInputFps = std::numeric_limits<double>::infinity();
    result.engineOutputFps = 1e300;
    result.engineInputFps = -0.5;
    const EventPtr event = processor.processThroughput(result);
    ASSERT_TRUE(event);
    EXPECT_STREQ(
        event->description(),
        "\nDevice throughput: 0 / 0 Inferences/s\nServer throughput: 9223372036854775807 / 0 Inferences/s\n");
}

// ---- line crossing ----

// An object of the given track whose box centre is (x, y).
VekAIObjectPtr objectCentredAt(uint8_t track, float x, float y) {
    auto object = std::make_shared<VekAIObject_t>();
    // Only the first byte of the id is set, so small integers give distinct tracks within one
    // device; the other bytes are left as constructed.
    object->trackId.bytes[0] = track;
    // A 0.5 by 0.5 box offset by 0.25 on each axis puts its centre exactly at (x, y).
    object->boundingBox = {x - 0.25f, y - 0.25f, 0.5f, 0.5f};
    return object;
}

// One call to process_linecrossing: a timestamp, the person objects present and the totals
// expected afterwards.
struct Sighting {
    int64_t timeMs;
    std::vector<std::tuple<uint8_t, float, float>> objects;  // track, centre x, centre y
    const char* description;                                 // null: no event
};

// The line is given as {x1, y1, x2, y2} in frame coordinates.
struct CrossingCase {
    const char* label;
    std::array<float, 4> line;
    std::vector<Sighting> frames;
};

class LineCrossing : public testing::TestWithParam<CrossingCase> {};

// Frames run in order through one processor, so each track's last side carries over from frame to
// frame. Every object is of class "person".
TEST_P(LineCrossing, CountsTracksCrossingTheSegment) {
    const CrossingCase& c = GetParam();
    StageFixture fixture;
    fixture.stage.crossingLine = c.line;
    PostProcessor processor("/tmp");
    for (const Sighting& frame : c.frames) {
        ObjectsByClass objects;
        for (const auto& [track, x, y] : frame.objects)
            objects["person"].push_back(objectCentredAt(track, x, y));
        const EventPtr event = processor.process_linecrossing(fixture.request(frame.timeMs * kMs), objects);
        if (frame.description == nullptr) {
            // gtest streams the message only on failure, so event is non-null whenever
            // description() is called here.
            EXPECT_FALSE(event) << c.label << " at " << frame.timeMs << " ms: " << event->description();
        } else {
            // Labels failures inside expectEvent with the case and frame time.
            SCOPED_TRACE(std::string(c.label) + " at " + std::to_string(frame.timeMs) + " ms");
            expectEvent(event, "vek.vekai.linecrossing", true, "Line crossing detected", frame.description);
        }
    }
}

// kHorizontal runs across the middle from (0, 0.5) to (1, 0.5). kVertical runs down the middle
// from (0.5, 0) to (0.5, 1).
constexpr std::array<float, 4> kHorizontal{0, 0.5f, 1, 0.5f};
constexpr std::array<float, 4> kVertical{0.5f, 0, 0.5f, 1};

// With kHorizontal, a centre going from y 0.4 to 0.6 adds to Left and the reverse adds to Right.
// Left to right across kVertical adds to Right. x = 1.2 lies past the segment's end and counts
// nothing. The gap is measured from the track's last sighting, not the last frame: in the
// in-between case 1100 ms separate the two sightings of track 1, so nothing is counted. Exactly
// 1000 ms still counts, and 1001 ms does not.
INSTANTIATE_TEST_SUITE_P(
    Moves, LineCrossing,
    testing::Values(
        CrossingCase{"downwards into the positive side",
                     kHorizontal,
                     {{0, {{1, 0.5f, 0.4f}}, nullptr},
                      {40, {{1, 0.5f, 0.6f}}, "Left: 1\nRight: 0"},
                      // Once counted, every frame carries the totals, with or without objects.
                      {80, {{1, 0.5f, 0.7f}}, "Left: 1\nRight: 0"},
                      {120, {}, "Left: 1\nRight: 0"}}},
        CrossingCase{"upwards into the negative side",
                     kHorizontal,
                     {{0, {{1, 0.5f, 0.6f}}, nullptr}, {40, {{1, 0.5f, 0.4f}}, "Left: 0\nRight: 1"}}},
        CrossingCase{"left to right across a vertical line",
                     kVertical,
                     {{0, {{1, 0.4f, 0.5f}}, nullptr}, {40, {{1, 0.6f, 0.5f}}, "Left: 0\nRight: 1"}}},
        CrossingCase{"beside the segment",
                     kHorizontal,
                     {{0, {{1, 1.2f, 0.4f}}, nullptr}, {40, {{1, 1.2f, 0.6f}}, nullptr}}},
        CrossingCase{"through a frame exactly on the line",
                     kHorizontal,
                     {{0, {{1, 0.5f, 0.4f}}, nullptr},
                      {40, {{1, 0.5f, 0.5f}}, nullptr},
                      {80, {{1, 0.5f, 0.5f}}, nullptr},
                      {120, {{1, 0.5f, 0.6f}}, "Left: 1\nRight: 0"}}},
        CrossingCase{"first seen on the line, then off it",
                     kHorizontal,
                     {{0, {{1, 0.5f, 0.5f}}, nullptr}, {40, {{1, 0.5f, 0.6f}}, nullptr}}},
        CrossingCase{"touching the line and going back",
                     kHorizontal,
                     {{0, {{1, 0.5f, 0.4f}}, nullptr},
                      {40, {{1, 0.5f, 0.5f}}, nullptr},
                      {80, {{1, 0.5f, 0.4f}}, nullptr}}},
        CrossingCase{"two tracks in opposite directions",
                     kHorizontal,
                     {{0, {{1, 0.3f, 0.4f}, {2, 0.7f, 0.6f}}, nullptr},
                      {40, {{1, 0.3f, 0.6f}, {2, 0.7f, 0.4f}}, "Left: 1\nRight: 1"},
                      {80, {{1, 0.3f, 0.4f}}, "Left: 1\nRight: 2"}}},
        CrossingCase{"other tracks do not cross for each other",
                     kHorizontal,
                     {{0, {{1, 0.5f, 0.4f}}, nullptr}, {40, {{2, 0.5f, 0.6f}}, nullptr}}},
        CrossingCase{"back after more than a second, with frames in between",
                     kHorizontal,
                     {{0, {{1, 0.5f, 0.4f}}, nullptr},
                      {600, {}, nullptr},
                      {1050, {}, nullptr},
                      {1100, {{1, 0.5f, 0.6f}}, nullptr}}},
        CrossingCase{"back after more than a second, at once",
                     kHorizontal,
                     {{0, {{1, 0.5f, 0.4f}}, nullptr}, {1001, {{1, 0.5f, 0.6f}}, nullptr}}},
        // A centre inside the band around the line (0.02 of the frame for these boxes) keeps the side
        // the track came from, so a box jittering on the line counts nothing.
        CrossingCase{"jittering on the line, then across",
                     kHorizontal,
                     {{0, {{1, 0.5f, 0.4f}}, nullptr},
                      {40, {{1, 0.5f, 0.51f}}, nullptr},
                      {80, {{1, 0.5f, 0.49f}}, nullptr},
                      {120, {{1, 0.5f, 0.515f}}, nullptr},
                      {160, {{1, 0.5f, 0.485f}}, nullptr},
                      {200, {{1, 0.5f, 0.6f}}, "Left: 1\nRight: 0"},
                      {240, {{1, 0.5f, 0.49f}}, "Left: 1\nRight: 0"}}},
        CrossingCase{"jittering on the line and going back",
                     kHorizontal,
                     {{0, {{1, 0.5f, 0.4f}}, nullptr},
                      {40, {{1, 0.5f, 0.51f}}, nullptr},
                      {80, {{1, 0.5f, 0.49f}}, nullptr},
                      {120, {{1, 0.5f, 0.51f}}, nullptr},
                      {160, {{1, 0.5f, 0.4f}}, nullptr}}},
        CrossingCase{"just past the band counts",
                     kHorizontal,
                     {{0, {{1, 0.5f, 0.479f}}, nullptr}, {40, {{1, 0.5f, 0.521f}}, "Left: 1\nRight: 0"}}},
        // Results of one device may be postprocessed out of order; the older one changes nothing.
        CrossingCase{"an older result after a newer one",
                     kHorizontal,
                     {{0, {{1, 0.5f, 0.4f}}, nullptr},
                      {80, {{1, 0.5f, 0.6f}}, "Left: 1\nRight: 0"},
                      {40, {{1, 0.5f, 0.4f}}, "Left: 1\nRight: 0"},
                      {120, {{1, 0.5f, 0.6f}}, "Left: 1\nRight: 0"}}},
        CrossingCase{"back after exactly one second",
                     kHorizontal,
                     {{0, {{1, 0.5f, 0.4f}}, nullptr}, {1000, {{1, 0.5f, 0.6f}}, "Left: 1\nRight: 0"}}}),
    CaseName());

// Without a crossing line no event is made even for a real crossing. The same track crossing on
// device-a counts there, but device-b has no earlier side for it and stays silent.
TEST(LineCrossing, NeedsALineAndKeepsDevicesApart) {
    StageFixture withoutLine;
    StageFixture first("device-a");
    StageFixture second("device-b");
    first.stage.crossingLine = kHorizontal;
    second.stage.crossingLine = kHorizontal;
    PostProcessor processor("/tmp");
    const ObjectsByClass above{{"person", {objectCentredAt(1, 0.5f, 0.4f)}}};
    const ObjectsByClass below{{"person", {objectCentredAt(1, 0.5f, 0.6f)}}};
    EXPECT_FALSE(processor.process_linecrossing(withoutLine.request(0), above));
    EXPECT_FALSE(processor.process_linecrossing(withoutLine.request(40 * kMs), below));
    EXPECT_FALSE(processor.process_linecrossing(first.request(0), above));
    EXPECT_TRUE(processor.process_linecrossing(first.request(40 * kMs), below));
    // The same track id on another device has no history there.
    EXPECT_FALSE(processor.process_linecrossing(second.request(40 * kMs), below));
}

// Runs whole passes 40 ms apart. The crossing happens between frames 0 and 1, but the event waits
// until the track is reported at frame 4. It then shows one Left crossing in each later frame,
// never two.
TEST(LineCrossing, ACrossingBeforeTheTrackIsFirstReportedCountsOnceWhenItIs) {
    StageFixture fixture;
    fixture.stage.crossingLine = kHorizontal;
    PostProcessor processor("/tmp");
    // A box 0.2 high whose centre goes from 0.47 to 0.53 on its second sighting; the tracker reports
    // the track from its fifth sighting on (older than 100 ms at the previous one).
    const auto frame = [&](int index, float centreY) {
        InferenceOutput_t result = fixture.result(
            index * 40 * kMs, boxesSet({pixelRow(0.45f, centreY - 0.1f, 0.1f, 0.2f, 0.9f, 0)}));
        return processor.process(result);
    };
    // Frame 0 only records the side above the line; nothing has crossed yet.
    EXPECT_TRUE(frame(0, 0.47f).events.empty());
    for (int i = 1; i < 4; ++i) {
        const auto output = frame(i, 0.53f);
        EXPECT_TRUE(output.objects.empty()) << "frame " << i;
        EXPECT_TRUE(output.events.empty()) << "frame " << i;
    }
    for (int i = 4; i < 8; ++i) {
        const auto output = frame(i, 0.53f);
        ASSERT_EQ(objectCount(output.objects), 1u) << "frame " << i;
        ASSERT_FALSE(output.events.empty()) << "frame " << i;
        SCOPED_TRACE("frame " + std::to_string(i));
        expectEvent(output.events.front(), "vek.vekai.linecrossing", true, "Line crossing detected",
                    "Left: 1\nRight: 0");
    }
}

// ---- object counting ----

ObjectsByClass countsFrame(const std::vector<std::pair<std::string, size_t>>& counts) {
    ObjectsByClass objects;
    for (const auto& [name, count] : counts) {
        for (size_t i = 0; i < count; ++i)
            objects[name].push_back(std::make_shared<VekAIObject_t>());
    }
    return objects;
}

// Expected descriptions line up one to one with the frames.
struct CountingCase {
    const char* label;
    std::vector<std::vector<std::pair<std::string, size_t>>> frames;
    std::vector<const char*> descriptions;  // per frame; null: no event
};

class ObjectCounting : public testing::TestWithParam<CountingCase> {};

// Every request has timestamp 0, so the history depends only on call order. Each reported class is
// a "name: count" line, and a frame without objects gives no event.
TEST_P(ObjectCounting, ReportsTheMostFrequentRecentCount) {
    const CountingCase& c = GetParam();
    StageFixture fixture;
    PostProcessor processor("/tmp");
    for (size_t i = 0; i < c.frames.size(); ++i) {
        const EventPtr event =
            processor.process_object_counting(fixture.request(0), countsFrame(c.frames[i]));
        if (c.descriptions[i] == nullptr) {
            EXPECT_FALSE(event) << c.label << ", frame " << i;
        } else {
            SCOPED_TRACE(std::string(c.label) + ", frame " + std::to_string(i));
            expectEvent(event, "vek.vekai.counted", true, "Objects counted", c.descriptions[i]);
        }
    }
}

using Frame = std::vector<std::pair<std::string, size_t>>;

// Trace of the tie case: the histories [2], [2,3], [2,3,3], [2,3,3,2] and [2,3,3,2,3] give 2, 2
// (tie, oldest), 3, 2 (tie, oldest) and 3. In the absent-class case, person's history [1,1,2,2]
// ties and reports 1. The car-only frame reports car alone, so a class missing from a frame is
// left out of its description.
INSTANTIATE_TEST_SUITE_P(
    Histories, ObjectCounting,
    testing::Values(
        CountingCase{"ties go to the oldest value",
                     {{{"person", 2}}, {{"person", 3}}, {{"person", 3}}, {{"person", 2}}, {{"person", 3}}},
                     {"\nperson: 2\n", "\nperson: 2\n", "\nperson: 3\n", "\nperson: 2\n", "\nperson: 3\n"}},
        CountingCase{"classes in name order",
                     {{{"person", 2}, {"car", 1}}, {{"person", 2}, {"car", 1}}},
                     {"\ncar: 1\nperson: 2\n", "\ncar: 1\nperson: 2\n"}},
        CountingCase{
            "a frame without objects has no event", {Frame{}, {{"car", 4}}}, {nullptr, "\ncar: 4\n"}},
        CountingCase{"absent classes keep their history",
                     {{{"person", 1}}, {{"person", 1}}, {{"car", 5}}, {{"person", 2}}, {{"person", 2}}},
                     {"\nperson: 1\n", "\nperson: 1\n", "\ncar: 5\n", "\nperson: 1\n", "\nperson: 1\n"}},
        // Five ones then five twos tie at ten values; the eleventh value pushes out the oldest one.
        CountingCase{"ten values are kept",
                     {{{"bus", 1}},
                      {{"bus", 1}},
                      {{"bus", 1}},
                      {{"bus", 1}},
                      {{"bus", 1}},
                      {{"bus", 2}},
                      {{"bus", 2}},
                      {{"bus", 2}},
                      {{"bus", 2}},
                      {{"bus", 2}},
                      {{"bus", 2}}},
                     {"\nbus: 1\n", "\nbus: 1\n", "\nbus: 1\n", "\nbus: 1\n", "\nbus: 1\n", "\nbus: 1\n",
                      "\nbus: 1\n", "\nbus: 1\n", "\nbus: 1\n", "\nbus: 1\n", "\nbus: 2\n"}}),
    CaseName());

// After two counts of 3 cars on device-a, device-b's first frame still reports its own count of 1.
TEST(ObjectCounting, DevicesKeepTheirOwnHistory) {
    StageFixture first("device-a");
    StageFixture second("device-b");
    PostProcessor processor("/tmp");
    processor.process_object_counting(first.request(0), countsFrame({{"car", 3}}));
    processor.process_object_counting(first.request(0), countsFrame({{"car", 3}}));
    const EventPtr event = processor.process_object_counting(second.request(0), countsFrame({{"car", 1}}));
    ASSERT_TRUE(event);
    EXPECT_STREQ(event->description(), "\ncar: 1\n");
}

// ---- the whole pass ----

TEST(PostprocessingPass, ProducesEventsInItsOrderFromMaskedObjects) {
    StageFixture fixture;
    fixture.stage.crossingLine = kHorizontal;
    PostProcessor processor("/tmp");
    // A tall box whose centre moves from y = 0.4 to y = 0.6 between the third and fourth frame.
    const std::vector<BoxRow> above{pixelRow(0.4f, 0.15f, 0.2f, 0.5f, 0.9f, 0)};
    const std::vector<BoxRow> below{pixelRow(0.4f, 0.35f, 0.2f, 0.5f, 0.9f, 0)};
    // After three frames above the line, the only event is the object count.
    const auto third = runFrames(processor, fixture, above, 3);
    ASSERT_EQ(objectCount(third.objects), 1u);
    ASSERT_EQ(third.events.size(), 1u);
    EXPECT_STREQ(third.events[0]->typeId(), "vek.vekai.counted");

    InferenceOutput_t result =
        fixture.result(600 * kMs, mergeSets(boxesSet(below), floatSet("scores-0:day;1:night", {0.2f, 0.8f})));
    result.hasThroughput = true;
    const auto fourth = processor.process(result);
    ASSERT_EQ(fourth.events.size(), 4u);
    EXPECT_STREQ(fourth.events[0]->typeId(), "vek.vekai.fps");
    EXPECT_STREQ(fourth.events[1]->typeId(), "vek.vekai.category");
    EXPECT_STREQ(fourth.events[2]->typeId(), "vek.vekai.linecrossing");
    EXPECT_STREQ(fourth.events[2]->description(), "Left: 1\nRight: 0");
    EXPECT_STREQ(fourth.events[3]->typeId(), "vek.vekai.counted");
    EXPECT_TRUE(fourth.bestShots.empty());
}

// Of three boxes, the two on the left fall under the mask. Person then has no objects and is
// dropped from the output. The counting event sees only the one car on the right.
TEST(PostprocessingPass, MaskedObjectsReachNoEventAndClassesLeftEmptyAreDropped) {
    StageFixture fixture;
    // Excludes the left half of the frame.
    fixture.stage.masks.push_back({1, {0, 0, 0.5f, 0, 0.5f, 1, 0, 1}});
    PostProcessor processor("/tmp");
    const std::vector<BoxRow> rows{pixelRow(0.1f, 0.1f, 0.2f, 0.2f, 0.9f, 0),   // person, left
                                   pixelRow(0.6f, 0.1f, 0.2f, 0.2f, 0.9f, 1),   // car, right
                                   pixelRow(0.1f, 0.5f, 0.2f, 0.2f, 0.9f, 1)};  // car, left
    const auto output = runFrames(processor, fixture, rows, 3);
    ASSERT_EQ(output.objects.size(), 1u);
    ASSERT_EQ(output.objects.at("car").size(), 1u);
    // x = 0.6 identifies the surviving car as the right-hand one.
    EXPECT_FLOAT_EQ(output.objects.at("car")[0]->boundingBox.x, 0.6f);
    ASSERT_EQ(output.events.size(), 1u);
    EXPECT_STREQ(output.events[0]->description(), "\ncar: 1\n");
}

// createObjectMetadata is static. It is checked to carry over type, track id, box, confidence and
// attributes from the object unchanged.
TEST(ObjectMetadata, CarriesTheObjectsFields) {
    VekAIObject_t object;
    object.trackId.bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    object.typeId = "vek.vekai.forklift";
    object.boundingBox = {0.1f, 0.2f, 0.3f, 0.4f};
    object.confidence = 0.65f;
    object.attributes.emplace_back(
        new vek::sdk::analytics::Attribute(vek::sdk::analytics::IAttribute::Type::string, "Colour", "red"));
    const auto metadata = PostProcessor::createObjectMetadata(object);
    ASSERT_TRUE(metadata);
    EXPECT_STREQ(metadata->typeId(), "vek.vekai.forklift");
    EXPECT_EQ(metadata->trackId(), object.trackId);
    EXPECT_EQ(metadata->boundingBox().x, 0.1f);
    EXPECT_EQ(metadata->boundingBox().height, 0.4f);
    EXPECT_EQ(metadata->confidence(), 0.65f);
    ASSERT_EQ(metadata->attributeCount(), 1);
    // Holds the attribute through vek::sdk::Ptr for the name and value checks that follow.
    vek::sdk::Ptr<const vek::sdk::analytics::IAttribute> attribute(metadata->attribute(0));
    EXPECT_STREQ(attribute->name(), "Colour");
    EXPECT_STREQ(attribute->value(), "red");
}

}  // namespace
