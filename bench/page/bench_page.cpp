// The time the host's web page takes to answer a camera list request while 200 connections sit open
// without sending anything (another program on the machine, or a browser's unused connections),
// against the same request with none open.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <vekhost/web_page.h>
#include <cstdio>
#include <memory>
#include <vector>

#include "vekbench/figure_line.h"
#include "vekbench/recording_reporter.h"

namespace {

// Two cameras with nothing to show but their tiles: the request costs the server, not the backend.
class TilesBackend : public vekhost::WebBackend {
public:
    // Measures how long the host's web page server takes to answer GET /api/cameras with no idle
    // connections and with 200 open ones, then prints a figure from the two medians. The backend
    // fills in only two camera tiles and returns empty or default values for every other call.
    // main starts the server and parses its port into the globals that BM_PageRequest reads. It
    // registers the two runs and reads their times back by name. The benchmark opens the idle
    // sockets first and then times one new client request per iteration.
    int cameraCount() override { return 2; }
    std::vector<vekhost::CameraTile> cameras() override {
        std::vector<vekhost::CameraTile> tiles(2);
        for (size_t camera = 0; camera < tiles.size(); ++camera) {
            tiles[camera].id = "camera-" + std::to_string(camera);
            tiles[camera].name = "Camera " + std::to_string(camera + 1);
            tiles[camera].framesIn = 1000;
        }
        return tiles;
    }
    std::optional<vekhost::CameraPicture> picture(int) override { return std::nullopt; }
    std::shared_ptr<const vekhost::VideoFrame> frameAt(int, int64_t) override { return nullptr; }
    std::optional<vekhost::CrossingLine> crossingLine(int) override { return std::nullopt; }
    std::vector<vekhost::LoggedEvent> events(int, int64_t) override { return {}; }
    std::shared_ptr<const vekhost::VideoFrame> eventCrop(int, int64_t) override { return nullptr; }
    std::vector<vekhost::CounterSample> counters(int) override { return {}; }
    vekhost::Outcome<vekhost::DeviceSettingsPage> settings(int) override {
        return vekhost::DeviceSettingsPage{};
    }
    vekhost::Outcome<vekhost::DeviceSettingsPage> press(int, const std::string&) override {
        return vekhost::DeviceSettingsPage{};
    }
    vekhost::Outcome<vekhost::DeviceSettingsPage> apply(int, const vekhost::SettingValues&) override {
        return vekhost::DeviceSettingsPage{};
    }
};

// Shared with BM_PageRequest: main must start server and set port before any benchmark runs.
TilesBackend backend;
std::unique_ptr<vekhost::WebServer> server;
int port = 0;

// A failed socket returns its -1 unchanged, and a failed connect closes the socket and returns -1,
// so callers keep only fd >= 0.
int openIdleConnection() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// range(0): connections held open without a request while the page is asked.
void BM_PageRequest(benchmark::State& state) {
    // The idle connections are opened and left silent before timing, so only the request is
    // measured while they are held.
    std::vector<int> idle;
    for (int i = 0; i < state.range(0); ++i)
        if (const int fd = openIdleConnection(); fd >= 0)
            idle.push_back(fd);
    // Opening fewer connections than asked marks the run as failed; the ones that did open are
    // still closed below.
    if (static_cast<int64_t>(idle.size()) != state.range(0))
        state.SkipWithError("cannot open the idle connections");
    for (auto _ : state) {
        // A new client per iteration, so each timing includes the connect; the 30 s read timeout
        // lets a slow answer count as time rather than fail.
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(30, 0);
        const auto answer = client.Get("/api/cameras");
        if (!answer || answer->status != 200) {
            state.SkipWithError("the page did not answer");
            break;
        }
        benchmark::DoNotOptimize(answer->body.data());
    }
    for (const int fd : idle)
        ::close(fd);
}

constexpr vekbench::FigureFormat kMilliseconds{"ms", 2};

}  // namespace

int main(int argc, char** argv) {
    auto started = vekhost::WebServer::start(backend, 0);
    if (!started) {
        std::fprintf(stderr, "bench_page: %s\n", started.error().c_str());
        return 1;
    }
    server = std::move(started.value());
    port = std::stoi(server->address().substr(std::string("http://127.0.0.1:").size()));
    // Args 0 and 200 name the runs BM_PageRequest/0 and BM_PageRequest/200, which the figure below
    // looks up.
    vekbench::registerRepeatedForFastest("BM_PageRequest", BM_PageRequest)
        ->Unit(benchmark::kMillisecond)
        ->Arg(0)
        ->Arg(200);
    vekbench::RecordingReporter reporter(vekbench::kMedian, vekbench::Clock::Real, benchmark::kMillisecond);
    if (!vekbench::runBenchmarks(argc, argv, reporter))
        return 1;
    // Goal: at most 100 ms with 200 idle connections open.
    vekbench::printFigure("page_latency_idle200_ms", reporter.time("BM_PageRequest/200"),
                          reporter.time("BM_PageRequest/0"), kMilliseconds);
    server.reset();
    return 0;
}
