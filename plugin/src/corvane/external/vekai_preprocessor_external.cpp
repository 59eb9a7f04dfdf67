// The external half of preprocessing: the stage's image preprocessor may replace the frame, its
// tensor preprocessor the finished input set.
#include "corvane/external/vekai_external_config.h"
#include "corvane/external/vekai_external_dispatch.h"
#include "corvane/tensor_answer_check.h"
#include "corvane/vekai_external_process.h"
#include "corvane/vekai_preprocessor.h"
#include "vekai_utilities/external_processor_utilities.h"
#include "vekai_utilities/vekai_repeating_log.h"
#include "vekai_utilities/vekai_utils.h"

namespace vekai {

namespace {

// Same gate as for postprocessors: the processor must exist, match the schedule (0 image, 1
// tensor), have a process, and that process must not have exited.
const ExternalPreprocessor_t* activePreprocessor(const pipeline_stage_parameters_t* stage, int32_t schedule) {
    if (stage == nullptr)
        return nullptr;
    const ExternalPreprocessor_t* processor = stage->externalPreprocessor;
    if (processor == nullptr || processor->schedule != schedule || !processor->process ||
        processor->process->hasChildProcessExited())
        return nullptr;
    return processor;
}

}  // namespace

// Replaces the whole table with what loadExternalPreprocessors reads from rootDir.
void Preprocessor::initializeExternalPreprocessors(const std::string& rootDir) {
    externalPreprocessors = loadExternalPreprocessors(rootDir);
}

std::shared_ptr<VideoFrame> Preprocessor::handleImagePreprocessor(int64_t timestampUs,
                                                                  const VideoFrame& frame,
                                                                  const pipeline_stage_parameters_t& stage,
                                                                  const DeviceAgentDetails_t& details) const {
    const ExternalPreprocessor_t* processor = activePreprocessor(&stage, 0);
    if (processor == nullptr)
        return nullptr;
    VekAITimer timer("ImagePreprocessor");
    ImagePreprocessorMessage request;
    request.timestampUs = timestampUs;
    request.deviceId = details.deviceId;
    request.deviceName = details.deviceName;
    request.height = frame.height();
    request.width = frame.width();
    request.layout = frame.layout();
    // The frame's pixels are copied into the request, so the frame is not referenced after
    // encoding.
    request.data.assign(frame.data().begin(), frame.data().end());
    request.userSettings = stage.preprocessorSettings;
    const std::optional<EncodedMessage> encoded = writeImagePreprocessorMessage(request);
    if (!encoded)
        return nullptr;
    timer.lap("serialize");

    // An image preprocessor is always waited for, whatever its declaration says.
    const Utils::ExchangeResult exchange = Utils::exchangeWithProcessor(
        *processor->process, *processor->responses, Utils::makeCorrelationKey(details.deviceId, timestampUs),
        encoded->bytes(), processor->timeoutMs, timer);
    // Failed sends and timeouts are logged, keyed by device; an undelivered answer is not. Every
    // outcome but Answered returns null, as when there is no processor.
    switch (exchange.outcome) {
        case Utils::ExchangeOutcome::SendFailed:
            vekai::logRepeating(details.deviceId,
                                "Warning! Failed to send to preprocessor: " + processor->name);
            return nullptr;
        case Utils::ExchangeOutcome::TimedOut:
            vekai::logRepeating(
                details.deviceId,
                "Warning! Timed out waiting for response from preprocessor: " + processor->name);
            return nullptr;
        case Utils::ExchangeOutcome::NeverDelivered:
            return nullptr;
        case Utils::ExchangeOutcome::Answered:
            break;
    }
    // An answer that does not parse also gives null, after its time is lapped.
    std::optional<ImagePreprocessorMessage> answer = parseImagePreprocessorMessage(exchange.answer);
    timer.lap("deserialize");
    if (!answer)
        return nullptr;
    // The new frame takes its width, height and layout from the answer, not from the original
    // frame, so a processor may resize it.
    return std::make_shared<VideoFrame>(answer->data, answer->width, answer->height,
                                        ImageOrder(answer->layout));
}

TensorPreprocessing Preprocessor::runTensorPreprocessor(const InferenceInput_t& request,
                                                        const Tensors* tensors) const {
    const ExternalPreprocessor_t* processor = activePreprocessor(request.stage, 1);
    // Needs both an active tensor preprocessor and input tensors; otherwise a default-built
    // TensorPreprocessing is returned.
    if (processor == nullptr || tensors == nullptr)
        return {};
    VekAITimer timer("TensorsPreprocessor");
    const std::optional<EncodedMessage> encoded =
        writeTensorsMessageMpack(request, tensors, request.stage->preprocessorSettings);
    if (!encoded)
        return {};
    timer.lap("serialize");

    // With noResponse the tensors are sent without waiting, and the send result is not checked.
    if (processor->noResponse) {
        vekai_vlog_verbose("Sending message to external preprocessor %s\n", processor->name.c_str());
        processor->process->sendMessage(encoded->bytes());
        timer.lap("send");
        return {};
    }
    vekai_vlog_verbose("Sending message to external preprocessor %s\n", processor->name.c_str());
    vekai_vlog_verbose("Waiting for response from preprocessor %s\n", processor->name.c_str());
    const std::string deviceId = request.details ? request.details->deviceId : std::string();
    const Utils::ExchangeResult exchange = Utils::exchangeWithProcessor(
        *processor->process, *processor->responses, Utils::makeCorrelationKey(deviceId, request.timestampUs),
        encoded->bytes(), processor->timeoutMs, timer);
    // Only a timeout is logged. Failed sends and undelivered answers return the default result
    // silently.
    if (exchange.outcome == Utils::ExchangeOutcome::TimedOut)
        vekai::logRepeating(deviceId, "Warning: No response from tensor preprocessor");
    if (exchange.outcome != Utils::ExchangeOutcome::Answered)
        return {};
    vekai_vlog_verbose("Received response from preprocessor %s\n", processor->name.c_str());
    TensorsPtr answer = parseTensorsMessageMpack(exchange.answer);
    timer.lap("deserialize");
    if (!answer)
        return {};

    // An empty mismatch text means the answer fits the input set, so it replaces it. Any other
    // text describes the difference and leads to a refusal.
    const std::string mismatch = tensorAnswerMismatch(*tensors, *answer);
    if (mismatch.empty())
        return {TensorPreprocessing::Outcome::Replaced, std::move(answer)};
    const std::shared_ptr<ModelDetails_t>& model = request.stage->model;
    const std::string refusal =
        "Warning! " + (model ? "Model " + model->name + " (" + model->id + ")" : std::string("A model")) +
        ": the answer of tensor preprocessor " + processor->name +
        " is refused and not passed to the runtime: " + mismatch + ".";
    // With a model, the refusal is logged once per live model through firstRefusalFor. Without
    // one, it goes through logRepeating keyed by device.
    if (model) {
        if (firstRefusalFor(model))
            vekai_vlog("%s\n", refusal.c_str());
    } else {
        vekai::logRepeating(deviceId, refusal);
    }
    return {TensorPreprocessing::Outcome::Refused, nullptr};
}

// Under refusalMutex, weak references to models already destroyed are dropped first, so the set
// does not grow with models that are gone. Then insert reports true only the first time a model is
// seen.
bool Preprocessor::firstRefusalFor(const std::shared_ptr<ModelDetails_t>& model) const {
    std::lock_guard lock(refusalMutex);
    std::erase_if(modelsRefused,
                  [](const std::weak_ptr<ModelDetails_t>& refused) { return refused.expired(); });
    return modelsRefused.insert(model).second;
}

}  // namespace vekai
