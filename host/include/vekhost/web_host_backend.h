// The web page's view of a run: the plugin host's cameras and their settings pages, which the page
// reads and changes through the same calls as the device-settings command, and what the run's
// console monitor keeps of each camera.
#pragma once

#include <vekhost/console/console_monitor.h>
#include <vekhost/frame_annotator.h>
#include <vekhost/plugin_host.h>
#include <vekhost/web_page.h>
#include <functional>
#include <memory>
#include <mutex>

namespace vekhost {

class HostWebBackend : public WebBackend {
public:
    using Tiles = std::function<std::vector<CameraTile>()>;
    // The annotator may be null (no annotated files); the tiles come from the run.
    HostWebBackend(PluginHost& host, std::shared_ptr<FrameAnnotator> annotator,
                   std::shared_ptr<ConsoleMonitor> monitor, Tiles tiles);

    int cameraCount() override;
    std::vector<CameraTile> cameras() override;
    std::optional<CameraPicture> picture(int camera) override;
    std::shared_ptr<const VideoFrame> frameAt(int camera, int64_t timestampUs) override;
    std::optional<CrossingLine> crossingLine(int camera) override;
    std::vector<LoggedEvent> events(int camera, int64_t after) override;
    int64_t droppedEventTypes(int camera) override;
    std::shared_ptr<const VideoFrame> eventCrop(int camera, int64_t sequence) override;
    std::vector<CounterSample> counters(int camera) override;
    Outcome<DeviceSettingsPage> settings(int camera) override;
    Outcome<DeviceSettingsPage> press(int camera, const std::string& name) override;
    Outcome<DeviceSettingsPage> apply(int camera, const SettingValues& changes) override;

private:
    const std::string& idOf(int camera) const { return host.camera(camera).id; }

    PluginHost& host;
    const std::shared_ptr<FrameAnnotator> annotator;
    const std::shared_ptr<ConsoleMonitor> monitor;
    const Tiles tiles;
    // One settings dialog at a time, as one user would.
    std::mutex settingsMutex;
};

}  // namespace vekhost
