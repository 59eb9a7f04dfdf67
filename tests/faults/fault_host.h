// One test's host on the program's shared cloud: a machine whose one compatible runtime is the CPU
// runtime, each camera's model, defaults and pipeline on the site, and frames fed to every camera
// ten a second from the host's own thread, as a media server pushes them.
#pragma once

#include <gtest/gtest.h>

#include <vektest/files.h>
#include <vektest/host_site.h>
#include <vektest/temp_dir.h>
#include <vektest/wait.h>

#include <vekhost/pattern_source.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fake_machine.h"
#include "fault_site.h"

namespace faultsite {

// The program's one cloud on loopback, serving a site folder of its own. The plugin reads its
// configuration once per process, so every test of a program shares it.
struct SharedCloud {
    explicit SharedCloud(vektest::HostSiteOptions options)
        : site(options.tag + "-site"),
          cloudSite(std::move(options)),
          error(cloudSite.startCloud(site.path)) {}

    vektest::TempDir site;
    vektest::HostSite cloudSite;
    // Why the cloud did not start, or empty.
    std::string error;
};

struct Camera {
    std::string id;
    std::string model;
    int index = -1;
};

class FaultHostTest : public ::testing::Test {
protected:
    FaultHostTest(SharedCloud& shared, vektest::HostSiteOptions options, std::vector<Camera> cameras)
        : cloudSite(shared.cloudSite),
          site(shared.site.path),
          hostSite(std::move(options)),
          cameras(std::move(cameras)) {}

    void SetUp() override {
        machine.baseMachine();
        machine.libraries({"libgomp.so.1"});
        cloud().clearFaults();
        for (const auto& camera : cameras) {
            writeModel(camera.model, detectorScript());
            vektest::writeText(site / "defaults" / (camera.id + ".json"), deviceDefaults(camera.model));
            vektest::writeText(
                site / "pipelines" / (camera.id + ".json"),
                "[" + deviceDefaults(camera.model, R"("uuid":"detection","name":"Detection",)") + "]");
        }
    }

    void TearDown() override {
        releaseHost();
        cloud().clearFaults();
    }

    vekcloud::LocalCloud& cloud() const { return *cloudSite.cloud; }
    std::filesystem::path workDir() const { return hostSite.workDir(); }
    std::filesystem::path engineDir() const { return workDir() / "inference_engine"; }
    // The start log, then the rotating log that takes over once the start log is full.
    std::string log() const {
        return vektest::readText(workDir() / "vekai_plugin_start.log") +
               vektest::readText(workDir() / "vekai_plugin.log");
    }
    // The end of the log, for failure messages.
    std::string logTail() const {
        const std::string text = log();
        return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
    }
    size_t countOf(const std::string& text) const { return vektest::occurrences(log(), text); }

    // The model's script on the site, newer than any copy the plugin has.
    void writeModel(const std::string& model, const std::string& script) {
        const std::filesystem::path folder = site / "models" / model;
        vektest::writeText(folder / "model.json", modelDescription(model));
        vektest::writeText(folder / (model + ".json"), script);
        std::filesystem::last_write_time(
            folder / (model + ".json"),
            std::filesystem::file_time_type::clock::now() + std::chrono::seconds(2));
    }

    // Loads the plugin; `beforeCameras` runs once the engine exists but before its loop starts.
    void startHost(const std::function<void(vekhost::PluginHost&)>& beforeCameras = {}) {
        ASSERT_EQ(hostSite.startHost(), "");
        if (beforeCameras)
            beforeCameras(*host);
        for (auto& camera : cameras) {
            ASSERT_EQ(hostSite.addCamera({camera.id, "Camera " + camera.model}), "");
            camera.index = hostSite.cameras.back();
        }
        startFeeding();
    }

    void releaseHost() {
        stopFeeding();
        if (host) {
            host->release();
            host.reset();
        }
    }

    std::string page(const Camera& camera) const {
        auto shown = host->deviceSettings(camera.index);
        return shown ? shown->model : std::string();
    }

    bool pageShows(const Camera& camera, const std::string& text, std::chrono::milliseconds limit) const {
        return vektest::waitFor(limit, [&] { return page(camera).find(text) != std::string::npos; });
    }

    // The camera's pipeline has arrived and the user switched the camera on.
    void activate(const Camera& camera) {
        ASSERT_TRUE(pageShows(camera, "deviceActiveSwitch", std::chrono::seconds(20))) << page(camera);
        auto applied = host->applyDeviceSettings(camera.index, {{"deviceActiveSwitch", "true"}});
        ASSERT_TRUE(applied) << applied.error();
    }

    int64_t objects(const Camera& camera) const { return recorder->statistics(camera.index).objects; }

    // The camera receives new objects within the limit.
    bool detects(const Camera& camera, std::chrono::milliseconds limit = std::chrono::seconds(15)) const {
        const int64_t before = objects(camera);
        return vektest::waitFor(limit, [&] { return objects(camera) > before; });
    }

    // No new objects for a while, although frames keep coming.
    bool staysBlind(const Camera& camera,
                    std::chrono::milliseconds span = std::chrono::milliseconds(1500)) const {
        const int64_t before = objects(camera);
        std::this_thread::sleep_for(span);
        return objects(camera) == before;
    }

    void startFeeding() {
        feeder = std::jthread([this](std::stop_token stop) {
            vekhost::PatternSource source(160, 120);
            while (!stop.stop_requested()) {
                for (const auto& camera : cameras) {
                    auto next = source.next();
                    if (next.state != vekhost::NextFrame::State::frame)
                        continue;
                    next.frame.frame->setTimestampUs(vekhost::wallClockUs());
                    if (!host->pushFrame(camera.index, *next.frame.frame))
                        pushFailures.fetch_add(1);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }

    void stopFeeding() {
        if (feeder.joinable()) {
            feeder.request_stop();
            feeder.join();
        }
    }

    vektest::HostSite& cloudSite;
    const std::filesystem::path site;
    acceltest::FakeMachine machine;
    vektest::HostSite hostSite;
    std::vector<Camera> cameras;
    std::unique_ptr<vekhost::PluginHost>& host = hostSite.host;
    std::shared_ptr<vekhost::MetadataRecorder>& recorder = hostSite.recorder;
    std::jthread feeder;
    std::atomic<int> pushFailures{0};
};

}  // namespace faultsite
