// Tracking accuracy against ground truth with the standard definitions: CLEAR-MOT (MOTA, MOTP, ID
// switches, fragmentations), the identity measures (IDF1, IDP, IDR) and how far boxes sit from the
// annotated ones.
#pragma once

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "mot_data.h"

namespace vekmot {

struct MotScores {
    long truthBoxes = 0;
    long trackerBoxes = 0;
    long matches = 0;  // matched truth boxes, ID switches included
    long falsePositives = 0;
    long misses = 0;
    long idSwitches = 0;
    long fragmentations = 0;
    long idtp = 0;  // boxes matched under the one-to-one identity assignment
    double iouSum = 0;

    double mota() const;
    double motp() const;  // mean 1 - IoU of the matches
    double idf1() const;
    double idp() const;
    double idr() const;
    double recall() const;
    double precision() const;
    MotScores& operator+=(const MotScores& other);
};

// The IoU at which a truth box and a tracker box correspond.
inline constexpr double kMatchIou = 0.5;

double boxIou(const MotBox& a, const MotBox& b);

// One sequence: truth rows that are not scored are left out, as the standard evaluation does. Per
// frame, a truth id matched in the previous frame keeps its track while they still correspond; the
// rest are paired optimally; an ID switch is a truth id matched to another track than at its last
// match. IDTP comes from the one-to-one truth id to track id assignment with the most co-occurrences.
MotScores scoreSequence(const std::vector<MotRow>& truth, const std::vector<MotRow>& tracks);

// The optimal pairing of one frame's boxes: the most pairs with IoU >= minIou, and among those the
// greatest total IoU. Pairs are (truth index, hypothesis index).
std::vector<std::pair<size_t, size_t>> matchBoxes(const std::vector<MotBox>& truth,
                                                  const std::vector<MotBox>& hypotheses,
                                                  double minIou = kMatchIou);

// How far reported boxes' centres sit from the annotated ones: the signed offsets of every pair
// matchBoxes makes (IoU >= kMatchIou), frame by frame.
class CentreOffsets {
public:
    // Adds the pairs of frames 1 to frameCount; rows not scored are left out, as in the evaluation.
    void add(const std::vector<MotRow>& truth, const std::vector<MotRow>& reported, int frameCount);
    size_t matched() const { return dx.size(); }
    // Per axis, the median signed offset; 0 with nothing matched.
    double medianX() const;
    double medianY() const;
    // The length of the per-axis medians.
    double length() const { return std::hypot(medianX(), medianY()); }

private:
    std::vector<double> dx;
    std::vector<double> dy;
};

}  // namespace vekmot
