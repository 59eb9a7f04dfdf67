/*
 * Implements decode refusals. rawRefuse formats a message and logs it, unless a RawRefusalScope is
 * active on this thread; in that case it keeps only the first message, with its decoration
 * stripped. Each scope installs itself in a thread-local pointer and restores the previous one
 * when destroyed.
 */
#include "corvane/raw_postprocessors/raw_decode_refusal.h"

#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "vekai_utilities/vekai_utils.h"

namespace {

// Per thread, so decodes on other threads neither see nor overwrite each other's refusals.
thread_local RawRefusalScope* activeScope = nullptr;

std::string withoutDecoration(std::string text) {
    constexpr std::string_view kPrefix = "Warning! ";
    if (std::string_view(text).starts_with(kPrefix)) {
        text.erase(0, kPrefix.size());
    }
    // Removes every trailing newline, not just one.
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

}  // namespace

RawRefusalScope::RawRefusalScope() : previous(activeScope) {
    activeScope = this;
}

RawRefusalScope::~RawRefusalScope() {
    activeScope = previous;
}

void rawRefuse(const char* format, ...) {
    char buffer[1024];
    va_list arguments;
    va_start(arguments, format);
    // vsnprintf truncates messages longer than the buffer and still terminates them.
    std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    if (activeScope == nullptr) {
        vekai_vlog("%s", buffer);
        return;
    }
    // Later refusals within the same scope are dropped, so the kept reason is the first cause.
    if (!activeScope->first) {
        activeScope->first = withoutDecoration(buffer);
    }
}

std::string rawDescribeTensors(const Tensors* raw) {
    const std::span<const Tensor> entries = tensor_entries(raw);
    if (entries.empty()) {
        return "none";
    }
    std::string text;
    for (const Tensor& entry : entries) {
        if (!text.empty()) {
            text += ", ";
        }
        text += entry.name == nullptr ? "(unnamed)" : entry.name;
        text += " (";
        text += tensor_type_name(entry.type);
        text += " [";
        const std::span<const int32_t> dims = tensor_dims(entry);
        for (size_t i = 0; i < dims.size(); ++i) {
            text += (i == 0 ? "" : ", ") + std::to_string(dims[i]);
        }
        text += "])";
    }
    return text;
}

bool rawHasData(const Tensor& entry) {
    return entry.data != nullptr || entry.size == 0;
}
