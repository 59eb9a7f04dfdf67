#include "corvane/raw_postprocessors/raw_decode_refusal.h"

#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "vekai_utilities/vekai_utils.h"

namespace {

thread_local RawRefusalScope* activeScope = nullptr;

const char* typeName(int32_t type) {
    switch (type) {
        case TENSOR_TYPE_FLOAT32:
            return "FLOAT32";
        case TENSOR_TYPE_UINT8:
            return "UINT8";
        case TENSOR_TYPE_INT8:
            return "INT8";
        case TENSOR_TYPE_UINT16:
            return "UINT16";
        case TENSOR_TYPE_INT16:
            return "INT16";
        case TENSOR_TYPE_INT32:
            return "INT32";
        case TENSOR_TYPE_INT64:
            return "INT64";
        case TENSOR_TYPE_STRING:
            return "STRING";
        case TENSOR_TYPE_BOOL:
            return "BOOL";
        case TENSOR_TYPE_FLOAT16:
            return "FLOAT16";
        case TENSOR_TYPE_DOUBLE:
            return "DOUBLE";
        case TENSOR_TYPE_UINT32:
            return "UINT32";
        case TENSOR_TYPE_UINT64:
            return "UINT64";
        default:
            return "UNDEFINED";
    }
}

std::string withoutDecoration(std::string text) {
    constexpr std::string_view kPrefix = "Warning! ";
    if (std::string_view(text).starts_with(kPrefix)) {
        text.erase(0, kPrefix.size());
    }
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
    std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    if (activeScope == nullptr) {
        vekai_vlog("%s", buffer);
        return;
    }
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
        text += typeName(entry.type);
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
