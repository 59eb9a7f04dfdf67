// The real plugin in the reference host with the local cloud, the reference runtime installed as the
// machine's CPU runtime, and cameras that each show a still picture of boxes at a steady frame rate.
// The site is the caller's to write (still_site.h), camera ids being known beforehand; the plugin
// reads its configuration once per process: one run per process.
#pragma once

#include <vekhost/plugin_host.h>
#include <vekhost/run_command.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vektest/host_site.h"
#include "vektest/still_site.h"
#include "vektest/temp_dir.h"

namespace vektest {

class StillRun {
public:
    using Clock = std::chrono::steady_clock;

    StillRun(std::string pluginPath, std::string referenceRuntime)
        : referenceRuntime(std::move(referenceRuntime)),
          hostSite({.tag = "vek-still",
                    .pluginPath = std::move(pluginPath),
                    .systemId = "still-site",
                    .token = "still-token",
                    .serverId = "6a1b2c3d-0000-4000-8000-00000000b0b0",
                    .configLines = "logVerbosityLevel=1\n"}) {}
    ~StillRun() { stop(); }

    // The id camera `index` (from 0) will have, for the site's per-camera files.
    std::string cameraId(int index) const {
        return vekhost::cameraDescription(hostSite.options.serverId, index).id;
    }
    const std::filesystem::path& sitePath() const { return site.path; }
    // Where the plugin looks for its declarations of external programs, before start().
    std::filesystem::path workDir() const { return hostSite.workDir(); }

    std::string start() {
        if (auto error = hostSite.describePlainMachine(); !error.empty())
            return error;
        return hostSite.startWithInstalledRuntime(site.path, referenceRuntime);
    }

    // Adds cameras showing boxesOf(index) boxes each (index from 0), switches each on once its page
    // shows the root model `rootModel`, and feeds each at `fps` from a random phase; an error text,
    // or empty.
    template <typename BoxesOf>
    std::string addCameras(int count, double fps, const std::string& rootModel, BoxesOf boxesOf) {
        for (int i = 0; i < count; ++i)
            if (auto error = hostSite.addCamera(vekhost::cameraDescription(hostSite.options.serverId, i));
                !error.empty())
                return error;
        for (int camera : hostSite.cameras) {
            // The page has a section per stage once the camera's pipeline is set up.
            if (!hostSite.waitForPage(camera, "section_", std::chrono::seconds(120)) ||
                !hostSite.waitForPage(camera, rootModel, std::chrono::seconds(10)))
                return "camera " + std::to_string(camera) +
                       " never showed its pipeline: " + hostSite.page(camera);
            if (auto error = hostSite.activate(camera); !error.empty())
                return error;
        }
        std::mt19937 random(1);
        const auto period = std::chrono::microseconds(static_cast<int64_t>(1e6 / fps));
        for (int index = 0; index < count; ++index) {
            const int camera = hostSite.cameras[static_cast<size_t>(index)];
            const int boxes = boxesOf(index);
            const auto phase = std::chrono::microseconds(random() % static_cast<unsigned>(period.count()));
            feeds.emplace_back([this, camera, boxes, period, phase](std::stop_token stop) {
                const auto begin = Clock::now() + phase;
                for (int64_t tick = 0; !stop.stop_requested(); ++tick) {
                    std::this_thread::sleep_until(begin + tick * period);
                    auto frame = stillFrame(boxes, vekhost::wallClockUs());
                    hostSite.host->pushFrame(camera, *frame);
                }
            });
        }
        return {};
    }

    // Waits until each of `cameras` (indexes from 0) had a packet; false when one never did.
    bool waitForAnswers(const std::vector<int>& cameras, std::chrono::seconds limit) const {
        const auto deadline = Clock::now() + limit;
        for (int camera : cameras) {
            while (hostSite.recorder->statistics(hostSite.cameras[static_cast<size_t>(camera)]).packets ==
                   0) {
                if (Clock::now() > deadline)
                    return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        }
        return true;
    }

    void stop() {
        feeds.clear();
        if (hostSite.host)
            hostSite.host->release();
        hostSite.host.reset();
    }

    CategoryEvents categoryEvents() const { return readCategoryEvents(hostSite.packetsPath()); }

private:
    std::string referenceRuntime;
    vektest::TempDir site{"vek-still-site"};
    vektest::HostSite hostSite;
    std::vector<std::jthread> feeds;
};

}  // namespace vektest
