/*
 * Builds the complete input tensor set for one pipeline stage from a video frame. Both public
 * entry points hand buildInputSet a converter lambda that writes the picture into a supplied
 * buffer. buildInputSet plans the inputs when no load-time plan is given. makeImage then sizes and
 * allocates the buffer, calls the converter, and applies the red/blue swap, planar split or
 * half-float conversion. The finished buffer becomes the set's first entry without a copy, and
 * each planned auxiliary input fills one further entry in plan order.
 */
#include "corvane/vekai_preprocessor.h"

#include <vek/sdk/analytics/i_data_packet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "utils/half_float.h"
#include "vekai_utilities/vekai_repeating_log.h"
#include "vekai_utilities/vekai_utils.h"

namespace vekai {

namespace {

// Lets unique_ptr own malloc memory, because fillImageEntry later hands the raw pointer to a
// tensor entry whose old data is released with std::free.
struct FreeDeleter {
    void operator()(void* memory) const { std::free(memory); }
};
using HeapBuffer = std::unique_ptr<void, FreeDeleter>;

HeapBuffer allocateHeapBuffer(size_t bytes) {
    // A zero-byte request still asks for one byte, so a null return can only mean failure, which
    // is reported as std::bad_alloc.
    void* memory = std::malloc(bytes == 0 ? 1 : bytes);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return HeapBuffer(memory);
}

// What the converters need to know about the picture.
struct ImageRequest {
    // When true, the converter writes 8-bit values; otherwise it writes normalised floats using
    // means and vars.
    bool bytes = false;
    int width = 0;
    int height = 0;
    int channels = 3;
    ImageOrder order = ImageOrder::Planar;
    ResizingMethod method = ResizingMethod::Letterbox;
    ChannelValues means{};
    ChannelValues vars{};
};

// bytes is the buffer's length and becomes the tensor entry's size.
struct ImageBuffer {
    HeapBuffer data;
    size_t bytes = 0;
};

// The byte road writes interleaved RGB; a planar model gets the three planes.
ImageBuffer bytesToPlanar(ImageBuffer interleaved, size_t pixels) {
    // Pixel i's R, G, B at 3i, 3i+1 and 3i+2 move to i, pixels+i and 2*pixels+i. For example, two
    // pixels stored RGBRGB become RRGGBB. The interleaved buffer is freed when this function
    // returns.
    ImageBuffer planar{allocateHeapBuffer(interleaved.bytes), interleaved.bytes};
    const auto* source = static_cast<const uint8_t*>(interleaved.data.get());
    auto* target = static_cast<uint8_t*>(planar.data.get());
    for (size_t i = 0; i < pixels; ++i) {
        target[i] = source[3 * i];
        target[pixels + i] = source[3 * i + 1];
        target[2 * pixels + i] = source[3 * i + 2];
    }
    return planar;
}

template <class Element>
void swapRedAndBlue(Element* values, size_t pixels, ImageOrder layout) {
    if (layout == ImageOrder::Planar) {
        // In planar layout the first and third planes are exchanged whole. In interleaved layout
        // the first and third value of each pixel triple are exchanged.
        std::swap_ranges(values, values + pixels, values + 2 * pixels);
        return;
    }
    for (size_t i = 0; i < pixels; ++i) {
        std::swap(values[3 * i], values[3 * i + 2]);
    }
}

ImageBuffer floatsToHalfBuffer(const ImageBuffer& floats) {
    // Each float becomes one 16-bit value, so 1200 bytes of floats (300 values) become 600 bytes.
    const size_t count = floats.bytes / sizeof(float);
    ImageBuffer halves{allocateHeapBuffer(count * sizeof(uint16_t)), count * sizeof(uint16_t)};
    floatsToHalves(static_cast<const float*>(floats.data.get()), static_cast<uint16_t*>(halves.data.get()),
                   count);
    return halves;
}

// The converters take means and vars in R, G, B order; a BGR model lists them in its own order.
ChannelValues pictureOrder(const ChannelValues& values, ColorOrder order) {
    // A BGR model lists {B, G, R}, and reversing it gives the {R, G, B} the converters expect.
    return order == ColorOrder::Bgr ? ChannelValues{values[2], values[1], values[0]} : values;
}

// The picture converted and rearranged as the plan says, in a heap buffer the set takes over.
template <class Convert>
ImageBuffer makeImage(const PlannedImage& planned, const ModelDetails_t& model, ResizingMethod method,
                      Convert& convert) {
    ImageRequest request;
    request.bytes = planned.bytes;
    request.width = planned.width;
    request.height = planned.height;
    request.channels = planned.channels;
    request.order = planned.layout;
    request.method = method;
    request.means = pictureOrder(model.means, planned.colorOrder);
    request.vars = pictureOrder(model.vars, planned.colorOrder);
    // The multiplication is done in size_t so that width times height cannot overflow int.
    const size_t pixels = static_cast<size_t>(planned.width) * static_cast<size_t>(planned.height);
    ImageBuffer image;
    // The byte size takes no channel count, because the byte converter always produces
    // three-channel interleaved RGB.
    image.bytes = request.bytes
                      ? VideoFrame::byteResultBytes(request.width, request.height)
                      : VideoFrame::floatResultBytes(request.width, request.height, request.channels);
    image.data = allocateHeapBuffer(image.bytes);
    convert(request, image.data.get());
    // The converter always writes RGB, so a three-channel BGR model needs red and blue exchanged
    // afterwards.
    const bool swap = planned.colorOrder == ColorOrder::Bgr && planned.channels == 3;
    if (request.bytes) {
        if (swap) {
            // Bytes are swapped while still interleaved, before any planar split, since the byte
            // converter never writes planes.
            swapRedAndBlue(static_cast<uint8_t*>(image.data.get()), pixels, ImageOrder::Interleaved);
        }
        return planned.layout == ImageOrder::Planar ? bytesToPlanar(std::move(image), pixels)
                                                    : std::move(image);
    }
    if (swap) {
        // Floats were already written in the planned layout (request.order), so the swap follows
        // that layout.
        swapRedAndBlue(static_cast<float*>(image.data.get()), pixels, planned.layout);
    }
    return planned.type == TENSOR_TYPE_FLOAT16 ? floatsToHalfBuffer(image) : std::move(image);
}

// The image is by far the largest part of a set and is written into its heap buffer directly; the
// entry takes the buffer over instead of copying it.
void fillImageEntry(Tensor& entry, const PlannedImage& planned, ImageBuffer image) {
    // fill_tensor is called with no data only to set name, type and shape. Any buffer it reserved
    // is freed, and the entry then takes ownership of the image buffer.
    fill_tensor(entry, planned.name.c_str(), planned.type, planned.shape, nullptr, 0);
    std::free(entry.data);
    entry.data = image.data.release();
    entry.size = image.bytes;
}

template <class Value>
void fillPair(Tensor& entry, const PlannedAuxiliary& planned, Value first, Value second) {
    // Both values sit in a local array, and fill_tensor receives its byte size, two elements of
    // Value.
    const Value values[2] = {first, second};
    fill_tensor(entry, planned.name.c_str(), planned.type, planned.shape, values, sizeof(values));
}

// Two numbers in the entry's declared element type.
void fillNumberPair(Tensor& entry, const PlannedAuxiliary& planned, double first, double second) {
    // Types other than int64, int32 and float16 are written as float32. Integer casts truncate
    // toward zero, and float16 values are stored as their 16-bit patterns.
    switch (planned.type) {
        case TENSOR_TYPE_INT64:
            fillPair<int64_t>(entry, planned, static_cast<int64_t>(first), static_cast<int64_t>(second));
            break;
        case TENSOR_TYPE_INT32:
            fillPair<int32_t>(entry, planned, static_cast<int32_t>(first), static_cast<int32_t>(second));
            break;
        case TENSOR_TYPE_FLOAT16:
            fillPair<uint16_t>(entry, planned, floatToHalf(static_cast<float>(first)),
                               floatToHalf(static_cast<float>(second)));
            break;
        default:
            fillPair<float>(entry, planned, static_cast<float>(first), static_cast<float>(second));
    }
}

void fillAuxiliaryEntry(Tensor& entry, const PlannedAuxiliary& planned, const PlannedImage& image,
                        float nms) {
    switch (planned.kind) {
        case AuxiliaryInput::Mask: {
            // The mask covers shape[0] by shape[1] elements, computed in 64 bits; for example, 640
            // by 640 gives 409600. Every byte of the entry is then set to 1.
            const uint64_t size =
                static_cast<uint64_t>(planned.shape[0]) * static_cast<uint64_t>(planned.shape[1]);
            fill_tensor(entry, planned.name.c_str(), planned.type, planned.shape, nullptr, size);
            std::memset(entry.data, 1, size);
            break;
        }
        case AuxiliaryInput::NmsSensitivity:
            // The NMS value is always written as a single float32, whatever type the plan
            // declares.
            fill_tensor(entry, planned.name.c_str(), TENSOR_TYPE_FLOAT32, planned.shape, &nms, sizeof(nms));
            break;
        // The decoders read boxes in model pixels: the exporters scale their boxes by these values.
        case AuxiliaryInput::TargetSize:
            // The two orders differ: for a 640-wide, 384-high image, TargetSize is {640, 384} and
            // ImageShape is {384, 640}. ScaleFactor stays {1, 1} because boxes remain in model
            // pixels.
            fillNumberPair(entry, planned, image.width, image.height);
            break;
        case AuxiliaryInput::ImageShape:
            fillNumberPair(entry, planned, image.height, image.width);
            break;
        case AuxiliaryInput::ScaleFactor:
            fillNumberPair(entry, planned, 1.0, 1.0);
            break;
    }
}

// Plans the inputs (unless the engine already did at load), lets convert write the picture, and
// assembles the set.
template <class Convert>
TensorsPtr buildInputSet(const pipeline_stage_parameters_t& stage, const InputPlan* loaded,
                         Convert&& convert) {
    // With no model there is nothing to plan, and the caller receives null.
    if (!stage.model) {
        logRepeating("", "Warning! Pipeline node " + stage.stageId + " has no model to preprocess for!");
        return nullptr;
    }
    const ModelDetails_t& model = *stage.model;
    InputPlanResult planned;
    // Without a plan from load time the inputs are planned here. planned outlives every use of
    // loaded, so the pointer taken below stays valid.
    if (loaded == nullptr) {
        planned = planModelInputs(model, model.inputs);
        if (!planned.plan) {
            logRepeating(stage.stageId, "Warning! " + planned.refusal);
            return nullptr;
        }
        loaded = &*planned.plan;
    }
    const InputPlan& plan = *loaded;
    ImageBuffer image = makeImage(plan.image, model, stage.resizingMethod, convert);
    // The set has one entry for the image plus one per auxiliary; for example, two auxiliaries
    // give three entries.
    TensorsPtr set = allocate_tensors(0, static_cast<int32_t>(1 + plan.auxiliaries.size()));
    fillImageEntry(set->tensors[0], plan.image, std::move(image));
    for (size_t i = 0; i < plan.auxiliaries.size(); ++i) {
        // Auxiliaries go in at index i+1, keeping the plan's order after the image.
        fillAuxiliaryEntry(set->tensors[i + 1], plan.auxiliaries[i], plan.image, stage.nms);
    }
    return set;
}

}  // namespace

TensorsPtr Preprocessor::preprocess(const VideoFrame& frame, const pipeline_stage_parameters_t& stage,
                                    const CropBox& crop, const InputPlan* plan) const {
    vekai_vlog_verbose("Notice: vekai_module_video_preprocessing ##\n");
    // The byte path always asks the frame for interleaved output, which is why makeImage splits
    // planes afterwards. The float path passes layout, channels, means and vars through.
    return buildInputSet(stage, plan, [&](const ImageRequest& request, void* output) {
        if (request.bytes) {
            frame.processImageUint8Into(request.width, request.height, ImageOrder::Interleaved, crop,
                                        request.method, static_cast<uint8_t*>(output));
        } else {
            frame.processImageInto(request.width, request.height, request.channels, request.order, crop,
                                   request.method, request.means, request.vars, static_cast<float*>(output));
        }
    });
}

TensorsPtr Preprocessor::preprocessDirect(const vek::sdk::analytics::IUncompressedVideoFrame1& frame,
                                          const pipeline_stage_parameters_t& stage, const CropBox& crop,
                                          const InputPlan* plan) const {
    return buildInputSet(stage, plan, [&](const ImageRequest& request, void* output) {
        // The SIMD level is chosen each time the converter runs, and is passed to both direct
        // conversions.
        const SimdLevel level = bestSimdLevel();
        if (request.bytes) {
            VideoFrame::directPreprocessUint8Into(frame, request.width, request.height, crop, request.method,
                                                  static_cast<uint8_t*>(output), level);
        } else {
            VideoFrame::directPreprocessInto(frame, request.order, request.width, request.height,
                                             request.channels, crop, request.method, request.means,
                                             request.vars, static_cast<float*>(output), level);
        }
    });
}

}  // namespace vekai
