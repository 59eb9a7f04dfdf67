// External processors declared in the configuration files, started as real programs over the
// shared-memory channel and TCP, asked per frame, and shut down; and the request/answer pairing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "../ipc/ipc_test_support.h"
#include "../postprocessing/postprocessing_test_support.h"
#include "corvane/external/vekai_external_dispatch.h"
#include "corvane/vekai_external_process.h"
#include "corvane/vekai_postprocessor.h"
#include "corvane/vekai_preprocessor.h"
#include "corvane/vekai_video_frame.h"
#include "vekai_utilities/external_processor_utilities.h"

namespace vekai {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ipc_test::LogCapture;
using ipc_test::TempDir;

// Creates the parent directories first, so a configuration file can be written under
// preprocessors/ or postprocessors/ of a fresh temporary root. The unnamed stream is closed at the
// end of the statement, so the text is on disk before the next call reads it.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Builds one configuration entry whose Command is the test program; EXTERNAL_TEST_PROCESSOR is a
// string literal joined at compile time. `extra` must start with a comma: entry("x", R"(,
// "TimeoutMs": 50)") gives {"Name": "x", "Command": "<program>", "TimeoutMs": 50}.
std::string entry(const std::string& name, const std::string& extra = "") {
    return R"({"Name": ")" + name + R"(", "Command": ")" EXTERNAL_TEST_PROCESSOR R"(")" + extra + "}";
}

// Wraps the bytes of interleaved three-channel float pixels in a frame. The height comes from the
// count, so six values at width 2 make a 2x1 frame and three values at width 1 a 1x1 frame.
std::shared_ptr<VideoFrame> frameOf(const std::vector<float>& values, uint64_t width) {
    return std::make_shared<VideoFrame>(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(values.data()),
                                 values.size() * sizeof(float)),
        width, values.size() / 3 / width, ImageOrder::Interleaved);
}

// Reads the bytes back as floats; trailing bytes that do not fill a whole float are left out.
std::vector<float> floatsOf(std::span<const uint8_t> bytes) {
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

// Makes a set holding one FLOAT32 tensor named "scores" of shape [1, n]. For three values that is
// [1, 3] and 12 bytes, the form the refusal lines further down compare answers against.
TensorsPtr scores(std::vector<float> values) {
    TensorsPtr set = allocate_tensors(1, 1);
    const int32_t shape[2] = {1, int32_t(values.size())};
    fill_tensor(set->tensors[0], "scores", TENSOR_TYPE_FLOAT32, shape, values.data(),
                values.size() * sizeof(float));
    return set;
}

// The device every request and frame is sent for; its id is also the key for reading tracks back
// from the tracker.
const DeviceAgentDetails_t kDevice{"dev-7", "Dock"};

// The request keeps only the address of `stage`, so the stage must outlive the request. The
// timestamp tells apart requests sent on the same stage.
InferenceInput_t requestOn(const pipeline_stage_parameters_t& stage, int64_t timestampUs) {
    InferenceInput_t request;
    request.timestampUs = timestampUs;
    request.stage = &stage;
    request.details = std::make_shared<DeviceAgentDetails_t>(kDevice);
    return request;
}

// Keys stand for one pending request each. Answers given in reverse order must still reach their
// own futures, and an answer for a key nobody waits on is ignored.
TEST(PendingResponses, AnswersGoToTheirKeyAndLateOrReplacedRequestsAreHandled) {
    Utils::PendingResponseRegistry registry;
    auto first = registry.registerRequest("a|1");
    auto second = registry.registerRequest("a|2");
    registry.fulfill("a|2", {2});
    registry.fulfill("a|1", {1});
    EXPECT_EQ(first.answer.get(), std::vector<uint8_t>{1});
    EXPECT_EQ(second.answer.get(), std::vector<uint8_t>{2});
    registry.fulfill("a|1", {9});  // nobody waits any more: dropped

    auto replaced = registry.registerRequest("b|1");
    auto replacing = registry.registerRequest("b|1");
    // Registering "b|1" a second time leaves the first waiter's promise without a value, so its
    // future throws instead of blocking.
    EXPECT_THROW(replaced.answer.get(), std::future_error);
    // The replaced waiter giving up must not withdraw the request that replaced it.
    registry.cancel("b|1", replaced.ticket);
    registry.fulfill("b|1", {3});
    EXPECT_EQ(replacing.answer.get(), std::vector<uint8_t>{3});

    // A cancelled request's future is already ready when the later answer arrives; the answer is
    // not delivered and get() throws.
    auto cancelled = registry.registerRequest("c|1");
    registry.cancel("c|1", cancelled.ticket);
    registry.fulfill("c|1", {4});
    EXPECT_EQ(cancelled.answer.wait_for(0s), std::future_status::ready);
    EXPECT_THROW(cancelled.answer.get(), std::future_error);
}

// `log` collects what the code under test prints, so tests check exact lines. `root` is the
// directory given to the initializers; preFile and postFile are where they look for configuration
// under it.
class ExternalProcessors : public ::testing::Test {
protected:
    fs::path preFile() const { return root.path() / "preprocessors" / "external_preprocessors.json"; }
    fs::path postFile() const { return root.path() / "postprocessors" / "external_postprocessors.json"; }

    LogCapture log;
    TempDir root;
};

// With no configuration files, a notice naming the expected path is logged. The image handler
// returns no frame, and the tensor step keeps the set it was given because the stage names no
// external preprocessor.
TEST_F(ExternalProcessors, WithoutConfigurationTablesStayEmptyAndHandlersKeepTheirData) {
    Preprocessor preprocessor;
    preprocessor.initializeExternalPreprocessors(root.path().string());
    PostProcessor postprocessor(root.path().string());
    postprocessor.initializeExternalPostprocessors();
    EXPECT_TRUE(preprocessor.getExternalPreprocessors().empty());
    EXPECT_TRUE(postprocessor.getExternalPostprocessors().empty());
    EXPECT_TRUE(
        log.contains("Notice: No external preprocessors configuration found at " + preFile().string()));
    EXPECT_TRUE(
        log.contains("Notice: No external postprocessors configuration found at " + postFile().string()));

    pipeline_stage_parameters_t stage;
    const auto frame = frameOf({0.1f, 0.2f, 0.3f}, 1);
    EXPECT_FALSE(preprocessor.handleImagePreprocessor(1, *frame, stage, kDevice));
    const TensorsPtr set = scores({1});
    EXPECT_EQ(preprocessor.runTensorPreprocessor(requestOn(stage, 1), set.get()).outcome,
              vekai::TensorPreprocessing::Outcome::KeepOwn);
}

// The first four preprocessor entries are each rejected: not an object, no Name, and no usable
// Command or Port. The two entries named invert collide, and the entry named double is
// tensor-scheduled.
TEST_F(ExternalProcessors, ConfigurationEntriesAreCheckedOneByOne) {
    writeFile(preFile(),
              "[1, {\"Command\": \"x\"}, {\"Name\": \"noprogram\"}, "
              "{\"Name\": \"badport\", \"Port\": \"80\"}, " +
                  entry("invert", R"(, "TimeoutMs": 2.5, "UserSettings": [{"name": "level"}])") + ", " +
                  entry("invert", R"(, "Schedule": "TENSOR")") + ", " +
                  entry("double", R"(, "Schedule": "TENSOR", "NoResponse": true, "TimeoutMs": 50)") + "]");
    writeFile(postFile(), "[" + entry("tagger", R"(, "Config": {"model": "a.bin", "level": 3},
                                 "Objects": [{"ID": "box", "Name": "Box"}, 7, {"ID": 1}],
                                 "Events": [{"ID": "e", "Name": "E"}], "ReceiveInputImage": true)") +
                              ", " + entry("double", R"(, "Schedule": "TENSOR")") + "]");
    writeFile(root.path() / "broken" / "preprocessors" / "external_preprocessors.json", "[1,]");
    writeFile(root.path() / "object" / "preprocessors" / "external_preprocessors.json", "{}");

    Preprocessor preprocessor;
    preprocessor.initializeExternalPreprocessors(root.path().string());
    const ExternalPreprocessorTable& pre = preprocessor.getExternalPreprocessors();
    ASSERT_EQ(pre.size(), 2u);
    const ExternalPreprocessor_t& invert = pre.at("invert");
    // A TimeoutMs of 2.5 is not taken, so the default of 1000 stays. UserSettings is kept as
    // compact JSON text.
    EXPECT_EQ(invert.schedule, 0);  // the first of two entries of that name stays
    EXPECT_EQ(invert.timeoutMs, 1000);
    EXPECT_EQ(invert.userSettings, R"([{"name":"level"}])");
    // The image-scheduled entry that expects answers gets a reader thread; the NoResponse tensor
    // entry gets none.
    EXPECT_TRUE(invert.readerThread.joinable());
    const ExternalPreprocessor_t& tensorPre = pre.at("double");
    EXPECT_EQ(tensorPre.schedule, 1);
    EXPECT_EQ(tensorPre.timeoutMs, 50);
    EXPECT_TRUE(tensorPre.noResponse);
    EXPECT_FALSE(tensorPre.readerThread.joinable());
    for (const char* line :
         {"Warning: Skipping non-object entry in external preprocessors array\n",
          "Warning: Skipping preprocessor with missing required fields (Name)\n",
          "Warning: Skipping preprocessor. Either 'Command' or 'Port' needs to be defined.\n",
          "Loaded and started external preprocessor: invert (command: " EXTERNAL_TEST_PROCESSOR ")\n",
          "Initialized 2 external preprocessors\n"})
        EXPECT_TRUE(log.contains(line)) << line;

    // The postprocessor numbers its schedules the other way round: the default is 1 and "TENSOR"
    // gives 0, where a tensor preprocessor is 1.
    PostProcessor postprocessor(root.path().string());
    postprocessor.initializeExternalPostprocessors();
    const ExternalPostprocessorTable& post = postprocessor.getExternalPostprocessors();
    ASSERT_EQ(post.size(), 2u);
    const ExternalPostprocessor_t& tagger = post.at("tagger");
    EXPECT_EQ(tagger.schedule, 1);
    EXPECT_TRUE(tagger.receiveInputImage);
    // The object entry 7 is dropped; {"ID": 1} is kept with an empty id, leaving two objects. The
    // numeric "level" in Config draws the non-string warning checked below.
    ASSERT_EQ(tagger.objects.size(), 2u);
    EXPECT_EQ(tagger.objects[0].name, "Box");
    EXPECT_EQ(tagger.objects[1].id, "");
    EXPECT_EQ(post.at("double").schedule, 0);
    EXPECT_TRUE(log.contains("Warning! Received non-string config argument for postprocessor: tagger\n"));
    EXPECT_TRUE(
        log.contains("Loaded and started external postprocessor: tagger (2 objects, 1 events, "
                     "command: " EXTERNAL_TEST_PROCESSOR ")\n"));

    // One Preprocessor is initialized from two roots in turn. "[1,]" fails to parse, and "{}"
    // parses but is not an array; each case logs its own error.
    Preprocessor broken;
    broken.initializeExternalPreprocessors((root.path() / "broken").string());
    EXPECT_TRUE(log.contains("Error: Failed to parse external preprocessors JSON file: "));
    broken.initializeExternalPreprocessors((root.path() / "object").string());
    EXPECT_TRUE(log.contains("Error: External preprocessors JSON root must be an array\n"));
}

TEST_F(ExternalProcessors, ProgramsOverTheChannelChangeFramesTensorsAndObjects) {
    writeFile(preFile(), "[" + entry("invert") + ", " + entry("double", R"(, "Schedule": "TENSOR")") + "]");
    writeFile(postFile(), "[" + entry("tagger") + ", " + entry("double", R"(, "Schedule": "TENSOR")") + "]");
    Preprocessor preprocessor;
    preprocessor.initializeExternalPreprocessors(root.path().string());
    PostProcessor postprocessor(root.path().string());
    postprocessor.initializeExternalPostprocessors();
    ASSERT_EQ(preprocessor.getExternalPreprocessors().size(), 2u);
    ASSERT_EQ(postprocessor.getExternalPostprocessors().size(), 2u);

    pipeline_stage_parameters_t imageStage;
    imageStage.externalPreprocessor = &preprocessor.getExternalPreprocessors().at("invert");
    // Several workers at once: each frame must come back as its own answer.
    std::vector<std::thread> workers;
    std::atomic<int> matched{0};
    // Four threads send five frames each through one program at the same time. Every frame has its
    // own id (worker*100+frame) and value, so an answer delivered to the wrong caller fails the
    // comparison. All 20 must match.
    for (int worker = 0; worker < 4; ++worker) {
        workers.emplace_back([&, worker] {
            for (int frame = 0; frame < 5; ++frame) {
                // For example, worker 2, frame 3 sends six floats of 0.23 and expects six floats
                // of 0.77 back, since the invert program returns 1 - v.
                const float value = 0.01f * float(worker * 10 + frame);
                const auto input = frameOf(std::vector<float>(6, value), 2);
                const auto output =
                    preprocessor.handleImagePreprocessor(worker * 100 + frame, *input, imageStage, kDevice);
                if (output && output->width() == 2 && output->height() == 1 &&
                    floatsOf(output->data()) == std::vector<float>(6, 1.0f - value))
                    ++matched;
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_EQ(matched.load(), 20);

    pipeline_stage_parameters_t tensorStage;
    tensorStage.externalPreprocessor = &preprocessor.getExternalPreprocessors().at("double");
    tensorStage.externalPostprocessor = &postprocessor.getExternalPostprocessors().at("double");
    // The double program multiplies each value by two, so {0.5, -1, 3} must come back as {1, -2,
    // 6} in one tensor.
    const TensorsPtr set = scores({0.5f, -1.0f, 3.0f});
    const TensorsPtr doubled =
        preprocessor.runTensorPreprocessor(requestOn(tensorStage, 5), set.get()).tensors;
    ASSERT_TRUE(doubled);
    ASSERT_EQ(doubled->count, 1);
    EXPECT_EQ(floatsOf({static_cast<const uint8_t*>(doubled->tensors[0].data), doubled->tensors[0].size}),
              (std::vector<float>{1.0f, -2.0f, 6.0f}));
    // The result's input points at tensorStage, whose postprocessor is double, so the single score
    // 2 must come back as 4.
    InferenceOutput_t result;
    result.input = std::make_shared<InferenceInput_t>(requestOn(tensorStage, 6));
    result.tensors = scores({2.0f});
    const TensorsPtr postDoubled = postprocessor.handleTensorPostprocessors(result);
    ASSERT_TRUE(postDoubled);
    EXPECT_EQ(
        floatsOf({static_cast<const uint8_t*>(postDoubled->tensors[0].data), postDoubled->tensors[0].size}),
        std::vector<float>{4.0f});

    // The objects of a real pass, tracked by the postprocessor, go to the program; what it sets on
    // them lasts in their tracks.
    StageFixture fixture(kDevice.deviceId);
    // The detection row passes through the postprocessor and tracker before the tagger program
    // sees it. The tag it sets must show on the reported object and on the tracker's record for
    // that track, and its event and best shot must belong to the same track id.
    fixture.stage.externalPostprocessor = &postprocessor.getExternalPostprocessors().at("tagger");
    const PostprocessingOutput_t output =
        runFrames(postprocessor, fixture, {pixelRow(0.1f, 0.1f, 0.2f, 0.2f, 0.9f, 0)}, 3);
    ASSERT_EQ(output.objects.count("person"), 1u);
    const VekAIObjectPtr object = output.objects.at("person").at(0);
    ASSERT_EQ(object->attributes.size(), 1u);
    EXPECT_STREQ(object->attributes[0]->name(), "tag");
    EXPECT_STREQ(object->attributes[0]->value(), "seen");
    const std::vector<VekAIObject_t> tracks = postprocessor.tracker().tracksOf(kDevice.deviceId, "person");
    ASSERT_EQ(tracks.size(), 1u);
    ASSERT_EQ(tracks[0].attributes.size(), 1u);
    EXPECT_STREQ(tracks[0].attributes[0]->value(), "seen");
    ASSERT_EQ(output.events.size(), 1u);
    EXPECT_STREQ(output.events[0]->typeId(), "test.tagged");
    ASSERT_EQ(output.bestShots.size(), 1u);
    EXPECT_EQ(output.bestShots[0].trackId, object->trackId);

    // Shutdown: every program is asked to exit and goes.
    for (const auto& [name, entry] : preprocessor.getExternalPreprocessors())
        entry.process->requestGracefulExit();
    for (const auto& [name, entry] : postprocessor.getExternalPostprocessors())
        entry.process->requestGracefulExit();
    EXPECT_TRUE(ipc_test::waitUntil(
        [&] {
            bool anyRunning = false;
            for (const auto& [name, entry] : preprocessor.getExternalPreprocessors())
                anyRunning = anyRunning || entry.process->isRunning();
            for (const auto& [name, entry] : postprocessor.getExternalPostprocessors())
                anyRunning = anyRunning || entry.process->isRunning();
            return !anyRunning;
        },
        10s));
}

// Advances by one character after each match, so overlapping matches count: "aa" occurs twice in
// "aaa".
size_t occurrences(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

// Each call makes a new model record with the same id and name. Refusal lines are said once per
// record, so a fresh record must log its first refusal again.
std::shared_ptr<ModelDetails_t> scoresModel() {
    auto model = std::make_shared<ModelDetails_t>();
    model->id = "m-7";
    model->name = "Scores";
    return model;
}

// An answer must fit the inputs the model was planned with, or the runtime would read past its data
// or misread it: one that does not is refused on every frame and said once per loaded model.
TEST_F(ExternalProcessors, TensorAnswersThatDoNotFitTheModelAreRefusedAndSaidOncePerModel) {
    using Outcome = TensorPreprocessing::Outcome;
    // Each case names a program that answers the three-score set in its own way. Any mismatch in
    // tensor name, type, shape or byte size refuses that answer.
    const struct {
        const char* program;
        const char* refusal;  // empty for an answer that fits
    } cases[] = {
        {"double", ""},
        {"rename", "it answers no input scores (it answers scores_renamed)"},
        {"retype",
         "its input scores is INT32 [1, 3], 12 bytes where the model takes FLOAT32 [1, 3], 12 bytes"},
        {"reshape",
         "its input scores is FLOAT32 [3, 1], 12 bytes where the model takes FLOAT32 [1, 3], 12 bytes"},
        {"resize",
         "its input scores is FLOAT32 [1, 4], 16 bytes where the model takes FLOAT32 [1, 3], 12 bytes"},
    };
    std::string entries;
    for (const auto& c : cases)
        entries += (entries.empty() ? "" : ", ") + entry(c.program, R"(, "Schedule": "TENSOR")");
    writeFile(preFile(), "[" + entries + "]");
    Preprocessor preprocessor;
    preprocessor.initializeExternalPreprocessors(root.path().string());
    ASSERT_EQ(preprocessor.getExternalPreprocessors().size(), std::size(cases));

    const TensorsPtr set = scores({0.5f, -1.0f, 3.0f});
    // Incremented before every request, so no two requests in this test share a timestamp.
    int64_t timestampUs = 0;
    for (const auto& c : cases) {
        const bool fits = std::string(c.refusal).empty();
        pipeline_stage_parameters_t stage;
        stage.model = scoresModel();
        stage.externalPreprocessor = &preprocessor.getExternalPreprocessors().at(c.program);
        // Ten frames per program: a refusing program is refused on every frame, but the warning
        // must appear only once for the record.
        for (int frame = 0; frame < 10; ++frame) {
            const TensorPreprocessing answer =
                preprocessor.runTensorPreprocessor(requestOn(stage, ++timestampUs), set.get());
            EXPECT_EQ(answer.outcome, fits ? Outcome::Replaced : Outcome::Refused) << c.program;
            EXPECT_EQ(answer.tensors != nullptr, fits) << c.program;
        }
        const std::string line =
            std::string("Warning! Model Scores (m-7): the answer of tensor preprocessor ") + c.program +
            " is refused and not passed to the runtime: " + c.refusal + ".\n";
        EXPECT_EQ(occurrences(log.text(), line), fits ? 0u : 1u) << log.text();

        // The model loaded again is a new record: its first refusal is said again.
        stage.model = scoresModel();
        // A refusing case now has exactly two lines: one per model record, never one per frame.
        EXPECT_EQ(preprocessor.runTensorPreprocessor(requestOn(stage, ++timestampUs), set.get()).outcome,
                  fits ? Outcome::Replaced : Outcome::Refused);
        EXPECT_EQ(occurrences(log.text(), line), fits ? 0u : 2u) << c.program;
    }
    // Four of the five cases refuse, each logged twice, for eight lines in all.
    EXPECT_EQ(occurrences(log.text(), "is refused"), 2 * (std::size(cases) - 1));
}

// Each program fails in its own way within a short timeout. late answers too slowly, wrongkey
// answers under another key, invert is declared without answers, and dies exits. Each failure must
// cost only that call.
TEST_F(ExternalProcessors, LateWrongAndDeadProgramsCostOnlyTheirOwnAnswers) {
    writeFile(preFile(), "[" + entry("late", R"(, "TimeoutMs": 150)") + ", " +
                             entry("wrongkey", R"(, "TimeoutMs": 150)") + ", " +
                             entry("dies", R"(, "TimeoutMs": 150)") + ", " +
                             entry("invert", R"(, "NoResponse": true, "TimeoutMs": 100)") + "]");
    Preprocessor preprocessor;
    preprocessor.initializeExternalPreprocessors(root.path().string());
    const ExternalPreprocessorTable& table = preprocessor.getExternalPreprocessors();
    ASSERT_EQ(table.size(), 4u);
    const auto frame = frameOf({0.25f, 0.5f, 0.75f}, 1);
    pipeline_stage_parameters_t stage;

    stage.externalPreprocessor = &table.at("late");
    EXPECT_FALSE(preprocessor.handleImagePreprocessor(1, *frame, stage, kDevice));
    EXPECT_TRUE(log.contains("Warning! Timed out waiting for response from preprocessor: late\n"))
        << log.text();

    // An answer under a key nobody waits on is dropped, so this caller sees only its own timeout.
    stage.externalPreprocessor = &table.at("wrongkey");
    EXPECT_FALSE(preprocessor.handleImagePreprocessor(2, *frame, stage, kDevice));
    EXPECT_TRUE(log.contains("Warning! Timed out waiting for response from preprocessor: wrongkey\n"));

    // Declared without answers, an image preprocessor has no reader and every frame times out.
    stage.externalPreprocessor = &table.at("invert");
    EXPECT_FALSE(preprocessor.handleImagePreprocessor(3, *frame, stage, kDevice));
    EXPECT_TRUE(log.contains("Warning! Timed out waiting for response from preprocessor: invert\n"));

    stage.externalPreprocessor = &table.at("dies");
    EXPECT_FALSE(preprocessor.handleImagePreprocessor(4, *frame, stage, kDevice));
    // Waits until the child's exit is seen, so the next call runs against a process known to be
    // gone.
    ASSERT_TRUE(ipc_test::waitUntil([&] { return table.at("dies").process->hasChildProcessExited(); }, 10s));
    // Skipped from now on: no send, no wait, no line about it.
    const auto mentions = [&] {
        const std::string text = log.text();
        size_t count = 0;
        for (size_t at = text.find("preprocessor: dies"); at != std::string::npos;
             at = text.find("preprocessor: dies", at + 1))
            ++count;
        return count;
    };
    const size_t before = mentions();
    EXPECT_FALSE(preprocessor.handleImagePreprocessor(5, *frame, stage, kDevice));
    EXPECT_EQ(mentions(), before);
}

// The child is started here with --tcp and writes its listening port to a file. Once that file
// exists, its content is the port named in the configuration.
TEST_F(ExternalProcessors, ProgramListeningOnAPortIsUsedOverTcp) {
    const fs::path portFile = root.path() / "port";
    ipc_test::ChildProgram server(EXTERNAL_TEST_PROCESSOR,
                                  {"--tcp", portFile.string(), "--ProcessorName", "invert"});
    ASSERT_TRUE(ipc_test::waitUntil([&] { return fs::exists(portFile); }, 5s));
    const std::string port = ipc_test::readFile(portFile);
    // Both Command and Port are given; the entry keeps an empty command, as the stored field and
    // the "command: )" log line show.
    writeFile(preFile(), R"([{"Name": "invert", "Command": "/nonexistent", "Port": )" + port + "}]");
    Preprocessor preprocessor;
    preprocessor.initializeExternalPreprocessors(root.path().string());
    ASSERT_EQ(preprocessor.getExternalPreprocessors().size(), 1u);
    const ExternalPreprocessor_t& entry = preprocessor.getExternalPreprocessors().at("invert");
    EXPECT_EQ(entry.command, "");
    EXPECT_TRUE(log.contains("Loaded and started external preprocessor: invert (command: )\n"));

    pipeline_stage_parameters_t stage;
    stage.externalPreprocessor = &entry;
    const auto output =
        preprocessor.handleImagePreprocessor(9, *frameOf({0.25f, 0.5f, 1.0f}, 1), stage, kDevice);
    ASSERT_TRUE(output);
    // Over TCP the invert program still returns 1 - v per value: 0.25, 0.5 and 1.0 become 0.75,
    // 0.5 and 0.0.
    EXPECT_EQ(floatsOf(output->data()), (std::vector<float>{0.75f, 0.5f, 0.0f}));
}

}  // namespace
}  // namespace vekai
