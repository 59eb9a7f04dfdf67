// SORT, the simple online tracker the accuracy figures compare against: a constant-velocity Kalman
// filter per track, Hungarian assignment on IoU, tracks dropped after a few missed frames.
#pragma once

#include <array>
#include <vector>

#include "mot_data.h"

namespace vekmot {

struct SortSettings {
    int maxAge = 1;             // frames a track may go unmatched before it is dropped
    int minHits = 3;            // consecutive matches before a track is reported
    double iouThreshold = 0.3;  // least IoU of a detection with a track's prediction to match it
};

class SortTracker {
public:
    explicit SortTracker(SortSettings settings = {});

    // One frame's detections, frames in order without gaps (a frame without detections still needs
    // its call); returns the tracks reported for the frame, ids from 1.
    std::vector<MotRow> update(int frame, const std::vector<MotBox>& detections);

private:
    // State: centre x, centre y, area, aspect (width / height), and the rates of the first three.
    using State = std::array<double, 7>;
    using Covariance = std::array<double, 49>;

    struct Track {
        int id;
        State state;
        Covariance covariance;
        int framesSinceUpdate = 0;
        int hitStreak = 0;
    };

    static Track startTrack(int id, const MotBox& box);
    static void predict(Track& track);
    static void correct(Track& track, const MotBox& box);
    static MotBox boxOf(const State& state);

    SortSettings settings;
    std::vector<Track> tracks;
    int framesSeen = 0;
    int nextId = 1;
};

// SORT over a whole sequence's detections, every frame from 1 to the last frame with a detection.
std::vector<MotRow> runSort(const MotSequence& sequence, SortSettings settings = {});

}  // namespace vekmot
