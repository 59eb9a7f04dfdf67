// Many cameras on one runtime: the reference runtime set to a fixed capacity (4 requests at once,
// 20 ms each: 200 inferences a second), cameras at 10 frames a second.
//
// First 1, 4, 16 and 32 cameras, each showing people who walk in, cross a line and leave. Per camera
// count: inferences per second per camera (minimum, median, maximum), Jain's fairness index, the
// share of people reported within 3 s of appearing, and the share of crossings counted.
//
// Then cameras showing still pictures (vektest/still_site.h), where each inference of a stage yields a
// category event of the stage's own class:
//  - 32 cameras, each with two root stages whose models share the capacity (one device of the
//    reference runtime): inferences per second per camera and stage, and the least over the mean;
//  - 32 cameras, each with a stage per person on the crop of each person its detector finds, camera
//    i showing 3 + i % 6 people: inferences (detector and per-person) per second per camera;
//  - 16 cameras, the first of them with an objects postprocessor that answers each request after
//    2 s, or that takes the first request and never reads again: the other cameras' inferences per
//    second against the same cameras' with no postprocessor.
//
// Each run is a child process of its own (the plugin reads its configuration once per process).
// Ends with the figure lines.
#include <sys/wait.h>
#include <unistd.h>

#include <vektest/walking_run.h>
#include <algorithm>
#include <cstdio>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <vektest/still_run.h>
#include "vekbench/figure_line.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kPace = R"("delay_ms": 20, "parallel": 4, )";
constexpr double kFps = 10;
constexpr int kCameraCounts[] = {1, 4, 16, 32};
// The same capacity for all models of a run together: models naming one device share its servers.
constexpr const char* kSharedPace = R"("delay_ms": 20, "parallel": 4, "device": "accelerator", )";

int failed(const std::string& why) {
    std::fprintf(stderr, "bench_scaling: %s\n", why.c_str());
    return 1;
}

void result(const std::string& key, double value) {
    std::printf("result %s %.6f\n", key.c_str(), value);
    std::fflush(stdout);
}

// The spread of per-camera (or per-stage) rates.
void reportShares(std::vector<double> rates) {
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
    reportShares(rates);
    result("people", static_cast<double>(total.people));
    result("track_recall",
           total.people > 0 ? static_cast<double>(total.peopleSeen) / static_cast<double>(total.people) : 0);
    result("crossings", static_cast<double>(total.crossings));
    result("crossings_recall", total.crossings > 0 ? static_cast<double>(total.crossingsCounted) /
                                                         static_cast<double>(total.crossings)
                                                   : 0);
    return 0;
}

// Events of `category` per second of the window [fromUs, toUs); with `perFrame`, one at most per
// frame (a root stage infers a frame once).
double categoryRate(const vektest::CategoryEvents& events, const std::string& camera,
                    const std::string& category, int64_t fromUs, int64_t toUs, bool perFrame) {
    const auto ofCamera = events.find(camera);
    if (ofCamera == events.end() || !ofCamera->second.count(category))
        return 0;
    std::set<int64_t> frames;
    size_t counted = 0;
    for (int64_t at : ofCamera->second.at(category))
        if (at >= fromUs && at < toUs)
            counted += perFrame ? (frames.insert(at).second ? 1 : 0) : 1;
    return static_cast<double>(counted) / (static_cast<double>(toUs - fromUs) / 1e6);
}

// Starts the run with its site written and its cameras fed, waits until `answering` cameras answered
// and their tracks settled, and returns the window [from, to) of the wall clock it then waits through.
std::string runWindow(vektest::StillRun& run, int cameras, const std::string& rootModel, const auto& boxesOf,
                      const std::vector<int>& answering, std::chrono::seconds window, int64_t& fromUs,
                      int64_t& toUs) {
    if (std::string error = run.start(); !error.empty())
        return error;
    if (std::string error = run.addCameras(cameras, kFps, rootModel, boxesOf); !error.empty())
        return error;
    if (!run.waitForAnswers(answering, 180s))
        return "a camera never got an answer";
    std::this_thread::sleep_for(5s);
    fromUs = vekhost::wallClockUs();
    std::this_thread::sleep_for(window);
    toUs = vekhost::wallClockUs();
    run.stop();
    return {};
}

std::vector<int> allCameras(int count) {
    std::vector<int> all(static_cast<size_t>(count));
    std::iota(all.begin(), all.end(), 0);
    return all;
}

// Two root stages per camera, people and vehicles, on one device: each (camera, stage)'s inferences.
int measureTwoRoots() {
    constexpr int kCameras = 32;
    vektest::StillRun run(VEK_PLUGIN_PATH, VEK_REFERENCE_RUNTIME);
    for (const char* stage : {"people", "vehicles"})
        vektest::writeStillModel(run.sitePath(), std::string("bench-") + stage, stage, false, kSharedPace);
    vektest::writeStillPipeline(
        run.sitePath(), "default", "two-roots", {"bench-people", "bench-vehicles"},
        vektest::pipelineNode("bench-people") + ", " + vektest::pipelineNode("bench-vehicles"));
    int64_t from = 0, to = 0;
    const auto noBoxes = [](int) { return 0; };
    if (std::string error =
            runWindow(run, kCameras, "bench-people", noBoxes, allCameras(kCameras), 25s, from, to);
        !error.empty())
        return failed(error);
    const auto events = run.categoryEvents();
    std::vector<double> rates;
    for (int camera = 0; camera < kCameras; ++camera)
        for (const char* stage : {"people", "vehicles"})
            rates.push_back(categoryRate(events, run.cameraId(camera), stage, from, to, true));
    reportShares(rates);
    return 0;
}

// A stage per person on the crops of a detector's people; camera i shows 3 + i % 6 people. Units per
// camera: the detector's inferences and the per-person stage's, each a category event of its own
// class; a per-person inference carries the timestamp of its frame.
int measureChildren() {
    constexpr int kCameras = 32;
    const auto peopleOf = [](int camera) { return 3 + camera % 6; };
    vektest::StillRun run(VEK_PLUGIN_PATH, VEK_REFERENCE_RUNTIME);
    vektest::writeStillModel(run.sitePath(), "bench-detector", "frame", true, kSharedPace);
    vektest::writeStillModel(run.sitePath(), "bench-classifier", "crop", false, kSharedPace);
    vektest::writeStillPipeline(
        run.sitePath(), "default", "per-person", {"bench-detector", "bench-classifier"},
        vektest::pipelineNode("bench-detector", "", vektest::perPersonNode("bench-classifier")));
    int64_t from = 0, to = 0;
    if (std::string error =
            runWindow(run, kCameras, "bench-detector", peopleOf, allCameras(kCameras), 25s, from, to);
        !error.empty())
        return failed(error);
    const auto events = run.categoryEvents();
    std::vector<double> units;
    double frames = 0, crops = 0, cropsExpected = 0;
    for (int camera = 0; camera < kCameras; ++camera) {
        const double framesPerSecond = categoryRate(events, run.cameraId(camera), "frame", from, to, true);
        const double cropsPerSecond = categoryRate(events, run.cameraId(camera), "crop", from, to, false);
        units.push_back(framesPerSecond + cropsPerSecond);
        frames += framesPerSecond;
        crops += cropsPerSecond;
        cropsExpected += framesPerSecond * peopleOf(camera);
    }
    reportShares(units);
    result("frames", frames);
    result("crops", crops);
    // Crops inferred per person in the inferred frames: below 1 when people were held back or their
    // crops not inferred.
    result("crop_coverage", cropsExpected > 0 ? crops / cropsExpected : 0);
    return 0;
}

// 16 cameras, the first with its own pipeline, the same detector with the objects postprocessor
// `held` ("slow", "stuck", or "none" for none): the others' inferences per second.
int measureHeldPostprocessor(const std::string& held) {
    constexpr int kCameras = 16;
    vektest::StillRun run(VEK_PLUGIN_PATH, VEK_REFERENCE_RUNTIME);
    vektest::writeStillModel(run.sitePath(), "bench-detector", "frame", true, kSharedPace);
    vektest::writeStillPipeline(run.sitePath(), "default", "detector", {"bench-detector"},
                                vektest::pipelineNode("bench-detector"));
    const bool withProgram = held != "none";
    vektest::writeStillPipeline(
        run.sitePath(), run.cameraId(0), "held", {"bench-detector"},
        vektest::pipelineNode("bench-detector", withProgram ? R"(, "Postprocessor": ")" + held + "\"" : ""));
    // Waited for longer than the slow program takes, so that its answers are used.
    if (withProgram)
        vektest::writeText(run.workDir() / "postprocessors" / "external_postprocessors.json",
                           R"([{"Name": ")" + held +
                               R"(", "Command": ")" VEK_HELD_POSTPROCESSOR R"(", "TimeoutMs": 3000}])");
    std::vector<int> others = allCameras(kCameras);
    others.erase(others.begin());
    int64_t from = 0, to = 0;
    if (std::string error = runWindow(
            run, kCameras, "bench-detector", [](int) { return 1; }, others, 20s, from, to);
        !error.empty())
        return failed(error);
    const auto events = run.categoryEvents();
    double sum = 0, least = 1e9;
    for (int camera : others) {
        const double rate = categoryRate(events, run.cameraId(camera), "frame", from, to, true);
        sum += rate;
        least = std::min(least, rate);
    }
    result("others_mean", sum / static_cast<double>(others.size()));
    result("others_min", least);
    result("held", categoryRate(events, run.cameraId(0), "frame", from, to, true));
    return 0;
}

// Runs this program with `arguments` after "--child" and reads its "result" lines.
std::map<std::string, double> runChild(const char* self, const std::vector<std::string>& arguments,
                                       bool& ok) {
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
        std::vector<char*> argv{const_cast<char*>(self), const_cast<char*>("--child")};
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(self, argv.data());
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

// Runs the child and prints its failure in place of a table row.
std::optional<std::map<std::string, double>> runRow(const char* self,
                                                    const std::vector<std::string>& arguments,
                                                    const char* row) {
    bool ok = false;
    auto results = runChild(self, arguments, ok);
    if (ok)
        return results;
    std::printf("%-40s failed\n", row);
    std::fflush(stdout);
    return std::nullopt;
}

void printSharesRow(const char* row, std::map<std::string, double>& results) {
    std::printf("%-40s %10.2f %10.2f %10.2f %10.1f %8.3f %8.3f\n", row, results["min"], results["median"],
                results["max"], results["total"], results["min_over_mean"], results["jain"]);
    std::fflush(stdout);
}

int childMain(int argc, char** argv) {
    const std::string mode = argv[2];
    if (mode == "two-roots")
        return measureTwoRoots();
    if (mode == "children")
        return measureChildren();
    if (mode == "postprocessor" && argc > 3)
        return measureHeldPostprocessor(argv[3]);
    return measure(std::atoi(argv[2]));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "--child")
        return childMain(argc, argv);

    std::map<int, std::map<std::string, double>> byCount;
    std::printf("Reference runtime at a fixed capacity (%s), cameras at %.0f fps\n", kPace, kFps);
    std::printf("%8s %10s %10s %10s %10s %8s %8s %12s %10s %14s\n", "cameras", "min/s", "median/s", "max/s",
                "total/s", "min/mean", "jain", "people", "recall", "crossings rec.");
    std::fflush(stdout);
    for (int cameras : kCameraCounts) {
        bool ok = false;
        auto results = runChild(argv[0], {std::to_string(cameras)}, ok);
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

    std::printf("\nStill pictures, all models on one device of that capacity (%s)\n", kSharedPace);
    std::printf("%-40s %10s %10s %10s %10s %8s %8s\n", "inferences per second of", "min/s", "median/s",
                "max/s", "total/s", "min/mean", "jain");
    auto twoRoots = runRow(argv[0], {"two-roots"}, "32 cameras x 2 root stages");
    if (twoRoots)
        printSharesRow("32 cameras x 2 root stages", *twoRoots);
    auto children = runRow(argv[0], {"children"}, "32 cameras, 3-8 people, stage per person");
    if (children) {
        printSharesRow("32 cameras, 3-8 people, stage per person", *children);
        std::printf("%-40s %10.1f frames/s, %.1f crops/s, %.3f of the people's crops in those frames\n", "",
                    (*children)["frames"], (*children)["crops"], (*children)["crop_coverage"]);
    }

    std::printf("\n%-40s %14s %14s %14s\n", "16 cameras, camera 1's postprocessor", "others mean/s",
                "others min/s", "camera 1/s");
    std::map<std::string, std::map<std::string, double>> byProgram;
    for (const char* held : {"none", "slow", "stuck"}) {
        const std::string row = std::string(held) + (std::string(held) == "slow"    ? " (answers after 2 s)"
                                                     : std::string(held) == "stuck" ? " (stops reading)"
                                                                                    : "");
        auto results = runRow(argv[0], {"postprocessor", held}, row.c_str());
        if (!results)
            continue;
        std::printf("%-40s %14.2f %14.2f %14.2f\n", row.c_str(), (*results)["others_mean"],
                    (*results)["others_min"], (*results)["held"]);
        std::fflush(stdout);
        byProgram[held] = std::move(*results);
    }

    std::printf("\n");
    if (byCount.count(32)) {
        auto& at32 = byCount[32];
        // Fairness against the same measure where capacity is not short; recall against one camera alone.
        const double fairBaseline = byCount.count(16) ? byCount[16]["min_over_mean"] : 1.0;
        const double jainBaseline = byCount.count(16) ? byCount[16]["jain"] : 1.0;
        const double recallBaseline = byCount.count(1) ? byCount[1]["track_recall"] : 0;
        const double crossingsBaseline = byCount.count(1) ? byCount[1]["crossings_recall"] : 0;
        figure("fair_share_min_ratio_32cam", at32["min_over_mean"], "ratio", fairBaseline);
        figure("fair_jain_32cam", at32["jain"], "index", jainBaseline);
        figure("track_recall_32cam", at32["track_recall"], "share", recallBaseline);
        figure("crossings_recall_32cam", at32["crossings_recall"], "share", crossingsBaseline);
    }
    // Against the same 32 cameras with a single root stage each: what a fair share of one stage per
    // camera comes to on this machine; 1 without that run.
    const double oneStageBaseline = byCount.count(32) ? byCount[32]["min_over_mean"] : 1.0;
    if (twoRoots)
        figure("fair_share_min_ratio_32cam_2roots", (*twoRoots)["min_over_mean"], "ratio", oneStageBaseline);
    if (children)
        figure("fair_share_min_ratio_32cam_children", (*children)["min_over_mean"], "ratio",
               oneStageBaseline);
    // The run without a program is the measure's denominator, so its own ratio, the baseline, is 1; the
    // rates themselves follow as info lines against that run's.
    if (byProgram.count("none") && byProgram["none"]["others_mean"] > 0) {
        const double unheld = byProgram["none"]["others_mean"];
        for (const auto& [held, id] : {std::pair{"slow", "others_rate_with_slow_postprocessor"},
                                       std::pair{"stuck", "others_rate_with_stuck_postprocessor"}}) {
            if (!byProgram.count(held))
                continue;
            const double rate = byProgram[held]["others_mean"];
            figure(id, rate / unheld, "ratio", 1.0);
            vekbench::printInfo(std::string(id) + "_per_camera", rate, unheld, {"/s", 3});
        }
    }
    if (!byCount.count(32))
        return failed("the 32-camera run failed");
    return 0;
}
