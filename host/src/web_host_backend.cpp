/*
 * Adapts the plugin host, the frame annotator and the console monitor to the web page's backend
 * interface. Camera queries pass the page's index through idOf to the monitor, and each answers
 * empty, null or zero when no monitor was given. Settings reads, button presses and applies run
 * under one mutex, and a successful apply passes the resulting crossing line to the monitor and
 * the annotator.
 */
#include <vekhost/web_host_backend.h>

namespace vekhost {

HostWebBackend::HostWebBackend(PluginHost& host, std::shared_ptr<FrameAnnotator> annotator,
                               std::shared_ptr<ConsoleMonitor> monitor, Tiles tiles)
    : host(host), annotator(std::move(annotator)), monitor(std::move(monitor)), tiles(std::move(tiles)) {}

int HostWebBackend::cameraCount() {
    return host.cameraCount();
}

// Crossings the tile source already filled, such as the annotator's counts from RunPage::tiles,
// are kept. Only empty ones are taken from the monitor.
std::vector<CameraTile> HostWebBackend::cameras() {
    std::vector<CameraTile> result = tiles();
    // The totals come from the plugin's events, whether or not annotated files are written.
    if (monitor)
        for (auto& tile : result)
            if (tile.crossings.empty())
                tile.crossings = monitor->crossings(tile.id);
    return result;
}

std::optional<CameraPicture> HostWebBackend::picture(int camera) {
    return monitor ? monitor->picture(idOf(camera)) : std::nullopt;
}

std::shared_ptr<const VideoFrame> HostWebBackend::frameAt(int camera, int64_t timestampUs) {
    return monitor ? monitor->frameAt(idOf(camera), timestampUs) : nullptr;
}

std::optional<CrossingLine> HostWebBackend::crossingLine(int camera) {
    return monitor ? monitor->crossingLine(idOf(camera)) : std::nullopt;
}

std::vector<LoggedEvent> HostWebBackend::events(int camera, int64_t after) {
    return monitor ? monitor->events(idOf(camera), after) : std::vector<LoggedEvent>{};
}

int64_t HostWebBackend::droppedEventTypes(int camera) {
    return monitor ? monitor->droppedEventTypes(idOf(camera)) : 0;
}

std::shared_ptr<const VideoFrame> HostWebBackend::eventCrop(int camera, int64_t sequence) {
    return monitor ? monitor->eventCrop(idOf(camera), sequence) : nullptr;
}

std::vector<CounterSample> HostWebBackend::counters(int camera) {
    return monitor ? monitor->counters(idOf(camera)) : std::vector<CounterSample>{};
}

Outcome<DeviceSettingsPage> HostWebBackend::settings(int camera) {
    // Uses the same lock as press and apply, so a read never overlaps a change on the host.
    std::lock_guard lock(settingsMutex);
    return host.deviceSettings(camera);
}

Outcome<DeviceSettingsPage> HostWebBackend::press(int camera, const std::string& name) {
    std::lock_guard lock(settingsMutex);
    return host.pressDeviceButton(camera, name);
}

Outcome<DeviceSettingsPage> HostWebBackend::apply(int camera, const SettingValues& changes) {
    std::lock_guard lock(settingsMutex);
    auto page = host.applyDeviceSettings(camera, changes);
    // On failure the monitor and the annotator keep their previous line.
    if (!page)
        return page;
    // The pictures show the line the plugin now counts on.
    const auto line = crossingLineOf(page->values);
    // The line comes from the values the host returned after applying, not from the requested
    // changes.
    if (monitor)
        monitor->setCrossingLine(idOf(camera), line);
    if (annotator)
        annotator->setCrossingLine(idOf(camera), line);
    return page;
}

}  // namespace vekhost
