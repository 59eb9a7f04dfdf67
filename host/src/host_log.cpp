/*
 * Writes leveled messages to stderr after a "vekhost: " prefix and drops those below a threshold
 * that any thread may change. It also quotes arbitrary text for log lines. A mutex keeps lines
 * from different threads whole.
 */
#include <vekhost/host_log.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace vekhost {
namespace {

// Atomic, so setLogThreshold and hostLog need no shared lock. The default of info hides verbose
// messages.
std::atomic<LogLevel> threshold{LogLevel::info};
std::mutex outputMutex;

const char* levelPrefix(LogLevel level) {
    switch (level) {
        case LogLevel::verbose:
        case LogLevel::info:
            return "";
        case LogLevel::warning:
            return "Warning! ";
        case LogLevel::error:
            return "Error! ";
    }
    return "";
}

}  // namespace

std::string quotedForLog(std::string_view text, size_t maxLength) {
    std::string quoted = "\"";
    // Copies at most maxLength input bytes; escaping can still make the output longer than that.
    for (size_t i = 0; i < text.size() && i < maxLength; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            quoted += escaped;
        } else {
            quoted += static_cast<char>(c);
        }
    }
    // A quote followed by an ellipsis marks cut text: "abcdef" with maxLength 3 gives "abc"...
    quoted += text.size() > maxLength ? "\"..." : "\"";
    return quoted;
}

void setLogThreshold(LogLevel level) {
    threshold.store(level);
}

void hostLog(LogLevel level, std::string_view message) {
    // Compares levels in the enum's declared order and drops any level that comes before the
    // threshold.
    if (level < threshold.load())
        return;
    std::lock_guard lock(outputMutex);
    std::fprintf(stderr, "vekhost: %s%.*s\n", levelPrefix(level), static_cast<int>(message.size()),
                 message.data());
}

}  // namespace vekhost
