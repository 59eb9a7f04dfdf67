// Many cameras on one runtime: the reference runtime set to a fixed capacity (4 requests at once,
// 20 ms each: 200 inferences a second), 1, 4, 16 and 32 cameras at 10 frames a second, each showing
// people who walk in, cross a line and leave. Per camera count: inferences per second per camera
// (minimum, median, maximum), Jain's fairness index, the share of people reported within 3 s of
// appearing, and the share of crossings counted. Each count runs in a child process of its own (the
// plugin reads its configuration once per process). Ends with the figure lines.
#include <sys/wait.h>
#include <unistd.h>

#include <vektest/walking_run.h>
#include <algorithm>
#include <cstdio>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "vekbench/figure_line.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kPace = R"("delay_ms": 20, "parallel": 4, )";
constexpr double kFps = 10;
constexpr int kCameraCounts[] = {1, 4, 16, 32};

int failed(const std::string& why) {
    std::fprintf(stderr, "bench_scaling: %s\n", why.c_str());
    return 1;
}

void result(const std::string& key, double value) {
    std::printf("result %s %.6f\n", key.c_str(), value);
    std::fflush(stdout);
}

int measure(int cameras) {
    vektest::WalkingRun run(VEK_PLUGIN_PATH, VEK_REFERENCE_RUNTIME, kPace);
    if (const std::string error = run.start(); !error.empty())
        return failed(error);
    if (const std::string error = run.addCameras(cameras, kFps); !error.empty())
        return failed(error);
    if (!run.waitForAnswers(180s))
        return failed("a camera never got an answer");
    // Every camera has people in view and tracks under way before the window opens.
    std::this_thread::sleep_for(5s);
    const int64_t from = vekhost::wallClockUs();
    std::this_thread::sleep_for(cameras >= 16 ? 25s : 15s);
    const int64_t to = vekhost::wallClockUs();
    run.stop();
    const auto all = run.results(from, to);
    std::vector<double> rates;
    vektest::SceneScore total;
    for (const auto& camera : all) {
        rates.push_back(camera.answeredPerSecond);
        total.people += camera.score.people;
        total.peopleSeen += camera.score.peopleSeen;
        total.crossings += camera.score.crossings;
        total.crossingsCounted += camera.score.crossingsCounted;
    }
    std::sort(rates.begin(), rates.end());
    const double sum = std::accumulate(rates.begin(), rates.end(), 0.0);
    double squares = 0;
    for (double rate : rates)
        squares += rate * rate;
    const double mean = sum / static_cast<double>(rates.size());
    result("min", rates.front());
    result("median", rates[rates.size() / 2]);
    result("max", rates.back());
    result("total", sum);
    result("min_over_mean", mean > 0 ? rates.front() / mean : 0);
    result("jain", squares > 0 ? sum * sum / (static_cast<double>(rates.size()) * squares) : 0);
    result("people", static_cast<double>(total.people));
    result("track_recall",
           total.people > 0 ? static_cast<double>(total.peopleSeen) / static_cast<double>(total.people) : 0);
    result("crossings", static_cast<double>(total.crossings));
    result("crossings_recall", total.crossings > 0 ? static_cast<double>(total.crossingsCounted) /
                                                         static_cast<double>(total.crossings)
                                                   : 0);
    return 0;
}

// Runs this program for one camera count and reads its "result" lines.
std::map<std::string, double> runChild(const char* self, int cameras, bool& ok) {
    std::map<std::string, double> results;
    int out[2];
    ok = false;
    if (pipe(out) != 0)
        return results;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        const std::string count = std::to_string(cameras);
        execl(self, self, "--child", count.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(out[0], buffer, sizeof(buffer))) > 0;)
        text.append(buffer, static_cast<size_t>(got));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::istringstream lines(text);
    for (std::string word; lines >> word;) {
        if (word != "result")
            continue;
        std::string key;
        double value = 0;
        lines >> key >> value;
        results[key] = value;
    }
    return results;
}

void figure(const char* id, double value, const char* unit, double baseline) {
    vekbench::printFigure(id, value, baseline, {unit, 3});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "--child")
        return measure(std::atoi(argv[2]));

    std::map<int, std::map<std::string, double>> byCount;
    std::printf("Reference runtime at a fixed capacity (%s), cameras at %.0f fps\n", kPace, kFps);
    std::printf("%8s %10s %10s %10s %10s %8s %8s %12s %10s %14s\n", "cameras", "min/s", "median/s", "max/s",
                "total/s", "min/mean", "jain", "people", "recall", "crossings rec.");
    std::fflush(stdout);
    for (int cameras : kCameraCounts) {
        bool ok = false;
        auto results = runChild(argv[0], cameras, ok);
        if (!ok) {
            std::printf("%8d failed\n", cameras);
            continue;
        }
        std::printf("%8d %10.2f %10.2f %10.2f %10.1f %8.3f %8.3f %12.0f %10.3f %14.3f\n", cameras,
                    results["min"], results["median"], results["max"], results["total"],
                    results["min_over_mean"], results["jain"], results["people"], results["track_recall"],
                    results["crossings_recall"]);
        std::fflush(stdout);
        byCount[cameras] = std::move(results);
    }
    if (!byCount.count(32))
        return failed("the 32-camera run failed");
    auto& at32 = byCount[32];
    // Fairness against the same measure where capacity is not short; recall against one camera alone.
    const double fairBaseline = byCount.count(16) ? byCount[16]["min_over_mean"] : 1.0;
    const double jainBaseline = byCount.count(16) ? byCount[16]["jain"] : 1.0;
    const double recallBaseline = byCount.count(1) ? byCount[1]["track_recall"] : 0;
    const double crossingsBaseline = byCount.count(1) ? byCount[1]["crossings_recall"] : 0;
    std::printf("\n");
    figure("fair_share_min_ratio_32cam", at32["min_over_mean"], "ratio", fairBaseline);
    figure("fair_jain_32cam", at32["jain"], "index", jainBaseline);
    figure("track_recall_32cam", at32["track_recall"], "share", recallBaseline);
    figure("crossings_recall_32cam", at32["crossings_recall"], "share", crossingsBaseline);
    return 0;
}
