// The demo detector's person boxes where the people are: TUD-Campus (public MOT15 data, annotated by
// hand) through the reference host, the plugin and the CPU runtime in lock step; the median signed
// offset of the reported boxes' centres from the annotated people's stays within 2 px per frame size
// of 640x480 (matched at IoU 0.5, optimally). Skips without the data, the model or the runtime package.
#include <gtest/gtest.h>

#include <vektest/demo_detector_run.h>

#include "mot_data.h"
#include "mot_metrics.h"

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
    vekmot::CentreOffsets offsets;
    offsets.add(truth->truth, reported, truth->frameCount);
    // TUD-Campus has 359 annotated people; a detector that finds people finds most of them.
    ASSERT_GE(offsets.matched(), 150u);
    const double offset = offsets.length();
    std::cout << "matched " << offsets.matched() << " person boxes; median centre offset ("
              << offsets.medianX() << ", " << offsets.medianY() << ") px, length " << offset << " px\n";
    RecordProperty("median_centre_offset_px", std::to_string(offset));
    EXPECT_LE(offset, kMaxOffsetPx);
}

}  // namespace
