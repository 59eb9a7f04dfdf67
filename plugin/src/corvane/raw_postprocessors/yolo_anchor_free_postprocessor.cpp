/*
 * Decodes anchor-free YOLO output laid out channel-major as [..., 4 + K, N]. The first four planes
 * hold cx, cy, w and h for N proposals, and K class planes follow. The class argmax runs over all
 * proposals at once, can split across threads, and uses a SIMD or scalar kernel chosen from the
 * options. Cells with a non-negative class become corner boxes. A local per-class greedy NMS then
 * returns the survivors in proposal order. The three-argument overload uses default options.
 */
#include "corvane/raw_postprocessors/yolo_anchor_free_postprocessor.h"

#include <algorithm>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "corvane/raw_postprocessors/raw_decode_refusal.h"
#include "corvane/raw_postprocessors/raw_postprocessor_utils.h"
#include "corvane/raw_postprocessors/raw_tensor_input.h"
#include "vekai_utilities/vekai_utils.h"

namespace {

constexpr const char* kTag = "AnchorFreeYolo";
// Below this many proposals the argmax runs on one thread.
constexpr size_t kThreadedProposals = 2048;
constexpr int kMaxThreads = 4;

// A positive requested count is returned unchanged. Otherwise small inputs get one thread and
// larger ones get the hardware count capped at 4; 8400 proposals on 16 cores gives 4.
// hardware_concurrency may return 0, which the clamp raises to 1.
int argmaxThreads(size_t proposals, int requested) {
    if (requested > 0) {
        return requested;
    }
    if (proposals < kThreadedProposals) {
        return 1;
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return std::clamp(static_cast<int>(std::min<unsigned>(hardware, kMaxThreads)), 1, kMaxThreads);
}

// Per-class greedy NMS; survivors keep proposal order.
std::vector<RawDetectionBox> suppressPerClass(const std::vector<RawDetectionBox>& candidates,
                                              float iouThreshold) {
    std::vector<uint32_t> order(candidates.size());
    std::iota(order.begin(), order.end(), 0u);
    // The sort groups by class, puts higher scores first, and breaks ties by index, so the order
    // is deterministic.
    std::sort(order.begin(), order.end(), [&candidates](uint32_t a, uint32_t b) {
        const RawDetectionBox& first = candidates[a];
        const RawDetectionBox& second = candidates[b];
        if (first.classId != second.classId) {
            return first.classId < second.classId;
        }
        if (first.score != second.score) {
            return first.score > second.score;
        }
        return a < b;
    });

    std::vector<char> kept(candidates.size(), 0);
    // The kept boxes are those accepted so far for the current class, and each new box is tested
    // against them.
    RawNmsKeptBoxes keptBoxes(iouThreshold, RawIouRule::ZeroWhenNoOverlap);
    for (size_t i = 0; i < order.size(); ++i) {
        // After the sort each class is contiguous, so clearing at every class change confines
        // suppression to one class.
        if (i > 0 && candidates[order[i]].classId != candidates[order[i - 1]].classId) {
            keptBoxes.clear();
        }
        // kept is indexed by original position so that survivors can be emitted in proposal order
        // below.
        kept[order[i]] = keptBoxes.keepUnlessSuppressed(candidates[order[i]]) ? 1 : 0;
    }

    std::vector<RawDetectionBox> survivors;
    survivors.reserve(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (kept[i] != 0) {
            survivors.push_back(candidates[i]);
        }
    }
    return survivors;
}

}  // namespace

TensorsPtr decodeAnchorFreeYoloOutput(const Tensors* raw, float confidenceThreshold, float iouThreshold) {
    return decodeAnchorFreeYoloOutput(raw, confidenceThreshold, iouThreshold, AnchorFreeArgmaxOptions{});
}

TensorsPtr decodeAnchorFreeYoloOutput(const Tensors* raw, float confidenceThreshold, float iouThreshold,
                                      const AnchorFreeArgmaxOptions& options) {
    // No name lookup is done here; the choice is left to rawFindFloatTensorWithData alone.
    const int index = rawFindFloatTensorWithData(raw);
    if (index < 0) {
        rawRefuse("Warning! [AnchorFreeYolo] No FLOAT tensor found in input.\n");
        return rawPostprocessorEmptyOutput(raw);
    }
    const Tensor& tensor = raw->tensors[index];
    if (!rawTensorReadable(tensor, kTag, "Output")) {
        return rawPostprocessorEmptyOutput(raw);
    }
    if (tensor.rank < 2) {
        rawRefuse("Warning! [AnchorFreeYolo] Tensor rank %d is too low.\n", tensor.rank);
        return rawPostprocessorEmptyOutput(raw);
    }
    // The last two dimensions are channels by proposals; for example [1, 84, 8400] gives 80
    // classes.
    const int32_t rows = tensor.shape[tensor.rank - 2];
    const int32_t proposals = tensor.shape[tensor.rank - 1];
    // Four box channels plus at least one class are required.
    if (rows <= 4) {
        rawRefuse("Warning! [AnchorFreeYolo] Too few channels (%d), need at least 5 (4 box + 1 class).\n",
                  rows);
        return rawPostprocessorEmptyOutput(raw);
    }
    const int32_t classes = rows - 4;
    // A leading dimension of 0 empties the tensor without emptying its last two.
    if (!rawClassCountUsable(classes, kTag) ||
        !rawTensorHolds(tensor, static_cast<uint64_t>(rows) * static_cast<uint64_t>(proposals), kTag,
                        "Output")) {
        return rawPostprocessorEmptyOutput(raw);
    }
    vekai_vlog_verbose("[AnchorFreeYolo] Decoding %d proposals, %d classes.\n", proposals, classes);

    const auto* data = static_cast<const float*>(tensor.data);
    const size_t count = static_cast<size_t>(proposals);
    const auto best = std::make_unique_for_overwrite<float[]>(count);
    const auto bestClass = std::make_unique_for_overwrite<int32_t[]>(count);
    // When allowAvx2 is false, the scalar kernel is forced whatever the machine supports.
    const RawArgmaxKernel kernel = options.allowAvx2 ? rawArgmaxFastestKernel() : RawArgmaxKernel::Scalar;
    // Class planes start 4 * count floats in; with 8400 proposals that is offset 33600.
    rawArgmaxSplit(data + 4 * count, classes, count, confidenceThreshold,
                   argmaxThreads(count, options.threads), kernel, best.get(), bestClass.get());

    const float* cx = data;
    const float* cy = data + count;
    const float* w = data + 2 * count;
    const float* h = data + 3 * count;
    std::vector<RawDetectionBox> candidates;
    // The reserve is exactly the number of proposals the argmax marked with a class.
    candidates.reserve(
        std::count_if(bestClass.get(), bestClass.get() + count, [](int32_t c) { return c >= 0; }));
    for (size_t p = 0; p < count; ++p) {
        if (bestClass[p] < 0) {
            continue;
        }
        const float halfW = w[p] * 0.5f;
        const float halfH = h[p] * 0.5f;
        candidates.push_back(
            {cx[p] - halfW, cy[p] - halfH, halfW + cx[p], halfH + cy[p], best[p], bestClass[p]});
    }
    vekai_vlog_verbose("[AnchorFreeYolo] %d candidates above threshold.\n",
                       static_cast<int>(candidates.size()));

    const std::vector<RawDetectionBox> detections = suppressPerClass(candidates, iouThreshold);
    vekai_vlog_verbose("[AnchorFreeYolo] %d detections after NMS.\n", static_cast<int>(detections.size()));
    return rawPostprocessorBoxesOutput(detections, raw->id);
}
