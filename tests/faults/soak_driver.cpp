// The long run behind scripts/soak: the real plugin in the reference host with four cameras, the local
// cloud in this process and the reference runtime, while every few seconds a camera is removed and
// added again, a setting is applied, or a camera is reset to a new model version from the cloud.
// Samples this process's memory, threads, open descriptors and /dev/shm entries, prints them as a
// table and says whether they stay flat. Usage: plugin_soak MINUTES
#include <vekhost/pattern_source.h>
#include <vektest/host_site.h>
#include <vektest/temp_dir.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Creates any missing parent folders first, so the models, defaults and pipelines folders need not
// exist beforehand; an existing file is overwritten.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// One row of the printed table, taken at most once per sampling interval; objects is the running
// total over every recorder index counted so far, not a per-interval count.
struct Sample {
    double minutes = 0;
    long rssKb = 0;
    long heapKb = 0;
    int threads = 0;
    int fds = 0;
    int shm = 0;
    int64_t objects = 0;
};

// Bytes the program holds from the allocator: growth here is memory kept, growth of RSS alone is the
// allocator's own reserve and fragmentation.
long heapInUseKb() {
    // uordblks counts bytes in allocated ordinary chunks and hblkhd bytes in blocks the allocator
    // mapped separately, so their sum covers both small and large allocations; dividing by 1024
    // gives kB.
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

// Counts the entries of a directory and is used for /proc/self/task (threads) and /proc/self/fd
// (descriptors); any error ends the loop and returns the count so far, or 0 if the directory
// cannot be opened, rather than throwing.
int entries(const fs::path& directory) {
    std::error_code error;
    int count = 0;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error))
        ++count;
    return count;
}

// /dev/shm files this process has mapped (the machine's other /dev/shm users are not counted).
int mappedShmFiles() {
    // Each mapping line names its file at the end, and keeping the text from "/dev/shm/" onward in
    // a set means a file mapped as several regions counts once.
    std::ifstream maps("/proc/self/maps");
    std::set<std::string> files;
    for (std::string line; std::getline(maps, line);) {
        const auto at = line.find("/dev/shm/");
        if (at != std::string::npos)
            files.insert(line.substr(at));
    }
    return static_cast<int>(files.size());
}

// The line reads like "VmRSS:    123456 kB": strtol skips the spaces after the six-character label
// and stops at " kB". Without such a line the result is 0.
long rssKb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

// The description points its download at MODEL.json and declares one 64x64, three-channel float
// input and one output of shape [1,1,6].
std::string modelDescription(const std::string& model) {
    return R"({"Name":"Detector","Downloads":[{"RuntimeArchitecture":"application/x-onnx","File":")" + model +
           R"(.json"}],"InputDriverDetails":{"width":64,"height":64,"channels":3,"vars":[255.0,255.0,255.0],)"
           R"("means":[0.0,0.0,0.0],"order":0},"NamedInput":[{"DataType":"float32","Name":"images","Shape":[1,3,64,64]}],)"
           R"("NamedOutput":[{"DataType":"float32","Name":"bboxes-format:xyxysc;0:person","Shape":[1,1,6]}]})";
}

// extra is pasted right after the opening brace, so it must end with a comma; the pipelines file
// passes a uuid and name this way, and the defaults file passes nothing.
std::string deviceConfiguration(const std::string& model, const std::string& extra = "") {
    return "{" + extra +
           R"("PluginEnabled":true,"deviceAdmin":"{cloud}/system/{systemId}/device/{deviceId}",)"
           R"("selectedPipeline":"detection","models":[")" +
           model + R"("],"pipelines":[{"modelUUID":")" + model +
           R"(","modelNMS":0.45,"resizingMethod":"Stretch","chains":[]}]})";
}

// Writes the model description and the file the reference runtime answers from, whose six output
// values match the declared [1,1,6] shape.
void writeModel(const fs::path& site, const std::string& model) {
    writeFile(site / "models" / model / "model.json", modelDescription(model));
    const fs::path file = site / "models" / model / (model + ".json");
    writeFile(file, R"({"outputs":[{"name":"bboxes-format:xyxysc;0:person","type":1,"shape":[1,1,6],)"
                    R"("values":[4,16,28,48,0.9,0]}]})");
    // Every rewrite has identical content, so the modification time is set to now explicitly to
    // give each rewrite in the reconfiguration step a later time stamp.
    fs::last_write_time(file, fs::file_time_type::clock::now());
}

}  // namespace

int main(int argc, char** argv) {
    // With no argument the run lasts 30 minutes; atof yields 0 for text that is not a number,
    // which fails the check below and prints the usage with exit status 2.
    const double minutes = argc > 1 ? std::atof(argv[1]) : 30.0;
    if (minutes <= 0) {
        std::fprintf(stderr, "usage: plugin_soak MINUTES\n");
        return 2;
    }
    vektest::TempDir siteDir("vek-soak-site");
    const fs::path site = siteDir.path;

    // Camera i is given the model "soak-i", so four cameras use four separate models.
    const std::vector<std::string> ids = {
        "0123abcd-4567-89ef-0a1b-2c3d4e5f5001", "0123abcd-4567-89ef-0a1b-2c3d4e5f5002",
        "0123abcd-4567-89ef-0a1b-2c3d4e5f5003", "0123abcd-4567-89ef-0a1b-2c3d4e5f5004"};
    for (size_t i = 0; i < ids.size(); ++i) {
        const std::string model = "soak-" + std::to_string(i);
        writeModel(site, model);
        writeFile(site / "defaults" / (ids[i] + ".json"), deviceConfiguration(model));
        writeFile(site / "pipelines" / (ids[i] + ".json"),
                  "[" + deviceConfiguration(model, R"("uuid":"detection","name":"Detection",)") + "]");
    }

    vektest::HostSite run({.tag = "vek-soak",
                           .pluginPath = VEK_PLUGIN_PATH,
                           .systemId = "soak-site",
                           .token = "soak-token",
                           .serverId = "6a1b2c3d-0000-4000-8000-00000000500a",
                           .configLines = "logVerbosityLevel=1\nHTTPRequestTimeout=2\n",
                           .recordPackets = false});
    // The steps must run in this order: the runtime library is installed, then the local cloud
    // serves the site folder, then the plugin is loaded; any failure ends the run with status 1.
    if (const std::string error = run.installRuntimeLibrary(VEK_REFERENCE_RUNTIME); !error.empty()) {
        std::fprintf(stderr, "soak: %s\n", error.c_str());
        return 1;
    }
    if (const std::string error = run.startCloud(site); !error.empty()) {
        std::fprintf(stderr, "soak: the local cloud did not start: %s\n", error.c_str());
        return 1;
    }
    if (const std::string error = run.startHost(); !error.empty()) {
        std::fprintf(stderr, "soak: the plugin did not load: %s\n", error.c_str());
        return 1;
    }
    auto& host = *run.host;
    auto& cloud = *run.cloud;
    const auto& recorder = run.recorder;
    // Index i in cameras belongs to ids[i]; camerasMutex guards the vector, because the feeder
    // thread reads it while step 0 replaces entries.
    std::vector<int> cameras(ids.size(), -1);
    std::mutex camerasMutex;
    for (size_t i = 0; i < ids.size(); ++i)
        cameras[i] = host.addCamera({ids[i], "Soak " + std::to_string(i)}, recorder).value();

    // Ten frames a second to every camera; a camera being replaced is skipped.
    std::jthread feeder([&](std::stop_token stop) {
        // A single source feeds all cameras, so within one round each camera receives the next
        // frame in turn rather than the same frame.
        vekhost::PatternSource source(320, 240);
        while (!stop.stop_requested()) {
            {
                // The lock is held for a whole round of pushes, so a removal and re-add in the
                // main loop happens entirely between two rounds.
                std::lock_guard lock(camerasMutex);
                for (int camera : cameras) {
                    auto next = source.next();
                    if (next.state != vekhost::NextFrame::State::frame)
                        continue;
                    next.frame.frame->setTimestampUs(vekhost::wallClockUs());
                    host.pushFrame(camera, *next.frame.frame);
                }
            }
            // Pushing takes time as well, so the rate is at most ten rounds a second.
            std::this_thread::sleep_for(100ms);
        }
    });

    const auto start = Clock::now();
    // For example, 30 minutes gives 1,800,000 ms.
    const auto end = start + std::chrono::milliseconds(static_cast<int64_t>(minutes * 60000));
    // This aims at about 30 samples per run, and never more than one every 5 s: 30 minutes gives
    // one every 60 s, while 1 minute gives 2000 ms, which is raised to 5 s.
    const auto sampleEvery =
        std::chrono::milliseconds(std::max<int64_t>(5000, static_cast<int64_t>(minutes * 2000)));
    // Starting at start makes the first pass through the loop take a sample at once.
    auto nextSample = start;
    std::printf("%8s %10s %10s %8s %6s %6s %10s\n", "minutes", "RSS kB", "heap kB", "threads", "fds", "shm",
                "objects");
    std::vector<Sample> samples;
    int step = 0;
    // The sampling sum reads recorder indices 0 to this count minus one; each re-add in step 0
    // raises the count by one so the next index is included.
    int64_t recordedCameras = static_cast<int64_t>(ids.size());
    while (Clock::now() < end) {
        const size_t which = static_cast<size_t>(step) % ids.size();
        // Actions take turns, one every three seconds, and which selects the camera from the same
        // step counter.
        switch (step % 4) {
            case 0: {  // agent churn: the camera goes and comes back
                std::lock_guard lock(camerasMutex);
                // Removal and re-add happen under the feeder's lock, so no frame is pushed to the
                // removed camera's number.
                host.removeCamera(cameras[which]);
                auto added = host.addCamera({ids[which], "Soak " + std::to_string(which)}, recorder);
                if (added)
                    cameras[which] = added.value();
                ++recordedCameras;
                break;
            }
            case 1:  // a settings change, as the user's Apply
                // step % 4 is 1 here, so step % 8 is 1 or 5: step 1 switches on, step 5 off, step
                // 9 on again, and so on.
                host.applyDeviceSettings(cameras[which],
                                         {{"deviceActiveSwitch", step % 8 < 4 ? "true" : "false"}});
                break;
            case 2:  // switched on again, with a page built on the way
                // The returned settings are discarded; the call exists to build the page while the
                // camera is being switched on.
                host.deviceSettings(cameras[which]);
                host.applyDeviceSettings(cameras[which], {{"deviceActiveSwitch", "true"}});
                break;
            case 3:  // reconfiguration: a new model version from the cloud, which restarts the runtime
                // The model files are rewritten before the reset, so the reset picks up the newer
                // model from the cloud.
                writeModel(site, "soak-" + std::to_string(which));
                host.pressDeviceButton(cameras[which], "resetSingleDeviceButton");
                break;
        }
        ++step;
        if (Clock::now() >= nextSample) {
            Sample sample;
            sample.minutes = std::chrono::duration<double>(Clock::now() - start).count() / 60.0;
            sample.rssKb = rssKb();
            sample.heapKb = heapInUseKb();
            sample.threads = entries("/proc/self/task");
            sample.fds = entries("/proc/self/fd");
            sample.shm = mappedShmFiles();
            int64_t total = 0;
            for (int64_t i = 0; i < recordedCameras; ++i)
                total += recorder->statistics(static_cast<int>(i)).objects;
            sample.objects = total;
            samples.push_back(sample);
            std::printf("%8.2f %10ld %10ld %8d %6d %6d %10lld\n", sample.minutes, sample.rssKb, sample.heapKb,
                        sample.threads, sample.fds, sample.shm, static_cast<long long>(sample.objects));
            // Flushing makes each row appear at once even when the output goes to a pipe or a
            // file.
            std::fflush(stdout);
            // The schedule advances from its own previous value rather than from now, so a late
            // sample can make the next one due sooner.
            nextSample += sampleEvery;
        }
        std::this_thread::sleep_for(3s);
    }
    // The feeder is stopped and joined before the host is released, so no frame can be pushed into
    // a released host.
    feeder.request_stop();
    feeder.join();
    host.release();
    cloud.stop();

    // Flat: after the first fifth (start-up, first downloads), the last third's peaks stay within a
    // small margin of the middle's.
    bool flat = samples.size() >= 6;
    if (flat) {
        // For example, 30 samples give from 6 and lastThird 20: the middle is samples 6 to 19 and
        // the last third is 20 to 29; 6 samples give a middle of 1 to 3 and a last third of 4 and
        // 5.
        const size_t from = samples.size() / 5;
        const size_t lastThird = samples.size() - samples.size() / 3;
        // Both start at zero, which works as the floor for max because every measurement is zero
        // or more.
        Sample early{}, late{};
        for (size_t i = from; i < lastThird; ++i) {
            early.rssKb = std::max(early.rssKb, samples[i].rssKb);
            early.heapKb = std::max(early.heapKb, samples[i].heapKb);
            early.threads = std::max(early.threads, samples[i].threads);
            early.fds = std::max(early.fds, samples[i].fds);
            early.shm = std::max(early.shm, samples[i].shm);
        }
        for (size_t i = lastThird; i < samples.size(); ++i) {
            late.rssKb = std::max(late.rssKb, samples[i].rssKb);
            late.heapKb = std::max(late.heapKb, samples[i].heapKb);
            late.threads = std::max(late.threads, samples[i].threads);
            late.fds = std::max(late.fds, samples[i].fds);
            late.shm = std::max(late.shm, samples[i].shm);
        }
        std::printf(
            "peaks, middle -> last third: RSS %ld -> %ld kB, heap in use %ld -> %ld kB, threads %d -> %d, "
            "fds %d -> %d, /dev/shm %d -> %d\n",
            early.rssKb, late.rssKb, early.heapKb, late.heapKb, early.threads, late.threads, early.fds,
            late.fds, early.shm, late.shm);
        // RSS and heap may grow by up to 10% (a middle peak of 200000 kB allows 220000 kB),
        // threads and descriptors by up to 4, and mapped /dev/shm files not at all.
        flat = late.rssKb <= early.rssKb + early.rssKb / 10 &&
               late.heapKb <= early.heapKb + early.heapKb / 10 && late.threads <= early.threads + 4 &&
               late.fds <= early.fds + 4 && late.shm <= early.shm;
    }
    // The last sample holds the largest total, since it sums the recorder counts up to the end.
    const bool detected = !samples.empty() && samples.back().objects > 0;
    std::printf("verdict: %s%s\n", samples.size() < 6 ? "too few samples" : (flat ? "flat" : "growing"),
                detected ? "" : " (no objects were detected)");
    // Too few samples leave flat false, so the exit status is 1 whenever there are fewer than six
    // samples, growth is found or no object was detected.
    return flat && detected ? 0 : 1;
}
