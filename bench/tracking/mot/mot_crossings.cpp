/*
 * Finds where box centres cross the two mid-frame lines and scores counted crossings against true
 * ones. trueCrossings and countCrossingsOfTracks both group rows by id through rowsById, in frame
 * order, and test each centre with lineSide and lineSpan. trueCrossings uses scored truth rows
 * only and forgets the side whenever a centre leaves the segment. countCrossingsOfTracks uses all
 * rows and compares consecutive sightings within a time gap. scoreCrossings groups both lists by
 * line and direction and counts greedy time matches; CrossingScore totals are summed across
 * sequences with operator+=.
 */
#include "mot_crossings.h"

#include <algorithm>
#include <limits>
#include <map>

namespace vekmot {
namespace {

double centreX(const MotBox& box) {
    return box.left + box.width * 0.5;
}
double centreY(const MotBox& box) {
    return box.top + box.height * 0.5;
}

CrossingDirection directionInto(double side) {
    return side > 0 ? CrossingDirection::IntoPositive : CrossingDirection::IntoNegative;
}

// Ids come out in ascending order. stable_sort keeps file order among rows of the same frame. The
// pointers point into `rows`, which must outlive the result.
std::map<int, std::vector<const MotRow*>> rowsById(const std::vector<MotRow>& rows, bool scoredOnly) {
    std::map<int, std::vector<const MotRow*>> byId;
    for (const MotRow& row : rows) {
        if (!scoredOnly || row.scored)
            byId[row.id].push_back(&row);
    }
    for (auto& [id, sightings] : byId) {
        std::stable_sort(sightings.begin(), sightings.end(),
                         [](const MotRow* a, const MotRow* b) { return a->frame < b->frame; });
    }
    return byId;
}

// The most one-to-one pairs of two sorted time lists within the tolerance: with equal windows,
// pairing each earliest candidate with the earliest reachable partner is optimal.
long matchTimes(const std::vector<double>& counted, const std::vector<double>& truth, double tolerance) {
    long matched = 0;
    size_t c = 0, t = 0;
    // Example with tolerance 1: counted {1.0, 3.0} and truth {0.5, 2.5, 5.0}. 0.5 pairs with 1.0
    // and 2.5 pairs with 3.0, so 2 matches are made and 5.0 is left over.
    while (c < counted.size() && t < truth.size()) {
        // Both lists are sorted, so this true time is too early for this counted time and for
        // every later one; it is dropped.
        if (truth[t] < counted[c] - tolerance) {
            ++t;
        } else if (truth[t] <= counted[c] + tolerance) {
            ++matched;
            ++c;
            ++t;
        } else {
            // This true time is too late for this counted time, so the counted time is dropped.
            ++c;
        }
    }
    return matched;
}

}  // namespace

std::vector<CrossingLine> sequenceLines(const MotSequence& sequence) {
    const double w = sequence.width;
    const double h = sequence.height;
    // Example: for a 1920x1080 sequence the lines are x = 960 running downwards and y = 540
    // running rightwards.
    return {{LineKind::Vertical, w / 2, 0, w / 2, h}, {LineKind::Horizontal, 0, h / 2, w, h / 2}};
}

double lineSide(const CrossingLine& line, double x, double y) {
    // The cross product of A->B with A->point. Example: a vertical line from (50, 0) to (50, 50)
    // gives -50 * (x - 50), which is positive at x = 40, on the left half.
    return (line.x2 - line.x1) * (y - line.y1) - (line.y2 - line.y1) * (x - line.x1);
}

double lineSpan(const CrossingLine& line, double x, double y) {
    // The product of (P - B)·(B - A) and (P - A)·(B - A) is negative only when the first factor is
    // negative and the second positive. Example: on the line from (0, 25) to (100, 25), x = 30
    // gives -7000 * 3000 < 0, while x = 120 gives a positive product.
    return ((x - line.x2) * (line.x2 - line.x1) + (y - line.y2) * (line.y2 - line.y1)) *
           ((line.x2 - line.x1) * (x - line.x1) + (y - line.y1) * (line.y2 - line.y1));
}

std::vector<Crossing> trueCrossings(const MotSequence& sequence, const CrossingLine& line) {
    std::vector<Crossing> crossings;
    for (const auto& [id, sightings] : rowsById(sequence.truth, true)) {
        double lastSide = 0;  // the last nonzero side seen inside the segment; 0 before any
        for (const MotRow* row : sightings) {
            const double x = centreX(row->box);
            const double y = centreY(row->box);
            // A centre outside the segment, or at an end of it, clears the remembered side, so a
            // crossing needs both sides to be seen within the segment.
            if (lineSpan(line, x, y) >= 0) {
                lastSide = 0;
                continue;
            }
            const double side = lineSide(line, x, y);
            // A centre exactly on the line leaves lastSide untouched.
            if (side == 0)
                continue;
            // The product is negative only when both sides are nonzero and opposite, so the first
            // side seen never counts.
            if (lastSide * side < 0) {
                crossings.push_back(
                    {line.kind, directionInto(side), row->frame, frameSeconds(row->frame, sequence.fps), id});
            }
            lastSide = side;
        }
    }
    return crossings;
}

std::vector<Crossing> countCrossingsOfTracks(const std::vector<MotRow>& rows, const CrossingLine& line,
                                             double fps, double forgetAfterSeconds) {
    std::vector<Crossing> crossings;
    for (const auto& [id, sightings] : rowsById(rows, false)) {
        bool known = false;
        double previousSpan = 0, previousSide = 0, previousSeconds = 0;
        for (const MotRow* row : sightings) {
            const double x = centreX(row->box);
            const double y = centreY(row->box);
            const double span = lineSpan(line, x, y);
            const double side = lineSide(line, x, y);
            // Example at 30 fps with forgetAfterSeconds 1.0: frames 10 and 40 are 1.0 s apart and
            // can count, while frames 10 and 42 (about 1.07 s) cannot.
            const double seconds = frameSeconds(row->frame, fps);
            // An on-line sighting stores side 0, and a product with 0 is never negative, so a
            // track passing through an exact on-line sighting is not counted.
            if (known && seconds - previousSeconds <= forgetAfterSeconds && span < 0 && previousSpan < 0 &&
                previousSide * side < 0) {
                crossings.push_back({line.kind, directionInto(side), row->frame, seconds, id});
            }
            known = true;
            previousSpan = span;
            previousSide = side;
            previousSeconds = seconds;
        }
    }
    return crossings;
}

double CrossingScore::error() const {
    const long unmatched = unmatchedCounted() + unmatchedTruth();
    if (truth == 0)
        return unmatched == 0 ? 0.0 : std::numeric_limits<double>::infinity();
    // Example: counted 10, truth 8, matched 7 gives (3 + 1) / 8 = 0.5.
    return double(unmatched) / double(truth);
}

CrossingScore& CrossingScore::operator+=(const CrossingScore& other) {
    counted += other.counted;
    truth += other.truth;
    matched += other.matched;
    return *this;
}

CrossingScore scoreCrossings(const std::vector<Crossing>& counted, const std::vector<Crossing>& truth,
                             double toleranceSeconds) {
    // For each (line, direction) key, .first holds counted times and .second holds true times.
    std::map<std::pair<LineKind, CrossingDirection>, std::pair<std::vector<double>, std::vector<double>>>
        groups;
    for (const Crossing& crossing : counted)
        groups[{crossing.line, crossing.direction}].first.push_back(crossing.seconds);
    for (const Crossing& crossing : truth)
        groups[{crossing.line, crossing.direction}].second.push_back(crossing.seconds);
    // The totals cover every group; only matched is built up group by group.
    CrossingScore score{long(counted.size()), long(truth.size()), 0};
    for (auto& [key, times] : groups) {
        // matchTimes needs both lists in ascending order.
        std::sort(times.first.begin(), times.first.end());
        std::sort(times.second.begin(), times.second.end());
        score.matched += matchTimes(times.first, times.second, toleranceSeconds);
    }
    return score;
}

}  // namespace vekmot
