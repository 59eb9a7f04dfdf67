// The real plugin in the reference host with the local cloud, the reference runtime installed as the
// machine's CPU runtime, and cameras that show a walking scene at a steady frame rate, each with a
// line down the middle. The configuration is read once per process: one run per process.
#pragma once

#include <vekhost/plugin_host.h>
#include <vekhost/run_command.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vektest/host_site.h"
#include "vektest/temp_dir.h"
#include "vektest/walking_scene.h"

namespace vektest {

class WalkingRun {
public:
    using Clock = std::chrono::steady_clock;

    // `pace`: the reference runtime's script members, see writeWalkingSite.
    WalkingRun(std::string pluginPath, std::string referenceRuntime, const std::string& pace)
        : referenceRuntime(std::move(referenceRuntime)),
          hostSite({.tag = "vek-walk",
                    .pluginPath = std::move(pluginPath),
                    .systemId = "walking-site",
                    .token = "walking-token",
                    .serverId = "6a1b2c3d-0000-4000-8000-00000000a11c",
                    .configLines = "logVerbosityLevel=1\n"}),
          host(hostSite.host),
          recorder(hostSite.recorder) {
        writeWalkingSite(site.path, pace);
    }
    ~WalkingRun() { stop(); }

    // Starts the cloud and the host and obtains the engine; an error text, or empty.
    std::string start() {
        if (auto error = hostSite.describePlainMachine(); !error.empty())
            return error;
        return hostSite.startWithInstalledRuntime(site.path, referenceRuntime);
    }

    // Adds cameras, activates them with the line drawn once their pipeline shows, and starts feeding
    // each at `fps` with its own scene; an error text, or empty.
    std::string addCameras(int count, double fps) {
        std::vector<int> added;
        for (int i = 0; i < count; ++i) {
            auto camera = host->addCamera(
                vekhost::cameraDescription(hostSite.options.serverId, host->cameraCount()), recorder);
            if (!camera)
                return camera.error();
            added.push_back(*camera);
        }
        const std::string lineSetting = "lineCrossingLine_" + kSceneModel;
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        for (int camera : added) {
            for (;;) {
                auto page = host->deviceSettings(camera);
                if (page && page->model.find(lineSetting) != std::string::npos)
                    break;
                if (Clock::now() > deadline)
                    return "camera " + std::to_string(camera) + " never showed its pipeline";
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            auto applied = host->applyDeviceSettings(
                camera, {{"deviceActiveSwitch", "true"}, {lineSetting, kSceneLine}});
            if (!applied)
                return applied.error();
        }
        std::mt19937 random(static_cast<unsigned>(feeds.size() + 1));
        for (int camera : added) {
            auto feed = std::make_unique<Feed>();
            feed->camera = camera;
            feed->id = host->camera(camera).id;
            const auto period = std::chrono::microseconds(static_cast<int64_t>(1e6 / fps));
            const auto phase = std::chrono::microseconds(random() % static_cast<unsigned>(period.count()));
            feed->scene = std::make_unique<WalkingScene>(vekhost::wallClockUs() + phase.count() +
                                                         static_cast<int64_t>(random() % 2000000));
            Feed* raw = feed.get();
            feed->thread = std::jthread([this, raw, period, phase](std::stop_token stop) {
                const auto begin = Clock::now() + phase;
                for (int64_t tick = 0; !stop.stop_requested(); ++tick) {
                    std::this_thread::sleep_until(begin + tick * period);
                    auto frame = sceneFrame(*raw->scene, vekhost::wallClockUs());
                    if (host->pushFrame(raw->camera, *frame))
                        raw->pushed.fetch_add(1);
                }
            });
            feeds.push_back(std::move(feed));
        }
        return {};
    }

    // Waits until every fed camera had an answer; false when one never did within the limit.
    bool waitForAnswers(std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            bool all = true;
            for (const auto& feed : feeds)
                all = all && (feed->stopped || recorder->statistics(feed->camera).packets > 0);
            if (all)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

    // Stops feeding the camera and releases its agent, as when it is removed from the server.
    void removeCamera(size_t feed) {
        feeds[feed]->thread = std::jthread();
        feeds[feed]->stopped = true;
        host->removeCamera(feeds[feed]->camera);
    }

    void stop() {
        for (auto& feed : feeds)
            feed->thread = std::jthread();
        if (host)
            host->release();
        host.reset();
    }

    struct CameraResult {
        std::string id;
        double answeredPerSecond = 0;
        SceneScore score;
    };

    // Each fed camera's answers and score over [fromUs, toUs) of the wall clock.
    std::vector<CameraResult> results(int64_t fromUs, int64_t toUs,
                                      const std::vector<size_t>& only = {}) const {
        const auto reports = readCameraReports(metadataPath());
        std::vector<CameraResult> all;
        const double seconds = static_cast<double>(toUs - fromUs) / 1e6;
        for (size_t i = 0; i < feeds.size(); ++i) {
            if (!only.empty() && std::find(only.begin(), only.end(), i) == only.end())
                continue;
            const Feed& feed = *feeds[i];
            CameraResult result;
            result.id = feed.id;
            const auto found = reports.find(feed.id);
            const CameraReport report = found == reports.end() ? CameraReport{} : found->second;
            const auto answered = std::count_if(report.answeredFrames.begin(), report.answeredFrames.end(),
                                                [&](int64_t at) { return at >= fromUs && at < toUs; });
            result.answeredPerSecond = static_cast<double>(answered) / seconds;
            result.score = scoreScene(*feed.scene, report, fromUs, toUs);
            all.push_back(result);
        }
        return all;
    }

    std::filesystem::path metadataPath() const { return hostSite.packetsPath(); }
    std::filesystem::path pluginLog() const { return hostSite.startLogPath(); }
    size_t feedCount() const { return feeds.size(); }
    int64_t pushedCount(size_t feed) const { return feeds[feed]->pushed.load(); }

private:
    struct Feed {
        int camera = 0;
        std::string id;
        std::unique_ptr<WalkingScene> scene;
        std::atomic<int64_t> pushed{0};
        std::atomic<bool> stopped{false};
        std::jthread thread;
    };

    std::string referenceRuntime;
    TempDir site{"vek-walk-site"};
    HostSite hostSite;
    // The site's host and recorder, by the names the feeding threads use.
    std::unique_ptr<vekhost::PluginHost>& host;
    std::shared_ptr<vekhost::MetadataRecorder>& recorder;
    std::vector<std::unique_ptr<Feed>> feeds;
};

}  // namespace vektest
