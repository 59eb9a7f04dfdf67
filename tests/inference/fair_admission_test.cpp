// Sharing inference capacity across devices: the choice of the next device on its own, then through
// the inference manager and a reference runtime of fixed capacity.
#include <gtest/gtest.h>

#include <vektest/log_capture.h>
#include <vektest/temp_dir.h>
#include <vektest/wait.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>

#include "corvane/admission/fair_admission.h"
#include "corvane_interface.h"
#include "corvane_test_support.h"
#include "ini_manager.h"
#include "messaging_manager.h"
#include "vekai_utilities/vekai_utils.h"

namespace {

using namespace std::chrono_literals;
using namespace corvanetest;
using vekai::AdmittedRequest;
using vekai::FairAdmission;
using vekai::WaitingFrame;
using vektest::waitFor;
using Clock = FairAdmission::Clock;

std::shared_ptr<DeviceAgentSettings_t> settingsWithRoots(const std::vector<std::string>& stageIds) {
    auto settings = std::make_shared<DeviceAgentSettings_t>();
    settings->active = true;
    for (const auto& id : stageIds) {
        pipeline_stage_parameters_t stage;
        stage.stageId = id;
        settings->stages.push_back(stage);
    }
    return settings;
}

// A waiting frame told apart by its timestamp.
WaitingFrame waitingFrame(int64_t timestamp, Clock::time_point arrival,
                          const std::vector<std::string>& stages = {"root"}) {
    WaitingFrame frame;
    frame.timestampUs = timestamp;
    frame.settings = settingsWithRoots(stages);
    frame.arrival = arrival;
    return frame;
}

vekai::AgentKey agent(const std::string& device, uint64_t instance = 1) {
    return {device, instance};
}

constexpr int32_t kPlenty = 100;

// Admits until nothing waits; each admission as "timestamp/stage". Units go back at once.
std::vector<std::string> admitAll(FairAdmission& admission, Clock::time_point now) {
    std::vector<std::string> order;
    vekai::LeftWaiting left;
    while (auto admitted = admission.admitNext(now, kPlenty, left))
        order.push_back(std::to_string(admitted->timestampUs) + "/" +
                        (admitted->child ? "child" : admitted->stage->stageId));
    return order;
}

vekai::WaitingChild waitingChild(const std::string& device, int64_t timestamp, Clock::time_point arrival) {
    auto input = std::make_shared<InferenceInput_t>();
    input->timestampUs = timestamp;
    input->details = std::make_shared<DeviceAgentDetails_t>(DeviceAgentDetails_t{device, device});
    return {input, nullptr, arrival};
}

TEST(FairAdmissionChoice, TheNewestFrameReplacesTheOlderOneOfItsAgent) {
    FairAdmission admission;
    const auto now = Clock::now();
    EXPECT_FALSE(admission.offer(agent("a"), waitingFrame(1, now)));
    const auto replaced = admission.offer(agent("a"), waitingFrame(2, now));
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->timestampUs, 1);
    EXPECT_EQ(admitAll(admission, now), (std::vector<std::string>{"2/root"}));
    EXPECT_FALSE(admission.hasWaiting());
}

TEST(FairAdmissionChoice, CapacityGoesToTheWaitingDeviceServedLongestAgo) {
    FairAdmission admission;
    const auto now = Clock::now();
    vekai::LeftWaiting left;
    // a, then b, then a are served; c has never been served.
    for (const auto& [device, timestamp] : std::vector<std::pair<std::string, int64_t>>{{"a", 1}, {"b", 2}}) {
        admission.offer(agent(device), waitingFrame(timestamp, now));
        ASSERT_TRUE(admission.admitNext(now, kPlenty, left));
    }
    admission.offer(agent("a"), waitingFrame(3, now));
    ASSERT_TRUE(admission.admitNext(now, kPlenty, left));

    for (const auto& [device, timestamp] :
         std::vector<std::pair<std::string, int64_t>>{{"a", 10}, {"b", 20}, {"c", 30}})
        admission.offer(agent(device), waitingFrame(timestamp, now));
    EXPECT_EQ(admitAll(admission, now), (std::vector<std::string>{"30/root", "20/root", "10/root"}));
    EXPECT_TRUE(left.empty());
}

TEST(FairAdmissionChoice, EachRootStageIsOneUnitAndDevicesTakeTurns) {
    FairAdmission admission;
    const auto now = Clock::now();
    admission.offer(agent("two-roots"), waitingFrame(1, now, {"left", "right"}));
    admission.offer(agent("one-root"), waitingFrame(2, now));
    // Neither was ever served: the map order decides the first, then they alternate.
    EXPECT_EQ(admitAll(admission, now), (std::vector<std::string>{"2/root", "1/left", "1/right"}));
}

// Under overload each frame may get one turn before a newer one replaces it: the newer frame starts
// where the older one stopped, so the second root stage is inferred as often as the first.
TEST(FairAdmissionChoice, AReplacedFrameHandsItsStagePositionToTheNewerOne) {
    FairAdmission admission;
    const auto now = Clock::now();
    vekai::LeftWaiting left;
    std::vector<std::string> admitted;
    for (int64_t timestamp = 1; timestamp <= 6; ++timestamp) {
        const auto replaced =
            admission.offer(agent("cam"), waitingFrame(timestamp, now, {"people", "vehicles"}));
        if (timestamp > 1) {
            ASSERT_TRUE(replaced);
            EXPECT_EQ(replaced->stagesLeft(), 1u);
        }
        const auto request = admission.admitNext(now, kPlenty, left);
        ASSERT_TRUE(request);
        admitted.push_back(request->stage->stageId);
    }
    EXPECT_EQ(admitted,
              (std::vector<std::string>{"people", "vehicles", "people", "vehicles", "people", "vehicles"}));
}

TEST(FairAdmissionChoice, WhatWaitedOverOneSecondIsNeverAdmitted) {
    FairAdmission admission;
    const auto start = Clock::now();
    admission.offer(agent("stale"), waitingFrame(1, start));
    admission.offerChild(agent("stale"), waitingChild("stale", 5, start));
    admission.offer(agent("fresh"), waitingFrame(2, start + 900ms));
    vekai::LeftWaiting left;
    const auto admitted = admission.admitNext(start + 1001ms, kPlenty, left);
    ASSERT_TRUE(admitted);
    EXPECT_EQ(admitted->timestampUs, 2);
    ASSERT_EQ(left.frames.size(), 1u);
    EXPECT_EQ(left.frames.front().timestampUs, 1);
    ASSERT_EQ(left.children.size(), 1u);
    EXPECT_EQ(left.children.front().input->timestampUs, 5);
    EXPECT_FALSE(admission.hasWaiting());

    // Also when nothing is admitted, as while an engine that failed frees no capacity.
    admission.offer(agent("held"), waitingFrame(3, start));
    vekai::LeftWaiting stale;
    admission.takeStale(start + 999ms, stale);
    EXPECT_TRUE(stale.empty());
    admission.takeStale(start + 1001ms, stale);
    EXPECT_EQ(stale.frames.size(), 1u);
}

// A device added again gets a new agent before the old one is gone: forgetting the old agent leaves
// the new one's frame waiting.
TEST(FairAdmissionChoice, ForgettingAnAgentLeavesANewerAgentOfTheSameDeviceAlone) {
    FairAdmission admission;
    const auto now = Clock::now();
    admission.offer(agent("cam", 1), waitingFrame(1, now));
    admission.offer(agent("cam", 2), waitingFrame(2, now));
    admission.offer(agent("other"), waitingFrame(3, now));
    const auto dropped = admission.forget(agent("cam", 1));
    ASSERT_EQ(dropped.frames.size(), 1u);
    EXPECT_EQ(dropped.frames.front().timestampUs, 1);
    EXPECT_EQ(admission.deviceCount(), 2u);
    EXPECT_EQ(admitAll(admission, now), (std::vector<std::string>{"2/root", "3/root"}));
    EXPECT_TRUE(admission.forget(agent("never-seen")).empty());
}

// Units held count against the agent until given back: an agent whose results are slow to finish
// holds its share and no more, even at a moment when the other active agent has nothing waiting.
TEST(FairAdmissionShares, AnAgentHoldingItsShareWaitsWhileOthersAreServed) {
    FairAdmission admission;
    const auto now = Clock::now();
    vekai::LeftWaiting left;
    constexpr int32_t kUnits = 4;  // two active agents: two units each
    admission.offer(agent("quick"), waitingFrame(0, now));
    ASSERT_TRUE(admission.admitNext(now, kUnits, left));
    std::vector<std::shared_ptr<vekai::WorkUnit>> slowUnits;
    for (int64_t timestamp = 1; timestamp <= 3; ++timestamp) {
        admission.offer(agent("slow"), waitingFrame(timestamp, now));
        if (auto request = admission.admitNext(now, kUnits, left))
            slowUnits.push_back(request->unit);
    }
    EXPECT_EQ(slowUnits.size(), 2u);
    EXPECT_EQ(admission.unitsOf(agent("slow")), 2);
    EXPECT_TRUE(admission.hasWaiting()) << "the slow agent's third frame waits";
    for (int64_t timestamp = 10; timestamp < 15; ++timestamp) {
        admission.offer(agent("quick"), waitingFrame(timestamp, now));
        const auto request = admission.admitNext(now, kUnits, left);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->timestampUs, timestamp) << "the quick agent is served on";
    }
    slowUnits.pop_back();
    const auto request = admission.admitNext(now, kUnits, left);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->timestampUs, 3) << "a unit given back lets the slow agent in again";
}

TEST(FairAdmissionShares, AnAgentAloneMayUseEveryUnitAndNoAgentGoesPastTheLimit) {
    FairAdmission admission;
    const auto now = Clock::now();
    vekai::LeftWaiting left;
    std::vector<std::shared_ptr<vekai::WorkUnit>> held;
    for (int64_t timestamp = 1; timestamp <= 5; ++timestamp) {
        admission.offer(agent("alone"), waitingFrame(timestamp, now));
        if (auto request = admission.admitNext(now, 4, left))
            held.push_back(request->unit);
    }
    EXPECT_EQ(held.size(), 4u);
    EXPECT_EQ(admission.unitsInUse(), 4);
    EXPECT_TRUE(admission.hasWaiting());
    held.clear();
    EXPECT_EQ(admission.unitsInUse(), 0);
}

TEST(FairAdmissionChildren, ChildrenGoBeforeTheNextFrameAndBeyondTheWaitingLimitAreRefused) {
    FairAdmission admission;
    const auto now = Clock::now();
    admission.offer(agent("cam"), waitingFrame(2, now));
    size_t refused = 0;
    for (size_t i = 0; i < FairAdmission::kMaxWaitingChildren + 3; ++i)
        refused += admission.offerChild(agent("cam"), waitingChild("cam", 1, now)).has_value() ? 1 : 0;
    EXPECT_EQ(refused, 3u);
    const auto order = admitAll(admission, now);
    ASSERT_EQ(order.size(), FairAdmission::kMaxWaitingChildren + 1);
    EXPECT_EQ(order.front(), "1/child");
    EXPECT_EQ(order.back(), "2/root");
}

// A crowded camera's children are units of its own: the other camera's frames get every other turn.
TEST(FairAdmissionChildren, ACrowdedCamerasChildrenTakeTurnsWithOtherCamerasFrames) {
    FairAdmission admission;
    const auto now = Clock::now();
    vekai::LeftWaiting left;
    for (int i = 0; i < 4; ++i)
        admission.offerChild(agent("crowded"), waitingChild("crowded", 100 + i, now));
    std::vector<std::string> devices;
    int64_t timestamp = 1;
    for (int turn = 0; turn < 6; ++turn) {
        admission.offer(agent("quiet"), waitingFrame(timestamp++, now));
        auto request = admission.admitNext(now, kPlenty, left);
        ASSERT_TRUE(request);
        devices.push_back(request->child ? "crowded" : "quiet");
    }
    EXPECT_EQ(devices,
              (std::vector<std::string>{"crowded", "quiet", "crowded", "quiet", "crowded", "quiet"}));
}

// The inference manager on a scripted detector that finds one person in every frame.
struct Admission : ::testing::Test {
    ConfigurationGuard configuration;
    vektest::TempDir work;
    vektest::LogCapture log;
    MessagingManager messages;
    std::map<std::string, std::unique_ptr<Collector>> collectors;  // outlive the manager's workers
    std::unique_ptr<CorvaneInterface> corvane;
    std::shared_ptr<ModelDetails_t> model;
    std::shared_ptr<DeviceAgentSettings_t> settings;
    std::mutex orderMutex;
    std::vector<int64_t> answerOrder;  // timestamps of all devices' answers as they came

    void SetUp() override { installReferenceRuntime(work.path, VEK_REFERENCE_RUNTIME); }
    void TearDown() override { corvane.reset(); }

    // A person and the category "seen" in every answer, so that every answer reaches its callback.
    // `scriptMembers` shape the runtime's pace, for example "\"delay_ms\":50,\"parallel\":1,".
    void start(const std::string& scriptMembers, const std::string& moreOutputs = "") {
        model = scriptedModel(work.path, "detector",
                              "{" + scriptMembers +
                                  R"("outputs":[{"name":"bboxes-format:xyxysc;0:person","type":1,)"
                                  R"("shape":[1,1,6],"values":[4,4,12,12,0.9,0]},)"
                                  R"({"name":"scores-0:seen","type":1,"shape":[1],"values":[1]})" +
                                  moreOutputs + "]}");
        giveImageInput(*model, 16, 16);
        model->outputs = {{"bboxes-format:xyxysc;0:person", 24, TensorElementType(1), {1, 1, 6}},
                          {"scores-0:seen", 4, TensorElementType(1), {1}}};
        model->boxesOutputName = model->outputs[0].name;
        model->boxesClassNames = {"person"};
        auto stage = stageFor(model);
        stage.activeClasses = {{"person", true}};
        settings = std::make_shared<DeviceAgentSettings_t>();
        settings->active = true;
        settings->stages = {stage};
        corvane = std::make_unique<CorvaneInterface>(work.path.string(), work.path.string(), messages);
        corvane->initialize();
        corvane->processParameters({{model->id, model}});
        ASSERT_TRUE(corvane->hasInferenceEngine());
    }

    Collector& collector(const std::string& device) {
        auto& slot = collectors[device];
        if (!slot)
            slot = std::make_unique<Collector>();
        return *slot;
    }

    void push(const std::string& device, int64_t timestamp,
              const std::shared_ptr<const DeviceAgentSettings_t>& with = nullptr) {
        auto details = std::make_shared<DeviceAgentDetails_t>(DeviceAgentDetails_t{device, device});
        auto inner = collector(device).callback();
        InferenceResultCallback callback = [this, inner, timestamp](ObjectPacketPtr objects,
                                                                    EventPacketPtr events,
                                                                    std::vector<BestShotPacketPtr> shots) {
            {
                std::lock_guard lock(orderMutex);
                answerOrder.push_back(timestamp);
            }
            inner(std::move(objects), std::move(events), std::move(shots));
        };
        corvane->sendInputMessage(colourFrame(timestamp, 64, 48), with ? with : settings, details, callback);
    }

    std::vector<int64_t> answered(const std::string& device) {
        std::vector<int64_t> timestamps;
        for (const auto& delivery : collector(device).all())
            timestamps.push_back(delivery.timestampUs);
        return timestamps;
    }
};

TEST_F(Admission, WhileTheRuntimeIsBusyOnlyTheNewestFrameOfADeviceWaitsAndNoneIsQueued) {
    ini().MaxNumberConcurrentInferences = 1;
    start(R"("delay_ms":300,)");
    push("cam", 1);  // admitted at once
    ASSERT_TRUE(waitFor(5s, [&] { return log.contains("Enqueued input for model detector"); }));
    for (int64_t timestamp : {2, 3, 4})
        push("cam", timestamp);
    ASSERT_TRUE(collector("cam").waitUntil(10s, [](const auto& all) { return all.size() >= 2; }))
        << log.text();
    corvane->waitForInFlightInferences();
    std::this_thread::sleep_for(400ms);  // a queued frame would come back late
    EXPECT_EQ(answered("cam"), (std::vector<int64_t>{1, 4}));
    EXPECT_EQ(log.count("Warning! Engine not ready for input.\n"), 2u) << "frames 2 and 3 were replaced";
}

TEST_F(Admission, FreedCapacityGoesToTheDeviceThatWaitedNotToTheOneServedLast) {
    ini().MaxNumberConcurrentInferences = 1;
    start(R"("delay_ms":300,)");
    push("a", 1);
    ASSERT_TRUE(waitFor(5s, [&] { return log.contains("Enqueued input for model detector"); }));
    push("a", 2);
    push("b", 3);
    ASSERT_TRUE(waitFor(10s, [&] { return answered("a").size() == 2 && answered("b").size() == 1; }));
    // b's frame went first although a's waiting frame is older.
    std::lock_guard lock(orderMutex);
    EXPECT_EQ(answerOrder, (std::vector<int64_t>{1, 3, 2}));
}

TEST_F(Admission, AFrameThatWaitedOverOneSecondIsDroppedNotInferred) {
    ini().MaxNumberConcurrentInferences = 1;
    start(R"("delay_ms":1500,)");
    push("slow", 1);
    ASSERT_TRUE(waitFor(5s, [&] { return log.contains("Enqueued input for model detector"); }));
    push("waits", 2);  // the only capacity stays taken for longer than a second
    ASSERT_TRUE(collector("slow").waitUntil(10s, [](const auto& all) { return all.size() == 1; }));
    push("waits", 3);
    ASSERT_TRUE(collector("waits").waitUntil(10s, [](const auto& all) { return !all.empty(); }));
    corvane->waitForInFlightInferences();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(answered("waits"), (std::vector<int64_t>{3}));
}

// Cameras pushing on one clock, twice as fast as a runtime of fixed capacity serves them all.
TEST_F(Admission, CamerasPushingFasterThanTheRuntimeServesGetEqualShares) {
    start(R"("delay_ms":40,"parallel":1,)");  // 25 inferences per second
    constexpr int kCameras = 4;
    constexpr auto kPushFor = 3s;
    std::vector<std::string> names;
    for (int i = 0; i < kCameras; ++i)
        names.push_back("cam-" + std::to_string(i));
    for (const auto& name : names)
        collector(name);
    const auto begin = std::chrono::steady_clock::now();
    int64_t timestamp = vekai_current_timestamp_us();
    for (int tick = 0; std::chrono::steady_clock::now() - begin < kPushFor; ++tick) {
        for (const auto& name : names)
            push(name, timestamp);
        timestamp += 20000;
        std::this_thread::sleep_until(begin + (tick + 1) * 20ms);  // 50 fps per camera
    }
    corvane->waitForInFlightInferences();
    std::vector<size_t> counts;
    for (const auto& name : names)
        counts.push_back(answered(name).size());
    const size_t total = std::accumulate(counts.begin(), counts.end(), size_t{0});
    // The runtime's pace bounds the total: 3 s at 25 per second, and a little for the queue's tail.
    EXPECT_LE(total, 3u * 25u + 10u);
    ASSERT_GT(total, 0u);
    const double mean = static_cast<double>(total) / kCameras;
    for (size_t i = 0; i < counts.size(); ++i) {
        EXPECT_GE(static_cast<double>(counts[i]), 0.6 * mean) << names[i];
        EXPECT_LE(static_cast<double>(counts[i]), 1.4 * mean) << names[i];
    }
}

// Frames for a model the engine does not run (here one whose input no picture can fill, which the
// engine would refuse at load): each is dropped before any preparation, with a verbose line, the
// permit comes back, and the next frames go through.
struct AbsurdModel {
    const char* name;
    bool videoFrameRoad;
};

class FrameBuildingFault : public Admission, public ::testing::WithParamInterface<AbsurdModel> {};

TEST_P(FrameBuildingFault, DropsTheFrameAndKeepsServing) {
    ini().MaxNumberConcurrentInputOutputThreads = 2;
    start("");
    // A model input too large for any image: preparing a frame for it throws.
    auto absurd = scriptedModel(work.path, "absurd", R"({"outputs":[]})");
    giveImageInput(*absurd, 1ull << 40, 1);
    auto absurdStage = stageFor(absurd);
    absurdStage.useVideoFrame = GetParam().videoFrameRoad;
    auto broken = std::make_shared<DeviceAgentSettings_t>(*settings);
    broken->stages = {absurdStage};
    for (int64_t timestamp = 1; timestamp <= 6; ++timestamp) {
        EXPECT_NO_THROW(push("broken", timestamp, broken));
        ASSERT_TRUE(waitFor(5s, [&] {
            return log.count("Frame not sent: the engine does not run the model of node") >=
                   static_cast<size_t>(timestamp);
        }));
    }
    push("cam", 100);
    EXPECT_TRUE(collector("cam").waitUntil(10s, [](const auto& all) { return !all.empty(); }));
    EXPECT_TRUE(answered("broken").empty());
}

INSTANTIATE_TEST_SUITE_P(Roads, FrameBuildingFault,
                         ::testing::Values(AbsurdModel{"Direct", false}, AbsurdModel{"VideoFrame", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Admission, AChildStageThatCannotBePreparedLosesOnlyItsOwnRequest) {
    // The parent's detector always raises the trigger of its conditional child.
    start("", R"(,{"name":"Trigger","type":9,"shape":[1],"values":[1]})");
    model->outputs.push_back({"Trigger", 1, TensorElementType(9), {1}});
    auto absurd = scriptedModel(work.path, "absurd", R"({"outputs":[]})");
    giveImageInput(*absurd, 1ull << 40, 1);
    corvane->processParameters({{model->id, model}, {absurd->id, absurd}});
    auto parent = stageFor(model);
    parent.activeClasses = {{"person", true}};
    parent.useVideoFrame = true;
    auto child = stageFor(absurd);
    child.chainMethod = static_cast<int>(ChainMethod::Conditional);
    parent.children = {child};
    auto chained = std::make_shared<DeviceAgentSettings_t>(*settings);
    chained->stages = {parent};
    for (int64_t timestamp = 1; timestamp <= 3; ++timestamp) {
        push("cam", timestamp, chained);
        ASSERT_TRUE(collector("cam").waitUntil(
            5s, [timestamp](const auto& all) { return all.size() == static_cast<size_t>(timestamp); }));
    }
    EXPECT_EQ(collector("cam").categoryCount("seen"), 3u);
    // The child's model cannot work: refused once when it loads, its crops never prepared.
    EXPECT_EQ(log.count("Warning! Model absurd (absurd) cannot run: model input size out of range\n"), 1u)
        << log.text();
    EXPECT_EQ(log.count("Error! Child request dropped: "), 0u);
}

}  // namespace
