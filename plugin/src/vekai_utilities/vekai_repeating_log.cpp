/*
 * Implements the throttle behind logRepeating with one process-wide limiter whose mutex guards its
 * map. Each failure is keyed by camera and message, and decide() says whether the line goes to the
 * default level and how many repeats it summarises; resetRepeatingLog() empties the same limiter.
 */
#include "vekai_utilities/vekai_repeating_log.h"

#include "vekai_utilities/vekai_utils.h"

namespace vekai {

namespace {

// Bounds the memory of messages that differ in their details (a frame size, a tensor's shape).
constexpr size_t kMaxKeys = 4096;

RepeatingLogLimiter& processLimiter() {
    static RepeatingLogLimiter limiter;
    return limiter;
}

}  // namespace

RepeatingLogLimiter::Decision RepeatingLogLimiter::decide(const std::string& key, Clock::time_point now) {
    std::lock_guard lock(mutex);
    auto found = entries.find(key);
    if (found == entries.end()) {
        // When the map is full it is emptied whole rather than one entry at a time, so every key
        // then counts as a first occurrence and is logged at the default level again.
        if (entries.size() >= kMaxKeys) {
            entries.clear();
        }
        entries.emplace(key, Entry{now, 0});
        return {true, 0};
    }
    Entry& entry = found->second;
    // Example: first seen at t=0 and repeated 5 times by t=30 s, the next call at t=61 s returns
    // {true, 5} and starts a new minute with the count at 0.
    if (now - entry.lastDefault >= kSummaryInterval) {
        const uint64_t repeats = entry.repeats;
        entry.lastDefault = now;
        entry.repeats = 0;
        return {true, repeats};
    }
    ++entry.repeats;
    return {false, 0};
}

void RepeatingLogLimiter::reset() {
    std::lock_guard lock(mutex);
    entries.clear();
}

void resetRepeatingLog() {
    processLimiter().reset();
}

void logRepeating(const std::string& camera, const std::string& message, const std::string& details) {
    // The newline joins camera and message into one key; details are left out of it, so lines that
    // differ only in their details count as the same failure.
    const auto decision = processLimiter().decide(camera + '\n' + message, RepeatingLogLimiter::Clock::now());
    const std::string where = camera.empty() ? "" : "[camera " + camera + "] ";
    if (!decision.defaultLevel) {
        vekai_vlog_verbose("%s(again) %s%s\n", where.c_str(), message.c_str(), details.c_str());
    } else if (decision.repeats == 0) {
        vekai_vlog("%s%s%s\n", where.c_str(), message.c_str(), details.c_str());
    } else {
        vekai_vlog("%s%s%s (%llu more times in the last minute)\n", where.c_str(), message.c_str(),
                   details.c_str(), static_cast<unsigned long long>(decision.repeats));
    }
}

}  // namespace vekai
