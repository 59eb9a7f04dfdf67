/*
 * Decodes RT-DETR outputs into xyxysc detections in model-input pixels without NMS. The decoder
 * tries the layouts in a fixed order. A labels and scores pair is read as a final detection list
 * with pixel corner boxes. A lone tensor is read as query rows. Otherwise logits and boxes are
 * found by name, or failing that by shape, and read with a sigmoid by the shared query decoder.
 */
#include "corvane/raw_postprocessors/rtdetr_postprocessor.h"

#include "corvane/raw_postprocessors/exporter_layouts/detection_list_postprocessor.h"
#include "corvane/raw_postprocessors/exporter_layouts/detr_query_decoding.h"
#include "corvane/raw_postprocessors/raw_decode_refusal.h"
#include "corvane/raw_postprocessors/raw_postprocessor_utils.h"
#include "corvane/raw_postprocessors/raw_tensor_input.h"
#include "vekai_utilities/vekai_utils.h"

namespace {

constexpr const char* kTag = "RT-DETR";

// Unnamed exports are recognised by shape; a later match wins, also over a match by name.
void locateByShape(const Tensors* raw, int& logits, int& boxes) {
    const std::span<const Tensor> entries = tensor_entries(raw);
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto shape = rawBatchOfOneFloatMatrix(entries[i]);
        if (!shape) {
            continue;
        }
        // A [1, Q, 4] float entry is taken as boxes and any wider one as logits; entries with
        // fewer than 4 columns are left unassigned.
        if (shape->cols == 4) {
            boxes = static_cast<int>(i);
        } else if (shape->cols > 4) {
            logits = static_cast<int>(i);
        }
    }
}

}  // namespace

TensorsPtr decodeRtDetrOutput(const Tensors* raw, float confidenceThreshold, int imageWidth,
                              int imageHeight) {
    // Every path scales or bounds coordinates with these sizes, so zero or negative sizes are
    // refused first.
    if (imageWidth <= 0 || imageHeight <= 0) {
        rawRefuse(
            "Warning! [RT-DETR] image_width and image_height must be set to scale normalized coordinates to "
            "model "
            "input pixel space.\n");
        return rawPostprocessorEmptyOutput(raw);
    }
    const int labelsIndex = rawFindTensorByName(raw, {"labels"});
    const int scoresIndex = rawFindTensorByName(raw, {"scores"});
    // labels and scores together select the deployment layout. Boxes are then mandatory, and -1
    // tells the list decoder there is no count entry.
    if (labelsIndex >= 0 && scoresIndex >= 0) {
        const int cornersIndex = rawFindTensorByName(raw, {"boxes"});
        if (cornersIndex < 0) {
            rawRefuse("Warning! [RT-DETR] labels and scores without boxes.\n");
            return rawPostprocessorEmptyOutput(raw);
        }
        return decodeDetectionList(raw, {cornersIndex, scoresIndex, labelsIndex, -1},
                                   {kTag, RawBoxFormat::Xyxy, false, 0}, confidenceThreshold, imageWidth,
                                   imageHeight);
    }
    // A set with exactly one entry is read as [1, Q, 4 + K] rows, whatever that entry is named.
    if (tensor_entries(raw).size() == 1) {
        return rawDecodeQueryRows(raw, raw->tensors[0], kTag, confidenceThreshold, imageWidth, imageHeight);
    }
    int logitsIndex = rawFindTensorByName(raw, {"logits", "pred_logits"});
    int boxesIndex = rawFindTensorByName(raw, {"boxes", "pred_boxes"});
    // The shape scan runs only when a name lookup failed. It can overwrite an index that was found
    // by name, since a later shape match wins.
    if (logitsIndex < 0 || boxesIndex < 0) {
        locateByShape(raw, logitsIndex, boxesIndex);
    }
    if (logitsIndex < 0 || boxesIndex < 0) {
        rawRefuse("Warning! [RT-DETR] Could not identify a logits/boxes pair.\n");
        return rawPostprocessorEmptyOutput(raw);
    }
    return rawDecodeSigmoidQueryLogits(raw, raw->tensors[logitsIndex], raw->tensors[boxesIndex], kTag,
                                       confidenceThreshold, imageWidth, imageHeight);
}
