/*
 * Builds a complete test site: scratch folders named after the tag, a local cloud serving the site
 * and runtime store, the plugin's configuration file, the plugin host with its engine and metadata
 * recorder, then cameras and frame feeders. Each step returns an error text, empty on success, and
 * the combined starters stop at the first non-empty one. Order matters: startCloud writes the
 * configuration and sets VEK_CONFIG_DIR before startHost loads the plugin, and every call that
 * uses `host` needs startHost (or loadPlugin) first. The destructor stops the feeders before
 * releasing the host.
 */
#include "vektest/host_site.h"

#include <stdlib.h>

#include <regex>

#include <vekhost/pattern_source.h>
#include <vekhost/run_command.h>

#include "vektest/files.h"
#include "vektest/wait.h"

namespace fs = std::filesystem;

namespace vektest {

// Members initialise in declaration order, so `options` is already moved in when the folders read
// `this->options`, and `runtimes` exists before `runtimeStore` defaults to its path.
HostSite::HostSite(HostSiteOptions options)
    : options(std::move(options)),
      runtimes(this->options.tag + "-runtimes"),
      config(this->options.tag + "-config"),
      home(this->options.tag + "-home"),
      data(this->options.tag + "-data"),
      system(this->options.tag + "-system"),
      runtimeStore(this->options.runtimeStore.value_or(runtimes.path)) {
    // The work folder lies under `data`; it exists from the start so installRuntimeLibrary and the
    // log readers have it.
    fs::create_directories(workDir());
}

HostSite::~HostSite() {
    // Each feeder holds a reference to `*host`, so feeders stop before the host is released.
    stopFeeding();
    if (host)
        host->release();
}

std::string HostSite::installRuntimePackage(const fs::path& package, const std::string& storePath) {
    // `storePath` is relative to the store: with the default it lands at
    // runtimeStore/CPU/x86_64/Ubuntu/library.tar.gz.
    const fs::path target = runtimeStore / storePath;
    std::error_code error;
    // `error` is reused, so a folder that could not be made surfaces as the copy's failure
    // message.
    fs::create_directories(target.parent_path(), error);
    if (!fs::copy_file(package, target, fs::copy_options::overwrite_existing, error))
        return "cannot put " + package.string() + " in the runtime store: " + error.message();
    return {};
}

std::string HostSite::describePlainMachine() {
    // Fake system files go under the `system` folder laid out like the root; the variable set
    // below is process-wide and replaced if already set.
    writeText(system.path / "proc" / "cpuinfo", "processor\t: 0\nflags\t\t: fpu sse2 avx avx2\n");
    writeText(system.path / "etc" / "os-release",
              "NAME=\"Debian GNU/Linux\"\nID=debian\nVERSION_ID=\"12\"\n");
    if (setenv("VEK_TEST_SYSTEM_ROOT", system.path.c_str(), 1) != 0)
        return "cannot set VEK_TEST_SYSTEM_ROOT";
    return {};
}

std::string HostSite::installRuntimeLibrary(const fs::path& library) {
    const fs::path bin = workDir() / "inference_engine";
    std::error_code error;
    fs::create_directories(bin, error);
    if (!fs::copy_file(library, bin / "libRuntimeLibrary.so", fs::copy_options::overwrite_existing, error))
        return "cannot install " + library.string() + ": " + error.message();
    // The marker is written only after the library copy succeeded.
    writeText(bin / "installed_runtime.txt", "Generic CPU");
    return {};
}

std::string HostSite::startCloud(const fs::path& site) {
    vekcloud::CloudOptions cloudOptions;
    cloudOptions.siteDirectory = site;
    cloudOptions.runtimesDirectory = runtimeStore;
    cloudOptions.systemId = options.systemId;
    cloudOptions.token = options.token;
    cloudOptions.serveTls = options.serveTls;
    cloud = std::make_unique<vekcloud::LocalCloud>(cloudOptions);
    std::string error;
    // `start` may fail without filling `error`, hence the fallback text.
    if (!cloud->start(error))
        return error.empty() ? "the local cloud did not start" : error;
    // The cloud's addresses are known only once it runs, so the file is written after `start`;
    // `configLines` follows them.
    writeText(config.path / "vek_corvane_plugin.ini", "CloudAPI=" + cloud->baseUrl() +
                                                          "\nRuntimesStorageURL=" + cloud->runtimeStoreUrl() +
                                                          "\n" + options.configLines);
    if (setenv("VEK_CONFIG_DIR", config.path.c_str(), 1) != 0)
        return "cannot set VEK_CONFIG_DIR";
    return {};
}

std::string HostSite::loadPlugin() {
    vekhost::HostConfig hostConfig;
    hostConfig.pluginPath = options.pluginPath;
    hostConfig.provider.homeDir = home.path.string();
    hostConfig.provider.dataDir = data.path.string();
    hostConfig.provider.serverId = options.serverId;
    hostConfig.provider.cloudSystemId = options.systemId;
    hostConfig.provider.cloudToken = options.token;
    hostConfig.answerEveryFrame = options.answerEveryFrame;
    auto loaded = vekhost::PluginHost::load(hostConfig);
    if (!loaded)
        return loaded.error();
    host = std::move(loaded.value());
    return {};
}

std::string HostSite::startHost() {
    if (auto error = loadPlugin(); !error.empty())
        return error;
    // Camera numbers belong to the previous host, so the list restarts empty.
    cameras.clear();
    // The engine is only checked here, not kept.
    if (auto engine = host->obtainEngine(); !engine)
        return engine.error();
    // One recorder, writing to packetsPath only when recordPackets is set, is shared by every
    // camera that addCamera adds.
    auto created = vekhost::MetadataRecorder::create(options.recordPackets ? std::optional(packetsPath())
                                                                           : std::nullopt);
    if (!created)
        return created.error();
    recorder = created.value();
    return {};
}

std::string HostSite::addCamera(const vekhost::CameraDescription& description) {
    auto camera = host->addCamera(description, recorder);
    if (!camera)
        return camera.error();
    // `cameras` keeps the host's number for each camera, in the order added.
    cameras.push_back(*camera);
    return {};
}

std::string HostSite::addCameras(int count) {
    for (int i = 0; i < count; ++i) {
        // cameraCount() is read anew on each pass, so each description is numbered on from the
        // cameras already there.
        if (auto error = addCamera(vekhost::cameraDescription(options.serverId, host->cameraCount()));
            !error.empty())
            return error;
    }
    return {};
}

std::string HostSite::start(const fs::path& site, int count) {
    if (auto error = startCloud(site); !error.empty())
        return error;
    if (auto error = startHost(); !error.empty())
        return error;
    return addCameras(count);
}

std::string HostSite::startWithInstalledRuntime(const fs::path& site, const fs::path& library) {
    if (auto error = installRuntimeLibrary(library); !error.empty())
        return error;
    if (auto error = startCloud(site); !error.empty())
        return error;
    return startHost();
}

std::string HostSite::page(int camera) const {
    auto shown = host->deviceSettings(camera);
    // The page is the `model` text of the device settings, or empty when the host has none for
    // that camera.
    return shown ? shown->model : std::string();
}

std::string HostSite::cameraId(int camera) const {
    return host->camera(camera).id;
}

bool HostSite::waitForPage(int camera, const std::string& text, std::chrono::seconds limit) const {
    // Polls the page every 100 ms until `text` appears or `limit` runs out.
    return waitFor(
        limit, [&] { return page(camera).find(text) != std::string::npos; }, std::chrono::milliseconds(100));
}

std::string HostSite::activate(int camera, vekhost::SettingValues settings, std::chrono::seconds limit) {
    if (!waitForPage(camera, "deviceActiveSwitch", limit))
        return "camera " + std::to_string(camera) + " never offered to be switched on: " + page(camera);
    // The switch is set last, so a caller's own value for it is overridden.
    settings["deviceActiveSwitch"] = "true";
    auto applied = host->applyDeviceSettings(camera, settings);
    return applied ? std::string() : applied.error();
}

void HostSite::feed(int camera, std::unique_ptr<vekhost::FrameSource> source, vekhost::Pace pace) {
    // Feeders are kept so stopFeeding and the destructor can stop them; each starts at once.
    feeders.push_back(
        std::make_unique<vekhost::CameraFeeder>(*host, camera, std::move(source), pace, std::nullopt));
    feeders.back()->start();
}

void HostSite::feedPattern(double fps) {
    // Every camera gets its own 640 x 480 pattern source at a fixed rate of `fps`.
    for (int camera : cameras)
        feed(camera, std::make_unique<vekhost::PatternSource>(640, 480),
             vekhost::Pace{vekhost::Pace::Mode::fixedRate, fps});
}

void HostSite::stopFeeding() {
    // Feeders stay in the list after stopping, so a second call, as from the destructor, stops
    // them again.
    for (auto& feeder : feeders)
        feeder->stop();
}

std::string HostSite::pluginLog() const {
    return vektest::pluginLog(workDir());
}

std::string pluginLog(const fs::path& workDir) {
    // Start log first, then the rotated old log, then the current log, so lines come in the order
    // written.
    return readText(workDir / "vekai_plugin_start.log") + readText(workDir / "vekai_plugin.log.old") +
           readText(workDir / "vekai_plugin.log");
}

void copyDemoSite(const fs::path& sourceTree, const fs::path& site) {
    fs::copy(sourceTree / "samples/site", site, fs::copy_options::recursive);
    // The demo's files are copied second so they replace the sample's files of the same name.
    fs::copy(sourceTree / "samples/demo/site", site,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

std::string lineSettingName(const std::string& page) {
    // Only the first quoted name starting with lineCrossingLine_ is taken, without its quotes.
    static const std::regex name("\"(lineCrossingLine_[^\"]+)\"");
    std::smatch found;
    return std::regex_search(page, found, name) ? found[1].str() : std::string();
}

size_t occurrences(const std::string& text, const std::string& needle) {
    size_t found = 0;
    // The search resumes one past each hit, so overlapping hits count: "aa" occurs twice in "aaa".
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++found;
    return found;
}

size_t requestsTo(const vekcloud::LocalCloud& cloud, const std::string& path) {
    size_t count = 0;
    for (const auto& request : cloud.requests())
        count += request.path == path ? 1 : 0;
    return count;
}

}  // namespace vektest
