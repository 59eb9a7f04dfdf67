// ExternalProcess with a real program built on the peer library: echo over IPC and TCP, a program that
// never becomes ready, one that crashes mid-exchange, one that hangs, and the death of the plugin's
// process by SIGKILL. Every wait in here is bounded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <mutex>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "corvane/external/vekai_external_output_tail.h"
#include "corvane/vekai_external_process.h"
#include "ipc_test_support.h"

using namespace std::chrono_literals;
using ipc_test::LogCapture;
using ipc_test::TempDir;
namespace fs = std::filesystem;

namespace {

// The configuration every test of this program sees: two ready checks instead of five.
class ConfigEnvironment : public ::testing::Environment {
public:
    // Google Test runs this once before any test, so every ExternalProcess made in this program
    // reads this ini. The never-ready test's "attempt 1/2" and "attempt 2/2" log lines depend on
    // the limit of two set here. The last argument of setenv, 1, replaces any VEK_CONFIG_DIR the
    // test process inherited.
    void SetUp() override {
        std::ofstream(folder.path() / "vek_corvane_plugin.ini")
            << "ExternalProcessorReadyCheckMaxRetries=2\n";
        setenv("VEK_CONFIG_DIR", folder.path().c_str(), 1);
    }

private:
    // Google Test owns the environment until the program ends, so this folder and its ini stay on
    // disk for every test.
    TempDir folder;
};
::testing::Environment* const configEnvironment = ::testing::AddGlobalTestEnvironment(new ConfigEnvironment);

// Path of the peer program, from the build-defined IPC_TEST_PEER macro; startPeer and the chatty
// test both launch it.
const QString kPeer = QStringLiteral(IPC_TEST_PEER);

// Deterministic bytes: i*3 repeats every 256 bytes, and adding i>>10 shifts the sequence once per
// kilobyte, so a misplaced chunk of a large message shows up. Example: seed 2 gives 2, 5, 8 at the
// start, and at i = 1024 gives (2 + 3072 + 1) mod 256 = 3.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i * 3 + (i >> 10));
    }
    return bytes;
}

// The answer an echo-mode peer must give, as roundTrip compares it: every byte complemented, so
// 0x5A becomes 0xA5. An empty request gives an empty answer.
std::vector<uint8_t> inverted(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> answer(bytes);
    for (auto& byte : answer) {
        byte = static_cast<uint8_t>(~byte);
    }
    return answer;
}

// Passes the mode and the report path; the peer writes keys such as pid, input, output and env to
// that report. Callers treat a null result as a failed start.
std::unique_ptr<ExternalProcess> startPeer(const QString& mode, const fs::path& report,
                                           const QProcessEnvironment& environment = {},
                                           const QString& logFile = {}) {
    return ExternalProcess::create(
        kPeer, logFile,
        {"--mode", mode, "--report", QString::fromStdString(report.string()), "--ProcessorName", "test"},
        environment);
}

// The four object names the program was given, from its report.
std::vector<std::string> channelNames(const fs::path& report) {
    // A missing key records a failure and continues, so the other key's names are still returned;
    // the orphan harness checks for exactly four.
    std::vector<std::string> names;
    for (const char* key : {"input", "output"}) {
        const auto description = ipc_test::reportValue(report, key, 5s);
        if (!description) {
            ADD_FAILURE() << "no " << key << " in the report";
            continue;
        }
        const auto fields = ipc_test::descriptionFields(*description);
        // The first two fields of each description are skipped; the remaining fields are the names
        // that expectCleanedUp and the harness look up with shmExists.
        names.insert(names.end(), fields.begin() + 2, fields.end());
    }
    return names;
}

pid_t programPid(const fs::path& report) {
    const auto pid = ipc_test::reportValue(report, "pid", 5s);
    // Returns -1 when no pid appears in the report within 5 s.
    return pid ? std::stoi(*pid) : -1;
}

bool processGone(pid_t pid) {
    // Signal 0 delivers nothing and only checks whether the pid exists; ESRCH means it does not. A
    // zombie not yet reaped still counts as present, and EPERM also gives false.
    return kill(pid, 0) != 0 && errno == ESRCH;
}

// One exchange: true when the answer is the request with its bytes inverted.
bool roundTrip(ExternalProcess& process, const std::vector<uint8_t>& request, int timeoutMs = 3000) {
    // A refused send means no answer is awaited.
    if (!process.sendMessage(request)) {
        return false;
    }
    const auto answer = process.waitForOutput(timeoutMs);
    if (!answer) {
        return false;
    }
    // The bytes are copied out and compared before finishOutput is called. Every answer read in
    // this file is followed by finishOutput before the next wait.
    const bool matches = std::vector<uint8_t>(answer->begin(), answer->end()) == inverted(request);
    process.finishOutput();
    return matches;
}

void expectCleanedUp(pid_t pid, const std::vector<std::string>& names) {
    // Waits up to 5 s for the program to disappear, then requires every channel name to be absent
    // from shared memory.
    EXPECT_TRUE(ipc_test::waitUntil([&] { return processGone(pid); }, 5s)) << "program " << pid;
    for (const auto& name : names) {
        EXPECT_FALSE(ipc_test::shmExists(name)) << name;
    }
}

TEST(ExternalProcessIpc, EchoesSmallAndLargeMessagesAndExitsOnRequest) {
    LogCapture log;
    TempDir folder;
    const fs::path report = folder.path() / "report";
    QProcessEnvironment environment;
    // The peer reports this variable back under "env", which shows the environment reaches the
    // program.
    environment.insert("VEKAI_TEST_VALUE", "forty-two");
    auto process = startPeer("echo", report, environment);
    ASSERT_TRUE(process);
    EXPECT_TRUE(log.contains("Starting external process at: " IPC_TEST_PEER "\n"));
    const pid_t pid = programPid(report);
    const auto names = channelNames(report);
    EXPECT_EQ(ipc_test::reportValue(report, "env", 1s), "forty-two");
    EXPECT_TRUE(process->isRunning());
    EXPECT_FALSE(process->hasChildProcessExited());

    // The ready message is checked only after this first exchange, because readiness is confirmed
    // while sending.
    EXPECT_TRUE(roundTrip(*process, pattern(100, 1)));
    EXPECT_TRUE(log.contains("Received ready signal from external process\n"));
    // 640 * 640 * 3 * 4 = 4,915,200 bytes, a large message next to the small ones.
    EXPECT_TRUE(roundTrip(*process, pattern(640 * 640 * 3 * 4, 2)));
    EXPECT_TRUE(roundTrip(*process, pattern(1024, 3)));
    // A zero-length request still gets its (empty) answer.
    EXPECT_TRUE(roundTrip(*process, pattern(0, 4)));
    // Destroying the object starts the shutdown that the log lines below check: a graceful exit
    // code, exit status 0 and no forced kill.
    process.reset();

    EXPECT_TRUE(log.contains("Sending graceful exit signal to external process.\n"));
    EXPECT_TRUE(log.contains("INFO: External process exited normally with code: 0\n"));
    EXPECT_FALSE(log.contains("forceful kill"));
    expectCleanedUp(pid, names);
}

// Four senders each send 25 distinct three-byte messages, 100 in all. Comparing sets makes the
// check independent of order, so a lost or mismatched answer still shows.
TEST(ExternalProcessIpc, ConcurrentSendersAndOneReaderPairEveryAnswer) {
    LogCapture log;
    TempDir folder;
    auto process = startPeer("echo", folder.path() / "report");
    ASSERT_TRUE(process);
    constexpr int kSenders = 4;
    constexpr int kPerSender = 25;
    std::set<std::vector<uint8_t>> expected;
    std::set<std::vector<uint8_t>> answers;
    std::thread reader([&] {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        // Stops after 100 answers or 30 s. Only this thread touches answers until join, so no lock
        // is needed.
        while (answers.size() < kSenders * kPerSender && std::chrono::steady_clock::now() < deadline) {
            if (auto answer = process->waitForOutput(500)) {
                answers.emplace(answer->begin(), answer->end());
                process->finishOutput();
            }
        }
    });
    std::vector<std::thread> senders;
    std::atomic<int> refused{0};
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int i = 0; i < kPerSender; ++i) {
                // Retry while the program is still becoming ready.
                const std::vector<uint8_t> message{static_cast<uint8_t>(s), static_cast<uint8_t>(i), 0x5A};
                // The second call is the retry; a message counts as refused only when both
                // attempts fail.
                if (!process->sendMessage(message) && !process->sendMessage(message)) {
                    ++refused;
                }
            }
        });
        // expected is filled on the main thread while senders run; it is a separate set, shared
        // with no thread.
        for (int i = 0; i < kPerSender; ++i) {
            expected.insert(inverted({static_cast<uint8_t>(s), static_cast<uint8_t>(i), 0x5A}));
        }
    }
    for (auto& sender : senders) {
        sender.join();
    }
    reader.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(answers, expected);
}

TEST(ExternalProcessIpc, LogFileReceivesProgramOutput) {
    LogCapture log;
    TempDir folder;
    const fs::path programLog = folder.path() / "program.log";
    std::ofstream(programLog) << "earlier line\n";
    auto process =
        startPeer("echo", folder.path() / "report", {}, QString::fromStdString(programLog.string()));
    ASSERT_TRUE(process);
    EXPECT_TRUE(log.contains("External process log file: " + programLog.string() + "\n"));
    EXPECT_TRUE(ipc_test::waitUntil(
        [&] { return ipc_test::readFile(programLog).find("peer started in mode echo") != std::string::npos; },
        5s));
    // rfind with position 0 checks only whether the file still begins with the earlier line, i.e.
    // it was appended to.
    EXPECT_EQ(ipc_test::readFile(programLog).rfind("earlier line\n", 0), 0u) << "appended, not replaced";
}

TEST(ExternalProcessIpc, MissingProgramIsReportedAndNothingIsReturned) {
    LogCapture log;
    // A path that cannot be executed makes create return null rather than a dead process object.
    auto process = ExternalProcess::create("/nonexistent/processor", {}, {}, {});
    EXPECT_FALSE(process);
    EXPECT_TRUE(log.contains("ERROR: Failed to start external process (file not found or no permissions): "));
}

TEST(ExternalProcessIpc, ProgramExitingAtOnceIsReportedWithCodeAndOutput) {
    LogCapture log;
    TempDir folder;
    auto process = startPeer("exit-now", folder.path() / "report");
    ASSERT_TRUE(process);
    ASSERT_TRUE(ipc_test::waitUntil([&] { return !process->isRunning(); }, 10s));
    EXPECT_TRUE(process->hasChildProcessExited());
    EXPECT_TRUE(log.contains("ERROR: External process crashed! Exit code: 3\n"));
    EXPECT_TRUE(log.contains("External process stdout_data:\nleaving at once\n"));
    EXPECT_TRUE(log.contains("External process stderr:\non purpose\n"));
    process.reset();
    // Destroying a process that has already exited only logs; no exit code is sent.
    EXPECT_TRUE(log.contains("External process already exited gracefully.\n"));
}

// Kilobytes of this process's resident set: the current size and its peak.
std::optional<long> statusKilobytes(const char* field) {
    // Matches a line by prefix and parses the number after the field name; std::stol skips the
    // spaces and stops at " kB". Example: "VmHWM:   12345 kB" gives 12345. Returns nullopt when
    // the field is absent.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::strlen(field)));
    }
    return std::nullopt;
}

// Text after the first `from` up to the next `to`. Returns empty when `from` is absent, and the
// rest of the text when `to` is absent. Example: between("a[b]c", "[", "]") is "b".
std::string between(const std::string& text, const std::string& from, const std::string& to) {
    const size_t start = text.find(from);
    if (start == std::string::npos)
        return {};
    const size_t end = text.find(to, start + from.size());
    return text.substr(start + from.size(),
                       end == std::string::npos ? std::string::npos : end - start - from.size());
}

TEST(ExternalProcessIpc, ChattyProgramWithoutLogFileCostsOnlyTheTailOfItsOutput) {
    constexpr long kMegabytes = 128;
    // The peak from here on: what the program's output costs while it prints.
    std::ofstream("/proc/self/clear_refs") << "5";
    const auto before = statusKilobytes("VmRSS:");
    ASSERT_TRUE(before);
    LogCapture log;
    TempDir folder;
    // No log file is given, so the program's output is kept only as a bounded tail.
    auto process = ExternalProcess::create(
        kPeer, {},
        {"--mode", "chatty", "--megabytes", QString::number(kMegabytes), "--ProcessorName", "test"}, {});
    ASSERT_TRUE(process);
    // Up to 120 s for the program to print 128 MB and exit.
    ASSERT_TRUE(ipc_test::waitUntil([&] { return !process->isRunning(); }, 120s));
    const auto peak = statusKilobytes("VmHWM:");
    ASSERT_TRUE(peak);
#ifndef __SANITIZE_ADDRESS__
    // The sanitizer's quarantine keeps every freed read buffer for a while; without it, the output
    // read and dropped must not show in the peak.
    EXPECT_LT(*peak - *before, kMegabytes * 1024 / 4) << "kB of peak growth while the program printed";
#endif

    EXPECT_TRUE(log.contains("ERROR: External process crashed! Exit code: 3\n"));
    const std::string text = log.text();
    const std::string out = between(text, "External process stdout_data:\n", "External process stderr:\n");
    // The stderr tail ends at the first blank line after its header.
    const std::string err = between(text, "External process stderr:\n", "\n\n");
    for (const auto& [tail, which] : {std::pair{out, "output"}, std::pair{err, "error"}}) {
        SCOPED_TRACE(which);
        // 64 KiB of kept bytes plus 128 bytes of room for the "[N earlier bytes not kept]" line.
        EXPECT_LE(tail.size(), 64u * 1024 + 128);
        EXPECT_NE(tail.find(std::string("last line of standard ") + which), std::string::npos);
        EXPECT_EQ(tail.find("first line"), std::string::npos);
        EXPECT_NE(tail.find(" earlier bytes not kept]\n"), std::string::npos);
    }
}

// With a limit of 8: "one large append" totals 1 + 24 = 25 bytes and keeps "yyyytail", dropping
// 17. Thirty "ab" make 60 bytes, keeping 8 and dropping 52. The marker appears only when something
// was dropped.
TEST(OutputTail, KeepsTheLastBytesAndCountsTheRest) {
    struct Case {
        const char* what;
        std::vector<std::string> appends;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, ""},
        {"within the limit", {"abc", "de"}, "abcde"},
        {"exactly the limit", {"abcdefgh"}, "abcdefgh"},
        {"one byte more", {"abcdefgh", "i"}, "[1 earlier bytes not kept]\nbcdefghi"},
        {"one large append", {"x", std::string(20, 'y') + "tail"}, "[17 earlier bytes not kept]\nyyyytail"},
        {"many small appends", std::vector<std::string>(30, "ab"), "[52 earlier bytes not kept]\nabababab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The marker line is not counted against the 8-byte limit: "one byte more" still keeps
        // eight bytes after it.
        OutputTail tail(8);
        for (const std::string& bytes : c.appends)
            tail.append(bytes);
        EXPECT_EQ(tail.text(), c.text);
    }
}

TEST(ExternalProcessIpc, SlowReaderAnswersEachRequestWithItsOwnBytes) {
    LogCapture log;
    TempDir folder;
    auto process = startPeer("slow-first", folder.path() / "report");
    ASSERT_TRUE(process);
    // The program reports just before it announces itself ready; a first send that found it still
    // starting on a loaded machine would not be sent at all.
    ASSERT_GT(programPid(folder.path() / "report"), 0);
    // Answers are taken as they come, as the plugin's dispatch does, so that the program never waits
    // on an answer nobody reads.
    std::mutex answersMutex;
    std::vector<std::vector<uint8_t>> answers;
    std::atomic<bool> reading{true};
    // Polls in 100 ms steps until reading is cleared; the mutex is needed because answerCount
    // reads the vector from the main thread.
    std::thread reader([&] {
        while (reading.load()) {
            if (const auto answer = process->waitForOutput(100)) {
                std::lock_guard lock(answersMutex);
                answers.emplace_back(answer->begin(), answer->end());
                process->finishOutput();
            }
        }
    });
    const auto answerCount = [&] {
        std::lock_guard lock(answersMutex);
        return answers.size();
    };
    const auto first = pattern(512, 1);
    const auto second = pattern(512, 2);
    // The program reads the first request only after the acknowledgement timeout.
    EXPECT_FALSE(process->sendMessage(first));
    bool secondSent = false;
    // The next frame's request waits for that late acknowledgement; on a loaded machine that wait
    // may run out once, and the frame after tries again.
    for (int attempt = 0; attempt < 3 && !secondSent; ++attempt) {
        secondSent = process->sendMessage(second);
    }
    EXPECT_TRUE(secondSent);
    EXPECT_TRUE(ipc_test::waitUntil([&] { return answerCount() >= 2; }, 10s));
    std::this_thread::sleep_for(300ms);  // a request answered twice would show by now
    reading.store(false);
    reader.join();
    // After join only this thread touches answers, so no lock is taken.
    ASSERT_EQ(answers.size(), 2u) << "each request is answered once";
    EXPECT_EQ(answers[0], inverted(first)) << "an answer built from another request's bytes";
    EXPECT_EQ(answers[1], inverted(second)) << "an answer built from another request's bytes";
}

TEST(ExternalProcessIpc, NeverReadyProgramGetsItsRetriesThenIsSkipped) {
    LogCapture log;
    TempDir folder;
    const fs::path report = folder.path() / "report";
    auto process = startPeer("never-ready", report);
    ASSERT_TRUE(process);
    const auto message = pattern(10, 9);
    // Each refused send uses up one ready check of the two set in the ini; the third send is
    // skipped without another check.
    EXPECT_FALSE(process->sendMessage(message));
    EXPECT_TRUE(log.contains("Warning! External process not ready yet (attempt 1/2).\n"));
    EXPECT_FALSE(process->sendMessage(message));
    EXPECT_TRUE(log.contains("Warning! External process not ready yet (attempt 2/2).\n"));
    EXPECT_FALSE(process->sendMessage(message));
    EXPECT_TRUE(log.contains("Skipping sending input to external process. Max retries reached.\n"));
    EXPECT_TRUE(log.contains("Warning! Could not send input message: 4\n"));
    EXPECT_FALSE(log.contains("attempt 3/"));
    // Being skipped does not stop the program; it still exits with code 0 once the object is
    // destroyed.
    EXPECT_TRUE(process->isRunning());
    const pid_t pid = programPid(report);
    const auto names = channelNames(report);
    process.reset();
    EXPECT_TRUE(log.contains("INFO: External process exited normally with code: 0\n"));
    expectCleanedUp(pid, names);
}

TEST(ExternalProcessIpc, CrashMidExchangeIsNoticedAndThePluginCarriesOn) {
    LogCapture log;
    TempDir folder;
    const fs::path report = folder.path() / "report";
    auto process = startPeer("crash", report);
    ASSERT_TRUE(process);
    const auto names = channelNames(report);
    // The first exchange succeeds; the crash comes only with the second request.
    EXPECT_TRUE(roundTrip(*process, pattern(50, 1)));
    // The program takes the second request and dies before releasing it.
    EXPECT_FALSE(process->sendMessage(pattern(50, 2)));
    EXPECT_TRUE(log.contains("Warning! Could not send input message: 1\n"));
    ASSERT_TRUE(ipc_test::waitUntil([&] { return process->hasChildProcessExited(); }, 10s));
    EXPECT_FALSE(process->isRunning());
    // The reported exit code is the number of SIGABRT, the signal the program died of.
    EXPECT_TRUE(
        log.contains("ERROR: External process crashed! Exit code: " + std::to_string(SIGABRT) + "\n"));
    // After the crash nothing arrives within 50 ms, and finishOutput is still called without an
    // answer before the object is destroyed.
    EXPECT_FALSE(process->waitForOutput(50));
    process->finishOutput();
    process.reset();
    EXPECT_TRUE(log.contains("External process already exited gracefully.\n"));
    for (const auto& name : names) {
        EXPECT_FALSE(ipc_test::shmExists(name)) << name;
    }

    // A fresh peer started after the crash still works.
    auto next = startPeer("echo", folder.path() / "next");
    ASSERT_TRUE(next);
    EXPECT_TRUE(roundTrip(*next, pattern(70, 5)));
}

TEST(ExternalProcessIpc, HangingProgramNeverBlocksACallerAndIsKilledOnDestruction) {
    LogCapture log;
    TempDir folder;
    const fs::path report = folder.path() / "report";
    auto process = startPeer("hang", report);
    ASSERT_TRUE(process);
    const pid_t pid = programPid(report);
    const auto names = channelNames(report);
    // Each call returns within its bounded wait even though the program never answers.
    EXPECT_FALSE(process->sendMessage(pattern(20, 1)));
    EXPECT_FALSE(process->waitForOutput(100));
    EXPECT_FALSE(process->sendMessage(pattern(20, 2)));
    process.reset();
    EXPECT_TRUE(log.contains("External process did not exit gracefully, requesting forceful kill.\n"));
    EXPECT_TRUE(log.contains("Killing external process on shutdown request.\n"));
    // The forced kill is reported like a crash, with SIGKILL's number as the exit code.
    EXPECT_TRUE(
        log.contains("ERROR: External process crashed! Exit code: " + std::to_string(SIGKILL) + "\n"));
    expectCleanedUp(pid, names);
}

TEST(ExternalProcessIpc, ProgramIgnoringTheKillCodeIsKilled) {
    LogCapture log;
    TempDir folder;
    const fs::path report = folder.path() / "report";
    auto process = startPeer("ignore-kill", report);
    ASSERT_TRUE(process);
    const pid_t pid = programPid(report);
    EXPECT_TRUE(roundTrip(*process, pattern(10, 1)));
    // The program keeps serving after the exit request, so destroying the object must kill it.
    process->requestGracefulExit();
    EXPECT_TRUE(roundTrip(*process, pattern(10, 2))) << "still serving after the kill code";
    process.reset();
    EXPECT_TRUE(log.contains("Killing external process on shutdown request.\n"));
    EXPECT_TRUE(ipc_test::waitUntil([&] { return processGone(pid); }, 5s));
}

TEST(ExternalProcessIpc, GracefulExitOnRequest) {
    LogCapture log;
    TempDir folder;
    auto process = startPeer("echo", folder.path() / "report");
    ASSERT_TRUE(process);
    EXPECT_TRUE(roundTrip(*process, pattern(10, 1)));
    process->requestGracefulExit();
    // Exit on request, without destroying the object; the child's exit is observed while the
    // object lives.
    EXPECT_TRUE(ipc_test::waitUntil([&] { return process->hasChildProcessExited(); }, 5s));
    EXPECT_TRUE(log.contains("INFO: External process exited normally with code: 0\n"));
}

// Processes whose parent is `parent`.
int childrenOf(pid_t parent) {
    // Scans the numeric entries of /proc and reads each stat. A process that vanishes between
    // listing and opening is skipped when fopen fails.
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        char text[512] = {};
        FILE* stat = std::fopen((entry.path() / "stat").c_str(), "r");
        if (stat == nullptr)
            continue;
        const size_t got = std::fread(text, 1, sizeof text - 1, stat);
        std::fclose(stat);
        // pid (command) state ppid ...: the command may hold spaces and parentheses.
        const char* close = std::strrchr(text, ')');
        int ppid = 0;
        // Parsing starts after the last ')': for "12 (a) b) S 45 ..." it skips the state S and
        // reads 45 as the ppid.
        if (got > 0 && close != nullptr && std::sscanf(close + 1, " %*c %d", &ppid) == 1 && ppid == parent)
            ++count;
    }
    return count;
}

// Runs in a forked harness that adopts orphans (child subreaper): it forks a stand-in plugin that
// starts the program, kills the stand-in with SIGKILL and reaps what is left. Exit code 0 = clean.
int runOrphanHarness(const fs::path& report) {
    // As subreaper, orphaned descendants are reparented to this harness so waitpid(-1) can reap
    // them. PDEATHSIG makes the harness die if the test process dies first.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const pid_t plugin = fork();
    if (plugin == 0) {
        auto process = startPeer("spawn", report);
        if (!process) {
            _exit(1);
        }
        for (;;) {
            pause();
        }
    }
    const auto program = ipc_test::reportValue(report, "pid", 10s);
    // "child" is the pid of a process the program itself starts, so both the program and its child
    // must end.
    const auto grandchild = ipc_test::reportValue(report, "child", 10s);
    const auto names = channelNames(report);
    // The watchdog is forked once the program has started; a plugin killed before that has none.
    const bool watched = ipc_test::waitUntil([&] { return childrenOf(plugin) >= 2; }, 10s);
    kill(plugin, SIGKILL);
    if (!program || !grandchild || names.size() != 4 || !watched) {
        return 10;
    }
    std::set<pid_t> reaped;
    const bool allGone = ipc_test::waitUntil(
        [&] {
            for (;;) {
                // WNOHANG returns a pid for each dead child, 0 while some still live, and -1 with
                // ECHILD once none remain; only that last case ends the wait.
                const pid_t pid = waitpid(-1, nullptr, WNOHANG);
                if (pid > 0) {
                    reaped.insert(pid);
                    continue;
                }
                return pid < 0 && errno == ECHILD;
            }
        },
        10s);
    if (!allGone) {
        // On timeout the survivors are killed and their names unlinked, so the failed test leaves
        // nothing behind.
        kill(std::stoi(*program), SIGKILL);
        kill(std::stoi(*grandchild), SIGKILL);
        for (const auto& name : names) {
            shm_unlink(name.c_str());
        }
        return 11;
    }
    // Both must have been reaped here, meaning they were adopted by the harness and died.
    if (!reaped.contains(std::stoi(*program)) || !reaped.contains(std::stoi(*grandchild))) {
        return 12;
    }
    int result = 0;
    for (const auto& name : names) {
        if (ipc_test::shmExists(name)) {
            // A leftover object is removed and reported with code 13.
            shm_unlink(name.c_str());
            result = 13;
        }
    }
    return result;
}

TEST(ExternalProcessWatchdog, SigkillOfThePluginLeavesNoOrphanAndNoSharedMemory) {
    TempDir folder;
    // The harness runs in a fork so that the subreaper setting and waitpid(-1) do not touch the
    // test process; _exit skips the child's atexit handlers.
    const pid_t harness = fork();
    if (harness == 0) {
        _exit(runOrphanHarness(folder.path() / "report"));
    }
    ASSERT_GT(harness, 0);
    int status = 0;
    const bool ended =
        ipc_test::waitUntil([&] { return waitpid(harness, &status, WNOHANG) == harness; }, 40s);
    if (!ended) {
        // On timeout the harness is killed and reaped, so no zombie remains.
        kill(harness, SIGKILL);
        waitpid(harness, &status, 0);
    }
    ASSERT_TRUE(ended);
    ASSERT_TRUE(WIFEXITED(status));
    // 10: the program never reported or was never watched; 11: something outlived the plugin; 12: the program
    // or its child did not die; 13: a channel object was left in /dev/shm.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

class ExternalProcessTcp : public ::testing::Test {
protected:
    // Runs the peer as a TCP server that writes its port to a file. The caller owns the returned
    // program.
    std::unique_ptr<ipc_test::ChildProgram> startServer(const std::string& mode, uint16_t* port) {
        const fs::path portFile = folder.path() / ("port-" + mode);
        auto server = std::make_unique<ipc_test::ChildProgram>(
            IPC_TEST_PEER,
            std::vector<std::string>{"--tcp", "--port-file", portFile.string(), "--mode", mode});
        ipc_test::waitUntil([&] { return fs::exists(portFile); }, 5s);
        const std::string content = ipc_test::readFile(portFile);
        *port = content.empty() ? 0 : static_cast<uint16_t>(std::stoi(content));
        return server;
    }

    LogCapture log;
    TempDir folder;
};

TEST_F(ExternalProcessTcp, EchoesSmallAndLargeMessages) {
    uint16_t port = 0;
    auto server = startServer("echo", &port);
    ASSERT_NE(port, 0);
    auto process = ExternalProcess::create(port);
    ASSERT_TRUE(process);
    EXPECT_TRUE(process->isRunning());
    EXPECT_FALSE(process->hasChildProcessExited());
    // Nothing to read before the first send connects; the wait is bounded and quiet.
    EXPECT_FALSE(process->waitForOutput(20));
    EXPECT_FALSE(log.contains("connection to external process lost"));
    EXPECT_TRUE(roundTrip(*process, pattern(100, 1)));
    EXPECT_TRUE(roundTrip(*process, pattern(640 * 640 * 3 * 4, 2)));
    EXPECT_TRUE(roundTrip(*process, pattern(0, 3)));
    EXPECT_TRUE(roundTrip(*process, pattern(5000, 4)));
    process->requestGracefulExit();
    // Over TCP the exit request leaves the process reported as running.
    EXPECT_TRUE(process->isRunning());
}

TEST_F(ExternalProcessTcp, ClosedPortRefusesTheSend) {
    uint16_t port = 0;
    { auto server = startServer("echo", &port); }
    auto process = ExternalProcess::create(port);
    EXPECT_FALSE(process->sendMessage(pattern(10, 1)));
    EXPECT_TRUE(log.contains(
        "Warning! Could not connect to external process at port: " + std::to_string(port) + "\n"));
}

TEST_F(ExternalProcessTcp, LostConnectionIsReportedOnceAndTheNextSendReconnects) {
    uint16_t port = 0;
    auto server = startServer("close-after-first", &port);
    ASSERT_NE(port, 0);
    auto process = ExternalProcess::create(port);
    EXPECT_TRUE(roundTrip(*process, pattern(10, 1)));
    // The server has closed this connection; the send may still be buffered, the answer never comes.
    process->sendMessage(pattern(10, 2));
    EXPECT_FALSE(process->waitForOutput(2000));
    EXPECT_TRUE(log.contains("Warning! Failed to receive header from external process!\n"));
    EXPECT_FALSE(process->waitForOutput(20));
    EXPECT_FALSE(process->waitForOutput(20));
    const std::string text = log.text();
    const std::string lost = "Warning! TCP connection to external process lost.\n";
    ASSERT_NE(text.find(lost), std::string::npos);
    // Searching again from just past the first occurrence must find none.
    EXPECT_EQ(text.find(lost, text.find(lost) + 1), std::string::npos) << "reported once";
    EXPECT_TRUE(roundTrip(*process, pattern(10, 3)));
}

TEST_F(ExternalProcessTcp, HostileLengthIsNotReadAndTheConnectionIsDropped) {
    uint16_t port = 0;
    auto server = startServer("hostile-length", &port);
    ASSERT_NE(port, 0);
    auto process = ExternalProcess::create(port);
    // The server answers with a length header that is not read; the read error drops the
    // connection.
    EXPECT_TRUE(process->sendMessage(pattern(10, 1)));
    EXPECT_FALSE(process->waitForOutput(300));
    EXPECT_TRUE(log.contains("Warning! TCP read error from external process.\n"));
    // The next send opens a new connection and succeeds.
    EXPECT_TRUE(process->sendMessage(pattern(10, 2))) << "reconnects";
}

}  // namespace
