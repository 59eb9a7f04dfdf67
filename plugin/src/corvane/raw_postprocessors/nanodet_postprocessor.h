// Decoder for NanoDet heads: per anchor K class scores and 4 distributions of distance bins, either in
// one tensor laid out level after level (NanoDet-Plus when it has the four levels of strides 8 to 64)
// or as separate class and distance maps per level (the legacy export, 8 or 11 bins per side);
// per-class NMS.
#pragma once

#include "utils/tensor_utils.h"

TensorsPtr decodeNanoDetOutput(const Tensors* raw, float confidenceThreshold, float iouThreshold);
