/*
 * Prints the "figure" and "info" report lines through one shared printf, so both kinds keep the
 * same shape and differ only in their first word.
 */
#include "vekbench/figure_line.h"

#include <cstdio>

namespace vekbench {
namespace {

void printComparison(const char* kind, const std::string& id, double value, double baseline,
                     const FigureFormat& format) {
    // The ratio is value divided by baseline; a baseline of 0 or below prints ratio 0.000 instead
    // of dividing by it.
    std::printf("%s %s %.*f %s baseline %.*f ratio %.3f\n", kind, id.c_str(), format.decimals, value,
                format.unit, format.decimals, baseline, baseline > 0.0 ? value / baseline : 0.0);
}

}  // namespace

void printFigure(const std::string& id, double value, double baseline, const FigureFormat& format) {
    printComparison("figure", id, value, baseline, format);
}

void printInfo(const std::string& id, double value, double baseline, const FigureFormat& format) {
    printComparison("info", id, value, baseline, format);
}

}  // namespace vekbench
