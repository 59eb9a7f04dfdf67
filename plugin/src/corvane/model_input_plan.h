// How a model's declared inputs are filled: which input takes the picture, in which size, layout,
// element type and colour order, and which auxiliary inputs get which values; or why none can be.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvane/vekai_corvane_utils.h"

namespace vekai {

enum class AuxiliaryInput {
    Mask,            // "mask-": ones
    NmsSensitivity,  // "nms_sensitivity-": the stage's NMS value
    TargetSize,      // "orig_target_sizes": [width, height] of the model input
    ImageShape,      // "im_shape": [height, width] of the model input
    ScaleFactor,     // "scale_factor": [1, 1], the picture already has the model input's size
};

struct PlannedImage {
    std::string name;
    TensorElementType type = TENSOR_TYPE_FLOAT32;
    // The declared shape with its open dimensions filled.
    std::vector<int32_t> shape;
    // Bytes rather than floats; the conversion itself always works on float32 or uint8.
    bool bytes = false;
    ImageOrder layout = ImageOrder::Planar;
    int width = 0;
    int height = 0;
    int channels = 3;
    ColorOrder colorOrder = ColorOrder::Rgb;
};

struct PlannedAuxiliary {
    AuxiliaryInput kind = AuxiliaryInput::Mask;
    std::string name;
    TensorElementType type = TENSOR_TYPE_FLOAT32;
    std::vector<int32_t> shape;
};

struct InputPlan {
    PlannedImage image;
    std::vector<PlannedAuxiliary> auxiliaries;
    // Things the plan decided against the model record, to be said once when the model loads.
    std::vector<std::string> warnings;
};

struct InputPlanResult {
    std::optional<InputPlan> plan;
    // Why the model's inputs cannot be filled: names the tensor, its type and shape, and what the
    // plugin can feed.
    std::string refusal;
};

// `declared` is what the model takes: the record's "NamedInput", or what the runtime read from the
// model file. The record supplies the picture size for open dimensions, the normalisation and the
// colour order.
InputPlanResult planModelInputs(const ModelDetails_t& model, std::span<const TensorDetails_t> declared);

// "FLOAT32 [1, 3, 640, 640]", with "?" for open dimensions.
std::string describeTensor(TensorElementType type, std::span<const uint64_t> shape);

}  // namespace vekai
