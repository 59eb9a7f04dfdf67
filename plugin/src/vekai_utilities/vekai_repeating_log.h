// Keeps failures that repeat on every frame out of the default log level: the first occurrence is
// logged with its reason, then one line per minute per camera and message with the count; the rest
// go to the verbose level.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace vekai {

class RepeatingLogLimiter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kSummaryInterval{60};

    struct Decision {
        bool defaultLevel = false;
        // Occurrences since the previous default-level line, this one excluded.
        uint64_t repeats = 0;
    };

    Decision decide(const std::string& key, Clock::time_point now);
    void reset();

private:
    struct Entry {
        Clock::time_point lastDefault;
        uint64_t repeats = 0;
    };
    std::mutex mutex;
    std::map<std::string, Entry> entries;
};

// `camera` and `message` together say what repeats; `message` is the line with its "Warning! " or
// "Error! " prefix and without the newline, `details` (a time, an error text) follows it on the line
// without making it another message. Repeats at the verbose level start with "(again) ".
void logRepeating(const std::string& camera, const std::string& message, const std::string& details = "");
// Forgets every failure seen; logging calls it when it starts a log.
void resetRepeatingLog();

}  // namespace vekai
