// The "Generic CPU" runtime library: ONNX models on ONNX Runtime, requests taken from any number of
// threads into a bounded queue that a pool of workers serves, outputs handed back in completion order.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "last_error.h"
#include "onnx_model.h"
#include "ort_api.h"
#include "runtime_options.h"
#include "tensor_set.h"
#include "vekai_runtime_interface.h"

using vekrt::fail;

namespace {

// Each failure code is handed to fail together with a message, which runtime_get_error then
// returns; VEK_RUNTIME_OK (0) and VEK_RUNTIME_TIMEOUT (12) come from the interface header.
constexpr int kFailed = 1;
constexpr int kNotInitialised = 3;
constexpr int kBadArgument = 4;
constexpr int kQueueFull = 6;
constexpr int kInternalError = 7;

// An accepted request: the runtime owns `request` from a successful enqueue until a worker frees
// it in serve or stopWorkers frees it.
struct Job {
    int model;
    VekRuntimeTensors* request;
};

// An answer waiting for retrieve; `output` passes to the caller there, or is freed by stopWorkers
// if never retrieved.
struct Result {
    int model;
    VekRuntimeTensors* output;
    std::string error;  // why the inference failed; the output is then an empty set
};

// The queues, `held` and the two flags are read and written under `mutex`; workers pick from
// `jobs` and append to `results`, so results come out in completion order rather than enqueue
// order.
struct Runtime {
    std::mutex mutex;
    std::condition_variable jobReady;
    std::condition_variable resultReady;
    std::deque<Job> jobs;
    std::deque<Result> results;
    // Counts queued jobs, jobs being run and unretrieved results alike: enqueue increments it and
    // only retrieve decrements it. With queueCapacity 2, one job running and one result unread
    // give held 2, so the next enqueue fails with kQueueFull.
    size_t held = 0;  // requests accepted and not yet retrieved
    bool stopping = false;
    bool initialised = false;
    vekrt::RuntimeOptions options;
    vekrt::ort::EnvPtr env;
    vekrt::ort::SessionOptionsPtr sessionOptions;
    std::vector<std::unique_ptr<vekrt::OnnxModel>> models;
    std::vector<std::thread> workers;

    // A library unloaded without runtime_cleanup must not leave threads running in its unmapped code.
    ~Runtime();
};

// A function-local static, built on first use; its destructor runs when the library is unloaded.
Runtime& runtime() {
    static Runtime instance;
    return instance;
}

// Worker loop: takes one job under the lock, runs the model without it so workers infer in
// parallel, then posts the result. Once `stopping` is set it returns even if jobs remain, leaving
// them for stopWorkers to free.
void serve(Runtime& r) {
    while (true) {
        Job job{};
        {
            std::unique_lock lock(r.mutex);
            r.jobReady.wait(lock, [&] { return r.stopping || !r.jobs.empty(); });
            if (r.stopping) {
                return;
            }
            job = r.jobs.front();
            r.jobs.pop_front();
        }
        Result result{job.model, nullptr, {}};
        try {
            // run either returns an output set or returns null and sets the error text; a thrown
            // exception also leaves `output` null.
            result.output = r.models[job.model]->run(*job.request, result.error);
        } catch (const std::exception& exception) {
            result.error = exception.what();
        }
        if (result.output == nullptr) {
            // A failed inference is still answered, so that the caller can release the request.
            result.output = vekrt::allocateSet(job.request->id, 0);
        }
        // The request is freed here whether inference succeeded or not, as the runtime owns it
        // after a successful enqueue.
        vekrt::freeSet(job.request);
        {
            std::lock_guard lock(r.mutex);
            r.results.push_back(std::move(result));
        }
        // One result can satisfy only one retrieve, so one waiter is woken.
        r.resultReady.notify_one();
    }
}

// Joins the workers before touching the leftover queues, so no worker can still be popping a job
// or pushing a result while they are freed.
void stopWorkers(Runtime& r) {
    {
        std::lock_guard lock(r.mutex);
        r.stopping = true;
    }
    r.jobReady.notify_all();
    for (std::thread& worker : r.workers) {
        worker.join();
    }
    r.workers.clear();
    std::lock_guard lock(r.mutex);
    for (Job& job : r.jobs) {
        vekrt::freeSet(job.request);
    }
    for (Result& result : r.results) {
        vekrt::freeSet(result.output);
    }
    r.jobs.clear();
    r.results.clear();
    // With both queues emptied nothing is held any more, so a later initialise starts with the
    // full capacity.
    r.held = 0;
}

Runtime::~Runtime() {
    stopWorkers(*this);
}

// Each ONNX Runtime setup step runs only if the previous one left `error` empty; the holders take
// ownership at once, so an early return releases whatever was created. Runtime state is only
// changed and workers started after every step has succeeded.
int initialise(Runtime& r, const Config& config) {
    if (r.initialised) {
        return fail(kFailed, "runtime is already initialised");
    }
    const OrtApi* api = vekrt::ort::api();
    if (api == nullptr) {
        return fail(kFailed, "ONNX Runtime does not offer API version " + std::to_string(ORT_API_VERSION));
    }
    std::string error;
    const auto options = vekrt::parseRuntimeOptions(config, std::thread::hardware_concurrency(), error);
    if (!options) {
        return fail(kBadArgument, error);
    }
    OrtEnv* env = nullptr;
    error = vekrt::ort::takeError(api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "vek_cpu_runtime", &env));
    vekrt::ort::EnvPtr envHolder(env);
    OrtSessionOptions* sessionOptions = nullptr;
    if (error.empty()) {
        error = vekrt::ort::takeError(api->CreateSessionOptions(&sessionOptions));
    }
    vekrt::ort::SessionOptionsPtr sessionOptionsHolder(sessionOptions);
    if (error.empty()) {
        error = vekrt::ort::takeError(api->SetIntraOpNumThreads(sessionOptions, options->intraOpThreads));
    }
    if (error.empty()) {
        error = vekrt::ort::takeError(api->SetInterOpNumThreads(sessionOptions, 1));
    }
    if (error.empty()) {
        error = vekrt::ort::takeError(api->SetSessionGraphOptimizationLevel(sessionOptions, ORT_ENABLE_ALL));
    }
    if (!error.empty()) {
        return fail(kFailed, "cannot set up ONNX Runtime: " + error);
    }
    r.options = *options;
    r.env = std::move(envHolder);
    r.sessionOptions = std::move(sessionOptionsHolder);
    // Cleared because a cleanup leaves it true; without this, workers started after a
    // re-initialise would exit at once.
    r.stopping = false;
    for (int i = 0; i < r.options.workers; ++i) {
        r.workers.emplace_back(serve, std::ref(r));
    }
    r.initialised = true;
    return VEK_RUNTIME_OK;
}

// Models are collected in a local vector and installed only when all of them load, so a failure
// part way leaves the previously loaded models in place.
int loadModels(Runtime& r, int count, const ModelConfig* configs) {
    if (!r.initialised) {
        return fail(kNotInitialised, "runtime is not initialised");
    }
    if (count < 0 || (count > 0 && configs == nullptr)) {
        return fail(kBadArgument, "invalid model list");
    }
    std::vector<std::unique_ptr<vekrt::OnnxModel>> loaded;
    for (int i = 0; i < count; ++i) {
        if (configs[i].path == nullptr) {
            return fail(kBadArgument, "model " + std::to_string(i) + " has no path");
        }
        std::string error;
        auto model = vekrt::OnnxModel::load(*r.env, *r.sessionOptions, configs[i].path, error);
        if (model == nullptr) {
            // Adds a hint when ONNX Runtime reports an operator it does not know.
            if (error.find("is not a registered function/op") != std::string::npos) {
                error +=
                    " (an operator ONNX Runtime on the CPU does not have, such as an accelerator's plug-in: "
                    "export the model without it, or run it on a runtime that has it)";
            }
            return fail(kFailed, std::string("cannot load model ") + configs[i].path + ": " + error);
        }
        loaded.push_back(std::move(model));
    }
    r.models = std::move(loaded);
    return VEK_RUNTIME_OK;
}

// On every failing return the caller still owns `input`; only after the push does the runtime own
// it.
int enqueue(Runtime& r, int model, VekRuntimeTensors* input) {
    if (input == nullptr) {
        return fail(kBadArgument, "no input");
    }
    std::unique_lock lock(r.mutex);
    if (!r.initialised) {
        return fail(kNotInitialised, "runtime is not initialised");
    }
    if (model < 0 || model >= static_cast<int>(r.models.size())) {
        return fail(kBadArgument, "no model with index " + std::to_string(model));
    }
    if (r.held >= static_cast<size_t>(r.options.queueCapacity)) {
        return fail(kQueueFull,
                    "runtime queue is full (" + std::to_string(r.options.queueCapacity) + " requests)");
    }
    // Validation runs without the lock so it does not block other callers; capacity is therefore
    // checked again afterwards, since other threads may have filled the queue in the meantime.
    lock.unlock();
    const std::string problem = r.models[model]->validate(*input);
    if (!problem.empty()) {
        return fail(kBadArgument, problem);
    }
    lock.lock();
    if (r.held >= static_cast<size_t>(r.options.queueCapacity)) {
        return fail(kQueueFull,
                    "runtime queue is full (" + std::to_string(r.options.queueCapacity) + " requests)");
    }
    r.jobs.push_back({model, input});
    ++r.held;
    lock.unlock();
    r.jobReady.notify_one();
    return VEK_RUNTIME_OK;
}

// A negative timeout is treated as 0, so the call polls once; the predicate form returns at once
// when a result is already queued.
int retrieve(Runtime& r, int* model, VekRuntimeTensors** output, int timeoutMs) {
    if (model == nullptr || output == nullptr) {
        return fail(kBadArgument, "null output argument");
    }
    std::unique_lock lock(r.mutex);
    if (!r.initialised) {
        return fail(kNotInitialised, "runtime is not initialised");
    }
    if (!r.resultReady.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                                [&] { return !r.results.empty(); })) {
        return VEK_RUNTIME_TIMEOUT;
    }
    Result result = std::move(r.results.front());
    r.results.pop_front();
    // Freeing this slot lets one more enqueue through even while other jobs are still running.
    --r.held;
    lock.unlock();
    // A failed inference still returns VEK_RUNTIME_OK with an empty set carrying the request id;
    // the error text is only left for runtime_get_error.
    if (!result.error.empty()) {
        fail(kFailed, "inference failed: " + result.error);
    }
    *model = result.model;
    *output = result.output;
    return VEK_RUNTIME_OK;
}

// Builds a new set with one data-less entry per input, followed by one per output, in the model's
// own order; on success the caller owns `*io`.
int describeModel(Runtime& r, int model, VekRuntimeTensors** io, int* inputCount) {
    if (io == nullptr || inputCount == nullptr) {
        return fail(kBadArgument, "nowhere to put the description");
    }
    std::unique_lock lock(r.mutex);
    if (!r.initialised) {
        return fail(kNotInitialised, "runtime is not initialised");
    }
    if (model < 0 || static_cast<size_t>(model) >= r.models.size()) {
        return fail(kBadArgument, "no model " + std::to_string(model));
    }
    const vekrt::OnnxModel& loaded = *r.models[static_cast<size_t>(model)];
    const auto& inputs = loaded.inputs();
    const auto& outputs = loaded.outputs();
    VekRuntimeTensors* set = vekrt::allocateSet(0, static_cast<int32_t>(inputs.size() + outputs.size()));
    if (set == nullptr) {
        return fail(kFailed, "out of memory");
    }
    int32_t next = 0;
    for (const auto* list : {&inputs, &outputs}) {
        for (const vekrt::TensorDescription& tensor : *list) {
            if (!vekrt::fillEntry(set->tensors[next++], tensor.name, tensor.type, tensor.shape, nullptr, 0)) {
                // On a failed entry the whole set is freed, so the caller never receives a partly
                // filled description.
                vekrt::freeSet(set);
                return fail(kFailed, "out of memory");
            }
        }
    }
    *io = set;
    *inputCount = static_cast<int>(inputs.size());
    return VEK_RUNTIME_OK;
}

// Workers are stopped before the models and ONNX Runtime objects are released, so no inference is
// left running on a destroyed session. It can be called when the runtime is not initialised.
int cleanup(Runtime& r) {
    stopWorkers(r);
    r.models.clear();
    r.sessionOptions.reset();
    r.env.reset();
    r.initialised = false;
    return VEK_RUNTIME_OK;
}

// Nothing may escape into the caller, which may not be C++ at all.
template <typename Body>
int guarded(Body body) {
    try {
        return body();
    } catch (const std::exception& exception) {
        return fail(kInternalError, std::string("internal error: ") + exception.what());
    } catch (...) {
        // Also catches throws that are not std::exception, so every error crosses the C boundary
        // as a status code.
        return fail(kInternalError, "internal error");
    }
}

}  // namespace

extern "C" {

int runtime_init(Config config) {
    return guarded([&] { return initialise(runtime(), config); });
}

int runtime_load_models(int count, ModelConfig* models) {
    return guarded([&] { return loadModels(runtime(), count, models); });
}

int runtime_enqueue_input(int model, VekRuntimeTensors* input) {
    return guarded([&] { return enqueue(runtime(), model, input); });
}

int runtime_retrieve_output(int* model, VekRuntimeTensors** output, int timeout_ms) {
    return guarded([&] { return retrieve(runtime(), model, output, timeout_ms); });
}

int runtime_get_model_io(int model, VekRuntimeTensors** io, int* input_count) {
    return guarded([&] { return describeModel(runtime(), model, io, input_count); });
}

int runtime_cleanup(void) {
    return guarded([&] { return cleanup(runtime()); });
}

const char* runtime_get_error(void) {
    return vekrt::lastError();
}

const char* runtime_get_version(void) {
    return "1.0.0 (ONNX Runtime 1.29.0)";
}

const char* runtime_get_name(void) {
    return "Generic CPU";
}

const char* runtime_get_info(void) {
    return "ONNX models (application/x-onnx) on the CPU with ONNX Runtime";
}
}
