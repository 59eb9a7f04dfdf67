// Decoder for postprocessed SSD-style heads (SSD, SSDLite, MobileDet): normalised [ymin, xmin, ymax,
// xmax] boxes and scores with a background column, scaled to model-input pixels, per-class NMS. Also
// reads the final detections of the object-detection API's export (detection_boxes, detection_scores,
// detection_classes from 1, num_detections) and of torchvision's (boxes in pixels, scores [N], labels
// from 1). Anchor-relative box encodings are refused.
#pragma once

#include "utils/tensor_utils.h"

TensorsPtr decodeSsdOutput(const Tensors* raw, float confidenceThreshold, float iouThreshold, int imageWidth,
                           int imageHeight);
