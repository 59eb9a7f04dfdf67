/*
 * Maps a model's detection boxes back into frame-relative coordinates, where 0 to 1 spans the
 * frame. It undoes the stage's resizing of the crop, then places the box through the request's
 * region of interest, and clips the result to the frame. vekai_can_map_model_boxes is the
 * precondition for the mapping, since the mapping divides by the model and crop sizes.
 * vekai_calculate_iou scores the overlap of two boxes.
 */
#include "corvane/analytics/vekai_box_geometry.h"

#include <algorithm>

using vek::sdk::analytics::Rect;

namespace {

// Keeps the far edge where it is when the near edge is clamped into the frame, so that a box reaching
// beyond the frame on either side is cut, not shifted.
void clipToFrame(float& position, float& size) {
    // E.g. position -0.2 with size 0.5 becomes position 0 with size 0.3.
    if (position < 0.0f) {
        size += position;
        position = 0.0f;
    } else if (position > 1.0f) {
        // A box starting past the frame ends up at 1 with size 0 after the next test.
        position = 1.0f;
    }
    if (position + size > 1.0f)
        size = 1.0f - position;
    // An inverted box, where x2 is below x1, ends with size 0.
    size = std::max(size, 0.0f);
}

}  // namespace

bool vekai_can_map_model_boxes(const InferenceInput_t& request) {
    if (request.stage == nullptr || !request.stage->model)
        return false;
    const ModelDetails_t& model = *request.stage->model;
    const float cropWidth = static_cast<float>(request.frameWidth) * request.roi[2];
    const float cropHeight = static_cast<float>(request.frameHeight) * request.roi[3];
    // A zero region width or height gives false here, before any later division by it.
    return model.inputWidth > 0 && model.inputHeight > 0 && cropWidth > 0 && cropHeight > 0;
}

Rect vekai_convert_model_coordinates_to_rect(const InferenceInput_t& request, float x1, float y1, float x2,
                                             float y2) {
    if (!vekai_can_map_model_boxes(request))
        return {};
    const float modelWidth = static_cast<float>(request.stage->model->inputWidth);
    const float modelHeight = static_cast<float>(request.stage->model->inputHeight);
    const auto [roiX, roiY, roiWidth, roiHeight] = request.roi;

    // When every corner is below 1, the box is taken as normalised to the model input and turned
    // into model pixels.
    if (x1 < 1.0f && y1 < 1.0f && x2 < 1.0f && y2 < 1.0f) {
        x1 *= modelWidth;
        x2 *= modelWidth;
        y1 *= modelHeight;
        y2 *= modelHeight;
    }

    const float cropWidth = static_cast<float>(request.frameWidth) * roiWidth;
    const float cropHeight = static_cast<float>(request.frameHeight) * roiHeight;

    float px = 0, py = 0, divisorX = modelWidth, divisorY = modelHeight;
    // Stretch scales each axis on its own, so a model coordinate maps straight to a fraction of
    // the crop.
    if (request.stage->resizingMethod == vekai::ResizingMethod::Stretch) {
        px = x1 / modelWidth;
        py = y1 / modelHeight;
    } else {
        // The crop was scaled uniformly and centred. Crop uses the larger factor, filling the
        // input and overflowing it; other methods use the smaller, fitting inside it. E.g. model
        // 640x640 and crop 1280x720 give s 0.5 for the fit, scaled 640x360, and a margin of 140
        // above; so y1 140 maps to py 0.
        const float sx = modelWidth / cropWidth;
        const float sy = modelHeight / cropHeight;
        const float s = request.stage->resizingMethod == vekai::ResizingMethod::Crop ? std::max(sx, sy)
                                                                                     : std::min(sx, sy);
        // Not truncated, unlike the preprocessor's placement: the inverse stays in float.
        const float scaledWidth = cropWidth * s;
        const float scaledHeight = cropHeight * s;
        px = (x1 + (modelWidth - scaledWidth) * -0.5f) / scaledWidth;
        py = (y1 + (modelHeight - scaledHeight) * -0.5f) / scaledHeight;
        divisorX = scaledWidth;
        divisorY = scaledHeight;
    }

    // A fraction of the crop is scaled by the region's size and shifted by its origin.
    Rect box;
    box.x = px * roiWidth + roiX;
    box.y = py * roiHeight + roiY;
    box.width = (x2 - x1) / divisorX * roiWidth;
    box.height = (y2 - y1) / divisorY * roiHeight;
    clipToFrame(box.x, box.width);
    clipToFrame(box.y, box.height);
    return box;
}

float vekai_calculate_iou(const Rect& a, const Rect& b) {
    const float overlapX = std::max(std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x), 0.0f);
    const float overlapY = std::max(std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y), 0.0f);
    const float intersection = overlapX * overlapY;
    // Boxes that do not overlap return 0 here, before any division.
    if (intersection == 0.0f)
        return 0.0f;
    const float unionArea = a.height * a.width + b.height * b.width - intersection;
    // Degenerate boxes can give a union of zero or less.
    if (unionArea <= 0.0f)
        return 0.0f;
    return intersection / unionArea;
}
