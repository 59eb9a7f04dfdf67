// The in-process inference manager: takes frames from device agents through preprocessing,
// the inference engine and postprocessing on bounded worker pools, feeds chained pipeline
// nodes, and hands the resulting packets back through each request's callback.
#pragma once

#include <vek/sdk/analytics/i_data_packet.h>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>

#include "corvane/admission/fair_admission.h"
#include "corvane/admission/worker_pool.h"
#include "corvane/external/vekai_external_processors.h"
#include "corvane/vekai_corvane_utils.h"
#include "corvane/vekai_inference_engine.h"
#include "corvane/vekai_postprocessor.h"
#include "corvane/vekai_preprocessor.h"

class MessagingManager;

class CorvaneInterface {
public:
    using ModelMap = std::map<std::string, std::shared_ptr<ModelDetails_t>>;
    static constexpr int64_t kMaxWorkers = 1024;
    // Room for every request the engine can hold, so that no result is turned away.
    static constexpr uint64_t kOutputQueueSize = InferenceEngine::kSlotCount;

    CorvaneInterface(const std::string& rootDir, const std::string& homeDir, MessagingManager& messages);
    ~CorvaneInterface();
    CorvaneInterface(const CorvaneInterface&) = delete;
    CorvaneInterface& operator=(const CorvaneInterface&) = delete;

    void initialize();
    bool isInitialized() const { return initialized.load(); }
    // Starts or reconfigures inference for the models that are ready.
    void processParameters(const ModelMap& models);
    // Entry of the frame path; returns at once, results arrive through the callback. The frame is
    // kept as the agent's waiting frame and admitted at once when capacity is free; while it is
    // short, capacity goes by the shares of vekai::FairAdmission, and an agent's newer frame
    // replaces its older one.
    void sendInputMessage(vek::sdk::Ptr<vek::sdk::analytics::IUncompressedVideoFrame1> frame,
                          std::shared_ptr<const DeviceAgentSettings_t> settings,
                          std::shared_ptr<DeviceAgentDetails_t> details, InferenceResultCallback callback);
    void stopInferenceEngine();
    // Blocks until no input or output worker runs.
    void waitForInFlightInferences();
    void requestExternalProcessorsShutdown();
    // Drops what the agent has waiting; for a device agent going away. A newer agent of the same
    // device keeps its own.
    void forgetAgent(const DeviceAgentDetails_t& agent);
    // The device's next pass of the stage records the scene for dumping detection.
    void sendReferenceRunCommand(const std::string& deviceId, const std::string& stageId);

    const vekai::ExternalPreprocessorTable& getExternalPreprocessors() const {
        return preprocessor.getExternalPreprocessors();
    }
    const vekai::ExternalPostprocessorTable& getExternalPostprocessors() const {
        return postProcessor.getExternalPostprocessors();
    }
    bool hasInferenceEngine() const { return currentEngine() != nullptr; }
    int64_t getWorkerLimit() const { return workerLimit; }

    const std::string rootDir;
    const std::string homeDir;

private:
    // What kept the last waiting frame from being admitted; decides how its drop is logged.
    enum class Shortage { None, EngineBusy, NoPermit };

    // Admits waiting frames while capacity is free; called whenever capacity may have freed.
    void admitWaiting();
    void prepareAndSend(vekai::AdmittedRequest request);
    void sendAdmittedChild(vekai::WaitingChild child, std::shared_ptr<vekai::WorkUnit> unit);
    void logDropped(const vekai::WaitingFrame& frame, Shortage reason) const;
    void logDropped(const vekai::LeftWaiting& left, Shortage reason) const;
    void dropAllWaiting();
    // Lets go of frames and children that waited too long even while no capacity frees.
    void dropStaleWaiting();
    // Discards the results no output worker took, with what they hold.
    void discardQueuedResults();
    void inferenceOutputLoop(std::stop_token stopToken);
    void dispatchOutput(InferenceOutput_t result);
    void processOutput(InferenceOutput_t result);
    void handlePipelineChaining(const std::shared_ptr<InferenceInput_t>& request, const Tensors* tensors,
                                const vekai::ObjectsByClass& objects);
    void feedChild(const std::shared_ptr<InferenceInput_t>& request, const Tensors* tensors,
                   const vekai::ObjectsByClass& objects, const pipeline_stage_parameters_t& child);
    // Queues the child's request for its turn; dropped and counted when its camera has its share waiting.
    void offerChild(const std::shared_ptr<InferenceInput_t>& parent, const pipeline_stage_parameters_t& child,
                    std::shared_ptr<VekAIObject_t> parentObject, const std::array<float, 4>& roi,
                    TensorsPtr tensors);
    void startOutputLoop();
    void stopOutputLoop();
    std::shared_ptr<InferenceEngine> currentEngine() const;
    // Destroys the engine on the calling thread once no host call still holds it.
    void destroyEngine();

    MessagingManager& messagingManager;
    const int64_t workerLimit;
    std::counting_semaphore<kMaxWorkers> inputPermits;
    std::counting_semaphore<kMaxWorkers> outputPermits;
    std::atomic<bool> accepting{true};
    std::atomic<bool> initialized{false};
    std::mutex admissionMutex;
    vekai::FairAdmission admission;
    Shortage shortage = Shortage::None;
    vekai::WorkerPool inputWorkers;
    vekai::WorkerPool outputWorkers;
    InferenceEngine::OutputQueue outputQueue{kOutputQueueSize};
    vekai::Preprocessor preprocessor;
    vekai::PostProcessor postProcessor;
    // Shared so that a host thread or worker still holding it keeps it alive across a stop.
    mutable std::mutex engineMutex;
    std::shared_ptr<InferenceEngine> inferenceEngine;
    std::jthread outputLoopThread;
};
