/*
 * Exercises the packaged CPU runtime plugin through VekaiRuntime. The suite unpacks the package
 * once into a scratch folder, and each test then loads a fresh VekaiRuntime from that folder.
 * Small helpers wrap the plugin's C-style calls, which the tests use in the order init, then
 * loadModels, then enqueueInput, then retrieveOutput. A Tensors set passes to the runtime only
 * when enqueueInput returns 0; on any refusal the caller still owns it and frees it. The tests
 * cover naming, output order and shapes, model description, request validation, failures, queue
 * capacity, cleanup and re-initialisation, process exit and concurrent use.
 */
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvane/vekai_runtime.h"
#include "runtime_test_support.h"

namespace fs = std::filesystem;
using runtimetest::floatValues;
using runtimetest::ScratchDir;

namespace {

// The status retrieveOutput gives when nothing arrived within its timeout; tests compare against
// this build-time define rather than a literal.
constexpr int kTimeout = VEK_RUNTIME_TIMEOUT;

// The CPU runtime as its package installs it: unpacked into a folder of its own, loaded through the
// plugin's loader, fresh for every test.
class CpuRuntimeTest : public ::testing::Test {
protected:
    // The package path and target folder are wrapped in single quotes for the shell, and a
    // non-zero tar exit stops the suite's setup before any test uses the folder.
    static void SetUpTestSuite() {
        packageDir = std::make_unique<ScratchDir>();
        const std::string command =
            "tar -xzf '" + std::string(VEK_CPU_RUNTIME_PACKAGE) + "' -C '" + packageDir->path.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
        runtimetest::keepLoaded(packageDir->path / "libonnxruntime.so.1");
    }
    // Destroying the ScratchDir removes the unpacked package once every test in the suite has run.
    static void TearDownTestSuite() { packageDir.reset(); }

    // If the suite's unpack failed, this assertion stops the test before a runtime is built from a
    // folder that lacks the libraries.
    void SetUp() override {
        ASSERT_TRUE(fs::exists(packageDir->path / "libonnxruntime.so.1"));
        runtime = std::make_unique<VekaiRuntime>((packageDir->path / "libRuntimeLibrary.so").string());
        ASSERT_TRUE(runtime->isLoaded());
    }
    // runtime is still null when SetUp stopped before constructing it, so cleanup is only called
    // on a runtime that exists; it runs whether or not the test initialised it.
    void TearDown() override {
        if (runtime != nullptr) {
            runtime->cleanup();
        }
    }

    // keys and values hold c_str pointers into args, so all three vectors must stay alive until
    // runtime->init returns, which they do because the call is made inside this function; with no
    // arguments count is 0.
    int init(std::vector<std::pair<std::string, std::string>> args = {}) {
        std::vector<const char*> keys;
        std::vector<const char*> values;
        for (const auto& [key, value] : args) {
            keys.push_back(key.c_str());
            values.push_back(value.c_str());
        }
        Config config{};
        config.count = static_cast<int32_t>(args.size());
        config.keys = keys.data();
        config.values = values.data();
        return runtime->init(config);
    }

    // Returns the loadModels status; each model's index is its position in names, so
    // load({"dynamic.onnx", "add_mul.onnx"}) makes add_mul model 1, while a name starting with '/'
    // is used as given instead of being joined to VEK_TEST_MODELS_DIR.
    int load(std::vector<std::string> names) {
        std::vector<std::string> paths;
        for (const std::string& name : names) {
            paths.push_back(name.front() == '/' ? name : std::string(VEK_TEST_MODELS_DIR) + "/" + name);
        }
        // All paths are built before any pointer is taken, so no later push_back can move the
        // strings that configs[i].path points into.
        std::vector<ModelConfig> configs(paths.size(), ModelConfig{});
        for (size_t i = 0; i < paths.size(); ++i) {
            configs[i].path = paths[i].c_str();
        }
        return runtime->loadModels(static_cast<int>(configs.size()), configs.data());
    }

    // Builds request id with two 1x4 float tensors, a = scale*(1,2,3,4) and b = (10,20,30,40),
    // each 16 bytes; with scale 1 add_mul should give product (10,40,90,160) and sum
    // (11,22,33,44).
    static TensorsPtr addMulRequest(int32_t id, float scale) {
        TensorsPtr set = allocate_tensors(id, 2);
        const std::vector<int32_t> shape{1, 4};
        const std::vector<float> a{1 * scale, 2 * scale, 3 * scale, 4 * scale};
        const std::vector<float> b{10, 20, 30, 40};
        // Given in the opposite order to the model's declaration: inputs are bound by name.
        fill_tensor(set->tensors[0], "b", TENSOR_TYPE_FLOAT32, shape, b.data(), b.size() * sizeof(float));
        fill_tensor(set->tensors[1], "a", TENSOR_TYPE_FLOAT32, shape, a.data(), a.size() * sizeof(float));
        return set;
    }

    // Enqueues the set; on success the runtime owns it.
    int enqueue(int model, TensorsPtr& set) {
        // release happens only on success, so a refused set stays in the TensorsPtr and is freed
        // by it, which several tests check by asserting the set is still non-null.
        const int status = runtime->enqueueInput(model, set.get());
        if (status == 0) {
            (void)set.release();
        }
        return status;
    }

    // model receives the index of the model that produced the output; a timeout leaves output
    // null, so the returned TensorsPtr is empty and status, when asked for, carries the runtime's
    // code.
    TensorsPtr retrieve(int& model, int timeoutMs = 10000, int* status = nullptr) {
        Tensors* output = nullptr;
        const int result = runtime->retrieveOutput(&model, &output, timeoutMs);
        if (status != nullptr) {
            *status = result;
        }
        return TensorsPtr(output);
    }

    // Owned by a static so that the death test's child, which ends in std::exit, removes it too.
    static std::unique_ptr<ScratchDir> packageDir;
    // Recreated in every SetUp and cleaned up in TearDown, so no state carries between tests.
    std::unique_ptr<VekaiRuntime> runtime;
};

// Out-of-class definition the static member needs; it starts empty until SetUpTestSuite fills it.
std::unique_ptr<ScratchDir> CpuRuntimeTest::packageDir;

// Needs no init: the name and version must be readable right after the plugin is loaded.
TEST_F(CpuRuntimeTest, NamesItselfAsTheGenericCpuRuntime) {
    EXPECT_STREQ(runtime->getName(), "Generic CPU");
    EXPECT_NE(std::string(runtime->getVersion()).find("1.29.0"), std::string::npos);
}

// Loading dynamic.onnx first puts add_mul at index 1, so the test also checks that the returned
// model index and the request id 42 survive the round trip.
TEST_F(CpuRuntimeTest, OutputsComeInDeclaredOrderWithNamesTypesShapesAndTheRequestId) {
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(load({"dynamic.onnx", "add_mul.onnx"}), 0) << runtime->getError();
    TensorsPtr request = addMulRequest(42, 1);
    ASSERT_EQ(enqueue(1, request), 0) << runtime->getError();
    int model = -1;
    int status = -1;
    TensorsPtr output = retrieve(model, 10000, &status);
    ASSERT_EQ(status, 0);
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(model, 1);
    EXPECT_EQ(output->id, 42);
    ASSERT_EQ(output->count, 2);
    const Tensor& product = output->tensors[0];
    const Tensor& sum = output->tensors[1];
    EXPECT_STREQ(product.name, "product");
    EXPECT_STREQ(sum.name, "sum");
    for (const Tensor* entry : {&product, &sum}) {
        EXPECT_EQ(entry->type, TENSOR_TYPE_FLOAT32);
        ASSERT_EQ(entry->rank, 2);
        EXPECT_EQ(entry->shape[0], 1);
        EXPECT_EQ(entry->shape[1], 4);
        // 16 bytes is the 1x4 float32 shape: 4 elements of 4 bytes each.
        EXPECT_EQ(entry->size, 16u);
    }
    EXPECT_EQ(floatValues(product), (std::vector<float>{10, 40, 90, 160}));
    EXPECT_EQ(floatValues(sum), (std::vector<float>{11, 22, 33, 44}));
}

// dynamic.onnx leaves x's first dimension open; sending 2x3 must yield an output whose first
// dimension is 2, x doubled, and the int64 n (41) returned as 42.
TEST_F(CpuRuntimeTest, OpenDimensionsTakeTheRequestShapeAndIntegerTensorsPassThrough) {
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(load({"dynamic.onnx"}), 0) << runtime->getError();
    TensorsPtr request = allocate_tensors(7, 2);
    const std::vector<float> x{1, 2, 3, 4, 5, 6};
    const int64_t n = 41;
    // 24 bytes is six float32 values and 8 bytes the single int64 below; each byte count must
    // match its shape or enqueue refuses the set.
    fill_tensor(request->tensors[0], "x", TENSOR_TYPE_FLOAT32, std::vector<int32_t>{2, 3}, x.data(), 24);
    fill_tensor(request->tensors[1], "n", TENSOR_TYPE_INT64, std::vector<int32_t>{1}, &n, 8);
    ASSERT_EQ(enqueue(0, request), 0) << runtime->getError();
    int model = -1;
    TensorsPtr output = retrieve(model);
    ASSERT_NE(output, nullptr);
    ASSERT_EQ(output->count, 2);
    EXPECT_EQ(output->tensors[0].shape[0], 2);
    EXPECT_EQ(floatValues(output->tensors[0]), (std::vector<float>{2, 4, 6, 8, 10, 12}));
    EXPECT_EQ(output->tensors[1].type, TENSOR_TYPE_INT64);
    EXPECT_EQ(*static_cast<const int64_t*>(output->tensors[1].data), 42);
}

// The optional description the plugin checks models with at load: inputs first, then outputs, each
// with its name, element type and shape, -1 where the file leaves a dimension open.
TEST_F(CpuRuntimeTest, DescribesEachLoadedModelsInputsAndOutputs) {
    // getModelIo is only used after describesModels reports that the plugin offers it.
    ASSERT_TRUE(runtime->describesModels());
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(load({"dynamic.onnx", "add_mul.onnx"}), 0) << runtime->getError();
    struct Expected {
        const char* name;
        TensorElementType type;
        std::vector<int32_t> shape;
    };
    const std::vector<Expected> addMul{{"a", TENSOR_TYPE_FLOAT32, {1, 4}},
                                       {"b", TENSOR_TYPE_FLOAT32, {1, 4}},
                                       {"product", TENSOR_TYPE_FLOAT32, {1, 4}},
                                       {"sum", TENSOR_TYPE_FLOAT32, {1, 4}}};
    Tensors* raw = nullptr;
    int inputCount = -1;
    // The description is one Tensors set with inputs first and outputs after; inputCount marks the
    // split, so add_mul's 4 entries are 2 inputs and 2 outputs, each with size 0.
    ASSERT_EQ(runtime->getModelIo(1, &raw, &inputCount), 0) << runtime->getError();
    TensorsPtr description(raw);
    ASSERT_NE(description, nullptr);
    EXPECT_EQ(inputCount, 2);
    ASSERT_EQ(description->count, static_cast<int32_t>(addMul.size()));
    for (size_t i = 0; i < addMul.size(); ++i) {
        const Tensor& entry = description->tensors[i];
        EXPECT_STREQ(entry.name, addMul[i].name);
        EXPECT_EQ(entry.type, addMul[i].type) << addMul[i].name;
        EXPECT_EQ(std::vector<int32_t>(entry.shape, entry.shape + entry.rank), addMul[i].shape)
            << addMul[i].name;
        EXPECT_EQ(entry.size, 0u);
    }

    ASSERT_EQ(runtime->getModelIo(0, &raw, &inputCount), 0) << runtime->getError();
    // reset frees the add_mul description before taking ownership of dynamic.onnx's.
    description.reset(raw);
    ASSERT_GE(description->count, 1);
    EXPECT_STREQ(description->tensors[0].name, "x");
    EXPECT_EQ(description->tensors[0].shape[0], -1) << "the open dimension of dynamic.onnx";

    // With two models loaded, index 2 is out of range, and the error text names the index asked
    // for.
    EXPECT_NE(runtime->getModelIo(2, &raw, &inputCount), 0);
    EXPECT_NE(std::string(runtime->getError()).find("no model 2"), std::string::npos);
}

// One mismatched tensor placed where input "a" should be: tensorName, type, shape and bytes
// describe it, and complaint is the text expected inside getError.
struct BadRequest {
    const char* name;
    const char* tensorName;
    TensorElementType type;
    std::vector<int32_t> shape;
    uint64_t bytes;
    const char* complaint;
};

// Lets googletest print the case's name instead of dumping the struct's bytes.
void PrintTo(const BadRequest& c, std::ostream* out) {
    *out << c.name;
}

class CpuRuntimeRequestTest : public CpuRuntimeTest, public ::testing::WithParamInterface<BadRequest> {};

// Tensor 1 is always a valid "b", so only the case's tensor can cause the refusal; the set must
// stay with the caller, and the 50 ms retrieve shows that nothing reached the output side.
TEST_P(CpuRuntimeRequestTest, RequestThatDoesNotFitTheModelIsRefusedAndStaysWithTheCaller) {
    const BadRequest& c = GetParam();
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(load({"add_mul.onnx"}), 0);
    TensorsPtr request = allocate_tensors(1, 2);
    const std::vector<uint8_t> data(c.bytes, 0);
    const std::vector<float> b(4, 1.0f);
    fill_tensor(request->tensors[0], c.tensorName, c.type, c.shape, data.data(), data.size());
    fill_tensor(request->tensors[1], "b", TENSOR_TYPE_FLOAT32, std::vector<int32_t>{1, 4}, b.data(), 16);
    EXPECT_NE(enqueue(0, request), 0);
    ASSERT_NE(request, nullptr);
    EXPECT_NE(std::string(runtime->getError()).find(c.complaint), std::string::npos) << runtime->getError();
    int model = -1;
    int status = -1;
    EXPECT_EQ(retrieve(model, 50, &status), nullptr);
    EXPECT_EQ(status, kTimeout);
}

// MissingInput sends "c" so that "a" is absent; WrongDimension sends 20 bytes so that its byte
// count matches its 1x5 shape and only the dimension differs; the byte cases send 12 and 20
// against the 16 that 1x4 float32 needs.
INSTANTIATE_TEST_SUITE_P(
    Mismatches, CpuRuntimeRequestTest,
    ::testing::Values(
        BadRequest{"MissingInput", "c", TENSOR_TYPE_FLOAT32, {1, 4}, 16, "input 'a' is missing"},
        BadRequest{"WrongType", "a", TENSOR_TYPE_INT32, {1, 4}, 16, "input 'a' has element type 6"},
        BadRequest{"WrongRank", "a", TENSOR_TYPE_FLOAT32, {4}, 16, "input 'a' has rank 1"},
        BadRequest{"WrongDimension", "a", TENSOR_TYPE_FLOAT32, {1, 5}, 20, "input 'a' has dimension 1 of 5"},
        BadRequest{
            "TooFewBytes", "a", TENSOR_TYPE_FLOAT32, {1, 4}, 12, "carries 12 bytes, its shape needs 16"},
        BadRequest{
            "TooManyBytes", "a", TENSOR_TYPE_FLOAT32, {1, 4}, 20, "carries 20 bytes, its shape needs 16"}),
    [](const auto& info) { return std::string(info.param.name); });

// two_rows.onnx accepts the 4-element x, reshaping it to 2x2, but its inference fails on the
// 3-element one; that request is still answered with status 0, its id 5 and an empty set, and the
// next request still succeeds.
TEST_F(CpuRuntimeTest, FailedInferenceIsStillAnsweredWithAnEmptySetAndAReason) {
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(load({"two_rows.onnx"}), 0) << runtime->getError();
    TensorsPtr odd = runtimetest::floatSet(5, "x", {3}, {1, 2, 3});
    ASSERT_EQ(enqueue(0, odd), 0) << runtime->getError();
    int model = -1;
    int status = -1;
    TensorsPtr output = retrieve(model, 10000, &status);
    ASSERT_EQ(status, 0);
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->id, 5);
    EXPECT_EQ(output->count, 0);
    EXPECT_NE(std::string(runtime->getError()).find("inference failed"), std::string::npos);

    TensorsPtr even = runtimetest::floatSet(6, "x", {4}, {1, 2, 3, 4});
    ASSERT_EQ(enqueue(0, even), 0);
    output = retrieve(model);
    ASSERT_NE(output, nullptr);
    ASSERT_EQ(output->count, 1);
    EXPECT_EQ(output->tensors[0].shape[0], 2);
    EXPECT_EQ(output->tensors[0].shape[1], 2);
}

// With nothing enqueued, a 20 ms retrieve must return no set and the timeout status rather than
// block.
TEST_F(CpuRuntimeTest, RetrieveWithNothingPendingTimesOut) {
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(load({"add_mul.onnx"}), 0);
    int model = -1;
    int status = -1;
    EXPECT_EQ(retrieve(model, 20, &status), nullptr);
    EXPECT_EQ(status, kTimeout);
}

// A file with the right extension but no model inside, and a path that does not exist, both fail
// to load, and each error text names the file.
TEST_F(CpuRuntimeTest, FileThatIsNotOnnxFailsToLoadWithAnErrorText) {
    ScratchDir dir;
    runtimetest::writeText(dir.path / "model.onnx", "this is not a model\n");
    ASSERT_EQ(init(), 0);
    EXPECT_NE(load({(dir.path / "model.onnx").string()}), 0);
    const std::string error = runtime->getError();
    EXPECT_NE(error.find("cannot load model " + (dir.path / "model.onnx").string()), std::string::npos)
        << error;
    EXPECT_NE(load({(dir.path / "absent.onnx").string()}), 0);
    EXPECT_NE(std::string(runtime->getError()).find("absent.onnx"), std::string::npos);
}

// Each refused init leaves the runtime uninitialised so the next one may be tried; unknown keys
// such as "colour" are ignored, and once init succeeds a second init without cleanup is refused.
TEST_F(CpuRuntimeTest, InvalidArgumentsFailInitialisationAndUnknownOnesAreIgnored) {
    EXPECT_NE(init({{"workers", "0"}}), 0);
    EXPECT_NE(std::string(runtime->getError()).find("'workers' must be an integer"), std::string::npos);
    EXPECT_NE(init({{"intra_op_threads", "two"}}), 0);
    EXPECT_NE(init({{"queue_capacity", "-3"}}), 0);
    EXPECT_EQ(init({{"colour", "blue"}, {"workers", "2"}}), 0) << runtime->getError();
    EXPECT_NE(init(), 0) << "a second initialisation without cleanup";
}

// The same request is reused throughout, which works only because every refused enqueue leaves it
// with the caller; with one model loaded, indices 1 and -1 are both unknown.
TEST_F(CpuRuntimeTest, CallsBeforeInitialisationOrWithUnknownModelsFail) {
    TensorsPtr request = addMulRequest(1, 1);
    EXPECT_NE(enqueue(0, request), 0);
    EXPECT_NE(load({"add_mul.onnx"}), 0);
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(load({"add_mul.onnx"}), 0);
    EXPECT_NE(enqueue(1, request), 0);
    EXPECT_NE(enqueue(-1, request), 0);
    EXPECT_NE(std::string(runtime->getError()).find("no model with index -1"), std::string::npos);
    ASSERT_NE(request, nullptr);
}

// Capacity 2 with a single worker: the third request is refused until one output has been
// retrieved, so the test expects a request to count against capacity until its output is taken.
TEST_F(CpuRuntimeTest, QueueRefusesRequestsBeyondItsCapacityUntilOutputsAreTaken) {
    ASSERT_EQ(init({{"queue_capacity", "2"}, {"workers", "1"}}), 0);
    ASSERT_EQ(load({"add_mul.onnx"}), 0);
    TensorsPtr first = addMulRequest(1, 1);
    TensorsPtr second = addMulRequest(2, 1);
    TensorsPtr third = addMulRequest(3, 1);
    ASSERT_EQ(enqueue(0, first), 0);
    ASSERT_EQ(enqueue(0, second), 0);
    EXPECT_NE(enqueue(0, third), 0);
    EXPECT_NE(std::string(runtime->getError()).find("queue is full"), std::string::npos);
    int model = -1;
    ASSERT_NE(retrieve(model), nullptr);
    EXPECT_EQ(enqueue(0, third), 0);
}

// The five requests are still pending when cleanup runs; after re-initialising, a 50 ms retrieve
// must find none of them, and request 9 with scale 2 must give a sum of (2,4,6,8)+(10,20,30,40) =
// (12,24,36,48).
TEST_F(CpuRuntimeTest, CleanupDropsPendingWorkAndASecondInitialisationWorks) {
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(load({"add_mul.onnx"}), 0);
    for (int i = 0; i < 5; ++i) {
        TensorsPtr request = addMulRequest(i, 1);
        ASSERT_EQ(enqueue(0, request), 0);
    }
    EXPECT_EQ(runtime->cleanup(), 0);
    ASSERT_EQ(init({{"workers", "2"}}), 0) << runtime->getError();
    ASSERT_EQ(load({"add_mul.onnx"}), 0);
    int model = -1;
    int status = -1;
    EXPECT_EQ(retrieve(model, 50, &status), nullptr) << "outputs of the earlier run must be gone";
    EXPECT_EQ(status, kTimeout);
    TensorsPtr request = addMulRequest(9, 2);
    ASSERT_EQ(enqueue(0, request), 0);
    TensorsPtr output = retrieve(model);
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->id, 9);
    EXPECT_EQ(floatValues(output->tensors[1]), (std::vector<float>{12, 24, 36, 48}));
}

// The threadsafe style runs the death-test child as a fresh run of the test binary rather than a
// plain fork of a process whose runtime threads may be running.
TEST_F(CpuRuntimeTest, ProcessEndingWithoutCleanupExitsNormally) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            VekaiRuntime started((packageDir->path / "libRuntimeLibrary.so").string());
            Config config{};
            if (started.init(config) != 0) {
                // _Exit with 3 keeps an init failure apart from a failure at exit time, which is
                // what the test is about, since the child otherwise leaves through std::exit
                // without calling cleanup.
                std::_Exit(3);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// 8 senders of 40 requests give ids 0 to 319, and request id i uses scale i; capacity 1024 exceeds
// the 320 requests, so none should be refused while one thread retrieves.
TEST_F(CpuRuntimeTest, ManyThreadsEnqueueWhileOneRetrievesEveryOutput) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 40;
    ASSERT_EQ(init({{"workers", "3"}, {"intra_op_threads", "1"}, {"queue_capacity", "1024"}}), 0);
    ASSERT_EQ(load({"add_mul.onnx"}), 0);
    std::vector<int> seen(kThreads * kPerThread, 0);
    std::atomic<int> mismatches{0};
    std::thread retriever([&] {
        // received grows only for a valid output; on a bad status or id the thread counts a
        // mismatch and returns rather than waiting out the remaining timeouts, so the join below
        // ends.
        for (int received = 0; received < kThreads * kPerThread;) {
            int model = -1;
            int status = -1;
            TensorsPtr output = retrieve(model, 10000, &status);
            if (status != 0 || output == nullptr || output->id < 0 || output->id >= kThreads * kPerThread) {
                mismatches.fetch_add(1);
                return;
            }
            // Request id i carried a = (1..4) * i.
            const std::vector<float> product = floatValues(output->tensors[0]);
            if (product != std::vector<float>{10.0f * output->id, 40.0f * output->id, 90.0f * output->id,
                                              160.0f * output->id}) {
                mismatches.fetch_add(1);
            }
            // Each id should be counted exactly once; a duplicate or missing output shows up in
            // the final check.
            ++seen[output->id];
            ++received;
        }
    });
    std::vector<std::thread> senders;
    std::atomic<int> refused{0};
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const int id = t * kPerThread + i;
                TensorsPtr request = addMulRequest(id, static_cast<float>(id));
                // Senders call enqueueInput directly and release the set only when it was
                // accepted, so a refused set is freed with request and counted.
                if (runtime->enqueueInput(0, request.get()) == 0) {
                    (void)request.release();
                } else {
                    refused.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& sender : senders) {
        sender.join();
    }
    // Joined after the senders; the retriever ends once all 320 outputs arrived or at its first
    // failure.
    retriever.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(mismatches.load(), 0);
    for (int count : seen) {
        EXPECT_EQ(count, 1);
    }
}

}  // namespace
