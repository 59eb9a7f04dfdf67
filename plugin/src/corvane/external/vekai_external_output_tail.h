// The end of what an external program wrote to one of its pipes, kept for the report of its exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Keeps the last `limit` bytes appended and only counts the earlier ones, so that a program printing
// for days costs a bounded amount of memory.
class OutputTail {
public:
    static constexpr size_t kDefaultLimit = 64 * 1024;

    explicit OutputTail(size_t limit = kDefaultLimit);

    void append(std::string_view bytes);
    // The kept bytes, after a line telling how many earlier ones were dropped; empty when nothing came.
    std::string text() const;

private:
    size_t limit;
    // Trimmed only once it holds twice the limit, so that appending stays linear.
    std::string kept;
    uint64_t dropped = 0;
};
