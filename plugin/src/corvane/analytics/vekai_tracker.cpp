#include "corvane/analytics/vekai_tracker.h"

#include <vek/sdk/helpers/uuid_helper.h>
#include <algorithm>
#include <cmath>
#include <limits>

#include "corvane/analytics/vekai_box_geometry.h"
#include "corvane/analytics/vekai_iou_columns.h"
#include "utils/plugin_utils.h"

namespace vekai {

using vek::sdk::analytics::Rect;

namespace {

constexpr float kMinPairIou = 1e-6f;
constexpr int64_t kMinAgeUs = 1000;

float centreDistance(const Rect& a, const Rect& b) {
    const float dx = (a.x + a.width * 0.5f) - (b.x + b.width * 0.5f);
    const float dy = (a.y + a.height * 0.5f) - (b.y + b.height * 0.5f);
    return dx * dx + dy * dy;
}

// Blends the motion measured since the last sighting into the track's smoothed motion, with a weight
// that grows with the time between sightings, so that the smoothing is the same at any frame rate; a
// track's first motion is taken as measured.
void updateMotion(VekAIObject_t& track, const Rect& box, int64_t nowUs) {
    const float seconds = static_cast<float>(nowUs - track.lastSeenUs) / 1e6f;
    const float measuredX =
        ((box.x + box.width * 0.5f) - (track.boundingBox.x + track.boundingBox.width * 0.5f)) / seconds;
    const float measuredY =
        ((box.y + box.height * 0.5f) - (track.boundingBox.y + track.boundingBox.height * 0.5f)) / seconds;
    const bool firstMotion = track.lastSeenUs == track.firstSeenUs;
    const float weight =
        firstMotion ? 1.0f : 1.0f - std::exp(-seconds / ObjectTracker::kMotionTimeConstantSeconds);
    track.velocityX += weight * (measuredX - track.velocityX);
    track.velocityY += weight * (measuredY - track.velocityY);
}

}  // namespace

ObjectsByClass ObjectTracker::update(const std::string& deviceId, int64_t nowUs,
                                     const DetectionsByClass& detections, VekAITimer& timer,
                                     const TrackingGates& gates, std::vector<VekAIObjectPtr>* unreported) {
    ObjectsByClass reported;
    DeviceTracks& device = deviceTracks(deviceId, timer);
    std::lock_guard deviceLock(device.mutex);
    timer.lap("device lock");
    // A young track last seen before the device's previous frame has missed a frame. Results that
    // arrive out of order cannot tell, and miss nothing.
    int64_t missedBeforeUs = std::numeric_limits<int64_t>::min();
    if (nowUs > device.latestFrameUs) {
        device.frameBeforeLatestUs = device.latestFrameUs;
        device.latestFrameUs = nowUs;
    }
    if (nowUs == device.latestFrameUs)
        missedBeforeUs = device.frameBeforeLatestUs;
    for (const auto& [className, classDetections] : detections) {
        if (classDetections.empty())
            continue;
        std::vector<VekAIObjectPtr> classReported;
        matchClass(device.classes[className], className, classDetections, nowUs, missedBeforeUs, gates,
                   device.scratch, classReported, unreported);
        if (!classReported.empty())
            reported.emplace(className, std::move(classReported));
    }
    timer.lap("process objects");
    return reported;
}

Rect ObjectTracker::predictedBox(const VekAIObject_t& track, int64_t nowUs) {
    const int64_t sinceUs =
        std::clamp<int64_t>(nowUs - track.lastSeenUs, -kMaxPredictionUs, kMaxPredictionUs);
    const float seconds = static_cast<float>(sinceUs) / 1e6f;
    Rect box = track.boundingBox;
    box.x += track.velocityX * seconds;
    box.y += track.velocityY * seconds;
    return box;
}

std::vector<VekAIObject_t> ObjectTracker::tracksOf(const std::string& deviceId,
                                                   const std::string& className) const {
    const DeviceTracks* device = findDeviceTracks(deviceId);
    if (device == nullptr)
        return {};
    std::lock_guard deviceLock(device->mutex);
    const auto found = device->classes.find(className);
    return found == device->classes.end() ? std::vector<VekAIObject_t>{} : found->second;
}

void ObjectTracker::editDeviceTracks(const std::string& deviceId, VekAITimer& timer,
                                     const std::function<void(TracksByClass&)>& edit) {
    DeviceTracks& device = deviceTracks(deviceId, timer);
    std::lock_guard deviceLock(device.mutex);
    timer.lap("device lock");
    edit(device.classes);
}

const ObjectTracker::DeviceTracks* ObjectTracker::findDeviceTracks(const std::string& deviceId) const {
    std::shared_lock readLock(tracksLock);
    const auto found = devices.find(deviceId);
    return found == devices.end() ? nullptr : &found->second;
}

ObjectTracker::DeviceTracks& ObjectTracker::deviceTracks(const std::string& deviceId, VekAITimer& timer) {
    DeviceTracks* device = nullptr;
    {
        std::shared_lock readLock(tracksLock);
        const auto found = devices.find(deviceId);
        if (found != devices.end())
            device = &found->second;
    }
    if (device == nullptr) {
        std::unique_lock writeLock(tracksLock);
        device = &devices.try_emplace(deviceId).first->second;
        timer.lap("slow lock");
    }
    timer.lap("map lock");
    return *device;
}

void ObjectTracker::matchClass(std::vector<VekAIObject_t>& tracks, const std::string& className,
                               const std::vector<Detection>& detections, int64_t nowUs,
                               int64_t missedBeforeUs, const TrackingGates& gates, MatchScratch& scratch,
                               std::vector<VekAIObjectPtr>& reported,
                               std::vector<VekAIObjectPtr>* unreported) const {
    scratch.live.clear();
    scratch.liveIndex.clear();
    scratch.predicted.clear();
    scratch.sinceUs.clear();
    scratch.ageMs.clear();
    for (uint32_t i = 0; i < tracks.size(); ++i) {
        const int64_t sinceUs = nowUs - tracks[i].lastSeenUs;
        if (sinceUs > gates.matchWindowUs)
            continue;
        // A track too young to report needs a sighting in every frame: an object that is there is
        // detected again, a flicker of false detections is not. The track stays in the store (an
        // external postprocessor may still refer to it) until trimming removes it.
        if (missedFrame(tracks[i], missedBeforeUs))
            continue;
        const Rect predicted = predictedBox(tracks[i], nowUs);
        scratch.live.push(predicted);
        scratch.predicted.push_back(predicted);
        scratch.liveIndex.push_back(i);
        scratch.sinceUs.push_back(sinceUs);
        scratch.ageMs.push_back(static_cast<double>(std::max(sinceUs, kMinAgeUs)) / 1000.0);
    }
    scratch.iou.resize(scratch.liveIndex.size());

    std::vector<CandidatePair>& pairs = scratch.pairs;
    pairs.clear();
    for (uint32_t d = 0; d < detections.size(); ++d) {
        vekai_iou_against_columns(detections[d].box, scratch.live, scratch.iou.data());
        for (size_t k = 0; k < scratch.liveIndex.size(); ++k) {
            if (scratch.iou[k] >= kMinMatchIou)
                pairs.push_back({static_cast<double>(scratch.iou[k]) / scratch.ageMs[k],
                                 centreDistance(detections[d].box, scratch.predicted[k]), d,
                                 scratch.liveIndex[k]});
        }
    }

    std::vector<bool>& detectionFree = scratch.detectionFree;
    std::vector<bool>& trackFree = scratch.trackFree;
    detectionFree.assign(detections.size(), true);
    trackFree.assign(tracks.size(), true);
    const auto sortPairs = [&] {
        // Equal scores (one grown box holding two detections) go to the nearer centre, then to the
        // older detection and track, so that the pairing never depends on the sort's whims.
        std::sort(pairs.begin(), pairs.end(), [](const CandidatePair& a, const CandidatePair& b) {
            if (a.score != b.score)
                return a.score > b.score;
            if (a.distance != b.distance)
                return a.distance < b.distance;
            return a.detection != b.detection ? a.detection < b.detection : a.track < b.track;
        });
    };
    const auto bindPairs = [&](bool establishedOnly) {
        for (const CandidatePair& pair : pairs) {
            if (!detectionFree[pair.detection] || !trackFree[pair.track])
                continue;
            if (establishedOnly && !established(tracks[pair.track]))
                continue;
            detectionFree[pair.detection] = false;
            trackFree[pair.track] = false;
            VekAIObject_t& track = tracks[pair.track];
            const Detection& detection = detections[pair.detection];
            const int64_t previousSeenUs = track.lastSeenUs;
            const bool shouldReport = previousSeenUs - track.firstSeenUs > minReportAgeUs &&
                                      nowUs - previousSeenUs < gates.maxReportGapUs;
            // Results of one device can be processed out of order. A late one is reported with its own
            // box, but must not move the track back: its box, motion and last sighting stay the newer ones.
            if (nowUs <= previousSeenUs) {
                if (shouldReport || unreported != nullptr) {
                    auto copy = std::make_shared<VekAIObject_t>(track);
                    copy->boundingBox = detection.box;
                    copy->confidence = detection.score;
                    (shouldReport ? reported : *unreported).push_back(std::move(copy));
                }
                continue;
            }
            updateMotion(track, detection.box, nowUs);
            track.boundingBox = detection.box;
            track.confidence = detection.score;
            track.lastSeenUs = nowUs;
            if (shouldReport)
                reported.push_back(std::make_shared<VekAIObject_t>(track));
            else if (unreported != nullptr)
                unreported->push_back(std::make_shared<VekAIObject_t>(track));
        }
    };
    // Tracks old enough to report choose first, so that a young track started beside an object
    // (a second detection of it) does not take the object over when it was seen more recently.
    sortPairs();
    bindPairs(true);
    bindPairs(false);
    // Between seldom sightings an object moves clear of its last box; only what overlap left
    // unmatched may reach that far, so an overlapping detection always wins its track.
    if (gates.reachSizesPerSecond > 0) {
        collectReachPairs(detections, gates, scratch);
        sortPairs();
        bindPairs(false);
    }

    if (tracks.size() > kMaxTracksPerClass) {
        std::sort(tracks.begin(), tracks.end(),
                  [](const VekAIObject_t& a, const VekAIObject_t& b) { return a.lastSeenUs > b.lastSeenUs; });
        tracks.resize(kTracksKeptAfterTrim);
    }

    std::string typeId;
    for (uint32_t d = 0; d < detections.size(); ++d) {
        if (!detectionFree[d])
            continue;
        if (typeId.empty())
            typeId = Utils::toObjectTypeID(className);
        VekAIObject_t track;
        track.firstSeenUs = nowUs;
        track.lastSeenUs = nowUs;
        track.trackId = vek::sdk::UuidHelper::randomUuid();
        track.typeId = typeId;
        track.boundingBox = detections[d].box;
        // A new track is not reported: it waits for a sighting more than minReportAgeUs later.
        if (unreported != nullptr)
            unreported->push_back(std::make_shared<VekAIObject_t>(track));
        tracks.push_back(std::move(track));
    }
}

void ObjectTracker::collectReachPairs(const std::vector<Detection>& detections, const TrackingGates& gates,
                                      MatchScratch& scratch) {
    scratch.pairs.clear();
    const float aspect = gates.frameAspect > 0 ? gates.frameAspect : 1.0f;
    for (size_t k = 0; k < scratch.liveIndex.size(); ++k) {
        const uint32_t t = scratch.liveIndex[k];
        if (!scratch.trackFree[t])
            continue;
        const Rect& box = scratch.predicted[k];
        // The box's larger side, in fractions of the frame's width.
        const double size =
            std::max(static_cast<double>(box.width), static_cast<double>(box.height) / aspect);
        const double seconds = static_cast<double>(std::max(scratch.sinceUs[k], kMinAgeUs)) / 1e6;
        const float reachX = static_cast<float>(gates.reachSizesPerSecond * seconds * size);
        const float reachY = reachX * aspect;
        const Rect grown{box.x - reachX, box.y - reachY, box.width + 2 * reachX, box.height + 2 * reachY};
        for (uint32_t d = 0; d < detections.size(); ++d) {
            if (!scratch.detectionFree[d])
                continue;
            const float iou = vekai_calculate_iou(detections[d].box, grown);
            if (iou > kMinPairIou)
                scratch.pairs.push_back({static_cast<double>(iou) / scratch.ageMs[k],
                                         centreDistance(detections[d].box, box), d, t});
        }
    }
}

bool ObjectTracker::replaceTrackAttributes(
    const std::string& deviceId, const std::string& className, const vek::sdk::Uuid& trackId,
    std::vector<vek::sdk::Ptr<vek::sdk::analytics::Attribute>> attributes) {
    DeviceTracks* device = nullptr;
    {
        std::shared_lock readLock(tracksLock);
        const auto found = devices.find(deviceId);
        if (found == devices.end())
            return false;
        device = &found->second;
    }
    std::lock_guard deviceLock(device->mutex);
    const auto tracks = device->classes.find(className);
    if (tracks == device->classes.end())
        return false;
    for (VekAIObject_t& track : tracks->second) {
        if (track.trackId == trackId) {
            track.attributes = std::move(attributes);
            return true;
        }
    }
    return false;
}

}  // namespace vekai
