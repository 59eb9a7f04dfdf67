// Runs one shell command line, optionally with a time limit: standard output and standard error are
// collected apart, and a command still running at the limit is killed with every process it started.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace Utils {

struct ShellCommandResult {
    // The raw wait status (exit code N is N * 256); -1 when the command could not be started or
    // was stopped at the time limit.
    int status = -1;
    std::string output;
    std::string errorOutput;
    bool timedOut = false;
};

// Without a time limit the command runs until it ends by itself.
ShellCommandResult runShellCommandLine(const std::string& command,
                                       std::optional<std::chrono::milliseconds> timeLimit);

}  // namespace Utils
