// Decoder for YOLOX exports without decoded boxes (the exporter's default): one tensor [1, N, 5 + K],
// per grid cell of the strides 8, 16 and 32 the offset of the box centre from the cell, the log of the
// box size over the stride, objectness and K class scores (both through a sigmoid); per-class NMS.
#pragma once

#include "utils/tensor_utils.h"

TensorsPtr decodeYoloXOutput(const Tensors* raw, float confidenceThreshold, float iouThreshold,
                             int inputWidth, int inputHeight);
