/*
 * Builds the JSON strings the host reads: a fixed engine manifest, the engine settings page, a
 * device agent manifest and the device settings page. The device manifest first walks the device's
 * flattened pipeline to learn which postprocessors it uses. It then feeds built-in events, the
 * events of those external postprocessors, the models' box classes and the external objects into a
 * ManifestBuilder, which keeps declarations and supported-type entries in step and rejects
 * repeated object ids. The two manifests are serialised through Utils::finaliseDocument and the
 * engine settings page by a PrettyWriter. The device settings page is a snapshot of engine state
 * handed to DeviceSettingsModel::build.
 */
#include "local_settings_manager.h"

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <set>
#include <vector>

#include "accl_manager/utils.h"
#include "corvane/analytics/vekai_event_types.h"
#include "corvane_interface.h"
#include "device_settings_model.h"
#include "engine.h"
#include "ini_manager.h"
#include "utils/plugin_utils.h"
#include "vekai_utilities/vekai_utils.h"

namespace SettingsManager {

// The result is the same on every call. It asks for uncompressed yuv420 frames, prefers the
// secondary stream and offers a settings model whose only item is an informational banner.
std::string constructEngineManifestString() {
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();

    rapidjson::Value banner(rapidjson::kObjectType);
    banner.AddMember("type", "Banner", allocator);
    banner.AddMember("icon", "info", allocator);
    banner.AddMember("text", "Enable the plugin and press Apply to start working with the plugin.",
                     allocator);
    rapidjson::Value items(rapidjson::kArrayType);
    // PushBack and AddMember move rapidjson values, which leaves banner and items null afterwards,
    // so they must not be reused.
    items.PushBack(banner, allocator);
    rapidjson::Value model(rapidjson::kObjectType);
    model.AddMember("type", "Settings", allocator);
    model.AddMember("items", items, allocator);

    document.AddMember("capabilities", "needUncompressedVideoFrames_yuv420", allocator);
    document.AddMember("preferredStream", "secondary", allocator);
    document.AddMember("deviceAgentSettingsModel", model, allocator);

    std::string manifest = Utils::finaliseDocument(document);
    vekai_vlog("Engine manifest string: %s\n", manifest.c_str());
    return manifest;
}

namespace {

// Collects the two arrays of a device manifest, declaring each id at most once.
class ManifestBuilder {
public:
    // The allocator is held by reference and every value is built with it, so the arrays can be
    // moved into that allocator's document in finish. The builder must not outlive that document.
    explicit ManifestBuilder(rapidjson::Document::AllocatorType& allocator) : allocator(allocator) {}

    // Event ids are not checked for repeats here; generateDeviceAgentManifest filters repeated
    // external event ids before calling.
    void addEventType(const std::string& id, const std::string& name) {
        eventTypes.PushBack(declaration(id, name), allocator);
        supported("eventTypeId", id);
    }

    bool seenObjectType(const std::string& id) const { return objectIds.count(id) > 0; }

    // Base types are supported without being declared again.
    void addObjectType(const std::string& id, const std::string& name) {
        // The id is recorded even for base types, so a later object with the same id is still
        // caught as a duplicate.
        objectIds.insert(id);
        if (!Utils::isBaseObjectTypeID(id))
            objectTypes.PushBack(declaration(id, name), allocator);
        supported("objectTypeId", id);
    }

    // Two class names that map to the same object type id give one entry, and the name that came
    // first is kept.
    void addClassOnce(const std::string& className) {
        const std::string id = Utils::toObjectTypeID(className);
        if (!seenObjectType(id))
            addObjectType(id, className);
    }

    // The arrays are moved out, which leaves the members null, so this must be the last call and
    // be made only once.
    void finish(rapidjson::Document& document) {
        rapidjson::Value typeLibrary(rapidjson::kObjectType);
        typeLibrary.AddMember("eventTypes", eventTypes, allocator);
        typeLibrary.AddMember("objectTypes", objectTypes, allocator);
        document.AddMember("typeLibrary", typeLibrary, allocator);
        document.AddMember("supportedTypes", supportedTypes, allocator);
    }

private:
    rapidjson::Value declaration(const std::string& id, const std::string& name) {
        rapidjson::Value entry(rapidjson::kObjectType);
        entry.AddMember("id", rapidjson::Value(id.c_str(), allocator), allocator);
        entry.AddMember("name", rapidjson::Value(name.c_str(), allocator), allocator);
        return entry;
    }

    // Every supported entry carries an empty attributes array, and the key tells whether the id is
    // an event type or an object type. The key is referenced rather than copied, which works
    // because every caller passes a string literal.
    void supported(const char* key, const std::string& id) {
        rapidjson::Value entry(rapidjson::kObjectType);
        entry.AddMember(rapidjson::StringRef(key), rapidjson::Value(id.c_str(), allocator), allocator);
        entry.AddMember("attributes", rapidjson::Value(rapidjson::kArrayType), allocator);
        supportedTypes.PushBack(entry, allocator);
    }

    rapidjson::Document::AllocatorType& allocator;
    rapidjson::Value eventTypes{rapidjson::kArrayType};
    rapidjson::Value objectTypes{rapidjson::kArrayType};
    rapidjson::Value supportedTypes{rapidjson::kArrayType};
    // Ids passed to addObjectType, base types included, so seenObjectType covers model classes,
    // the anomaly class and external objects alike.
    std::set<std::string> objectIds;
};

}  // namespace

std::string generateDeviceAgentManifest(const DeviceAgentSettings_t& settings,
                                        const CorvaneInterface& corvane) {
    return generateDeviceAgentManifest(settings, corvane.getExternalPostprocessors());
}

std::string generateDeviceAgentManifest(const DeviceAgentSettings_t& settings,
                                        const vekai::ExternalPostprocessorTable& externalPostprocessors) {
    // Distinct non-empty postprocessor names are kept in the order they are first seen. Only
    // external postprocessors whose table name is in this list contribute events and objects.
    const auto nodes = Utils::flattenPipelineParameters(settings.stages);
    std::vector<std::string> usedPostprocessors;
    bool dumpingUsed = false;
    for (const auto* node : nodes) {
        // The dumping postprocessor is tracked separately because it adds an anomaly object class
        // rather than external declarations.
        dumpingUsed = dumpingUsed || node->postprocessor == "Illegal Dumping";
        if (!node->postprocessor.empty() && std::find(usedPostprocessors.begin(), usedPostprocessors.end(),
                                                      node->postprocessor) == usedPostprocessors.end())
            usedPostprocessors.push_back(node->postprocessor);
    }
    const auto isUsed = [&](const std::string& name) {
        return std::find(usedPostprocessors.begin(), usedPostprocessors.end(), name) !=
               usedPostprocessors.end();
    };

    rapidjson::Document document(rapidjson::kObjectType);
    ManifestBuilder builder(document.GetAllocator());
    // Built-in events are declared first. The set below tracks external ids only, so an external
    // id is checked against the other used postprocessors but not against built-in ids.
    for (const auto& builtIn : vekai::EventTypes::kBuiltIn)
        builder.addEventType(builtIn.id, builtIn.name);

    std::set<std::string> externalEventIds;
    for (const auto& [name, processor] : externalPostprocessors) {
        if (!isUsed(name))
            continue;
        for (const auto& event : processor.events) {
            // The first used postprocessor in table order that declares an id keeps it; a later
            // one declaring the same id is logged and that event is left out.
            if (!externalEventIds.insert(event.id).second) {
                vekai_vlog(
                    "Warning! External postprocessor \"%s\" declares event id \"%s\" which is already in use "
                    "by "
                    "another assigned postprocessor. Skipping duplicate.\n",
                    name.c_str(), event.id.c_str());
                continue;
            }
            builder.addEventType(event.id, event.name);
        }
    }

    // Model classes are added before the external objects, so when an external object maps to an
    // id a model class already holds, the model's name wins and the external object is skipped.
    for (const auto& [modelId, model] : Utils::gatherModelsFromPipeline(settings.stages)) {
        for (const auto& className : model->boxesClassNames)
            builder.addClassOnce(className);
    }
    if (dumpingUsed)
        builder.addClassOnce("anomaly");

    for (const auto& [name, processor] : externalPostprocessors) {
        if (!isUsed(name))
            continue;
        for (const auto& object : processor.objects) {
            // External object ids go through the same conversion as class names, so the duplicate
            // check compares ids in the same form.
            const std::string id = Utils::toObjectTypeID(object.id);
            if (builder.seenObjectType(id)) {
                vekai_vlog(
                    "Warning! External postprocessor \"%s\" declares object id \"%s\" which is already in "
                    "use by "
                    "another assigned postprocessor or model. Skipping duplicate.\n",
                    name.c_str(), object.id.c_str());
                continue;
            }
            builder.addObjectType(id, object.name);
        }
    }

    builder.finish(document);
    std::string manifest = Utils::finaliseDocument(document);
    vekai_vlog_verbose("Device Agent Manifest: %s\n", manifest.c_str());
    return manifest;
}

std::string constructEngineSettingsModelString(int serverCustomization) {
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    rapidjson::Value items(rapidjson::kArrayType);
    // Only the value 1 adds the documentation link; any other value gives a page with an empty
    // items array.
    if (serverCustomization == 1) {
        const std::string link = Utils::htmlLink(Utils::DOCUMENTATION_URL, "Corvane documentation");
        rapidjson::Value label(rapidjson::kObjectType);
        label.AddMember("type", "Label", allocator);
        label.AddMember("text", rapidjson::Value(link.c_str(), allocator), allocator);
        items.PushBack(label, allocator);
    }
    document.AddMember("type", "Settings", allocator);
    document.AddMember("items", items, allocator);

    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    if (!document.Accept(writer)) {
        vekai_vlog("Error: Failed to create engine settings JSON string.\n");
        // An empty string signals that the JSON could not be written.
        return {};
    }
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string createDeviceAgentSettingsModelString(
    vek::vms_server_plugins::analytics::vekai::Engine& engine,
    const std::shared_ptr<const DeviceAgentSettings_t>& settings) {
    // The runtime manager is read several times below, so a reference to it is taken once.
    auto& runtimes = engine.getRuntimesManager();
    DeviceSettingsModel::EngineState state;
    state.cloudState = engine.getRegistrationManager().getState();
    // The state is read first: it publishes the candidate list written before it.
    state.runtimeState = runtimes.getState();
    if (state.runtimeState == RuntimeState::AWAITING_SELECTION)
        state.candidateRuntimes = runtimes.candidateRuntimes;
    // downloadCancelled is an atomic and is read once for this snapshot.
    state.downloadCancelled = runtimes.downloadCancelled.load();
    state.installedRuntime = runtimes.getInstalledRuntime();
    state.serverCustomization = engine.getServerCustomization();
    state.messages = engine.getMessagingManager().getMessages();
    state.alwaysShowRecoveryButtons = ini().alwaysShowRecoveryButtons;
    // A static, default-constructed settings object is built once and stands in when no settings
    // pointer is given, so build always receives a valid reference.
    static const DeviceAgentSettings_t kNoSettings;
    return DeviceSettingsModel::build(state, settings ? *settings : kNoSettings);
}

}  // namespace SettingsManager
