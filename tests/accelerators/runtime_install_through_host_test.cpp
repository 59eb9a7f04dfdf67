// The runtime step of the real plugin in the reference host, with the store serving a package and a
// tar that hangs: the step ends at the unpacking time limit instead of holding the engine for ever.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <vektest/host_site.h>
#include <vektest/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "fake_machine.h"
#include "tar_builder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(RuntimeInstallThroughTheHost, AHungTarDoesNotHangTheRuntimeStep) {
    acceltest::ScratchDir scratch("vek-hung-tar");
    const fs::path package = scratch.path / "library.tar.gz";
    acceltest::TarBuilder().file("libRuntimeLibrary.so", "library").writeGzip(package);
    acceltest::FakeMachine machine;
    machine.baseMachine();
    const fs::path pidFile = scratch.path / "pids";
    // The fake tar hangs and writes its process ids to pidFile; two of them are checked at the
    // end.
    acceltest::hungProgram(machine, "tar", pidFile);
    // Set before the host is started, so the plugin it runs reads a 500 ms unpacking limit.
    ASSERT_EQ(setenv(Utils::kUnpackTimeLimitVariable, "500", 1), 0);

    vektest::HostSite run({.tag = "vek-hung-tar",
                           .pluginPath = VEK_PLUGIN_PATH,
                           .systemId = "hung-tar-site",
                           .token = "hung-tar-token",
                           .serverId = "6a1b2c3d-0000-4000-8000-00000000a7a7",
                           .configLines = "logVerbosityLevel=2\n"});
    // An empty string from the host means the step succeeded; any other text is its error and
    // fails the test.
    ASSERT_EQ(run.installRuntimePackage(package), "");
    const fs::path site = scratch.path / "site";
    // The run works on a copy of the site placed under the scratch folder.
    fs::copy(VEK_SITE_DIR, site, fs::copy_options::recursive);
    ASSERT_EQ(run.start(site, 1), "");

    // The error names the package by its path in the run's runtime_cache, under the runtime name
    // "Generic CPU", not by the path it was installed from.
    const std::string line = "Error! Extracting runtime package " +
                             (run.workDir() / "runtime_cache" / "Generic CPU.tar.gz").string() +
                             " took longer than 500 ms; stopped.\n";
    // The step runs inside the host, so the log is polled every 100 ms for up to a minute.
    EXPECT_TRUE(vektest::waitFor(
        60s, [&] { return run.pluginLog().find(line) != std::string::npos; }, 100ms))
        << run.pluginLog();
    // The failed step leaves no installed_runtime.txt record behind.
    EXPECT_FALSE(fs::exists(run.workDir() / "inference_engine" / "installed_runtime.txt"));
    const auto ids = acceltest::idsIn(pidFile);
    EXPECT_EQ(ids.size(), 2u);
    for (const std::string& id : ids)
        EXPECT_TRUE(vektest::waitFor(10s, [&] { return !acceltest::processRunning(id); }))
            << "tar process " << id << " survived";
}

}  // namespace
