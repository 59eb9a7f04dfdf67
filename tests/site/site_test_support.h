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

}  // namespace sitetest
