/*
 * Turns counting events into named counters per camera and keeps a bounded series of timed samples
 * of them. countersOfEvent reads "name: value" lines from the descriptions of ".linecrossing"
 * events, where only left and right are accepted, and of ".counted" events. offerEvent merges them
 * into the camera's current map. sample, driven by a periodic caller, first zeroes stale object
 * counts and then appends a snapshot of every camera that has counters. All three methods lock the
 * one mutex.
 */
#include <vekhost/console/counter_history.h>

#include <algorithm>
#include <charconv>
#include <sstream>
#include <string_view>

namespace vekhost {
namespace {

bool readCount(std::string_view text, int64_t& value) {
    // Leading spaces are skipped, but the rest must be exactly a non-negative integer: " 12" is
    // read, while "12 " and "-1" are rejected.
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value >= 0;
}

void eraseObjectCounts(std::map<std::string, int64_t>& counters) {
    // Erases every counter whose name starts with "count ", leaving the crossing counters.
    std::erase_if(counters, [](const auto& entry) { return entry.first.rfind("count ", 0) == 0; });
}

// Samples without a counting event after which the scene is taken as empty.
constexpr int kSamplesToForgetCounts = 3;

}  // namespace

std::map<std::string, int64_t> countersOfEvent(const std::string& typeId, const std::string& description) {
    std::map<std::string, int64_t> counters;
    const bool crossing = std::string_view(typeId).ends_with(".linecrossing");
    const bool counted = std::string_view(typeId).ends_with(".counted");
    if (!crossing && !counted)
        return counters;
    std::istringstream lines(description);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty())
            continue;
        // The last colon separates name from value, so names may contain colons: "zone: a: 4"
        // gives "zone: a" = 4.
        const size_t colon = line.rfind(':');
        int64_t value = 0;
        // One malformed line discards the whole event, so a partly read description never changes
        // any counter.
        if (colon == std::string::npos || !readCount(std::string_view(line).substr(colon + 1), value))
            return {};
        std::string name = line.substr(0, colon);
        if (crossing) {
            // Lowercased so that "Left: 3" becomes "crossings left" = 3. Any other name rejects
            // the event.
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (name != "left" && name != "right")
                return {};
            counters["crossings " + name] = value;
        } else {
            counters["count " + name] = value;
        }
    }
    return counters;
}

// At least one sample is always kept.
CounterHistory::CounterHistory(size_t keptSamples) : keptSamples(std::max<size_t>(1, keptSamples)) {}

void CounterHistory::offerEvent(const std::string& cameraId, const std::string& typeId,
                                const std::string& description) {
    const auto counters = countersOfEvent(typeId, description);
    if (counters.empty())
        return;
    std::lock_guard lock(mutex);
    Camera& camera = cameras[cameraId];
    auto& current = camera.current;
    // A counting event names only the classes of its frame: a class not seen now keeps no count.
    if (std::string_view(typeId).ends_with(".counted")) {
        eraseObjectCounts(current);
        camera.samplesSinceCount = 0;
    }
    for (const auto& [name, value] : counters)
        current[name] = value;
}

void CounterHistory::sample(int64_t nowUs) {
    std::lock_guard lock(mutex);
    for (auto& [id, camera] : cameras) {
        // The counter is reset by each counting event. The fourth sample after one pushes it past
        // 3 and zeroes the object counts. They are kept at 0 rather than erased, so the series
        // goes on.
        if (++camera.samplesSinceCount > kSamplesToForgetCounts)
            for (auto& [name, value] : camera.current)
                if (name.rfind("count ", 0) == 0)
                    value = 0;
        // Cameras that have had no counters yet add no samples.
        if (camera.current.empty())
            continue;
        camera.samples.push_back({nowUs, camera.current});
        while (camera.samples.size() > keptSamples)
            camera.samples.pop_front();
    }
}

std::vector<CounterSample> CounterHistory::samples(const std::string& cameraId) const {
    std::lock_guard lock(mutex);
    const auto found = cameras.find(cameraId);
    if (found == cameras.end())
        return {};
    return {found->second.samples.begin(), found->second.samples.end()};
}

std::map<std::string, int64_t> CounterHistory::current(const std::string& cameraId) const {
    std::lock_guard lock(mutex);
    const auto found = cameras.find(cameraId);
    return found == cameras.end() ? std::map<std::string, int64_t>{} : found->second.current;
}

}  // namespace vekhost
