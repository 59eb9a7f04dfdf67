// Download faults around the real plugin in the reference host, with the local cloud in-process and
// the reference runtime library: model downloads the cloud answers without a key or without a
// redirect address, storage behind a certificate nobody trusts, a runtime recorded as installed that
// the machine no longer offers, and a server stopped while a runtime package would still be coming.
// For each the test checks what the other cameras still get, what the user is told, and that the
// plugin recovers once the fault is gone.
#include <gtest/gtest.h>

#include <vektest/host_site.h>
#include <vektest/temp_dir.h>
#include <vektest/wait.h>

#include <vekhost/pattern_source.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "fault_host.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vektest::TempDir;
using vektest::waitFor;

constexpr const char* kSystemId = "download-fault-site";
constexpr const char* kToken = "download-fault-token";

using vektest::readText;
using vektest::writeText;

// The configuration is read once per process: one cloud on loopback (with its TLS listener), its site
// and the plugin's configuration file with short time-outs serve every test of this program.
vektest::HostSiteOptions faultSite() {
    return {.tag = "vek-dlfault",
            .pluginPath = VEK_PLUGIN_PATH,
            .systemId = kSystemId,
            .token = kToken,
            .serverId = "6a1b2c3d-0000-4000-8000-0000000000fb",
            .configLines =
                "logVerbosityLevel=2\nHTTPRequestTimeout=5\nmodelDownloadSeconds=2\n"
                "DeviceParametersRefreshTimeout=2\n",
            .recordPackets = false,
            .serveTls = true};
}

faultsite::SharedCloud& shared() {
    static faultsite::SharedCloud instance(faultSite());
    return instance;
}

using faultsite::Camera;

class DownloadFaults : public faultsite::FaultHostTest {
protected:
    DownloadFaults()
        : FaultHostTest(shared(), faultSite(),
                        {{"0123abcd-4567-89ef-0a1b-2c3d4e5f01a1", "dl-a"},
                         {"0123abcd-4567-89ef-0a1b-2c3d4e5f01b2", "dl-b"},
                         {"0123abcd-4567-89ef-0a1b-2c3d4e5f01c3", "dl-c"}}) {}

    void SetUp() override {
        ASSERT_TRUE(shared().error.empty()) << shared().error;
        ASSERT_FALSE(cloud().secureBaseUrl().empty());
        FaultHostTest::SetUp();
    }

    // A runtime already in place, as a previous run of the server would have left it.
    void preinstallRuntime(const std::string& recordedName) {
        fs::create_directories(engineDir());
        fs::copy_file(VEK_REFERENCE_RUNTIME, engineDir() / "libRuntimeLibrary.so",
                      fs::copy_options::overwrite_existing);
        writeText(engineDir() / "installed_runtime.txt", recordedName);
    }

    // The CPU runtime package in the cloud's store; `padding` bytes that do not compress make it
    // arrive in that many more pieces.
    void publishRuntimePackage(size_t padding = 0) {
        const fs::path store = shared().cloudSite.runtimeStore / "CPU/x86_64/Ubuntu";
        fs::create_directories(store);
        TempDir staging("vek-dlfault-package");
        fs::copy_file(VEK_REFERENCE_RUNTIME, staging.path / "libRuntimeLibrary.so");
        std::string members = "libRuntimeLibrary.so";
        if (padding > 0) {
            std::mt19937 random(7);
            std::string noise(padding, '\0');
            for (char& byte : noise)
                byte = static_cast<char>(random());
            writeText(staging.path / "padding.bin", noise);
            members += " padding.bin";
        }
        const std::string command = "tar -czf '" + (store / "library.tar.gz").string() + "' -C '" +
                                    staging.path.string() + "' " + members;
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
};

// A model download the cloud answers wrongly fails only that camera's model: the others detect, the
// camera's page names the failure and offers the retry button, and the retry brings the model once
// the cloud answers properly.
struct ModelFault {
    const char* name;
    const char* pathPrefix;
    vekcloud::Fault fault;
    const char* error;
};

class ModelDownloadFaults : public DownloadFaults, public ::testing::WithParamInterface<ModelFault> {};

TEST_P(ModelDownloadFaults, FailOnlyTheirCameraWithANoticeUntilRetried) {
    preinstallRuntime("Generic CPU");
    cloud().setFault(GetParam().pathPrefix, GetParam().fault);
    startHost();
    for (const auto& camera : cameras)
        activate(camera);
    EXPECT_TRUE(detects(cameras[0])) << logTail();
    EXPECT_TRUE(detects(cameras[2])) << logTail();
    EXPECT_TRUE(pageShows(cameras[1], GetParam().error, 15s)) << page(cameras[1]) << "\n" << logTail();
    EXPECT_TRUE(pageShows(cameras[1], "modelDownloadRetryButton", 1s)) << page(cameras[1]);
    EXPECT_EQ(page(cameras[1]).find("is downloading"), std::string::npos) << page(cameras[1]);
    EXPECT_TRUE(staysBlind(cameras[1]));

    cloud().clearFaults();
    auto pressed = host->pressDeviceButton(cameras[1].index, "modelDownloadRetryButton");
    ASSERT_TRUE(pressed) << pressed.error();
    EXPECT_TRUE(detects(cameras[1])) << logTail();
    EXPECT_TRUE(detects(cameras[0]));
    EXPECT_EQ(pushFailures.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Downloads, ModelDownloadFaults,
    ::testing::Values(ModelFault{"WithoutKey", "/storage/models/dl-b/", vekcloud::Fault{.missingKey = true},
                                 "The download carried no decryption key."},
                      ModelFault{"RedirectWithoutLocation", "/models/dl-b/",
                                 vekcloud::Fault{.missingLocation = true},
                                 "The cloud redirected the download without an address."},
                      ModelFault{"UntrustedCertificate", "/models/dl-b/",
                                 vekcloud::Fault{.redirectToTls = true},
                                 "certificate could not be verified"}),
    [](const auto& info) { return std::string(info.param.name); });

// A runtime recorded as installed that this machine does not offer (its accelerator gone) is chosen
// again: the CPU runtime is installed from the store and every camera detects, instead of the page
// calling the missing runtime active while every model fails.
TEST_F(DownloadFaults, ARecordedRuntimeTheMachineNoLongerOffersIsReplaced) {
    preinstallRuntime("NVIDIA");
    publishRuntimePackage();
    startHost();
    for (const auto& camera : cameras)
        activate(camera);
    for (const auto& camera : cameras)
        EXPECT_TRUE(detects(camera, 30s)) << camera.model << "\n" << logTail();
    EXPECT_TRUE(pageShows(cameras[0], "Active AI Runtime: Generic CPU", 5s)) << page(cameras[0]);
    EXPECT_EQ(readText(engineDir() / "installed_runtime.txt"), "Generic CPU");
    EXPECT_NE(log().find("The installed runtime 'NVIDIA' is not supported on this machine any more."),
              std::string::npos);
    EXPECT_EQ(pushFailures.load(), 0);
}

// A server stopped while the plugin's first pass is still in its server calls, with a runtime package
// still to fetch that would take the better part of a minute: the stop does not wait for it. The next
// start installs the package and every camera detects.
TEST_F(DownloadFaults, AStopDuringTheFirstPassDoesNotWaitForTheRuntimePackage) {
    // A first run configures the server; its runtime is then gone, as after clearing the cache.
    preinstallRuntime("Generic CPU");
    startHost();
    activate(cameras[0]);
    releaseHost();
    fs::remove_all(engineDir());

    publishRuntimePackage(1536 * 1024);
    cloud().setFault(std::string(vekcloud::LocalCloud::kRuntimeStorePath), vekcloud::Fault{.chunkDelay = 2s});
    // Every server call of the first pass takes a while; the stop comes during them. One camera, so
    // that the host's own calls while adding cameras do not use up the pass's time.
    cameras.resize(1);
    fs::remove(workDir() / "vekai_plugin_start.log");
    fs::remove(workDir() / "vekai_plugin.log");
    startHost([](vekhost::PluginHost& started) {
        started.restApi().setFault(vekhost::RestFault{.delay = 1500ms});
    });
    ASSERT_TRUE(waitFor(10s, [&] { return countOf("Checking cloud connection") > 0; })) << logTail();
    const auto stopStarted = std::chrono::steady_clock::now();
    releaseHost();
    const auto stopTook = std::chrono::steady_clock::now() - stopStarted;
    // Without the fix the stop lasts over a minute; the bound leaves room for a loaded machine.
    EXPECT_LT(stopTook, 30s) << "the stop waited for the runtime package\n" << logTail();
    EXPECT_FALSE(fs::exists(engineDir() / "libRuntimeLibrary.so"));

    cloud().clearFaults();
    startHost();
    EXPECT_TRUE(waitFor(30s, [&] { return fs::exists(engineDir() / "libRuntimeLibrary.so"); })) << logTail();
    for (const auto& camera : cameras)
        activate(camera);
    for (const auto& camera : cameras)
        EXPECT_TRUE(detects(camera, 20s)) << camera.model << "\n" << logTail();
}

}  // namespace
