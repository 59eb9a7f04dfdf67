/*
 * Runs a SORT tracker over detection boxes. Each `update` call first advances every track's
 * seven-value Kalman state by one frame and drops tracks whose predicted box is not finite. It
 * then pairs detections with the predictions by a minimum-cost assignment on negative IoU,
 * corrects the matched tracks and starts a track for each unmatched detection. A track is reported
 * only on a frame where it was matched, and only once its hit streak reaches minHits or while at
 * most minHits frames have been seen; it is removed after more than maxAge unmatched frames.
 * Tracks, framesSeen and nextId persist between calls, so frames must come in order, and `runSort`
 * makes one call per frame from 1 to the last frame with a detection.
 */
#include "sort_tracker.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "assignment.h"
#include "mot_metrics.h"

namespace vekmot {
namespace {

// The measurement matrix H is never built: it only selects the first kMeasured state entries,
// which is why `correct` reads P's top-left 4 x 4 block and its first four columns.
constexpr size_t kStates = 7;
constexpr size_t kMeasured = 4;

// Noise of the filter: measured area and aspect are less certain than the centre; rates start
// unknown; the area's rate changes least.
constexpr std::array<double, kMeasured> kMeasurementNoise{1, 1, 10, 10};
constexpr std::array<double, kStates> kProcessNoise{1, 1, 1, 1, 0.01, 0.01, 0.0001};
constexpr std::array<double, kStates> kInitialVariance{10, 10, 10, 10, 10000, 10000, 10000};

using Matrix7 = std::array<double, kStates * kStates>;

// For left 10, top 20, width 4, height 8, this gives centre (12, 24), area 32 and aspect 0.5.
std::array<double, kMeasured> measurementOf(const MotBox& box) {
    return {box.left + box.width / 2, box.top + box.height / 2, box.width * box.height,
            box.width / box.height};
}

// Inverse of a symmetric positive definite 4 x 4 matrix, by Gauss-Jordan elimination.
std::array<double, 16> invert4(std::array<double, 16> m) {
    // Starts from the identity; every row operation on m is repeated on `inverse`, so when m
    // becomes the identity, `inverse` holds the inverse.
    std::array<double, 16> inverse{};
    for (size_t i = 0; i < 4; ++i)
        inverse[i * 4 + i] = 1;
    for (size_t column = 0; column < 4; ++column) {
        // Partial pivoting: the row with the largest magnitude in this column becomes the pivot,
        // so the division below does not use a needlessly small value.
        size_t pivot = column;
        for (size_t row = column + 1; row < 4; ++row) {
            if (std::abs(m[row * 4 + column]) > std::abs(m[pivot * 4 + column]))
                pivot = row;
        }
        for (size_t k = 0; k < 4; ++k) {
            std::swap(m[column * 4 + k], m[pivot * 4 + k]);
            std::swap(inverse[column * 4 + k], inverse[pivot * 4 + k]);
        }
        const double scale = m[column * 4 + column];
        for (size_t k = 0; k < 4; ++k) {
            m[column * 4 + k] /= scale;
            inverse[column * 4 + k] /= scale;
        }
        // Clears the column from every other row, above the pivot too, so no back substitution is
        // needed.
        for (size_t row = 0; row < 4; ++row) {
            if (row == column)
                continue;
            const double factor = m[row * 4 + column];
            for (size_t k = 0; k < 4; ++k) {
                m[row * 4 + k] -= factor * m[column * 4 + k];
                inverse[row * 4 + k] -= factor * inverse[column * 4 + k];
            }
        }
    }
    return inverse;
}

// Row-major product in i-k-j order, so the innermost loop walks a row of `b` and a row of
// `product`.
Matrix7 multiply(const Matrix7& a, const Matrix7& b) {
    Matrix7 product{};
    for (size_t i = 0; i < kStates; ++i) {
        for (size_t k = 0; k < kStates; ++k) {
            const double aik = a[i * kStates + k];
            for (size_t j = 0; j < kStates; ++j)
                product[i * kStates + j] += aik * b[k * kStates + j];
        }
    }
    return product;
}

Matrix7 transpose(const Matrix7& a) {
    Matrix7 result{};
    for (size_t i = 0; i < kStates; ++i) {
        for (size_t j = 0; j < kStates; ++j)
            result[j * kStates + i] = a[i * kStates + j];
    }
    return result;
}

}  // namespace

SortTracker::SortTracker(SortSettings settings) : settings(settings) {}

// The state starts as the box's measurement with all three rates 0, and the covariance as the
// diagonal of kInitialVariance.
SortTracker::Track SortTracker::startTrack(int id, const MotBox& box) {
    Track track{id, {}, {}, 0, 0};
    const auto z = measurementOf(box);
    std::copy(z.begin(), z.end(), track.state.begin());
    for (size_t i = 0; i < kStates; ++i)
        track.covariance[i * kStates + i] = kInitialVariance[i];
    return track;
}

void SortTracker::predict(Track& track) {
    // An area shrinking through zero would give an undefined box: its rate stops instead.
    if (track.state[2] + track.state[6] <= 0)
        track.state[6] = 0;
    // Each of centre x, centre y and area moves by its rate over one frame.
    Matrix7 transition{};
    for (size_t i = 0; i < kStates; ++i)
        transition[i * kStates + i] = 1;
    // Builds F as the identity plus 1 at (i, 4 + i) and advances the state in the same loop; for
    // example, area 50 with rate -60 has its rate zeroed above, so the area stays 50.
    for (size_t i = 0; i < 3; ++i) {
        transition[i * kStates + 4 + i] = 1;
        track.state[i] += track.state[4 + i];
    }
    // P = F P F' + Q, with Q diagonal.
    Matrix7 covariance = multiply(multiply(transition, track.covariance), transpose(transition));
    for (size_t i = 0; i < kStates; ++i)
        covariance[i * kStates + i] += kProcessNoise[i];
    track.covariance = covariance;
}

void SortTracker::correct(Track& track, const MotBox& box) {
    const auto z = measurementOf(box);
    const Matrix7& p = track.covariance;
    // Innovation covariance: the measured block of the state covariance plus the measurement noise.
    std::array<double, 16> innovation{};
    for (size_t i = 0; i < kMeasured; ++i) {
        for (size_t j = 0; j < kMeasured; ++j)
            innovation[i * 4 + j] = p[i * kStates + j] + (i == j ? kMeasurementNoise[i] : 0);
    }
    const auto inverse = invert4(innovation);
    // Gain (7 x 4) = P H' S^-1, where P H' is P's first four columns.
    std::array<double, kStates * kMeasured> gain{};
    for (size_t i = 0; i < kStates; ++i) {
        for (size_t j = 0; j < kMeasured; ++j) {
            for (size_t k = 0; k < kMeasured; ++k)
                gain[i * kMeasured + j] += p[i * kStates + k] * inverse[k * 4 + j];
        }
    }
    // The residual covers all four measured values, aspect included, although the aspect has no
    // rate.
    std::array<double, kMeasured> residual{};
    for (size_t i = 0; i < kMeasured; ++i)
        residual[i] = z[i] - track.state[i];
    for (size_t i = 0; i < kStates; ++i) {
        for (size_t j = 0; j < kMeasured; ++j)
            track.state[i] += gain[i * kMeasured + j] * residual[j];
    }
    // Joseph form, (I - K H) P (I - K H)' + K R K', which keeps the covariance symmetric.
    Matrix7 keep{};
    for (size_t i = 0; i < kStates; ++i) {
        for (size_t j = 0; j < kStates; ++j)
            keep[i * kStates + j] = (i == j ? 1 : 0) - (j < kMeasured ? gain[i * kMeasured + j] : 0);
    }
    // `p` refers to the track's covariance, which is replaced only at the end, so this still uses
    // the predicted covariance.
    Matrix7 covariance = multiply(multiply(keep, p), transpose(keep));
    for (size_t i = 0; i < kStates; ++i) {
        for (size_t j = 0; j < kStates; ++j) {
            for (size_t k = 0; k < kMeasured; ++k)
                covariance[i * kStates + j] +=
                    gain[i * kMeasured + k] * kMeasurementNoise[k] * gain[j * kMeasured + k];
        }
    }
    track.covariance = covariance;
}

MotBox SortTracker::boxOf(const State& state) {
    // Inverts `measurementOf`: area 32 with aspect 0.5 gives width 4 and height 8. When area times
    // aspect is negative the result is NaN, and `update` removes such tracks.
    const double width = std::sqrt(state[2] * state[3]);
    const double height = state[2] / width;
    return {state[0] - width / 2, state[1] - height / 2, width, height};
}

std::vector<MotRow> SortTracker::update(int frame, const std::vector<MotBox>& detections) {
    ++framesSeen;
    std::vector<MotBox> predicted;
    for (Track& track : tracks) {
        predict(track);
        // A track matched in the previous frame keeps its streak; one that was not matched loses
        // it before its unmatched count grows.
        if (track.framesSinceUpdate > 0)
            track.hitStreak = 0;
        ++track.framesSinceUpdate;
    }
    // Removes tracks before the predictions are collected, so `predicted[t]` and `tracks[t]` keep
    // the same index.
    std::erase_if(tracks, [](const Track& track) {
        const MotBox box = boxOf(track.state);
        return !std::isfinite(box.left) || !std::isfinite(box.top) || !std::isfinite(box.width) ||
               !std::isfinite(box.height);
    });
    for (const Track& track : tracks)
        predicted.push_back(boxOf(track.state));

    // The pairing with the greatest total IoU, then pairs below the threshold are undone.
    CostMatrix matrix{detections.size(), tracks.size(),
                      std::vector<double>(detections.size() * tracks.size())};
    for (size_t d = 0; d < detections.size(); ++d) {
        for (size_t t = 0; t < tracks.size(); ++t)
            matrix.costs[d * tracks.size() + t] = -boxIou(detections[d], predicted[t]);
    }
    const std::vector<long> assigned = assignMinimumCost(matrix);
    std::vector<bool> detectionMatched(detections.size(), false);
    for (size_t d = 0; d < detections.size(); ++d) {
        // A negative entry means the detection got no track; a pairing below iouThreshold is
        // treated as unmatched.
        if (assigned[d] < 0 || -matrix.at(d, assigned[d]) < settings.iouThreshold)
            continue;
        Track& track = tracks[assigned[d]];
        correct(track, detections[d]);
        track.framesSinceUpdate = 0;
        ++track.hitStreak;
        detectionMatched[d] = true;
    }
    // New tracks are appended after matching, with a streak of 0, so they are not predicted or
    // matched until the next frame.
    for (size_t d = 0; d < detections.size(); ++d) {
        if (!detectionMatched[d])
            tracks.push_back(startTrack(nextId++, detections[d]));
    }

    std::vector<MotRow> reported;
    for (const Track& track : tracks) {
        // With minHits 3, a track started at frame 5 and matched at frames 6, 7 and 8 is first
        // reported at frame 8, with its corrected box rather than the raw detection.
        if (track.framesSinceUpdate == 0 &&
            (track.hitStreak >= settings.minHits || framesSeen <= settings.minHits))
            reported.push_back({frame, track.id, boxOf(track.state), 1.0, true});
    }
    // Removal comes after reporting. With maxAge 1, a track unmatched in one frame survives; if it
    // is unmatched again in the next frame, its count reaches 2 and it is removed.
    std::erase_if(tracks, [&](const Track& track) { return track.framesSinceUpdate > settings.maxAge; });
    return reported;
}

std::vector<MotRow> runSort(const MotSequence& sequence, SortSettings settings) {
    // With no detections, lastFrame stays 0 and no frame is run.
    std::map<int, std::vector<MotBox>> detectionsByFrame;
    int lastFrame = 0;
    for (const MotRow& row : sequence.detections) {
        detectionsByFrame[row.frame].push_back(row.box);
        lastFrame = std::max(lastFrame, row.frame);
    }
    SortTracker tracker(settings);
    std::vector<MotRow> tracks;
    for (int frame = 1; frame <= lastFrame; ++frame) {
        const auto found = detectionsByFrame.find(frame);
        // A frame without detections still gets its call with an empty list, so tracks keep
        // ageing.
        const auto reported =
            tracker.update(frame, found == detectionsByFrame.end() ? std::vector<MotBox>{} : found->second);
        tracks.insert(tracks.end(), reported.begin(), reported.end());
    }
    return tracks;
}

}  // namespace vekmot
