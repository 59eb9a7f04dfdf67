// The YOLO names of a model configuration do not tell its export apart: the same family is exported
// with raw heads, with end-to-end NMS, or with two branches. This picks the decoder by the tensors
// actually present and falls back to the decoder of the configured name.
#pragma once

#include "corvane/raw_postprocessors/raw_postprocessor_architecture.h"
#include "utils/tensor_utils.h"

TensorsPtr decodeYoloFamilyOutput(RawPostprocessingArchitecture configured, const Tensors* raw,
                                  float confidenceThreshold, float iouThreshold);
