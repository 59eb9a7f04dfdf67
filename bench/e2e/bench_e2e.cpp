// End-to-end frames per second per camera: two cameras on vtest.avi at the file's pace (10 fps), the
// plugin set up from the local cloud as in the demo (runtime download, model
// download and decryption, NanoDet, tracking, line crossing). Each measurement runs in a child process
// of its own so that its peak memory is its own:
//   - the baseline: NanoDet through the CPU runtime library alone, one inference at a time (time per
//     inference) and one request per camera in flight (the rate the cameras share);
//   - the plugin on the CPU runtime;
//   - the plugin on the reference runtime, whose answer costs nothing, so what is left is the plugin.
// The plugin's profiling timers split a frame into preprocessing, inference, decoding and
// postprocessing. Ends with the figure lines.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vekhost/video_file_source.h>
#include <vektest/host_site.h>
#include <vektest/wait.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane/vekai_runtime.h"
#include "timer_log.h"
#include "vekbench/figure_line.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const fs::path kCache = VEK_DEPS_CACHE;
const fs::path kModel = kCache / "nanodet-m-416" / "nanodet-m-416.onnx";
const fs::path kVideo = kCache / "video" / "vtest.avi";
const fs::path kSource = VEK_SOURCE_DIR;
constexpr int kCameras = 2;
constexpr auto kMeasured = 20s;
constexpr int kBaselineInferences = 30;
constexpr const char* kCrossingLine = R"({"figure":{"points":[[0.5,0.05],[0.5,0.95]]}})";

// A scratch folder removed with the object.
struct Scratch {
    explicit Scratch(const std::string& tag) {
        std::string pattern = (fs::temp_directory_path() / (tag + "-XXXXXX")).string();
        if (mkdtemp(pattern.data()))
            path = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

void result(const std::string& key, double value) {
    std::printf("result %s %.6f\n", key.c_str(), value);
    std::fflush(stdout);
}

int failed(const std::string& why) {
    std::fprintf(stderr, "bench_e2e: %s\n", why.c_str());
    return 1;
}

// The baseline: NanoDet through the CPU runtime library as the plugin loads it, nothing else.
int runtimeAlone() {
    Scratch folder("vek-bench-e2e-runtime");
    const std::string unpack =
        "tar -xzf '" + std::string(VEK_CPU_RUNTIME_PACKAGE) + "' -C '" + folder.path.string() + "'";
    if (folder.path.empty() || std::system(unpack.c_str()) != 0)
        return failed("cannot unpack the CPU runtime package");
    VekaiRuntime runtime((folder.path / "libRuntimeLibrary.so").string());
    Config config{0, nullptr, nullptr};
    ModelConfig model{};
    const std::string path = kModel.string();
    model.path = path.c_str();
    if (!runtime.isLoaded() || runtime.init(config) != 0 || runtime.loadModels(1, &model) != 0)
        return failed("the CPU runtime could not load NanoDet");
    std::vector<float> input(3 * 416 * 416);
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<float>((i * 2654435761u) % 1000) / 500.0f - 1.0f;
    const auto enqueue = [&](int32_t id) {
        TensorsPtr set = allocate_tensors(id, 1);
        const int32_t shape[] = {1, 3, 416, 416};
        fill_tensor(set->tensors[0], "images", TENSOR_TYPE_FLOAT32, shape, input.data(),
                    input.size() * sizeof(float));
        if (runtime.enqueueInput(0, set.get()) != 0)
            return false;
        (void)set.release();
        return true;
    };
    const auto retrieve = [&] {
        int modelIndex = 0;
        Tensors* output = nullptr;
        const bool ok = runtime.retrieveOutput(&modelIndex, &output, 60000) == 0 && output != nullptr;
        TensorsDeleter()(output);
        return ok;
    };
    // Rounds of IN_FLIGHT requests enqueued together, as many cameras would; the seconds taken.
    const auto rounds = [&](int inFlight, int count) -> std::optional<double> {
        const auto start = Clock::now();
        for (int round = 0; round < count; ++round) {
            for (int i = 0; i < inFlight; ++i)
                if (!enqueue(round * inFlight + i))
                    return std::nullopt;
            for (int i = 0; i < inFlight; ++i)
                if (!retrieve())
                    return std::nullopt;
        }
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    if (!rounds(1, 1))
        return failed("inference failed");
    const auto single = rounds(1, kBaselineInferences);
    const auto together = rounds(kCameras, kBaselineInferences / kCameras);
    if (!single || !together)
        return failed("inference failed");
    result("inference_ms", *single * 1000.0 / kBaselineInferences);
    result("throughput_fps", (kBaselineInferences / kCameras) * kCameras / *together);
    runtime.cleanup();
    return 0;
}

// A reference runtime "model": NanoDet's output (box centre and size, then 80 class scores, each
// over 3549 anchors) finding one person in the middle of the picture.
std::string scriptedNanoDet() {
    constexpr int kAnchors = 3549;
    std::vector<float> output(84 * kAnchors, 0.0f);
    const float person[] = {208, 208, 100, 200, 0.9f};
    for (int channel = 0; channel < 5; ++channel)
        output[static_cast<size_t>(channel) * kAnchors] = person[channel];
    std::string values;
    values.reserve(output.size() * 2);
    for (size_t i = 0; i < output.size(); ++i) {
        if (i > 0)
            values += ',';
        values += output[i] == 0 ? std::string("0") : std::to_string(output[i]);
    }
    return R"({"outputs":[{"name":"output0","type":1,"shape":[1,84,3549],"values":[)" + values + "]}]}";
}

using vektest::waitFor;

std::string pageOf(const vekhost::PluginHost& host, int camera) {
    auto page = host.deviceSettings(camera);
    return page ? page->model : std::string();
}

int plugin(bool reference) {
    Scratch site("vek-bench-e2e-site");
    vektest::copyDemoSite(kSource, site.path);
    const fs::path modelFile = site.path / "models/nanodet-m-416/nanodet-m-416.onnx";
    if (reference)
        std::ofstream(modelFile) << scriptedNanoDet();
    else
        fs::copy_file(kModel, modelFile);
    vektest::HostSite run({.tag = "vek-bench-e2e",
                           .pluginPath = VEK_PLUGIN_PATH,
                           .systemId = "bench-site",
                           .token = "bench-token",
                           .serverId = "6a1b2c3d-0000-4000-8000-0000000be2e0",
                           .configLines = "logToFile=true\nlogVerbosityLevel=1\nenableProfiling=true\n",
                           .recordPackets = false});
    if (auto error =
            run.installRuntimePackage(reference ? VEK_REFERENCE_RUNTIME_PACKAGE : VEK_CPU_RUNTIME_PACKAGE);
        !error.empty())
        return failed(error);
    const fs::path workDir = run.workDir();
    fs::copy_file(kSource / "samples/demo/raw_postprocessing.json", workDir / "raw_postprocessing.json");
    if (auto error = run.start(site.path, kCameras); !error.empty())
        return failed(error);
    auto& host = *run.host;
    const std::vector<int>& cameras = run.cameras;

    // Where the machine offers several runtimes the choice is the user's, as in the demo.
    const bool ready = waitFor(
        180s,
        [&] {
            const std::string page = pageOf(host, cameras[0]);
            if (page.find("\"libraryChoice_Generic CPU\"") != std::string::npos)
                (void)host.pressDeviceButton(cameras[0], "libraryChoice_Generic CPU");
            for (int camera : cameras)
                if (pageOf(host, camera).find("deviceActiveSwitch") == std::string::npos)
                    return false;
            return true;
        },
        200ms);
    if (!ready) {
        host.release();
        return failed("the devices never showed their pipeline: " + pageOf(host, cameras[0]));
    }
    for (int camera : cameras) {
        vekhost::SettingValues values;
        if (const std::string line = vektest::lineSettingName(pageOf(host, camera)); !line.empty())
            values[line] = kCrossingLine;
        if (auto error = run.activate(camera, values); !error.empty())
            return failed(error);
    }

    std::vector<std::unique_ptr<vekhost::VideoFileSource>> videos;
    for (size_t i = 0; i < cameras.size(); ++i) {
        auto video = vekhost::VideoFileSource::open(kVideo, true);
        if (!video)
            return failed(video.error());
        videos.push_back(std::move(video.value()));
    }
    for (size_t i = 0; i < cameras.size(); ++i)
        run.feed(cameras[i], std::move(videos[i]), vekhost::Pace{vekhost::Pace::Mode::filePace, 0});
    const auto answered = [&] {
        int64_t total = 0;
        for (int camera : cameras)
            total += run.recorder->statistics(camera).objectPackets;
        return total;
    };
    // The model arrives and loads after activation: measured from the first answers on.
    const bool warm = waitFor(180s, [&] {
        for (int camera : cameras)
            if (run.recorder->statistics(camera).objectPackets < 5)
                return false;
        return true;
    });
    if (!warm) {
        run.stopFeeding();
        host.release();
        std::ifstream log(workDir / "vekai_plugin_start.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(log, line);)
            lines.push_back(line);
        for (size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i)
            std::fprintf(stderr, "  %s\n", lines[i].c_str());
        return failed("the plugin never answered frames; the plugin's last log lines are above");
    }
    const int64_t before = answered();
    const auto start = Clock::now();
    std::this_thread::sleep_for(kMeasured);
    const int64_t after = answered();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.stopFeeding();
    host.release();
    result("fps_per_camera", static_cast<double>(after - before) / seconds / kCameras);

    std::vector<fs::path> logs;
    for (const char* name : {"vekai_plugin_start.log", "vekai_plugin.log.old", "vekai_plugin.log"})
        if (fs::exists(workDir / name))
            logs.push_back(workDir / name);
    for (const auto& [step, time] : e2e::readTimerLines(logs)) {
        std::string key = step;
        for (char& c : key)
            if (c == ' ')
                c = '_';
        result("timer " + key, time.meanUs());
        result("count " + key, static_cast<double>(time.count));
    }
    return 0;
}

struct Child {
    std::map<std::string, double> results;
    double peakRssMb = 0;
    bool ok = false;
};

// Runs this program in MODE and reads its "result" lines.
Child runChild(const char* self, const char* mode) {
    Child child;
    int out[2];
    if (pipe(out) != 0)
        return child;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl(self, self, mode, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(out[0], buffer, sizeof(buffer))) > 0;)
        text.append(buffer, static_cast<size_t>(got));
    close(out[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    child.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    child.peakRssMb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    std::istringstream lines(text);
    std::string word, key;
    double value = 0;
    while (lines >> word) {
        if (word != "result")
            continue;
        std::string rest;
        std::getline(lines, rest);
        const size_t space = rest.find_last_of(' ');
        key = rest.substr(1, space - 1);
        value = std::strtod(rest.c_str() + space + 1, nullptr);
        child.results[key] = value;
    }
    return child;
}

double get(const Child& child, const std::string& key) {
    const auto found = child.results.find(key);
    return found == child.results.end() ? 0 : found->second;
}

void figure(const char* id, double value, const char* unit, double baseline) {
    vekbench::printFigure(id, value, baseline, {unit, 2});
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--child-runtime")
        return runtimeAlone();
    if (mode == "--child-cpu")
        return plugin(false);
    if (mode == "--child-reference")
        return plugin(true);

    std::printf("Baseline: NanoDet through the CPU runtime alone...\n");
    std::fflush(stdout);
    Child alone = runChild(argv[0], "--child-runtime");
    std::printf("The plugin on the CPU runtime, %d cameras on %s...\n", kCameras, kVideo.filename().c_str());
    std::fflush(stdout);
    const Child cpu = runChild(argv[0], "--child-cpu");
    std::printf("The plugin on the reference runtime...\n");
    std::fflush(stdout);
    const Child reference = runChild(argv[0], "--child-reference");
    // The machine may be busier during one of the two: the runtime's better showing is the baseline.
    std::printf("Baseline again...\n");
    std::fflush(stdout);
    const Child again = runChild(argv[0], "--child-runtime");
    if (again.ok && get(again, "throughput_fps") > get(alone, "throughput_fps"))
        alone = again;
    if (!alone.ok || !cpu.ok)
        return failed("a measurement failed; see above");

    const double inferenceMs = get(alone, "inference_ms");
    // With a request per camera in flight, as the plugin has them.
    const double runtimeFps = get(alone, "throughput_fps");
    // The most a camera can get: its share of the runtime's rate, and never more than the file gives.
    auto video = vekhost::VideoFileSource::open(kVideo, false);
    const double fileFps = video ? video.value()->declaredFrameRate() : 0;
    const double cameraBaseline =
        fileFps > 0 ? std::min(fileFps, runtimeFps / kCameras) : runtimeFps / kCameras;
    // Per inferred frame, from the plugin's timers: the host thread's conversion and preprocessing
    // (run for every pushed frame, also those skipped while the runtime is busy), the worker's
    // preprocessing and hand-over, the raw output's decoding and the object postprocessing.
    const auto spentUs = [&](const std::string& step) {
        return get(cpu, "timer " + step) * get(cpu, "count " + step);
    };
    const double inferred = get(cpu, "count processOutput::processOutput");
    const double perFrame = inferred > 0 ? 1.0 / (inferred * 1000.0) : 0;
    const double preprocessingMs = (spentUs("sendInputMessage::sendInputMessage") +
                                    spentUs("processAndSendInput::processAndSendInput")) *
                                   perFrame;
    const double decodingMs = spentUs("Postprocessing::decode_raw_postprocessing") * perFrame;
    const double postprocessingMs = spentUs("processOutput::processOutput") * perFrame - decodingMs;
    const double pluginMs = preprocessingMs + decodingMs + postprocessingMs;
    const double frameMs = pluginMs + inferenceMs;

    std::printf("\nEnd to end, %d cameras, NanoDet-m 416 on %s:\n", kCameras, kVideo.filename().c_str());
    std::printf(
        "  CPU runtime alone:        %.1f ms per inference, %.1f inferences/s with %d in flight, peak RSS "
        "%.0f MB; per camera at most %.2f fps (the file gives %.1f)\n",
        inferenceMs, runtimeFps, kCameras, alone.peakRssMb, cameraBaseline, fileFps);
    std::printf("  plugin, CPU runtime:      %.2f fps per camera, peak RSS %.0f MB\n",
                get(cpu, "fps_per_camera"), cpu.peakRssMb);
    if (reference.ok)
        std::printf("  plugin, reference runtime: %.2f fps per camera, peak RSS %.0f MB\n",
                    get(reference, "fps_per_camera"), reference.peakRssMb);
    else
        std::printf("  plugin, reference runtime: failed\n");
    std::printf(
        "  per frame: preprocessing %.2f ms (%.1f%%), inference %.2f ms (%.1f%%), decoding %.2f ms "
        "(%.1f%%), postprocessing %.2f ms (%.1f%%)\n",
        preprocessingMs, 100 * preprocessingMs / frameMs, inferenceMs, 100 * inferenceMs / frameMs,
        decodingMs, 100 * decodingMs / frameMs, postprocessingMs, 100 * postprocessingMs / frameMs);
    std::printf("  timers (mean us): ");
    for (const auto& [key, value] : cpu.results)
        if (key.rfind("timer ", 0) == 0)
            std::printf("%s=%.0f ", key.c_str() + 6, value);
    std::printf("\n\n");
    figure("e2e_cpu_fps_per_camera", get(cpu, "fps_per_camera"), "fps", cameraBaseline);
    figure("e2e_plugin_overhead", pluginMs, "ms", inferenceMs);
    figure("e2e_peak_rss_mb", cpu.peakRssMb, "MB", alone.peakRssMb);
    if (reference.ok)
        figure("e2e_reference_fps_per_camera", get(reference, "fps_per_camera"), "fps",
               get(cpu, "fps_per_camera"));
    return 0;
}
