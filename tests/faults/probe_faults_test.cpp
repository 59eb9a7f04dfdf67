// Faults of the machine probes that run on the host thread obtaining the engine: a vendor tool that
// hangs (a known failure of broken drivers) and tools that complain on standard error. The engine
// comes up within the probe time limit, the cameras detect, the complaints are in the plugin log and
// nothing reaches the server's terminal.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <vektest/host_site.h>
#include <vektest/stderr_capture.h>
#include <vektest/wait.h>

#include <vekhost/pattern_source.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fault_host.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vektest::waitFor;

constexpr const char* kSystemId = "probe-site";
constexpr const char* kToken = "probe-token";
constexpr const char* kModel = "probe-det";
constexpr const char* kCameraId = "0123abcd-4567-89ef-0a1b-2c3d4e5f00d4";
constexpr const char* kMissingDeviceComplaint = "ls: cannot access '/dev/dxrt*': No such file or directory";

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// The configuration is read once per process; log lines reach the file at once from verbosity 2 on.
vektest::HostSiteOptions probeSite() {
    return {.tag = "vek-probe",
            .pluginPath = VEK_PLUGIN_PATH,
            .systemId = kSystemId,
            .token = kToken,
            .serverId = "6a1b2c3d-0000-4000-8000-0000000000fd",
            .configLines = "logVerbosityLevel=2\nHTTPRequestTimeout=1\nDeviceParametersRefreshTimeout=2\n",
            .recordPackets = false};
}

// The program's cloud with the one camera's model, defaults and pipeline.
struct ProbeCloud : faultsite::SharedCloud {
    ProbeCloud() : SharedCloud(probeSite()) {
        if (!error.empty())
            return;

        const fs::path folder = site.path / "models" / kModel;
        writeFile(folder / "model.json", faultsite::modelDescription(kModel));
        writeFile(folder / (std::string(kModel) + ".json"), faultsite::detectorScript());
        writeFile(site.path / "defaults" / (std::string(kCameraId) + ".json"),
                  faultsite::deviceDefaults(kModel));
        writeFile(site.path / "pipelines" / (std::string(kCameraId) + ".json"),
                  "[" + faultsite::deviceDefaults(kModel, R"("uuid":"detection","name":"Detection",)") + "]");
    }
};

ProbeCloud& shared() {
    static ProbeCloud instance;
    return instance;
}

class ProbeFaults : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(shared().error.empty()) << shared().error;
        setenv(Utils::kProbeTimeLimitVariable, "500", 1);
        // A machine whose one compatible runtime is the CPU runtime, whatever machine runs the test,
        // with the runtime already in place as a previous run of the server would have left it.
        machine.baseMachine();
        ASSERT_EQ(hostSite.installRuntimeLibrary(VEK_REFERENCE_RUNTIME), "");
    }

    void TearDown() override {
        if (feeder.joinable()) {
            feeder.request_stop();
            feeder.join();
        }
        if (host)
            host->release();
        unsetenv(Utils::kProbeTimeLimitVariable);
    }

    std::string log() const {
        const fs::path workDir = hostSite.workDir();
        return readFile(workDir / "vekai_plugin_start.log") + readFile(workDir / "vekai_plugin.log");
    }
    std::string logTail() const {
        const std::string text = log();
        return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
    }

    void loadHost() { ASSERT_EQ(hostSite.loadPlugin(), ""); }

    // The camera gets its pipeline, is switched on and reports objects from frames fed as a server
    // pushes them.
    void expectDetecting() {
        auto created = vekhost::MetadataRecorder::create(std::nullopt);
        ASSERT_TRUE(created) << created.error();
        recorder = created.value();
        auto added = host->addCamera({kCameraId, "Camera"}, recorder);
        ASSERT_TRUE(added) << added.error();
        const int camera = added.value();
        feeder = std::jthread([this, camera](std::stop_token stop) {
            vekhost::PatternSource source(160, 120);
            while (!stop.stop_requested()) {
                auto next = source.next();
                if (next.state == vekhost::NextFrame::State::frame) {
                    next.frame.frame->setTimestampUs(vekhost::wallClockUs());
                    host->pushFrame(camera, *next.frame.frame);
                }
                std::this_thread::sleep_for(100ms);
            }
        });
        ASSERT_TRUE(waitFor(20s, [&] {
            auto shown = host->deviceSettings(camera);
            return shown && shown->model.find("deviceActiveSwitch") != std::string::npos;
        })) << logTail();
        auto applied = host->applyDeviceSettings(camera, {{"deviceActiveSwitch", "true"}});
        ASSERT_TRUE(applied) << applied.error();
        EXPECT_TRUE(waitFor(20s, [&] { return recorder->statistics(camera).objects > 0; })) << logTail();
    }

    acceltest::FakeMachine machine;
    vektest::HostSite hostSite{probeSite()};
    std::unique_ptr<vekhost::PluginHost>& host = hostSite.host;
    std::shared_ptr<vekhost::MetadataRecorder> recorder;
    std::jthread feeder;
};

TEST_F(ProbeFaults, AHungVendorToolDelaysTheEngineOnlyByTheLimitAndComplaintsStayInTheLog) {
    machine.nvidiaGpu();
    // Holds its caller far beyond any time the test waits for the engine.
    machine.script("nvidia-smi", "sleep 40");
    machine.script("ls", std::string("echo \"") + kMissingDeviceComplaint + "\" >&2; exit 2");
    vektest::StandardErrorCapture terminal;
    loadHost();

    std::atomic<bool> obtained{false};
    std::jthread obtaining([&] { obtained = static_cast<bool>(host->obtainEngine()); });
    EXPECT_TRUE(waitFor(15s, [&] { return obtained.load(); })) << logTail();
    obtaining.join();
    ASSERT_TRUE(obtained.load());

    expectDetecting();
    EXPECT_NE(log().find("Warning: Command 'nvidia-smi' did not finish within 500 ms"), std::string::npos)
        << logTail();
    EXPECT_NE(log().find(kMissingDeviceComplaint), std::string::npos) << logTail();
    const std::string printed = terminal.text();
    EXPECT_EQ(printed.find("cannot access"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("not found"), std::string::npos) << printed;
}

}  // namespace
