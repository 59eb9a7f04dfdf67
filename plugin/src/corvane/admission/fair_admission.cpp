#include "corvane/admission/fair_admission.h"

#include <utility>

namespace vekai {

std::optional<WaitingFrame> FairAdmission::offer(const std::string& deviceId, WaitingFrame frame) {
    if (frame.stagesLeft() == 0)
        return std::nullopt;
    forgetIdleDevices(frame.arrival);
    Device& device = devices[deviceId];
    device.lastActivity = frame.arrival;
    std::optional<WaitingFrame> replaced = std::exchange(device.waiting, std::move(frame));
    if (!replaced)
        ++waitingCount;
    return replaced;
}

std::optional<AdmittedRequest> FairAdmission::admitNext(Clock::time_point now,
                                                        std::vector<WaitingFrame>& expired) {
    Device* chosen = nullptr;
    for (auto& [id, device] : devices) {
        if (!device.waiting)
            continue;
        if (now - device.waiting->arrival > kMaxWait) {
            expired.push_back(std::move(*device.waiting));
            device.waiting.reset();
            --waitingCount;
            continue;
        }
        if (!chosen || device.lastAdmission < chosen->lastAdmission)
            chosen = &device;
    }
    if (!chosen)
        return std::nullopt;
    WaitingFrame& waiting = *chosen->waiting;
    AdmittedRequest request;
    request.frame = waiting.frame;
    request.timestampUs = waiting.timestampUs;
    request.settings = waiting.settings;
    request.details = waiting.details;
    request.callback = waiting.callback;
    request.stage = &waiting.settings->stages[waiting.nextStage];
    chosen->lastAdmission = ++admissions;
    chosen->lastActivity = now;
    if (++waiting.nextStage == waiting.settings->stages.size()) {
        chosen->waiting.reset();
        --waitingCount;
    }
    return request;
}

std::optional<WaitingFrame> FairAdmission::forget(const std::string& deviceId) {
    const auto found = devices.find(deviceId);
    if (found == devices.end())
        return std::nullopt;
    std::optional<WaitingFrame> waiting = std::move(found->second.waiting);
    if (waiting)
        --waitingCount;
    devices.erase(found);
    return waiting;
}

std::vector<WaitingFrame> FairAdmission::takeAll() {
    std::vector<WaitingFrame> taken;
    for (auto& [id, device] : devices) {
        if (device.waiting) {
            taken.push_back(std::move(*device.waiting));
            device.waiting.reset();
        }
    }
    waitingCount = 0;
    return taken;
}

void FairAdmission::forgetIdleDevices(Clock::time_point now) {
    if (now - lastIdleSweep < kIdleDeviceLifetime)
        return;
    lastIdleSweep = now;
    std::erase_if(devices, [&](const auto& entry) {
        return !entry.second.waiting && now - entry.second.lastActivity > kIdleDeviceLifetime;
    });
}

}  // namespace vekai
