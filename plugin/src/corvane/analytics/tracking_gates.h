// How long and how far the tracker may look back for a device: today's gates while the device
// infers at least five frames a second, gates that widen with its interval when it infers fewer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace vekai {

struct TrackingGates {
    // A track is reported only when its previous sighting is more recent than this.
    int64_t maxReportGapUs = 500000;
    // Tracks unseen for longer are no longer matched, and line crossing forgets them.
    int64_t matchWindowUs = 1000000;
    // Box sizes per second since a track was last seen by which it may reach for a detection that
    // no longer overlaps it; 0 matches overlapping boxes only.
    double reachSizesPerSecond = 0;
    // Frame width over height, so that a reach is as long across the frame as down it.
    float frameAspect = 1;
};

// Measures each device's interval between inferred frames from their timestamps and gives the
// gates that fit it. Logs one line whenever a device's gates widen, return to normal, or can no
// longer follow its rate.
class InferenceRateMeter {
public:
    enum class State { Normal, Widened, HeldBack };

    // Records an inferred frame of the device (a frame seen before, or an older one, only reads)
    // and returns the gates for it.
    TrackingGates observe(const std::string& deviceId, const std::string& deviceName, int64_t frameUs);
    // The gates of the device's latest frame; today's gates for a device never observed.
    TrackingGates gatesOf(const std::string& deviceId) const;
    State stateOf(const std::string& deviceId) const;

    // Today's gates hold up to this interval (five inferences a second)...
    static constexpr int64_t kDesignIntervalUs = 200000;
    // ...and widen once the interval exceeds this, returning when it is back at the design point.
    static constexpr int64_t kWidenAboveUs = 250000;
    // The gates widen in proportion to the interval up to this one (half an inference a second).
    static constexpr int64_t kWidestIntervalUs = 2000000;
    // The reach of a widened gate: a walking person moves about 0.8 of its height in a second.
    static constexpr double kReachSizesPerSecond = 1.0;
    // The interval is the lower median of the device's latest intervals, so that one lost frame
    // neither widens nor narrows the gates.
    static constexpr size_t kIntervalsKept = 5;

private:
    struct DeviceRate {
        int64_t lastFrameUs = 0;
        bool seen = false;
        std::array<int64_t, kIntervalsKept> intervals{};
        size_t intervalCount = 0;
        size_t nextInterval = 0;
        State state = State::Normal;
        TrackingGates gates;
    };

    static int64_t typicalInterval(const DeviceRate& rate);
    static State nextState(State state, int64_t intervalUs);
    static TrackingGates gatesFor(State state, int64_t intervalUs);
    static void logStateChange(const std::string& deviceName, State state, int64_t intervalUs,
                               const TrackingGates& gates);

    mutable std::mutex mutex;
    std::map<std::string, DeviceRate> devices;
};

}  // namespace vekai
