// Decoder for RF-DETR exports, no NMS. The project's own export writes "dets" [1, Q, 4] (cx, cy, w, h
// normalised) and "labels" [1, Q, C] class logits read with a sigmoid, column index = class; exports
// with final detections (scores, normalised corner boxes and labels) are read as they are.
#pragma once

#include "utils/tensor_utils.h"

TensorsPtr decodeRfDetrOutput(const Tensors* raw, float confidenceThreshold, int imageWidth, int imageHeight);
