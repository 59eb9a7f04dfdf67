// Everything the operator's console keeps about a run, fed by the camera feeders (frames pushed) and
// the metadata recorder (packets): per camera the rates, the pictures, the events list, the counter
// history and the crossing line to draw.
#pragma once

#include <vekhost/camera_feeder.h>
#include <vekhost/console/camera_rates.h>
#include <vekhost/console/counter_history.h>
#include <vekhost/console/event_log.h>
#include <vekhost/console/live_view.h>
#include <vekhost/frame_annotator.h>
#include <vekhost/metadata_recorder.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vekhost {

class ConsoleMonitor : public FrameObserver, public PacketObserver {
public:
    // Pictures (frame copies) are kept only when asked for: the page needs them, the status lines not.
    explicit ConsoleMonitor(bool keepPictures);

    void frameOffered(const std::string& cameraId, const VideoFrame& frame) override;
    void frameRefused(const std::string& cameraId, int64_t timestampUs) override;
    void packetRecorded(const std::string& cameraId, const PacketDigest& digest, int64_t receivedUs) override;

    // Samples the counters; call about once a second.
    void tick(int64_t nowUs);

    RateFigures rates(const std::string& cameraId);
    std::optional<CameraPicture> picture(const std::string& cameraId) const;
    std::shared_ptr<const VideoFrame> frameAt(const std::string& cameraId, int64_t timestampUs) const;
    std::vector<LoggedEvent> events(const std::string& cameraId, int64_t after) const;
    std::shared_ptr<const VideoFrame> eventCrop(const std::string& cameraId, int64_t sequence) const;
    std::vector<CounterSample> counters(const std::string& cameraId) const;
    // "left N right M" from the camera's latest line crossing event; zeros while a line is set but
    // nothing crossed yet; empty without either.
    std::string crossings(const std::string& cameraId) const;
    int64_t droppedEventTypes(const std::string& cameraId) const;
    void setCrossingLine(const std::string& cameraId, const std::optional<CrossingLine>& line);
    std::optional<CrossingLine> crossingLine(const std::string& cameraId) const;

private:
    CameraRates& ratesOf(const std::string& cameraId);
    void listEvents(const std::string& cameraId, const std::string& jsonLine, int64_t timestampUs);
    void listBestShot(const std::string& cameraId, const std::string& jsonLine, int64_t timestampUs);

    const std::unique_ptr<LiveView> view;
    EventLog eventLog;
    CounterHistory history;
    mutable std::mutex mutex;
    std::map<std::string, std::unique_ptr<CameraRates>> cameraRates;
    std::map<std::string, std::optional<CrossingLine>> lines;
};

}  // namespace vekhost
