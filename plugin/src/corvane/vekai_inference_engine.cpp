/*
 * Runs models through a dynamically loaded runtime library. The constructor and processParameters
 * prepare model files (decrypting keyed ones into separate copies), start the runtime, load the
 * ready models and keep a checked input plan for each model that may run. sendInput parks each
 * request in one of kSlotCount slots and tags its tensor set with the slot number. A single output
 * thread pulls results back, finds each request's slot by that tag, records rates and pushes the
 * result to the output queue. The inFlight counter links both sides and is bounded by
 * MaxNumberConcurrentInferences, and every restart passes through stopRuntime, which ends the
 * output thread before the runtime is cleaned up.
 */
#include "corvane/vekai_inference_engine.h"

#include "vekai_crypto.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "corvane/model_load_check.h"
#include "corvane/vekai_runtime_args.h"
#include "ini_manager.h"
#include "messaging_manager.h"
#include "utils/plugin_utils.h"
#include "vekai_utilities/vekai_repeating_log.h"
#include "vekai_utilities/vekai_utils.h"

namespace fs = std::filesystem;

namespace {

// Message key shared by every runtime-wide failure notice; initRuntime removes it once the runtime
// runs again, so a later success withdraws an earlier failure.
constexpr const char* kRuntimeInitFailedMessage = "RUNTIME_INIT_FAILED";
// Followed by the model's id: one notice per refused model.
constexpr const char* kModelRefusedMessage = "MODEL_REFUSED:";
// Minimum key file length; a shorter file is refused before the decryption library sees it.
constexpr size_t kModelKeyBytes = 32;

// A record too broken to plan for is refused like any other model that cannot run.
vekai::ModelLoadCheck checkModel(const ModelDetails_t& model, const std::vector<TensorDetails_t>& inputs,
                                 const std::vector<TensorDetails_t>& outputs) {
    // Any exception from the check becomes a refusal, so one malformed record cannot abort the
    // loading of the other models.
    try {
        return vekai::checkModelAtLoad(model, inputs, outputs);
    } catch (const std::exception& error) {
        vekai::ModelLoadCheck check;
        check.refusal = "Model " + model.name + " (" + model.id + ") cannot run: " + error.what();
        return check;
    }
}

int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool readWholeFile(const std::string& path, std::string& content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Only a hard read error counts as failure; an empty file succeeds with empty content, and
    // decryptModelFile's length check then refuses it.
    return !in.bad();
}

const std::string& deviceIdOf(const InferenceInput_t& input) {
    // A function-local static so the returned reference stays valid for inputs without details.
    static const std::string none;
    return input.details != nullptr ? input.details->deviceId : none;
}

}  // namespace

InferenceEngine::InferenceEngine(const std::string& rootDir, const ModelMap& models, OutputQueue& outputQueue,
                                 MessagingManager& messagingManager)
    : engineDir(Utils::joinPaths({rootDir, "inference_engine"})),
      outputQueue(outputQueue),
      messagingManager(messagingManager),
      engineInput(newEngineWindow()),
      engineOutput(newEngineWindow()),
      maxInFlight(ini().MaxNumberConcurrentInferences) {
    // On a directory failure the engine stays FAILED with no runtime and no output thread;
    // processParameters later sees the null runtime and stays FAILED too.
    std::error_code error;
    fs::create_directories(engineDir, error);
    if (error) {
        vekai_vlog("Error! Could not create working directory %s: %s\n", engineDir.c_str(),
                   error.message().c_str());
        state.store(EngineState::FAILED);
        return;
    }
    // The runtime library is loaded from inside the engine directory.
    runtime = std::make_unique<VekaiRuntime>(Utils::joinPaths({engineDir, "libRuntimeLibrary.so"}));
    initRuntime(models);
    // Started even when initRuntime failed; the loop then returns at once because the state is not
    // RUNNING.
    startOutputThread();
}

InferenceEngine::~InferenceEngine() {
    // Stopping first joins the output thread, so no delivery is still running while the maps below
    // are cleared.
    stopRuntime();
    // The notices speak of models this engine loaded; with it gone they would never be withdrawn.
    clearRefusals();
    models.clear();
    modelIndex.clear();
    inputPlans.clear();
    runtime.reset();
}

ThroughputState_t InferenceEngine::newEngineWindow() const {
    const int window = ini().EngineThroughputWindowSize;
    // A configured window below 1, such as 0, becomes 1 so the ring always has room for a sample.
    return ThroughputState_t(window < 1 ? 1 : static_cast<size_t>(window));
}

std::vector<std::pair<std::string, std::string>> InferenceEngine::readRuntimeArgs() const {
    return readRuntimeArgsFile(Utils::joinPaths({engineDir, "runtime_args.json"}));
}

bool InferenceEngine::decryptModelFile(const std::string& keyPath, const std::string& sourcePath,
                                       const std::string& targetPath) const {
    std::string key;
    // For example a 20-byte key file is refused here, while a file of 32 or more bytes passes and
    // its data pointer goes to the library.
    if (!readWholeFile(keyPath, key) || key.size() < kModelKeyBytes) {
        vekai_vlog("Error! Model key file %s is unreadable or shorter than %zu bytes\n", keyPath.c_str(),
                   kModelKeyBytes);
        return false;
    }
    return vekai_crypto_decrypt_file_to_file(reinterpret_cast<const uint8_t*>(key.data()), sourcePath.c_str(),
                                             targetPath.c_str());
}

bool InferenceEngine::prepareModelFile(const ModelDetails_t& model, PreparedModel& prepared) const {
    if (model.keyPath.empty()) {
        // Unencrypted case: a model delivered without a key is handed to the runtime as downloaded.
        vekai_vlog_verbose("Model %s has no key file; loading it unencrypted from %s\n", model.id.c_str(),
                           model.sourcePath.c_str());
        // false marks the path as the original download, so stopRuntime never deletes it.
        prepared = {model.sourcePath, false};
        return true;
    }
    // Decrypting onto the source itself would destroy the only copy of the model.
    if (model.runtimePath.empty() || model.runtimePath == model.sourcePath) {
        vekai_vlog("Error! Model %s has no separate file to decrypt into\n", model.id.c_str());
        return false;
    }
    if (!decryptModelFile(model.keyPath, model.sourcePath, model.runtimePath)) {
        return false;
    }
    // true lists this copy for removal when the runtime stops.
    prepared = {model.runtimePath, true};
    return true;
}

void InferenceEngine::initRuntime(const ModelMap& newModels) {
    state.store(EngineState::INITIALISING);
    clearRefusals();
    const auto args = readRuntimeArgs();
    // The pointers refer into args, which lives until this function returns and so outlives the
    // init call below.
    std::vector<const char*> keys;
    std::vector<const char*> values;
    for (const auto& [name, value] : args) {
        keys.push_back(name.c_str());
        values.push_back(value.c_str());
    }
    Config config{};
    config.count = static_cast<int32_t>(args.size());
    // With no arguments the runtime gets null arrays and a count of 0.
    config.keys = args.empty() ? nullptr : keys.data();
    config.values = args.empty() ? nullptr : values.data();

    if (runtime->init(config) != 0) {
        const std::string error = runtime->getError();
        vekai_vlog("Error! Runtime initialization failed: %s\n", error.c_str());
        messagingManager.addMessage(kRuntimeInitFailedMessage,
                                    "Failed to initialize the AI runtime: " + error, MESSAGE_TYPE::WARNING);
        state.store(EngineState::FAILED);
        // Remembered even on failure, so the same map does not trigger a restart on every
        // processParameters pass.
        rememberConfiguredModels(newModels);
        return;
    }
    const char* name = runtime->getName();
    const char* version = runtime->getVersion();
    vekai_vlog("Runtime loaded successfully: %s %s\n", name != nullptr ? name : "",
               version != nullptr ? version : "");

    std::vector<Candidate> candidates;
    for (const auto& [key, model] : newModels) {
        // Models that are not READY are skipped here but still appear in the configured stamps, so
        // one becoming READY later restarts the engine.
        if (model == nullptr || model->status != static_cast<int32_t>(ModelStatus::READY)) {
            continue;
        }
        // A runtime that describes its models is asked once they load; the record alone may be wrong.
        std::optional<vekai::InputPlan> recordPlan;
        if (!runtime->describesModels()) {
            vekai::ModelLoadCheck check = checkModel(*model, model->inputs, model->outputs);
            if (!check.plan) {
                refuseModel(*model, check.refusal);
                continue;
            }
            reportLoadWarnings(check.warnings);
            recordPlan = std::move(check.plan);
        }
        PreparedModel prepared;
        if (!prepareModelFile(*model, prepared)) {
            // This status change happens before rememberConfiguredModels runs, so the stamp taken
            // afterwards already holds FAILED.
            model->status = static_cast<int32_t>(ModelStatus::FAILED);
            model->errors.push_back("Could not decrypt model file: " + model->sourcePath);
            vekai_vlog("Error! Could not decrypt model file: %s\n", model->sourcePath.c_str());
            continue;
        }
        if (prepared.decryptedCopy) {
            decryptedCopies.push_back(prepared.path);
        }
        vekai_vlog_verbose("Adding model to runtime startup: %s\n", prepared.path.c_str());
        // Candidate order fixes the runtime's model indices: the i-th config handed to loadModels
        // becomes model i.
        candidates.push_back({key, model, prepared.path, std::move(recordPlan)});
    }
    rememberConfiguredModels(newModels);
    // A failure here leaves the engine FAILED; only a changed map passed to processParameters
    // tries again.
    if (!loadCandidates(candidates)) {
        const std::string error = runtime->getError();
        vekai_vlog("Warning! Runtime could not load models: %s\n", error.c_str());
        messagingManager.addMessage(kRuntimeInitFailedMessage,
                                    "The AI runtime failed to load the assigned models: " + error,
                                    MESSAGE_TYPE::WARNING);
        state.store(EngineState::FAILED);
        return;
    }
    // Index i matches the model's position in the last, successful loadModels call, because
    // loadCandidates erased refused candidates before that pass.
    for (size_t i = 0; i < candidates.size(); ++i) {
        Candidate& candidate = candidates[i];
        std::optional<vekai::InputPlan> plan = std::move(candidate.recordPlan);
        if (!plan) {
            plan = planFromRuntime(*candidate.model, static_cast<int>(i));
            if (!plan) {
                // A model refused here stays loaded in the runtime but gets no index, so sendInput
                // rejects its inputs.
                continue;
            }
        }
        models[candidate.key] = candidate.model;
        modelIndex[candidate.model->id] = static_cast<int>(i);
        inputPlans[candidate.model->id] = std::make_shared<const vekai::InputPlan>(std::move(*plan));
    }
    vekai_vlog("Runtime initialized sucessfully.\n");
    messagingManager.removeMessage(kRuntimeInitFailedMessage);
    state.store(EngineState::RUNNING);
}

// Loads the candidates; a model the runtime names in its refusal is reported and left out, and the
// others are tried again, so that one file with an operator the runtime lacks stops only itself.
bool InferenceEngine::loadCandidates(std::vector<Candidate>& candidates) {
    // Each pass rebuilds the configs because an erase shifts the remaining candidates. Example:
    // three models, the second named in the error; the other two are retried and on success take
    // indices 0 and 1.
    while (true) {
        std::vector<ModelConfig> configs(candidates.size(), ModelConfig{});
        for (size_t i = 0; i < candidates.size(); ++i) {
            configs[i].path = candidates[i].path.c_str();
        }
        if (runtime->loadModels(static_cast<int>(configs.size()), configs.data()) == 0) {
            return true;
        }
        const std::string error = runtime->getError();
        const auto culprit =
            std::find_if(candidates.begin(), candidates.end(), [&](const Candidate& candidate) {
                // The culprit is the first candidate whose path appears in the error text; an
                // empty path is skipped because it would match any text.
                return !candidate.path.empty() && error.find(candidate.path) != std::string::npos;
            });
        if (culprit == candidates.end()) {
            // An error that names no candidate ends the retries and fails the whole load.
            return false;
        }
        refuseModel(*culprit->model, "Model " + culprit->model->name + " (" + culprit->model->id +
                                         ") cannot run: the AI runtime cannot load it: " + error);
        candidates.erase(culprit);
    }
}

// The runtime's own description of a loaded model, checked; none when the model is refused.
std::optional<vekai::InputPlan> InferenceEngine::planFromRuntime(const ModelDetails_t& model, int index) {
    Tensors* raw = nullptr;
    int inputCount = 0;
    const int status = runtime->getModelIo(index, &raw, &inputCount);
    // Takes ownership of the runtime's description so it is freed on every return path.
    TensorsPtr description(raw);
    std::vector<TensorDetails_t> inputs = model.inputs;
    std::vector<TensorDetails_t> outputs = model.outputs;
    if (status == 0 && description != nullptr) {
        // The description lists inputs first: entries 0 to inputCount-1 are inputs and the rest up
        // to count are outputs.
        inputs = vekai::describedTensors(*description, 0, inputCount);
        outputs = vekai::describedTensors(*description, inputCount, description->count);
    } else {
        vekai_vlog(
            "Warning! The runtime did not describe model %s (%s); checking it against its record: %s\n",
            model.name.c_str(), model.id.c_str(), runtime->getError());
    }
    vekai::ModelLoadCheck check = checkModel(model, inputs, outputs);
    if (!check.plan) {
        refuseModel(model, check.refusal);
        return std::nullopt;
    }
    reportLoadWarnings(check.warnings);
    return std::move(check.plan);
}

void InferenceEngine::refuseModel(const ModelDetails_t& model, const std::string& reason) {
    vekai_vlog("Warning! %s\n", reason.c_str());
    // One key per model id lets the messaging side show a separate notice for each refused model.
    const std::string key = std::string(kModelRefusedMessage) + model.id;
    messagingManager.addMessage(key, reason, MESSAGE_TYPE::WARNING);
    // Kept so clearRefusals can withdraw exactly the notices this engine added.
    refusalMessages.push_back(key);
}

void InferenceEngine::clearRefusals() {
    for (const std::string& key : refusalMessages) {
        messagingManager.removeMessage(key);
    }
    refusalMessages.clear();
}

void InferenceEngine::reportLoadWarnings(const std::vector<std::string>& warnings) {
    for (const std::string& warning : warnings) {
        vekai_vlog("Warning! %s\n", warning.c_str());
    }
}

std::shared_ptr<const vekai::InputPlan> InferenceEngine::inputPlan(const std::string& modelId) const {
    const auto found = inputPlans.find(modelId);
    return found != inputPlans.end() ? found->second : nullptr;
}

void InferenceEngine::rememberConfiguredModels(const ModelMap& newModels) {
    configuredModels.clear();
    for (const auto& [key, model] : newModels) {
        // A null model is stamped as zero time and status, the same way matchesConfiguredModels
        // stamps it.
        configuredModels[key] =
            model != nullptr ? ModelStamp{model->lastModified, model->status} : ModelStamp{};
    }
}

// Compared with the whole map last configured, including models that could not run: a model that is
// still downloading or failed to decrypt must not restart a running engine on every pass, and one
// that becomes ready must.
bool InferenceEngine::matchesConfiguredModels(const ModelMap& newModels) const {
    // Equal sizes let the loop advance the configured iterator once per entry without passing its
    // end; both maps are ordered by key, so entries line up pairwise.
    if (newModels.size() != configuredModels.size()) {
        return false;
    }
    auto configured = configuredModels.begin();
    for (const auto& [key, model] : newModels) {
        const ModelStamp stamp =
            model != nullptr ? ModelStamp{model->lastModified, model->status} : ModelStamp{};
        if (configured->first != key || configured->second.lastModified != stamp.lastModified ||
            configured->second.status != stamp.status) {
            return false;
        }
        ++configured;
    }
    return true;
}

void InferenceEngine::processParameters(const ModelMap& newModels) {
    if (matchesConfiguredModels(newModels)) {
        return;
    }
    // Stopping first sets STOPPING, so sendInput refuses input while modelIndex is cleared, and
    // joins the output thread.
    stopRuntime();
    models.clear();
    modelIndex.clear();
    inputPlans.clear();
    // The runtime is null only when the constructor could not create the engine directory.
    if (runtime == nullptr) {
        vekai_vlog("Error! Could not create working directory %s\n", engineDir.c_str());
        state.store(EngineState::FAILED);
        return;
    }
    initRuntime(newModels);
    // A fresh output thread is needed because stopRuntime joined the old one.
    startOutputThread();
}

void InferenceEngine::startOutputThread() {
    outputThread = std::jthread([this](std::stop_token stopToken) { outputLoop(stopToken); });
}

bool InferenceEngine::canReceiveInput() const {
    const int32_t current = inFlight.load();
    vekai_vlog_verbose("Inference engine input queue size: %zu\n", static_cast<size_t>(current));
    // For example, with MaxNumberConcurrentInferences 4 and 4 requests in flight, a running engine
    // refuses until deliverOutput lowers the count.
    return state.load() == EngineState::RUNNING && current < maxInFlight;
}

void InferenceEngine::updateState(ThroughputState_t& throughput, int64_t nowNs) {
    const int64_t previous = throughput.lastTimestamp;
    throughput.lastTimestamp = nowNs;
    // The first call only stores the timestamp, since an interval needs two; a stored timestamp of
    // zero is read as no earlier sample.
    if (previous == 0 || throughput.samples.empty()) {
        return;
    }
    // Intervals are kept in microseconds: 40,000,000 ns between calls is stored as 40,000.
    const double interval = static_cast<double>(nowNs - previous) / 1000.0;
    // The running sum drops the sample being overwritten and adds the new one, so it tracks the
    // ring's contents without summing it again.
    throughput.sum += interval - throughput.samples[throughput.index];
    throughput.samples[throughput.index] = interval;
    // Wrapping to 0 means every slot has been written once, so getFPS may then average the whole
    // ring.
    throughput.index = (throughput.index + 1) % throughput.samples.size();
    if (throughput.index == 0) {
        throughput.full = true;
    }
}

double InferenceEngine::getFPS(const ThroughputState_t& throughput) {
    // Before the ring is full, only the first index samples have been written.
    const uint64_t n = throughput.full ? throughput.samples.size() : throughput.index;
    if (n == 0) {
        return 0;
    }
    const double mean = throughput.sum / static_cast<double>(n);
    // Converts the mean interval to a rate: 40,000 us gives 25 per second; a mean of zero or less
    // reports 0.
    return mean > 0 ? 1000000.0 / mean : 0;
}

void InferenceEngine::logAttemptedInput(const std::string& deviceId) {
    const int64_t now = steadyNowNs();
    std::lock_guard lock(inputStatsMutex);
    // A new device gets its own window of kDeviceThroughputWindowSize samples; the same timestamp
    // feeds the device and engine windows.
    auto device = perDeviceInput.try_emplace(deviceId, kDeviceThroughputWindowSize).first;
    updateState(device->second, now);
    updateState(engineInput, now);
}

bool InferenceEngine::sendInput(std::shared_ptr<InferenceInput_t> input, TensorsPtr& tensors) {
    if (state.load() != EngineState::RUNNING) {
        vekai::logRepeating(deviceIdOf(*input), "Warning! Inference Engine is not running. Rejecting input");
        return false;
    }
    if (input == nullptr || tensors == nullptr) {
        return false;
    }
    // An input without a stage or model gets an empty id, which is not in modelIndex and is
    // rejected below.
    const ModelDetails_t* model =
        input->stage != nullptr && input->stage->model != nullptr ? input->stage->model.get() : nullptr;
    const std::string modelId = model != nullptr ? model->id : std::string();
    const auto index = modelIndex.find(modelId);
    if (index == modelIndex.end()) {
        vekai_vlog_verbose("Received input for model not in runtime: %s\n", modelId.c_str());
        return false;
    }
    int slot = -1;
    // Compare-exchange from 0 (free) to 1 (claimed) lets only one sender take a slot even when
    // several send at once; the scan takes the lowest free slot.
    for (int i = 0; i < kSlotCount; ++i) {
        uint8_t expected = 0;
        if (slotState[i].compare_exchange_strong(expected, 1)) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        vekai::logRepeating(deviceIdOf(*input), "Error! No available input slot.");
        return false;
    }
    vekai_vlog_verbose("Enqueued input for model %s with ID %d\n", model->name.c_str(), slot);
    const std::string deviceId = deviceIdOf(*input);
    slots[slot] = std::move(input);
    // State 2 marks the slot as holding a request; only now may deliverOutput take it.
    slotState[slot].store(2);
    // The slot number travels with the tensors and returns as the output's id, which is how
    // deliverOutput finds the request.
    tensors->id = slot;
    // Counted before the runtime can answer, so that the output side never sees a negative count.
    inFlight.fetch_add(1);
    // On failure the count, slot and request are undone and the tensor set stays with the caller.
    if (runtime->enqueueInput(index->second, tensors.get()) != 0) {
        inFlight.fetch_sub(1);
        vekai::logRepeating(deviceId,
                            std::string("Warning: Failed to send input to runtime: ") + runtime->getError());
        slots[slot].reset();
        slotState[slot].store(0);
        return false;
    }
    (void)tensors.release();
    return true;
}

void InferenceEngine::fillRates(InferenceOutput_t& output, const std::string& deviceId) {
    const auto now = std::chrono::steady_clock::now();
    const auto last = lastThroughputReport.find(deviceId);
    // Rates are attached at most once per second per device; other results for that device go
    // without rates.
    if (last != lastThroughputReport.end() && now - last->second < std::chrono::seconds(1)) {
        return;
    }
    // lastThroughputReport is used only from deliverOutput on the output thread, so it is not
    // guarded by a mutex.
    lastThroughputReport[deviceId] = now;
    {
        std::lock_guard lock(outputStatsMutex);
        // at() finds this device because deliverOutput created its entry just before calling here.
        output.deviceOutputFps = getFPS(perDeviceOutput.at(deviceId));
        output.engineOutputFps = getFPS(engineOutput);
    }
    {
        std::lock_guard lock(inputStatsMutex);
        const auto device = perDeviceInput.find(deviceId);
        // A device with outputs but no logged attempt reports an input rate of 0.
        output.deviceInputFps = device != perDeviceInput.end() ? getFPS(device->second) : 0;
        output.engineInputFps = getFPS(engineInput);
    }
    output.hasThroughput = true;
}

void InferenceEngine::outputLoop(std::stop_token stopToken) {
    while (!stopToken.stop_requested()) {
        const EngineState current = state.load();
        if (current != EngineState::RUNNING) {
            vekai_vlog("Inference Engine state is %d, breaking output loop.\n", static_cast<int>(current));
            return;
        }
        int model = -1;
        Tensors* raw = nullptr;
        // Waits up to kOutputTimeoutMs; a timeout loops back to check the stop token and state, so
        // stopping waits about one second at most.
        const int status = runtime->retrieveOutput(&model, &raw, kOutputTimeoutMs);
        TensorsPtr tensors(raw);
        if (status == VEK_RUNTIME_TIMEOUT) {
            continue;
        }
        if (status != 0) {
            const std::string error = runtime->getError();
            vekai_vlog("Warning! Runtime gave error: %s\n", error.c_str());
            // Without this output loop no result ever comes back: refuse inputs and tell the user,
            // instead of filling every slot in silence.
            EngineState running = EngineState::RUNNING;
            // Compare-exchange so a stop already under way keeps STOPPING and posts no failure
            // notice.
            if (state.compare_exchange_strong(running, EngineState::FAILED)) {
                messagingManager.addMessage(kRuntimeInitFailedMessage,
                                            "The AI runtime stopped delivering results: " + error,
                                            MESSAGE_TYPE::WARNING);
            }
            return;
        }
        if (tensors == nullptr) {
            vekai_vlog("Warning! Runtime reported an output but delivered no tensors\n");
            continue;
        }
        try {
            deliverOutput(std::move(tensors));
        } catch (const std::exception& error) {
            // This thread is the only way results come back; one result lost must not end it.
            vekai_vlog("Error! Result dropped: %s\n", error.what());
        }
    }
}

void InferenceEngine::deliverOutput(TensorsPtr tensors) {
    const int32_t id = tensors->id;
    // An id outside 0 to kSlotCount-1 cannot name a slot and is dropped.
    if (id < 0 || id >= kSlotCount) {
        vekai_vlog("Error! Output tensor ID %d out of range\n", id);
        return;
    }
    // Only a slot holding a request is released: a claimed slot is still being filled by sendInput.
    if (slotState[id].load() != 2) {
        return;
    }
    // The slot is freed before the result is processed, so sendInput may reuse it at once.
    std::shared_ptr<InferenceInput_t> request = std::move(slots[id]);
    slotState[id].store(0);
    if (request == nullptr) {
        return;
    }
    // Whatever happens to the result below, the request has left the runtime.
    struct LeftRuntime {
        InferenceEngine& engine;
        ~LeftRuntime() {
            engine.inFlight.fetch_sub(1);
            if (!engine.capacityListener) {
                return;
            }
            try {
                engine.capacityListener();
            } catch (const std::exception& error) {
                vekai_vlog("Error! Admitting waiting frames failed: %s\n", error.what());
            }
        }
    } leftRuntime{*this};
    const std::string deviceId = deviceIdOf(*request);
    {
        const int64_t now = steadyNowNs();
        std::lock_guard lock(outputStatsMutex);
        auto device = perDeviceOutput.try_emplace(deviceId, kDeviceThroughputWindowSize).first;
        updateState(device->second, now);
        updateState(engineOutput, now);
    }
    widen_half_tensors(tensors.get());
    InferenceOutput_t output;
    output.input = std::move(request);
    output.tensors = std::move(tensors);
    fillRates(output, deviceId);
    // A full queue drops the result; leftRuntime still counts the request out.
    if (!outputQueue.push(std::move(output))) {
        vekai_vlog("Warning! Output processing queue is full!\n");
    }
}

void InferenceEngine::stopRuntime() {
    // STOPPING first makes sendInput refuse and outputLoop leave its loop.
    state.store(EngineState::STOPPING);
    vekai_vlog("Stopping runtime\n");
    if (outputThread.joinable()) {
        outputThread.request_stop();
        // Joined before cleanup, so no retrieveOutput call runs against a cleaned-up runtime.
        outputThread.join();
    }
    if (runtime != nullptr && runtime->cleanup() != 0) {
        vekai_vlog("Warning! Runtime cleanup failed: %s\n", runtime->getError());
    }
    // Requests still inside the runtime get no output now, so their slots and the in-flight count
    // are reset here.
    for (int i = 0; i < kSlotCount; ++i) {
        slots[i].reset();
        slotState[i].store(0);
    }
    inFlight.store(0);
    for (const std::string& path : decryptedCopies) {
        std::error_code error;
        // Removal errors are ignored, and the list is cleared either way.
        fs::remove(path, error);
    }
    decryptedCopies.clear();
}
