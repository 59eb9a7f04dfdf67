// Against the figures published with the MOT15 data: the metrics on a reference tracker's output,
// and SORT on the published detections. Skips without the data folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "mot_data.h"
#include "mot_metrics.h"
#include "sort_tracker.h"

namespace {

// Fixture that locates the MOT15 data folder for each test and skips the test when a required part
// is absent, so both test bodies can assume the data is in place.
class PublishedFigures : public testing::Test {
protected:
    void SetUp() override {
        data = vekmot::findMotData();
        std::string missing;
        // motDataPresent fills missing with what it could not find; GTEST_SKIP in SetUp keeps the
        // test body from running.
        if (!vekmot::motDataPresent(data, missing))
            GTEST_SKIP() << "MOT15 data not found (" << missing << "); set VEK_MOT15_DATA to its folder";
    }

    // On a load failure the error is recorded as a non-fatal failure and an empty sequence is
    // returned, so the loop over sequences goes on to the next one.
    vekmot::MotSequence load(const std::string& name) {
        std::string error;
        auto sequence = vekmot::loadMotSequence(data / name, error);
        EXPECT_TRUE(sequence) << error;
        return sequence ? *sequence : vekmot::MotSequence{};
    }

    std::filesystem::path data;
};

// One row of the published table: the ratios are fractions in 0..1 compared within 1e-3, while the
// counts must match exactly.
struct ReferenceFigures {
    const char* sequence;
    double idf1, idp, idr, recall, precision;
    long falsePositives, misses, idSwitches, fragmentations;
    double mota, motp;
};

// The data README's table for reference_tracker_output.txt.
const ReferenceFigures kReference[] = {
    {"TUD-Campus", 0.557659, 0.729730, 0.451253, 0.582173, 0.941441, 13, 150, 7, 7, 0.526462, 0.277201},
    {"TUD-Stadtmitte", 0.644619, 0.819760, 0.531142, 0.608997, 0.939920, 45, 452, 7, 6, 0.564014, 0.345904},
};

TEST_F(PublishedFigures, MetricsOfTheReferenceTrackerOutput) {
    for (const ReferenceFigures& r : kReference) {
        SCOPED_TRACE(r.sequence);
        const vekmot::MotSequence sequence = load(r.sequence);
        std::string error;
        // The reference tracker's rows sit in each sequence's folder beside its ground truth and
        // are scored as they are, without running SORT.
        const auto tracks = vekmot::readMotRows(data / r.sequence / "reference_tracker_output.txt", error);
        ASSERT_EQ(error, "");
        const vekmot::MotScores s = vekmot::scoreSequence(sequence.truth, tracks);
        EXPECT_NEAR(s.idf1(), r.idf1, 1e-3);
        EXPECT_NEAR(s.idp(), r.idp, 1e-3);
        EXPECT_NEAR(s.idr(), r.idr, 1e-3);
        EXPECT_NEAR(s.recall(), r.recall, 1e-3);
        EXPECT_NEAR(s.precision(), r.precision, 1e-3);
        EXPECT_EQ(s.falsePositives, r.falsePositives);
        EXPECT_EQ(s.misses, r.misses);
        EXPECT_EQ(s.idSwitches, r.idSwitches);
        EXPECT_EQ(s.fragmentations, r.fragmentations);
        EXPECT_NEAR(s.mota(), r.mota, 1e-3);
        EXPECT_NEAR(s.motp(), r.motp, 1e-3);
    }
}

struct SortFigures {
    const char* sequence;
    long falsePositives, misses, idSwitches;
};

// SORT's published table (max age 1, min hits 3, IoU 0.3).
const SortFigures kSort[] = {
    {"TUD-Campus", 15, 113, 6},       {"ETH-Sunnyday", 319, 418, 22}, {"ETH-Pedcross2", 330, 3014, 77},
    {"ADL-Rundle-8", 959, 3781, 103}, {"Venice-2", 1650, 4109, 57},   {"KITTI-17", 38, 225, 9},
};

TEST_F(PublishedFigures, SortReproducesItsPublishedTable) {
    // Accumulates the per-sequence counts so the overall MOTA and IDF1 below come from the pooled
    // totals.
    vekmot::MotScores total;
    for (const SortFigures& published : kSort) {
        SCOPED_TRACE(published.sequence);
        const vekmot::MotSequence sequence = load(published.sequence);
        const vekmot::MotScores s = vekmot::scoreSequence(sequence.truth, vekmot::runSort(sequence));
        EXPECT_EQ(s.falsePositives, published.falsePositives);
        EXPECT_EQ(s.misses, published.misses);
        EXPECT_EQ(s.idSwitches, published.idSwitches);
        total += s;
    }
    // The totals are the column sums of kSort: false positives 15+319+330+959+1650+38 = 3311,
    // misses 113+418+3014+3781+4109+225 = 11660, switches 6+22+77+103+57+9 = 274.
    EXPECT_EQ(total.falsePositives, 3311);
    EXPECT_EQ(total.misses, 11660);
    EXPECT_EQ(total.idSwitches, 274);
    // The ratios are scaled to percent, so 0.05 allows only the rounding of the published
    // one-decimal figures.
    EXPECT_NEAR(total.mota() * 100, 34.0, 0.05);
    EXPECT_NEAR(total.idf1() * 100, 43.5, 0.05);
}

}  // namespace
