// The query-based (DETR family) read-outs shared by the RT-DETR and RF-DETR decoders. Boxes are
// cx, cy, w, h as fractions of the model input and come out in model pixels.
#pragma once

#include "utils/tensor_utils.h"

// Class logits [Q, K] or [1, Q, K] read with a sigmoid (these families train with a sigmoid focal loss,
// every column a class): every (query, class) pair whose score reaches the threshold, highest first,
// at most Q of them, each with the box of its query.
TensorsPtr rawDecodeSigmoidQueryLogits(const Tensors* raw, const Tensor& logits, const Tensor& boxes,
                                       const char* tag, float confidenceThreshold, int inputWidth,
                                       int inputHeight);

// One tensor [Q, 4 + K] or [1, Q, 4 + K]: per query the box and K scores already through a sigmoid;
// each query keeps its best class when that reaches the threshold, in query order.
TensorsPtr rawDecodeQueryRows(const Tensors* raw, const Tensor& rows, const char* tag,
                              float confidenceThreshold, int inputWidth, int inputHeight);
