/*
 * Runs an external program for the plugin and exchanges length-delimited messages with it, over
 * two shared-memory IPC channels to a child it launches, or over loopback TCP to a program already
 * listening on a port. For a child, a monitor thread owns the QProcess, reports through a promise
 * whether it started, forks a watchdog that kills the program's process group if the plugin dies,
 * and polls until the program exits or a kill is requested. Sends are serialised by sendMutex. A
 * received message is a span that stays valid until finishOutput; for TCP, receiveMutex stays
 * locked from waitForTcpOutput until then. The destructor asks for a graceful exit and waits two
 * seconds before making the monitor thread kill the group.
 */
#include "corvane/vekai_external_process.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vek/network/tcp_socket.h>
#include <QProcess>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "corvane/external/vekai_external_output_tail.h"
#include "ini_manager.h"
#include "vekai_utilities/vekai_utils.h"

namespace {

// Capacity given to each of the two IPC channels that create makes.
constexpr size_t kChannelCapacity = 1024;
constexpr int kStartTimeoutMs = 5000;
// Length of each waitForFinished poll, so a kill request is noticed within about this long.
constexpr int kFinishPollMs = 500;
// Each readiness wait lasts this long; sendOverIpc spends at most
// ExternalProcessorReadyCheckMaxRetries of them over the object's life.
constexpr int kReadyWaitMs = 1000;
// How long the destructor waits for the program to leave on its own before asking for a kill.
constexpr auto kGracefulExitWait = std::chrono::seconds(2);
constexpr auto kConnectTimeout = std::chrono::milliseconds(1000);
// A peer that stops reading must not keep a sender (and every thread queued behind it) blocked.
constexpr auto kTcpSendTimeout = std::chrono::milliseconds(1000);
// Receive space grows with the bytes that actually arrive, so an announced length costs nothing
// until the peer really sends that much.
constexpr size_t kMinReceiveGrowth = 64 * 1024;
constexpr const char* kLoopback = "127.0.0.1";
// The watchdog polls every 10 ms for at most 5 s, that is up to 500 polls, before giving up on
// cleanup.
constexpr long kWatchdogPollNs = 10'000'000;
constexpr long kPluginTeardownWaitNs = 5'000'000'000;

// What the watchdog guards; written only inside the forked watchdog, so that its signal handler needs
// nothing but this plain record.
struct WatchdogTarget {
    // The program's pid, which is also its process group id because the child makes itself a group
    // leader before exec.
    pid_t programGroup = 0;
    pid_t pluginPid = 0;
    // Control and data channel names of the input channel, then of the output channel; an empty
    // slot is skipped when unlinking.
    char shmNames[4][32] = {};
};
// Global so the SIGTERM handler can reach it without arguments.
WatchdogTarget watchdogTarget;

// Async-signal-safe: runs in the handler and in a watchdog forked from a multi-threaded process.
void killTargetGroup() {
    // A negative pid signals the whole group, so children the program started die with it.
    kill(-watchdogTarget.programGroup, SIGKILL);
    // With the plugin gone nobody else will remove the channel objects. The parent-death signal already
    // comes when the plugin's thread that forked us ends, while the rest of a killed plugin is still
    // being torn down, so give the adoption by the reaper a moment before deciding.
    const timespec step{0, kWatchdogPollNs};
    // Once the parent pid changes the plugin is really gone and the names are unlinked; if the
    // plugin is still the parent after 5 s, the names are left alone.
    for (long waited = 0; getppid() == watchdogTarget.pluginPid; waited += kWatchdogPollNs) {
        if (waited >= kPluginTeardownWaitNs) {
            return;
        }
        nanosleep(&step, nullptr);
    }
    for (const char* name : watchdogTarget.shmNames) {
        if (name[0] != '\0') {
            shm_unlink(name);
        }
    }
}

// Exits through _exit so that no atexit handlers or stdio flushing inherited from the plugin run
// in the watchdog.
extern "C" void onWatchdogTerminate(int) {
    killTargetGroup();
    _exit(0);
}

// Only async-signal-safe calls are used here, since the fork copied a multi-threaded process.
[[noreturn]] void runWatchdog(const WatchdogTarget& target) {
    watchdogTarget = target;
    struct sigaction action {};
    action.sa_handler = onWatchdogTerminate;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    // The fork inherits the signal mask of the forking thread, which may block SIGTERM.
    sigprocmask(SIG_UNBLOCK, &terminate, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Closes every descriptor inherited from the plugin, keeping only standard input, output and
    // error.
    close_range(3, ~0U, 0);
    // The plugin may have died before the death signal was armed; a changed parent pid catches
    // that.
    if (getppid() != target.pluginPid) {
        killTargetGroup();
        _exit(0);
    }
    // kill with signal 0 only probes the program; EPERM still means it exists. When the program is
    // gone the watchdog exits without touching the channel names.
    while (kill(target.programGroup, 0) == 0 || errno == EPERM) {
        // Also notices the plugin's end when the parent-death signal was lost or held back.
        if (getppid() != target.pluginPid) {
            killTargetGroup();
            _exit(0);
        }
        sleep(1);
    }
    _exit(0);
}

// Copies the names into fixed arrays before forking, so the child allocates nothing. Returns the
// watchdog pid, or a negative value when fork fails and the program runs unguarded.
pid_t startWatchdog(pid_t programGroup, const ipc_sync_internal_t& input, const ipc_sync_internal_t& output) {
    WatchdogTarget target;
    target.programGroup = programGroup;
    target.pluginPid = getpid();
    const std::string* names[] = {&input.controlShm->name, &input.dataShm->name, &output.controlShm->name,
                                  &output.dataShm->name};
    for (size_t i = 0; i < std::size(names); ++i) {
        // At most 31 characters are copied and the last byte keeps its zero, so each name stays
        // terminated.
        strncpy(target.shmNames[i], names[i]->c_str(), sizeof target.shmNames[i] - 1);
    }
    const pid_t watchdog = fork();
    if (watchdog == 0) {
        runWatchdog(target);
    }
    if (watchdog < 0) {
        vekai_vlog("Warning! Could not start the watchdog of external process: %s\n", strerror(errno));
    }
    return watchdog;
}

// Zero or negative means no watchdog was started. The watchdog is killed and then reaped, retrying
// waitpid when a signal interrupts it, so no zombie remains.
void stopWatchdog(pid_t watchdog) {
    if (watchdog <= 0) {
        return;
    }
    kill(watchdog, SIGKILL);
    while (waitpid(watchdog, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// What a program writes to its pipes, when no log file takes it: Qt would otherwise keep all of it
// until the program exits. Its slots run on the monitor thread, inside QProcess's waits.
struct ProgramOutput {
    OutputTail standardOutput;
    OutputTail standardError;

    // The slots capture this object and the process by reference, so this object must outlive the
    // QProcess.
    void follow(QProcess& process) {
        QObject::connect(&process, &QProcess::readyReadStandardOutput,
                         [this, &process] { takeFrom(process); });
        QObject::connect(&process, &QProcess::readyReadStandardError,
                         [this, &process] { takeFrom(process); });
    }

    // Drains both pipes whichever one signalled.
    void takeFrom(QProcess& process) {
        const QByteArray out = process.readAllStandardOutput();
        standardOutput.append(std::string_view(out.constData(), static_cast<size_t>(out.size())));
        const QByteArray err = process.readAllStandardError();
        standardError.append(std::string_view(err.constData(), static_cast<size_t>(err.size())));
    }
};

// Logs the start failure by its kind, then whatever the program managed to print, stdout before
// stderr.
void logStartFailure(QProcess& process, ProgramOutput& output) {
    switch (process.error()) {
        case QProcess::FailedToStart:
            vekai_vlog("ERROR: Failed to start external process (file not found or no permissions): %s\n",
                       qUtf8Printable(process.errorString()));
            break;
        case QProcess::Crashed:
            vekai_vlog("ERROR: External process crashed during startup: %s\n",
                       qUtf8Printable(process.errorString()));
            break;
        case QProcess::Timedout:
            vekai_vlog("ERROR: External process timed out during startup\n");
            break;
        case QProcess::ReadError:
            vekai_vlog("ERROR: Failed to read from external process\n");
            break;
        case QProcess::WriteError:
            vekai_vlog("ERROR: Failed to write to external process\n");
            break;
        default:
            vekai_vlog("ERROR: External process error: %d\n", static_cast<int>(process.error()));
            break;
    }
    output.takeFrom(process);
    const std::string text = output.standardOutput.text() + output.standardError.text();
    if (!text.empty()) {
        vekai_vlog("External process output:\n%s\n", text.c_str());
    }
}

// A crash or any non-zero exit code is logged as an error together with the output still unread.
void logExit(QProcess& process, ProgramOutput& output) {
    const int code = process.exitCode();
    if (process.exitStatus() == QProcess::CrashExit || code != 0) {
        vekai_vlog("ERROR: External process crashed! Exit code: %d\n", code);
        output.takeFrom(process);
        if (const std::string out = output.standardOutput.text(); !out.empty()) {
            vekai_vlog("External process stdout_data:\n%s\n", out.c_str());
        }
        if (const std::string err = output.standardError.text(); !err.empty()) {
            vekai_vlog("External process stderr:\n%s\n", err.c_str());
        }
    } else {
        vekai_vlog("INFO: External process exited normally with code: %d\n", code);
    }
}

}  // namespace

// The program receives the serialised input and output channel descriptors as its first two
// arguments, ahead of the given ones. Blocks until the monitor thread reports whether the program
// started; on failure the thread is joined and null is returned.
std::unique_ptr<ExternalProcess> ExternalProcess::create(const QString& command, const QString& logFile,
                                                         const QStringList& arguments,
                                                         const QProcessEnvironment& environment) {
    std::unique_ptr<ExternalProcess> process(new ExternalProcess());
    process->inputChannel = vekai_ipc_create(kChannelCapacity);
    process->outputChannel = vekai_ipc_create(kChannelCapacity);
    if (!process->inputChannel || !process->outputChannel) {
        vekai_vlog("ERROR: Failed to create IPC channels for external process.\n");
        return nullptr;
    }
    const std::string inputText = ipc_sync_to_str(process->inputChannel.get());
    const std::string outputText = ipc_sync_to_str(process->outputChannel.get());
    if (inputText.empty() || outputText.empty()) {
        vekai_vlog("ERROR: Failed to serialize IPC channel descriptors for external process.\n");
        return nullptr;
    }

    vekai_vlog("Starting external process at: %s\n", qUtf8Printable(command));
    if (!logFile.isEmpty()) {
        vekai_vlog("External process log file: %s\n", qUtf8Printable(logFile));
    }
    // Launch takes the command, the log file, the arguments and the environment as KEY=VALUE
    // strings.
    Launch launch{command.toStdString(), logFile.toStdString(), {inputText, outputText}, {}};
    for (const QString& argument : arguments) {
        launch.arguments.push_back(argument.toStdString());
    }
    for (const QString& variable : environment.toStringList()) {
        launch.environment.push_back(variable.toStdString());
    }
    std::promise<bool> started;
    std::future<bool> startResult = started.get_future();
    process->monitorThread =
        std::thread(&ExternalProcess::monitorProcess, process.get(), std::move(launch), std::move(started));
    // The monitor thread sets this only after the program started and the watchdog was forked.
    if (!startResult.get()) {
        // The thread has already set false and is returning, so this join does not wait on the
        // program.
        process->monitorThread.join();
        return nullptr;
    }
    return process;
}

// Starts nothing and connects nothing; the first sendMessage opens the connection to the port.
std::unique_ptr<ExternalProcess> ExternalProcess::create(uint16_t port) {
    std::unique_ptr<ExternalProcess> process(new ExternalProcess());
    process->useTcp = true;
    process->port = port;
    process->socket = vek::network::SocketFactory::createStreamSocket();
    return process;
}

// For a child, running still true means the program has not exited yet. The wait on exited has no
// limit once a kill is requested, because the monitor thread marks it on every way out of its
// loop.
ExternalProcess::~ExternalProcess() {
    if (monitorThread.joinable()) {
        if (running.load()) {
            requestGracefulExit();
            std::unique_lock lock(exitMutex);
            if (!exitCondition.wait_for(lock, kGracefulExitWait, [this] { return exited; })) {
                vekai_vlog("External process did not exit gracefully, requesting forceful kill.\n");
                // The monitor loop sees this within one kFinishPollMs poll and kills the whole
                // group.
                killRequested.store(true);
                exitCondition.wait(lock, [this] { return exited; });
            }
        } else {
            vekai_vlog("External process already exited gracefully.\n");
        }
        monitorThread.join();
    }
    // The channels are closed only after the monitor thread and watchdog have finished with them.
    if (socket) {
        socket->close();
    }
    ipc_sync_close(std::move(inputChannel));
    ipc_sync_close(std::move(outputChannel));
}

void ExternalProcess::monitorProcess(Launch launch, std::promise<bool> started) {
    // Outlives the process object, whose destruction may still deliver output.
    ProgramOutput output;
    QProcess process;
    // With a log file, stdout and stderr are merged and appended to it; otherwise both pipes are
    // followed in memory.
    if (!launch.logFile.empty()) {
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setStandardOutputFile(QString::fromStdString(launch.logFile), QIODevice::Append);
    } else {
        output.follow(process);
    }
    if (!launch.environment.empty()) {
        QProcessEnvironment environment;
        for (const std::string& variable : launch.environment) {
            // Each variable is split at its first '=': "A=b=c" gives name A and value "b=c", and a
            // string without '=' gives an empty value.
            const size_t separator = variable.find('=');
            environment.insert(QString::fromStdString(variable.substr(0, separator)),
                               separator == std::string::npos
                                   ? QString()
                                   : QString::fromStdString(variable.substr(separator + 1)));
        }
        process.setProcessEnvironment(environment);
    }
    QStringList arguments;
    for (const std::string& argument : launch.arguments) {
        arguments.push_back(QString::fromStdString(argument));
    }
    // Taken before fork, because in the child getpid returns the child's own pid.
    const pid_t pluginPid = getpid();
    // Runs in the child between fork and exec: only async-signal-safe calls.
    process.setChildProcessModifier([pluginPid] {
        // The child gets SIGKILL when the plugin thread that forked it ends; the getppid check
        // covers a plugin that died before this was armed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != pluginPid) {
            _exit(1);
        }
        // Makes the program a group leader, so its pid names the group that the watchdog and kill
        // requests signal.
        setpgid(0, 0);
    });
    process.start(QString::fromStdString(launch.command), arguments, QIODevice::ReadWrite);
    // The failure path marks the process exited too, so a destructor never waits for a program
    // that never ran.
    if (!process.waitForStarted(kStartTimeoutMs)) {
        logStartFailure(process, output);
        running.store(false);
        started.set_value(false);
        markExited();
        return;
    }
    const auto programGroup = static_cast<pid_t>(process.processId());
    const pid_t watchdog = startWatchdog(programGroup, *inputChannel, *outputChannel);
    started.set_value(true);

    bool finished = false;
    while (!finished) {
        // Checking the state as well ends the loop when waitForFinished returns false for a
        // process that is already gone.
        finished = process.waitForFinished(kFinishPollMs) || process.state() == QProcess::NotRunning;
        if (finished || !killRequested.load()) {
            continue;
        }
        vekai_vlog("Killing external process on shutdown request.\n");
        kill(-programGroup, SIGKILL);
        if (!process.waitForFinished(kFinishPollMs) && process.state() != QProcess::NotRunning) {
            vekai_vlog("WARNING: External process did not exit even after being killed.\n");
            // Leaves finished false, so no exit status is logged for a process still running.
            break;
        }
        finished = true;
    }
    if (finished) {
        logExit(process, output);
    }
    // The watchdog is stopped only after the destructor is released, once the program is gone.
    running.store(false);
    markExited();
    stopWatchdog(watchdog);
}

void ExternalProcess::markExited() {
    std::lock_guard lock(exitMutex);
    exited = true;
    exitCondition.notify_all();
}

// A TCP peer is not a child, so it gets no exit message.
void ExternalProcess::requestGracefulExit() {
    if (useTcp) {
        return;
    }
    // Holding sendMutex keeps the exit message from interleaving with a message being sent.
    std::lock_guard lock(sendMutex);
    vekai_vlog("Sending graceful exit signal to external process.\n");
    vekai_ipc_send_kill(inputChannel.get());
}

bool ExternalProcess::sendMessage(std::span<const uint8_t> message) {
    return useTcp ? sendOverTcp(message) : sendOverIpc(message);
}

bool ExternalProcess::sendOverIpc(std::span<const uint8_t> message) {
    // readyAttempts counts across calls and is never reset: with three retries allowed, at most
    // three calls ever wait up to one second each.
    std::lock_guard lock(sendMutex);
    if (!inputChannel->ready) {
        const int maxAttempts = ini().ExternalProcessorReadyCheckMaxRetries;
        if (readyAttempts < maxAttempts) {
            ++readyAttempts;
            if (vekai_ipc_wait_ready(inputChannel.get(), kReadyWaitMs) != VEKAI_IPC_OK) {
                vekai_vlog("Warning! External process not ready yet (attempt %d/%d).\n", readyAttempts,
                           maxAttempts);
                return false;
            }
            vekai_vlog("Received ready signal from external process\n");
        } else {
            vekai_vlog_verbose("Skipping sending input to external process. Max retries reached.\n");
        }
    }
    const int status = vekai_ipc_send(inputChannel.get(), message.data(), message.size());
    if (status != VEKAI_IPC_OK) {
        vekai_vlog("Warning! Could not send input message: %d\n", status);
        return false;
    }
    vekai_vlog_verbose("External process received message succesfully.\n");
    return true;
}

// The length header carries 32 bits, hence the size limit.
bool ExternalProcess::sendOverTcp(std::span<const uint8_t> message) {
    if (message.size() > UINT32_MAX) {
        vekai_vlog("Warning! Message of %zu bytes is too large for external process at port: %d\n",
                   message.size(), port);
        return false;
    }
    std::lock_guard lock(sendMutex);
    // Connects lazily; receiveMutex is taken after sendMutex so no reader touches the socket while
    // it connects, and readers waiting in waitForTcpOutput are woken.
    if (!socket->isConnected()) {
        std::lock_guard receiveLock(receiveMutex);
        if (!socket->connect(kLoopback, port, kConnectTimeout)) {
            vekai_vlog("Warning! Could not connect to external process at port: %d\n", port);
            return false;
        }
        socket->setSendTimeout(kTcpSendTimeout);
        everConnected = true;
        lossReported = false;
        connectedCondition.notify_all();
    }
    const auto length = static_cast<uint32_t>(message.size());
    // Length is sent low byte first: 300 bytes gives 0x2C, 0x01, 0, 0.
    const uint8_t header[VEKAI_TCP_LENGTH_HEADER_BYTES] = {
        static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length >> 16),
        static_cast<uint8_t>(length >> 24)};
    if (!socket->sendAll({std::as_bytes(std::span(header)), std::as_bytes(message)})) {
        vekai_vlog("Warning! Could not send message to external process at port: %d\n", port);
        // After a failed or partial send the socket is shut down, so no further message follows a
        // broken one on the stream.
        socket->shutdown();
        return false;
    }
    return true;
}

std::optional<std::span<const uint8_t>> ExternalProcess::waitForOutput(int timeoutMs) {
    return useTcp ? waitForTcpOutput(timeoutMs) : waitForIpcOutput(timeoutMs);
}

// The span points into the output channel and stays valid until finishOutput releases the buffer.
std::optional<std::span<const uint8_t>> ExternalProcess::waitForIpcOutput(int timeoutMs) {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    if (vekai_ipc_receive(outputChannel.get(), timeoutMs, &data, &length) != VEKAI_IPC_OK) {
        return std::nullopt;
    }
    vekai_vlog_verbose("Received response from external process with size: %u\n", length);
    outputHeld.store(true);
    return std::span<const uint8_t>(data, length);
}

std::optional<std::span<const uint8_t>> ExternalProcess::waitForTcpOutput(int timeoutMs) {
    VekAITimer timer("waitForOutputTCP");
    std::unique_lock lock(receiveMutex);
    timer.lap("mutex lock");
    // A zero or negative timeout is raised to 1 ms.
    const auto timeout = std::chrono::milliseconds(std::max(timeoutMs, 1));
    // Until a send connects there is nothing to read; waiting here keeps a reader loop from spinning.
    if (!connectedCondition.wait_for(lock, timeout, [this] { return socket->isConnected(); })) {
        // A lost connection is logged once until the next successful connect.
        if (everConnected && !lossReported) {
            vekai_vlog("Warning! TCP connection to external process lost.\n");
            lossReported = true;
        }
        return std::nullopt;
    }
    socket->setReceiveTimeout(timeout);
    uint32_t length = 0;
    if (!receiveTcpMessage(timer, &length)) {
        return std::nullopt;
    }
    timer.lap("receive message");
    outputHeld.store(true);
    // Leaves receiveMutex locked without an owner object, so no other reader can reuse or grow
    // receiveBuffer while the caller reads the span; finishOutput unlocks it.
    lock.release();
    return std::span<const uint8_t>(receiveBuffer.get(), length);
}

// Reads one frame, a little-endian length then that many bytes, into receiveBuffer, which is kept
// and reused between messages.
bool ExternalProcess::receiveTcpMessage(VekAITimer& timer, uint32_t* length) {
    uint8_t header[VEKAI_TCP_LENGTH_HEADER_BYTES];
    const ssize_t first = socket->receiveSome(header, sizeof header);
    // Timing out before any header byte keeps the connection; a closed peer or other error shuts
    // it down.
    if (first < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Nothing was announced within the timeout: the peer is merely idle.
        return false;
    }
    if (first <= 0 || !socket->receiveAll(header + first, sizeof header - static_cast<size_t>(first))) {
        vekai_vlog("Warning! Failed to receive header from external process!\n");
        socket->shutdown();
        return false;
    }
    timer.lap("receive header");
    *length = static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
              static_cast<uint32_t>(header[2]) << 16 | static_cast<uint32_t>(header[3]) << 24;
    // The buffer doubles, growing by at least 64 KiB and never past the announced length: for
    // 200000 bytes from empty it becomes 65536, 131072, then 200000. A zero length returns with an
    // empty message.
    size_t received = 0;
    while (received < *length) {
        if (received == receiveCapacity) {
            const size_t grown = std::min<size_t>(*length, std::max(receiveCapacity * 2, kMinReceiveGrowth));
            auto larger = std::make_unique_for_overwrite<uint8_t[]>(grown);
            std::copy_n(receiveBuffer.get(), received, larger.get());
            receiveBuffer = std::move(larger);
            receiveCapacity = grown;
        }
        // Reads only up to the current capacity, so memory grows only as bytes actually arrive.
        const size_t wanted = std::min<size_t>(*length, receiveCapacity) - received;
        const ssize_t got = socket->receiveSome(receiveBuffer.get() + received, wanted);
        if (got <= 0) {
            vekai_vlog("Warning! TCP read error from external process.\n");
            socket->shutdown();
            return false;
        }
        received += static_cast<size_t>(got);
    }
    return true;
}

// Does nothing unless a message is held, so extra calls are harmless. For TCP it must run on the
// thread that received, since that thread locked receiveMutex.
void ExternalProcess::finishOutput() {
    if (!outputHeld.exchange(false)) {
        return;
    }
    if (useTcp) {
        receiveMutex.unlock();
    } else {
        release_buffer(outputChannel.get());
    }
}
