/*
 * Scores tracker rows against ground truth with CLEAR MOT counts and identity measures, and
 * gathers centre offsets of matched boxes. scoreSequence walks the frames in ascending order. In
 * each frame it first keeps correspondences carried over from the previous frame, then fills the
 * remaining pairs through assignCorresponding, which builds a CostMatrix for assignMinimumCost.
 * Per-truth-id histories and (truth, track) co-occurrences collected along the way later give the
 * fragmentations and, through globalIdentityMatches, idtp. MotScores derives ratios from its
 * counts and sums sequences with operator+=; CentreOffsets pairs boxes frame by frame with
 * matchBoxes and reports medians.
 */
#include "mot_metrics.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "assignment.h"

namespace vekmot {
namespace {

// A zero denominator gives 0, so with no truth boxes recall is 0 and mota is 1.
double ratio(double numerator, double denominator) {
    return denominator > 0 ? numerator / denominator : 0.0;
}

// A pair corresponds when its distance 1 - IoU is at most 1 - minIou (the standard tools compare the
// distance, which rounds differently from comparing the IoU).
bool corresponds(double iou, double minIou) {
    return 1.0 - iou <= 1.0 - minIou;
}

// Optimal pairing where only corresponding pairs may be made: pairs that do not correspond cost more
// than any assignment of corresponding ones, so the most pairs are made first, then the least total
// distance; such pairs are dropped afterwards.
std::vector<std::pair<size_t, size_t>> assignCorresponding(const std::vector<std::vector<double>>& iou,
                                                           const std::vector<bool>& rowFree,
                                                           const std::vector<bool>& columnFree,
                                                           double minIou) {
    std::vector<size_t> rows, columns;
    for (size_t r = 0; r < rowFree.size(); ++r) {
        if (rowFree[r])
            rows.push_back(r);
    }
    for (size_t c = 0; c < columnFree.size(); ++c) {
        if (columnFree[c])
            columns.push_back(c);
    }
    if (rows.empty() || columns.empty())
        return {};
    // Allowed pairs cost 1 - IoU, at most 1 each, so any k = min(rows, columns) of them total at
    // most k. Because forbidden = 4k + 1 exceeds k, dropping one forbidden pair for an allowed one
    // always lowers the total. Example: 3 free truth boxes and 2 free tracks give k = 2 and
    // forbidden = 9.
    const double forbidden = 2.0 * static_cast<double>(std::min(rows.size(), columns.size())) * 2.0 + 1.0;
    CostMatrix matrix{rows.size(), columns.size(), std::vector<double>(rows.size() * columns.size())};
    bool any = false;
    for (size_t r = 0; r < rows.size(); ++r) {
        for (size_t c = 0; c < columns.size(); ++c) {
            const double value = iou[rows[r]][columns[c]];
            const bool allowed = corresponds(value, minIou);
            any = any || allowed;
            matrix.costs[r * columns.size() + c] = allowed ? 1.0 - value : forbidden;
        }
    }
    // With no allowed pair, the solver is not run.
    if (!any)
        return {};
    const std::vector<long> assigned = assignMinimumCost(matrix);
    std::vector<std::pair<size_t, size_t>> pairs;
    for (size_t r = 0; r < rows.size(); ++r) {
        // Rows left over (-1) and assignments that landed on forbidden cells are dropped; the
        // local indices are mapped back to the caller's.
        if (assigned[r] >= 0 && corresponds(iou[rows[r]][columns[assigned[r]]], minIou))
            pairs.emplace_back(rows[r], columns[assigned[r]]);
    }
    return pairs;
}

struct FrameRows {
    std::vector<const MotRow*> truth;
    std::vector<const MotRow*> tracks;
};

// Largest total of co-occurrences under a one-to-one assignment of truth ids to tracker ids.
long globalIdentityMatches(const std::map<std::pair<int, int>, long>& overlaps) {
    std::map<int, size_t> truthIndex, trackIndex;
    for (const auto& [pair, count] : overlaps) {
        // The argument is evaluated before the insert, so a new id gets the next index and a
        // repeated id keeps its first one.
        truthIndex.emplace(pair.first, truthIndex.size());
        trackIndex.emplace(pair.second, trackIndex.size());
    }
    if (overlaps.empty())
        return 0;
    CostMatrix matrix{truthIndex.size(), trackIndex.size(),
                      std::vector<double>(truthIndex.size() * trackIndex.size(), 0.0)};
    for (const auto& [pair, count] : overlaps)
        matrix.costs[truthIndex[pair.first] * matrix.columns + trackIndex[pair.second]] = -double(count);
    const std::vector<long> assigned = assignMinimumCost(matrix);
    long total = 0;
    for (size_t r = 0; r < assigned.size(); ++r) {
        if (assigned[r] >= 0)
            total += std::lround(-matrix.at(r, assigned[r]));
    }
    return total;
}

}  // namespace

double MotScores::mota() const {
    // Can go below zero. Example: 100 truth boxes with 10 misses, 5 false positives and 2 switches
    // gives 0.83.
    return 1.0 - ratio(double(misses + falsePositives + idSwitches), double(truthBoxes));
}
double MotScores::motp() const {
    // The mean distance 1 - IoU over matches, not the mean IoU.
    return matches > 0 ? 1.0 - iouSum / double(matches) : 0.0;
}
double MotScores::idf1() const {
    // 2 · idtp over all truth and tracker boxes.
    return ratio(2.0 * double(idtp), double(truthBoxes + trackerBoxes));
}
double MotScores::idp() const {
    return ratio(double(idtp), double(trackerBoxes));
}
double MotScores::idr() const {
    return ratio(double(idtp), double(truthBoxes));
}
double MotScores::recall() const {
    return ratio(double(matches), double(truthBoxes));
}
double MotScores::precision() const {
    return ratio(double(matches), double(matches + falsePositives));
}

MotScores& MotScores::operator+=(const MotScores& other) {
    truthBoxes += other.truthBoxes;
    trackerBoxes += other.trackerBoxes;
    matches += other.matches;
    falsePositives += other.falsePositives;
    misses += other.misses;
    idSwitches += other.idSwitches;
    fragmentations += other.fragmentations;
    idtp += other.idtp;
    iouSum += other.iouSum;
    return *this;
}

double boxIou(const MotBox& a, const MotBox& b) {
    const double width = std::min(a.left + a.width, b.left + b.width) - std::max(a.left, b.left);
    const double height = std::min(a.top + a.height, b.top + b.height) - std::max(a.top, b.top);
    // Boxes that only touch along an edge have zero width or height of overlap and count as not
    // overlapping.
    if (width <= 0 || height <= 0)
        return 0.0;
    const double intersection = width * height;
    const double unionArea = a.width * a.height + b.width * b.height - intersection;
    // Example: (0, 0, 10, 10) and (5, 0, 10, 10) overlap by 50 with a union of 150, so the IoU is
    // 1/3.
    return unionArea > 0 ? intersection / unionArea : 0.0;
}

std::vector<std::pair<size_t, size_t>> matchBoxes(const std::vector<MotBox>& truth,
                                                  const std::vector<MotBox>& hypotheses, double minIou) {
    std::vector<std::vector<double>> iou(truth.size(), std::vector<double>(hypotheses.size()));
    for (size_t t = 0; t < truth.size(); ++t) {
        for (size_t h = 0; h < hypotheses.size(); ++h)
            iou[t][h] = boxIou(truth[t], hypotheses[h]);
    }
    // Every box is free. Each returned pair is (truth index, hypothesis index).
    return assignCorresponding(iou, std::vector<bool>(truth.size(), true),
                               std::vector<bool>(hypotheses.size(), true), minIou);
}

MotScores scoreSequence(const std::vector<MotRow>& truth, const std::vector<MotRow>& tracks) {
    std::map<int, FrameRows> frames;
    // Unscored truth rows are left out entirely, while every track row is scored. The map keeps
    // frames ascending, which the frame - 1 check below relies on.
    for (const MotRow& row : truth) {
        if (row.scored)
            frames[row.frame].truth.push_back(&row);
    }
    for (const MotRow& row : tracks)
        frames[row.frame].tracks.push_back(&row);

    MotScores scores;
    struct LastMatch {
        int frame;
        int trackId;
    };
    std::map<int, LastMatch> lastMatchOfTruth;             // per truth id, where it was last matched
    std::map<int, std::vector<bool>> trackedHistory;       // per truth id, per sighting: matched or not
    std::map<std::pair<int, int>, long> identityOverlaps;  // (truth id, track id) -> frames corresponding
    for (auto& [frame, rows] : frames) {
        // Sorting by id gives a fixed order for the carry-over step whatever the file order.
        std::stable_sort(rows.truth.begin(), rows.truth.end(),
                         [](const MotRow* a, const MotRow* b) { return a->id < b->id; });
        scores.truthBoxes += long(rows.truth.size());
        scores.trackerBoxes += long(rows.tracks.size());
        std::vector<std::vector<double>> iou(rows.truth.size(), std::vector<double>(rows.tracks.size()));
        for (size_t t = 0; t < rows.truth.size(); ++t) {
            for (size_t h = 0; h < rows.tracks.size(); ++h) {
                iou[t][h] = boxIou(rows.truth[t]->box, rows.tracks[h]->box);
                // Co-occurrence counts every corresponding pair, matched or not.
                if (corresponds(iou[t][h], kMatchIou))
                    ++identityOverlaps[{rows.truth[t]->id, rows.tracks[h]->id}];
            }
        }

        std::vector<bool> truthFree(rows.truth.size(), true), trackFree(rows.tracks.size(), true);
        // Shared by both matching steps: it marks both boxes used and records the track for the
        // truth id's next frame.
        const auto match = [&](size_t t, size_t h) {
            truthFree[t] = trackFree[h] = false;
            ++scores.matches;
            scores.iouSum += iou[t][h];
            lastMatchOfTruth[rows.truth[t]->id] = {frame, rows.tracks[h]->id};
        };
        // A correspondence of the previous frame is kept while it still matches; one broken by a
        // missed frame is not (the published figures count switches this way).
        for (size_t t = 0; t < rows.truth.size(); ++t) {
            const auto previous = lastMatchOfTruth.find(rows.truth[t]->id);
            // Only a match in the immediately preceding frame is carried over.
            if (previous == lastMatchOfTruth.end() || previous->second.frame != frame - 1)
                continue;
            for (size_t h = 0; h < rows.tracks.size(); ++h) {
                // Only the first free track with the remembered id is tried. If it no longer
                // corresponds, the truth box is left for the assignment step.
                if (trackFree[h] && rows.tracks[h]->id == previous->second.trackId) {
                    if (corresponds(iou[t][h], kMatchIou))
                        match(t, h);
                    break;
                }
            }
        }
        for (const auto& [t, h] : assignCorresponding(iou, truthFree, trackFree, kMatchIou)) {
            const auto previous = lastMatchOfTruth.find(rows.truth[t]->id);
            // A switch needs an earlier match at any frame to a different track id. A truth id's
            // first match, or a return to the same track after a gap, is not a switch.
            if (previous != lastMatchOfTruth.end() && previous->second.trackId != rows.tracks[h]->id)
                ++scores.idSwitches;
            match(t, h);
        }
        for (size_t t = 0; t < rows.truth.size(); ++t) {
            if (truthFree[t])
                ++scores.misses;
            // One entry for each frame where the truth id is present: true when it was matched.
            trackedHistory[rows.truth[t]->id].push_back(!truthFree[t]);
        }
        for (bool free : trackFree)
            scores.falsePositives += free ? 1 : 0;
    }

    // A fragmentation is a truth id going from tracked to not tracked between its first and last
    // tracked sighting.
    for (const auto& [id, history] : trackedHistory) {
        // Example: the history [F, T, T, F, T, F] has its first true at 1 and its last at 4. The
        // only T-to-F step inside that range is at 3, so 1 fragmentation is counted; the trailing
        // F is not.
        const auto first = std::find(history.begin(), history.end(), true);
        const auto last = std::find(history.rbegin(), history.rend(), true);
        if (first == history.end())
            continue;
        // base() of the reverse iterator points just past the last true entry.
        const auto end = last.base();
        for (auto it = first + 1; it < end; ++it)
            scores.fragmentations += (*(it - 1) && !*it) ? 1 : 0;
    }
    // idtp comes from co-occurrences over all frames of this sequence at once.
    scores.idtp = globalIdentityMatches(identityOverlaps);
    return scores;
}

namespace {

std::vector<MotBox> scoredBoxesOfFrame(const std::vector<MotRow>& rows, int frame) {
    std::vector<MotBox> boxes;
    for (const auto& row : rows)
        if (row.frame == frame && row.scored)
            boxes.push_back(row.box);
    return boxes;
}

double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    // Example: {3, 1, 4, 2} sorts to 1, 2, 3, 4, and its median is (2 + 3) / 2 = 2.5.
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

void CentreOffsets::add(const std::vector<MotRow>& truth, const std::vector<MotRow>& reported,
                        int frameCount) {
    // Rows with frames outside 1..frameCount are never looked at.
    for (int frame = 1; frame <= frameCount; ++frame) {
        const auto people = scoredBoxesOfFrame(truth, frame);
        const auto found = scoredBoxesOfFrame(reported, frame);
        for (const auto& [p, f] : matchBoxes(people, found)) {
            // Reported centre minus true centre, so a positive dx means the reported box lies to
            // the right and a positive dy that it lies lower.
            dx.push_back(found[f].left + found[f].width / 2 - (people[p].left + people[p].width / 2));
            dy.push_back(found[f].top + found[f].height / 2 - (people[p].top + people[p].height / 2));
        }
    }
}

double CentreOffsets::medianX() const {
    return median(dx);
}

double CentreOffsets::medianY() const {
    return median(dy);
}

}  // namespace vekmot
