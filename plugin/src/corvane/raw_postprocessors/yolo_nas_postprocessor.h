// Decoder for YOLO-NAS outputs. Exported without postprocessing: corner boxes [N, 4] and class scores
// [N, K], reduced by a per-class NMS. Exported with it: "num_predictions", "pred_boxes" (x1, y1, x2, y2
// in model pixels), "pred_scores" [1, N] and "pred_classes" (int64), or flat rows [N, 7].
#pragma once

#include "utils/tensor_utils.h"

TensorsPtr decodeYoloNasOutput(const Tensors* raw, float confidenceThreshold, float iouThreshold);
