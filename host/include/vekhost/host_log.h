// The host's own log lines on standard error, kept apart from the plugin's log files so a reader
// can tell which side of the interface spoke.
#pragma once

#include <string>
#include <string_view>

namespace vekhost {

enum class LogLevel { verbose, info, warning, error };

void setLogThreshold(LogLevel level);
// TEXT from outside the host as a log line may hold it: quoted, line breaks and other control bytes
// escaped, cut after MAX_LENGTH bytes, so that it can neither forge lines nor flood the log.
std::string quotedForLog(std::string_view text, size_t maxLength = 200);
void hostLog(LogLevel level, std::string_view message);

inline void logVerbose(std::string_view message) {
    hostLog(LogLevel::verbose, message);
}
inline void logInfo(std::string_view message) {
    hostLog(LogLevel::info, message);
}
inline void logWarning(std::string_view message) {
    hostLog(LogLevel::warning, message);
}
inline void logError(std::string_view message) {
    hostLog(LogLevel::error, message);
}

}  // namespace vekhost
