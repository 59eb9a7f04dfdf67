/*
 * Registers repeated benchmarks that gain a fastest-repetition statistic, and provides a console
 * reporter that records one time per benchmark while printing as usual. runBenchmarks drives the
 * run through that reporter. Only after ReportRuns has seen the runs do time and fastestOf return
 * anything but 0. Each time is stored under the function name plus "/args" and converted to the
 * reporter's unit, so callers compare values in one unit.
 */
#include "vekbench/recording_reporter.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace vekbench {
namespace {

constexpr int kRepetitions = 5;

double fastest(const std::vector<double>& times) {
    // Google Benchmark passes this the per-repetition times to form the aggregate named by
    // kFastest.
    return *std::min_element(times.begin(), times.end());
}

}  // namespace

benchmark::internal::Benchmark* registerRepeatedForFastest(const std::string& name,
                                                           void (*function)(benchmark::State&)) {
    // Wall-clock time over five repetitions; the console shows only the aggregates, with the
    // minimum among them.
    return benchmark::RegisterBenchmark(name.c_str(), function)
        ->UseRealTime()
        ->Repetitions(kRepetitions)
        ->DisplayAggregatesOnly(true)
        ->ComputeStatistics(kFastest, fastest);
}

// Colours only on a terminal: their codes would otherwise start the next line, and the figure lines
// that scripts/bench looks for at a line's start would not be found.
RecordingReporter::RecordingReporter(std::string statistic, Clock clock, benchmark::TimeUnit unit)
    : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular),
      statistic(std::move(statistic)),
      clock(clock),
      unit(unit) {}

void RecordingReporter::ReportRuns(const std::vector<Run>& runs) {
    for (const Run& run : runs) {
        if (run.error_occurred)
            continue;
        // An aggregate counts only under the chosen statistic's name, and a plain run only if it
        // iterated. A later entry with the same name overwrites an earlier one.
        const bool aggregate = run.run_type == Run::RT_Aggregate;
        if (aggregate ? run.aggregate_name != statistic : run.iterations <= 0)
            continue;
        std::string name = run.run_name.function_name;
        if (!run.run_name.args.empty())
            name += "/" + run.run_name.args;
        // The adjusted times are in the run's own unit. Multiplying by the target multiplier and
        // dividing by the run's converts them: for example, 250 µs to ms is 250 × 1e3 / 1e6 =
        // 0.25.
        const double inRunUnit = clock == Clock::Real ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
        times[name] = inRunUnit * benchmark::GetTimeUnitMultiplier(unit) /
                      benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
    // Recording happens before forwarding, so the console output is exactly what ConsoleReporter
    // would print alone.
    ConsoleReporter::ReportRuns(runs);
}

double RecordingReporter::time(const std::string& name) const {
    const auto found = times.find(name);
    return found == times.end() ? 0.0 : found->second;
}

double RecordingReporter::fastestOf(std::initializer_list<std::string> names) const {
    double best = 0.0;
    for (const std::string& name : names) {
        const double value = time(name);
        // A 0 from time means the benchmark is absent or failed, so it is skipped. For example, 0,
        // 3.2 and 2.9 give 2.9.
        if (value > 0.0 && (best == 0.0 || value < best))
            best = value;
    }
    return best;
}

bool runBenchmarks(int& argc, char** argv, benchmark::BenchmarkReporter& reporter) {
    benchmark::Initialize(&argc, argv);
    // Initialize has already removed its own flags, so anything left over stops the program before
    // any benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return false;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return true;
}

}  // namespace vekbench
