// Turns a video frame into the complete input tensor set of one pipeline stage: the image in the
// model's size, layout, element type and normalisation, plus the mask and NMS inputs some models take.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "corvane/external/vekai_external_processors.h"
#include "corvane/model_input_plan.h"
#include "corvane/vekai_corvane_utils.h"
#include "corvane/vekai_video_frame.h"
#include "utils/tensor_utils.h"

namespace vek::sdk::analytics {
class IUncompressedVideoFrame1;
}

namespace vekai {

struct TensorPreprocessing {
    enum class Outcome {
        // No tensor preprocessor, no answer, or none is waited for: the request's own set goes on.
        KeepOwn,
        // `tensors` takes the place of the request's own set.
        Replaced,
        // The answer does not fit the model's inputs: nothing of this request is to be sent.
        Refused,
    };
    Outcome outcome = Outcome::KeepOwn;
    TensorsPtr tensors;
};

class Preprocessor {
public:
    // From the RGB image of a frame, filled as `plan` says (the plan made when the model loaded), or,
    // without one, as the model record declares; null when the inputs cannot be filled.
    TensorsPtr preprocess(const VideoFrame& frame, const pipeline_stage_parameters_t& stage,
                          const CropBox& crop, const InputPlan* plan = nullptr) const;
    // Straight from the host frame's YUV planes, with the same result.
    TensorsPtr preprocessDirect(const vek::sdk::analytics::IUncompressedVideoFrame1& frame,
                                const pipeline_stage_parameters_t& stage, const CropBox& crop,
                                const InputPlan* plan = nullptr) const;

    // Starts the programs declared under rootDir; called once, before any frame.
    void initializeExternalPreprocessors(const std::string& rootDir);
    // The frame as the stage's image preprocessor returns it, or null to keep the frame.
    std::shared_ptr<VideoFrame> handleImagePreprocessor(int64_t timestampUs, const VideoFrame& frame,
                                                        const pipeline_stage_parameters_t& stage,
                                                        const DeviceAgentDetails_t& details) const;
    // What the stage's tensor preprocessor made of the request's own set, `tensors`. An answer that
    // does not fit the model's inputs is refused (logged once per model record) and is not to reach the
    // runtime: the request is dropped.
    TensorPreprocessing runTensorPreprocessor(const InferenceInput_t& request, const Tensors* tensors) const;
    const ExternalPreprocessorTable& getExternalPreprocessors() const { return externalPreprocessors; }

private:
    // True the first time a refusal concerns this model record.
    bool firstRefusalFor(const std::shared_ptr<ModelDetails_t>& model) const;

    ExternalPreprocessorTable externalPreprocessors;
    mutable std::mutex refusalMutex;
    mutable std::set<std::weak_ptr<ModelDetails_t>, std::owner_less<>> modelsRefused;
};

}  // namespace vekai
