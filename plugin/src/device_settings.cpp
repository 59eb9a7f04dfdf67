/*
 * Turns the flat name-to-value map of user settings into per-stage pipeline parameters, stores
 * that map in a line-based cache file, and builds the JSON request bodies and lookups used around
 * it. applyUserValues walks every stage depth-first and runs each per-field applier on every node:
 * crop, sensitivity, shown classes, masks, crossing line, event settings and processor settings.
 * The appliers read keys that SettingStrings derives from the node's stage id. loadCache and
 * saveCache round-trip the same map, escaping entries that a plain name=value line cannot hold.
 * nmsPatchBody copies the stored pipeline list and overwrites each matched model's NMS with the
 * value the appliers put on the corresponding node.
 */
#include "device_settings.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "corvane/external/vekai_external_processors.h"
#include "setting_strings.h"
#include "utils/bounded_json.h"
#include "utils/plugin_utils.h"
#include "vekai_utilities/vekai_utils.h"

namespace Utils {

// Parses a leading integer with std::stoi. Text with no leading digits, or a value outside int
// range, throws; the error is logged and fallback is returned. Trailing junk is ignored, so
// "12abc" gives 12.
int safeStoi(const std::string& text, int fallback) {
    try {
        return std::stoi(text);
    } catch (const std::exception& error) {
        vekai_vlog("Warning! Could not convert int to string: %s : %s\n", text.c_str(), error.what());
        return fallback;
    }
}

}  // namespace Utils

// Uses an absolute tolerance of 1e-6, so 0.58 and 0.5800001 count as equal and do not register as
// an NMS change.
bool vekai_float_nearly_equal(float a, float b) {
    return std::fabs(a - b) < 0.000001f;
}

namespace DeviceSettings {

namespace {

using rapidjson::Value;

// Returns a pointer into the map rather than a copy, so callers can tell a missing setting (null)
// from a present one. The pointer is valid only while values is unchanged.
const std::string* find(const Values& values, const std::string& name) {
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
}

// A non-numeric JSON value reads as 0, so one malformed coordinate becomes a frame edge instead of
// failing the whole figure.
float number(const Value& value) {
    return value.IsNumber() ? static_cast<float>(value.GetDouble()) : 0.0f;
}

// The "points" member of a figure value {"figure": {"points": ...}}, or null.
const Value* figurePoints(const rapidjson::Document& document) {
    // Any shape other than an object holding a non-empty "figure" object yields null, so callers
    // need only one null check before inspecting the points.
    if (!document.IsObject() || document.MemberCount() == 0)
        return nullptr;
    auto figure = document.FindMember("figure");
    if (figure == document.MemberEnd() || !figure->value.IsObject() || figure->value.MemberCount() == 0)
        return nullptr;
    auto points = figure->value.FindMember("points");
    return points == figure->value.MemberEnd() ? nullptr : &points->value;
}

// Starts from the full frame {0,0,1,1} and overwrites it only when the setting is a figure with
// exactly two points. A missing or unparsable setting leaves the full frame.
void applyCrop(pipeline_stage_parameters_t& node, const std::string* text) {
    node.crop = {0, 0, 1, 1};
    if (!text)
        return;
    rapidjson::Document document;
    Utils::parseBoundedJson(document, *text);
    if (document.HasParseError())
        return;
    const Value* points = figurePoints(document);
    if (!points || !points->IsArray() || points->Size() != 2)
        return;
    // Coordinates are fractions of the frame, so each one is forced into 0..1.
    const auto clamped = [](const Value& value) { return std::clamp(number(value), 0.0f, 1.0f); };
    const Value& first = (*points)[0];
    // If the first point is malformed, neither point is used. If only the second is malformed, the
    // crop runs from the first point to the corner (1,1).
    if (first.IsArray() && first.Size() == 2) {
        node.crop[0] = clamped(first[0]);
        node.crop[1] = clamped(first[1]);
        const Value& second = (*points)[1];
        if (second.IsArray() && second.Size() == 2) {
            node.crop[2] = clamped(second[0]);
            node.crop[3] = clamped(second[1]);
        }
    }
    // Orders the corners so crop is always left, top, right, bottom. Example: points
    // [[0.8,0.2],[0.1,1.5]] clamp to 0.8,0.2,0.1,1.0, and the x swap gives 0.1,0.2,0.8,1.0.
    if (node.crop[0] > node.crop[2])
        std::swap(node.crop[0], node.crop[2]);
    if (node.crop[1] > node.crop[3])
        std::swap(node.crop[1], node.crop[3]);
}

bool applySensitivity(pipeline_stage_parameters_t& node, const std::string* text) {
    if (!text)
        return false;
    const int percentage = Utils::safeStoi(*text, 42);
    // Maps the sensitivity percentage p to NMS as 1 - p/100: the default 42 gives 0.58, 100 gives
    // 0 and 1 gives 0.99. Unparsable text falls back to 42 through safeStoi.
    const float nms = static_cast<float>(percentage) / -100.0f + 1.0f;
    if (vekai_float_nearly_equal(nms, node.nms))
        return false;
    node.nms = nms;
    vekai_vlog_verbose("Set model NMS for %s to %.4f (percentage: %d)\n", node.stageId.c_str(), nms,
                       percentage);
    return true;
}

// Rebuilds activeClasses from scratch on each call. With no setting, every model class is shown. A
// parse error or a non-array value enters no model class. An array first sets every model class
// hidden, then marks each listed string shown, even names the model does not have.
void applyShownClasses(pipeline_stage_parameters_t& node, const std::string* text) {
    node.activeClasses.clear();
    const auto setModelClasses = [&](bool shown) {
        if (node.model)
            for (const auto& className : node.model->boxesClassNames)
                node.activeClasses[className] = shown;
    };
    if (!text) {
        setModelClasses(true);
    } else {
        rapidjson::Document document;
        Utils::parseBoundedJson(document, *text);
        if (document.HasParseError()) {
            vekai_vlog_verbose("Warning! Failed to parse visualisation settings for pipeline %s\n",
                               node.stageId.c_str());
        } else if (!document.IsArray()) {
            vekai_vlog_verbose("Warning! Visualisation settings for pipeline %s is not an array\n",
                               node.stageId.c_str());
        } else {
            setModelClasses(false);
            for (const auto& element : document.GetArray())
                if (element.IsString())
                    node.activeClasses[element.GetString()] = true;
        }
    }
    // emplace never overwrites. An external object whose id is already present keeps the state set
    // above; any other external object is added as shown.
    if (node.externalPostprocessor)
        for (const auto& object : node.externalPostprocessor->objects)
            node.activeClasses.emplace(object.id, true);
}

// Masks are numbered from 1 and read in order, stopping at the first index whose type setting is
// absent. At most 255 are read.
void applyMasks(pipeline_stage_parameters_t& node, const Values& values) {
    node.masks.clear();
    for (int index = 1; index <= 255; ++index) {
        const std::string* type = find(values, SettingStrings::maskTypeName(index, node.stageId));
        if (!type)
            break;
        MaskSettings_t mask;
        // Any type other than the exact text "exclusive" gives 0.
        mask.maskType = *type == "exclusive" ? 1 : 0;
        const std::string* polygon = find(values, SettingStrings::polygonName(index, node.stageId));
        // A missing or unparsable polygon skips this index. Unlike a missing type, it does not
        // stop the scan.
        if (!polygon)
            continue;
        rapidjson::Document document;
        Utils::parseBoundedJson(document, *polygon);
        if (document.HasParseError()) {
            vekai_vlog("Failed to parse polygon for mask %u\n", static_cast<unsigned>(index));
            continue;
        }
        const Value* points = figurePoints(document);
        if (points && points->IsArray() && !points->Empty()) {
            // Flattens the points into x,y,x,y... Points with fewer than two coordinates are
            // dropped and extra coordinates are ignored, so [[0.1,0.2],[0.5],[0.3,0.4,9]] gives
            // 0.1,0.2,0.3,0.4.
            for (const auto& point : points->GetArray()) {
                if (!point.IsArray() || point.Size() < 2)
                    continue;
                mask.polygon.push_back(number(point[0]));
                mask.polygon.push_back(number(point[1]));
            }
        }
        // A mask that ends up with no points is discarded rather than stored empty.
        if (!mask.polygon.empty())
            node.masks.push_back(std::move(mask));
    }
}

// Clears any previous line first, so a missing, unparsable or too-short setting leaves the node
// with no crossing line.
void applyCrossingLine(pipeline_stage_parameters_t& node, const std::string* text) {
    node.crossingLine.reset();
    if (!text)
        return;
    rapidjson::Document document;
    Utils::parseBoundedJson(document, *text);
    if (document.HasParseError()) {
        vekai_vlog("Failed to parse line crossing settings\n");
        return;
    }
    const Value* points = figurePoints(document);
    if (!points) {
        vekai_vlog_verbose("No line crossing line specified.\n");
        return;
    }
    if (!points->IsArray() || points->Size() < 2)
        return;
    // Only the first two points are used. A missing coordinate stays 0, and unlike the crop,
    // values are not clamped. Example: [[0.1],[0.4,0.9],[1,1]] gives 0.1,0,0.4,0.9.
    std::array<float, 4> line{0, 0, 0, 0};
    for (unsigned end = 0; end < 2; ++end) {
        const Value& point = (*points)[end];
        if (point.IsArray() && point.Size() >= 1)
            line[end * 2] = number(point[0]);
        if (point.IsArray() && point.Size() >= 2)
            line[end * 2 + 1] = number(point[1]);
    }
    node.crossingLine = line;
}

// Each event feature is enabled only when the postprocessor name matches exactly, and is reset
// otherwise, so switching postprocessor drops the old settings.
void applyEventSettings(pipeline_stage_parameters_t& node, const Values& values) {
    const std::string& id = node.stageId;
    if (node.postprocessor == "LoiteringDetection") {
        LoiterDetectionSettings_t loiter;
        loiter.enabled = true;
        const std::string* threshold =
            find(values, SettingStrings::forStage(SettingStrings::LoiterTimeThreshold, id));
        // A missing threshold gives 30 seconds; unparsable text also falls back to 30 through
        // safeStoi.
        loiter.timeThresholdSeconds = threshold ? Utils::safeStoi(*threshold, 30) : 30;
        const std::string* objectClass =
            find(values, SettingStrings::forStage(SettingStrings::LoiterObjectClass, id));
        loiter.objectClass = objectClass ? *objectClass : "person";
        node.loiterSettings = loiter;
    } else {
        node.loiterSettings.reset();
    }
    if (node.postprocessor == "Illegal Dumping") {
        DumpingDetectionSettings_t dumping;
        dumping.enabled = true;
        const std::string* objectType =
            find(values, SettingStrings::forStage(SettingStrings::DumpingObjectType, id));
        dumping.objectType = objectType ? *objectType : "object";
        const std::string* threshold =
            find(values, SettingStrings::forStage(SettingStrings::DumpingTimeThreshold, id));
        // The seconds are widened to int64_t before multiplying to microseconds, so the default 60
        // becomes 60000000 and large inputs do not overflow int.
        dumping.timeThresholdUs =
            static_cast<int64_t>(threshold ? Utils::safeStoi(*threshold, 60) : 60) * 1000000;
        // Distance and IoU thresholds are fixed here and are not read from the settings map.
        dumping.distanceThreshold = 0.1;
        dumping.iouThreshold = 0.75;
        node.dumpingSettings = dumping;
    } else {
        node.dumpingSettings.reset();
    }
}

// Scans every setting and copies those that SettingStrings maps to this stage's pre- or
// postprocessor keys. Entries are only added or overwritten here, so a key absent from values
// keeps its earlier entry.
void applyProcessorSettings(pipeline_stage_parameters_t& node, const Values& values) {
    for (const auto& [name, value] : values) {
        if (auto setting = SettingStrings::postprocessorSettingOf(name, node.stageId))
            node.postprocessorSettings[*setting] = value;
        if (auto setting = SettingStrings::preprocessorSettingOf(name, node.stageId))
            node.preprocessorSettings[*setting] = value;
    }
}

// Cache entries whose name or value a plain "name=value" line cannot hold are written as a
// line starting with a backslash, with backslash, line breaks and (in the name) "=" escaped.
// Plain lines never start with a backslash because setting names do not.
constexpr char kEscapedLine = '\\';

// True when a plain line would be misread on load: the name is empty, starts with a backslash, or
// holds '=' or a line break, or the value holds a line break. An '=' in the value is fine because
// plain lines split at the first '='.
bool needsEscaping(const std::string& name, const std::string& value) {
    return name.empty() || name.front() == kEscapedLine || name.find_first_of("=\n\r") != std::string::npos ||
           value.find_first_of("\n\r") != std::string::npos;
}

// Backslash and line breaks are always escaped; '=' is escaped only in names, where the first
// unescaped '=' ends the name. Example: name a=b with value x, line feed, y is written as
// \a\=b=x\ny.
std::string escape(const std::string& text, bool inName) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '=':
                out += inName ? "\\=" : "=";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Reads an escaped line (without its leading backslash); false when it is malformed.
bool unescapeLine(const std::string& line, std::string& name, std::string& value) {
    // Fills name until the first unescaped '=', then value; any later raw '=' belongs to the
    // value. A line that never reaches the separator is reported malformed by the final return.
    std::string* target = &name;
    bool nameDone = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '=' && !nameDone) {
            nameDone = true;
            target = &value;
            continue;
        }
        if (c != '\\') {
            *target += c;
            continue;
        }
        // A backslash must be followed by n, r, a backslash or '='. A trailing lone backslash, or
        // any other escape, rejects the whole line.
        if (++i == line.size())
            return false;
        switch (line[i]) {
            case 'n':
                *target += '\n';
                break;
            case 'r':
                *target += '\r';
                break;
            case '\\':
            case '=':
                *target += line[i];
                break;
            default:
                return false;
        }
    }
    // A line whose first character after the marker is '=' yields an empty name, which is how
    // empty names saved through escaping come back.
    return nameDone;
}

// Keeps the order of the remaining members, unlike RemoveMember.
template <class Visit>
void forEachNode(std::vector<pipeline_stage_parameters_t>& stages, const Visit& visit) {
    // Visits stages depth-first, each parent before its children.
    for (auto& stage : stages) {
        visit(stage);
        forEachNode(stage.children, visit);
    }
}

// Removes every member with this name: a rapidjson object may hold duplicates, and FindMember
// returns only the first.
void eraseAll(Value& object, const char* name) {
    for (auto member = object.FindMember(name); member != object.MemberEnd();
         member = object.FindMember(name))
        object.EraseMember(member);
}

// Deep-copies each pipeline node into target. A node whose modelUUID is a string is looked up in
// nodes under prefix+uuid. A match replaces modelNMS with that node's current nms, and the node's
// chains are rebuilt by recursing with that key as the prefix. Example: root uuid A with chained
// uuid B is looked up as A, then AB.
void copyPipelines(const Value& source, Value& target, const std::string& prefix,
                   const std::map<std::string, pipeline_stage_parameters_t*>& nodes,
                   rapidjson::Document::AllocatorType& allocator) {
    for (const auto& node : source.GetArray()) {
        Value copy(node, allocator);
        // The default iterator is compared only when node is an object, because FindMember is only
        // valid on objects.
        const auto uuid = node.IsObject() ? node.FindMember("modelUUID") : Value::ConstMemberIterator();
        if (node.IsObject() && uuid != node.MemberEnd() && uuid->value.IsString()) {
            const std::string key = prefix + uuid->value.GetString();
            auto known = nodes.find(key);
            if (known != nodes.end()) {
                eraseAll(copy, "modelNMS");
                copy.AddMember("modelNMS", Value(static_cast<double>(known->second->nms)), allocator);
            }
            auto chains = node.FindMember("chains");
            if (chains != node.MemberEnd()) {
                eraseAll(copy, "chains");
                // A chains member that is not an array is replaced by an empty array.
                Value chained(rapidjson::kArrayType);
                if (chains->value.IsArray())
                    copyPipelines(chains->value, chained, key, nodes, allocator);
                copy.AddMember("chains", chained, allocator);
            }
        }
        // Nodes without a string modelUUID are copied unchanged, chains included.
        target.PushBack(copy, allocator);
    }
}

}  // namespace

// The device is active only for the exact text "true". Returns true when at least one node's NMS
// changed.
bool applyUserValues(DeviceAgentSettings_t& settings, const Values& values) {
    const std::string* active = find(values, SettingStrings::DeviceActive);
    settings.active = active && *active == "true";
    bool nmsChanged = false;
    // Sibling nodes running the same model share a stage id and so one set of values: every
    // node carrying the id takes them.
    forEachNode(settings.stages, [&](pipeline_stage_parameters_t& node) {
        const std::string& key = node.stageId;
        applyCrop(node, find(values, SettingStrings::forStage(SettingStrings::CropBox, key)));
        // applySensitivity is called before the ||, so it runs on every node even after an earlier
        // change. Swapping the operands would short-circuit and skip the remaining nodes.
        nmsChanged =
            applySensitivity(node, find(values, SettingStrings::forStage(SettingStrings::ModelNms, key))) ||
            nmsChanged;
        applyShownClasses(node,
                          find(values, SettingStrings::forStage(SettingStrings::VisualisationClasses, key)));
        applyMasks(node, values);
        applyCrossingLine(node,
                          find(values, SettingStrings::forStage(SettingStrings::LineCrossingLine, key)));
        applyEventSettings(node, values);
        applyProcessorSettings(node, values);
    });
    return nmsChanged;
}

std::string cacheFilePath(const std::string& cacheDir, const std::string& deviceId) {
    return cacheDir + "/" + deviceId + "_settings_cache.txt";
}

// A missing or unreadable file gives an empty map. Binary mode reads the bytes exactly as
// saveCache wrote them. For a duplicate name, the later line wins.
Values loadCache(const std::string& path) {
    Values values;
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return values;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty())
            continue;
        if (line.front() == kEscapedLine) {
            std::string name;
            std::string value;
            if (unescapeLine(line.substr(1), name, value))
                values[name] = value;
            continue;
        }
        // Plain lines split at the first '=', so a value may itself contain '='. Lines with no '='
        // are skipped.
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

// Rewrites the whole file from values, leaving out the selected-pipeline and device-active
// entries. Returns false when the file cannot be opened or written.
bool saveCache(const std::string& path, const Values& values) {
    std::error_code error;
    // A directory creation error is not checked here; the open below fails and reports it instead.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) {
        vekai_vlog("Failed to open settings cache for writing: %s\n", path.c_str());
        return false;
    }
    for (const auto& [name, value] : values) {
        if (name == SettingStrings::SelectedPipeline || name == SettingStrings::DeviceActive)
            continue;
        if (needsEscaping(name, value))
            file << kEscapedLine << escape(name, true) << '=' << escape(value, false) << '\n';
        else
            file << name << '=' << value << '\n';
    }
    // Flushing before testing the stream surfaces write errors that buffering would otherwise hold
    // back.
    file.flush();
    if (!file) {
        vekai_vlog("Failed to open settings cache for writing: %s\n", path.c_str());
        return false;
    }
    return true;
}

// Returns nullopt unless storedParameters parses to an object holding a "parameters" object, a
// nested object and then a "pipelines" array. Otherwise builds a fresh parameters body whose
// pipelines are the stored ones with NMS values refreshed from stages.
std::optional<std::string> nmsPatchBody(const std::string& storedParameters,
                                        std::vector<pipeline_stage_parameters_t>& stages) {
    rapidjson::Document stored;
    Utils::parseBoundedJson(stored, storedParameters);
    const Value* pipelines = nullptr;
    if (!stored.HasParseError() && stored.IsObject()) {
        auto parameters = stored.FindMember("parameters");
        if (parameters != stored.MemberEnd() && parameters->value.IsObject()) {
            auto vekAI = parameters->value.FindMember("vekAI");
            if (vekAI != parameters->value.MemberEnd() && vekAI->value.IsObject()) {
                auto list = vekAI->value.FindMember("pipelines");
                if (list != vekAI->value.MemberEnd() && list->value.IsArray())
                    pipelines = &list->value;
            }
        }
    }
    // An empty list in the body would erase the device's pipelines in the cloud.
    if (!pipelines)
        return std::nullopt;

    auto body = Utils::createEmptyParametersObject();
    auto& allocator = body.document->GetAllocator();
    Value copied(rapidjson::kArrayType);
    copyPipelines(*pipelines, copied, "", Utils::flattenPipelineParametersMap(stages), allocator);
    body.vekAI->AddMember("pipelines", copied, allocator);
    return Utils::finaliseDocument(*body.document);
}

// Produces a body that sets the selected pipeline to JSON null.
std::string customPipelineBody() {
    auto body = Utils::createEmptyParametersObject();
    body.vekAI->AddMember("selectedPipeline", Value(rapidjson::kNullType), body.document->GetAllocator());
    return Utils::finaliseDocument(*body.document);
}

// Returns a JSON array of every model class followed by every external object id, each name once,
// in first-seen order. Example: classes [car, person] and object ids [person, bag] give [car,
// person, bag].
std::string allClassesValue(const pipeline_stage_parameters_t& node) {
    rapidjson::Document document(rapidjson::kArrayType);
    auto& allocator = document.GetAllocator();
    std::vector<std::string> names;
    if (node.model)
        names = node.model->boxesClassNames;
    if (node.externalPostprocessor)
        for (const auto& object : node.externalPostprocessor->objects)
            names.push_back(object.id);
    std::vector<std::string> listed;
    for (const auto& name : names) {
        if (std::find(listed.begin(), listed.end(), name) != listed.end())
            continue;
        listed.push_back(name);
        document.PushBack(Value(name.c_str(), allocator), allocator);
    }
    return Utils::finaliseDocument(document);
}

// Exact names are tried first, then prefixes. For a prefixed name, whatever stageOf extracts
// becomes the argument. A name matching nothing gives a default ActiveSetting.
ActiveSetting classifyActiveSetting(const std::string& name) {
    using Kind = ActiveSetting::Kind;
    const std::pair<const char*, Kind> exact[] = {
        {SettingStrings::ManageDevice, Kind::ManageDevice},
        {SettingStrings::ReselectRuntime, Kind::ReselectRuntime},
        {SettingStrings::CancelRuntimeDownload, Kind::CancelRuntimeDownload},
        {SettingStrings::ResetSingleDevice, Kind::ResetSingleDevice},
        {SettingStrings::ResetAllDevices, Kind::ResetAllDevices},
        {SettingStrings::ClearCache, Kind::ClearCache},
        {SettingStrings::ModelDownloadRetry, Kind::ModelDownloadRetry},
    };
    for (const auto& [text, kind] : exact)
        if (name == text)
            return {kind, {}};
    // The select-all and deselect-all prefixes carry a trailing underscore. These strings are
    // locals, so the c_str pointers in the table below stay valid for the rest of the function.
    const std::string selectAll = std::string(SettingStrings::SelectAll) + "_";
    const std::string deselectAll = std::string(SettingStrings::DeselectAll) + "_";
    const std::pair<const char*, Kind> prefixed[] = {
        {selectAll.c_str(), Kind::SelectAll},
        {deselectAll.c_str(), Kind::DeselectAll},
        {SettingStrings::LibraryChoice, Kind::LibraryChoice},
        {SettingStrings::ReferenceRun, Kind::ReferenceRun},
    };
    for (const auto& [prefix, kind] : prefixed)
        if (auto argument = SettingStrings::stageOf(name, prefix))
            return {kind, *argument};
    return {};
}

}  // namespace DeviceSettings
