/*
 * Runs the checks a model must pass at load: plan how its inputs are filled with planModelInputs,
 * refuse any text output, and for raw-postprocessed YOLO-family models test a single
 * three-dimensional output against the planned picture size. The first refusal returns at once,
 * without a plan. Otherwise the plan's warnings are placed before any output warning, and the plan
 * is moved into the result. describedTensors turns runtime tensor descriptions into the
 * TensorDetails_t lists these checks take.
 */
#include "corvane/model_load_check.h"

#include <algorithm>
#include <initializer_list>

namespace vekai {

namespace {

using Arch = RawPostprocessingArchitecture;

bool isYoloFamily(Arch architecture) {
    return architecture == Arch::AnchorFreeYolo || architecture == Arch::AnchorBasedYolo ||
           architecture == Arch::Yolo26;
}

// Cells of the feature maps of the given strides over the input, rounding either way: exporters pad
// inputs that are not multiples of the largest stride.
bool isCellCount(uint64_t count, int width, int height, std::initializer_list<int> strides,
                 uint64_t perCell) {
    // Both sums are kept, so an input padded up to a stride multiple still matches. For 640 x 640
    // at strides 8, 16 and 32 both give 6400 + 1600 + 400 = 8400. For a width of 650, stride 32
    // gives 20 columns floored and 21 rounded up.
    uint64_t floorCells = 0;
    uint64_t ceilCells = 0;
    for (int stride : strides) {
        floorCells += static_cast<uint64_t>(width / stride) * static_cast<uint64_t>(height / stride);
        ceilCells += static_cast<uint64_t>((width + stride - 1) / stride) *
                     static_cast<uint64_t>((height + stride - 1) / stride);
    }
    return count == floorCells * perCell || count == ceilCells * perCell;
}

bool isProposalCount(uint64_t count, int width, int height) {
    // perCell 1 is an anchor-free head and 3 an anchor-based one, so 640 x 640 also accepts 25200
    // (8400 x 3). Adding stride 64 gives 8500, or 25500 with three per cell.
    for (uint64_t perCell : {1u, 3u}) {
        if (isCellCount(count, width, height, {8, 16, 32}, perCell) ||
            isCellCount(count, width, height, {8, 16, 32, 64}, perCell)) {
            return true;
        }
    }
    return false;
}

// A single YOLO output is end-to-end rows [1, N, 6], or a head over every cell of the strides:
// [1, 4 + classes, proposals] or [1, proposals, 5 + classes]. Anything else cannot be one.
void checkYoloOutputs(const ModelDetails_t& model, const InputPlan& plan,
                      std::span<const TensorDetails_t> outputs, ModelLoadCheck& check) {
    if (outputs.size() != 1) {
        return;
    }
    const TensorDetails_t& output = outputs.front();
    if (output.shape.size() != 3) {
        return;
    }
    const uint64_t rows = output.shape[1];
    const uint64_t columns = output.shape[2];
    // Open dimensions cannot be compared with a cell count. Six columns are taken as end-to-end
    // rows [1, N, 6] and pass unchecked.
    if (rows == kOpenDimension || columns == kOpenDimension || columns == 6) {
        return;
    }
    const int width = plan.image.width;
    const int height = plan.image.height;
    uint64_t values = 0;
    // Columns are tried first: a proposal count there means [1, 4 + classes, proposals], so the
    // rows hold the per-proposal values. Otherwise the layout is [1, proposals, 5 + classes].
    if (isProposalCount(columns, width, height)) {
        values = rows;
    } else if (isProposalCount(rows, width, height)) {
        values = columns;
    } else {
        check.refusal =
            "Model " + model.name + " (" + model.id + ") cannot run: its output " + output.name + " (" +
            describeTensor(output.type, output.shape) + ") is not a YOLO head for a " +
            std::to_string(width) + " x " + std::to_string(height) +
            " input. The plugin reads [1, 4 + classes, proposals] or [1, proposals, 5 + classes] "
            "with proposals = sum of (W / s) x (H / s) over strides 8, 16, 32 (and 64), three per "
            "cell for anchor-based heads, or end-to-end rows [1, N, 6].";
        return;
    }
    const size_t classNames = model.boxesClassNames.size();
    // 84 values with 80 names pass as 4 + 80, and 85 values pass as 5 + 80. Each reading is
    // clamped to 0 so the unsigned subtraction cannot wrap.
    if (classNames != 0 && values != 4 + classNames && values != 5 + classNames) {
        check.warnings.push_back("Model " + model.name + " (" + model.id + "): output " + output.name + " (" +
                                 describeTensor(output.type, output.shape) + ") holds " +
                                 std::to_string(values >= 4 ? values - 4 : 0) + " or " +
                                 std::to_string(values >= 5 ? values - 5 : 0) + " classes but " +
                                 std::to_string(classNames) + " class names are configured.");
    }
}

}  // namespace

ModelLoadCheck checkModelAtLoad(const ModelDetails_t& model, std::span<const TensorDetails_t> inputs,
                                std::span<const TensorDetails_t> outputs) {
    ModelLoadCheck check;
    InputPlanResult planned = planModelInputs(model, inputs);
    if (!planned.plan) {
        check.refusal = planned.refusal;
        return check;
    }
    for (const TensorDetails_t& output : outputs) {
        if (output.type == TENSOR_TYPE_STRING) {
            check.refusal = "Model " + model.name + " (" + model.id + ") cannot run: its output " +
                            output.name + " (" + describeTensor(output.type, output.shape) +
                            ") holds text. The plugin reads numeric outputs; FLOAT16 ones as FLOAT32.";
            return check;
        }
    }
    // The output shape is checked only when the plugin decodes the raw output itself.
    if (model.rawPostprocessingEnabled && isYoloFamily(model.rawArchitecture)) {
        checkYoloOutputs(model, *planned.plan, outputs, check);
        if (!check.refusal.empty()) {
            return check;
        }
    }
    // The plan's warnings go in front of any warning that checkYoloOutputs already pushed.
    check.warnings.insert(check.warnings.begin(), planned.plan->warnings.begin(),
                          planned.plan->warnings.end());
    check.plan = std::move(planned.plan);
    return check;
}

std::vector<TensorDetails_t> describedTensors(const Tensors& description, int begin, int end) {
    std::vector<TensorDetails_t> tensors;
    const std::span<const Tensor> entries = tensor_entries(&description);
    // begin is clamped to 0 and the loop stops at end or at the number of entries. An empty range
    // gives an empty vector.
    for (int i = std::max(begin, 0); i < end && static_cast<size_t>(i) < entries.size(); ++i) {
        const Tensor& entry = entries[static_cast<size_t>(i)];
        TensorDetails_t tensor;
        tensor.name = entry.name != nullptr ? entry.name : "";
        tensor.type = entry.type;
        // dataSize starts from get_type_size of the type and is multiplied by each dimension in
        // turn.
        tensor.dataSize = get_type_size(entry.type);
        for (int32_t dimension : tensor_dims(entry)) {
            tensor.shape.push_back(dimension > 0 ? static_cast<uint64_t>(dimension) : kOpenDimension);
            tensor.dataSize *= tensor.shape.back();
        }
        tensors.push_back(std::move(tensor));
    }
    return tensors;
}

}  // namespace vekai
