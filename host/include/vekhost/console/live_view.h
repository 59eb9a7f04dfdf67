// What the page shows of each camera: small copies of its recently pushed frames, the latest frame
// the plugin answered with the objects of that answer, and crops of kept frames for the events list.
#pragma once

#include <vekhost/video_frame.h>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vekhost {

// An object of an object packet, its box in frame fractions.
struct ViewObject {
    float x = 0, y = 0, w = 0, h = 0;
    std::string typeId;
    std::string trackId;
};

struct CameraPicture {
    std::shared_ptr<const VideoFrame> frame;
    // The plugin answered this frame; the objects are its answer.
    bool answered = false;
    std::vector<ViewObject> objects;
};

// The frame scaled down (nearest pixel) to at most MAX_WIDTH columns, the timestamp kept.
std::unique_ptr<VideoFrame> scaledCopy(const VideoFrame& frame, int maxWidth);
// The part of the frame inside the box (frame fractions), scaled down to at most MAX_SIDE pixels a
// side; null when the box holds no pixel.
std::unique_ptr<VideoFrame> cropOf(const VideoFrame& frame, float x, float y, float w, float h, int maxSide);
// The objects of an object packet's JSON line; none for anything else.
std::vector<ViewObject> objectsOfPacket(const std::string& jsonLine);

class LiveView {
public:
    // As wide as the page shows a picture.
    static constexpr int kMaxWidth = 480;

    // What the kept copies of one camera may take at most: 5 s of 480x270 frames up to 65 frames a
    // second (host/README.md states it).
    static constexpr size_t kMaxKeptBytes = 64 * 1024 * 1024;

    // Pushed frames wait for their answer as long as WINDOW, whatever the frame rate, within MAX_BYTES
    // per camera: an overloaded runtime answers seconds late, and its answers are what the operator
    // wants to see.
    explicit LiveView(std::chrono::microseconds window = std::chrono::seconds(5),
                      size_t maxBytes = kMaxKeptBytes);

    // The memory a kept copy of FRAME takes.
    static size_t keptBytes(const VideoFrame& frame);

    void offerFrame(const std::string& cameraId, const VideoFrame& frame);
    void offerObjects(const std::string& cameraId, int64_t timestampUs, std::vector<ViewObject> objects);

    // The latest answered frame while answers keep coming (one came within the window of pushes
    // before the latest); otherwise the latest pushed frame, unanswered. Nothing before the camera's
    // first frame.
    std::optional<CameraPicture> picture(const std::string& cameraId) const;
    // The kept frame of that time, shown or waiting for its answer.
    std::shared_ptr<const VideoFrame> frameAt(const std::string& cameraId, int64_t timestampUs) const;

private:
    struct Camera {
        std::deque<std::shared_ptr<const VideoFrame>> recent;
        size_t recentBytes = 0;
        std::optional<CameraPicture> answered;
        // The latest push's timestamp when the shown answer came.
        int64_t answeredAtPushUs = 0;
    };

    const int64_t windowUs;
    const size_t maxBytes;
    mutable std::mutex mutex;
    std::map<std::string, Camera> cameras;
};

}  // namespace vekhost
