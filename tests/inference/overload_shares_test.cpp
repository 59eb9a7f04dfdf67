// Shares under overload through the inference manager and the reference runtime: every root stage
// gets its turns, a camera slow to take its results holds only its share, results never wait in vain
// for an output worker, a stop leaves no result for the next start, and a frame held while the engine
// failed is let go in time.
#include <gtest/gtest.h>

#include <vektest/files.h>
#include <vektest/log_capture.h>
#include <vektest/temp_dir.h>
#include <vektest/wait.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "corvane_interface.h"
#include "corvane_test_support.h"
#include "ini_manager.h"
#include "messaging_manager.h"
#include "vekai_utilities/vekai_utils.h"

namespace {

using namespace std::chrono_literals;
using namespace corvanetest;
using vektest::waitFor;

struct Overload : ::testing::Test {
    ConfigurationGuard configuration;
    vektest::TempDir work;
    vektest::LogCapture log;
    MessagingManager messages;
    std::map<std::string, std::unique_ptr<Collector>> collectors;  // outlive the manager's workers
    std::unique_ptr<CorvaneInterface> corvane;
    std::shared_ptr<DeviceAgentSettings_t> settings = std::make_shared<DeviceAgentSettings_t>();
    CorvaneInterface::ModelMap models;

    void SetUp() override {
        installReferenceRuntime(work.path, VEK_REFERENCE_RUNTIME);
        settings->active = true;
    }
    void TearDown() override { corvane.reset(); }

    // A root stage whose every answer carries the category `category`.
    void addRootStage(const std::string& id, const std::string& category, const std::string& pace) {
        auto model = scriptedModel(work.path, id,
                                   "{" + pace + R"("outputs":[{"name":"scores-0:)" + category +
                                       R"(","type":1,"shape":[1],"values":[1]}]})");
        giveImageInput(*model, 16, 16);
        model->outputs = {{"scores-0:" + category, 4, TensorElementType(1), {1}}};
        models[model->id] = model;
        settings->stages.push_back(stageFor(model));
    }

    void start() {
        corvane = std::make_unique<CorvaneInterface>(work.path.string(), work.path.string(), messages);
        corvane->initialize();
        corvane->processParameters(models);
        ASSERT_TRUE(corvane->hasInferenceEngine());
    }

    Collector& collector(const std::string& device) {
        auto& slot = collectors[device];
        if (!slot)
            slot = std::make_unique<Collector>();
        return *slot;
    }

    // `hold`: how long the camera takes to take each of its results, as a slow consumer would.
    void push(const std::string& device, const FramePtr& frame, std::chrono::milliseconds hold = 0ms,
              std::shared_ptr<const DeviceAgentSettings_t> with = nullptr) {
        auto details = std::make_shared<DeviceAgentDetails_t>(DeviceAgentDetails_t{device, device});
        auto inner = collector(device).callback();
        InferenceResultCallback callback = [inner, hold](ObjectPacketPtr objects, EventPacketPtr events,
                                                         std::vector<BestShotPacketPtr> shots) {
            std::this_thread::sleep_for(hold);
            inner(std::move(objects), std::move(events), std::move(shots));
        };
        corvane->sendInputMessage(frame, with ? with : settings, details, callback);
    }
    void push(const std::string& device, int64_t timestamp, std::chrono::milliseconds hold = 0ms,
              std::shared_ptr<const DeviceAgentSettings_t> with = nullptr) {
        push(device, colourFrame(timestamp, 64, 48), hold, std::move(with));
    }
};

// A newer frame replaces the waiting one before its second stage is admitted: without the stage
// position carried over, "vehicles" would never run.
TEST_F(Overload, EveryRootStageOfACameraIsInferredWhileItsFramesReplaceEachOther) {
    ini().MaxNumberConcurrentInferences = 1;
    addRootStage("people", "people-stage", R"("delay_ms":60,)");
    addRootStage("vehicles", "vehicles-stage", R"("delay_ms":60,)");
    start();
    int64_t timestamp = vekai_current_timestamp_us();
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) {
        push("cam", timestamp);
        timestamp += 20000;
        std::this_thread::sleep_for(20ms);
    }
    corvane->waitForInFlightInferences();
    const size_t people = collector("cam").categoryCount("people-stage");
    const size_t vehicles = collector("cam").categoryCount("vehicles-stage");
    ASSERT_GT(people + vehicles, 6u) << log.text();
    EXPECT_GE(vehicles * 3, people) << people << " people, " << vehicles << " vehicles";
    EXPECT_GE(people * 3, vehicles) << people << " people, " << vehicles << " vehicles";
}

// The slow camera's results stay in postprocessing for 400 ms each; it may hold two of the four
// units, the quick camera keeps the other two and is served at its own pace.
TEST_F(Overload, ACameraSlowToTakeItsResultsHoldsOnlyItsShare) {
    ini().MaxNumberConcurrentInferences = 4;
    addRootStage("detector", "seen", R"("delay_ms":10,)");
    start();
    int64_t timestamp = vekai_current_timestamp_us();
    size_t quickPushed = 0;
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until) {
        push("slow", timestamp, 400ms);
        push("quick", timestamp + 1);
        ++quickPushed;
        timestamp += 25000;
        std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(waitFor(10s, [&] { return collector("slow").all().size() >= 2; }));
    const size_t quickAnswered = collector("quick").all().size();
    EXPECT_GE(quickAnswered * 10, quickPushed * 6) << quickAnswered << " of " << quickPushed;
}

// The crowded camera's detector finds eight people in every frame and a classifier runs on each; the
// quiet camera only detects. Children are units of the crowded camera's own: the quiet camera infers
// as many units as the crowded one, not one for every nine.
TEST_F(Overload, ACrowdedCamerasChildrenCountAgainstItsOwnShare) {
    ini().MaxNumberConcurrentInferences = 2;
    std::string rows;
    for (int person = 0; person < 8; ++person) {
        const int x = person * 8;
        rows += (rows.empty() ? "" : ",") + std::to_string(x) + ",8," + std::to_string(x + 6) + ",40,0.9,0";
    }
    const std::string boxes = "bboxes-format:xyxysc;0:person";
    auto detector = scriptedModel(work.path, "people",
                                  R"({"delay_ms":20,"outputs":[{"name":")" + boxes +
                                      R"(","type":1,"shape":[1,8,6],"values":[)" + rows + "]}]}");
    giveImageInput(*detector, 64, 64);
    detector->outputs = {{boxes, 24 * 8, TensorElementType(1), {1, 8, 6}}};
    detector->boxesOutputName = boxes;
    detector->boxesClassNames = {"person"};
    auto classifier =
        scriptedModel(work.path, "colour",
                      R"({"delay_ms":20,"outputs":[{"name":")" + kColourScores + R"(","echo":"image"}]})");
    giveImageInput(*classifier, 1, 1);
    classifier->outputs = {{kColourScores, 12, TensorElementType(1), {1, 3, 1, 1}}};
    models = {{detector->id, detector}, {classifier->id, classifier}};
    start();

    auto root = stageFor(detector);
    root.useVideoFrame = true;
    root.activeClasses = {{"person", true}};
    auto quiet = std::make_shared<DeviceAgentSettings_t>(*settings);
    quiet->stages = {root};
    auto child = stageFor(classifier);
    child.chainMethod = static_cast<int32_t>(ChainMethod::FeatureExtraction);
    child.featureExtractionClass = "person";
    root.children = {child};
    auto crowded = std::make_shared<DeviceAgentSettings_t>(*settings);
    crowded->stages = {root};

    int64_t timestamp = vekai_current_timestamp_us();
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until) {
        push("crowded", timestamp, 0ms, crowded);
        push("quiet", timestamp + 1, 0ms, quiet);
        timestamp += 20000;
        std::this_thread::sleep_for(20ms);
    }
    corvane->waitForInFlightInferences();
    std::this_thread::sleep_for(300ms);
    const auto units = [&](const std::string& device) {
        size_t count = 0;
        for (const auto& delivery : collector(device).all())
            count += (delivery.objects > 0 ? 1 : 0) + delivery.categories.size();
        return count;
    };
    const size_t crowdedUnits = units("crowded");
    const size_t quietUnits = units("quiet");
    ASSERT_GT(Collector::countCategory(collector("crowded").all(), "red") +
                  Collector::countCategory(collector("crowded").all(), "green") +
                  Collector::countCategory(collector("crowded").all(), "blue"),
              0u)
        << "the children ran";
    std::printf("units inferred: crowded %zu, quiet %zu\n", crowdedUnits, quietUnits);
    EXPECT_GE(quietUnits * 10, crowdedUnits * 6) << quietUnits << " quiet, " << crowdedUnits << " crowded";
}

// One output worker, eight results at once, each taking a while to postprocess: they wait their
// turn instead of being dropped for want of a worker.
TEST_F(Overload, EveryInferredResultIsPostprocessedWhenResultsOutnumberOutputWorkers) {
    ini().MaxNumberConcurrentInferences = 8;
    ini().MaxNumberConcurrentInputOutputThreads = 1;
    addRootStage("detector", "seen", R"("delay_ms":100,)");
    start();
    const int64_t timestamp = vekai_current_timestamp_us();
    constexpr int kCameras = 8;
    for (int i = 0; i < kCameras; ++i)
        push("cam-" + std::to_string(i), timestamp + i, 30ms);
    const auto answered = [&] {
        size_t count = 0;
        for (int i = 0; i < kCameras; ++i)
            count += collector("cam-" + std::to_string(i)).all().size();
        return count;
    };
    EXPECT_TRUE(waitFor(10s, [&] { return answered() == kCameras; })) << answered() << "\n" << log.text();
    EXPECT_EQ(log.count("Output processing queue is full"), 0u);
}

// Results inferred before a stop but not yet postprocessed belong to the stopped engine: the next
// start must not deliver them, minutes late as they may be.
TEST_F(Overload, AStopLeavesNoResultForTheNextStart) {
    ini().MaxNumberConcurrentInferences = 8;
    ini().MaxNumberConcurrentInputOutputThreads = 1;
    addRootStage("detector", "seen", R"("delay_ms":50,)");
    start();
    const int64_t old = vekai_current_timestamp_us();
    constexpr int kCameras = 6;
    for (int i = 0; i < kCameras; ++i)
        push("cam-" + std::to_string(i), old + i, 200ms);
    // The first result is being postprocessed; the others are inferred and wait for the one worker.
    ASSERT_TRUE(waitFor(5s, [&] { return log.count("Enqueued input for model detector") >= kCameras; }));
    std::this_thread::sleep_for(150ms);
    corvane->stopInferenceEngine();
    ASSERT_FALSE(corvane->hasInferenceEngine());

    corvane->processParameters(models);
    ASSERT_TRUE(corvane->hasInferenceEngine());
    const int64_t fresh = old + 10000000;
    push("cam-0", fresh);
    ASSERT_TRUE(collector("cam-0").waitUntil(5s, [&](const auto& all) {
        return std::any_of(all.begin(), all.end(), [&](const Delivery& d) { return d.timestampUs == fresh; });
    }));
    std::this_thread::sleep_for(500ms);  // an old result would come now
    size_t oldAfterStart = 0;
    for (int i = 0; i < kCameras; ++i)
        for (const auto& delivery : collector("cam-" + std::to_string(i)).all())
            oldAfterStart += delivery.timestampUs < fresh ? 1 : 0;
    // At most the one result already being postprocessed when the stop began comes back.
    EXPECT_LE(oldAfterStart, 1u);
}

// The runtime fails after its first answer, while a second frame waits for the only unit: nothing
// frees capacity again, yet the waiting frame goes back to the host within the waiting limit.
TEST_F(Overload, AFrameWaitingWhenTheEngineFailsIsLetGoInTime) {
    ini().MaxNumberConcurrentInferences = 1;
    vektest::writeText(work.path / "inference_engine" / "runtime_args.json",
                       R"({"retrieve_error_after": "1"})");
    addRootStage("detector", "seen", R"("delay_ms":200,)");
    start();
    const int64_t timestamp = vekai_current_timestamp_us();
    push("cam", timestamp, 300ms);
    ASSERT_TRUE(waitFor(5s, [&] { return log.contains("Enqueued input for model detector"); }));
    const FramePtr waiting = colourFrame(timestamp + 100000, 64, 48);
    push("cam", waiting);
    ASSERT_TRUE(waitFor(5s, [&] { return log.contains("Warning! Runtime gave error"); }));
    const auto othersHolding = [&] {
        waiting->addRef();
        return waiting->releaseRef() - 1;
    };
    EXPECT_TRUE(waitFor(5s, [&] { return othersHolding() == 0; })) << log.text();
    EXPECT_EQ(collector("cam").all().size(), 1u);
}

}  // namespace
