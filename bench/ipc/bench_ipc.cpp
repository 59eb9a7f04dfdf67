// Round trip of a request and its echoed answer through ExternalProcess, over the shared-memory channel
// and over TCP loopback, against a plain memcpy of the same bytes; ends with the figure lines.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "corvane/vekai_external_process.h"
#include "vekbench/figure_line.h"
#include "vekbench/recording_reporter.h"

namespace {

// Times a request's trip to an echo program through ExternalProcess and back, over the
// shared-memory channel at two sizes and over TCP loopback at the tensor size, with a memcpy of
// each size as the reference. EchoRig's reader thread passes each answer's length to the timing
// thread through a semaphore. TcpEchoServer forks the echo program and reads its port from a file.
// main then prints one figure line for each pair of mean times.
constexpr size_t kSmall = 1024;
// 640 x 640 x 3 four-byte floats come to 4,915,200 bytes, the 4.9 MB of the figure names.
constexpr size_t kTensor = 640 * 640 * 3 * sizeof(float);
constexpr auto kAnswerTimeout = std::chrono::seconds(5);

// Byte i is the low byte of i * 131 + 7, so bytes 0, 1 and 2 hold 7, 138 and 13.
std::vector<uint8_t> message(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    return bytes;
}

// An echo program behind ExternalProcess with a reader thread that takes answers off the transport,
// as the plugin's dispatch does.
class EchoRig {
public:
    // Without a process no reader starts, and roundTrip fails at once.
    explicit EchoRig(std::unique_ptr<ExternalProcess> started) : process(std::move(started)) {
        if (process) {
            reader = std::jthread([this](std::stop_token stop) { readAnswers(stop); });
        }
    }

    ~EchoRig() {
        // Emptying the jthread requests stop and joins the reader before the process is destroyed;
        // the reader sees the stop once its pending waitForOutput returns.
        reader = {};
        process.reset();
    }

    // Sends and waits for the whole answer; false when either side fails or the answer is late.
    bool roundTrip(const std::vector<uint8_t>& request) {
        if (!process || !process->sendMessage(request)) {
            return false;
        }
        // The length check rejects an answer of any other size.
        return answered.try_acquire_for(kAnswerTimeout) && answerLength.load() == request.size();
    }

    // The program needs a moment to announce readiness; the first sends may be refused.
    bool warmUp(const std::vector<uint8_t>& request) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            if (roundTrip(request)) {
                return true;
            }
        }
        return false;
    }

private:
    void readAnswers(const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            if (const auto answer = process->waitForOutput(100)) {
                // The length is stored before release, so the acquire in roundTrip reads this
                // answer's length.
                answerLength.store(answer->size());
                process->finishOutput();
                answered.release();
            }
        }
    }

    std::unique_ptr<ExternalProcess> process;
    std::binary_semaphore answered{0};
    std::atomic<size_t> answerLength{0};
    std::jthread reader;
};

// The echo program serving TCP on a free port, stopped with the process.
class TcpEchoServer {
public:
    TcpEchoServer() {
        // The file is named by pid so that parallel runs use different files, and a leftover file
        // is removed so an old port is never read.
        portFile = std::filesystem::temp_directory_path() / ("bench_ipc_port_" + std::to_string(getpid()));
        std::filesystem::remove(portFile);
        const pid_t parent = getpid();
        child = fork();
        if (child == 0) {
            // The echo program is killed if the benchmark dies; the getppid check covers a parent
            // that died before prctl.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) {
                _exit(1);
            }
            execl(IPC_ECHO_PEER, IPC_ECHO_PEER, "--tcp", portFile.c_str(), nullptr);
            _exit(127);
        }
        // Polls every 10 ms for 5 s. Only a trailing newline marks a whole port, so half-written
        // digits are never parsed, and port stays 0 on timeout.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream file(portFile);
            std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            if (!text.empty() && text.back() == '\n') {
                port = static_cast<uint16_t>(std::stoi(text));
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    ~TcpEchoServer() {
        if (child > 0) {
            // waitpid reaps the killed child; after a failed fork, child stays -1 and nothing is
            // signalled.
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove(portFile, ignored);
    }

    uint16_t port = 0;

private:
    std::filesystem::path portFile;
    pid_t child = -1;
};

void runRoundTrips(benchmark::State& state, EchoRig& rig) {
    const auto request = message(static_cast<size_t>(state.range(0)));
    // The warm-up sits outside the timed loop, so refusals during start-up are not measured.
    if (!rig.warmUp(request)) {
        state.SkipWithError("the echo program does not answer");
        return;
    }
    for (auto _ : state) {
        if (!rig.roundTrip(request)) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    // Doubled because the echo returns as many bytes as were sent: 1000 iterations of 1024 bytes
    // record 2,048,000.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}

void BM_IpcRoundTrip(benchmark::State& state) {
    EchoRig rig(ExternalProcess::create(IPC_ECHO_PEER, {}, {}, {}));
    runRoundTrips(state, rig);
}
BENCHMARK(BM_IpcRoundTrip)->Arg(kSmall)->Arg(kTensor)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_TcpRoundTrip(benchmark::State& state) {
    // Declared before rig, so it is destroyed after it: the process closes before its server is
    // killed.
    TcpEchoServer server;
    if (server.port == 0) {
        state.SkipWithError("the TCP echo program did not start");
        return;
    }
    EchoRig rig(ExternalProcess::create(server.port));
    runRoundTrips(state, rig);
}
BENCHMARK(BM_TcpRoundTrip)->Arg(kTensor)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Memcpy(benchmark::State& state) {
    const auto source = message(static_cast<size_t>(state.range(0)));
    std::vector<uint8_t> target(source.size());
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), source.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Memcpy)->Arg(kSmall)->Arg(kTensor)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Rebuilds a one-argument run's name, such as BM_Memcpy/1024, to look up its time.
std::string name(const char* benchmark, size_t size) {
    return std::string(benchmark) + "/" + std::to_string(size);
}

constexpr vekbench::FigureFormat kMicroseconds{"us", 3};

}  // namespace

int main(int argc, char** argv) {
    vekbench::RecordingReporter reporter(vekbench::kMean, vekbench::Clock::Real, benchmark::kMicrosecond);
    if (!vekbench::runBenchmarks(argc, argv, reporter)) {
        return 1;
    }

    const vekbench::RecordingReporter& r = reporter;
    std::printf("\n");
    vekbench::printFigure("ipc_rtt_1k_us", r.time(name("BM_IpcRoundTrip", kSmall)),
                          r.time(name("BM_Memcpy", kSmall)), kMicroseconds);
    vekbench::printFigure("ipc_rtt_4_9mb", r.time(name("BM_IpcRoundTrip", kTensor)),
                          r.time(name("BM_Memcpy", kTensor)), kMicroseconds);
    vekbench::printFigure("tcp_rtt_4_9mb", r.time(name("BM_TcpRoundTrip", kTensor)),
                          r.time(name("BM_Memcpy", kTensor)), kMicroseconds);
    return 0;
}
