// The demo's detector site (its pipeline and NanoDet model through the CPU runtime) in the reference
// host, fed video files in lock step; gathers the boxes the plugin reports per frame, in the video's pixels.
// Like every started host, one run per process.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vektest {

struct ReportedBox {
    // The video frame, counted from 0.
    int64_t frame = 0;
    std::string trackId;
    double left = 0;
    double top = 0;
    double width = 0;
    double height = 0;
    double confidence = 0;
};

struct VideoReport {
    std::filesystem::path video;
    int frameWidth = 0;
    int frameHeight = 0;
    int64_t framesPushed = 0;
    int64_t framesAnswered = 0;
    // Why not every frame of the video was inferred; the report is void when this is not empty.
    std::string failure;
    std::vector<ReportedBox> boxes;
};

struct DemoDetectorRun {
    std::filesystem::path sourceTree;
    std::string pluginPath;
    std::filesystem::path cpuRuntimePackage;
    // The detector's ONNX file, put in the site in place of the demo's.
    std::filesystem::path model;
    // The class reported; the demo detector's COCO "person".
    std::string typeId = "vek.base.Person";
    std::chrono::seconds answerLimit{60};
};

// Each video on a camera of its own, one after the other. Returns an error text when the site could
// not be set up, else empty with one report per video.
std::string runDemoDetector(const DemoDetectorRun& run, const std::vector<std::filesystem::path>& videos,
                            std::vector<VideoReport>& reports);

}  // namespace vektest
