/*
 * Runs child processes with posix_spawn, captures their output over pipes and bounds each run by a
 * steady-clock deadline. runShellCommandLine drains both pipes with drainUntil and then reaps the
 * child with reapUntil. TimedOutputStream gives the caller its one pipe through read and reaps the
 * child in finish. Each child leads its own process group, so the time-out path and stop kill the
 * whole group with one signal and then reap the child so that no zombie is left.
 */
#include "accl_manager/shell_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <thread>

extern char** environ;

namespace Utils {

namespace {

using Clock = std::chrono::steady_clock;

// Owns both ends of a pipe made with O_CLOEXEC, so only the copies dup2'd onto a child's standard
// streams reach the child; a failed pipe2 leaves both ends -1 and valid() false.
class Pipe {
public:
    Pipe() {
        if (pipe2(ends.data(), O_CLOEXEC) != 0)
            ends = {-1, -1};
    }
    ~Pipe() {
        closeReadEnd();
        closeWriteEnd();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    bool valid() const { return ends[0] >= 0; }
    int readEnd() const { return ends[0]; }
    int writeEnd() const { return ends[1]; }
    void closeReadEnd() { closeEnd(ends[0]); }
    void closeWriteEnd() { closeEnd(ends[1]); }

private:
    // Resets the descriptor to -1, so closing an end twice, as the destructor does after an
    // explicit close, does nothing.
    static void closeEnd(int& fd) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    std::array<int, 2> ends{-1, -1};
};

// The latest time point stands for no deadline (an optional here draws a false warning from GCC 12).
using Deadline = Clock::time_point;
constexpr Deadline kNoDeadline = Deadline::max();

// The wait poll() takes: -1 (for ever) without a deadline.
int millisecondsUntil(const Deadline& deadline) {
    if (deadline == kNoDeadline)
        return -1;
    // Rounds down: 1.7 ms left gives 1, and 0.4 ms left gives 0, which drainUntil takes to mean
    // the deadline has passed.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Reads both pipes until each reaches end of file or the deadline passes; false on the deadline.
bool drainUntil(Pipe& out, Pipe& err, std::string& output, std::string& errorOutput,
                const Deadline& deadline) {
    // A pipe whose end was reached gets fd -1, which poll ignores, so the loop ends normally only
    // once both writers, the child and anything it started, have closed.
    std::array<pollfd, 2> watched{pollfd{out.readEnd(), POLLIN, 0}, pollfd{err.readEnd(), POLLIN, 0}};
    std::array<std::string*, 2> targets{&output, &errorOutput};
    int open = 2;
    while (open > 0) {
        const int left = millisecondsUntil(deadline);
        if (left == 0)
            return false;
        const int ready = poll(watched.data(), watched.size(), left);
        if (ready < 0 && errno != EINTR)
            return false;
        for (size_t i = 0; ready > 0 && i < watched.size(); ++i) {
            if (watched[i].fd < 0 || watched[i].revents == 0)
                continue;
            char chunk[4096];
            const ssize_t count = read(watched[i].fd, chunk, sizeof(chunk));
            if (count > 0) {
                targets[i]->append(chunk, static_cast<size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                watched[i].fd = -1;
                --open;
            }
        }
    }
    return true;
}

// The exit of a child whose output has ended; false when it has not exited by the deadline.
bool reapUntil(pid_t child, int& status, const Deadline& deadline) {
    for (;;) {
        // Without a deadline waitpid blocks; with one it returns 0 while the child runs and is
        // retried every 5 ms until the deadline.
        const pid_t reaped = waitpid(child, &status, deadline != kNoDeadline ? WNOHANG : 0);
        if (reaped == child)
            return true;
        // A wait that fails for any reason other than an interrupt, for example ECHILD, counts as
        // an exit with status -1.
        if (reaped < 0 && errno != EINTR) {
            status = -1;
            return true;
        }
        if (deadline == kNoDeadline)
            continue;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

ShellCommandResult runShellCommandLine(const std::string& command,
                                       std::optional<std::chrono::milliseconds> timeLimit) {
    ShellCommandResult result;
    Pipe out;
    Pipe err;
    if (!out.valid() || !err.valid())
        return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out.writeEnd(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.writeEnd(), STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own, so that a stuck command is stopped together with everything it started.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Process group 0 makes the child's group id equal to its own pid, which is what kill(-child,
    // ...) below addresses.
    posix_spawnattr_setpgroup(&attributes, 0);

    const char* arguments[] = {"sh", "-c", command.c_str(), nullptr};
    pid_t child = -1;
    const int spawned =
        posix_spawn(&child, "/bin/sh", &actions, &attributes, const_cast<char**>(arguments), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0)
        return result;
    // The parent's copies of the write ends must be closed, or the pipes never reach end of file
    // and drainUntil waits out the deadline.
    out.closeWriteEnd();
    err.closeWriteEnd();

    const Deadline deadline = timeLimit ? Clock::now() + *timeLimit : kNoDeadline;
    int status = -1;
    // Draining before reaping keeps a child that fills a pipe buffer from blocking while this side
    // waits for its exit.
    if (drainUntil(out, err, result.output, result.errorOutput, deadline) &&
        reapUntil(child, status, deadline)) {
        result.status = status;
        return result;
    }
    // Kills the whole group, then reaps the child without a deadline so that no zombie is left;
    // status stays -1 and the output read so far is kept.
    kill(-child, SIGKILL);
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result.timedOut = true;
    return result;
}

TimedOutputStream::TimedOutputStream(const std::vector<std::string>& arguments,
                                     std::chrono::milliseconds timeLimit)
    : deadline(Clock::now() + timeLimit) {
    // The deadline is fixed at construction, before the spawn, and covers both read and finish.
    Pipe out;
    if (!out.valid() || arguments.empty())
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out.writeEnd(), STDOUT_FILENO);
    // Standard error goes to /dev/null; posix_spawnp searches PATH for argv[0].
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t spawnedChild = -1;
    const int spawned = posix_spawnp(&spawnedChild, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0)
        return;
    child = spawnedChild;
    // A close-on-exec duplicate of the read end outlives the Pipe, whose destructor closes both
    // original ends, including the write end this side must not keep open; a failed duplicate
    // leaves output -1, and read then returns 0.
    output = fcntl(out.readEnd(), F_DUPFD_CLOEXEC, 0);
}

TimedOutputStream::~TimedOutputStream() {
    if (child > 0)
        stop();
    if (output >= 0)
        close(output);
}

size_t TimedOutputStream::read(char* data, size_t size) {
    size_t got = 0;
    while (got < size && output >= 0 && !expired) {
        pollfd watched{output, POLLIN, 0};
        const int ready = poll(&watched, 1, millisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            close(output);
            output = -1;
            break;
        }
        // A timeout before the deadline comes from millisecondsUntil rounding down, so the loop
        // only polls again.
        if (ready == 0) {
            if (Clock::now() < deadline)
                continue;
            stop();
            expired = true;
            break;
        }
        const ssize_t count = ::read(output, data + got, size - got);
        if (count > 0) {
            got += static_cast<size_t>(count);
        } else if (count == 0 || errno != EINTR) {
            close(output);
            output = -1;
        }
    }
    return got;
}

bool TimedOutputStream::finish() {
    char rest[4096];
    // Reads to end of file or to the deadline, so the child is not left blocked on a full pipe
    // while it is waited for.
    while (read(rest, sizeof(rest)) > 0) {
    }
    if (child <= 0)
        return false;
    int status = -1;
    if (!reapUntil(child, status, deadline)) {
        stop();
        expired = true;
        return false;
    }
    // The child is reaped, so the destructor sends no signal.
    child = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void TimedOutputStream::stop() {
    kill(-child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    child = -1;
}

}  // namespace Utils
