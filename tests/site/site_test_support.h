// The real plugin in the reference host, connected to the local cloud in-process, on a machine that
// offers only the "Generic CPU" runtime, whose package in the cloud's store is the reference runtime.
#pragma once

#include <gtest/gtest.h>

#include <vektest/files.h>
#include <vektest/host_site.h>
#include <vektest/packets.h>
#include <vektest/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "fake_machine.h"

namespace sitetest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vektest::occurrences;
using vektest::Packet;
using vektest::pluginLog;
using vektest::readPackets;
using vektest::readText;
using vektest::requestsTo;
using vektest::waitFor;
using vektest::writeText;

// Described before the site starts and restored only after the host is gone.
struct SiteMachine {
    SiteMachine() { machine.baseMachine(); }
    acceltest::FakeMachine machine;
};

// Everything one scenario needs: the machine, the cloud serving `site`, the plugin's configuration
// and the host with cameras of the server "sample-server". The configuration file is read once per
// process, so a test program holds one scenario.
class SiteRun : public SiteMachine, public vektest::HostSite {
public:
    explicit SiteRun(const fs::path& site)
        : HostSite(
              {.tag = "vek-site", .pluginPath = VEK_PLUGIN_PATH, .configLines = "logVerbosityLevel=2\n"}) {
        EXPECT_EQ(installRuntimePackage(VEK_REFERENCE_RUNTIME_PACKAGE), "");
        const std::string error = startCloud(site);
        started = error.empty();
        EXPECT_TRUE(started) << error;
    }

    // Loads the plugin, obtains the engine and adds `count` cameras.
    bool startHost(int count) {
        std::string error = HostSite::startHost();
        if (error.empty())
            error = addCameras(count);
        if (!error.empty())
            ADD_FAILURE() << error;
        return error.empty();
    }

    void activate(int camera) { ASSERT_EQ(HostSite::activate(camera), ""); }

    // Synthetic frames at 10 per second into every camera.
    void feedFrames() { feedPattern(10); }

    bool started = false;
};

// A site whose one pipeline runs one ONNX model, "fixture", stretched over the whole frame; every
// camera selects it on reset.
struct OnnxModelSite {
    fs::path modelFile;
    std::string name;
    // The record's "InputDriverDetails", "NamedInput" and "NamedOutput", as JSON text.
    std::string inputDriverDetails;
    std::string namedInputs;
    std::string namedOutputs;
};

inline void writeOnnxModelSite(const fs::path& site, const OnnxModelSite& model) {
    const std::string node =
        R"({"modelUUID": "fixture", "modelNMS": 0.45, "resizingMethod": "Stretch", "chains": []})";
    writeText(site / "pipelines/default.json",
              R"([{"uuid": "fixture-detection", "name": "Fixture", "models": ["fixture"], "pipelines": [)" +
                  node + "]}]");
    writeText(site / "defaults/default.json",
              R"({"PluginEnabled": true, "deviceAdmin": "{cloud}/system/{systemId}/device/{deviceId}",
                  "selectedPipeline": "fixture-detection", "models": ["fixture"], "pipelines": [)" +
                  node + "]}");
    writeText(site / "models/fixture/model.json", R"({"Name": ")" + model.name +
                                                      R"(", "UpdatedAt": "2025-01-01T00:00:00",
                  "Downloads": [{"RuntimeArchitecture": "application/x-onnx", "File": "fixture.onnx"}],
                  "InputDriverDetails": )" + model.inputDriverDetails +
                                                      R"(, "NamedInput": [)" + model.namedInputs +
                                                      R"(], "NamedOutput": [)" + model.namedOutputs + "]}");
    fs::copy_file(model.modelFile, site / "models/fixture/fixture.onnx");
}

// The one-model site, the cloud serving it and the host with one active camera fed from `source` at
// 10 frames a second, the plugin decoding the model's raw outputs as `rawPostprocessing` says.
struct OnnxModelRun {
    OnnxModelRun(const OnnxModelSite& model, const std::string& rawPostprocessing,
                 std::unique_ptr<vekhost::FrameSource> source) {
        writeOnnxModelSite(site.path, model);
        run = std::make_unique<SiteRun>(site.path);
        if (!run->started)
            return;
        writeText(run->workDir() / "raw_postprocessing.json", rawPostprocessing);
        if (!run->startHost(1))
            return;
        run->activate(run->cameras[0]);
        run->feed(run->cameras[0], std::move(source), vekhost::Pace{vekhost::Pace::Mode::fixedRate, 10});
        running = true;
    }

    acceltest::ScratchDir site{"vek-model-fixture-site"};
    std::unique_ptr<SiteRun> run;
    bool running = false;
};

}  // namespace sitetest
