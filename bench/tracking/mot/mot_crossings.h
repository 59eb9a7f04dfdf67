// Line crossings measured against annotated trajectories: the true crossings of a sequence's two
// lines, crossings counted from tracker output by the plugin's side rule, and their one-to-one match.
#pragma once

#include <vector>

#include "mot_data.h"

namespace vekmot {

enum class LineKind { Vertical, Horizontal };

// A segment from A = (x1, y1) to B = (x2, y2), in pixels.
struct CrossingLine {
    LineKind kind;
    double x1, y1, x2, y2;
};

// Which side a crossing ends on: the side where the cross product of A->B with A->centre is positive
// (the plugin's "Left" counter) or negative ("Right"). For the vertical line, drawn downwards,
// positive is the left half; for the horizontal line, drawn rightwards, the lower half.
enum class CrossingDirection { IntoPositive, IntoNegative };

struct Crossing {
    LineKind line;
    CrossingDirection direction;
    int frame;  // the first frame on the new side
    double seconds;
    int id;  // the truth or track id that crossed
};

// For every sequence: a vertical line at mid-width and a horizontal one at mid-height, each across
// the whole frame.
std::vector<CrossingLine> sequenceLines(const MotSequence& sequence);

// The line's side value and span value of a point (the plugin's formulas): the span is negative
// exactly when the point projects strictly between A and B.
double lineSide(const CrossingLine& line, double x, double y);
double lineSpan(const CrossingLine& line, double x, double y);

// Crossings of the annotated people: a scored truth id's box centre changing side between
// consecutive annotated frames while inside the segment. A centre exactly on the line keeps the side
// it came from, so a person stepping onto the line and on across it crosses once.
std::vector<Crossing> trueCrossings(const MotSequence& sequence, const CrossingLine& line);

// The plugin's counting rule on tracker output: a track's centre changing side, from a nonzero side
// to the opposite one, between consecutive sightings both inside the segment; a track unseen for more
// than forgetAfterSeconds starts afresh.
std::vector<Crossing> countCrossingsOfTracks(const std::vector<MotRow>& rows, const CrossingLine& line,
                                             double fps, double forgetAfterSeconds = 1.0);

struct CrossingScore {
    long counted = 0;
    long truth = 0;
    long matched = 0;

    long unmatchedCounted() const { return counted - matched; }
    long unmatchedTruth() const { return truth - matched; }
    // (unmatched counted + unmatched true) / true; 0 when there is no true crossing and none counted.
    double error() const;
    CrossingScore& operator+=(const CrossingScore& other);
};

// Each counted crossing matched to at most one true crossing of the same line and direction within
// toleranceSeconds, the most pairs possible.
CrossingScore scoreCrossings(const std::vector<Crossing>& counted, const std::vector<Crossing>& truth,
                             double toleranceSeconds = 1.0);

}  // namespace vekmot
