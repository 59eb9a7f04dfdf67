/*
 * Compares the input tensors given in an answer with those a model expects, and returns a sentence
 * naming the first mismatch, or an empty string when all match. The count is checked first. Then
 * each expected input is looked up by name and compared by type, shape and byte size.
 */
#include "corvane/tensor_answer_check.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "corvane/model_input_plan.h"

namespace vekai {

namespace {

std::string nameOf(const Tensor& entry) {
    // A null name is treated as empty, so two unnamed entries match each other.
    return entry.name != nullptr ? entry.name : "";
}

// "FLOAT32 [1, 3, 640, 640], 4915200 bytes"
std::string describeEntry(const Tensor& entry) {
    std::vector<uint64_t> shape;
    for (const int32_t dimension : tensor_dims(entry))
        shape.push_back(dimension > 0 ? static_cast<uint64_t>(dimension) : kOpenDimension);
    return describeTensor(entry.type, shape) + ", " + std::to_string(entry.size) + " bytes";
}

std::string namesOf(std::span<const Tensor> entries) {
    std::string names;
    for (const Tensor& entry : entries)
        names += (names.empty() ? "" : ", ") + nameOf(entry);
    return names;
}

bool sameShape(const Tensor& a, const Tensor& b) {
    const std::span<const int32_t> first = tensor_dims(a);
    const std::span<const int32_t> second = tensor_dims(b);
    // The four-iterator equal also compares lengths, so ranks must match as well.
    return std::equal(first.begin(), first.end(), second.begin(), second.end());
}

}  // namespace

std::string tensorAnswerMismatch(const Tensors& expected, const Tensors& answer) {
    const std::span<const Tensor> wanted = tensor_entries(&expected);
    const std::span<const Tensor> given = tensor_entries(&answer);
    if (wanted.size() != given.size())
        return "it answers " + std::to_string(given.size()) + " inputs (" + namesOf(given) +
               ") where the model takes " + std::to_string(wanted.size()) + " (" + namesOf(wanted) + ")";
    for (const Tensor& input : wanted) {
        const Tensor* found = nullptr;
        // The loop does not break, so when names repeat, the last entry with that name is
        // compared.
        for (const Tensor& entry : given) {
            if (nameOf(entry) == nameOf(input))
                found = &entry;
        }
        if (found == nullptr)
            return "it answers no input " + nameOf(input) + " (it answers " + namesOf(given) + ")";
        if (found->type != input.type || !sameShape(*found, input) || found->size != input.size)
            return "its input " + nameOf(input) + " is " + describeEntry(*found) + " where the model takes " +
                   describeEntry(input);
    }
    // An empty string means the answer matches.
    return {};
}

}  // namespace vekai
