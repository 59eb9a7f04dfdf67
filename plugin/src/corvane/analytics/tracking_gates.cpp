#include "corvane/analytics/tracking_gates.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "vekai_utilities/vekai_utils.h"

namespace vekai {

namespace {

constexpr TrackingGates kDesignGates{};
// Steady objects are held back once the interval reaches the widest report gap: a track seen again
// that late is not reported, whatever the state says...
constexpr int64_t kHeldBackFromUs = kDesignGates.maxReportGapUs * InferenceRateMeter::kWidestIntervalUs /
                                    InferenceRateMeter::kDesignIntervalUs;
// ...while the warning stands until the interval is a fifth shorter, so that a rate near the limit
// logs no flurry. The gates do not depend on it: objects are followed again below kHeldBackFromUs.
constexpr int64_t kWarningWithdrawnBelowUs = kHeldBackFromUs * 4 / 5;
// Results finish out of order by far less than this.
constexpr int64_t kClockSetBackUs = 60000000;

int64_t scaled(int64_t designUs, double scale) {
    return std::llround(static_cast<double>(designUs) * scale);
}

double perSecond(int64_t intervalUs) {
    return intervalUs > 0 ? 1e6 / static_cast<double>(intervalUs) : 0.0;
}

long long ms(int64_t us) {
    return static_cast<long long>(us / 1000);
}

}  // namespace

TrackingGates InferenceRateMeter::observe(const std::string& deviceId, const std::string& deviceName,
                                          int64_t frameUs) {
    std::optional<State> changedTo;
    int64_t intervalUs = 0;
    TrackingGates gates;
    {
        std::lock_guard lock(mutex);
        DeviceRate& rate = devices[deviceId];
        // A clock set back starts the measurement afresh (the gates stay until it has an interval); otherwise
        // the device would keep the gates of its old rate until its frames caught up with the old clock.
        if (rate.seen && frameUs < rate.lastFrameUs - kClockSetBackUs) {
            rate.seen = false;
            rate.intervalCount = 0;
            rate.nextInterval = 0;
        }
        // Passes of several stages share a frame's timestamp, and results may finish out of order:
        // only a later frame is a new interval.
        if (rate.seen && frameUs <= rate.lastFrameUs)
            return rate.gates;
        if (rate.seen) {
            rate.intervals[rate.nextInterval] = frameUs - rate.lastFrameUs;
            rate.nextInterval = (rate.nextInterval + 1) % kIntervalsKept;
            rate.intervalCount = std::min(rate.intervalCount + 1, kIntervalsKept);
        }
        rate.seen = true;
        rate.lastFrameUs = frameUs;
        if (rate.intervalCount == 0)
            return rate.gates;
        intervalUs = typicalInterval(rate);
        const State state = nextState(rate.state, intervalUs);
        if (state != rate.state)
            changedTo = state;
        rate.state = state;
        rate.gates = gatesFor(state, intervalUs);
        gates = rate.gates;
    }
    if (changedTo)
        logStateChange(deviceName, *changedTo, intervalUs, gates);
    return gates;
}

TrackingGates InferenceRateMeter::gatesOf(const std::string& deviceId) const {
    std::lock_guard lock(mutex);
    const auto found = devices.find(deviceId);
    return found == devices.end() ? TrackingGates{} : found->second.gates;
}

InferenceRateMeter::State InferenceRateMeter::stateOf(const std::string& deviceId) const {
    std::lock_guard lock(mutex);
    const auto found = devices.find(deviceId);
    return found == devices.end() ? State::Normal : found->second.state;
}

int64_t InferenceRateMeter::typicalInterval(const DeviceRate& rate) {
    std::array<int64_t, kIntervalsKept> sorted = rate.intervals;
    const size_t count = std::min(rate.intervalCount, sorted.size());
    if (count == 0)
        return 0;
    std::sort(sorted.begin(), sorted.begin() + static_cast<ptrdiff_t>(count));
    return sorted[(count - 1) / 2];
}

InferenceRateMeter::State InferenceRateMeter::nextState(State state, int64_t intervalUs) {
    switch (state) {
        case State::Normal:
            if (intervalUs <= kWidenAboveUs)
                return State::Normal;
            return intervalUs >= kHeldBackFromUs ? State::HeldBack : State::Widened;
        case State::Widened:
            if (intervalUs <= kDesignIntervalUs)
                return State::Normal;
            return intervalUs >= kHeldBackFromUs ? State::HeldBack : State::Widened;
        case State::HeldBack:
            if (intervalUs <= kDesignIntervalUs)
                return State::Normal;
            return intervalUs < kWarningWithdrawnBelowUs ? State::Widened : State::HeldBack;
    }
    return state;
}

TrackingGates InferenceRateMeter::gatesFor(State state, int64_t intervalUs) {
    if (state == State::Normal)
        return kDesignGates;
    const double scale = static_cast<double>(std::clamp(intervalUs, kDesignIntervalUs, kWidestIntervalUs)) /
                         static_cast<double>(kDesignIntervalUs);
    TrackingGates gates;
    gates.maxReportGapUs = scaled(kDesignGates.maxReportGapUs, scale);
    gates.matchWindowUs = scaled(kDesignGates.matchWindowUs, scale);
    gates.reachSizesPerSecond = kReachSizesPerSecond;
    return gates;
}

void InferenceRateMeter::logStateChange(const std::string& deviceName, State state, int64_t intervalUs,
                                        const TrackingGates& gates) {
    switch (state) {
        case State::Normal:
            vekai_vlog("Device %s infers every %lld ms (%.2f inferences/s): tracking gates back to normal.\n",
                       deviceName.c_str(), ms(intervalUs), perSecond(intervalUs));
            break;
        case State::Widened:
            vekai_vlog(
                "Device %s infers every %lld ms (%.2f inferences/s): tracking gates widened; a track "
                "is reported when seen again within %lld ms and matched within %lld ms.\n",
                deviceName.c_str(), ms(intervalUs), perSecond(intervalUs), ms(gates.maxReportGapUs),
                ms(gates.matchWindowUs));
            break;
        case State::HeldBack:
            vekai_vlog(
                "Warning! Device %s infers only every %lld ms (%.2f inferences/s), too seldom to track "
                "objects: a track seen again after %lld ms or more is held back, one seen again sooner is "
                "reported, and tracks are matched within %lld ms.\n",
                deviceName.c_str(), ms(intervalUs), perSecond(intervalUs), ms(gates.maxReportGapUs),
                ms(gates.matchWindowUs));
            break;
    }
}

}  // namespace vekai
