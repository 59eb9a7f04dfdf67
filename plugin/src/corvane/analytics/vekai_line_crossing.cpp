/*
 * Counts line crossings per device. process holds one lock for the whole frame and drops records
 * unseen for longer than forgetAfterUs. It then passes first the unreported sightings and then the
 * reported objects to track. track places the box centre against the line and decides whether it
 * is clear of a band around it. When the side flips while both positions project inside the
 * segment, track adds a crossing to the record's pending counts. Pending counts reach the device
 * totals only on a reported sighting, and the totals are never reset here.
 */
#include "corvane/analytics/vekai_line_crossing.h"

#include <algorithm>
#include <cmath>

namespace vekai {

EventPtr LineCrossingCounter::process(const std::string& deviceId, int64_t nowUs,
                                      const std::array<float, 4>& line, const ObjectsByClass& objects,
                                      int64_t forgetAfterUs, const std::vector<VekAIObjectPtr>& unreported,
                                      float frameAspect) {
    std::lock_guard lock(mutex);
    // The three maps are set up together the first time a device is seen, keyed off the left
    // totals.
    if (!leftCrossings.contains(deviceId)) {
        leftCrossings[deviceId] = 0;
        rightCrossings[deviceId] = 0;
        crossingTracks[deviceId].clear();
    }
    uint64_t& left = leftCrossings[deviceId];
    uint64_t& right = rightCrossings[deviceId];
    std::vector<LineCrossingTrack>& records = crossingTracks[deviceId];
    // Forgotten before matching, so that a track coming back after more than a second starts afresh
    // even when no frame in between has cleared its record.
    std::erase_if(records, [&](const LineCrossingTrack& r) { return nowUs - r.lastSeenUs > forgetAfterUs; });

    // A zero, negative, infinite or NaN aspect falls back to 1.
    const float aspect = frameAspect > 0 && std::isfinite(frameAspect) ? frameAspect : 1.0f;
    // These pass reported=false, so they update records and pending counts but never the totals.
    for (const VekAIObjectPtr& object : unreported)
        track(*object, false, nowUs, line, aspect, records, left, right);
    for (const auto& [className, classObjects] : objects) {
        for (const VekAIObjectPtr& object : classObjects)
            track(*object, true, nowUs, line, aspect, records, left, right);
    }

    // Once either total is non-zero, every later frame gives the event, even a frame without
    // crossings.
    if (left == 0 && right == 0)
        return {};
    return vekai_make_line_crossing_event(left, right);
}

void LineCrossingCounter::track(const VekAIObject_t& object, bool reported, int64_t nowUs,
                                const std::array<float, 4>& line, float frameAspect,
                                std::vector<LineCrossingTrack>& records, uint64_t& left, uint64_t& right) {
    const auto [x1, y1, x2, y2] = line;
    const vek::sdk::analytics::Rect& box = object.boundingBox;
    const float px = box.x + box.width * 0.5f;
    const float py = box.y + box.height * 0.5f;
    // side is the cross product of the line direction with the centre's offset from (x1,y1), and
    // its sign gives the side. span multiplies the centre's projections measured from each end.
    // Example: for line (0,0)-(1,0) and centre (0.5,0.2), side = 0.2 and span = (−0.5)(0.5) =
    // −0.25, so the centre lies over the segment.
    const float side = (x2 - x1) * (py - y1) - (y2 - y1) * (px - x1);
    const float span =
        ((px - x2) * (x2 - x1) + (py - y2) * (y2 - y1)) * ((x2 - x1) * (px - x1) + (py - y1) * (y2 - y1));
    // Distance from the line in frame heights: x is stretched by the aspect so that the band is round.
    const float lineLength = std::hypot((x2 - x1) * frameAspect, y2 - y1);
    // A line of zero length gives distance 0, so a box of non-negative height is never clear of
    // the band and nothing is counted.
    const float distance = lineLength > 0 ? std::fabs(side) * frameAspect / lineLength : 0;
    // Example: a box 0.1 of the frame high gives a band of 0.01, while one 0.5 high is capped at
    // 0.02.
    const float band = std::min(kBandBoxHeights * box.height, kMaxBandFrameHeights);
    const bool clearOfBand = distance > band && side != 0;

    const auto found = std::find_if(records.begin(), records.end(),
                                    [&](const LineCrossingTrack& r) { return r.trackId == object.trackId; });
    // A new record keeps span and side only if it starts clear of the band; otherwise both stay 0.
    // Counting needs a known side first, then a clear sighting on the other side.
    if (found == records.end()) {
        records.push_back(
            {object.trackId, px, py, clearOfBand ? span : 0, clearOfBand ? side : 0, nowUs, 0, 0});
        return;
    }
    LineCrossingTrack& record = *found;
    // A result older than the record's latest must not move it back: counted once, in frame order.
    if (nowUs < record.lastSeenUs)
        return;
    record.x = px;
    record.y = py;
    record.lastSeenUs = nowUs;
    if (clearOfBand) {
        // A positive new side adds to pendingLeft and a negative one to pendingRight. Both the
        // previous clear position and this one must lie over the segment.
        if (span < 0 && record.span < 0 && record.side * side < 0)
            ++(side > 0 ? record.pendingLeft : record.pendingRight);
        record.span = span;
        record.side = side;
    }
    // Crossings gathered while unreported are added on the first reported sighting, then cleared
    // so they count once.
    if (reported) {
        left += record.pendingLeft;
        right += record.pendingRight;
        record.pendingLeft = 0;
        record.pendingRight = 0;
    }
}

}  // namespace vekai
