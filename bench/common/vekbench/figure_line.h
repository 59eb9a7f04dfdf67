// The report lines of the bench programs: "figure <id> <value> <unit> baseline <value> ratio <value>"
// for the goal figures scripts/bench collects, and "info" lines of the same shape beside them.
#pragma once

#include <string>

namespace vekbench {

// The unit printed after a value and the digits after its point.
struct FigureFormat {
    const char* unit;
    int decimals;
};

// A value against the baseline measured in the same run; the ratio is 0 without a baseline.
void printFigure(const std::string& id, double value, double baseline, const FigureFormat& format);
void printInfo(const std::string& id, double value, double baseline, const FigureFormat& format);

}  // namespace vekbench
