// One camera's frame counts as the host sees them through the plugin interface: frames pushed (every
// push), frames refused by the push's result, frames the plugin answered (a packet carrying the frame's
// timestamp) and frames left without an answer; the rate the plugin itself reports in its throughput events;
// rates over the last seconds and the recent push-to-answer latency.
//
// An inferred frame in which the plugin finds nothing sends no packet, so on an empty scene frames
// are counted as unanswered although inferred; the plugin's own rate tells the two apart.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace vekhost {

struct RateFigures {
    int64_t pushed = 0;
    int64_t refused = 0;
    int64_t inferred = 0;
    int64_t unanswered = 0;
    double pushedPerSecond = 0;
    double refusedPerSecond = 0;
    double inferredPerSecond = 0;
    double unansweredPerSecond = 0;
    // From the plugin's latest throughput event, while it is recent: what its device inferred and what
    // it received.
    std::optional<double> pluginInferredPerSecond;
    std::optional<double> pluginReceivedPerSecond;
    // The unanswered frames told apart by the plugin's rate: inferred with nothing found (no packet
    // sent) and never inferred; none while the plugin reports no rate. The reason says why frames
    // went uninferred where the plugin's figures tell, or why the two cannot be told apart.
    std::optional<double> nothingFoundPerSecond;
    std::optional<double> notInferredPerSecond;
    std::string notInferredReason;
    // Over the recent answers; 0 and not measured without any.
    bool latencyMeasured = false;
    int64_t latencyP50Us = 0;
    int64_t latencyP99Us = 0;
    // Frames are pushed but fewer than one is inferred a second, by both counts.
    bool starved = false;
};

class CameraRates {
public:
    // An answer later than GRACE after its frame's push counts the frame as unanswered.
    static constexpr int64_t kGraceUs = 5'000'000;
    // Rates are taken over this span, or the run so far when shorter.
    static constexpr int64_t kRateSpanUs = 5'000'000;

    // Call before the push, so that no answer can come ahead of its frame.
    void framePushed(int64_t timestampUs, int64_t nowUs);
    // The push of that frame returned an error.
    void frameRefused(int64_t timestampUs, int64_t nowUs);
    // A packet of the frame with that timestamp arrived; frames are counted once.
    void packetArrived(int64_t timestampUs, int64_t receivedUs);
    void pluginReported(double inferredPerSecond, int64_t nowUs,
                        std::optional<double> receivedPerSecond = std::nullopt);
    RateFigures figures(int64_t nowUs);

private:
    struct Totals {
        int64_t timeUs = 0;
        int64_t pushed = 0;
        int64_t refused = 0;
        int64_t inferred = 0;
        int64_t unanswered = 0;
    };

    void expire(int64_t nowUs);

    std::mutex mutex;
    Totals totals;
    // Timestamps of the frames waiting for an answer, and the pushes in their order with their time.
    std::set<int64_t> waiting;
    std::deque<std::pair<int64_t, int64_t>> pushes;
    std::deque<Totals> history;
    std::deque<int64_t> latencies;
    std::optional<int64_t> firstPushUs;
    double pluginRate = 0;
    std::optional<double> pluginReceived;
    std::optional<int64_t> pluginRateAtUs;
};

}  // namespace vekhost
