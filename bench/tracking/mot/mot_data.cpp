/*
 * Reads MOTChallenge sequence folders and finds the data folder. loadMotSequence parses
 * seqinfo.ini with readIni and checks the frame size and rate. It then reads gt.txt and det.txt
 * through readMotRows, which parses each non-blank line with parseRow and gives up at the first
 * malformed one. findMotData(argc, argv) removes a --data option from argv and otherwise falls
 * back to findMotData(), which tries an environment variable and then folders above the repository
 * root. motDataPresent checks that every listed sequence has its three files.
 */
#include "mot_data.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace vekmot {

// motDataPresent checks exactly these folder names.
const std::vector<std::string> kMotSequences{"ADL-Rundle-6",   "ADL-Rundle-8", "ETH-Bahnhof", "ETH-Pedcross2",
                                             "ETH-Sunnyday",   "KITTI-13",     "KITTI-17",    "TUD-Campus",
                                             "TUD-Stadtmitte", "Venice-2"};
const std::vector<std::string> kMotPublicSequences{"TUD-Campus",   "ETH-Sunnyday", "ETH-Pedcross2",
                                                   "ADL-Rundle-8", "Venice-2",     "KITTI-17"};

namespace {

bool parseRow(const std::string& line, MotRow& row) {
    std::istringstream fields(line);
    // Only the first seven numbers are read; later columns on the line are ignored.
    double values[7];
    for (double& value : values) {
        if (!(fields >> value))
            return false;
        // After each number, whitespace and at most one comma are skipped, so "1,2", "1, 2" and "1
        // 2" all parse.
        fields >> std::ws;
        if (fields.peek() == ',')
            fields.get();
    }
    // Fractional frame and id values are truncated toward zero.
    row.frame = static_cast<int>(values[0]);
    row.id = static_cast<int>(values[1]);
    row.box = {values[2], values[3], values[4], values[5]};
    row.score = values[6];
    // In ground truth the seventh column is the flag, so a zero flag marks a row as unscored.
    row.scored = values[6] != 0;
    // A frame below 1 or a negative size rejects the row, and readMotRows then fails the whole
    // file.
    return row.frame >= 1 && row.box.width >= 0 && row.box.height >= 0;
}

// key=value lines of an ini file; sections are ignored (seqinfo.ini has one).
std::map<std::string, std::string> readIni(const std::filesystem::path& file) {
    std::map<std::string, std::string> values;
    // A missing file gives an empty map, and loadMotSequence then fails on its first at().
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // The key is everything before the first '=' and is not trimmed. Lines without '=', such
        // as section headers, are skipped, and a repeated key keeps its last value.
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        std::string value = line.substr(equals + 1);
        // Trailing carriage returns and spaces are trimmed, so CRLF files give the same values.
        while (!value.empty() && (value.back() == '\r' || value.back() == ' '))
            value.pop_back();
        values[line.substr(0, equals)] = value;
    }
    return values;
}

}  // namespace

std::vector<MotRow> readMotRows(const std::filesystem::path& file, std::string& error) {
    std::ifstream in(file);
    if (!in) {
        error = "cannot read " + file.string();
        return {};
    }
    std::vector<MotRow> rows;
    std::string line;
    int lineNumber = 0;
    while (std::getline(in, line)) {
        ++lineNumber;
        // Blank lines are skipped but still counted, so reported line numbers match the file.
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        MotRow row{};
        if (!parseRow(line, row)) {
            error = file.string() + ":" + std::to_string(lineNumber) + ": not a MOTChallenge row";
            // One bad line discards every row read so far.
            return {};
        }
        rows.push_back(row);
    }
    return rows;
}

std::optional<MotSequence> loadMotSequence(const std::filesystem::path& dir, std::string& error) {
    const auto info = readIni(dir / "seqinfo.ini");
    MotSequence sequence{};
    try {
        // at() throws for a missing key and stoi/stod throw for text that does not start with a
        // number; the catch below turns all of these into one message.
        sequence.name = info.contains("name") ? info.at("name") : dir.filename().string();
        sequence.frameCount = std::stoi(info.at("seqLength"));
        sequence.width = std::stoi(info.at("imWidth"));
        sequence.height = std::stoi(info.at("imHeight"));
        sequence.fps = std::stod(info.at("frameRate"));
    } catch (const std::exception&) {
        error = "missing or malformed " + (dir / "seqinfo.ini").string();
        return std::nullopt;
    }
    if (sequence.fps <= 0 || sequence.width <= 0 || sequence.height <= 0) {
        error = "implausible frame size or rate in " + (dir / "seqinfo.ini").string();
        return std::nullopt;
    }
    sequence.truth = readMotRows(dir / "gt.txt", error);
    // readMotRows signals failure only through `error`, so `error` must be empty when
    // loadMotSequence is called.
    if (!error.empty())
        return std::nullopt;
    sequence.detections = readMotRows(dir / "det.txt", error);
    if (!error.empty())
        return std::nullopt;
    for (MotRow& row : sequence.detections)
        row.scored = true;
    return sequence;
}

std::filesystem::path findMotData(int& argc, char** argv) {
    std::filesystem::path given;
    // Index 0, the program name, is kept; the remaining arguments are compacted in place. A
    // trailing "--data" with no value stays as an ordinary argument, and a later --data overrides
    // an earlier one.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--data" && i + 1 < argc) {
            given = argv[++i];
        } else if (argument.starts_with("--data=")) {
            // 7 is the length of "--data=".
            given = argument.substr(7);
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    return given.empty() ? findMotData() : given;
}

std::filesystem::path findMotData() {
    // A non-empty variable wins without any check that the folder exists.
    if (const char* fromEnvironment = std::getenv("VEK_MOT15_DATA"); fromEnvironment && *fromEnvironment)
        return fromEnvironment;
    // A git worktree sits deeper than the main checkout: the nearest folder up from the root that
    // holds shared/data/mot15 is taken, ../shared/data/mot15 when none does.
    const std::filesystem::path root = std::filesystem::path(VEK_MOT_REPOSITORY_ROOT).lexically_normal();
    for (std::filesystem::path up = root.parent_path(); !up.empty(); up = up.parent_path()) {
        if (std::filesystem::is_directory(up / "shared" / "data" / "mot15"))
            return up / "shared" / "data" / "mot15";
        // parent_path of a root returns the root itself, so without this check the loop would
        // never end on an absolute path.
        if (up == up.root_path())
            break;
    }
    // Returned even when that folder does not exist; motDataPresent reports what is missing.
    return root.parent_path() / "shared" / "data" / "mot15";
}

bool motDataPresent(const std::filesystem::path& folder, std::string& missing) {
    for (const std::string& name : kMotSequences) {
        for (const char* file : {"seqinfo.ini", "gt.txt", "det.txt"}) {
            // Only the first missing file is named, in list order and then seqinfo.ini, gt.txt,
            // det.txt.
            if (!std::filesystem::exists(folder / name / file)) {
                missing = (folder / name / file).lexically_normal().string();
                return false;
            }
        }
    }
    return true;
}

}  // namespace vekmot
