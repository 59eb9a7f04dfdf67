// How a decoder refuses an output it cannot read. Inside a model's decode call the first refusal is
// kept so that the dispatch can report it once per model load, naming the tensors found; outside one
// (a decoder called on its own) each refusal is logged as it happens.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "utils/tensor_utils.h"

// Whether a model load has already reported an output it cannot decode. A copied model record is a
// new load and starts unreported.
class RawLayoutWarnings {
public:
    RawLayoutWarnings() = default;
    RawLayoutWarnings(const RawLayoutWarnings&) {}
    RawLayoutWarnings& operator=(const RawLayoutWarnings&) { return *this; }

    // True for the first caller only.
    bool claimFirstReport() { return !reported.exchange(true); }

private:
    std::atomic<bool> reported{false};
};

// Collects the refusals of the decode call on this thread while it lives; scopes do not nest.
class RawRefusalScope {
public:
    RawRefusalScope();
    ~RawRefusalScope();
    RawRefusalScope(const RawRefusalScope&) = delete;
    RawRefusalScope& operator=(const RawRefusalScope&) = delete;

    // The first refusal, without its "Warning! " prefix and final newline.
    const std::optional<std::string>& reason() const { return first; }

private:
    friend void rawRefuse(const char* format, ...);
    std::optional<std::string> first;
    RawRefusalScope* previous;
};

void rawRefuse(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "name (FLOAT32 [1, 300, 6]), ..." for every entry of the set, or "none".
std::string rawDescribeTensors(const Tensors* raw);

// Whether an entry has its data or, being empty, needs none.
bool rawHasData(const Tensor& entry);
