// The server's device list as the loop reads it: assigned models for the installed runtime, each
// device's pipeline tree against those models, the sensitivity write-back and the device manifest
// built from it.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdlib>
#include <string>

#include "device_settings.h"
#include "fuzz_support.h"
#include "local_settings_manager.h"
#include "messaging_manager.h"
#include "model_assignment.h"
#include "utils/bounded_json.h"

namespace {

// Serialises without whitespace; this is the text passed to nmsPatchBody.
std::string compact(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

// Walks device.parameters.vekAI.pipelines and returns null when any level is missing or not an
// object. The pipelines value itself may have any type and is left to parsePipelineNodes.
const rapidjson::Value* pipelinesOf(const rapidjson::Value& device) {
    if (!device.IsObject())
        return nullptr;
    const auto parameters = device.FindMember("parameters");
    if (parameters == device.MemberEnd() || !parameters->value.IsObject())
        return nullptr;
    const auto vekAI = parameters->value.FindMember("vekAI");
    if (vekAI == parameters->value.MemberEnd() || !vekAI->value.IsObject())
        return nullptr;
    const auto pipelines = vekAI->value.FindMember("pipelines");
    return pipelines == vekAI->value.MemberEnd() ? nullptr : &pipelines->value;
}

}  // namespace

// Called once per fuzzing process, before any input, to prepare the shared scratch state.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    rapidjson::Document devices;
    // Inputs rejected by the bounded JSON parser are skipped without running anything else.
    if (Utils::parseBoundedJson(devices, std::string_view(reinterpret_cast<const char*>(data), size))
            .HasParseError())
        return 0;
    const std::string root = fuzz::scratch().path.string();
    // Fixed runtime and model type, with model files and keys written under the scratch directory.
    const ModelAssignment::DownloadContext context{"Generic CPU", "application/x-onnx", root + "/model_files",
                                                   root + "/keys"};
    MessagingManager messages;
    ModelAssignment::ModelMap models;
    ModelAssignment::parseAssignedModels(devices, context, models, messages);
    // The frame path allocates the input of every model kept: none may be beyond the bounds.
    for (const auto& [id, model] : models) {
        // A kept model beyond the side or pixel limits aborts, so the fuzzer reports it as a
        // crash.
        if (model->inputWidth > ModelAssignment::kMaxInputSide ||
            model->inputHeight > ModelAssignment::kMaxInputSide ||
            model->inputWidth * model->inputHeight > ModelAssignment::kMaxInputPixels)
            std::abort();
    }
    // A document that is not an array has still gone through parseAssignedModels above, but no
    // device is walked.
    if (!devices.IsArray())
        return 0;
    const vekai::ExternalPreprocessorTable noPreprocessors;
    const vekai::ExternalPostprocessorTable noPostprocessors;
    // Each device with a pipelines value is parsed against the models kept above with empty
    // external tables. Its NMS write-back and manifest are then built and their results dropped,
    // since only crashes or aborts matter here.
    for (const auto& device : devices.GetArray()) {
        const rapidjson::Value* pipelines = pipelinesOf(device);
        if (!pipelines)
            continue;
        auto parsed = ModelAssignment::parsePipelineNodes(pipelines, "", "device", models, noPreprocessors,
                                                          noPostprocessors, messages);
        DeviceSettings::nmsPatchBody(compact(device), parsed.stages);
        DeviceAgentSettings_t settings;
        settings.stages = std::move(parsed.stages);
        SettingsManager::generateDeviceAgentManifest(settings, noPostprocessors);
    }
    return 0;
}
