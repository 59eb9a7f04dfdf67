// Dumping detection and the reference run inside the postprocessing pass.
#include <algorithm>
#include <cmath>

#include "corvane/analytics/vekai_box_geometry.h"
#include "corvane/analytics/vekai_event_types.h"
#include "corvane/vekai_postprocessor.h"
#include "utils/plugin_utils.h"
#include "vekai_utilities/vekai_utils.h"

namespace vekai {

using vek::sdk::analytics::Attribute;
using vek::sdk::analytics::Rect;

namespace {

constexpr const char* kStationaryTime = "Stationary time";
constexpr const char* kDumpedObject = "Dumped Object";
constexpr int64_t kMicrosecondsPerSecond = 1000000;

std::array<float, 2> centreOf(const Rect& box) {
    return {box.x + box.width / 2, box.y + box.height / 2};
}

// The comparison is strict, so a box whose IoU equals the threshold is not treated as known. The
// float IoU is widened to double to compare with the setting.
bool overlapsAny(const std::vector<Rect>& boxes, const Rect& box, double iouThreshold) {
    return std::any_of(boxes.begin(), boxes.end(), [&](const Rect& known) {
        return static_cast<double>(vekai_calculate_iou(known, box)) > iouThreshold;
    });
}

bool hasAttribute(const VekAIObject_t& object, const char* name) {
    return std::any_of(object.attributes.begin(), object.attributes.end(),
                       [name](const vek::sdk::Ptr<Attribute>& attribute) {
                           return attribute && std::string_view(attribute->name()) == name;
                       });
}

// These are the two marks dumping puts on an object; a track over a known box loses both at once.
bool isDumpingAttribute(const vek::sdk::Ptr<Attribute>& attribute) {
    return attribute && (std::string_view(attribute->name()) == kStationaryTime ||
                         std::string_view(attribute->name()) == kDumpedObject);
}

// Both marks are string attributes with confidence 1.
vek::sdk::Ptr<Attribute> makeAttribute(const char* name, std::string value) {
    return vek::sdk::Ptr<Attribute>(new Attribute(Attribute::Type::string, name, std::move(value), 1.0f));
}

}  // namespace

// Gives at most one event per frame. It gives none when there are no objects, no request or
// details, no stage or no dumping settings.
EventPtr PostProcessor::process_dumping(const std::shared_ptr<InferenceInput_t>& request,
                                        const ObjectsByClass& objects) {
    if (objects.empty() || !request || !request->details || request->stage == nullptr ||
        !request->stage->dumpingSettings)
        return {};
    const pipeline_stage_parameters_t& stage = *request->stage;
    const DumpingDetectionSettings_t& settings = *stage.dumpingSettings;
    const std::string& deviceId = request->details->deviceId;
    const int64_t nowUs = request->timestampUs;

    // Lock order is requests mutex first, then state mutex. doReferenceRun runs with the requests
    // lock held and takes the state lock itself, keeping that order.
    std::lock_guard requestsLock(dumpingRequestsMutex);
    // A pending reference run is consumed only by a frame of the stage it was requested for. That
    // frame only collects known boxes and raises nothing. Clearing leaves an empty stage id, which
    // the empty() test keeps from ever matching again.
    if (const auto pending = referenceRunRequests.find(deviceId); pending != referenceRunRequests.end() &&
                                                                  !pending->second.empty() &&
                                                                  pending->second == stage.stageId) {
        doReferenceRun(request, objects);
        pending->second.clear();
        return {};
    }
    const auto watched = objects.find(settings.objectType);
    if (watched == objects.end())
        return {};

    std::lock_guard stateLock(dumpingStateMutex);
    // operator[] creates empty state and known-box entries on a device's first frame here.
    std::map<vek::sdk::Uuid, DumpingObjectState_t>& states = dumpingStates[deviceId];
    const std::vector<Rect>& known = knownBoxes[deviceId];
    // The limit is squared once and compared with the squared centre shift. Example: a threshold
    // of 0.05 gives 0.0025. A shift of (0.03, 0.03) gives 0.0018 and still rests; a shift of
    // (0.04, 0.04) gives 0.0032 and counts as moved.
    const double distanceLimit = settings.distanceThreshold * settings.distanceThreshold;
    bool raise = false;
    for (const VekAIObjectPtr& object : watched->second) {
        if (overlapsAny(known, object->boundingBox, settings.iouThreshold)) {
            // Part of the scene as it should be: a track marked before the reference run loses the marks.
            if (std::erase_if(object->attributes, isDumpingAttribute) > 0)
                objectTracker.replaceTrackAttributes(deviceId, watched->first, object->trackId,
                                                     object->attributes);
            continue;
        }
        const std::array<float, 2> centre = centreOf(object->boundingBox);
        const auto found = states.find(object->trackId);
        // A track's first sighting outside the known boxes only records its state; no stationary
        // time is attached until a later sighting.
        if (found == states.end()) {
            states.emplace(object->trackId, DumpingObjectState_t{nowUs, centre, 0, nowUs});
            continue;
        }
        DumpingObjectState_t& state = found->second;
        // max keeps a late result from making the state look idle sooner.
        state.lastSeenUs = std::max(state.lastSeenUs, nowUs);
        // The old stationary time is dropped on every later sighting and re-added only while
        // resting, so a moving object carries none.
        std::erase_if(object->attributes, [](const vek::sdk::Ptr<Attribute>& attribute) {
            return attribute && std::string_view(attribute->name()) == kStationaryTime;
        });
        const double dx = static_cast<double>(centre[0]) - static_cast<double>(state.centre[0]);
        const double dy = static_cast<double>(centre[1]) - static_cast<double>(state.centre[1]);
        // A move beyond the limit resets the anchor centre and the rest timer. Small drifts are
        // measured from the anchor, not from the previous frame, so slow creep builds up until it
        // exceeds the limit.
        if (dx * dx + dy * dy > distanceLimit) {
            state.centre = centre;
            state.stationarySinceUs = nowUs;
        } else {
            const int64_t elapsedUs = nowUs - state.stationarySinceUs;
            object->attributes.push_back(
                makeAttribute(kStationaryTime, std::to_string(elapsedUs / kMicrosecondsPerSecond) + " s"));
            // Example: with timeThresholdUs at 30000000, a rest of 31 s marks the object and may
            // raise the event.
            if (elapsedUs >= settings.timeThresholdUs) {
                if (!hasAttribute(*object, kDumpedObject))
                    object->attributes.push_back(makeAttribute(kDumpedObject, "True"));
                // The event repeats for a resting object only every dumpingEventIntervalUs.
                if (state.eventStampUs == 0 || nowUs - state.eventStampUs > dumpingEventIntervalUs) {
                    state.eventStampUs = nowUs;
                    raise = true;
                }
            }
        }
        // Later frames report copies of the track; they carry what this frame decided.
        objectTracker.replaceTrackAttributes(deviceId, watched->first, object->trackId, object->attributes);
    }
    // States are pruned only while more than kDumpingStatesKept are held, and only those unseen
    // for longer than kDumpingStateIdleUs. Below that count, states of vanished tracks stay.
    if (states.size() > kDumpingStatesKept) {
        std::erase_if(states, [nowUs](const auto& entry) {
            return nowUs - entry.second.lastSeenUs > kDumpingStateIdleUs;
        });
    }
    if (!raise)
        return {};
    // There is one event per frame however many objects qualify. The message gives the threshold
    // in whole seconds.
    return vekai_make_event(EventTypes::Dumping, true, kDumpingEventCaption,
                            "An object has not moved for longer than " +
                                std::to_string(settings.timeThresholdUs / kMicrosecondsPerSecond) +
                                " seconds.");
}

// Collects the watched class's boxes for the device. A box is added only when no known box
// overlaps it above the IoU threshold. Boxes added earlier in the same loop count too, so repeated
// runs or several objects at one spot keep a single box.
void PostProcessor::doReferenceRun(const std::shared_ptr<InferenceInput_t>& request,
                                   const ObjectsByClass& objects) {
    const DumpingDetectionSettings_t& settings = *request->stage->dumpingSettings;
    const auto watched = objects.find(settings.objectType);
    if (watched == objects.end())
        return;
    std::lock_guard stateLock(dumpingStateMutex);
    std::vector<Rect>& known = knownBoxes[request->details->deviceId];
    for (const VekAIObjectPtr& object : watched->second) {
        if (!overlapsAny(known, object->boundingBox, settings.iouThreshold))
            known.push_back(object->boundingBox);
    }
}

// Replaces any pending request for the device. The next frame of that stage consumes it.
void PostProcessor::addReferenceRun(const std::string& deviceId, const std::string& stageId) {
    std::lock_guard requestsLock(dumpingRequestsMutex);
    referenceRunRequests[deviceId] = stageId;
}

// Returns a copy taken under the state lock, so the caller holds a snapshot that later frames do
// not change.
std::vector<Rect> PostProcessor::dumpingKnownBoxes(const std::string& deviceId) const {
    std::lock_guard stateLock(dumpingStateMutex);
    const auto found = knownBoxes.find(deviceId);
    return found == knownBoxes.end() ? std::vector<Rect>{} : found->second;
}

size_t PostProcessor::dumpingWatchedTracks(const std::string& deviceId) const {
    std::lock_guard stateLock(dumpingStateMutex);
    const auto found = dumpingStates.find(deviceId);
    return found == dumpingStates.end() ? 0 : found->second.size();
}

std::string PostProcessor::dumpingCachePath() const {
    return Utils::joinPaths({workingDirectory, "cache", "dumping_known_bboxes.json"});
}

// Appends whatever the cache file holds to the boxes already known for each device.
void PostProcessor::loadDumpingKnownBboxes() {
    vekai_load_dumping_cache(dumpingCachePath(), knownBoxes);
}

// An empty map is never written, so having no boxes in memory leaves any earlier file in place.
void PostProcessor::saveDumpingKnownBboxes() {
    if (knownBoxes.empty())
        return;
    vekai_save_dumping_cache(Utils::joinPaths({workingDirectory, "cache"}), dumpingCachePath(), knownBoxes);
}

}  // namespace vekai
