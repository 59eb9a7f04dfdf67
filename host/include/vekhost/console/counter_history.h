// The running counters of each camera over the last minutes, for the page's charts: line crossing
// totals and object counts as the plugin's events state them, sampled once a second.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vekhost {

struct CounterSample {
    int64_t timeUs = 0;
    // "crossings left", "crossings right", "count <class>".
    std::map<std::string, int64_t> values;
};

// The counters an event states: "Left: N\nRight: M" of a line crossing, "\nclass: N\n..." of a
// counting event; none for other events or texts that do not read as counters.
std::map<std::string, int64_t> countersOfEvent(const std::string& typeId, const std::string& description);

class CounterHistory {
public:
    explicit CounterHistory(size_t keptSamples = 600);

    void offerEvent(const std::string& cameraId, const std::string& typeId, const std::string& description);
    // Appends a sample of each camera that has counters. Object counts not restated for a few
    // samples are taken as zero: the plugin sends no counting event while it sees nothing.
    void sample(int64_t nowUs);
    std::vector<CounterSample> samples(const std::string& cameraId) const;
    // The counters as the camera's latest events state them.
    std::map<std::string, int64_t> current(const std::string& cameraId) const;

private:
    struct Camera {
        std::map<std::string, int64_t> current;
        std::deque<CounterSample> samples;
        // Samples taken since the last counting event.
        int samplesSinceCount = 0;
    };

    const size_t keptSamples;
    mutable std::mutex mutex;
    std::map<std::string, Camera> cameras;
};

}  // namespace vekhost
