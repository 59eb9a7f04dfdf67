// The host's local web page, an operator's console served on loopback only: the cameras with their
// latest picture (annotated once the plugin answered), rates and counters, events with crops, and
// each device's settings page rendered from the plugin's settings model, figures drawn on the picture.
#pragma once

#include <vekhost/console/camera_rates.h>
#include <vekhost/console/counter_history.h>
#include <vekhost/console/event_log.h>
#include <vekhost/console/live_view.h>
#include <vekhost/device_settings_store.h>
#include <vekhost/frame_annotator.h>
#include <vekhost/outcome.h>
#include <vekhost/video_frame.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vekhost {

// One camera's tile.
struct CameraTile {
    std::string id;
    std::string name;
    std::string source;
    int64_t framesIn = 0;
    int64_t objectPackets = 0;
    int64_t objects = 0;
    int64_t events = 0;
    int64_t pushErrors = 0;
    // The line crossing totals, empty without a line or a crossing event.
    std::string crossings;
    // What the device's settings page says is under way (downloads and long steps).
    std::vector<std::string> notices;
    RateFigures rates;
};

// What the page shows and does; called on the server's threads.
class WebBackend {
public:
    virtual ~WebBackend() = default;
    virtual int cameraCount() = 0;
    virtual std::vector<CameraTile> cameras() = 0;
    // The picture to show; nothing before the camera's first frame.
    virtual std::optional<CameraPicture> picture(int camera) = 0;
    // A kept frame of the camera by its timestamp; null when it is no longer kept.
    virtual std::shared_ptr<const VideoFrame> frameAt(int camera, int64_t timestampUs) = 0;
    virtual std::optional<CrossingLine> crossingLine(int camera) = 0;
    virtual std::vector<LoggedEvent> events(int camera, int64_t after) = 0;
    // How many event types the camera's list dropped to stay bounded.
    virtual int64_t droppedEventTypes(int /*camera*/) { return 0; }
    virtual std::shared_ptr<const VideoFrame> eventCrop(int camera, int64_t sequence) = 0;
    virtual std::vector<CounterSample> counters(int camera) = 0;
    virtual Outcome<DeviceSettingsPage> settings(int camera) = 0;
    virtual Outcome<DeviceSettingsPage> press(int camera, const std::string& name) = 0;
    virtual Outcome<DeviceSettingsPage> apply(int camera, const SettingValues& changes) = 0;
};

// The frame as an uncompressed 24-bit BMP, which every browser shows.
std::string bmpOf(const VideoFrame& frame);

// Serves the page until destroyed; the backend must outlive it.
class WebServer {
public:
    // Listens on 127.0.0.1:PORT, a free port for 0.
    static Outcome<std::unique_ptr<WebServer>> start(WebBackend& backend, int port);
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;
    ~WebServer();

    // "http://127.0.0.1:PORT/".
    std::string address() const;

private:
    struct Server;
    explicit WebServer(std::unique_ptr<Server> server);
    std::unique_ptr<Server> server;
};

}  // namespace vekhost
