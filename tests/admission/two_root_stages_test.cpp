// Cameras with two root stages ("people" and "vehicles") on a runtime that cannot serve them all:
// each camera's newer frames keep replacing the waiting one, yet both stages of every camera are
// inferred alike. Through the reference host and the local cloud; one run per process, since the
// plugin reads its configuration once.
#include <gtest/gtest.h>

#include <vektest/files.h>
#include <vektest/still_run.h>

#include <numeric>
#include <set>

namespace {

using namespace std::chrono_literals;

// One device of the reference runtime for both models: 25 inferences a second in all.
constexpr const char* kPace = R"("delay_ms": 40, "parallel": 1, "device": "accelerator", )";
constexpr int kCameras = 6;  // 120 inferences a second asked for
constexpr double kFps = 10;

TEST(TwoRootStages, UnderOverloadEveryCamerasSecondRootStageIsInferredAsOftenAsItsFirst) {
    vektest::StillRun run(VEK_PLUGIN_PATH, VEK_REFERENCE_RUNTIME);
    for (const char* stage : {"people", "vehicles"})
        vektest::writeStillModel(run.sitePath(), std::string("model-") + stage, stage, false, kPace);
    vektest::writeStillPipeline(
        run.sitePath(), "default", "two-roots", {"model-people", "model-vehicles"},
        vektest::pipelineNode("model-people") + ", " + vektest::pipelineNode("model-vehicles"));
    ASSERT_EQ(run.start(), "");
    ASSERT_EQ(run.addCameras(kCameras, kFps, "model-people", [](int) { return 0; }), "");
    std::vector<int> all(kCameras);
    std::iota(all.begin(), all.end(), 0);
    ASSERT_TRUE(run.waitForAnswers(all, 120s));
    std::this_thread::sleep_for(2s);
    const int64_t from = vekhost::wallClockUs();
    std::this_thread::sleep_for(8s);
    const int64_t to = vekhost::wallClockUs();
    run.stop();

    const auto events = run.categoryEvents();
    std::map<std::string, double> inferred;  // per "camera/stage"
    double total = 0;
    for (int camera = 0; camera < kCameras; ++camera) {
        for (const char* stage : {"people", "vehicles"}) {
            std::set<int64_t> frames;
            const auto ofCamera = events.find(run.cameraId(camera));
            if (ofCamera != events.end() && ofCamera->second.contains(stage))
                for (int64_t at : ofCamera->second.at(stage))
                    if (at >= from && at < to)
                        frames.insert(at);
            const double count = static_cast<double>(frames.size());
            inferred[run.cameraId(camera) + "/" + stage] = count;
            total += count;
        }
    }
    const double mean = total / static_cast<double>(inferred.size());
    ASSERT_GT(mean, 0);
    // 25 a second over 8 s, 12 (camera, stage) pairs: about 16 each.
    for (const auto& [pair, count] : inferred)
        EXPECT_GE(count, 0.6 * mean) << pair << ": " << count << " against a mean of " << mean;
}

}  // namespace
