/*
 * Decides how a model's declared inputs will be filled, or why the model cannot run.
 * planModelInputs picks the picture input with chooseImage and hands it to planImage, which fixes
 * the element form (bytes or floats), layout, size and resolved shape from the declared shape and
 * the model record. It then hands each recognised auxiliary input to planAuxiliary and orders the
 * results. Every failure comes back as one refusal string built by refusal. Mismatches between the
 * record and the declared shape only add warnings to the plan, and the declared shape wins.
 */
#include "corvane/model_input_plan.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "utils/tensor_utils.h"

namespace vekai {

namespace {

// This runtime takes byte images, interleaved, whatever element type its models declare.
constexpr std::string_view kDeepxRuntimeName = "DEEPX";
// Compared with == against input names, so only an input named exactly this counts as the named
// picture.
constexpr std::string_view kImageInputName = "image-";

struct AuxiliaryName {
    std::string_view name;
    AuxiliaryInput kind;
};

// Names are matched whole, not as prefixes, so an input whose name only begins with one of these
// is not auxiliary.
constexpr AuxiliaryName kAuxiliaryNames[] = {
    {"mask-", AuxiliaryInput::Mask},
    {"nms_sensitivity-", AuxiliaryInput::NmsSensitivity},
    {"orig_target_sizes", AuxiliaryInput::TargetSize},
    {"im_shape", AuxiliaryInput::ImageShape},
    {"scale_factor", AuxiliaryInput::ScaleFactor},
};

// Linear scan; any name not in the table, "image-" included, gives nullopt.
std::optional<AuxiliaryInput> auxiliaryKind(std::string_view name) {
    for (const AuxiliaryName& entry : kAuxiliaryNames) {
        if (entry.name == name) {
            return entry.kind;
        }
    }
    return std::nullopt;
}

// Appended to every refusal, so each message ends by stating what the plugin can supply.
constexpr const char* kWhatThePluginFeeds =
    "The plugin feeds one picture as UINT8, FLOAT32 or FLOAT16 [1, 3, H, W] or [1, H, W, 3] (or "
    "[1, 1, H, W] for FLOAT gray), and beside it only the inputs mask-, nms_sensitivity-, "
    "orig_target_sizes (INT64/INT32/FLOAT [1, 2]), im_shape and scale_factor (FLOAT [1, 2]).";

std::string describe(const TensorDetails_t& tensor) {
    return tensor.name + " (" + describeTensor(tensor.type, tensor.shape) + ")";
}

// Message shape: the model's name and id, the offending input with its type and shape, the reason,
// then kWhatThePluginFeeds.
std::string refusal(const ModelDetails_t& model, const TensorDetails_t& tensor, const std::string& why) {
    return "Model " + model.name + " (" + model.id + ") cannot run: its input " + describe(tensor) + " " +
           why + ". " + kWhatThePluginFeeds;
}

// Accepts 0 through INT32_MAX, the range the planned int32_t shapes and sizes can hold.
bool fits(uint64_t value) {
    return value <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
}

// Records are checked for size when they are read; anything larger here is a broken record.
void requireFittingSize(uint64_t width, uint64_t height) {
    if (!fits(width) || !fits(height)) {
        throw std::length_error("model input size out of range");
    }
}

bool isChannelCount(uint64_t value) {
    return value == 1 || value == 3;
}

// The picture's input: the only one; else "image-" (the last of that name); else the only input that
// is neither a known auxiliary input nor "image-".
const TensorDetails_t* chooseImage(std::span<const TensorDetails_t> declared,
                                   const TensorDetails_t** unknown) {
    *unknown = nullptr;
    // A lone input is the picture whatever its name, even an auxiliary one.
    if (declared.size() == 1) {
        return &declared.front();
    }
    const TensorDetails_t* named = nullptr;
    const TensorDetails_t* other = nullptr;
    size_t others = 0;
    // A later "image-" overwrites an earlier one. Of the inputs that are neither auxiliary nor
    // "image-", the first goes to other and the second to *unknown.
    for (const TensorDetails_t& input : declared) {
        if (input.name == kImageInputName) {
            named = &input;
        } else if (!auxiliaryKind(input.name)) {
            if (others++ == 0) {
                other = &input;
            } else if (*unknown == nullptr) {
                *unknown = &input;
            }
        }
    }
    // With a named picture, any extra unrecognised input is reported through *unknown so the
    // caller refuses. Example: {"image-", "mask-", "foo"} returns "image-" with unknown = "foo".
    if (named != nullptr) {
        *unknown = other;
        return named;
    }
    // Without "image-": {"a", "mask-"} returns "a", while {"a", "b"} returns null with unknown =
    // "b".
    return others == 1 ? other : nullptr;
}

bool auxiliaryTypeFits(AuxiliaryInput kind, TensorElementType type) {
    // Mask and NMS sensitivity accept any element type; only the three pair-shaped kinds are
    // restricted.
    switch (kind) {
        case AuxiliaryInput::Mask:
            return true;
        case AuxiliaryInput::NmsSensitivity:
            return true;
        case AuxiliaryInput::TargetSize:
            return type == TENSOR_TYPE_INT64 || type == TENSOR_TYPE_INT32 || type == TENSOR_TYPE_FLOAT32 ||
                   type == TENSOR_TYPE_FLOAT16;
        case AuxiliaryInput::ImageShape:
        case AuxiliaryInput::ScaleFactor:
            return type == TENSOR_TYPE_FLOAT32 || type == TENSOR_TYPE_FLOAT16;
    }
    return false;
}

// [batch, 2] with an open or single batch.
bool isPairShape(std::span<const uint64_t> shape) {
    // [1, 2] and [open, 2] pass; [2, 2] or [2] fail.
    return shape.size() == 2 && (shape[0] == 1 || shape[0] == kOpenDimension) && shape[1] == 2;
}

std::optional<std::string> planAuxiliary(const ModelDetails_t& model, const TensorDetails_t& input,
                                         AuxiliaryInput kind, InputPlan& plan) {
    // The type is checked before the shape. On either refusal nothing is appended to
    // plan.auxiliaries.
    if (!auxiliaryTypeFits(kind, input.type)) {
        return refusal(model, input, "has an element type the plugin cannot fill it with");
    }
    PlannedAuxiliary auxiliary{kind, input.name, input.type, {}};
    switch (kind) {
        case AuxiliaryInput::Mask: {
            // Missing dimensions count as 1, so rank 0 gives {1, 1} and rank 1 [5] gives {5, 1}.
            // Dimensions after the second are ignored.
            const uint64_t rows = input.shape.size() > 0 ? input.shape[0] : 1;
            const uint64_t columns = input.shape.size() > 1 ? input.shape[1] : 1;
            if (rows == kOpenDimension || columns == kOpenDimension || !fits(rows) || !fits(columns)) {
                return refusal(model, input, "has a size the plugin cannot know");
            }
            auxiliary.shape = {static_cast<int32_t>(rows), static_cast<int32_t>(columns)};
            break;
        }
        case AuxiliaryInput::NmsSensitivity:
            // The planned type is FLOAT32 whatever the declared type, which auxiliaryTypeFits
            // accepted unconditionally.
            auxiliary.type = TENSOR_TYPE_FLOAT32;
            auxiliary.shape = {1};
            break;
        case AuxiliaryInput::TargetSize:
        case AuxiliaryInput::ImageShape:
        case AuxiliaryInput::ScaleFactor:
            if (!isPairShape(input.shape)) {
                return refusal(model, input, "does not have the shape [1, 2] its exporter gives it");
            }
            // Planned as {1, 2} even when the declared batch is open.
            auxiliary.shape = {1, 2};
            break;
    }
    plan.auxiliaries.push_back(std::move(auxiliary));
    return std::nullopt;
}

// Fills the picture's shape, layout and size from the declared shape and, for what it leaves open,
// from the record.
std::optional<std::string> planImage(const ModelDetails_t& model, const TensorDetails_t& input,
                                     InputPlan& plan) {
    PlannedImage& image = plan.image;
    image.name = input.name;
    image.type = input.type;
    image.colorOrder = model.colorOrder;
    const bool deepx = model.runtimeName == kDeepxRuntimeName;
    // UINT8 always takes bytes. Float and undefined types take bytes only for the DEEPX runtime,
    // and any other type is refused except under DEEPX.
    switch (input.type) {
        case TENSOR_TYPE_UINT8:
            image.bytes = true;
            break;
        case TENSOR_TYPE_FLOAT32:
        case TENSOR_TYPE_FLOAT16:
        // A record whose type name is not known keeps the float road it always had.
        case TENSOR_TYPE_UNDEFINED:
            image.bytes = deepx;
            break;
        default:
            if (!deepx) {
                return refusal(model, input, "has an element type the plugin cannot convert a picture to");
            }
            image.bytes = true;
    }

    const std::span<const uint64_t> shape = input.shape;
    uint64_t height = model.inputHeight;
    uint64_t width = model.inputWidth;
    // Record defaults. The channel count is 1 only when the record says 1, and 3 otherwise.
    uint64_t channels = model.inputChannels == 1 ? 1 : 3;
    ImageOrder layout = model.order;
    const size_t rank = shape.size();
    if (rank == 4 || rank == 3) {
        // 0 for rank 3, which has no batch, and 1 for rank 4.
        const size_t first = rank - 3;  // index of the dimension after the batch
        if (rank == 4 && shape[0] != 1 && shape[0] != kOpenDimension) {
            return refusal(model, input, "takes a batch of " + std::to_string(shape[0]) + " pictures");
        }
        // Layout is inferred only when exactly one end looks like a channel count. Example: [1, 3,
        // 224, 224] is planar, [1, 224, 224, 3] is interleaved, and [1, 3, 224, 3] keeps the
        // record's order.
        const bool channelsFirst = isChannelCount(shape[first]);
        const bool channelsLast = isChannelCount(shape[first + 2]);
        if (channelsFirst != channelsLast) {
            layout = channelsFirst ? ImageOrder::Planar : ImageOrder::Interleaved;
            // DEEPX gets no warning because its layout is overridden to interleaved below.
            if (layout != model.order && !deepx) {
                plan.warnings.push_back(
                    "Model " + model.name + " (" + model.id + "): the record's \"order\" says " +
                    (model.order == ImageOrder::Planar ? "planar" : "interleaved") + " but input " +
                    describe(input) + " is " + (layout == ImageOrder::Planar ? "planar" : "interleaved") +
                    "; the input's shape decides.");
            }
        }
        // Example: interleaved [1, 240, 320, 3] has first = 1, so height is at index 1 (240),
        // width at 2 (320) and channels at 3 (3).
        const size_t heightIndex = layout == ImageOrder::Planar ? first + 1 : first;
        const size_t widthIndex = layout == ImageOrder::Planar ? first + 2 : first + 1;
        const size_t channelIndex = layout == ImageOrder::Planar ? first : first + 2;
        // An open dimension keeps the record's value.
        if (shape[heightIndex] != kOpenDimension) {
            height = shape[heightIndex];
        }
        if (shape[widthIndex] != kOpenDimension) {
            width = shape[widthIndex];
        }
        if (shape[channelIndex] != kOpenDimension) {
            channels = shape[channelIndex];
        }
        if (!isChannelCount(channels)) {
            return refusal(model, input, "has " + std::to_string(channels) + " channels");
        }
        if (height == kOpenDimension || width == kOpenDimension) {
            return refusal(model, input,
                           "leaves the picture size open and the model record's InputDriverDetails gives no "
                           "width and height");
        }
        // Warns only when the record gives a nonzero width and height that differ from the
        // declared ones.
        if ((height != model.inputHeight || width != model.inputWidth) && model.inputHeight != 0 &&
            model.inputWidth != 0) {
            plan.warnings.push_back("Model " + model.name + " (" + model.id + "): InputDriverDetails says " +
                                    std::to_string(model.inputWidth) + " x " +
                                    std::to_string(model.inputHeight) + " but input " + describe(input) +
                                    " takes " + std::to_string(width) + " x " + std::to_string(height) +
                                    "; the input's shape decides.");
        }
        // Throws length_error instead of refusing, since an oversized record is treated as broken.
        requireFittingSize(width, height);
        // Open dimensions are replaced by the resolved values and the batch by 1, in the chosen
        // layout's order.
        std::vector<int32_t> resolved;
        if (rank == 4) {
            resolved.push_back(1);
        }
        const int32_t h = static_cast<int32_t>(height);
        const int32_t w = static_cast<int32_t>(width);
        const int32_t c = static_cast<int32_t>(channels);
        if (layout == ImageOrder::Planar) {
            resolved.insert(resolved.end(), {c, h, w});
        } else {
            resolved.insert(resolved.end(), {h, w, c});
        }
        image.shape = std::move(resolved);
    } else {
        // Other ranks carry no layout; the record describes the picture and the shape goes as declared.
        requireFittingSize(width, height);
        // Any dimension beyond the int32_t range is stored as INT32_MAX.
        for (uint64_t dimension : shape) {
            image.shape.push_back(
                static_cast<int32_t>(fits(dimension) ? dimension : std::numeric_limits<int32_t>::max()));
        }
    }
    // Applied after image.shape is built, so the shape keeps the declared layout while layout and
    // channels say interleaved with 3 channels.
    if (deepx) {
        layout = ImageOrder::Interleaved;
        channels = 3;
    }
    // Cannot trigger for DEEPX, whose channel count was just forced to 3.
    if (image.bytes && channels == 1) {
        return refusal(model, input, "takes a gray picture as bytes, which the plugin does not make");
    }
    image.layout = layout;
    // Casting to int relies on requireFittingSize having bounded width and height on both
    // branches.
    image.height = static_cast<int>(height);
    image.width = static_cast<int>(width);
    image.channels = static_cast<int>(channels);
    return std::nullopt;
}

}  // namespace

// Example: shape {1, open, 224, 3} gives the type name followed by "[1, ?, 224, 3]".
std::string describeTensor(TensorElementType type, std::span<const uint64_t> shape) {
    std::string text = std::string(tensor_type_name(type)) + " [";
    for (size_t i = 0; i < shape.size(); ++i) {
        text +=
            (i == 0 ? "" : ", ") + (shape[i] == kOpenDimension ? std::string("?") : std::to_string(shape[i]));
    }
    return text + "]";
}

InputPlanResult planModelInputs(const ModelDetails_t& model, std::span<const TensorDetails_t> declared) {
    InputPlanResult result;
    if (declared.empty()) {
        result.refusal = "Model " + model.name + " (" + model.id + ") cannot run: it declares no input. " +
                         kWhatThePluginFeeds;
        return result;
    }
    const TensorDetails_t* unknown = nullptr;
    const TensorDetails_t* image = chooseImage(declared, &unknown);
    // Blames the unrecognised input if there is one, otherwise the first declared input.
    if (unknown != nullptr || image == nullptr) {
        const TensorDetails_t& culprit = unknown != nullptr ? *unknown : declared.front();
        result.refusal = refusal(model, culprit, "is not one the plugin knows how to fill");
        return result;
    }
    InputPlan plan;
    // The picture is planned first, and its refusal stops planning before any auxiliary is looked
    // at.
    if (auto why = planImage(model, *image, plan)) {
        result.refusal = *why;
        return result;
    }
    // Auxiliary inputs are filled only beside a picture input among several, first of each name.
    std::vector<std::string_view> planned;
    for (const TensorDetails_t& input : declared) {
        if (&input == image || declared.size() < 2) {
            continue;
        }
        const auto kind = auxiliaryKind(input.name);
        if (!kind) {
            continue;
        }
        // Duplicates are found by name and skipped, keeping the first. planned holds views into
        // declared, which outlives the loop.
        bool seen = false;
        for (std::string_view name : planned) {
            seen = seen || name == input.name;
        }
        if (seen) {
            continue;
        }
        planned.push_back(input.name);
        if (auto why = planAuxiliary(model, input, *kind, plan)) {
            result.refusal = *why;
            return result;
        }
    }
    // Mask, then NMS sensitivity, as sets have always been laid out; the exporters' inputs after them.
    const auto rank = [](const PlannedAuxiliary& a) {
        return a.kind == AuxiliaryInput::Mask ? 0 : a.kind == AuxiliaryInput::NmsSensitivity ? 1 : 2;
    };
    // stable_sort keeps declaration order within a rank. Example: im_shape, mask-, scale_factor
    // become mask-, im_shape, scale_factor.
    std::stable_sort(plan.auxiliaries.begin(), plan.auxiliaries.end(),
                     [&](const PlannedAuxiliary& a, const PlannedAuxiliary& b) { return rank(a) < rank(b); });
    // plan is set only on success; every refusal path returns with only refusal filled.
    result.plan = std::move(plan);
    return result;
}

}  // namespace vekai
