/*
 * Reads the JSON array of external preprocessor or postprocessor declarations under a root
 * directory, checks each entry, launches its program or connects to its TCP port, and files it by
 * name in a table. Both loaders follow the same path: readConfiguration gives the parsed array,
 * readCommonFields fills the fields both record types share, start creates the ExternalProcess,
 * and insertAndStart files the record and, unless the entry says it sends no responses, starts a
 * thread that reads its answers. An entry that fails a check is logged and skipped while the rest
 * still load, and a missing or unparsable file yields an empty table.
 */
#include "corvane/external/vekai_external_config.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "corvane/vekai_external_process.h"
#include "utils/bounded_json.h"
#include "utils/plugin_utils.h"
#include "vekai_utilities/vekai_utils.h"

namespace vekai {

namespace {

// The texts of the two files differ only in these words.
struct Kind {
    // folder and file locate the configuration under the root directory, while plural and singular
    // only fill the log messages.
    const char* folder;
    const char* file;
    const char* plural;    // "preprocessors"
    const char* singular;  // "preprocessor"
};

constexpr Kind kPreprocessors{"preprocessors", "external_preprocessors.json", "preprocessors",
                              "preprocessor"};
constexpr Kind kPostprocessors{"postprocessors", "external_postprocessors.json", "postprocessors",
                               "postprocessor"};

// Null when the key is absent, so callers can test presence and type in one condition.
const rapidjson::Value* member(const rapidjson::Value& object, const char* key) {
    const auto it = object.FindMember(key);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

// Empty when the key is absent or not a string. The length comes from the value, so the text is
// not cut at an embedded NUL.
std::string stringMember(const rapidjson::Value& object, const char* key) {
    const rapidjson::Value* value = member(object, key);
    return value != nullptr && value->IsString() ? std::string(value->GetString(), value->GetStringLength())
                                                 : std::string();
}

// False for an absent or non-boolean value, so the string "true" also counts as false.
bool boolMember(const rapidjson::Value& object, const char* key) {
    const rapidjson::Value* value = member(object, key);
    return value != nullptr && value->IsBool() && value->GetBool();
}

// Writes the value without whitespace, e.g. [ 1, 2 ] becomes [1,2].
std::string compactJson(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

// A missing or non-array key gives an empty list. Elements that are not objects are skipped, and
// an object without a string ID or Name still gives a declaration with that field empty.
std::vector<ExternalDeclaration_t> declarations(const rapidjson::Value& object, const char* key) {
    std::vector<ExternalDeclaration_t> result;
    const rapidjson::Value* list = member(object, key);
    if (list == nullptr || !list->IsArray())
        return result;
    for (const rapidjson::Value& element : list->GetArray()) {
        if (element.IsObject())
            result.push_back({stringMember(element, "ID"), stringMember(element, "Name")});
    }
    return result;
}

// The file's entries, or none when it is absent or unusable (logged).
std::optional<rapidjson::Document> readConfiguration(const std::string& rootDir, const Kind& kind) {
    const std::string path = Utils::joinPaths({rootDir, kind.folder, kind.file});
    std::error_code error;
    // The error-code overload of exists returns false instead of throwing on a filesystem error,
    // so an unreachable path is reported like an absent file.
    if (!std::filesystem::exists(path, error)) {
        vekai_vlog_verbose("Notice: No external %s configuration found at %s\n", kind.plural, path.c_str());
        return std::nullopt;
    }
    // The file is read whole in binary mode, so the parser gets its bytes unchanged.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        vekai_vlog("Error: Failed to open external %s configuration file: %s\n", kind.plural, path.c_str());
        return std::nullopt;
    }
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    rapidjson::Document document;
    Utils::parseBoundedJson(document, text);
    if (document.HasParseError()) {
        vekai_vlog("Error: Failed to parse external %s JSON file: %s\n", kind.plural, path.c_str());
        return std::nullopt;
    }
    // Any other root, such as a single object, is refused rather than read as one entry.
    if (!document.IsArray()) {
        vekai_vlog("Error: External %s JSON root must be an array\n", kind.plural);
        return std::nullopt;
    }
    return document;
}

// Fills the fields both records share; false (logged) when the entry is to be skipped.
template <class Record>
bool readCommonFields(const rapidjson::Value& entry, const Kind& kind, Record& record) {
    if (!entry.IsObject()) {
        vekai_vlog("Warning: Skipping non-object entry in external %s array\n", kind.plural);
        return false;
    }
    const rapidjson::Value* name = member(entry, "Name");
    if (name == nullptr || !name->IsString()) {
        vekai_vlog("Warning: Skipping %s with missing required fields (Name)\n", kind.singular);
        return false;
    }
    record.name = stringMember(entry, "Name");
    const rapidjson::Value* port = member(entry, "Port");
    const rapidjson::Value* command = member(entry, "Command");
    // Port wins when both are given: with a usable integer Port, Command is never read. The value
    // goes through uint32 to int32, so -1 stays -1 and 70000 stays 70000, and start then refuses
    // both.
    if (port != nullptr && (port->IsInt64() || port->IsUint64())) {
        record.port = int32_t(uint32_t(port->IsInt64() ? uint64_t(port->GetInt64()) : port->GetUint64()));
    } else if (command != nullptr && command->IsString()) {
        record.command = stringMember(entry, "Command");
    } else {
        vekai_vlog("Warning: Skipping %s. Either 'Command' or 'Port' needs to be defined.\n", kind.singular);
        return false;
    }
    record.noResponse = boolMember(entry, "NoResponse");
    record.logFilepath = stringMember(entry, "LogFilepath");
    // UserSettings is kept as compact JSON text, and only when it is an array; any other type
    // leaves the record's default.
    if (const rapidjson::Value* settings = member(entry, "UserSettings");
        settings != nullptr && settings->IsArray())
        record.userSettings = compactJson(*settings);
    // Only a non-negative integer counts, and values above INT64_MAX are held at INT64_MAX. An
    // absent or other value leaves the record's default.
    if (const rapidjson::Value* timeout = member(entry, "TimeoutMs");
        timeout != nullptr && timeout->IsUint64())
        record.timeoutMs =
            timeout->GetUint64() > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(timeout->GetUint64());
    return true;
}

// Starts the program (or the TCP peer); false (logged) when there is none.
template <class Record>
bool start(Record& record, const Kind& kind, const QStringList& arguments) {
    // readCommonFields sets either command or port, so only one branch applies. A port outside
    // 1..65535 leaves process empty and fails the check below.
    if (!record.command.empty()) {
        record.process = ExternalProcess::create(QString::fromStdString(record.command),
                                                 QString::fromStdString(record.logFilepath), arguments,
                                                 QProcessEnvironment());
    } else if (record.port > 0 && record.port <= 65535) {
        // Other values cannot name a local port.
        record.process = ExternalProcess::create(uint16_t(record.port));
    }
    if (!record.process) {
        vekai_vlog("Error: Failed to start external %s %s\n", kind.singular, record.name.c_str());
        return false;
    }
    return true;
}

// The first record of a name is kept, and a later entry with the same name is not inserted and
// gets no reader thread. The thread starts only after insertion, so the references it holds point
// into the map node, which std::map never moves. As a std::jthread it gets a stop token, and it is
// stopped and joined when the record is destroyed.
template <class Record>
void insertAndStart(std::map<std::string, Record>& table, Record record) {
    const auto [it, inserted] = table.try_emplace(record.name, std::move(record));
    if (!inserted)
        return;
    Record& entry = it->second;
    if (!entry.noResponse) {
        entry.readerThread =
            std::jthread(Utils::runResponseReaderLoop, std::ref(*entry.process), std::ref(*entry.responses),
                         Utils::clampTimeoutMs(entry.timeoutMs), entry.name);
    }
}

}  // namespace

ExternalPreprocessorTable loadExternalPreprocessors(const std::string& rootDir) {
    ExternalPreprocessorTable table;
    const std::optional<rapidjson::Document> document = readConfiguration(rootDir, kPreprocessors);
    if (!document)
        return table;
    for (const rapidjson::Value& entry : document->GetArray()) {
        ExternalPreprocessor_t record;
        if (!readCommonFields(entry, kPreprocessors, record))
            continue;
        // A Schedule of "TENSOR" gives 1, and any other or missing value gives 0; the
        // postprocessor loader uses the opposite numbers.
        record.schedule = stringMember(entry, "Schedule") == "TENSOR" ? 1 : 0;
        const QStringList arguments{"--ProcessorName", QString::fromStdString(record.name)};
        if (!start(record, kPreprocessors, arguments))
            continue;
        // Copied for the log line because record is moved into the table next.
        const std::string name = record.name;
        const std::string command = record.command;
        insertAndStart(table, std::move(record));
        vekai_vlog_verbose("Loaded and started external preprocessor: %s (command: %s)\n", name.c_str(),
                           command.c_str());
    }
    // Counts distinct names inserted, which can be fewer than the entries started.
    vekai_vlog_verbose("Initialized %zu external preprocessors\n", table.size());
    return table;
}

ExternalPostprocessorTable loadExternalPostprocessors(const std::string& rootDir) {
    ExternalPostprocessorTable table;
    const std::optional<rapidjson::Document> document = readConfiguration(rootDir, kPostprocessors);
    if (!document)
        return table;
    for (const rapidjson::Value& entry : document->GetArray()) {
        ExternalPostprocessor_t record;
        if (!readCommonFields(entry, kPostprocessors, record))
            continue;
        // Here "TENSOR" gives 0 and anything else 1, the reverse of the preprocessor mapping.
        record.schedule = stringMember(entry, "Schedule") == "TENSOR" ? 0 : 1;
        record.receiveInputImage = boolMember(entry, "ReceiveInputImage");
        record.receiveBinaryData = boolMember(entry, "ReceiveBinaryData");
        record.objects = declarations(entry, "Objects");
        record.events = declarations(entry, "Events");
        QStringList arguments;
        // Each string member of Config becomes an argument pair, in the object's member order,
        // e.g. {"model": "a.onnx"} gives --model a.onnx. Non-string values are skipped with a
        // warning, and --ProcessorName always comes last.
        if (const rapidjson::Value* config = member(entry, "Config");
            config != nullptr && config->IsObject()) {
            for (const auto& option : config->GetObject()) {
                if (!option.value.IsString()) {
                    vekai_vlog("Warning! Received non-string config argument for postprocessor: %s\n",
                               record.name.c_str());
                    continue;
                }
                arguments << QString::fromUtf8("--") + QString::fromUtf8(option.name.GetString())
                          << QString::fromUtf8(option.value.GetString());
            }
        }
        arguments << "--ProcessorName" << QString::fromStdString(record.name);
        if (!start(record, kPostprocessors, arguments))
            continue;
        // Logged before the move below, while record's fields still hold their values.
        vekai_vlog_verbose(
            "Loaded and started external postprocessor: %s (%zu objects, %zu events, command: %s)\n",
            record.name.c_str(), record.objects.size(), record.events.size(), record.command.c_str());
        insertAndStart(table, std::move(record));
    }
    vekai_vlog_verbose("Initialized %zu external postprocessors\n", table.size());
    return table;
}

}  // namespace vekai
