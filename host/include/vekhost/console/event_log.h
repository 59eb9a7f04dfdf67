// The events an operator reads on the page: per camera the last events and best shots the plugin
// sent, each with a crop of its frame when one is kept. An event that only repeats the previous one
// of its type and track (running totals sent with every frame) is not listed again, and the last
// events are kept per type, so that frequent counts do not push rare crossings out. The types are
// chosen by external programs, so only so many are kept per camera: the one listed least recently
// goes first, and is counted.
#pragma once

#include <vekhost/video_frame.h>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vekhost {

struct LoggedEvent {
    // Increases by one per listed event of the camera, from 1.
    int64_t sequence = 0;
    int64_t timestampUs = 0;
    // "event" or "bestShot".
    std::string kind;
    std::string typeId;
    std::string caption;
    std::string description;
    std::string trackId;
    std::shared_ptr<const VideoFrame> crop;
};

class EventLog {
public:
    // CAPACITY events of each type per camera, of at most MAX_TYPES types.
    explicit EventLog(size_t capacity = 100, size_t maxTypes = 32);

    // Lists the event unless it repeats the previous one of its type and track; returns whether it did.
    bool add(const std::string& cameraId, LoggedEvent event);
    // The camera's listed events with a sequence above AFTER, oldest first.
    std::vector<LoggedEvent> after(const std::string& cameraId, int64_t after) const;
    // The crop of the camera's listed event, null when it has none or is no longer listed.
    std::shared_ptr<const VideoFrame> crop(const std::string& cameraId, int64_t sequence) const;
    // How many types the camera's list dropped to make room for new ones.
    int64_t droppedTypes(const std::string& cameraId) const;

private:
    struct Camera {
        std::deque<LoggedEvent> events;
        int64_t lastSequence = 0;
        // Type and track to the caption and description last seen.
        std::map<std::string, std::string> lastSeen;
        // Kind and type to the sequence of its latest listed event.
        std::map<std::string, int64_t> types;
        int64_t droppedTypes = 0;
    };

    const size_t capacity;
    const size_t maxTypes;
    mutable std::mutex mutex;
    std::map<std::string, Camera> cameras;
};

}  // namespace vekhost
