// Runs one shell command line, optionally with a time limit: standard output and standard error are
// collected apart, and a command still running at the limit is killed with every process it started.
// Or streams a program's output under a time limit, for output too large to collect.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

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

// A program's standard output, read as it comes until a deadline; found on PATH, its standard error
// discarded. At the deadline the program is killed with every process it started, and so is one
// still running when the stream goes.
class TimedOutputStream {
public:
    TimedOutputStream(const std::vector<std::string>& arguments, std::chrono::milliseconds timeLimit);
    ~TimedOutputStream();
    TimedOutputStream(const TimedOutputStream&) = delete;
    TimedOutputStream& operator=(const TimedOutputStream&) = delete;

    bool started() const { return child > 0; }
    // How many bytes arrived, up to `size`; fewer only at the end of the output or at the deadline.
    size_t read(char* data, size_t size);
    // Reads what is left and waits for the exit: true when the program exited with status 0 before
    // the deadline.
    bool finish();
    bool timedOut() const { return expired; }

private:
    void stop();

    int output = -1;
    pid_t child = -1;
    std::chrono::steady_clock::time_point deadline;
    bool expired = false;
};

}  // namespace Utils
