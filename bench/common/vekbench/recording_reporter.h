// The console output of Google Benchmark, and each benchmark's time kept for the figure lines.
#pragma once

#include <benchmark/benchmark.h>

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace vekbench {

// The statistic that counts when a benchmark repeats: the fastest repetition (the one least disturbed
// on a shared machine), the median or the mean.
inline constexpr const char* kFastest = "min";
inline constexpr const char* kMedian = "median";
inline constexpr const char* kMean = "mean";

enum class Clock { Real, Processor };

// Registers a benchmark that runs five times, on the wall clock, and shows only its statistics,
// among them the fastest repetition.
benchmark::internal::Benchmark* registerRepeatedForFastest(const std::string& name,
                                                           void (*function)(benchmark::State&));

class RecordingReporter : public benchmark::ConsoleReporter {
public:
    // Keeps STATISTIC of repeated benchmarks and the run itself of those that run once, on CLOCK,
    // in UNIT.
    RecordingReporter(std::string statistic, Clock clock, benchmark::TimeUnit unit);

    void ReportRuns(const std::vector<Run>& runs) override;

    // By "name/args" ("name" without arguments); 0 when the benchmark did not run or failed.
    double time(const std::string& name) const;
    // The fastest of those that ran, 0 when none did.
    double fastestOf(std::initializer_list<std::string> names) const;

private:
    std::string statistic;
    Clock clock;
    benchmark::TimeUnit unit;
    std::map<std::string, double> times;
};

// Runs the benchmarks the command line selects through REPORTER; false when it had arguments that
// are not Google Benchmark's.
bool runBenchmarks(int& argc, char** argv, benchmark::BenchmarkReporter& reporter);

}  // namespace vekbench
