// Line crossing counts per device: which side of the stage's line each track's box centre is on,
// and how often tracks cross the segment in either direction.
#pragma once

#include <vek/sdk/uuid.h>
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/analytics/vekai_analytics_events.h"
#include "corvane/vekai_detected_object.h"

namespace vekai {

struct LineCrossingTrack {
    vek::sdk::Uuid trackId;
    // The latest box centre.
    float x = 0;
    float y = 0;
    // Where the track was last seen clear of the band around the line, which is the side it is
    // known to be on: negative span exactly when that centre projected strictly between the line's
    // end points; side the cross product of the line with that centre, 0 while not yet known.
    float span = 0;
    float side = 0;
    int64_t lastSeenUs = 0;
    // Crossings made while the tracker had not reported the track yet; counted once it is.
    uint32_t pendingLeft = 0;
    uint32_t pendingRight = 0;
};

class LineCrossingCounter {
public:
    // line: x1, y1, x2, y2 in frame fractions. Once a device has counted a crossing, every later
    // frame gives the event with the totals. Records unseen for longer than forgetAfterUs are
    // forgotten; a device that infers seldom keeps them as long as its tracker matches their tracks.
    // unreported: the frame's sightings of tracks the tracker does not report yet; their crossings
    // wait until the track is reported. frameAspect: width over height, so that the band around the
    // line is as wide across the frame as down it.
    EventPtr process(const std::string& deviceId, int64_t nowUs, const std::array<float, 4>& line,
                     const ObjectsByClass& objects, int64_t forgetAfterUs = kForgetAfterUs,
                     const std::vector<VekAIObjectPtr>& unreported = {}, float frameAspect = 1);

    static constexpr int64_t kForgetAfterUs = 1000000;
    // A centre changes sides only once it is past a band around the line, so that a box jittering
    // on the line counts nothing: the band's half-width is this fraction of the box height...
    static constexpr float kBandBoxHeights = 0.1f;
    // ...but no more than this fraction of the frame height.
    static constexpr float kMaxBandFrameHeights = 0.02f;

private:
    void track(const VekAIObject_t& object, bool reported, int64_t nowUs, const std::array<float, 4>& line,
               float frameAspect, std::vector<LineCrossingTrack>& records, uint64_t& left, uint64_t& right);

    std::mutex mutex;
    std::map<std::string, std::vector<LineCrossingTrack>> crossingTracks;
    std::map<std::string, uint64_t> leftCrossings;
    std::map<std::string, uint64_t> rightCrossings;
};

}  // namespace vekai
