/*
 * Runs the demo's detector site in the reference host and gathers what it reports per video. The
 * demo site is copied into a temporary directory with the given ONNX model, the host site is
 * prepared (plain machine, CPU runtime package, the demo's decoding settings) and started with one
 * camera per video. The Generic CPU runtime is then chosen where offered, and every camera is
 * activated once its page shows its pipeline. Each video is then fed in lock step, one after the
 * other. A shared Collector records the pushed frames and object packets of each camera, and
 * afterwards packets are matched to frames by timestamp and the boxes of the class are scaled to
 * pixels. Setup failures return a text; per-video failures go into the reports.
 */
#include "vektest/demo_detector_run.h"

#include <rapidjson/document.h>

#include <vekhost/camera_feeder.h>
#include <vekhost/video_file_source.h>
#include <map>
#include <mutex>
#include <thread>

#include "vektest/host_site.h"
#include "vektest/temp_dir.h"
#include "vektest/wait.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace vektest {
namespace {

// What the host pushed and what came back, per camera.
class Collector : public vekhost::FrameObserver, public vekhost::PacketObserver {
public:
    struct Camera {
        // Timestamps of the pushed frames in push order; the blank frames of the start are not among them.
        std::vector<int64_t> frames;
        int width = 0;
        int height = 0;
        // Each packet's timestamp with its raw JSON line, in the order recorded.
        std::vector<std::pair<int64_t, std::string>> objectPackets;
    };

    void frameOffered(const std::string& cameraId, const vekhost::VideoFrame& frame) override {
        // The mutex serializes the observer callbacks with camera(); width and height keep the
        // size of the last frame offered.
        std::lock_guard lock(mutex);
        Camera& camera = cameras[cameraId];
        camera.frames.push_back(frame.timestampUs());
        camera.width = frame.width();
        camera.height = frame.height();
    }
    // Refused frames are not counted, so frame indices only cover the frames pushed.
    void frameRefused(const std::string&, int64_t) override {}
    void packetRecorded(const std::string& cameraId, const vekhost::PacketDigest& digest, int64_t) override {
        // Only object packets carry boxes; other kinds are dropped before the lock is taken.
        if (digest.kind != vekhost::PacketDigest::Kind::objects)
            return;
        std::lock_guard lock(mutex);
        cameras[cameraId].objectPackets.emplace_back(digest.timestampUs, digest.jsonLine);
    }

    Camera camera(const std::string& cameraId) {
        std::lock_guard lock(mutex);
        // A copy is returned under the lock; an unknown id yields an empty Camera, added to the
        // map.
        return cameras[cameraId];
    }

private:
    std::mutex mutex;
    std::map<std::string, Camera> cameras;
};

double number(const rapidjson::Value& object, const char* key) {
    const auto found = object.FindMember(key);
    // A missing or non-numeric member reads as 0, so a box lacking a coordinate still yields a
    // box.
    return found != object.MemberEnd() && found->value.IsNumber() ? found->value.GetDouble() : 0;
}

std::string text(const rapidjson::Value& object, const char* key) {
    const auto found = object.FindMember(key);
    // A missing or non-string member reads as empty, which matches no typeId.
    return found != object.MemberEnd() && found->value.IsString() ? found->value.GetString() : "";
}

// The boxes of the class in the camera's answers to its pushed frames, in the frames' pixels.
std::vector<ReportedBox> reportedBoxes(const Collector::Camera& camera, const std::string& typeId) {
    // Maps each pushed timestamp to its index in push order; a repeated timestamp keeps the later
    // index.
    std::map<int64_t, int64_t> frameAt;
    for (size_t i = 0; i < camera.frames.size(); ++i)
        frameAt[camera.frames[i]] = static_cast<int64_t>(i);
    std::vector<ReportedBox> boxes;
    for (const auto& [timestampUs, line] : camera.objectPackets) {
        const auto frame = frameAt.find(timestampUs);
        // Packets answering frames that were never offered, such as the blank start frames, are
        // skipped.
        if (frame == frameAt.end())
            continue;
        rapidjson::Document packet;
        // A line that fails to parse leaves no object, so the check below skips it.
        packet.Parse(line.c_str());
        if (!packet.IsObject() || !packet.HasMember("objects") || !packet["objects"].IsArray())
            continue;
        for (const auto& object : packet["objects"].GetArray()) {
            if (!object.IsObject() || text(object, "typeId") != typeId || !object.HasMember("box"))
                continue;
            const auto& box = object["box"];
            ReportedBox reported;
            reported.frame = frame->second;
            reported.trackId = text(object, "trackId");
            // The box is in fractions of the frame, scaled by the last frame size, e.g. an x of
            // 0.25 on a 640-wide frame gives left 160.
            reported.left = number(box, "x") * camera.width;
            reported.top = number(box, "y") * camera.height;
            reported.width = number(box, "w") * camera.width;
            reported.height = number(box, "h") * camera.height;
            reported.confidence = number(object, "confidence");
            boxes.push_back(reported);
        }
    }
    return boxes;
}

std::string pageOf(const vekhost::PluginHost& host, int camera) {
    auto page = host.deviceSettings(camera);
    // No settings page gives an empty text, so the searches below fail and the wait keeps polling.
    return page ? page->model : std::string();
}

}  // namespace

std::string runDemoDetector(const DemoDetectorRun& run, const std::vector<fs::path>& videos,
                            std::vector<VideoReport>& reports) {
    TempDir site("vek-detector-site");
    copyDemoSite(run.sourceTree, site.path);
    std::error_code error;
    // The demo's own model file is overwritten by the given one.
    fs::copy_file(run.model, site.path / "models/nanodet-m-416/nanodet-m-416.onnx",
                  fs::copy_options::overwrite_existing, error);
    if (error)
        return "cannot put the model " + run.model.string() + " in the site: " + error.message();
    HostSite hostSite({.tag = "vek-detector",
                       .pluginPath = run.pluginPath,
                       .systemId = "detector-site",
                       .token = "detector-token",
                       .serverId = "6a1b2c3d-0000-4000-8000-0000000de7ec",
                       .configLines = "logToFile=true\n",
                       .recordPackets = false,
                       .answerEveryFrame = true});
    if (auto failed = hostSite.describePlainMachine(); !failed.empty())
        return failed;
    if (auto failed = hostSite.installRuntimePackage(run.cpuRuntimePackage); !failed.empty())
        return failed;
    fs::copy_file(run.sourceTree / "samples/demo/raw_postprocessing.json",
                  hostSite.workDir() / "raw_postprocessing.json", error);
    if (error)
        return "cannot put the demo's decoding settings in place: " + error.message();
    // The number of cameras equals the number of videos, so cameras[i] goes with videos[i].
    if (auto failed = hostSite.start(site.path, static_cast<int>(videos.size())); !failed.empty())
        return failed;
    // Shared, since both the recorder and each feeder hold the collector.
    auto collector = std::make_shared<Collector>();
    hostSite.recorder->observeInto(collector);
    vekhost::PluginHost& host = *hostSite.host;

    // Where the machine offers several runtimes the choice is the user's, as in the demo.
    const bool ready = waitFor(
        180s,
        [&] {
            // The choice is pressed on every poll while the first camera still offers it; it is no
            // longer found once made.
            if (pageOf(host, hostSite.cameras[0]).find("\"libraryChoice_Generic CPU\"") != std::string::npos)
                (void)host.pressDeviceButton(hostSite.cameras[0], "libraryChoice_Generic CPU");
            // Ready only when every camera's page shows its active switch; polled every 200 ms for
            // at most 180 s.
            for (int camera : hostSite.cameras)
                if (pageOf(host, camera).find("deviceActiveSwitch") == std::string::npos)
                    return false;
            return true;
        },
        200ms);
    if (!ready)
        return "the cameras never showed their pipeline: " + pageOf(host, hostSite.cameras[0]) +
               "\nplugin log:\n" + hostSite.pluginLog();
    for (int camera : hostSite.cameras)
        if (auto failed = hostSite.activate(camera); !failed.empty())
            return failed;

    // The reports of earlier runs are dropped; an error returned mid-loop leaves the reports of
    // the videos already done.
    reports.clear();
    for (size_t i = 0; i < videos.size(); ++i) {
        const int camera = hostSite.cameras[i];
        auto source = vekhost::VideoFileSource::open(videos[i], false);
        // A video that cannot be opened ends the whole run with the source's error.
        if (!source)
            return source.error();
        vekhost::CameraFeeder feeder(host, camera, std::move(source.value()),
                                     vekhost::Pace{vekhost::Pace::Mode::asFastAsPossible, 25}, std::nullopt);
        feeder.observeInto(collector);
        // Each frame waits for the recorder's answer, up to the run's answer limit, within 180 s
        // overall.
        feeder.lockStepWith(vekhost::LockStep{hostSite.recorder, run.answerLimit, std::chrono::seconds(180)});
        feeder.start();
        // Polled every 20 ms until the feeder reports it has finished.
        while (!feeder.statistics().finished)
            std::this_thread::sleep_for(20ms);
        feeder.stop();
        const vekhost::FeederStatistics statistics = feeder.statistics();
        // The collector is keyed by the camera's id text, not by the host's camera number.
        const Collector::Camera seen = collector->camera(host.camera(camera).id);
        VideoReport report;
        report.video = videos[i];
        report.frameWidth = seen.width;
        report.frameHeight = seen.height;
        report.framesPushed = statistics.framesPushed;
        report.framesAnswered = statistics.framesAnswered;
        report.failure =
            !statistics.lockStepFailure.empty() ? statistics.lockStepFailure : statistics.sourceError;
        report.boxes = reportedBoxes(seen, run.typeId);
        reports.push_back(std::move(report));
    }
    return {};
}

}  // namespace vektest
