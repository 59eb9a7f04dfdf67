/*
 * Routes a model's raw output set to the decoder of its detector family and, when the caller
 * passes the load's warnings object, turns a refused decode into one readable log line. decode
 * holds the only routing switch; familyName and expectedLayouts exist only to fill that log line.
 * A RawRefusalScope is held across the decode, and its reason, if any, is read only after the
 * decoder returns. The decoder's result is returned in every case, so a refusal still yields the
 * set the decoder produced.
 */
#include "corvane/raw_postprocessors/raw_postprocessor_dispatch.h"

#include "corvane/raw_postprocessors/efficientdet_postprocessor.h"
#include "corvane/raw_postprocessors/exporter_layouts/yolo_layout_routing.h"
#include "corvane/raw_postprocessors/nanodet_postprocessor.h"
#include "corvane/raw_postprocessors/raw_postprocessor_utils.h"
#include "corvane/raw_postprocessors/rfdetr_postprocessor.h"
#include "corvane/raw_postprocessors/rtdetr_postprocessor.h"
#include "corvane/raw_postprocessors/ssd_postprocessor.h"
#include "corvane/raw_postprocessors/yolo8_deepx_postprocessor.h"
#include "corvane/raw_postprocessors/yolo_nas_postprocessor.h"
#include "corvane/raw_postprocessors/yolox_postprocessor.h"
#include "vekai_utilities/vekai_utils.h"

namespace {

using Arch = RawPostprocessingArchitecture;

// Display name used only in the refusal message; "unknown" is reached only for a value outside the
// listed enumerators, for example one cast from an int.
const char* familyName(Arch architecture) {
    switch (architecture) {
        case Arch::AnchorFreeYolo:
            return "AnchorFreeYolo";
        case Arch::AnchorBasedYolo:
            return "AnchorBasedYolo";
        case Arch::Yolo26:
            return "YOLO26";
        case Arch::YoloNas:
            return "YOLO-NAS";
        case Arch::RtDetr:
            return "RT-DETR";
        case Arch::RfDetr:
            return "RF-DETR";
        case Arch::Ssd:
            return "SSD";
        case Arch::EfficientDet:
            return "EfficientDet";
        case Arch::NanoDet:
            return "NanoDet";
        case Arch::Yolo8Deepx:
            return "YOLOv8-DeepX";
        case Arch::YoloX:
            return "YOLOX";
    }
    return "unknown";
}

// AnchorFreeYolo, AnchorBasedYolo and Yolo26 share one decoder, which is handed the architecture
// so it can tell them apart. The input size goes only to the decoders whose signatures take it.
TensorsPtr decode(Arch architecture, const Tensors* raw, float confidenceThreshold, float iouThreshold,
                  int inputWidth, int inputHeight) {
    switch (architecture) {
        case Arch::AnchorFreeYolo:
        case Arch::AnchorBasedYolo:
        case Arch::Yolo26:
            return decodeYoloFamilyOutput(architecture, raw, confidenceThreshold, iouThreshold);
        case Arch::YoloNas:
            return decodeYoloNasOutput(raw, confidenceThreshold, iouThreshold);
        case Arch::RtDetr:
            return decodeRtDetrOutput(raw, confidenceThreshold, inputWidth, inputHeight);
        case Arch::RfDetr:
            return decodeRfDetrOutput(raw, confidenceThreshold, inputWidth, inputHeight);
        case Arch::Ssd:
            return decodeSsdOutput(raw, confidenceThreshold, iouThreshold, inputWidth, inputHeight);
        case Arch::EfficientDet:
            return decodeEfficientDetOutput(raw, confidenceThreshold, inputWidth, inputHeight);
        case Arch::NanoDet:
            return decodeNanoDetOutput(raw, confidenceThreshold, iouThreshold);
        case Arch::Yolo8Deepx:
            return decodeYolo8DeepxOutput(raw, confidenceThreshold, iouThreshold);
        case Arch::YoloX:
            return decodeYoloXOutput(raw, confidenceThreshold, iouThreshold, inputWidth, inputHeight);
    }
    // Every case above returns, so this runs only for a value outside the enumerators, for example
    // 42 cast to the enum.
    vekai_vlog("Warning! [RawPostprocessor] Unknown architecture %d.\n", static_cast<int>(architecture));
    return rawPostprocessorEmptyOutput(raw);
}

// The layouts a family's decoder reads, as a refusal names them.
const char* expectedLayouts(Arch architecture) {
    switch (architecture) {
        case Arch::AnchorFreeYolo:
        case Arch::AnchorBasedYolo:
        case Arch::Yolo26:
            return "one FLOAT tensor [1, 4 + classes, proposals] (anchor-free heads), [1, anchors, 5 + "
                   "classes] "
                   "(anchor-based heads) or [1, detections, 6] x1, y1, x2, y2, score, class (end-to-end "
                   "export); or det_boxes, det_scores, det_classes with num_dets";
        case Arch::YoloNas:
            return "pred_boxes [1, N, 4] with pred_scores [1, N, classes]; or num_predictions, pred_boxes, "
                   "pred_scores [1, N], pred_classes (built-in postprocessing); or flat rows [N, 7]";
        case Arch::RtDetr:
            return "labels, boxes (x1, y1, x2, y2 pixels), scores; or one FLOAT [1, queries, 4 + classes]; "
                   "or "
                   "logits [1, queries, classes] with boxes [1, queries, 4] (cx, cy, w, h normalised)";
        case Arch::RfDetr:
            return "dets [1, queries, 4] (cx, cy, w, h normalised) with labels [1, queries, classes] logits; "
                   "or "
                   "scores [N], boxes [N, 4] (normalised corners), labels [N]";
        case Arch::Ssd:
            return "detection_boxes, detection_scores, detection_classes (from 1), num_detections; or boxes "
                   "[N, 4] pixels, scores [N], labels [N] (from 1); or boxes [N, 4] normalised ymin, xmin, "
                   "ymax, xmax with scores [N, 1 + classes] (background first)";
        case Arch::EfficientDet:
            return "detection_boxes, detection_scores, detection_classes (FLOAT, from 1), optional "
                   "num_detections";
        case Arch::NanoDet:
            return "one FLOAT [1, cells, classes + 32] of input 320 to 640 with strides 8 to 32 or 8 to 64; "
                   "or "
                   "per stride a class map [1, cells, classes] and a distance map [1, cells, 32 or 44]";
        case Arch::Yolo8Deepx:
            return "six rank-4 FLOAT maps: per stride 8, 16, 32 a box map [1, 64, H, W] and a class map [1, "
                   "classes, H, W]";
        case Arch::YoloX:
            return "one FLOAT [1, cells of strides 8, 16, 32, 5 + classes] without decoded boxes";
    }
    // Reached only for a value outside the enumerators, like the fallbacks in familyName and
    // decode.
    return "nothing (unknown architecture)";
}

}  // namespace

TensorsPtr decodeRawPostprocessorOutput(RawPostprocessingArchitecture architecture, const Tensors* raw,
                                        float confidenceThreshold, float iouThreshold, int inputWidth,
                                        int inputHeight, RawLayoutWarnings* warnings) {
    // With no warnings object, no scope is opened here and nothing is collected for a summary
    // line.
    if (warnings == nullptr) {
        return decode(architecture, raw, confidenceThreshold, iouThreshold, inputWidth, inputHeight);
    }
    // Declared before the decode and read after it, so a refusal raised anywhere inside the chosen
    // decoder is seen by reason() below.
    RawRefusalScope refusals;
    TensorsPtr decoded =
        decode(architecture, raw, confidenceThreshold, iouThreshold, inputWidth, inputHeight);
    if (refusals.reason()) {
        // Only the first refusal of a load gets the default level, the "Warning! " prefix and the
        // once-per-load note. Every later refusal on the same warnings object logs the same text
        // at verbose level without them. The ternary picks between two logging functions, so both
        // must accept the same printf-style arguments.
        const bool first = warnings->claimFirstReport();
        (first ? vekai_vlog : vekai_vlog_verbose)(
            "%s[%s] This model's output cannot be decoded, so its frames show no detections: %s Tensors "
            "found: %s. Expected: %s.%s\n",
            first ? "Warning! " : "", familyName(architecture), refusals.reason()->c_str(),
            rawDescribeTensors(raw).c_str(), expectedLayouts(architecture),
            first ? " Reported once per model load." : "");
    }
    // Returned whether or not the decoder refused: a refusal only adds the log line and does not
    // replace the decoder's own output.
    return decoded;
}
