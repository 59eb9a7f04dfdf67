/*
 * Tracks, for one camera, the frames pushed to the plugin, the frames it refused, the frames
 * answered by a packet with the same timestamp, and the frames left unanswered past a grace
 * period, and turns these totals into per-second rates. framePushed records each timestamp in the
 * waiting set and in the pushes queue with its wall time. packetArrived or frameRefused takes it
 * out again, and expire counts whatever is still waiting after kGraceUs as unanswered. expire also
 * keeps roughly one snapshot of the totals per second, and figures divides the growth since the
 * oldest kept snapshot by the time elapsed. All public methods hold the one mutex; expire expects
 * it to be held already.
 */
#include <vekhost/console/camera_rates.h>

#include <vekhost/latency_stats.h>
#include <algorithm>
#include <cmath>
#include <vector>

namespace vekhost {
namespace {

// Only the most recent answer latencies are kept for the percentiles, so they follow recent
// behaviour.
constexpr size_t kKeptLatencies = 500;
// Bounds the pushes queue; when it is full the oldest push is dropped, and it counts as unanswered
// if no answer had come for it yet.
constexpr size_t kMaxWaiting = 100000;
// The plugin reports its rate about once a second while it infers.
constexpr int64_t kPluginRateFreshUs = 5'000'000;
// A camera is judged starved only after pushing for this long.
constexpr int64_t kStarvedAfterUs = 3'000'000;

// Rates closer than this are taken as equal: the plugin reports whole numbers.
constexpr double kRateSlack = 0.5;

// Whole frames per second for reason texts, rounded to the nearest integer: 26.6 gives "27".
std::string perSecond(double value) {
    return std::to_string(static_cast<int64_t>(std::lround(value)));
}

// Frames the plugin inferred beyond those it answered found nothing; the other unanswered frames
// were not inferred, for the reason the plugin's received rate tells.
void splitUnanswered(RateFigures& figures) {
    // Without a plugin rate the unanswered frames cannot be split, and a reason is given only when
    // some frames were unanswered.
    if (!figures.pluginInferredPerSecond) {
        if (figures.unansweredPerSecond > 0)
            figures.notInferredReason =
                "the plugin reports no inference rate, so frames inferred with nothing "
                "found cannot be told from frames not inferred";
        return;
    }
    // Example: plugin 25/s, host saw answers for 20/s, unanswered 8/s, so nothing found is 5 and
    // not inferred is 3. The clamp keeps the split inside 0..unanswered when the two rates
    // disagree.
    const double nothingFound = std::clamp(*figures.pluginInferredPerSecond - figures.inferredPerSecond, 0.0,
                                           figures.unansweredPerSecond);
    figures.nothingFoundPerSecond = nothingFound;
    figures.notInferredPerSecond = figures.unansweredPerSecond - nothingFound;
    // A reason is looked for only when some frames are left as not inferred and the plugin also
    // gave a received rate.
    if (*figures.notInferredPerSecond <= 0 || !figures.pluginReceivedPerSecond)
        return;
    const double received = *figures.pluginReceivedPerSecond;
    // Frames actually handed to the plugin: pushed minus refused, for example 30 - 0 = 30.
    const double handedOn = figures.pushedPerSecond - figures.refusedPerSecond;
    // Example: received 27 against 30 handed on gives "the plugin passed 27 of 30 frames/s on to
    // its device". If all 30 arrived but only 25 were inferred, the device wording is used
    // instead.
    if (received + kRateSlack < handedOn)
        figures.notInferredReason = "the plugin passed " + perSecond(received) + " of " +
                                    perSecond(handedOn) + " frames/s on to its device";
    else if (*figures.pluginInferredPerSecond + kRateSlack < received)
        figures.notInferredReason = "the device inferred " + perSecond(*figures.pluginInferredPerSecond) +
                                    " of the " + perSecond(received) + " frames/s it received";
}

}  // namespace

void CameraRates::framePushed(int64_t timestampUs, int64_t nowUs) {
    std::lock_guard lock(mutex);
    ++totals.pushed;
    // Set only once; the starved test measures its start from this first push.
    if (!firstPushUs)
        firstPushUs = nowUs;
    if (pushes.size() >= kMaxWaiting) {
        // pushes holds the frame timestamp as its second member, which is also the key into
        // waiting.
        if (waiting.erase(pushes.front().second) > 0)
            ++totals.unanswered;
        pushes.pop_front();
    }
    waiting.insert(timestampUs);
    pushes.emplace_back(nowUs, timestampUs);
    // Each push also advances expiry and the snapshot history, so rates stay current while frames
    // flow.
    expire(nowUs);
}

void CameraRates::frameRefused(int64_t timestampUs, int64_t nowUs) {
    std::lock_guard lock(mutex);
    ++totals.refused;
    waiting.erase(timestampUs);
    expire(nowUs);
}

void CameraRates::packetArrived(int64_t timestampUs, int64_t receivedUs) {
    std::lock_guard lock(mutex);
    // Only the first packet for a frame that is still waiting counts. Packets for frames that were
    // refused, already answered or already expired change nothing.
    if (waiting.erase(timestampUs) == 0)
        return;
    ++totals.inferred;
    // Latency runs from the frame's timestamp to the time the packet was received.
    latencies.push_back(receivedUs - timestampUs);
    if (latencies.size() > kKeptLatencies)
        latencies.pop_front();
}

void CameraRates::pluginReported(double inferredPerSecond, int64_t nowUs,
                                 std::optional<double> receivedPerSecond) {
    std::lock_guard lock(mutex);
    // The plugin's figures are kept together with the time they arrived, so figures can ignore
    // them once they go stale.
    pluginRate = inferredPerSecond;
    pluginReceived = receivedPerSecond;
    pluginRateAtUs = nowUs;
}

void CameraRates::expire(int64_t nowUs) {
    // Pushes are appended in call order, so the front is always the oldest. Any still waiting once
    // it is older than kGraceUs becomes unanswered.
    while (!pushes.empty() && pushes.front().first < nowUs - kGraceUs) {
        if (waiting.erase(pushes.front().second) > 0)
            ++totals.unanswered;
        pushes.pop_front();
    }
    Totals current = totals;
    current.timeUs = nowUs;
    // One remembered point a second is enough for rates over a few seconds.
    if (history.empty() || nowUs - history.back().timeUs >= 1'000'000)
        history.push_back(current);
    // Drops old points while the second one is itself at least kRateSpanUs old. The front then
    // stays the newest point that still covers the span, and at least two points always remain.
    while (history.size() > 2 && history[1].timeUs <= nowUs - kRateSpanUs)
        history.pop_front();
}

RateFigures CameraRates::figures(int64_t nowUs) {
    std::lock_guard lock(mutex);
    expire(nowUs);
    RateFigures figures;
    figures.pushed = totals.pushed;
    figures.refused = totals.refused;
    figures.inferred = totals.inferred;
    figures.unanswered = totals.unanswered;
    const Totals& from = history.front();
    // Example: the front snapshot is 4 s old and pushed grew by 100 since then, which gives 25/s.
    // Under half a second of history the rates stay at their RateFigures defaults.
    const double seconds = static_cast<double>(nowUs - from.timeUs) / 1e6;
    if (seconds >= 0.5) {
        figures.pushedPerSecond = static_cast<double>(totals.pushed - from.pushed) / seconds;
        figures.refusedPerSecond = static_cast<double>(totals.refused - from.refused) / seconds;
        figures.inferredPerSecond = static_cast<double>(totals.inferred - from.inferred) / seconds;
        figures.unansweredPerSecond = static_cast<double>(totals.unanswered - from.unanswered) / seconds;
    }
    // The plugin's rate is used only if it arrived within the last 5 s.
    if (pluginRateAtUs && nowUs - *pluginRateAtUs <= kPluginRateFreshUs) {
        figures.pluginInferredPerSecond = pluginRate;
        figures.pluginReceivedPerSecond = pluginReceived;
    }
    splitUnanswered(figures);
    if (!latencies.empty()) {
        figures.latencyMeasured = true;
        // percentile takes a vector, so the deque of latencies is copied into one.
        const std::vector<int64_t> values(latencies.begin(), latencies.end());
        figures.latencyP50Us = percentile(values, 50);
        figures.latencyP99Us = percentile(values, 99);
    }
    // Starved means the camera has been pushing for at least 3 s, at 1 frame/s or more, while
    // neither the host nor the plugin counts even 1 inference a second.
    const double inferred = std::max(figures.inferredPerSecond, figures.pluginInferredPerSecond.value_or(0));
    figures.starved = firstPushUs && nowUs - *firstPushUs >= kStarvedAfterUs &&
                      figures.pushedPerSecond >= 1 && inferred < 1;
    return figures;
}

}  // namespace vekhost
