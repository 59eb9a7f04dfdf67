// Shares inference capacity across device agents in units of work: a root stage or a chained child,
// held from admission until its result is postprocessed. Each agent keeps one frame waiting (the
// newest) and its children; capacity that frees goes to the waiting agent holding the fewest units,
// then to the one served longest ago, and no agent holds more than its share while others are active.
#pragma once

#include <vek/sdk/analytics/i_data_packet.h>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/admission/work_unit.h"
#include "corvane/vekai_corvane_utils.h"

namespace vekai {

// One device agent; a device added again gets a new agent, with its own record.
struct AgentKey {
    std::string deviceId;
    uint64_t instance = 0;

    static AgentKey of(const DeviceAgentDetails_t& details) {
        return {details.deviceId, details.agentInstance};
    }
    auto operator<=>(const AgentKey&) const = default;
};

// A host frame with what its root stages need; it waits while capacity is short.
struct WaitingFrame {
    using Clock = std::chrono::steady_clock;

    vek::sdk::Ptr<vek::sdk::analytics::IUncompressedVideoFrame1> frame;
    int64_t timestampUs = 0;
    std::shared_ptr<const DeviceAgentSettings_t> settings;
    std::shared_ptr<DeviceAgentDetails_t> details;
    InferenceResultCallback callback;
    Clock::time_point arrival{};
    size_t stagesAdmitted = 0;

    size_t stagesLeft() const { return settings ? settings->stages.size() - stagesAdmitted : 0; }
};

// A chained child's request, prepared from its parent's result and waiting for its turn.
struct WaitingChild {
    std::shared_ptr<InferenceInput_t> input;
    TensorsPtr tensors;
    WaitingFrame::Clock::time_point arrival{};
};

// One unit admitted: a root stage of a frame, or a waiting child (then `child` is set).
struct AdmittedRequest {
    vek::sdk::Ptr<vek::sdk::analytics::IUncompressedVideoFrame1> frame;
    int64_t timestampUs = 0;
    std::shared_ptr<const DeviceAgentSettings_t> settings;
    std::shared_ptr<DeviceAgentDetails_t> details;
    InferenceResultCallback callback;
    const pipeline_stage_parameters_t* stage = nullptr;
    std::shared_ptr<WaitingChild> child;
    std::shared_ptr<WorkUnit> unit;
};

// What left the waiting places without being admitted.
struct LeftWaiting {
    std::vector<WaitingFrame> frames;
    std::vector<WaitingChild> children;

    bool empty() const { return frames.empty() && children.empty(); }
};

// Not thread-safe: the inference manager calls it under one mutex, so that the test for free
// capacity and the choice of agent are one step. Units are given back from any thread.
class FairAdmission {
public:
    using Clock = WaitingFrame::Clock;
    // A frame or child that waited longer is stale: newer ones stopped coming or never won.
    static constexpr std::chrono::seconds kMaxWait{1};
    // An agent that offered work this recently is active and has a share, even with nothing waiting.
    static constexpr std::chrono::seconds kActiveWindow{2};
    // Children beyond this many waiting for one agent are beyond its share. Each holds its prepared
    // input, a crop's worth of memory, for at most kMaxWait.
    static constexpr size_t kMaxWaitingChildren = 32;
    // An agent with nothing waiting, no unit and no offer for this long is forgotten.
    static constexpr std::chrono::seconds kIdleDeviceLifetime{60};

    // Keeps the frame as the agent's waiting one; returns the older frame it replaces, if any. The
    // new frame starts at the root stage after the last one admitted, so that every stage gets turns.
    std::optional<WaitingFrame> offer(const AgentKey& agent, WaitingFrame frame);
    // Queues a child of the agent; returns it back when the agent already has its share waiting.
    std::optional<WaitingChild> offerChild(const AgentKey& agent, WaitingChild child);
    bool hasWaiting() const;
    // The next unit of the eligible agent holding the fewest units, then served longest ago (never
    // served first); children before the waiting frame. None when `maxUnits` are in use or every
    // waiting agent holds its share. Stale frames and children are taken out into `left`.
    std::optional<AdmittedRequest> admitNext(Clock::time_point now, int32_t maxUnits, LeftWaiting& left);
    // Takes out what waited longer than kMaxWait.
    void takeStale(Clock::time_point now, LeftWaiting& left);
    // Takes out what the agent has waiting and forgets it; its units still in flight stay counted.
    LeftWaiting forget(const AgentKey& agent);
    // Takes out everything waiting.
    LeftWaiting takeAll();
    int32_t unitsInUse() const { return totalUnits->load(); }
    int32_t unitsOf(const AgentKey& agent) const;
    size_t deviceCount() const { return devices.size(); }

private:
    struct Device {
        std::optional<WaitingFrame> waiting;
        std::deque<WaitingChild> children;
        // The root stage to admit next; kept across frames.
        size_t stageCursor = 0;
        UnitCount units = std::make_shared<std::atomic<int32_t>>(0);
        uint64_t lastAdmission = 0;  // admission sequence number; 0 never admitted
        Clock::time_point lastActivity{};

        bool hasWork() const { return waiting || !children.empty(); }
    };

    int32_t shareOfEach(Clock::time_point now, int32_t maxUnits) const;
    void forgetIdleDevices(Clock::time_point now);

    std::map<AgentKey, Device> devices;
    UnitCount totalUnits = std::make_shared<std::atomic<int32_t>>(0);
    uint64_t admissions = 0;
    Clock::time_point lastIdleSweep{};
};

}  // namespace vekai
