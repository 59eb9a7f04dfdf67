// Shares inference capacity across devices: each device may keep one frame waiting (the newest),
// and capacity that frees goes to the waiting device served longest ago.
#pragma once

#include <vek/sdk/analytics/i_data_packet.h>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/vekai_corvane_utils.h"

namespace vekai {

// A host frame with what its root stages need; it waits while capacity is short.
struct WaitingFrame {
    using Clock = std::chrono::steady_clock;

    vek::sdk::Ptr<vek::sdk::analytics::IUncompressedVideoFrame1> frame;
    int64_t timestampUs = 0;
    std::shared_ptr<const DeviceAgentSettings_t> settings;
    std::shared_ptr<DeviceAgentDetails_t> details;
    InferenceResultCallback callback;
    Clock::time_point arrival{};
    // Root stages of `settings` not yet admitted, from this index on.
    size_t nextStage = 0;

    size_t stagesLeft() const { return settings ? settings->stages.size() - nextStage : 0; }
};

// One root stage of one frame, admitted for inference.
struct AdmittedRequest {
    vek::sdk::Ptr<vek::sdk::analytics::IUncompressedVideoFrame1> frame;
    int64_t timestampUs = 0;
    std::shared_ptr<const DeviceAgentSettings_t> settings;
    std::shared_ptr<DeviceAgentDetails_t> details;
    InferenceResultCallback callback;
    const pipeline_stage_parameters_t* stage = nullptr;
};

// Not thread-safe: the inference manager calls it under one mutex, so that the test for free
// capacity and the choice of device are one step.
class FairAdmission {
public:
    using Clock = WaitingFrame::Clock;
    // A frame that waited longer is stale: its device's newer frames stopped coming or never won.
    static constexpr std::chrono::seconds kMaxWait{1};
    // A device with nothing waiting and no admission for this long is forgotten.
    static constexpr std::chrono::seconds kIdleDeviceLifetime{60};

    // Keeps the frame as the device's waiting one; returns the older frame it replaces, if any.
    std::optional<WaitingFrame> offer(const std::string& deviceId, WaitingFrame frame);
    bool hasWaiting() const { return waitingCount > 0; }
    // The next stage of the waiting frame whose device was served longest ago (never served first).
    // Frames that waited longer than kMaxWait are taken out into `expired` instead.
    std::optional<AdmittedRequest> admitNext(Clock::time_point now, std::vector<WaitingFrame>& expired);
    // Takes out the device's waiting frame, if any, and forgets the device.
    std::optional<WaitingFrame> forget(const std::string& deviceId);
    // Takes out every waiting frame.
    std::vector<WaitingFrame> takeAll();
    size_t deviceCount() const { return devices.size(); }

private:
    struct Device {
        std::optional<WaitingFrame> waiting;
        uint64_t lastAdmission = 0;  // admission sequence number; 0 never admitted
        Clock::time_point lastActivity{};
    };

    void forgetIdleDevices(Clock::time_point now);

    std::map<std::string, Device> devices;
    size_t waitingCount = 0;
    uint64_t admissions = 0;
    Clock::time_point lastIdleSweep{};
};

}  // namespace vekai
