/*
 * Selects, downloads, checks, unpacks and records the inference runtime for this machine.
 * initialize probes the OS and CPU, builds the chip objects and maps each runtime name to its
 * owning chip in runtimeIndex; it must run before runtimeStep. runtimeStep is called repeatedly
 * and moves RuntimeState from NONE through selection and DOWNLOADING to INSTALLED or FAILED.
 * downloadRuntimeLibrary fetches the package into runtime_cache and checks its MD5 when the server
 * sends one; extractPackage inspects it and unpacks it into inference_engine, where
 * installed_runtime.txt names the runtime. Atomic flags carry shutdown and cancel requests between
 * threads, and a mutex guards the cached installed name.
 */
#include "accl_manager/runtimes_manager.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "accl_manager/runtime_package.h"
#include "accl_manager/utils.h"
#include "download_manager_utils.h"
#include "ini_manager.h"
#include "messaging_manager.h"
#include "utils/plugin_utils.h"
#include "vekai_utilities/vekai_utils.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kInstalledRuntimeFile = "installed_runtime.txt";
constexpr const char* kRuntimeLibrary = "libRuntimeLibrary.so";

// True when the file opens for reading; missing and unreadable files both give false.
bool isReadable(const std::string& path) {
    return std::ifstream(path).good();
}

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

void postExtractionFailed(MessagingManager& messages) {
    messages.addMessage("RUNTIME_EXTRACTION_FAILED",
                        "Failed to extract the runtime package. Please ensure you have a stable Internet "
                        "connection and enough free space on your disk.",
                        MESSAGE_TYPE::WARNING);
}

}  // namespace

// inference_engine receives the unpacked runtime and its record file; runtime_cache holds
// downloaded packages.
RuntimesManager::RuntimesManager(const std::string& workingDirectory)
    : binDirectory(Utils::joinPaths({workingDirectory, "inference_engine"})),
      runtimeCacheDirectory(Utils::joinPaths({workingDirectory, "runtime_cache"})) {}

void RuntimesManager::initialize(MessagingManager& messages) {
    vekai_vlog("Initializing Runtimes Manager\n");
    // Reset first, so each early return below leaves the state at NONE, builds no chips and adds
    // nothing to runtimeIndex.
    setState(RuntimeState::NONE);
    const MachineInfo machine;
    osName = machine.getOSName();
    osVersion = machine.getOSVersion();
    cpuArchitecture = machine.getCPUArchitecture();

    if (osName.empty() || cpuArchitecture == CPU_ARCH::UNKNOWN) {
        vekai_vlog("Error: The OS name or CPU architecture are not extracted correctly from the system.\n");
        return;
    }
    // Two prerequisites end initialization with a user-visible warning: AVX2 on x86_64 hosts, and
    // an installed libgomp.so.
    if (cpuArchitecture == CPU_ARCH::X86_64 && !Utils::is_avx2_supported()) {
        messages.addMessage(
            "MISSING_AVX2_ERROR",
            "AVX2 is not supported on this machine. As a result, no runtime is compatible. Please "
            "ensure that your hardware supports AVX2 if you wish to use AI runtimes.",
            MESSAGE_TYPE::WARNING);
        return;
    }
    if (!Utils::is_library_installed("libgomp.so")) {
        messages.addMessage(
            "MISSING_LIBGOMP_ERROR",
            "libgomp is not installed on this machine. Please install it and restart the server to "
            "be able to use AI runtimes.",
            MESSAGE_TYPE::WARNING);
        return;
    }

    cpuChip = std::make_unique<CPUChipInfo>(cpuArchitecture, osName, osVersion);
    nvidiaChip = std::make_unique<NvidiaChipInfo>(cpuArchitecture, osName, osVersion, messages);
    deepxChip = std::make_unique<DEEPXChipInfo>(cpuArchitecture, osName, osVersion);
    hailoChip = std::make_unique<HailoChipInfo>(cpuArchitecture, osName, osVersion);
    intelChip = std::make_unique<IntelChipInfo>(cpuArchitecture, osName, osVersion, messages);

    // An empty MIME type makes each chip list all its runtimes. When two chips list the same name,
    // the later one in the order cpuChip, nvidiaChip, deepxChip, hailoChip, intelChip owns it.
    runtimeIndex.clear();
    for (const ChipInfo* chip : std::initializer_list<const ChipInfo*>{
             cpuChip.get(), nvidiaChip.get(), deepxChip.get(), hailoChip.get(), intelChip.get()}) {
        for (const auto& name : chip->getPossibleRuntimeNames(""))
            runtimeIndex[name] = chip;
    }
    vekai_vlog("Runtimes Manager initialized.\n");
    printSummary();
}

void RuntimesManager::printSummary() const {
    vekai_vlog("Machine Info:\n");
    vekai_vlog("OS Name: %s, OS Version: %s, CPU Architecture: %s\n", osName.c_str(), osVersion.c_str(),
               Utils::CPUArchitectureToString(cpuArchitecture).c_str());
    if (intelChip)
        intelChip->printSummary();
}

// Returns true once a runtime is installed or an install attempt has run. Returns false while it
// waits for a reselect, a user choice or a compatible runtime, and on the step that adopts a
// runtime found on disk.
bool RuntimesManager::runtimeStep(const RuntimeStepContext& context) {
    const RuntimeState state = getState();
    if (state == RuntimeState::INSTALLED)
        return true;
    // The empty runtime is reported only if the wipe reached NONE. Otherwise the state stays
    // RESELECT_REQUESTED and the next step tries the wipe again.
    if (state == RuntimeState::RESELECT_REQUESTED) {
        context.stopInferenceEngine();
        deleteAllRuntimes();
        if (getState() == RuntimeState::NONE)
            context.reportRuntime("", "");
        return false;
    }
    // A supported runtime already on disk is adopted without downloading. This call returns false,
    // and the next returns true from INSTALLED.
    if (isRuntimeInstalled()) {
        markInstalled(context.messages, getInstalledRuntime());
        return false;
    }

    // When nothing is offered, getAllPossibleRuntimes has already set NO_COMPATIBLE_RUNTIME.
    const auto candidates = getAllPossibleRuntimes("");
    std::string choice;
    // The user chooses when two or more runtimes are offered, or one while the nvidiaChip runtime
    // is hidden. For example, two candidates in state NONE are stored and the state becomes
    // AWAITING_SELECTION; steps then return false until the state is SELECTED, and then
    // userSelectedRuntime is installed.
    if (candidates.size() >= 2 || (candidates.size() == 1 && hidesNvidiaRuntime())) {
        if (state != RuntimeState::SELECTED) {
            if (state == RuntimeState::NONE) {
                candidateRuntimes = candidates;
                setState(RuntimeState::AWAITING_SELECTION);
                if (hidesNvidiaRuntime())
                    context.messages.addMessage("NVIDIA_RESTART_REQUIRED",
                                                "The NVIDIA runtime can't be selected again until the "
                                                "mediaserver is restarted. Restart the "
                                                "mediaserver to make it available.",
                                                MESSAGE_TYPE::INFO);
            }
            return false;
        }
        choice = userSelectedRuntime;
    } else if (candidates.size() == 1) {
        // A single candidate installs by itself, but not after FAILED. In that case choice stays
        // empty and the step returns true without retrying.
        if (state != RuntimeState::FAILED)
            choice = candidates.front();
    } else {
        return false;
    }

    if (!choice.empty()) {
        downloadRuntimeLibrary(choice, context.messages);
        // The record file is written and the runtime reported only after a successful install.
        if (getState() == RuntimeState::INSTALLED) {
            setInstalledRuntime(choice);
            context.reportRuntime(choice, getSupportedMIMEType(choice));
            context.requestImmediateRefresh();
        }
    }
    return true;
}

// Hiding uses nvidiaRuntimeUsed alone, not hidesNvidiaRuntime. For a MIME type, each index entry
// asks its chip for all of that chip's matching names, so repeats arise; sort and unique remove
// them and leave the list sorted.
std::vector<std::string> RuntimesManager::getAllPossibleRuntimes(const std::string& mimeType) {
    const bool hideNvidia = nvidiaRuntimeUsed.load();
    std::vector<std::string> names;
    for (const auto& [name, chip] : runtimeIndex) {
        if (hideNvidia && chip == nvidiaChip.get())
            continue;
        if (mimeType.empty()) {
            names.push_back(name);
        } else {
            const auto matching = chip->getPossibleRuntimeNames(mimeType);
            names.insert(names.end(), matching.begin(), matching.end());
        }
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    // An empty result moves the state to NO_COMPATIBLE_RUNTIME whatever it was before, so merely
    // asking has this effect.
    if (names.empty()) {
        vekai_vlog("ERROR: Couldn't find any compatible runtime.\n");
        setState(RuntimeState::NO_COMPATIBLE_RUNTIME);
    }
    return names;
}

// The library counts as present either directly in inference_engine or in its
// RuntimeNames::VEK_CPU subfolder.
bool RuntimesManager::runtimeLibraryPresent() const {
    return isReadable(Utils::joinPaths({binDirectory, kRuntimeLibrary})) ||
           isReadable(Utils::joinPaths({binDirectory, RuntimeNames::VEK_CPU, kRuntimeLibrary}));
}

// Setting the shutdown flag before the cancel flag is the half of the ordering that
// downloadRuntimeLibrary relies on.
void RuntimesManager::requestShutdown() {
    shutdownRequested.store(true);
    cancelDownloadRequested.store(true);
}

// Only names registered by this machine's chips in initialize count; before initialize, none do.
bool RuntimesManager::isSupportedHere(const std::string& name) const {
    return runtimeIndex.count(name) > 0;
}

// Requires both the record file and the library, and the record's first line must name a runtime
// offered here.
bool RuntimesManager::isRuntimeInstalled() const {
    if (!fs::exists(Utils::joinPaths({binDirectory, kInstalledRuntimeFile})) || !runtimeLibraryPresent())
        return false;
    std::ifstream file(Utils::joinPaths({binDirectory, kInstalledRuntimeFile}));
    std::string name;
    std::getline(file, name);
    // A runtime chosen on another machine, or before a device or driver went away, runs nothing here.
    if (!isSupportedHere(name)) {
        // exchange lets this warning print only on the first failure per manager.
        if (!unsupportedRecordReported.exchange(true))
            vekai_vlog("Warning: The installed runtime '%s' is not supported on this machine any more.\n",
                       name.c_str());
        return false;
    }
    return true;
}

// Only a supported name is cached. While the cache is empty, each call rereads the file and
// returns "" if the file is missing or the name unsupported.
std::string RuntimesManager::getInstalledRuntime() {
    std::lock_guard lock(installedRuntimeMutex);
    if (installedRuntimeName.empty()) {
        std::ifstream file(Utils::joinPaths({binDirectory, kInstalledRuntimeFile}));
        if (!file) {
            vekai_vlog("Warning: There is no installed runtime on this machine.\n");
            return installedRuntimeName;
        }
        std::string name;
        std::getline(file, name);
        if (!isSupportedHere(name)) {
            vekai_vlog_verbose("Warning: The recorded runtime '%s' is not supported on this machine.\n",
                               name.c_str());
            return installedRuntimeName;
        }
        installedRuntimeName = name;
    }
    return installedRuntimeName;
}

// The cache changes even if the write fails. The name is written without a newline, and readers
// take only the first line.
void RuntimesManager::setInstalledRuntime(const std::string& name) {
    std::lock_guard lock(installedRuntimeMutex);
    installedRuntimeName = name;
    std::ofstream file(Utils::joinPaths({binDirectory, kInstalledRuntimeFile}), std::ios::trunc);
    file << name;
    if (!file.flush())
        vekai_vlog("ERROR: Failed to save the installed runtime's name.\n");
}

void RuntimesManager::downloadRuntimeLibrary(const std::string& name, MessagingManager& messages) {
    // Messages from an earlier attempt are cleared first, even when this call then returns early.
    messages.removeMessage("RUNTIME_EXTRACTION_FAILED");
    messages.removeMessage("RUNTIME_DOWNLOAD_CORRUPTED");
    messages.removeMessage("NVIDIA_RESTART_REQUIRED");
    if (getState() == RuntimeState::INSTALLED) {
        vekai_vlog("Info: runtime is already installed.");
        return;
    }
    // The user's cancel of an earlier attempt is cleared before the shutdown is checked, and shutdown
    // sets its flag before the cancel: whichever order the two threads take, a shutdown that began
    // is never lost.
    cancelDownloadRequested.store(false);
    if (shutdownRequested.load()) {
        cancelDownloadRequested.store(true);
        vekai_vlog("Info: Not downloading runtime %s: the plugin is shutting down.\n", name.c_str());
        return;
    }
    downloadCancelled.store(false);
    clearStaleChipCandidateWarnings(messages);
    setState(RuntimeState::DOWNLOADING);

    // The name becomes part of a path: only names the probes registered may get that far.
    const auto indexed = runtimeIndex.find(name);
    if (indexed == runtimeIndex.end()) {
        vekai_vlog("ERROR: couldn't find a download link for the desired runtime.");
        setState(RuntimeState::FAILED);
        return;
    }
    for (const auto& directory : {runtimeCacheDirectory, binDirectory}) {
        std::error_code failure;
        fs::create_directories(directory, failure);
        if (failure)
            vekai_vlog("ERROR: Failed to create %s: %s\n", directory.c_str(), failure.message().c_str());
    }
    const std::string packagePath = Utils::joinPaths({runtimeCacheDirectory, name + ".tar.gz"});

    // With cacheRuntimeArchives set, an existing package skips both the download and the MD5
    // comparison below.
    if (ini().cacheRuntimeArchives && Utils::checkFileExists(packagePath)) {
        vekai_vlog("Info: Runtime package file already exists. Skipping download step.\n");
    } else {
        vekai_vlog("Info: Downloading runtime package for %s...\n", name.c_str());
        const std::string link = indexed->second->getDownloadLink(name);
        if (link.empty()) {
            vekai_vlog("ERROR: couldn't find a download link for the desired runtime.");
            setState(RuntimeState::FAILED);
            return;
        }
        std::string serverMD5;
        if (!Utils::downloadFile(link, packagePath, messages, "RUNTIME_PACKAGE",
                                 "Downloading runtime package", &cancelDownloadRequested, &serverMD5)) {
            // requestShutdown also sets the cancel flag, so a shutdown during the download is
            // recorded as a cancel. Either way the state becomes FAILED.
            if (cancelDownloadRequested.load()) {
                vekai_vlog("Info: Runtime download for %s was cancelled by the user.\n", name.c_str());
                downloadCancelled.store(true);
            } else {
                vekai_vlog("ERROR: Failed to download the runtime package.\n");
            }
            setState(RuntimeState::FAILED);
            return;
        }
        // Whichever store sent it, a checksum that disagrees means the package is not what was published.
        if (!serverMD5.empty()) {
            // The server's hash is lower-cased before the comparison. An unreadable file counts as
            // a mismatch, and the package is deleted so the next attempt downloads it again.
            const std::string expected = lowerCase(serverMD5);
            const auto actual = Utils::computeFileMD5(packagePath);
            if (!actual || *actual != expected) {
                vekai_vlog("ERROR: Runtime package checksum mismatch for %s. Expected MD5: %s, got: %s\n",
                           name.c_str(), expected.c_str(), actual ? actual->c_str() : "<unreadable>");
                Utils::safelyRemoveFile(packagePath);
                messages.addMessage(
                    "RUNTIME_DOWNLOAD_CORRUPTED",
                    "The downloaded runtime package appears to be corrupted (checksum mismatch). "
                    "Please check your Internet connection and try again.",
                    MESSAGE_TYPE::WARNING);
                setState(RuntimeState::FAILED);
                return;
            }
        }
    }

    if (!extractPackage(packagePath, messages)) {
        setState(RuntimeState::FAILED);
        return;
    }
    vekai_vlog("Info: Runtime %s downloaded successfully.\n", name.c_str());
    // The package is kept only when caching is on. A failed delete is logged, but the install
    // still counts.
    if (ini().cacheRuntimeArchives) {
        vekai_vlog("Info: Caching the runtime package file as per configuration.\n");
    } else if (Utils::safelyRemoveFile(packagePath)) {
        vekai_vlog("Info: Deleted the tar file successfully.\n");
    } else {
        vekai_vlog("ERROR: Failed to delete the tar file: %s\n", packagePath.c_str());
    }
    markInstalled(messages, name);
}

bool RuntimesManager::extractPackage(const std::string& packagePath, MessagingManager& messages) {
    messages.addMessage("RUNTIME_EXTRACTION", "Extracting runtime from package", MESSAGE_TYPE::INFO);
    // The limit applies separately to the inspection and to tar, so this step can take up to twice
    // timeLimit.
    const std::chrono::milliseconds timeLimit = Utils::unpackTimeLimit();
    const PackageVerdict verdict = inspectRuntimePackage(packagePath, binDirectory, timeLimit);
    // A package whose decompression hung is not known to be bad: it stays for the next attempt.
    if (verdict.timedOut) {
        messages.removeMessage("RUNTIME_EXTRACTION");
        vekai_vlog("Error! Decompressing runtime package %s took longer than %s; stopped.\n",
                   packagePath.c_str(), Utils::describeTimeLimit(timeLimit).c_str());
        postExtractionFailed(messages);
        return false;
    }
    // A refused package is deleted so that no later attempt reuses it; the reason appears only in
    // the log.
    if (!verdict.safe) {
        messages.removeMessage("RUNTIME_EXTRACTION");
        vekai_vlog("ERROR: Refusing to extract the runtime package %s: %s\n", packagePath.c_str(),
                   verdict.reason.c_str());
        Utils::safelyRemoveFile(packagePath);
        postExtractionFailed(messages);
        return false;
    }

    std::string command = "tar -xf {file_path} -C {folder_path}";
    Utils::replaceAll(command, "{file_path}", Utils::shellQuote(packagePath));
    Utils::replaceAll(command, "{folder_path}", Utils::shellQuote(binDirectory));
    const Utils::ShellCommandResult extraction = Utils::runShellCommandWithin(command, timeLimit);
    messages.removeMessage("RUNTIME_EXTRACTION");
    if (extraction.timedOut) {
        vekai_vlog("Error! Extracting runtime package %s took longer than %s; stopped.\n",
                   packagePath.c_str(), Utils::describeTimeLimit(timeLimit).c_str());
        postExtractionFailed(messages);
        return false;
    }
    const int status = extraction.status;
    const std::string& output = extraction.output;

    // A nonzero tar status is accepted when the library is found on disk, and the package is then
    // kept as on success.
    if (status != 0) {
        if (runtimeLibraryPresent()) {
            vekai_vlog(
                "Warning: tar exited with status %d while extracting the runtime package, but the runtime "
                "library "
                "was found on disk. Treating the extraction as successful. Output: %s\n",
                status, output.c_str());
            return true;
        }
        vekai_vlog("ERROR: Failed to extract the runtime package. Tar exit status: %d. Output: %s\n", status,
                   output.c_str());
        postExtractionFailed(messages);
        return false;
    }
    // A package without the library would pass for installed while nothing can load; kept, it would
    // be unpacked again at every attempt.
    if (!runtimeLibraryPresent()) {
        vekai_vlog("ERROR: The runtime package holds no %s.\n", kRuntimeLibrary);
        Utils::safelyRemoveFile(packagePath);
        postExtractionFailed(messages);
        return false;
    }
    return true;
}

// Shared by adoption of an existing install and by a fresh one; on the fresh path, runtimeStep
// writes the record file afterwards.
void RuntimesManager::markInstalled(MessagingManager& messages, const std::string& name) {
    setState(RuntimeState::INSTALLED);
    recordRuntimeInUse(name);
    clearStaleChipCandidateWarnings(messages);
}

// Nothing in this file clears nvidiaRuntimeUsed, so once it is set, getAllPossibleRuntimes leaves
// the nvidiaChip runtimes out of every later list, even after a reselect.
void RuntimesManager::recordRuntimeInUse(const std::string& name) {
    const auto found = runtimeIndex.find(name);
    if (found != runtimeIndex.end() && nvidiaChip && found->second == nvidiaChip.get())
        nvidiaRuntimeUsed.store(true);
}

void RuntimesManager::clearStaleChipCandidateWarnings(MessagingManager& messages) {
    messages.removeMessage("MISSING_OPENCL_ERROR");
    messages.removeMessage("NVIDIA_GPU_SDK");
}

// Counts as hidden only when that runtime was used and nvidiaChip reports a correct install.
bool RuntimesManager::hidesNvidiaRuntime() const {
    return nvidiaRuntimeUsed.load() && nvidiaChip && nvidiaChip->correctlyInstalled;
}

// Entries are listed before any is removed, so removal never runs during iteration. A listing or
// removal failure returns before setState and keeps the current state; a missing inference_engine
// counts as already removed.
void RuntimesManager::deleteAllRuntimes() {
    std::error_code failure;
    if (fs::exists(binDirectory, failure)) {
        std::vector<fs::path> entries;
        for (fs::directory_iterator it(binDirectory, failure), end; !failure && it != end;
             it.increment(failure))
            entries.push_back(it->path());
        if (failure) {
            vekai_vlog("Warning! Failed to list %s: %s\n", binDirectory.c_str(), failure.message().c_str());
            return;
        }
        bool entryFailed = false;
        for (const auto& entry : entries) {
            std::error_code removeFailure;
            fs::remove_all(entry, removeFailure);
            if (removeFailure) {
                vekai_vlog("Warning! Failed to remove %s: %s\n", entry.c_str(),
                           removeFailure.message().c_str());
                entryFailed = true;
            }
        }
        fs::remove(binDirectory, failure);
        // A failed remove is ignored when the folder is gone anyway.
        if (failure && fs::exists(binDirectory)) {
            vekai_vlog("Warning! Failed to remove %s: %s\n", binDirectory.c_str(), failure.message().c_str());
            return;
        }
        if (entryFailed)
            return;
    }
    vekai_vlog("Succesfully removed runtime library.\n");
    setState(RuntimeState::NONE);
}

// Delegates to the owning chip, which answers with the runtime's first listed MIME type. An empty
// or unknown name gives "".
std::string RuntimesManager::getSupportedMIMEType(const std::string& name) const {
    if (name.empty()) {
        vekai_vlog("Warning: There is no installed runtime on this machine.");
        return {};
    }
    const auto found = runtimeIndex.find(name);
    if (found == runtimeIndex.end()) {
        vekai_vlog("ERROR: Invalid runtime name.\n");
        return {};
    }
    return found->second->getSupportedMIMEType(name);
}
