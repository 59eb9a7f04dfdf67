/*
 * Implements the shared helpers. Commands go through runShellCommandLine and then
 * runLoggedCommand, which logs standard error; runCommand adds the time-out warning and reduces
 * the result to status and standard output. The time limits and the probes' system root come from
 * environment variables, so tests can shorten the limits and point file reads at fixtures.
 */
#include "accl_manager/utils.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>

#include "accl_manager/shell_command.h"
#include "vekai_utilities/vekai_utils.h"

namespace Utils {

std::string htmlLink(const std::string& target, const std::string& text) {
    return "<a href=\"" + target + "\" target=\"_blank\">" + text + "</a>";
}

std::string systemPath(const std::string& absolutePath) {
    // The root is prepended as it stands: root /tmp/fx and /proc/cpuinfo give
    // /tmp/fx/proc/cpuinfo; an unset or empty variable changes nothing.
    const char* root = std::getenv(kSystemRootVariable);
    if (root == nullptr || *root == '\0')
        return absolutePath;
    return std::string(root) + absolutePath;
}

namespace {

// The variable's positive number of milliseconds, or the fallback.
std::chrono::milliseconds timeLimitFromVariable(const char* variable, std::chrono::milliseconds fallback) {
    const char* configured = std::getenv(variable);
    if (configured == nullptr || *configured == '\0')
        return fallback;
    char* end = nullptr;
    const long long milliseconds = std::strtoll(configured, &end, 10);
    // Only a whole positive decimal is accepted: 250 gives 250 ms, while 25x (end stops at x), 0
    // and -5 give the fallback.
    if (*end != '\0' || milliseconds <= 0)
        return fallback;
    return std::chrono::milliseconds(milliseconds);
}

// Logs what the command wrote to standard error and a command that could not start; a time limit
// that passed is the caller's to report.
ShellCommandResult runLoggedCommand(const std::string& command,
                                    std::optional<std::chrono::milliseconds> timeLimit) {
    auto result = runShellCommandLine(command, timeLimit);
    // Status -1 without a time-out means the command could not be started or waiting for it
    // failed.
    if (!result.timedOut && result.status == -1)
        vekai_vlog("Error running shell command: %s", command.c_str());
    std::string_view complaint = result.errorOutput;
    while (!complaint.empty() && complaint.back() == '\n')
        complaint.remove_suffix(1);
    if (!complaint.empty())
        vekai_vlog("Command '%s' wrote to standard error: %.*s\n", command.c_str(),
                   static_cast<int>(complaint.size()), complaint.data());
    return result;
}

std::pair<int, std::string> runCommand(const std::string& command,
                                       std::optional<std::chrono::milliseconds> timeLimit) {
    auto result = runLoggedCommand(command, timeLimit);
    if (result.timedOut)
        vekai_vlog(
            "Warning: Command '%s' did not finish within %lld ms; it was stopped and counts as failed.\n",
            command.c_str(), static_cast<long long>(timeLimit->count()));
    // After a time-out the status is -1 and the output is whatever arrived before the kill.
    return {result.status, std::move(result.output)};
}

}  // namespace

ShellCommandResult runShellCommandWithin(const std::string& command, std::chrono::milliseconds timeLimit) {
    return runLoggedCommand(command, timeLimit);
}

std::pair<int, std::string> runShellCommand(const std::string& command) {
    return runCommand(command, std::nullopt);
}

std::pair<int, std::string> runProbeCommand(const std::string& command) {
    return runCommand(command, probeTimeLimit());
}

std::chrono::milliseconds probeTimeLimit() {
    return timeLimitFromVariable(kProbeTimeLimitVariable, kProbeTimeLimit);
}

std::chrono::milliseconds unpackTimeLimit() {
    return timeLimitFromVariable(kUnpackTimeLimitVariable, kUnpackTimeLimit);
}

std::string describeTimeLimit(std::chrono::milliseconds limit) {
    const long long milliseconds = static_cast<long long>(limit.count());
    return milliseconds % 1000 == 0 ? std::to_string(milliseconds / 1000) + " s"
                                    : std::to_string(milliseconds) + " ms";
}

std::string shellQuote(const std::string& text) {
    std::string quoted = text;
    // Each quote closes the quoted word, adds an escaped quote and reopens the word: it's becomes
    // 'it'\''s'.
    replaceAll(quoted, "'", "'\\''");
    return "'" + quoted + "'";
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty())
        return;
    // Resuming at at + to.size() skips the inserted text, so a replacement that contains from
    // cannot loop; replacing ' with '\'' leaves the quotes it inserted alone.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    // a,,b gives a, an empty piece and b; a trailing separator, as in a, adds no empty piece,
    // since the loop ends when start reaches the size.
    while (start < text.size()) {
        const size_t end = text.find(separator, start);
        if (end == std::string::npos) {
            pieces.push_back(text.substr(start));
            break;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

int compare_version(const std::string& a, const std::string& b) {
    const auto left = split(a, '.');
    const auto right = split(b, '.');
    // 1.10 against 1.9 compares 10 with 9 and gives 1; 1.2 against 1.2.0 gives 0, because the
    // missing piece counts as 0.
    for (size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        const int x = i < left.size() ? std::stoi(left[i]) : 0;
        const int y = i < right.size() ? std::stoi(right[i]) : 0;
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

bool is_avx2_supported() {
    std::ifstream cpuinfo(systemPath("/proc/cpuinfo"));
    std::string line;
    while (std::getline(cpuinfo, line)) {
        // Any line that mentions both words counts; an unreadable file gives no lines, and so
        // false.
        if (line.find("flags") != std::string::npos && line.find("avx2") != std::string::npos)
            return true;
    }
    return false;
}

bool is_library_installed(const std::string& name) {
    std::string command = "ldconfig -p | grep {library_name}";
    replaceAll(command, "{library_name}", name);
    // grep exits 0 only when some line matched, and the raw wait status is 0 only for exit code 0;
    // a probe stopped at the time limit gives -1, and so false.
    return runProbeCommand(command).first == 0;
}

}  // namespace Utils
