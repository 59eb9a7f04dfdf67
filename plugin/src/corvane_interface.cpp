/*
 * Takes host video frames into a per-agent fair waiting structure and admits them one at a time
 * onto input workers when the engine has room and an input permit is free. Each admitted frame is
 * preprocessed into tensors and sent to the inference engine. A jthread pops engine results, takes
 * an output permit and hands each result to an output worker. That worker postprocesses the
 * result, offers child-stage requests back into the same admission, and calls the frame's callback
 * with packets. The accepting flag, admissionMutex (guarding admission and shortage) and
 * engineMutex (guarding the engine pointer) are shared by host, worker and loop threads.
 * Reconfiguring and stopping clear accepting, drop what waits and drain both permit pools before
 * touching the engine.
 */
#include "corvane_interface.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include "ini_manager.h"
#include "vekai_utilities/vekai_repeating_log.h"
#include "vekai_utilities/vekai_utils.h"

namespace {

// The camera a result belongs to, for the log.
std::string cameraOf(const InferenceOutput_t& output) {
    // Falls back to an empty camera name when the result has no input or the input has no details,
    // so a log line does not dereference a null pointer.
    return output.input && output.input->details ? output.input->details->deviceId : "";
}

// Keeps the stage's left, top, right, bottom order; the request's roi describes the same region as
// x, y, width, height instead.
vekai::CropBox cropOf(const pipeline_stage_parameters_t& stage) {
    return {stage.crop[0], stage.crop[1], stage.crop[2], stage.crop[3]};
}

// Builds a Tensors with the source's id and entry count, then fills each entry from the source's
// name, type, dims and data; a null name is passed as an empty string and a null data pointer is
// paired with size 0.
TensorsPtr copyTensors(const Tensors& source) {
    const auto entries = tensor_entries(&source);
    auto copy = allocate_tensors(source.id, static_cast<int32_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i)
        fill_tensor(copy->tensors[i], entries[i].name ? entries[i].name : "", entries[i].type,
                    tensor_dims(entries[i]), entries[i].data, entries[i].data ? entries[i].size : 0);
    return copy;
}

// Every output declared by the parent's model must be an input of the child's model.
const TensorDetails_t* firstUnmatchedOutput(const ModelDetails_t& parent, const ModelDetails_t& child) {
    // Returns the first parent output with no child input equal in name, shape and type together,
    // so a match on name alone is not enough; returns nullptr when every output matches, including
    // when the parent declares no outputs.
    for (const auto& output : parent.outputs) {
        const bool matched =
            std::any_of(child.inputs.begin(), child.inputs.end(), [&](const TensorDetails_t& input) {
                return input.name == output.name && input.shape == output.shape && input.type == output.type;
            });
        if (!matched)
            return &output;
    }
    return nullptr;
}

int64_t workerLimitFromConfiguration() {
    // The configured count sizes both worker pools and the initial counts of semaphores whose
    // maximum is kMaxWorkers, so it is clamped: a configured 0 becomes 1, and anything above
    // kMaxWorkers becomes kMaxWorkers.
    return std::clamp<int64_t>(ini().concurrentInputOutputThreads(), 1, CorvaneInterface::kMaxWorkers);
}

}  // namespace

// The permit and worker initialisers read workerLimit, so it must be initialised before them,
// which the language ties to member declaration order rather than to the order of this list.
CorvaneInterface::CorvaneInterface(const std::string& rootDir, const std::string& homeDir,
                                   MessagingManager& messages)
    : rootDir(rootDir),
      homeDir(homeDir),
      messagingManager(messages),
      workerLimit(workerLimitFromConfiguration()),
      inputPermits(workerLimit),
      outputPermits(workerLimit),
      inputWorkers("input", static_cast<size_t>(workerLimit)),
      outputWorkers("output", static_cast<size_t>(workerLimit)),
      postProcessor(rootDir) {
    vekai_vlog("Using Corvane root folder: %s\n", rootDir.c_str());
}

CorvaneInterface::~CorvaneInterface() {
    // Cleared first so no host call, worker or child offer puts new work in while teardown runs.
    accepting.store(false);
    // Joined before the drain below so no further result is given an output permit or dispatched.
    stopOutputLoop();
    // Returns only once every input and output permit has been given back, meaning no worker job
    // is still running.
    waitForInFlightInferences();
    // The workers' last steps still read members; they end before any member goes.
    inputWorkers.shutdown();
    outputWorkers.shutdown();
    // Anything offered between the check in sendInputMessage and the drain is taken out and logged
    // here.
    dropAllWaiting();
    // Waits until no other thread holds the engine, then destroys it on this thread.
    destroyEngine();
    // Pops what the engine left in the shared queue, including results pushed while it stopped.
    discardQueuedResults();
}

void CorvaneInterface::initialize() {
    postProcessor.initialize();
    preprocessor.initializeExternalPreprocessors(rootDir);
    // Set last, after both processors have finished their setup.
    initialized.store(true);
}

void CorvaneInterface::requestExternalProcessorsShutdown() {
    // Only asks the external processors to exit; nothing here waits for them.
    vekai::requestExternalProcessorsExit(preprocessor.getExternalPreprocessors());
    vekai::requestExternalProcessorsExit(postProcessor.getExternalPostprocessors());
}

void CorvaneInterface::sendReferenceRunCommand(const std::string& deviceId, const std::string& stageId) {
    postProcessor.addReferenceRun(deviceId, stageId);
}

void CorvaneInterface::processParameters(const ModelMap& models) {
    // With no model in READY state the call returns before touching anything, so an existing
    // engine keeps its old models and the output loop is not started.
    bool anyReady = false;
    for (const auto& [id, model] : models) {
        if (model->status == static_cast<int32_t>(ModelStatus::READY))
            anyReady = true;
        else
            vekai_vlog("Not starting inference engine for model %s\n", model->id.c_str());
    }
    if (!anyReady)
        return;
    if (const auto engine = currentEngine()) {
        // Reconfigures in place behind a pause: new work is refused, waiting frames dropped,
        // workers drained, and results of the old configuration discarded before accepting
        // resumes.
        accepting.store(false);
        dropAllWaiting();
        waitForInFlightInferences();
        engine->processParameters(models);
        discardQueuedResults();
        accepting.store(true);
    } else {
        auto created = std::make_shared<InferenceEngine>(rootDir, models, outputQueue, messagingManager);
        // The engine calls admitWaiting when it frees capacity, so frames held for EngineBusy are
        // retried without a new frame arriving; the lambda captures this, and the destructor
        // destroys the engine before members go.
        created->setCapacityListener([this] { admitWaiting(); });
        std::lock_guard lock(engineMutex);
        // Published under engineMutex after the listener is set, so currentEngine does not hand
        // out an engine without its listener.
        inferenceEngine = std::move(created);
    }
    // Does nothing when the loop already runs, as after a reconfiguration.
    startOutputLoop();
}

void CorvaneInterface::startOutputLoop() {
    if (outputLoopThread.joinable())
        return;
    vekai_vlog("Starting output loop thread...\n");
    outputLoopThread = std::jthread([this](std::stop_token stopToken) { inferenceOutputLoop(stopToken); });
}

void CorvaneInterface::stopOutputLoop() {
    if (!outputLoopThread.joinable())
        return;
    outputLoopThread.request_stop();
    outputLoopThread.join();
    // After join the object is not joinable, so a later startOutputLoop starts a fresh thread.
    outputLoopThread = std::jthread();
}

void CorvaneInterface::sendInputMessage(vek::sdk::Ptr<vek::sdk::analytics::IUncompressedVideoFrame1> frame,
                                        std::shared_ptr<const DeviceAgentSettings_t> settings,
                                        std::shared_ptr<DeviceAgentDetails_t> details,
                                        InferenceResultCallback callback) {
    VekAITimer timer("sendInputMessage");
    // A host thread: nothing may escape into the server.
    try {
        // Read once and held for the rest of the call; destroyEngine waits for this reference to
        // go before destroying the engine.
        const auto engine = currentEngine();
        // A missing engine, an engine in STOPPING state, or a cleared accepting flag
        // (reconfiguration or stop) all log the same repeating warning for the camera.
        if (!engine || engine->getState() == EngineState::STOPPING || !accepting.load()) {
            vekai::logRepeating(details ? details->deviceId : "",
                                "Warning! Tried sending message to inference engine before it's initialized, "
                                "while it's stopping, or while it's being reconfigured.");
            return;
        }
        // Null arguments or a frame with no stages are dropped without a log.
        if (!frame || !settings || !details || settings->stages.empty())
            return;
        // logAttemptedInput runs once per stage, so a frame for three stages is counted three
        // times.
        for (size_t i = 0; i < settings->stages.size(); ++i)
            engine->logAttemptedInput(details->deviceId);
        timer.lap("input logging");
        // Any state other than RUNNING drops the frame after it was counted, with one verbose line
        // per stage.
        if (engine->getState() != EngineState::RUNNING) {
            for (size_t i = 0; i < settings->stages.size(); ++i)
                vekai_vlog_verbose("Warning! Engine not ready for input.\n");
            return;
        }
        vekai::WaitingFrame waiting;
        // Read before the frame is moved into the waiting entry.
        waiting.timestampUs = frame->timestampUs();
        waiting.frame = std::move(frame);
        waiting.settings = std::move(settings);
        // Copied rather than moved because the catch handlers below still read details->deviceId.
        waiting.details = details;
        waiting.callback = std::move(callback);
        waiting.arrival = vekai::FairAdmission::Clock::now();
        std::optional<vekai::WaitingFrame> replaced;
        Shortage reason = Shortage::None;
        {
            std::lock_guard lock(admissionMutex);
            // A stop that began after the check above has already let go of what waited; this frame
            // must not stay behind it.
            if (!accepting.load())
                return;
            // offer may hand back a frame it displaced; that frame is logged outside the lock
            // under the shortage read here with the same lock held.
            replaced = admission.offer(vekai::AgentKey::of(*details), std::move(waiting));
            reason = shortage;
        }
        if (replaced)
            logDropped(*replaced, reason);
        timer.lap("offer");
        // Called outside admissionMutex, since admitWaiting takes that lock itself.
        admitWaiting();
        timer.lap("admission");
    } catch (const std::exception& error) {
        // Errors become repeating log lines for the camera instead of reaching the host.
        vekai::logRepeating(details ? details->deviceId : "", "Error! Frame dropped: ", error.what());
    } catch (...) {
        vekai::logRepeating(details ? details->deviceId : "", "Error! Frame dropped: unknown exception");
    }
}

void CorvaneInterface::logDropped(const vekai::WaitingFrame& frame, Shortage reason) const {
    // One line per stage still left, so a frame dropped with two stages left gives two lines; a
    // NoPermit drop is a repeating warning, any other reason only a verbose line.
    for (size_t i = 0; i < frame.stagesLeft(); ++i) {
        if (reason == Shortage::NoPermit)
            vekai::logRepeating(frame.details ? frame.details->deviceId : "",
                                "Warning! Input processing queue is full!");
        else
            vekai_vlog_verbose("Warning! Engine not ready for input.\n");
    }
}

void CorvaneInterface::logDropped(const vekai::LeftWaiting& left, Shortage reason) const {
    for (const auto& frame : left.frames)
        logDropped(frame, reason);
    // Each dropped child request adds one repeating warning for its camera, whatever the shortage.
    for (const auto& child : left.children)
        vekai::logRepeating(child.input && child.input->details ? child.input->details->deviceId : "",
                            "Warning! Child request dropped: it waited over a second for its camera's turn.");
}

void CorvaneInterface::admitWaiting() {
    // Each pass admits at most one request; the loop ends when nothing waits, there is no engine,
    // accepting is cleared, the engine is full, no input permit is free, admitNext yields nothing,
    // or the pool refuses the job. A finished worker calls admitWaiting again, which keeps
    // admissions going without new frames.
    for (;;) {
        std::optional<vekai::AdmittedRequest> admitted;
        vekai::LeftWaiting expired;
        // Frames that waited too long are logged as dropped for the shortage that held them.
        Shortage heldBy = Shortage::EngineBusy;
        // The input permit, given back unless a worker takes it over.
        struct PermitHold {
            std::counting_semaphore<kMaxWorkers>& permits;
            // Starts false, so a return before try_acquire gives nothing back.
            bool held = false;
            ~PermitHold() {
                if (held)
                    permits.release();
            }
        } hold{inputPermits};
        {
            std::lock_guard lock(admissionMutex);
            // Read under admissionMutex so the capacity check and admitNext below use the same
            // engine.
            const auto engine = currentEngine();
            if (!admission.hasWaiting() || !engine || !accepting.load())
                return;
            // The limit covers a unit's whole way through, so that no unit is prepared and inferred
            // only to find no room for its result.
            if (!engine->canReceiveInput() || admission.unitsInUse() >= engine->getMaxInFlight()) {
                // Recorded so frames later dropped as stale or displaced are logged with the
                // shortage that actually held them.
                shortage = Shortage::EngineBusy;
                return;
            }
            if (!inputPermits.try_acquire()) {
                // Every input permit is held by a worker; that worker's closing admitWaiting call
                // retries.
                shortage = Shortage::NoPermit;
                return;
            }
            // From here any return releases the permit through hold.
            hold.held = true;
            // Checked again with the permit held, so that waitForInFlightInferences sees this worker.
            if (!accepting.load())
                return;
            // Copied before admitNext can clear shortage, so expired entries are logged with the
            // reason that kept them waiting, EngineBusy when none was recorded.
            if (shortage != Shortage::None)
                heldBy = shortage;
            // admitNext may move entries into expired and still return nothing; both cases are
            // handled after the lock is released.
            admitted =
                admission.admitNext(vekai::FairAdmission::Clock::now(), engine->getMaxInFlight(), expired);
            // A successful admission ends the recorded shortage.
            if (admitted)
                shortage = Shortage::None;
        }
        logDropped(expired, heldBy);
        if (!admitted)
            return;
        const bool started = inputWorkers.submit([this, request = std::move(*admitted)]() mutable {
            {
                // Moving the request into a local of the inner block destroys it, with its frame,
                // settings, details, callback and unit, before the permit is released; the
                // captured request is left empty.
                vekai::AdmittedRequest job = std::exchange(request, vekai::AdmittedRequest{});
                const std::string camera = job.details ? job.details->deviceId : "";
                try {
                    // A child request carries tensors already prepared by feedChild; only frames
                    // go through preprocessing.
                    if (job.child)
                        sendAdmittedChild(std::move(*job.child), std::move(job.unit));
                    else
                        prepareAndSend(std::move(job));
                } catch (const std::exception& error) {
                    vekai::logRepeating(camera, "Error! Frame dropped: ", error.what());
                } catch (...) {
                    vekai::logRepeating(camera, "Error! Frame dropped: unknown exception");
                }
            }
            // Released only after the request and everything it holds are gone.
            inputPermits.release();
            // The permit just released lets the next waiting request in.
            admitWaiting();
        });
        if (!started) {
            // The permit goes back through hold when this pass returns.
            vekai::logRepeating("", "Warning! Input processing queue is full!");
            return;
        }
        // The worker now owns the permit and releases it itself.
        hold.held = false;
    }
}

void CorvaneInterface::prepareAndSend(vekai::AdmittedRequest request) {
    VekAITimer timer("processAndSendInput");
    const pipeline_stage_parameters_t& stage = *request.stage;
    // A model the engine does not run (refused at load, or not loaded yet) costs no preprocessing.
    const auto engine = currentEngine();
    // inputPlan gives null for a model the engine does not run, and stage.model may be null;
    // either way the frame is dropped before any conversion.
    const auto plan = engine && stage.model ? engine->inputPlan(stage.model->id) : nullptr;
    if (!plan) {
        vekai_vlog_verbose("Frame not sent: the engine does not run the model of node %s.\n",
                           stage.stageId.c_str());
        return;
    }
    const auto& frame = *request.frame;
    // Read before request.frame is reset below, since the input keeps the frame's size.
    const uint64_t width = static_cast<uint64_t>(frame.width());
    const uint64_t height = static_cast<uint64_t>(frame.height());
    std::shared_ptr<vekai::VideoFrame> videoFrame;
    TensorsPtr tensors;
    // With useVideoFrame the frame becomes a full RGB float VideoFrame kept on the input for child
    // stages; otherwise the planes are sampled straight into tensors and no VideoFrame is kept, so
    // feature extraction and conditional children of that stage find videoFrame null and are
    // skipped.
    if (stage.useVideoFrame) {
        // A stage without a model converts to planar order.
        const ImageOrder order = stage.model ? stage.model->order : ImageOrder::Planar;
        videoFrame = std::make_shared<vekai::VideoFrame>(frame, order);
        timer.lap("rgb_frame");
        // The host's frame goes back as soon as nothing needs it.
        request.frame.reset();
        // An external image preprocessor may return a replacement, which is preprocessed instead
        // while the original VideoFrame stays on the input; without details no image preprocessor
        // runs.
        const std::shared_ptr<vekai::VideoFrame> replaced =
            request.details ? preprocessor.handleImagePreprocessor(request.timestampUs, *videoFrame, stage,
                                                                   *request.details)
                            : nullptr;
        tensors =
            preprocessor.preprocess(replaced ? *replaced : *videoFrame, stage, cropOf(stage), plan.get());
        // A null result on this road is dropped without a log, unlike the direct road.
        if (!tensors)
            return;
        timer.lap("preprocess");
    } else {
        // The host frame is released right after sampling, since nothing later reads it.
        tensors = preprocessor.preprocessDirect(frame, stage, cropOf(stage), plan.get());
        request.frame.reset();
        if (!tensors) {
            vekai::logRepeating(request.details ? request.details->deviceId : "",
                                "Warning! Could not preprocess frame!");
            return;
        }
        timer.lap("preprocessDirect");
    }
    auto input = std::make_shared<InferenceInput_t>();
    input->timestampUs = request.timestampUs;
    input->videoFrame = std::move(videoFrame);
    input->frameWidth = width;
    input->frameHeight = height;
    input->settings = std::move(request.settings);
    input->details = std::move(request.details);
    input->stage = request.stage;
    input->callback = std::move(request.callback);
    // Crop corners become x, y, width, height: crop {0.1, 0.2, 0.6, 0.8} gives roi {0.1, 0.2, 0.5,
    // 0.6}.
    input->roi = {stage.crop[0], stage.crop[1], stage.crop[2] - stage.crop[0], stage.crop[3] - stage.crop[1]};
    input->unit = std::move(request.unit);
    // Runs on the filled input; Refused drops the frame, Replaced swaps in its tensors, any other
    // outcome keeps the original ones.
    vekai::TensorPreprocessing preprocessed = preprocessor.runTensorPreprocessor(*input, tensors.get());
    if (preprocessed.outcome == vekai::TensorPreprocessing::Outcome::Refused)
        return;
    if (preprocessed.outcome == vekai::TensorPreprocessing::Outcome::Replaced)
        tensors = std::move(preprocessed.tensors);
    timer.lap("inference input");
    // The engine read at the top is still held here; it is not null, since a plan was found
    // through it.
    engine->sendInput(input, tensors);
    timer.lap("sendInput");
}

void CorvaneInterface::sendAdmittedChild(vekai::WaitingChild child, std::shared_ptr<vekai::WorkUnit> unit) {
    const auto engine = currentEngine();
    // A missing engine, input or tensors drops the child silently; otherwise only the admission's
    // unit is attached before sending.
    if (!engine || !child.input || !child.tensors)
        return;
    child.input->unit = std::move(unit);
    engine->sendInput(std::move(child.input), child.tensors);
}

void CorvaneInterface::dropAllWaiting() {
    vekai::LeftWaiting dropped;
    {
        std::lock_guard lock(admissionMutex);
        // Taken under the lock and logged outside it: one verbose line per stage each frame still
        // had, and one line counting the children.
        dropped = admission.takeAll();
    }
    for (const auto& frame : dropped.frames)
        for (size_t i = 0; i < frame.stagesLeft(); ++i)
            vekai_vlog_verbose("Rejecting input: engine is being reconfigured.\n");
    if (!dropped.children.empty())
        vekai_vlog_verbose("Rejecting %zu child request(s): engine is being reconfigured.\n",
                           dropped.children.size());
}

void CorvaneInterface::dropStaleWaiting() {
    vekai::LeftWaiting stale;
    Shortage reason = Shortage::EngineBusy;
    {
        std::lock_guard lock(admissionMutex);
        // Removes entries that waited too long even while no capacity frees, logging them with the
        // recorded shortage or EngineBusy when none was recorded.
        admission.takeStale(vekai::FairAdmission::Clock::now(), stale);
        if (shortage != Shortage::None)
            reason = shortage;
    }
    logDropped(stale, reason);
}

void CorvaneInterface::forgetAgent(const DeviceAgentDetails_t& agent) {
    vekai::LeftWaiting dropped;
    {
        std::lock_guard lock(admissionMutex);
        // Drops everything waiting for this agent; the log line appears only when something was
        // dropped.
        dropped = admission.forget(vekai::AgentKey::of(agent));
    }
    if (!dropped.empty())
        vekai_vlog_verbose("Device agent %s went away: %zu frame(s) and %zu child request(s) dropped.\n",
                           agent.deviceId.c_str(), dropped.frames.size(), dropped.children.size());
}

void CorvaneInterface::discardQueuedResults() {
    size_t discarded = 0;
    // pop_wait(0) is polled until it returns nothing, counting each result it drops.
    while (outputQueue.pop_wait(0))
        ++discarded;
    if (discarded > 0)
        vekai_vlog("Discarded %zu result(s) of the stopped engine.\n", discarded);
}

void CorvaneInterface::inferenceOutputLoop(std::stop_token stopToken) {
    vekai_vlog("Started inference output loop\n");
    VekAITimer timer("inferenceOutputLoop");
    while (!stopToken.stop_requested()) {
        vekai_vlog_verbose("Inference engine output queue size: %zu\n",
                           static_cast<size_t>(outputQueue.size()));
        // On timeout nothing arrived, so the pass only drops stale waiting entries and checks the
        // stop token again.
        auto result = outputQueue.pop_wait(1000);
        if (!result) {
            // Nothing frees capacity now; what waits must still go in time.
            dropStaleWaiting();
            timer.lap("timeout");
            continue;
        }
        timer.lap("output wait");
        // Every result has its unit, and units are no more than the queue holds: a busy output side
        // makes results wait, never drops them.
        bool permitted = false;
        // Tried in 100 ms slices so a stop request is noticed while every output worker is busy;
        // until then the result is held, not dropped.
        while (!permitted && !stopToken.stop_requested())
            permitted = outputPermits.try_acquire_for(std::chrono::milliseconds(100));
        // Stop was requested before a permit came free: the result is discarded and the loop ends.
        if (!permitted)
            continue;
        // During reconfiguration the popped result is dropped and its permit given straight back.
        if (!accepting.load()) {
            vekai_vlog_verbose("Skipping output dispatch while reconfiguring.\n");
            outputPermits.release();
            continue;
        }
        // Read before the result is moved, for the error log.
        const std::string camera = cameraOf(*result);
        try {
            dispatchOutput(std::move(*result));
        } catch (const std::exception& error) {
            vekai::logRepeating(camera, "Error! Result dropped: ", error.what());
            // dispatchOutput threw a std::exception, so the permit it was handed is released here.
            outputPermits.release();
        }
        timer.lap("thread dispatch");
    }
}

// Takes over the output permit already taken for the result.
void CorvaneInterface::dispatchOutput(InferenceOutput_t result) {
    // The result moves into a shared_ptr that the job captures by value.
    auto output = std::make_shared<InferenceOutput_t>(std::move(result));
    const bool started = outputWorkers.submit([this, output]() mutable {
        {
            // Moving the result out and resetting the pointer ends the result inside the inner
            // block, before the permit is released.
            InferenceOutput_t job = std::move(*output);
            output.reset();
            const std::string camera = cameraOf(job);
            // Whoever else keeps the request, its unit ends with its postprocessing.
            const std::shared_ptr<vekai::WorkUnit> unit = job.input ? job.input->unit : nullptr;
            // The unit copy was taken before the job moved, so unit->release runs after
            // processOutput whether it returns or throws.
            try {
                processOutput(std::move(job));
            } catch (const std::exception& error) {
                vekai::logRepeating(camera, "Error! Result dropped: ", error.what());
            } catch (...) {
                vekai::logRepeating(camera, "Error! Result dropped: unknown exception");
            }
            if (unit)
                unit->release();
        }
        // Released after the block so the result and unit are gone first; waiting requests are
        // then retried.
        outputPermits.release();
        admitWaiting();
    });
    if (!started) {
        vekai::logRepeating("", "Warning! Output processing queue is full!");
        // The pool refused the job, so the result is dropped and the permit the loop took is
        // returned here.
        outputPermits.release();
    }
}

void CorvaneInterface::processOutput(InferenceOutput_t result) {
    VekAITimer timer("processOutput");
    const std::shared_ptr<InferenceInput_t> request = result.input;
    // A result with no input or stage is dropped without postprocessing.
    if (!request || !request->stage)
        return;
    vekai::PostprocessingOutput_t processed = postProcessor.process(result);
    timer.lap("process");

    const pipeline_stage_parameters_t& stage = *request->stage;
    // Children are offered before packets are built, so child requests can enter admission while
    // this result is still being gathered.
    if (!stage.children.empty()) {
        handlePipelineChaining(request, result.tensors.get(), processed.objects);
        timer.lap("chaining");
    }

    ObjectPacketPtr objectPacket;
    for (const auto& [className, objects] : processed.objects) {
        const auto active = stage.activeClasses.find(className);
        // A class missing from activeClasses or mapped to false drops all its objects.
        if (active == stage.activeClasses.end() || !active->second) {
            vekai_vlog_verbose("Class %s not active in visualisation settings, dropping %zu object(s).\n",
                               className.c_str(), objects.size());
            continue;
        }
        for (const auto& object : objects) {
            // Created on the first active object, so a frame without active objects gets no object
            // packet here.
            if (!objectPacket) {
                objectPacket = ObjectPacketPtr(new vek::sdk::analytics::ObjectMetadataPacket());
                objectPacket->setTimestampUs(request->timestampUs);
                objectPacket->setDurationUs(1);
            }
            objectPacket->addItem(vekai::PostProcessor::createObjectMetadata(*object));
        }
    }
    // With answerEveryFrame, a frame without active objects still gets an empty object packet,
    // which also makes the callback below run.
    if (!objectPacket && request->details && request->details->answerEveryFrame) {
        objectPacket = ObjectPacketPtr(new vek::sdk::analytics::ObjectMetadataPacket());
        objectPacket->setTimestampUs(request->timestampUs);
        objectPacket->setDurationUs(1);
    }
    EventPacketPtr eventPacket;
    if (!processed.events.empty()) {
        eventPacket = EventPacketPtr(new vek::sdk::analytics::EventMetadataPacket());
        eventPacket->setTimestampUs(request->timestampUs);
        eventPacket->setDurationUs(1);
        for (const auto& event : processed.events)
            eventPacket->addItem(event);
    }
    std::vector<BestShotPacketPtr> bestShots;
    for (const auto& bestShot : processed.bestShots) {
        // A best shot without a bounding box gets a default-constructed Rect.
        bestShots.emplace_back(new vek::sdk::analytics::ObjectTrackBestShotPacket(
            bestShot.trackId, request->timestampUs,
            bestShot.boundingBox.value_or(vek::sdk::analytics::Rect{})));
    }
    timer.lap("gather packets");
    // The callback runs only when a callback is set and there is at least one packet or best shot.
    if ((objectPacket || eventPacket || !bestShots.empty()) && request->callback) {
        request->callback(std::move(objectPacket), std::move(eventPacket), std::move(bestShots));
        timer.lap("callback");
    }
}

void CorvaneInterface::offerChild(const std::shared_ptr<InferenceInput_t>& parent,
                                  const pipeline_stage_parameters_t& child,
                                  std::shared_ptr<VekAIObject_t> parentObject,
                                  const std::array<float, 4>& roi, TensorsPtr tensors) {
    const auto engine = currentEngine();
    // Without engine or parent details the child is dropped silently, before it is counted.
    if (!engine || !parent->details)
        return;
    // Counted as attempted whether or not it runs, so that the camera's rates show children dropped.
    engine->logAttemptedInput(parent->details->deviceId);
    // The child copies the parent's timestamp, frame size, settings, details and callback and
    // shares its VideoFrame, so feature extraction and conditional children use the parent's
    // converted image.
    auto input = std::make_shared<InferenceInput_t>();
    input->timestampUs = parent->timestampUs;
    input->videoFrame = parent->videoFrame;
    input->frameWidth = parent->frameWidth;
    input->frameHeight = parent->frameHeight;
    input->settings = parent->settings;
    input->details = parent->details;
    input->callback = parent->callback;
    // Points at the child entry inside the parent's stage, which must outlive the request.
    input->stage = &child;
    input->parentObject = std::move(parentObject);
    input->roi = roi;
    // The arrival time is taken now, for admission's waiting-time checks.
    vekai::WaitingChild waiting{std::move(input), std::move(tensors), vekai::FairAdmission::Clock::now()};
    std::optional<vekai::WaitingChild> refused;
    {
        std::lock_guard lock(admissionMutex);
        // Checked under admissionMutex so a child cannot slip in after dropAllWaiting emptied
        // admission for a stop.
        if (!accepting.load())
            return;
        // A child handed back is not queued; it is logged below as over the camera's share.
        refused = admission.offerChild(vekai::AgentKey::of(*parent->details), std::move(waiting));
    }
    if (!refused) {
        // Children start while their parent's result is still being gathered, as capacity allows.
        admitWaiting();
        return;
    }
    vekai::logRepeating(parent->details->deviceId,
                        "Warning! Child request dropped: the camera already has its share of child requests "
                        "waiting.");
}

void CorvaneInterface::handlePipelineChaining(const std::shared_ptr<InferenceInput_t>& request,
                                              const Tensors* tensors, const vekai::ObjectsByClass& objects) {
    const pipeline_stage_parameters_t& parentStage = *request->stage;
    for (const auto& child : parentStage.children) {
        // One child that cannot be prepared must cost neither its siblings nor the parent's packets.
        try {
            // Only std::exception is caught here; each child is fed in order of
            // parentStage.children.
            feedChild(request, tensors, objects, child);
        } catch (const std::exception& error) {
            vekai_vlog("Error! Child request dropped: %s\n", error.what());
        }
    }
}

void CorvaneInterface::feedChild(const std::shared_ptr<InferenceInput_t>& request, const Tensors* tensors,
                                 const vekai::ObjectsByClass& objects,
                                 const pipeline_stage_parameters_t& child) {
    const pipeline_stage_parameters_t& parentStage = *request->stage;
    const std::string camera = request->details ? request->details->deviceId : "";
    const auto engine = currentEngine();
    // Looked up for the child's model; Direct chaining does not need the plan, the other two
    // methods drop the child without it.
    const auto plan = engine && child.model ? engine->inputPlan(child.model->id) : nullptr;
    // A chainMethod value matching no case does nothing.
    switch (static_cast<ChainMethod>(child.chainMethod)) {
        case ChainMethod::Direct: {
            if (!tensors || !parentStage.model || !child.model)
                break;
            // The parent's output tensors become the child's input only if every declared parent
            // output is found among the child's inputs; the roi is the whole frame {0, 0, 1, 1}.
            if (const auto* unmatched = firstUnmatchedOutput(*parentStage.model, *child.model)) {
                vekai::logRepeating(camera, "Warning! Couldn't find a match for tensor: " + unmatched->name +
                                                " to chain directly.");
                break;
            }
            // The child gets a Tensors object of its own, apart from the parent's result.
            offerChild(request, child, nullptr, {0, 0, 1, 1}, copyTensors(*tensors));
            break;
        }
        case ChainMethod::FeatureExtraction: {
            if (!request->videoFrame || !plan)
                break;
            // Only objects of featureExtractionClass are cropped; without that class in the
            // results no child is offered.
            const auto found = objects.find(child.featureExtractionClass);
            if (found == objects.end())
                break;
            for (const auto& object : found->second) {
                if (object->skipFeatureExtraction)
                    continue;
                const auto& box = object->boundingBox;
                // The box becomes crop corners: x 0.2, y 0.3, width 0.4, height 0.5 gives crop
                // {0.2, 0.3, 0.6, 0.8}, while the roi keeps {0.2, 0.3, 0.4, 0.5}; each object gets
                // its own request carrying the object as parentObject.
                auto cropped = preprocessor.preprocess(*request->videoFrame, child,
                                                       {box.x, box.y, box.x + box.width, box.y + box.height},
                                                       plan.get());
                if (!cropped) {
                    vekai::logRepeating(camera,
                                        "Warning: Failed to preprocess input for feature extraction chain");
                    continue;
                }
                offerChild(request, child, object, {box.x, box.y, box.width, box.height}, std::move(cropped));
            }
            break;
        }
        case ChainMethod::Conditional: {
            if (!request->videoFrame || !plan)
                break;
            bool triggered = false;
            // The first entry named Trigger with type 9, data and nonzero size decides; a nonzero
            // first byte triggers the chain, and no such entry means no trigger.
            for (const auto& entry : tensor_entries(tensors)) {
                if (entry.name && std::strcmp(entry.name, "Trigger") == 0 && entry.type == 9 && entry.data &&
                    entry.size > 0) {
                    triggered = *static_cast<const uint8_t*>(entry.data) != 0;
                    break;
                }
            }
            if (!triggered) {
                vekai_vlog_verbose("Trigger is false, skipping conditional chain\n");
                break;
            }
            vekai_vlog_verbose("Trigger is true, processing conditional chain\n");
            // Crops by the child's own crop while the roi stays the parent's.
            auto input = preprocessor.preprocess(*request->videoFrame, child, cropOf(child), plan.get());
            if (!input) {
                vekai::logRepeating(camera, "Warning: Failed to preprocess input for conditional chain");
                break;
            }
            offerChild(request, child, nullptr, request->roi, std::move(input));
            break;
        }
    }
}

void CorvaneInterface::waitForInFlightInferences() {
    // Acquires every permit of the input pool one at a time, which blocks until each input worker
    // has released its own, then gives them back and repeats for the output pool; callers clear
    // accepting first so the freed permits are not taken for new work.
    for (auto* permits : {&inputPermits, &outputPermits}) {
        for (int64_t i = 0; i < workerLimit; ++i)
            permits->acquire();
        permits->release(workerLimit);
    }
}

void CorvaneInterface::stopInferenceEngine() {
    // The runtime is stopped only with the engine, once no worker can be inside sendInput.
    if (const auto engine = currentEngine())
        engine->markStopping();
    // From here the steps keep their order: new work is refused, waiting work dropped, the output
    // loop joined, queued results discarded, workers drained so none can be inside sendInput, and
    // the engine destroyed.
    accepting.store(false);
    dropAllWaiting();
    stopOutputLoop();
    discardQueuedResults();
    waitForInFlightInferences();
    destroyEngine();
    // The engine's last results may have arrived while it stopped.
    discardQueuedResults();
    // Set again with no engine present; sendInputMessage still rejects until processParameters
    // creates an engine, which also restarts the output loop.
    accepting.store(true);
}

std::shared_ptr<InferenceEngine> CorvaneInterface::currentEngine() const {
    // Callers get their own reference, so the engine stays alive through their call even if
    // destroyEngine runs meanwhile.
    std::lock_guard lock(engineMutex);
    return inferenceEngine;
}

// Left to the last holder, the engine would stop and unload its runtime on a host thread, at a time
// of that thread's choosing, possibly while a new engine already starts the runtime again.
void CorvaneInterface::destroyEngine() {
    // Moved out under the lock, then this thread sleeps in 1 ms steps until it holds the only
    // reference, so a caller that keeps its reference makes this wait for it.
    std::shared_ptr<InferenceEngine> engine;
    {
        std::lock_guard lock(engineMutex);
        engine = std::move(inferenceEngine);
    }
    // Nobody can take a new reference now; a host call still inside sendInputMessage ends soon.
    while (engine && engine.use_count() > 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    engine.reset();
}
