/*
 * Turns the server's device JSON into model records and per-device pipeline stage trees.
 * parseAssignedModels walks the models assigned to each device that has the plugin enabled. It
 * keeps the newest definition of each UUID, picks the download that matches the runtime's mime
 * type and refuses a model whose cached file would collide with another's; every failure becomes a
 * warning in the MessagingManager. applyRawPostprocessingConfig can then swap every record for a
 * copy that carries thresholds and an architecture read from a JSON file. parsePipelineNodes
 * builds stages that point at records in the same ModelMap and skips nodes naming a model the map
 * lacks, so the models have to be parsed first.
 */
#include "model_assignment.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "corvane/raw_postprocessors/raw_postprocessor_architecture.h"
#include "corvane/vekai_postprocessor_utils.h"
#include "download_manager.h"
#include "messaging_manager.h"
#include "utils/bounded_json.h"
#include "utils/plugin_utils.h"
#include "vekai_utilities/vekai_utils.h"

namespace ModelAssignment {

namespace {

// This format is used for both the UpdatedAt and the LastModified timestamps.
constexpr const char* kTimeFormat = "%Y-%m-%dT%H:%M:%S";

// The result is null both for a non-object and for an absent key, so callers can chain lookups
// with only null checks.
const rapidjson::Value* member(const rapidjson::Value& object, const char* key) {
    if (!object.IsObject())
        return nullptr;
    const auto found = object.FindMember(key);
    return found == object.MemberEnd() ? nullptr : &found->value;
}

// An empty object counts as absent, the same as a missing key or a value that is not an object.
const rapidjson::Value* nonEmptyObjectMember(const rapidjson::Value& object, const char* key) {
    const rapidjson::Value* value = member(object, key);
    return value && value->IsObject() && value->MemberCount() > 0 ? value : nullptr;
}

// Also reads open dimensions (-1, or a symbolic name) as kOpenDimension.
uint64_t integerOrZero(const rapidjson::Value& value) {
    // Negative numbers, fractions, strings and nulls all give 0.
    return value.IsUint64() ? value.GetUint64() : 0;
}

// The value must be an array of exactly three numbers. Integers are accepted too because
// rapidjson's GetDouble converts them, so [1, 2, 3] yields 1.0, 2.0, 3.0. A wrong length or a
// non-number throws.
std::array<float, 3> threeNumbers(const rapidjson::Value& details, const char* key) {
    const rapidjson::Value& value = Utils::jsonRequireVal(details, key);
    const std::string failure = std::string("'") + key + "' must have exactly " + "3" + " values.";
    if (!value.IsArray() || value.Size() != 3)
        throw std::runtime_error(failure);
    std::array<float, 3> numbers{};
    for (rapidjson::SizeType i = 0; i < 3; ++i) {
        if (!value[i].IsNumber())
            throw std::runtime_error(failure);
        numbers[i] = static_cast<float>(value[i].GetDouble());
    }
    return numbers;
}

// Optional: models trained on OpenCV's BGR pictures say so; RGB otherwise.
ColorOrder colorOrder(const rapidjson::Value& details) {
    const rapidjson::Value* value = member(details, "colorOrder");
    if (value == nullptr)
        return ColorOrder::Rgb;
    const std::string text = value->IsString() ? value->GetString() : "";
    if (text == "RGB" || text == "rgb")
        return ColorOrder::Rgb;
    if (text == "BGR" || text == "bgr")
        return ColorOrder::Bgr;
    throw std::runtime_error("'colorOrder' must be \"RGB\" or \"BGR\".");
}

// dataSize starts at the element size and is multiplied by each dimension. A 4-byte type with
// shape [1, 3, 2, 2] gives 4*1*3*2*2 = 48. Any dimension read as 0 makes the size 0, and a shape
// that is not an array leaves shape empty and dataSize equal to one element.
TensorDetails_t parseTensor(const rapidjson::Value& element) {
    TensorDetails_t tensor;
    tensor.type = get_tensor_type_from_string(Utils::jsonRequireString(element, "DataType"));
    tensor.name = Utils::jsonRequireString(element, "Name");
    const rapidjson::Value& shape = Utils::jsonRequireVal(element, "Shape");
    tensor.dataSize = get_type_size(tensor.type);
    if (shape.IsArray()) {
        for (const auto& dimension : shape.GetArray()) {
            tensor.shape.push_back(integerOrZero(dimension));
            tensor.dataSize *= tensor.shape.back();
        }
    }
    return tensor;
}

// A value under key that is not an array gives an empty list instead of an error.
std::vector<TensorDetails_t> parseTensors(const rapidjson::Value& model, const char* key) {
    std::vector<TensorDetails_t> tensors;
    const rapidjson::Value& list = Utils::jsonRequireVal(model, key);
    if (list.IsArray()) {
        for (const auto& element : list.GetArray())
            tensors.push_back(parseTensor(element));
    }
    return tensors;
}

// The names . and .. are rejected because joined onto a directory they would point at that
// directory or its parent.
bool isUsableFileName(const std::string& name) {
    return !name.empty() && name != "." && name != "..";
}

// Entries for other runtime architectures are skipped. The first matching entry with a positive
// Size ends the search. A matching entry with a zero or negative size still fills in the paths and
// is followed by any later match, so the last such entry's values remain. When nothing matches,
// the record is marked FAILED but is still returned.
void chooseDownload(const rapidjson::Value& model, const DownloadContext& context, ModelDetails_t& record) {
    const rapidjson::Value& downloads = Utils::jsonRequireVal(model, "Downloads");
    bool matched = false;
    if (downloads.IsArray()) {
        for (const auto& download : downloads.GetArray()) {
            if (Utils::jsonRequireString(download, "RuntimeArchitecture") != context.mimeType)
                continue;
            matched = true;
            record.downloadUrl = Utils::jsonRequireString(download, "Url");
            const std::string fileName = Utils::filenameFromUrl(record.downloadUrl);
            // A name that is empty or points at a directory would make the cache path unsafe.
            if (!isUsableFileName(fileName))
                throw std::runtime_error("download address has no usable file name: " + record.downloadUrl);
            record.runtimePath = DownloadManager::getRuntimeFilepath(fileName);
            record.sourcePath = Utils::joinPaths({context.modelFilesDirectory, fileName});
            record.keyPath = Utils::joinPaths({context.keysDirectory, record.id + ".vekc"});

            const std::string lastModified = Utils::jsonRequireString(download, "LastModified");
            vekai_vlog_verbose("Model metadata last modified: %s\n", lastModified.c_str());
            const auto modifiedAt = Utils::stringToTime(lastModified, kTimeFormat);
            if (!modifiedAt)
                vekai_vlog("Warning: Could not parse LastModified time for model %s: %s\n", record.id.c_str(),
                           lastModified.c_str());
            // An unparsable LastModified is stored as 0 instead of failing the model.
            record.lastModified = modifiedAt.value_or(0);

            const rapidjson::Value& size = Utils::jsonRequireVal(download, "Size");
            if (size.IsInt64() && size.GetInt64() > 0) {
                record.downloadSize = size.GetInt64();
                return;
            }
            vekai_vlog("Warning! Download has filesize of zero: %s\n", record.downloadUrl.c_str());
            record.downloadSize.reset();
        }
    }
    if (!matched) {
        vekai_vlog("Warning! Could not find download for mimetype: %s\n", context.mimeType.c_str());
        record.status = static_cast<int32_t>(ModelStatus::FAILED);
        record.errors.push_back("This model is not compatible with the selected runtime.\nRuntime: " +
                                context.runtimeName + " has mimetype: " + context.mimeType);
    }
}

void parseInputDriverDetails(const rapidjson::Value& model, ModelDetails_t& record) {
    const rapidjson::Value& details = Utils::jsonRequireVal(model, "InputDriverDetails");
    record.inputWidth = integerOrZero(Utils::jsonRequireVal(details, "width"));
    record.inputHeight = integerOrZero(Utils::jsonRequireVal(details, "height"));
    record.inputChannels = integerOrZero(Utils::jsonRequireVal(details, "channels"));
    // Both side checks run before the product, so the product is only computed when each side is
    // within kMaxInputSide.
    if (record.inputWidth > kMaxInputSide || record.inputHeight > kMaxInputSide ||
        record.inputWidth * record.inputHeight > kMaxInputPixels)
        throw std::runtime_error("the model input of " + std::to_string(record.inputWidth) + " x " +
                                 std::to_string(record.inputHeight) + " pixels is larger than the " +
                                 std::to_string(kMaxInputSide) + "-pixel sides and " +
                                 std::to_string(kMaxInputPixels) + " pixels a model input may have.");
    record.vars = threeNumbers(details, "vars");
    record.means = threeNumbers(details, "means");
    const rapidjson::Value& order = Utils::jsonRequireVal(details, "order");
    // Only the integer 1 selects interleaved order; any other value, or a non-integer, means
    // planar.
    record.order = order.IsInt() && order.GetInt() == 1 ? ImageOrder::Interleaved : ImageOrder::Planar;
    record.colorOrder = colorOrder(details);
}

// Returns the record to insert, or nothing when an equal or newer definition is kept.
std::shared_ptr<ModelDetails_t> parseModel(const rapidjson::Value& model, const DownloadContext& context,
                                           ModelMap& models) {
    const std::string uuid = Utils::jsonRequireString(model, "UUID");
    const std::string updatedText = Utils::jsonRequireString(model, "UpdatedAt");
    // An unparsable UpdatedAt drops the model without throwing, so the caller neither counts it as
    // a failure nor adds a message.
    const auto updatedAt = Utils::stringToTime(updatedText, kTimeFormat);
    if (!updatedAt) {
        vekai_vlog("Warning: Could not parse UpdatedAt time for model %s: %s\n", uuid.c_str(),
                   updatedText.c_str());
        return nullptr;
    }
    // When the same UUID also appears in another device's list, the stored record is kept if its
    // UpdatedAt is the same or later. Otherwise it is erased here so that the caller's emplace,
    // which never overwrites, can insert the newer one. If parsing then throws, neither version is
    // left in the map.
    if (const auto existing = models.find(uuid); existing != models.end()) {
        if (existing->second->updatedAt >= *updatedAt)
            return nullptr;
        models.erase(existing);
    }

    auto record = std::make_shared<ModelDetails_t>();
    record->id = uuid;
    record->updatedAt = *updatedAt;
    record->name = Utils::jsonRequireString(model, "Name");
    record->runtimeName = context.runtimeName;
    // These defaults match the fallbacks of applyRawPostprocessingConfig, which overrides them
    // when its file is read.
    record->rawConfidenceThreshold = 0.25f;
    record->rawIouThreshold = 0.45f;
    chooseDownload(model, context, *record);
    parseInputDriverDetails(model, *record);
    record->inputs = parseTensors(model, "NamedInput");
    record->outputs = parseTensors(model, "NamedOutput");
    // Output roles and class names are read from the output names themselves. A name starting with
    // the xyxysc boxes prefix is the boxes output and one starting with scores- is the scores
    // output. If several outputs match, the last one wins.
    for (const auto& output : record->outputs) {
        if (output.name.size() >= 20 && output.name.rfind("bboxes-format:xyxysc", 0) == 0) {
            record->boxesOutputName = output.name;
            record->boxesClassNames = Utils::parseNamedOutputClasses(output.name);
        } else if (output.name.size() >= 7 && output.name.rfind("scores-", 0) == 0) {
            record->scoresOutputName = output.name;
            record->scoresClassNames = Utils::parseNamedOutputClasses(output.name);
        }
    }
    return record;
}

// Another model whose download would be stored under the same file from a different address: the
// second one would overwrite the first one's file, and the first one would run the wrong model.
const ModelDetails_t* modelSharingFile(const ModelMap& models, const ModelDetails_t& record) {
    // A record without a source path never collides. Sharing a file with the same URL is allowed,
    // because both records would download identical content.
    if (record.sourcePath.empty())
        return nullptr;
    for (const auto& [id, other] : models) {
        if (other->sourcePath == record.sourcePath && other->downloadUrl != record.downloadUrl)
            return other.get();
    }
    return nullptr;
}

// A missing method, a non-string value or an unknown name all give 0.
int32_t chainMethodOf(const rapidjson::Value& node) {
    const rapidjson::Value* method = member(node, "method");
    if (!method || !method->IsString())
        return 0;
    const std::string name = method->GetString();
    if (name == "Direct")
        return static_cast<int32_t>(ChainMethod::Direct);
    if (name == "FeatureExtraction")
        return static_cast<int32_t>(ChainMethod::FeatureExtraction);
    if (name == "Conditional")
        return static_cast<int32_t>(ChainMethod::Conditional);
    return 0;
}

// The node's processor named under `key`: an external one when `externals` holds that name, else one
// built in. A node without the name leaves both untouched.
template <class Record>
void readProcessor(const rapidjson::Value& node, const char* key, const char* kind,
                   const std::map<std::string, Record>& externals, std::string& name,
                   const Record*& external) {
    // A missing, non-string or empty name leaves name and external unchanged. external points into
    // the table, so it stays valid only while that table's entries stay in place.
    const auto* value = member(node, key);
    if (!value || !value->IsString() || !value->GetStringLength())
        return;
    name = value->GetString();
    const auto found = externals.find(name);
    if (found != externals.end()) {
        external = &found->second;
        vekai_vlog_verbose("Node has external %s: %s\n", kind, name.c_str());
    } else {
        vekai_vlog_verbose("Node has %s: %s\n", kind, name.c_str());
    }
}

}  // namespace

void parseAssignedModels(const rapidjson::Value& devices, const DownloadContext& context, ModelMap& models,
                         MessagingManager& messages) {
    // The map is rebuilt from scratch on each call, so models no longer assigned to any device
    // disappear.
    models.clear();
    bool anyFailed = false;
    if (devices.IsArray() && !devices.Empty()) {
        for (const auto& device : devices.GetArray()) {
            // One malformed element must not keep every other device's models from being read.
            const rapidjson::Value* id = member(device, "id");
            if (!id || !id->IsString()) {
                vekai_vlog("Warning! Skipping a device element without a string id.\n");
                continue;
            }
            const std::string deviceId(id->GetString(), id->GetStringLength());
            const rapidjson::Value* parameters = member(device, "parameters");
            // A parameters object without a non-empty vekAI object, or a vekAI without models,
            // means the device is skipped silently.
            const rapidjson::Value* vekAI = parameters ? nonEmptyObjectMember(*parameters, "vekAI") : nullptr;
            const rapidjson::Value* assigned = vekAI ? member(*vekAI, "models") : nullptr;
            if (!assigned)
                continue;
            const rapidjson::Value* enabled = member(*vekAI, "PluginEnabled");
            // The plugin counts as enabled only for the boolean true; a missing key or a value
            // such as the string true disables it.
            if (!enabled || !enabled->IsBool() || !enabled->GetBool()) {
                vekai_vlog_verbose("Device %s has plugin disabled. Ignoring assigned models.\n",
                                   deviceId.c_str());
                continue;
            }
            if (!assigned->IsArray())
                continue;
            for (const auto& model : assigned->GetArray()) {
                try {
                    // A null record means an equal or newer definition is already stored, or the
                    // timestamp was unreadable. A collision is thrown so that it goes through the
                    // same warning path as malformed data, and the first model to claim the file
                    // keeps it.
                    if (auto record = parseModel(model, context, models)) {
                        if (const ModelDetails_t* other = modelSharingFile(models, *record))
                            throw std::runtime_error("the download of model " + record->id +
                                                     " would replace the file of model " + other->id + ": " +
                                                     record->downloadUrl);
                        models.emplace(record->id, std::move(record));
                    }
                } catch (const std::exception& failure) {
                    // The warning message is removed below only when no model on any device failed
                    // during this call.
                    anyFailed = true;
                    vekai_vlog("Warning! Skipping model due to invalid data: %s\n", failure.what());
                    messages.addMessage(
                        "PARSE_MODEL_FAILED",
                        std::string("One or more models failed to parse. This indicates a problem "
                                    "with the metadata : ") +
                            failure.what(),
                        MESSAGE_TYPE::WARNING);
                }
            }
        }
    }
    if (!anyFailed)
        messages.removeMessage("PARSE_MODEL_FAILED");
}

void applyRawPostprocessingConfig(const std::string& path, ModelMap& models) {
    // When the file is missing, unreadable or not valid JSON, the models are left exactly as
    // parsed.
    if (!std::filesystem::exists(path)) {
        vekai_vlog("[Engine] No raw_postprocessing.json found at '%s'.\n", path.c_str());
        return;
    }
    std::ifstream file(path);
    std::stringstream content;
    content << file.rdbuf();
    const std::string text = content.str();
    if (!file || text.empty()) {
        vekai_vlog("Warning! [Engine] raw_postprocessing.json is empty.\n");
        return;
    }
    rapidjson::Document document;
    if (Utils::parseBoundedJson(document, text).HasParseError()) {
        vekai_vlog("Warning! [Engine] Failed to parse raw_postprocessing.json.\n");
        return;
    }

    float confidence = 0.25f;
    float iou = 0.45f;
    std::vector<std::string> classNames;
    std::string architectureName;
    // An integer literal counts as 0: only numbers written with a fraction or exponent are values.
    const auto threshold = [](const rapidjson::Value& value, float fallback) {
        if (!value.IsNumber())
            return fallback;
        return value.IsDouble() ? static_cast<float>(value.GetDouble()) : 0.0f;
    };
    // A document that is not an object, or is an empty one, still enables raw post-processing on
    // every model, with the default thresholds and an empty architecture name.
    if (document.IsObject() && document.MemberCount() > 0) {
        if (const auto* value = member(document, "confidence_threshold"))
            confidence = threshold(*value, confidence);
        if (const auto* value = member(document, "iou_threshold"))
            iou = threshold(*value, iou);
        if (const auto* value = member(document, "class_names"); value && value->IsArray()) {
            for (const auto& name : value->GetArray())
                if (name.IsString())
                    classNames.emplace_back(name.GetString(), name.GetStringLength());
        }
        if (const auto* value = member(document, "modelArchitecture"); value && value->IsString())
            architectureName = value->GetString();
    }
    bool recognised = true;
    // The architecture is resolved even for an empty name, and the log shows YOLO11 for it.
    const auto architecture = vekai_parse_raw_postprocessing_architecture(architectureName, &recognised);
    if (!recognised)
        vekai_vlog(
            "Warning! [Engine] Unrecognized modelArchitecture '%s' in raw_postprocessing.json; falling back "
            "to "
            "YOLO11.\n",
            architectureName.c_str());
    vekai_vlog(
        "[Engine] Applying raw post-processing config: confidence=%.2f, iou=%.2f, classes=%zu, "
        "architecture=%s.\n",
        confidence, iou, classNames.size(), architectureName.empty() ? "YOLO11" : architectureName.c_str());

    // Each record is replaced by a modified copy instead of being changed in place. Stages that
    // already hold the old pointer keep the old settings, so this must run before pipelines are
    // parsed.
    for (auto& [id, model] : models) {
        auto configured = std::make_shared<ModelDetails_t>(*model);
        configured->rawPostprocessingEnabled = true;
        configured->rawConfidenceThreshold = confidence;
        configured->rawIouThreshold = iou;
        configured->rawArchitecture = architecture;
        configured->boxesOutputName = "output0 format:xyxysc";
        // Class names from the file only fill models whose outputs supplied none; a model's own
        // boxes classes take priority.
        if (!classNames.empty() && model->boxesClassNames.empty())
            configured->boxesClassNames = classNames;
        model = std::move(configured);
    }
}

// Parses one level of nodes and recurses into each node's chains. A stage id is the parent's id
// followed by the model UUID, so a node for model b under a node for model a gets the id ab.
PipelineParse parsePipelineNodes(const rapidjson::Value* nodes, const std::string& prefix,
                                 const std::string& deviceId, const ModelMap& models,
                                 const vekai::ExternalPreprocessorTable& externalPreprocessors,
                                 const vekai::ExternalPostprocessorTable& externalPostprocessors,
                                 MessagingManager& messages) {
    PipelineParse result;
    if (!nodes || !nodes->IsArray()) {
        vekai_vlog("Error! Could not parse device pipelines for %s\n", deviceId.c_str());
        return result;
    }
    for (const auto& node : nodes->GetArray()) {
        try {
            pipeline_stage_parameters_t stage;
            stage.chainMethod = chainMethodOf(node);
            if (stage.chainMethod == static_cast<int32_t>(ChainMethod::FeatureExtraction)) {
                if (const auto* cls = member(node, "featureExtractionClass"); cls && cls->IsString())
                    stage.featureExtractionClass = cls->GetString();
            }
            const std::string modelId = Utils::jsonRequireString(node, "modelUUID");
            const auto model = models.find(modelId);
            // A node whose model is not in the map is skipped without marking the result as failed
            // or adding a message.
            if (model == models.end()) {
                vekai_vlog("Error! Pipeline points to unassigned model.\n");
                continue;
            }
            stage.model = model->second;
            stage.stageId = prefix + modelId;

            const rapidjson::Value& nms = Utils::jsonRequireVal(node, "modelNMS");
            // A modelNMS value that is not a number gives 0.
            stage.nms = nms.IsNumber() ? static_cast<float>(nms.GetDouble()) : 0.0f;
            const std::string resizing = Utils::jsonRequireString(node, "resizingMethod");
            // Any text other than Crop or Stretch selects letterbox resizing.
            stage.resizingMethod = resizing == "Crop"      ? vekai::ResizingMethod::Crop
                                   : resizing == "Stretch" ? vekai::ResizingMethod::Stretch
                                                           : vekai::ResizingMethod::Letterbox;
            readProcessor(node, "Preprocessor", "preprocessor", externalPreprocessors, stage.preprocessor,
                          stage.externalPreprocessor);
            readProcessor(node, "Postprocessor", "postprocessor", externalPostprocessors, stage.postprocessor,
                          stage.externalPostprocessor);

            // Child failures are caught within the recursive call, so a bad child is dropped while
            // its parent is kept, and only the failed flag is passed upward.
            auto children = parsePipelineNodes(member(node, "chains"), stage.stageId, deviceId, models,
                                               externalPreprocessors, externalPostprocessors, messages);
            result.failed = result.failed || children.failed;
            stage.children = std::move(children.stages);

            bool childNeedsFrame = false;
            for (const auto& child : stage.children)
                childNeedsFrame = childNeedsFrame || child.useVideoFrame;
            // A stage needs the video frame for feature-extraction or conditional chaining, for an
            // external preprocessor with schedule 0, for an external postprocessor that receives
            // the input image, or when any child needs it. This lets the need propagate from a
            // leaf up to the root.
            stage.useVideoFrame =
                stage.chainMethod == static_cast<int32_t>(ChainMethod::FeatureExtraction) ||
                stage.chainMethod == static_cast<int32_t>(ChainMethod::Conditional) ||
                (stage.externalPreprocessor && stage.externalPreprocessor->schedule == 0) ||
                (stage.externalPostprocessor && stage.externalPostprocessor->receiveInputImage) ||
                childNeedsFrame;
            result.stages.push_back(std::move(stage));
        } catch (const std::exception& failure) {
            vekai_vlog("Warning! Skipping pipeline node due to invalid data: %s\n", failure.what());
            messages.addMessage(
                "PARSE_PIPELINE",
                std::string("Could not parse pipeline details. Probably an error with metadata: ") +
                    failure.what(),
                MESSAGE_TYPE::WARNING);
            // The failing node is dropped and parsing continues with its siblings.
            result.failed = true;
        }
    }
    return result;
}

}  // namespace ModelAssignment
