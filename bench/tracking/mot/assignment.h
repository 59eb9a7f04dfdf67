// Optimal one-to-one assignment (Hungarian method with potentials): the pairing of rows and columns
// of a cost matrix with the least total cost, used by the metrics and by the SORT baseline.
#pragma once

#include <cstddef>
#include <vector>

namespace vekmot {

// A rows x columns matrix, row after row.
struct CostMatrix {
    size_t rows = 0;
    size_t columns = 0;
    std::vector<double> costs;

    double at(size_t row, size_t column) const { return costs[row * columns + column]; }
};

// For each row, its column, or -1 when there are more rows than columns and the row is left over;
// min(rows, columns) pairs are always made, with the least total cost.
std::vector<long> assignMinimumCost(const CostMatrix& matrix);

}  // namespace vekmot
