/*
 * Creates the library's plugin object, publishes its manifest and hands out one shared engine per
 * process. doObtainEngine runs under engineMutex from start to end: it reuses a live engine, waits
 * on engineDestroyedCondition while a released one is still being destroyed, then settles the
 * working directory, creates it, starts logging and constructs a new Engine. engineDestroyed, run
 * at the end of the engine's destructor, clears the pointer under the same mutex and wakes any
 * request waiting for it.
 */
#include "plugin.h"

#include <rapidjson/document.h>
#include <vek/branding/branding.h>
#include <vek/sdk/entry_points.h>
#include <vek/sdk/helpers/lib_context.h>
#include <vek/sdk/helpers/settings_response.h>
#include <vek/sdk/helpers/string.h>
#include <filesystem>
#include <system_error>

#include "engine.h"
#include "ini_manager.h"
#include "utils/plugin_utils.h"
#include "vekai_utilities/vekai_utils.h"

namespace vek::vms_server_plugins::analytics::vekai {

using namespace vek::sdk;

namespace {

// Name given to LibContext by the exported entry point below before the plugin object exists.
constexpr const char* kLibraryName = "vek_corvane_plugin";

// Empty when the provider lacks the IUtilityProvider7 interface; doObtainEngine then fails with
// badState unless WorkingDirectory is configured.
std::string dataDirectoryOf(const Ptr<IUtilityProvider>& provider) {
    const auto provider7 = provider.queryInterface<IUtilityProvider7>();
    return provider7 ? takeString(provider7->dataDir()) : std::string();
}

}  // namespace

Plugin::Plugin() : Integration({}, ini().enableOutput) {}

std::string Plugin::manifestString() const {
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    rapidjson::Value settingsModel(rapidjson::kObjectType);
    settingsModel.AddMember("type", "Settings", allocator);
    settingsModel.AddMember("items", rapidjson::Value(rapidjson::kArrayType), allocator);

    document.AddMember("id", "vek.vekai", allocator);
    document.AddMember("name", "Corvane", allocator);
    document.AddMember(
        "description",
        "Corvane is a universal tool for deploying and managing AI models. It transforms video "
        "streams from any camera into intelligent, actionable insights with minimal engineering "
        "effort.",
        allocator);
    // companyName() returns a temporary string, so this value copies it into the document's
    // allocator; the version below is only referenced, which works because kPluginVersion outlives
    // the document.
    document.AddMember("vendor", rapidjson::Value(vek::branding::companyName().c_str(), allocator),
                       allocator);
    document.AddMember("version", rapidjson::StringRef(kPluginVersion), allocator);
    document.AddMember("engineSettingsModel", settingsModel, allocator);
    return Utils::finaliseDocument(document);
}

// The pointer is cleared only if it still names the destroyed engine, so a call for any other
// engine leaves the current one in place; waiters are woken after the lock is released.
void Plugin::engineDestroyed(const Engine* destroyed) {
    {
        std::lock_guard lock(engineMutex);
        if (engine == destroyed)
            engine = nullptr;
    }
    engineDestroyedCondition.notify_all();
}

void Plugin::doObtainEngine(Result<vek::sdk::analytics::IEngine*>* outResult) {
    std::unique_lock lock(engineMutex);
    // One engine per process: a repeated request shares the live one.
    if (engine && engine->addRefUnlessReleased()) {
        *outResult = static_cast<vek::sdk::analytics::IEngine*>(engine);
        return;
    }
    // An engine whose last reference is gone is still shutting down; its successor shares its
    // working directory and log, so it starts only once the old one is gone.
    engineDestroyedCondition.wait(lock, [this] { return engine == nullptr; });

    // The provider supplies both the home and the data directory, so without it the request fails
    // with badState and no engine is made.
    const auto provider = utilityProvider();
    if (!provider) {
        *outResult = error<vek::sdk::analytics::IEngine*>(
            ErrorCode::badState, "Utility provider was not set before obtaining the engine");
        return;
    }
    const std::string homeDir = takeString(provider->homeDir());
    std::string workDir;
    // A non-empty WorkingDirectory from the ini settings wins; otherwise a subdirectory of the
    // server's data directory is used, e.g. a data directory of /srv/data gives
    // /srv/data/vek_corvane.
    if (const char* configured = ini().WorkingDirectory; configured && *configured) {
        workDir = configured;
    } else {
        const std::string dataDir = dataDirectoryOf(provider);
        if (dataDir.empty()) {
            *outResult = error<vek::sdk::analytics::IEngine*>(
                ErrorCode::badState,
                "The server gave no data directory and no WorkingDirectory is configured");
            return;
        }
        workDir = dataDir + "/" + "vek_corvane";
    }

    std::error_code failure;
    // The error_code overload reports failure instead of throwing, and a directory that already
    // exists is not a failure.
    std::filesystem::create_directories(workDir, failure);
    if (failure) {
        const std::string message =
            "Cannot create the working directory " + workDir + ": " + failure.message();
        logUtils.error(message);
        *outResult = error<vek::sdk::analytics::IEngine*>(ErrorCode::internalError, message);
        return;
    }

    // Profiling and both log files are set up before the Engine is constructed, inside the working
    // directory just created.
    VekAITimer::setEnabled(ini().enableProfiling);
    vekai_initialize_logging(Utils::joinPaths({workDir, "vekai_plugin_start.log"}).c_str(),
                             Utils::joinPaths({workDir, "vekai_plugin.log"}).c_str(),
                             "AI Plugin: ", ini().logToConsole, ini().logToFile, ini().logVerbosityLevel);

    // The pointer does not own the engine and stays set until engineDestroyed clears it; the lock
    // is still held here, so a parallel request waits and then shares this engine through
    // addRefUnlessReleased.
    engine = new Engine(this, workDir, homeDir);
    *outResult = static_cast<vek::sdk::analytics::IEngine*>(engine);
}

}  // namespace vek::vms_server_plugins::analytics::vekai

// Exported C entry point: names the library context first, then returns a new Plugin.
extern "C" vek::sdk::IIntegration* createVekPlugin() {
    vek::sdk::LibContext::instance().setName(vek::vms_server_plugins::analytics::vekai::kLibraryName);
    return new vek::vms_server_plugins::analytics::vekai::Plugin();
}
