// The check a model passes when it loads: whether the plugin can fill its inputs and read its outputs
// as declared by the model record or, better, by the runtime that loaded the file.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvane/model_input_plan.h"
#include "utils/tensor_utils.h"

namespace vekai {

struct ModelLoadCheck {
    // Set when the model can run.
    std::optional<InputPlan> plan;
    // One line naming the model, the tensor, its type and shape, and what the plugin can feed or read.
    std::string refusal;
    // Said once per load; the model still runs.
    std::vector<std::string> warnings;
};

ModelLoadCheck checkModelAtLoad(const ModelDetails_t& model, std::span<const TensorDetails_t> inputs,
                                std::span<const TensorDetails_t> outputs);

// Entries [begin, end) of a description set from the runtime, open dimensions made kOpenDimension.
std::vector<TensorDetails_t> describedTensors(const Tensors& description, int begin, int end);

}  // namespace vekai
