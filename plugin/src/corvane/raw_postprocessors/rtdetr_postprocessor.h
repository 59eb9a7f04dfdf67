// Decoder for RT-DETR exports, no NMS. Three layouts: the authors' deployment export ("labels" int64
// [1, Q], "boxes" [1, Q, 4] x1, y1, x2, y2 in model pixels, "scores" [1, Q]); one tensor [1, Q, 4 + K]
// (cx, cy, w, h normalised, then K scores through a sigmoid); raw heads (logits [1, Q, K] read with a
// sigmoid, boxes [1, Q, 4] cx, cy, w, h normalised).
#pragma once

#include "utils/tensor_utils.h"

TensorsPtr decodeRtDetrOutput(const Tensors* raw, float confidenceThreshold, int imageWidth, int imageHeight);
