/*
 * Keeps, per camera, a bounded list of logged events numbered with a rising sequence that the
 * console polls by. add drops an "event" whose caption and description repeat the last one for its
 * type and track. It caps the distinct kind and type pairs at maxTypes by dropping the least
 * recently used type with all its entries, and keeps at most capacity entries per type, removing
 * the oldest. after, crop and droppedTypes read under the same mutex.
 */
#include <vekhost/console/event_log.h>

#include <vekhost/host_log.h>
#include <algorithm>

namespace vekhost {
namespace {

// Repeats are told apart per type and track; tracks come and go, so the memory of them is bounded.
constexpr size_t kMaxRemembered = 10000;

// The newline separates kind from type id, and the type id is recovered after it when a type is
// dropped.
std::string typeKey(const LoggedEvent& event) {
    // Example: kind "event" and type "a.b" give "event\na.b".
    return event.kind + '\n' + event.typeId;
}

}  // namespace

// Both limits are raised to at least 1.
EventLog::EventLog(size_t capacity, size_t maxTypes)
    : capacity(std::max<size_t>(1, capacity)), maxTypes(std::max<size_t>(1, maxTypes)) {}

bool EventLog::add(const std::string& cameraId, LoggedEvent event) {
    std::lock_guard lock(mutex);
    Camera& camera = cameras[cameraId];
    if (event.kind == "event") {
        const std::string key = event.typeId + '\n' + event.trackId;
        const std::string seen = event.caption + '\n' + event.description;
        // When the map fills it is cleared whole, so repeats seen after that are listed once
        // again.
        if (camera.lastSeen.size() >= kMaxRemembered)
            camera.lastSeen.clear();
        // The first sighting of a type and track is stored. A later one is dropped if its text is
        // unchanged, or replaces the stored text if it differs.
        auto [entry, fresh] = camera.lastSeen.try_emplace(key, seen);
        if (!fresh) {
            if (entry->second == seen)
                return false;
            entry->second = seen;
        }
    }
    // Only listed entries take a number, because repeats returned earlier.
    event.sequence = ++camera.lastSequence;
    const std::string type = typeKey(event);
    // The least recent type is the one whose last entry has the smallest sequence.
    if (!camera.types.contains(type) && camera.types.size() >= maxTypes) {
        const auto oldest =
            std::min_element(camera.types.begin(), camera.types.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; });
        const std::string dropped = oldest->first;
        std::erase_if(camera.events,
                      [&dropped](const LoggedEvent& listed) { return typeKey(listed) == dropped; });
        // lastSeen keys begin with the type id and a newline, so the kind is cut off before
        // matching.
        const std::string droppedType = dropped.substr(dropped.find('\n') + 1);
        std::erase_if(camera.lastSeen, [&droppedType](const auto& entry) {
            return entry.first.rfind(droppedType + '\n', 0) == 0;
        });
        camera.types.erase(oldest);
        // Warns only the first time a type is dropped for this camera, while the count keeps
        // growing.
        if (camera.droppedTypes++ == 0)
            logWarning("events of camera " + quotedForLog(cameraId) + " come in more than " +
                       std::to_string(maxTypes) + " types: the least recent types are dropped from its list");
    }
    camera.types[type] = event.sequence;
    const auto sameType = [&event](const LoggedEvent& listed) {
        return listed.kind == event.kind && listed.typeId == event.typeId;
    };
    // Entries stay in arrival order, so find_if removes the oldest entry of this type.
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

int64_t EventLog::droppedTypes(const std::string& cameraId) const {
    std::lock_guard lock(mutex);
    const auto found = cameras.find(cameraId);
    return found == cameras.end() ? 0 : found->second.droppedTypes;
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
