/*
 * Finds the one-to-one pairing of a cost matrix's rows and columns with the least total cost. The
 * matrix is stored row after row. assignMinimumCost returns one -1 per row for an empty matrix and
 * hands a matrix with no more rows than columns straight to assignRows. For a taller matrix it
 * runs assignRows on a transposed view, so that every column gets a row, then inverts that result
 * into a column per row. Each assignRows call keeps its own potentials and matching; no state
 * outlives a call.
 */
#include "assignment.h"

#include <limits>

namespace vekmot {
namespace {

// Rows no more than columns: every row is assigned. Shortest augmenting paths, one row at a time,
// with row and column potentials keeping reduced costs non-negative (O(rows² · columns)).
std::vector<long> assignRows(size_t rows, size_t columns, const std::vector<double>& cost, bool transposed) {
    const auto at = [&](size_t r, size_t c) {
        // When transposed, inner row r is an original column and inner column c an original row,
        // and `rows` is the original column count, so cost[c * rows + r] is element (c, r) of the
        // stored matrix.
        return transposed ? cost[c * rows + r] : cost[r * columns + c];
    };
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    // Index 0 is the virtual start column; rows and columns are numbered from 1 inside.
    std::vector<double> rowPotential(rows + 1, 0), columnPotential(columns + 1, 0);
    std::vector<size_t> rowOfColumn(columns + 1, 0), previousColumn(columns + 1, 0);
    for (size_t row = 1; row <= rows; ++row) {
        // Column 0 holds the row being added, so the path search starts from that row.
        rowOfColumn[0] = row;
        size_t column = 0;
        // slack[c] is the least reduced cost from any row reached in this search to column c.
        std::vector<double> slack(columns + 1, kInfinity);
        std::vector<bool> visited(columns + 1, false);
        do {
            visited[column] = true;
            const size_t current = rowOfColumn[column];
            double delta = kInfinity;
            size_t next = 0;
            for (size_t c = 1; c <= columns; ++c) {
                if (visited[c])
                    continue;
                const double reduced = at(current - 1, c - 1) - rowPotential[current] - columnPotential[c];
                if (reduced < slack[c]) {
                    slack[c] = reduced;
                    // Records which column's row gave column c its best slack, so the augmenting
                    // path can be walked back later.
                    previousColumn[c] = column;
                }
                if (slack[c] < delta) {
                    delta = slack[c];
                    next = c;
                }
            }
            // Raising the potentials of reached rows and lowering those of reached columns by
            // delta keeps the reduced costs of matched pairs at zero and brings column `next` to
            // zero reduced cost.
            for (size_t c = 0; c <= columns; ++c) {
                if (visited[c]) {
                    rowPotential[rowOfColumn[c]] += delta;
                    columnPotential[c] -= delta;
                } else {
                    slack[c] -= delta;
                }
            }
            column = next;
        } while (rowOfColumn[column] != 0);
        // Walking back shifts each row one column along the path; the last step moves the new row
        // out of column 0.
        do {
            const size_t previous = previousColumn[column];
            rowOfColumn[column] = rowOfColumn[previous];
            column = previous;
        } while (column != 0);
    }
    std::vector<long> columnOfRow(rows, -1);
    for (size_t c = 1; c <= columns; ++c) {
        if (rowOfColumn[c] != 0)
            columnOfRow[rowOfColumn[c] - 1] = static_cast<long>(c - 1);
    }
    return columnOfRow;
}

}  // namespace

std::vector<long> assignMinimumCost(const CostMatrix& matrix) {
    if (matrix.rows == 0 || matrix.columns == 0)
        return std::vector<long>(matrix.rows, -1);
    if (matrix.rows <= matrix.columns)
        return assignRows(matrix.rows, matrix.columns, matrix.costs, false);
    // More rows than columns: assign every column to a row instead.
    const std::vector<long> rowOfColumn = assignRows(matrix.columns, matrix.rows, matrix.costs, true);
    std::vector<long> columnOfRow(matrix.rows, -1);
    for (size_t c = 0; c < rowOfColumn.size(); ++c)
        columnOfRow[rowOfColumn[c]] = static_cast<long>(c);
    return columnOfRow;
}

}  // namespace vekmot
