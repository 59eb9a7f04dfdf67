// Whether the input set a tensor preprocessor answers can stand in for the one the plugin filled from
// the model's input plan: the runtime was told to expect exactly those inputs.
#pragma once

#include <string>

#include "utils/tensor_utils.h"

namespace vekai {

// Why `answer` cannot replace `expected`, naming the input and what it holds against what the model
// takes; empty when every input of `expected` is answered once, by name, with its element type,
// shape and byte size, and nothing else is.
std::string tensorAnswerMismatch(const Tensors& expected, const Tensors& answer);

}  // namespace vekai
