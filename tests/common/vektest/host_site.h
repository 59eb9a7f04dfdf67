// The real plugin in the reference host, connected to the local cloud in-process. The pieces can be
// used one by one by tests that need a special set-up; `start` does the common order. Every step
// reports a failure as an error text (empty when it went well), so benches can use it as tests do.
// The plugin reads its configuration file once per process: one started host per process.
#pragma once

#include <vekcloud/local_cloud.h>
#include <vekhost/camera_feeder.h>
#include <vekhost/plugin_host.h>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vektest/temp_dir.h"

namespace vektest {

struct HostSiteOptions {
    // Prefix of the scratch folders.
    std::string tag = "vek-site";
    std::string pluginPath = "";
    std::string systemId = "sample-site";
    std::string token = "sample-token";
    std::string serverId = "sample-server";
    // Lines of the plugin's configuration after the cloud's addresses, each ending in a newline.
    std::string configLines = "";
    // Whether the host records the metadata packets in `packetsPath`.
    bool recordPackets = true;
    // Whether the cloud also serves HTTPS.
    bool serveTls = false;
    // The cloud's runtime store; a scratch folder of the site's own when not given.
    std::optional<std::filesystem::path> runtimeStore = std::nullopt;
    // Whether the host asks the plugin to answer every frame it infers, as feeding in lock step needs.
    bool answerEveryFrame = false;
};

class HostSite {
public:
    explicit HostSite(HostSiteOptions options);
    ~HostSite();
    HostSite(const HostSite&) = delete;
    HostSite& operator=(const HostSite&) = delete;

    // --- The pieces; a runtime and the machine go in before the host starts ---

    // Puts a runtime package in the cloud's runtime store, where a machine of that kind finds it.
    std::string installRuntimePackage(const std::filesystem::path& package,
                                      const std::string& storePath = "CPU/x86_64/Ubuntu/library.tar.gz");
    // A plain x86-64 Debian machine with AVX2, whatever machine runs this.
    std::string describePlainMachine();
    // `library` already installed as the machine's CPU runtime, as a previous run would have left it.
    std::string installRuntimeLibrary(const std::filesystem::path& library);
    // Starts the cloud serving `site`, writes the plugin's configuration pointing at it and makes it
    // the configuration of this process.
    std::string startCloud(const std::filesystem::path& site);
    // Loads the plugin, and nothing more.
    std::string loadPlugin();
    // Loads the plugin, obtains the engine and creates the metadata recorder; the new host has no
    // cameras yet.
    std::string startHost();
    // Adds cameras of this server, numbered on from those there are.
    std::string addCameras(int count);
    std::string addCamera(const vekhost::CameraDescription& description);

    // The cloud on `site`, then the host with `cameras` cameras.
    std::string start(const std::filesystem::path& site, int cameras);
    // `library` in place as the machine's CPU runtime, as a previous run would have left it, the
    // cloud on `site`, then the host with no cameras yet.
    std::string startWithInstalledRuntime(const std::filesystem::path& site,
                                          const std::filesystem::path& library);

    // --- Driving the cameras ---

    std::string page(int camera) const;
    std::string cameraId(int camera) const;
    // Waits until the camera's settings page shows `text`.
    bool waitForPage(int camera, const std::string& text, std::chrono::seconds limit) const;
    // Switches the camera on, with `settings` besides, as the user does on its settings page once the
    // page offers it.
    std::string activate(int camera, vekhost::SettingValues settings = {},
                         std::chrono::seconds limit = std::chrono::seconds(60));
    // Frames from `source` into the camera until the site stops.
    void feed(int camera, std::unique_ptr<vekhost::FrameSource> source, vekhost::Pace pace);
    // Synthetic frames at `fps` into every camera.
    void feedPattern(double fps = 10);
    void stopFeeding();

    // --- Where things are ---

    std::filesystem::path workDir() const { return data.path / "vek_corvane"; }
    std::filesystem::path packetsPath() const { return data.path / "metadata.jsonl"; }
    std::filesystem::path startLogPath() const { return workDir() / "vekai_plugin_start.log"; }
    // The plugin's log lines so far, from the start log and the rotating logs after it.
    std::string pluginLog() const;

    const HostSiteOptions options;
    TempDir runtimes;
    TempDir config;
    TempDir home;
    TempDir data;
    TempDir system;
    // `runtimes`, unless the options name another.
    const std::filesystem::path runtimeStore;
    std::unique_ptr<vekcloud::LocalCloud> cloud;
    std::unique_ptr<vekhost::PluginHost> host;
    std::shared_ptr<vekhost::MetadataRecorder> recorder;
    std::vector<int> cameras;
    std::vector<std::unique_ptr<vekhost::CameraFeeder>> feeders;
};

// The plugin's log lines so far in its work folder, from the start log and the rotating logs after it.
std::string pluginLog(const std::filesystem::path& workDir);
// The demo's site from the source tree: the sample site with the demo's documents over it. The demo's
// model file is the caller's to put in.
void copyDemoSite(const std::filesystem::path& sourceTree, const std::filesystem::path& site);
// The name of the line crossing setting a settings page shows, or empty.
std::string lineSettingName(const std::string& page);
size_t occurrences(const std::string& text, const std::string& needle);
// How many requests the cloud had for `path`.
size_t requestsTo(const vekcloud::LocalCloud& cloud, const std::string& path);

}  // namespace vektest
