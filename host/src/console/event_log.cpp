#include <vekhost/console/event_log.h>

#include <algorithm>

namespace vekhost {

EventLog::EventLog(size_t capacity) : capacity(std::max<size_t>(1, capacity)) {}

bool EventLog::add(const std::string& cameraId, LoggedEvent event) {
    std::lock_guard lock(mutex);
    Camera& camera = cameras[cameraId];
    if (event.kind == "event") {
        const std::string key = event.typeId + '\n' + event.trackId;
        const std::string seen = event.caption + '\n' + event.description;
        auto [entry, fresh] = camera.lastSeen.try_emplace(key, seen);
        if (!fresh) {
            if (entry->second == seen)
                return false;
            entry->second = seen;
        }
    }
    event.sequence = ++camera.lastSequence;
    const auto sameType = [&event](const LoggedEvent& listed) {
        return listed.kind == event.kind && listed.typeId == event.typeId;
    };
    if (static_cast<size_t>(std::count_if(camera.events.begin(), camera.events.end(), sameType)) >= capacity)
        camera.events.erase(std::find_if(camera.events.begin(), camera.events.end(), sameType));
    camera.events.push_back(std::move(event));
    return true;
}

std::vector<LoggedEvent> EventLog::after(const std::string& cameraId, int64_t after) const {
    std::lock_guard lock(mutex);
    std::vector<LoggedEvent> result;
    const auto found = cameras.find(cameraId);
    if (found == cameras.end())
        return result;
    for (const auto& event : found->second.events)
        if (event.sequence > after)
            result.push_back(event);
    return result;
}

std::shared_ptr<const VideoFrame> EventLog::crop(const std::string& cameraId, int64_t sequence) const {
    std::lock_guard lock(mutex);
    const auto found = cameras.find(cameraId);
    if (found == cameras.end())
        return nullptr;
    for (const auto& event : found->second.events)
        if (event.sequence == sequence)
            return event.crop;
    return nullptr;
}

}  // namespace vekhost
