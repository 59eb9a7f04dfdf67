// The MOTChallenge sequences the tracking benches read: ground truth and detection rows, frame size
// and rate, and where the data folder is (it is never part of the repository).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vekmot {

// Pixels, top-left corner and size, as the MOTChallenge files give them.
struct MotBox {
    double left, top, width, height;
};

struct MotRow {
    int frame;  // from 1
    int id;     // -1 for detections
    MotBox box;
    double score;  // the detector's score; the flag column for ground truth
    bool scored;   // ground truth: flag != 0 (rows that are not to be scored); detections: always
};

struct MotSequence {
    std::string name;
    int frameCount;
    int width;
    int height;
    double fps;
    std::vector<MotRow> truth;       // gt.txt
    std::vector<MotRow> detections;  // det.txt
};

// The ten sequences of the data folder, and the six of the published SORT table (the test set).
extern const std::vector<std::string> kMotSequences;
extern const std::vector<std::string> kMotPublicSequences;

// Rows of one MOTChallenge text file (frame, id, left, top, width, height, score or flag, ...), in
// file order; empty with `error` set when the file cannot be read or a line is malformed.
std::vector<MotRow> readMotRows(const std::filesystem::path& file, std::string& error);

// A sequence folder holding seqinfo.ini, gt.txt and det.txt.
std::optional<MotSequence> loadMotSequence(const std::filesystem::path& dir, std::string& error);

// The data folder: DIR of "--data DIR" or "--data=DIR" (taken out of argv, so that the rest of the
// command line can go to Google Benchmark), else $VEK_MOT15_DATA, else ../shared/data/mot15 from the
// repository's root (or from a folder further up, for a worktree).
std::filesystem::path findMotData(int& argc, char** argv);
std::filesystem::path findMotData();

// True when the folder holds every sequence of kMotSequences; otherwise `missing` names what is not
// there.
bool motDataPresent(const std::filesystem::path& folder, std::string& missing);

// Frame n's timestamp in seconds: frames are numbered from 1 at the sequence's own rate.
inline double frameSeconds(int frame, double fps) {
    return (frame - 1) / fps;
}

}  // namespace vekmot
