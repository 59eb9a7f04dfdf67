// The optimal assignment against every permutation on small random matrices, square and rectangular.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <random>

#include "assignment.h"

namespace {

// The least total cost of min(rows, columns) pairs, by trying every injection of the smaller side.
double bruteForceMinimum(const vekmot::CostMatrix& m) {
    // Only the smaller side is assigned, so only the larger side's indices are permuted; each row
    // or column of the smaller side is paired with the first `small` entries of the permutation,
    // e.g. 2 x 4 tries 24 orders covering the 12 injections twice each.
    const bool rowsFewer = m.rows <= m.columns;
    const size_t small = rowsFewer ? m.rows : m.columns;
    const size_t large = rowsFewer ? m.columns : m.rows;
    std::vector<size_t> order(large);
    std::iota(order.begin(), order.end(), 0);
    double best = std::numeric_limits<double>::infinity();
    // A do-while with `order` starting sorted evaluates the identity order first, and
    // `next_permutation` then visits every other order before returning false.
    do {
        double total = 0;
        for (size_t i = 0; i < small; ++i)
            total += rowsFewer ? m.at(i, order[i]) : m.at(order[i], i);
        best = std::min(best, total);
    } while (std::next_permutation(order.begin(), order.end()));
    return best;
}

TEST(Assignment, MatchesExhaustiveSearch) {
    // A fixed seed makes every failing trial reproducible.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> cost(-1.0, 1.0);
    for (size_t rows = 1; rows <= 5; ++rows) {
        for (size_t columns = 1; columns <= 5; ++columns) {
            for (int trial = 0; trial < 20; ++trial) {
                vekmot::CostMatrix m{rows, columns, std::vector<double>(rows * columns)};
                for (double& c : m.costs)
                    c = trial % 4 == 0 ? std::round(cost(random) * 2) : cost(random);  // ties too
                const std::vector<long> assigned = vekmot::assignMinimumCost(m);
                ASSERT_EQ(assigned.size(), rows);
                double total = 0;
                size_t pairs = 0;
                std::vector<bool> used(columns, false);
                for (size_t r = 0; r < rows; ++r) {
                    // A negative entry marks a row left without a column, as happens when rows
                    // outnumber columns.
                    if (assigned[r] < 0)
                        continue;
                    ASSERT_LT(size_t(assigned[r]), columns);
                    ASSERT_FALSE(used[assigned[r]]) << "column assigned twice";
                    used[assigned[r]] = true;
                    total += m.at(r, assigned[r]);
                    ++pairs;
                }
                EXPECT_EQ(pairs, std::min(rows, columns));
                // Sums taken in different orders can differ in the last bits, hence the tolerance.
                EXPECT_NEAR(total, bruteForceMinimum(m), 1e-9) << rows << " x " << columns << " #" << trial;
            }
        }
    }
}

TEST(Assignment, EmptyMatrices) {
    EXPECT_EQ(vekmot::assignMinimumCost({0, 3, {}}).size(), 0u);
    EXPECT_EQ(vekmot::assignMinimumCost({2, 0, {}}), (std::vector<long>{-1, -1}));
}

}  // namespace
