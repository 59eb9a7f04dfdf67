/*
 * Decides whose waiting work is admitted next under a cap on units in flight. Each agent keeps at
 * most one waiting frame, replaced by every newer offer, and a bounded queue of children.
 * admitNext first moves work older than kMaxWait into LeftWaiting. It then picks the agent holding
 * the fewest units below an even share, breaking ties by the least recent admission, and admits a
 * frame one stage at a time.
 */
#include "corvane/admission/fair_admission.h"

#include <algorithm>
#include <utility>

namespace vekai {

std::optional<WaitingFrame> FairAdmission::offer(const AgentKey& agent, WaitingFrame frame) {
    if (frame.stagesLeft() == 0)
        return std::nullopt;
    // The idle sweep runs only here, and frame arrival times set its pace.
    forgetIdleDevices(frame.arrival);
    Device& device = devices[agent];
    device.lastActivity = frame.arrival;
    // The newest frame wins: the frame it displaces, if any, is returned to the caller.
    return std::exchange(device.waiting, std::move(frame));
}

std::optional<WaitingChild> FairAdmission::offerChild(const AgentKey& agent, WaitingChild child) {
    Device& device = devices[agent];
    device.lastActivity = child.arrival;
    // A full queue hands the child back instead of queuing it, though the activity time has
    // already been updated.
    if (device.children.size() >= kMaxWaitingChildren)
        return child;
    device.children.push_back(std::move(child));
    return std::nullopt;
}

bool FairAdmission::hasWaiting() const {
    for (const auto& [key, device] : devices)
        if (device.hasWork())
            return true;
    return false;
}

void FairAdmission::takeStale(Clock::time_point now, LeftWaiting& left) {
    for (auto& [key, device] : devices) {
        if (device.waiting && now - device.waiting->arrival > kMaxWait) {
            left.frames.push_back(std::move(*device.waiting));
            device.waiting.reset();
        }
        // Only the front is tested, so the scan stops at the first child still within kMaxWait.
        while (!device.children.empty() && now - device.children.front().arrival > kMaxWait) {
            left.children.push_back(std::move(device.children.front()));
            device.children.pop_front();
        }
    }
}

// An even split of the units among the active agents, rounded up so that no capacity is left idle
// by rounding; at least one unit, so that every agent makes progress.
int32_t FairAdmission::shareOfEach(Clock::time_point now, int32_t maxUnits) const {
    int32_t active = 0;
    for (const auto& [key, device] : devices) {
        if (device.hasWork() || device.units->load() > 0 || now - device.lastActivity <= kActiveWindow)
            ++active;
    }
    if (active == 0)
        return maxUnits;
    // 8 units among 3 active agents give (8 + 2) / 3 = 3 each; 2 units among 5 agents give 1, the
    // minimum.
    return std::max<int32_t>(1, (maxUnits + active - 1) / active);
}

std::optional<AdmittedRequest> FairAdmission::admitNext(Clock::time_point now, int32_t maxUnits,
                                                        LeftWaiting& left) {
    takeStale(now, left);
    if (totalUnits->load() >= maxUnits)
        return std::nullopt;
    const int32_t share = shareOfEach(now, maxUnits);
    Device* chosen = nullptr;
    int32_t chosenUnits = 0;
    for (auto& [key, device] : devices) {
        if (!device.hasWork())
            continue;
        const int32_t units = device.units->load();
        if (units >= share)
            continue;
        // Agents holding 0 and 1 units below a share of 3 yield the one with 0; two agents with 0
        // yield the one with the smaller lastAdmission, the one served longer ago.
        if (!chosen || units < chosenUnits ||
            (units == chosenUnits && device.lastAdmission < chosen->lastAdmission)) {
            chosen = &device;
            chosenUnits = units;
        }
    }
    if (!chosen)
        return std::nullopt;
    AdmittedRequest request;
    if (!chosen->children.empty()) {
        // A child finishes what an earlier frame started, so it goes before the device's next frame.
        auto child = std::make_shared<WaitingChild>(std::move(chosen->children.front()));
        chosen->children.pop_front();
        request.details = child->input ? child->input->details : nullptr;
        request.timestampUs = child->input ? child->input->timestampUs : 0;
        request.child = std::move(child);
    } else {
        WaitingFrame& waiting = *chosen->waiting;
        const size_t stageCount = waiting.settings->stages.size();
        // stageCursor stays with the device across frames, so with 3 stages and cursor 2 a new
        // frame is admitted as stages 2, 0 and then 1.
        const size_t stage = chosen->stageCursor % stageCount;
        request.frame = waiting.frame;
        request.timestampUs = waiting.timestampUs;
        request.settings = waiting.settings;
        request.details = waiting.details;
        request.callback = waiting.callback;
        request.stage = &waiting.settings->stages[stage];
        chosen->stageCursor = (stage + 1) % stageCount;
        // The frame leaves once each of its stages has been admitted, so the next offer fills an
        // empty slot instead of displacing it.
        if (++waiting.stagesAdmitted == stageCount)
            chosen->waiting.reset();
    }
    request.unit = std::make_shared<WorkUnit>(chosen->units, totalUnits);
    // admissions only grows, so lastAdmission orders devices by how recently they were served.
    chosen->lastAdmission = ++admissions;
    chosen->lastActivity = now;
    return request;
}

LeftWaiting FairAdmission::forget(const AgentKey& agent) {
    LeftWaiting left;
    const auto found = devices.find(agent);
    if (found == devices.end())
        return left;
    if (found->second.waiting)
        left.frames.push_back(std::move(*found->second.waiting));
    for (auto& child : found->second.children)
        left.children.push_back(std::move(child));
    // Unlike takeAll, which empties the queues but keeps each entry and its unit counter, forget
    // erases the entry.
    devices.erase(found);
    return left;
}

LeftWaiting FairAdmission::takeAll() {
    LeftWaiting left;
    for (auto& [key, device] : devices) {
        if (device.waiting)
            left.frames.push_back(std::move(*device.waiting));
        device.waiting.reset();
        for (auto& child : device.children)
            left.children.push_back(std::move(child));
        device.children.clear();
    }
    return left;
}

int32_t FairAdmission::unitsOf(const AgentKey& agent) const {
    const auto found = devices.find(agent);
    return found == devices.end() ? 0 : found->second.units->load();
}

void FairAdmission::forgetIdleDevices(Clock::time_point now) {
    if (now - lastIdleSweep < kIdleDeviceLifetime)
        return;
    lastIdleSweep = now;
    // An entry is erased only when it has no work, holds no units and has been inactive for longer
    // than kIdleDeviceLifetime.
    std::erase_if(devices, [&](const auto& entry) {
        const Device& device = entry.second;
        return !device.hasWork() && device.units->load() == 0 &&
               now - device.lastActivity > kIdleDeviceLifetime;
    });
}

}  // namespace vekai
