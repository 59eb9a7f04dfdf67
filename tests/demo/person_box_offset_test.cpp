// The demo detector's person boxes where the people are: TUD-Campus (public MOT15 data, annotated by
// hand) through the reference host, the plugin and the CPU runtime in lock step; the median signed
// offset of the reported boxes' centres from the annotated people's stays within 2 px per frame size
// of 640x480 (matched at IoU 0.5, optimally). Skips without the data, the model or the runtime package.
#include <gtest/gtest.h>

#include <vektest/demo_detector_run.h>

#include "mot_data.h"
#include "mot_metrics.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kSource = VEK_SOURCE_DIR;
const fs::path kModel = fs::path(VEK_DEPS_CACHE) / "nanodet-m-416" / "nanodet-m-416.onnx";
const fs::path kRuntimePackage = fs::path(VEK_RUNTIME_STORE_DIR) / "CPU/x86_64/Ubuntu/library.tar.gz";
constexpr double kMaxOffsetPx = 2.0;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::vector<vekmot::MotBox> boxesOfFrame(const std::vector<vekmot::MotRow>& rows, int frame) {
    std::vector<vekmot::MotBox> boxes;
    for (const auto& row : rows)
        if (row.frame == frame && row.scored)
            boxes.push_back(row.box);
    return boxes;
}

TEST(DemoDetectorAccuracy, PersonBoxesOnTudCampusSitOnTheAnnotatedPeople) {
    const fs::path sequence = vekmot::findMotData() / "TUD-Campus";
    if (!fs::exists(sequence / "gt.txt") || !fs::exists(sequence / "TUD-Campus.mp4"))
        GTEST_SKIP() << "no MOT15 data in " << sequence.parent_path()
                     << " (set VEK_MOT15_DATA to the folder)";
    if (!fs::exists(kModel))
        GTEST_SKIP() << "no NanoDet model in " << kModel.parent_path() << ": run scripts/install-deps";
    if (!fs::exists(kRuntimePackage))
        GTEST_SKIP() << "no CPU runtime package at " << kRuntimePackage << ": run scripts/install-deps";

    std::vector<vektest::VideoReport> reports;
    const std::string failure = vektest::runDemoDetector({.sourceTree = kSource,
                                                          .pluginPath = VEK_PLUGIN_PATH,
                                                          .cpuRuntimePackage = kRuntimePackage,
                                                          .model = kModel},
                                                         {sequence / "TUD-Campus.mp4"}, reports);
    ASSERT_EQ(failure, "");
    ASSERT_EQ(reports.size(), 1u);
    const vektest::VideoReport& report = reports[0];
    ASSERT_EQ(report.failure, "") << "the run is void";
    ASSERT_EQ(report.framesPushed, 71);
    ASSERT_EQ(report.framesAnswered, 71);
    ASSERT_EQ(report.frameWidth, 640);
    ASSERT_EQ(report.frameHeight, 480);

    std::string error;
    const auto truth = vekmot::loadMotSequence(sequence, error);
    ASSERT_TRUE(truth) << error;
    // Video frame n is ground-truth frame n + 1.
    std::vector<vekmot::MotRow> reported;
    for (const auto& box : report.boxes)
        reported.push_back(
            {static_cast<int>(box.frame + 1), 0, {box.left, box.top, box.width, box.height}, 1, true});
    std::vector<double> dx, dy;
    for (int frame = 1; frame <= truth->frameCount; ++frame) {
        const auto people = boxesOfFrame(truth->truth, frame);
        const auto found = boxesOfFrame(reported, frame);
        for (const auto& [p, f] : vekmot::matchBoxes(people, found)) {
            dx.push_back(found[f].left + found[f].width / 2 - (people[p].left + people[p].width / 2));
            dy.push_back(found[f].top + found[f].height / 2 - (people[p].top + people[p].height / 2));
        }
    }
    // TUD-Campus has 359 annotated people; a detector that finds people finds most of them.
    ASSERT_GE(dx.size(), 150u);
    const double offset = std::hypot(median(dx), median(dy));
    std::cout << "matched " << dx.size() << " person boxes; median centre offset (" << median(dx) << ", "
              << median(dy) << ") px, length " << offset << " px\n";
    RecordProperty("median_centre_offset_px", std::to_string(offset));
    EXPECT_LE(offset, kMaxOffsetPx);
}

}  // namespace
