// Tracking and line-crossing accuracy of the plugin's postprocessing pass on the MOT15 sequences:
// their published detections replayed through the pass, scored against the annotations beside a
// SORT baseline run on the same detections; ends with the figure lines of the benchmark convention.
//
// Usage: bench_tracking [--data DIR] [--sequences A,B,...] [--verbose]
// The six sequences of SORT's published table are the test set; tune on the other four.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "mot/mot_crossings.h"
#include "mot/mot_data.h"
#include "mot/mot_metrics.h"
#include "mot/sort_tracker.h"
#include "plugin_replay.h"
#include "vekbench/figure_line.h"

namespace {

using vekmot::CrossingScore;
using vekmot::MotScores;

// The default runs every known sequence; a --sequences list replaces it rather than adding to it.
struct Options {
    std::vector<std::string> sequences = vekmot::kMotSequences;
    bool verbose = false;
};

// SORT's published figures on the six sequences of its table: FP, FN, ID switches, MOTA (%).
struct PublishedSort {
    long falsePositives, misses, idSwitches;
    double mota;
};
// Keyed by sequence name; printVerbose prints a published line only for sequences found here, so
// the other four get none.
const std::map<std::string, PublishedSort> kPublishedSort{
    {"TUD-Campus", {15, 113, 6, 62.7}},       {"ETH-Sunnyday", {319, 418, 22, 59.1}},
    {"ETH-Pedcross2", {330, 3014, 77, 45.4}}, {"ADL-Rundle-8", {959, 3781, 103, 28.6}},
    {"Venice-2", {1650, 4109, 57, 18.6}},     {"KITTI-17", {38, 225, 9, 60.2}}};
// Totals over the six sequences above, used as baselines only when every public sequence was
// chosen.
constexpr double kPublishedSortMota = 34.0;
constexpr long kPublishedSortIdSwitches = 274;

// Each format pairs the unit shown with the number of decimals passed to printInfo and
// printFigure.
constexpr vekbench::FigureFormat kPercent{"%", 1};
constexpr vekbench::FigureFormat kCount{"count", 0};
constexpr vekbench::FigureFormat kFraction{"fraction", 3};

// main sums only scores and crossings across sequences; the per-line maps stay per sequence and
// are read only by printVerbose.
struct TrackerResult {
    MotScores scores;
    CrossingScore crossings;
    // Keys come from lineName. For the SORT run sideRuleByLine is never filled, because SORT's
    // crossings are already counted by the side rule.
    std::map<std::string, CrossingScore> crossingsByLine;  // "vertical" / "horizontal"
    // The plugin's reported tracks counted by the plain side rule, as SORT's are: tells a counting
    // fault from a tracking one.
    std::map<std::string, CrossingScore> sideRuleByLine;
};

struct SequenceResult {
    std::string name;
    TrackerResult plugin;
    TrackerResult sort;
    // Wall time of the plugin replays alone, summed over the sequence's lines; SORT and scoring
    // are not timed.
    double replaySeconds = 0;
    int frames = 0;
    // Per line, true crossings undone by the same person within a second (a centre wavering about
    // the line); every counter that ignores such wavering leaves these unmatched.
    std::map<std::string, long> truthReversed;
};

// Counts each crossing that has an opposite-direction crossing by the same id within 1 s. Both
// members of a pair count, so a person crossing in at 3.0 s and back out at 3.6 s adds 2. The
// nested scan is quadratic in the number of crossings.
long reversedWithinASecond(const std::vector<vekmot::Crossing>& crossings) {
    long reversed = 0;
    for (const vekmot::Crossing& a : crossings) {
        reversed += std::any_of(crossings.begin(), crossings.end(), [&](const vekmot::Crossing& b) {
            return b.id == a.id && b.direction != a.direction && std::abs(b.seconds - a.seconds) <= 1.0;
        });
    }
    return reversed;
}

// Returns false, after printing the reason, on an unknown sequence or an unrecognised argument;
// main then exits with 1.
bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--verbose") {
            options.verbose = true;
        } else if ((argument == "--sequences" && i + 1 < argc) || argument.starts_with("--sequences=")) {
            // substr(12) drops the 12 characters of "--sequences=", so
            // "--sequences=TUD-Campus,KITTI-17" yields "TUD-Campus,KITTI-17".
            const std::string list = argument == "--sequences" ? argv[++i] : argument.substr(12);
            // A repeated option keeps only its last list, and a list made only of commas leaves no
            // sequences at all.
            options.sequences.clear();
            std::istringstream names(list);
            for (std::string name; std::getline(names, name, ',');) {
                // Empty names from doubled or trailing commas are skipped rather than rejected.
                if (name.empty())
                    continue;
                // A single unknown name rejects the whole command line, not just that entry.
                if (std::find(vekmot::kMotSequences.begin(), vekmot::kMotSequences.end(), name) ==
                    vekmot::kMotSequences.end()) {
                    std::fprintf(stderr, "bench_tracking: unknown sequence %s\n", name.c_str());
                    return false;
                }
                options.sequences.push_back(name);
            }
        } else if (argument.starts_with("--benchmark_")) {
            // scripts/bench passes timing options to every bench program; this one has no timed runs.
        } else {
            std::fprintf(stderr,
                         "usage: bench_tracking [--data DIR] [--sequences A,B,...] [--verbose]\n"
                         "sequences:");
            for (const std::string& name : vekmot::kMotSequences)
                std::fprintf(stderr, " %s", name.c_str());
            std::fprintf(stderr, "\n");
            return false;
        }
    }
    return true;
}

// Every kind other than Vertical is named "horizontal".
const char* lineName(vekmot::LineKind kind) {
    return kind == vekmot::LineKind::Vertical ? "vertical" : "horizontal";
}

// SORT runs once per sequence, while the plugin is replayed once per crossing line. Crossing
// scores are summed over the lines, and each line's score is also kept under its name.
SequenceResult measure(const vekmot::MotSequence& sequence) {
    SequenceResult result;
    result.name = sequence.name;
    result.frames = sequence.frameCount;
    const std::vector<vekmot::MotRow> sortTracks = vekmot::runSort(sequence);
    result.sort.scores = vekmot::scoreSequence(sequence.truth, sortTracks);
    bool scored = false;
    // Each line gets its own true crossings and its own reversal count.
    for (const vekmot::CrossingLine& line : vekmot::sequenceLines(sequence)) {
        const auto truth = vekmot::trueCrossings(sequence, line);
        result.truthReversed[lineName(line.kind)] = reversedWithinASecond(truth);
        const auto start = std::chrono::steady_clock::now();
        const vekmot::PluginReplay replay = vekmot::replayThroughPlugin(sequence, line);
        result.replaySeconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The line takes no part in tracking: both runs report the same tracks.
        if (!scored) {
            // Tracks are scored from the first replay only, since the line does not change them.
            result.plugin.scores = vekmot::scoreSequence(sequence.truth, replay.tracks);
            scored = true;
        }
        const CrossingScore plugin = vekmot::scoreCrossings(replay.crossings, truth);
        const CrossingScore sort =
            vekmot::scoreCrossings(vekmot::countCrossingsOfTracks(sortTracks, line, sequence.fps), truth);
        result.plugin.crossings += plugin;
        result.sort.crossings += sort;
        result.plugin.crossingsByLine[lineName(line.kind)] = plugin;
        // Counts the plugin's own tracks with SORT's counter, so that a gap between the plugin's
        // crossings and these comes from its counting, not its tracking.
        result.plugin.sideRuleByLine[lineName(line.kind)] =
            vekmot::scoreCrossings(vekmot::countCrossingsOfTracks(replay.tracks, line, sequence.fps), truth);
        result.sort.crossingsByLine[lineName(line.kind)] = sort;
    }
    return result;
}

void printTableHeader() {
    std::printf("%-15s %-6s %6s %6s %6s %6s %6s %5s %5s %7s %s\n", "sequence", "run", "MOTA%", "IDF1%",
                "MOTP", "FP", "FN", "IDsw", "frag", "x-error", "crossings counted/true/matched");
}

void printRow(const std::string& name, const char* run, const TrackerResult& r) {
    // Left as "-" when the sequence has no true crossings, so error() is never taken with a zero
    // truth count.
    char crossingError[32] = "-";
    if (r.crossings.truth > 0)
        std::snprintf(crossingError, sizeof crossingError, "%.3f", r.crossings.error());
    std::printf("%-15s %-6s %6.1f %6.1f %6.3f %6ld %6ld %5ld %5ld %7s %ld/%ld/%ld\n", name.c_str(), run,
                r.scores.mota() * 100, r.scores.idf1() * 100, r.scores.motp(), r.scores.falsePositives,
                r.scores.misses, r.scores.idSwitches, r.scores.fragmentations, crossingError,
                r.crossings.counted, r.crossings.truth, r.crossings.matched);
}

void printVerbose(const SequenceResult& result) {
    for (const auto& [run, tracker] :
         {std::pair{"plugin", &result.plugin}, std::pair{"sort", &result.sort}}) {
        for (const auto& [line, score] : tracker->crossingsByLine) {
            std::printf("  %-6s %-10s line: counted %ld, true %ld, matched %ld\n", run, line.c_str(),
                        score.counted, score.truth, score.matched);
        }
        for (const auto& [line, score] : tracker->sideRuleByLine) {
            std::printf("  %-6s %-10s line, its tracks by the plain side rule: counted %ld, matched %ld\n",
                        run, line.c_str(), score.counted, score.matched);
        }
        std::printf("  %-6s recall %.1f%% precision %.1f%% IDP %.1f%% IDR %.1f%%\n", run,
                    tracker->scores.recall() * 100, tracker->scores.precision() * 100,
                    tracker->scores.idp() * 100, tracker->scores.idr() * 100);
    }
    for (const auto& [line, reversed] : result.truthReversed) {
        std::printf("  truth  %-10s line: %ld of its crossings undone by the same person within 1 s\n",
                    line.c_str(), reversed);
    }
    const auto published = kPublishedSort.find(result.name);
    if (published != kPublishedSort.end()) {
        std::printf("  sort as published: FP %ld FN %ld IDsw %ld MOTA %.1f%%\n",
                    published->second.falsePositives, published->second.misses, published->second.idSwitches,
                    published->second.mota);
    }
    // The divisor assumes two replays per frame. For example, 700 frames replayed in 0.14 s gives
    // 0.14e6 / 1400 = 100 us.
    std::printf("  replay: %d frames, %.3f s for both lines (%.1f us per pass)\n", result.frames,
                result.replaySeconds, result.replaySeconds * 1e6 / (2.0 * result.frames));
}

// True when every needed name appears in chosen, and also when needed is empty.
bool covers(const std::vector<std::string>& chosen, const std::vector<std::string>& needed) {
    return std::all_of(needed.begin(), needed.end(), [&](const std::string& name) {
        return std::find(chosen.begin(), chosen.end(), name) != chosen.end();
    });
}

}  // namespace

int main(int argc, char** argv) {
    // The data directory is located before the options are parsed.
    const std::filesystem::path data = vekmot::findMotData(argc, argv);
    Options options;
    if (!parseOptions(argc, argv, options))
        return 1;
    std::string missing;
    // Missing data ends the run with success, so a machine without MOT15 skips the benchmark
    // instead of failing it.
    if (!vekmot::motDataPresent(data, missing)) {
        std::printf("bench_tracking: skipped, MOT15 data not found (%s); give --data DIR\n", missing.c_str());
        return 0;
    }

    std::vector<SequenceResult> results;
    printTableHeader();
    for (const std::string& name : options.sequences) {
        std::string error;
        const auto sequence = vekmot::loadMotSequence(data / name, error);
        // A sequence that fails to load aborts the run with 1, even though earlier rows have
        // already been printed.
        if (!sequence) {
            std::fprintf(stderr, "bench_tracking: %s\n", error.c_str());
            return 1;
        }
        results.push_back(measure(*sequence));
        printRow(name, "plugin", results.back().plugin);
        printRow(name, "sort", results.back().sort);
        if (options.verbose)
            printVerbose(results.back());
        std::fflush(stdout);
    }

    // plugin and sort total every chosen sequence; publicPlugin and publicSort total only the
    // public ones among them.
    TrackerResult plugin, sort, publicPlugin, publicSort;
    for (const SequenceResult& result : results) {
        const bool isPublic =
            std::find(vekmot::kMotPublicSequences.begin(), vekmot::kMotPublicSequences.end(), result.name) !=
            vekmot::kMotPublicSequences.end();
        // Pointer tuples let a single loop body add each sequence into both the plugin and the
        // SORT totals.
        for (auto [total, publicTotal, part] : {std::tuple{&plugin, &publicPlugin, &result.plugin},
                                                std::tuple{&sort, &publicSort, &result.sort}}) {
            // Totals are built with MotScores' own +=, and the totals' mota(), idf1() and error()
            // are then taken from the sums.
            total->scores += part->scores;
            total->crossings += part->crossings;
            if (isPublic) {
                publicTotal->scores += part->scores;
                publicTotal->crossings += part->crossings;
            }
        }
    }
    printRow("all chosen", "plugin", plugin);
    printRow("all chosen", "sort", sort);
    std::printf("\n");
    for (const SequenceResult& result : results) {
        // Every per-sequence info line compares the plugin with this machine's own SORT run on the
        // same sequence.
        const std::string id = "mot15_" + result.name;
        vekbench::printInfo(id + "_mota", result.plugin.scores.mota() * 100, result.sort.scores.mota() * 100,
                            kPercent);
        vekbench::printInfo(id + "_idf1", result.plugin.scores.idf1() * 100, result.sort.scores.idf1() * 100,
                            kPercent);
        vekbench::printInfo(id + "_idsw", double(result.plugin.scores.idSwitches),
                            double(result.sort.scores.idSwitches), kCount);
        // A sequence without true crossings has no error ratio; its counts show in the table.
        if (result.plugin.crossings.truth > 0) {
            vekbench::printInfo(id + "_crossings_error", result.plugin.crossings.error(),
                                result.sort.crossings.error(), kFraction);
        }
    }
    // The public figures need the full published set, since their baselines are SORT's published
    // totals over those six. IDF1 has no published figure here, so its baseline is the SORT run on
    // this machine.
    if (covers(options.sequences, vekmot::kMotPublicSequences)) {
        vekbench::printInfo("mot15_public_sort_mota", publicSort.scores.mota() * 100, kPublishedSortMota,
                            kPercent);
        vekbench::printInfo("mot15_public_sort_idsw", double(publicSort.scores.idSwitches),
                            double(kPublishedSortIdSwitches), kCount);
        vekbench::printFigure("mot15_public_mota", publicPlugin.scores.mota() * 100, kPublishedSortMota,
                              kPercent);
        vekbench::printFigure("mot15_public_idsw", double(publicPlugin.scores.idSwitches),
                              double(kPublishedSortIdSwitches), kCount);
        vekbench::printFigure("mot15_public_idf1", publicPlugin.scores.idf1() * 100,
                              publicSort.scores.idf1() * 100, kPercent);
    } else {
        std::printf("(the mot15_public_* figures need all six of:");
        for (const std::string& name : vekmot::kMotPublicSequences)
            std::printf(" %s", name.c_str());
        std::printf(")\n");
    }
    // Only a run over every sequence yields the crossings figure; any smaller selection reports
    // the same comparison as an info line named after the chosen set.
    if (covers(options.sequences, vekmot::kMotSequences)) {
        vekbench::printFigure("crossings_error_mot15", plugin.crossings.error(), sort.crossings.error(),
                              kFraction);
    } else {
        vekbench::printInfo("crossings_error_chosen", plugin.crossings.error(), sort.crossings.error(),
                            kFraction);
    }
    return 0;
}
