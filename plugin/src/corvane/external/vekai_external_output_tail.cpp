/*
 * Keeps a bounded tail of a pipe's output: append trims lazily, and text trims to the limit when
 * read, reporting how many bytes were dropped.
 */
#include "corvane/external/vekai_external_output_tail.h"

OutputTail::OutputTail(size_t limit) : limit(limit) {}

void OutputTail::append(std::string_view bytes) {
    // A chunk at least limit long replaces everything. With limit 4, kept "ab" and chunk "xyz12",
    // dropped grows by 2 + 1 and kept becomes "yz12".
    if (bytes.size() >= limit) {
        dropped += kept.size() + (bytes.size() - limit);
        kept.assign(bytes.substr(bytes.size() - limit));
        return;
    }
    kept.append(bytes);
    if (kept.size() > 2 * limit) {
        const size_t excess = kept.size() - limit;
        kept.erase(0, excess);
        dropped += excess;
    }
}

std::string OutputTail::text() const {
    const size_t excess = kept.size() > limit ? kept.size() - limit : 0;
    const uint64_t earlier = dropped + excess;
    std::string result;
    if (earlier > 0) {
        result = "[" + std::to_string(earlier) + " earlier bytes not kept]\n";
    }
    result.append(kept, excess, std::string::npos);
    return result;
}
