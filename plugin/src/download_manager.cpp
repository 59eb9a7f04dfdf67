/*
 * Keeps a cache of downloaded model files and their decryption keys under the working directory,
 * and tracks which model downloads failed. The constructor creates both cache directories, then
 * deletes decrypted copies in /dev/shm that belong to processes which have ended.
 * checkModelDownloads walks the model map and calls downloadModelFile for each model whose file or
 * key is missing or older than its cloud timestamp. Each download sends the GET with the cloud
 * token and follows one 307 redirect by hand after dropping the token. It saves the key from the
 * X-Key header with owner-only permissions, streams the body to a ".tmp" file, and renames that
 * file into place. Failed ids and their errors are shared under failedMutex, and the atomic stop
 * flag is checked between steps so that a stop ends the work early.
 */
#include "download_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vek/network/http_client.h>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "download_manager_utils.h"
#include "engine.h"
#include "ini_manager.h"
#include "messaging_manager.h"
#include "utils/plugin_utils.h"
#include "vekai_crypto.h"
#include "vekai_utilities/vekai_utils.h"

namespace fs = std::filesystem;

namespace {

using vek::network::http::HttpClient;

// Returns 0 when stat fails, so a missing file counts as older than any positive lastModified.
int64_t modificationTimeSeconds(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? static_cast<int64_t>(status.st_mtime) : 0;
}

// The key is private to the server's account from the moment the file exists.
bool writePrivateFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    // The mode given to open applies only when the file is created, so the fchmod that follows
    // also narrows the permissions of a key file that already exists.
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (descriptor < 0)
        return false;
    ::fchmod(descriptor, S_IRUSR | S_IWUSR);
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t result = ::write(descriptor, bytes.data() + written, bytes.size() - written);
        // A zero or negative result ends the write as a failure instead of retrying, so the loop
        // cannot spin forever.
        if (result <= 0) {
            ::close(descriptor);
            return false;
        }
        written += static_cast<size_t>(result);
    }
    // The result of close is checked because a write error can first show up when the file is
    // closed.
    return ::close(descriptor) == 0;
}

}  // namespace

// Both cache paths sit under "<workingDirectory>/cache".
DownloadManager::DownloadManager(const std::string& workingDirectory, MessagingManager& messages)
    : modelFilesDirectory(Utils::joinPaths({workingDirectory, "cache", "model_files"})),
      keysDirectory(Utils::joinPaths({workingDirectory, "cache", "keys"})),
      messages(messages) {
    createModelDirectories();
    // Uses the default /dev/shm directory and runs on every construction, before any model is
    // downloaded.
    removeOrphanedRuntimeCopies();
}

void DownloadManager::createModelDirectories() {
    std::error_code modelsFailure;
    std::error_code keysFailure;
    fs::create_directories(modelFilesDirectory, modelsFailure);
    fs::create_directories(keysDirectory, keysFailure);
    // Only a warning is queued, and construction carries on; downloads into a missing directory
    // then fail one by one.
    if (modelsFailure || keysFailure || !fs::is_directory(modelFilesDirectory) ||
        !fs::is_directory(keysDirectory)) {
        messages.addMessage(
            "FAILED_CREATE_CACHE_DIR",
            "Corvane could not create directories needed to store cached models. Please check for "
            "any permission or disk space issues:\n " +
                modelFilesDirectory + "\nand\n" + keysDirectory,
            MESSAGE_TYPE::WARNING);
    }
}

bool DownloadManager::isFailed(const std::string& modelId) const {
    std::lock_guard lock(failedMutex);
    return std::find(failedModelDownloads.begin(), failedModelDownloads.end(), modelId) !=
           failedModelDownloads.end();
}

void DownloadManager::checkModelDownloads(
    const std::map<std::string, std::shared_ptr<ModelDetails_t>>& models, const std::string& cloudToken) {
    for (const auto& [key, model] : models) {
        if (stopRequested.load())
            return;
        // A model with no download size is left untouched: its status is not changed and nothing
        // is fetched.
        if (!model->downloadSize)
            continue;
        // A failed model is not downloaded again until clearFailedModelDownloads empties the list.
        if (isFailed(model->id)) {
            showEarlierFailure(*model);
            continue;
        }
        const bool missing =
            !Utils::checkFileExists(model->sourcePath) || !Utils::checkFileExists(model->keyPath);
        // Example: a file with mtime 100 and a lastModified of 120 is downloaded again, while an
        // mtime of 120 or later marks it READY.
        if (!missing && modificationTimeSeconds(model->sourcePath) >= model->lastModified) {
            model->status = static_cast<int32_t>(ModelStatus::READY);
            continue;
        }
        vekai_vlog("Model %s needs to be downloaded. Model file missing: %s Model updated on cloud: %s\n",
                   key.c_str(), bool_to_string(missing), bool_to_string(!missing));
        const bool downloaded = downloadModelFile(*model, cloudToken);
        // A download cut short by a stop request is not recorded as failed, so it is tried again
        // on the next pass.
        if (!downloaded && !stopRequested.load()) {
            std::lock_guard lock(failedMutex);
            failedModelDownloads.push_back(model->id);
            // Keeps the errors the failed download left on the model, so showEarlierFailure can
            // restore them later.
            failedModelErrors[model->id] = model->errors.get();
        }
        if (stopRequested.load())
            return;
    }
}

void DownloadManager::showEarlierFailure(ModelDetails_t& model) const {
    std::lock_guard lock(failedMutex);
    const auto earlier = failedModelErrors.find(model.id);
    // With no stored errors the model keeps its current status instead of being marked failed.
    if (earlier == failedModelErrors.end() || earlier->second.empty())
        return;
    model.status = static_cast<int32_t>(ModelStatus::FAILED);
    // Errors already on the model are kept, so stored errors are not added a second time.
    if (model.errors.get().empty()) {
        for (const auto& error : earlier->second)
            model.errors.push_back(error);
    }
}

bool DownloadManager::failDownload(ModelDetails_t& model, const std::string& error,
                                   const std::string& temporaryPath) {
    // Always returns false, so each failure path in downloadModelFile can return this call
    // directly.
    model.status = static_cast<int32_t>(ModelStatus::FAILED);
    model.errors.push_back(error);
    Utils::safelyRemoveFile(temporaryPath);
    return false;
}

bool DownloadManager::downloadModelFile(ModelDetails_t& model, const std::string& cloudToken) {
    if (stopRequested.load())
        return false;
    // The temporary file sits next to the destination, so the rename at the end stays in the same
    // directory.
    const std::string temporaryPath = model.sourcePath + ".tmp";
    model.status = 1;
    vekai_vlog("Downloading %s to temp file: %s then moving to %s\n", model.downloadUrl.c_str(),
               temporaryPath.c_str(), model.sourcePath.c_str());

    // The request carries the cloud token, and the key that comes back decides what the runtime runs:
    // both need a server that proved who it is.
    HttpClient client(vek::network::ssl::kDefaultCertificateCheck);
    client.addAdditionalHeader("Authorization", cloudToken,
                               vek::network::http::HeaderScope::originalServerOnly);
    client.addAdditionalHeader("User-Agent", std::string("VEKAI-Plugin/") +
                                                 vek::vms_server_plugins::analytics::vekai::kPluginVersion);
    // Redirects are off, so a 307 reaches this code and the Authorization header can be removed
    // before the redirect is followed.
    client.setMaxNumberOfRedirects(0);
    // The value is widened before multiplying, so large settings do not overflow; 90 seconds
    // becomes 90000 ms.
    client.setAllTimeouts(std::chrono::milliseconds(static_cast<int64_t>(ini().modelDownloadSeconds) * 1000));
    const std::string failurePrefix = "Failed to download model from:" + model.downloadUrl;
    // Tells a rejected certificate apart from other missing responses, so the user sees why the
    // request was never made.
    const auto noResponse = [&] {
        if (client.certificateRejected()) {
            vekai_vlog("Error! The certificate of the server of %s could not be verified.\n",
                       model.downloadUrl.c_str());
            return failDownload(model,
                                failurePrefix +
                                    "\nThe server's certificate could not be verified, so the model was "
                                    "not requested from it.",
                                temporaryPath);
        }
        return failDownload(model, failurePrefix + "\nCouldn't get a response.", temporaryPath);
    };
    // A failed doGet that still produced a response goes on, so its status code (a 307 or an
    // error) is examined below.
    if (!client.doGet(vek::Url(model.downloadUrl)) && !client.response())
        return noResponse();

    // Only 307 is followed; any other non-200 code, including other redirects, fails at the status
    // check.
    if (client.response() && client.response()->statusLine.statusCode == 307) {
        client.removeAdditionalHeader("Authorization");
        // After the token is removed, the client itself may follow up to 10 further redirects.
        client.setMaxNumberOfRedirects(10);
        const auto location = client.response()->headers.getHeaderValue("Location");
        if (!location) {
            vekai_vlog("Error! Got redirection code without 'Location'!\n");
            return failDownload(model,
                                failurePrefix + "\nThe cloud redirected the download without an address.",
                                temporaryPath);
        }
        vekai_vlog_verbose("Got redirection link: %s\n", location->c_str());
        // The Location is resolved against the original URL, so a relative address also works.
        if (!client.doGet(vek::Url(model.downloadUrl).resolved(*location)) && !client.response())
            return noResponse();
    }
    if (!client.response())
        return noResponse();

    const auto& status = client.response()->statusLine;
    // A non-200 failure includes the status code, status line and whatever body could be read, to
    // help diagnosis.
    if (status.statusCode != 200) {
        const auto body = client.fetchEntireMessageBody();
        return failDownload(model,
                            failurePrefix + " Code: " + std::to_string(status.statusCode) +
                                " Line: " + status.toString() + " Body: " + body.value_or(""),
                            temporaryPath);
    }

    vekai_vlog_verbose("Getting model symmetric key and save to file.\n");
    // The key is read from the final response, the one that carries the model body.
    const auto keyHeader = client.response()->headers.getHeaderValue("X-Key");
    if (!keyHeader || keyHeader->empty()) {
        vekai_vlog("Error! Model is encrypted but could not get symmetric key!\n");
        return failDownload(model, failurePrefix + "\nThe download carried no decryption key.",
                            temporaryPath);
    }
    // A key that does not decode, or is too short to decrypt with, must never reach the key file.
    const auto key = vekai_decode_model_key(*keyHeader);
    if (!key) {
        vekai_vlog("Error! The symmetric key of model %s is not a valid 32-byte Base64 key.\n",
                   model.id.c_str());
        return failDownload(model, failurePrefix + "\nThe download carried no valid decryption key.",
                            temporaryPath);
    }
    vekai_vlog_verbose("Got symmetric key length %zu for model saved to %s\n", key->size(),
                       temporaryPath.c_str());
    // The key file is written in place at keyPath before the body arrives, not through a temporary
    // file.
    if (!writePrivateFile(model.keyPath, *key)) {
        vekai_vlog("ERROR: Failed to save the symmetric key.\n");
        return failDownload(model,
                            failurePrefix + "\nThe decryption key could not be saved to " + model.keyPath +
                                "\nEnsure the plugin's cache directory is writable and the disk is not full.",
                            temporaryPath);
    }

    FILE* file = std::fopen(temporaryPath.c_str(), "wb");
    if (!file) {
        vekai_vlog("Error opening file for writing: %s\n", temporaryPath.c_str());
        return failDownload(model,
                            failurePrefix + "\nThe model could not be written to " + temporaryPath +
                                "\nEnsure the plugin's cache directory is writable and the disk is not full.",
                            temporaryPath);
    }
    uint64_t received = 0;
    bool writeFailed = false;
    // Reading stops at end of body or on a stop request, and progress is updated after every
    // chunk.
    while (!client.eof() && !stopRequested.load()) {
        const std::string chunk = client.fetchMessageBodyBuffer();
        if (!chunk.empty() && std::fwrite(chunk.data(), 1, chunk.size(), file) != chunk.size()) {
            writeFailed = true;
            break;
        }
        received += chunk.size();
        // Progress is a whole percentage: 50 bytes received of 200 gives 25. The check for a
        // positive size prevents division by zero.
        if (model.downloadSize && *model.downloadSize > 0)
            model.downloadProgress =
                static_cast<int64_t>(received * 100 / static_cast<uint64_t>(*model.downloadSize));
    }
    // fclose runs even after a failed write, so the handle is always closed before any return.
    writeFailed = std::fclose(file) != 0 || writeFailed;
    // A stop discards the partial file without marking the model failed.
    if (stopRequested.load()) {
        Utils::safelyRemoveFile(temporaryPath);
        return false;
    }
    if (writeFailed) {
        return failDownload(model, failurePrefix + "\nThe model file could not be written to disk.",
                            temporaryPath);
    }
    // Reaching end of body does not prove the transfer finished, so the client's own success state
    // is checked before the file is kept.
    if (!client.hasRequestSucceeded()) {
        return failDownload(model,
                            failurePrefix + "\nConnection was interrupted before the download completed.",
                            temporaryPath);
    }
    std::error_code renameFailure;
    // The rename replaces any older model file at sourcePath.
    fs::rename(temporaryPath, model.sourcePath, renameFailure);
    if (renameFailure) {
        return failDownload(model,
                            "Failed to rename file " + temporaryPath + " to: " + model.sourcePath +
                                "\nEnsure file is accessible and not being used by another program.",
                            temporaryPath);
    }
    model.status = static_cast<int32_t>(ModelStatus::READY);
    vekai_vlog("Download completed of %s to %s\n", model.downloadUrl.c_str(), model.sourcePath.c_str());
    return true;
}

namespace {

constexpr std::string_view kRuntimeCopyPrefix = "vekai-";

// The process that owns a copy named "vekai-<pid>-<name>"; none for any other name.
std::optional<pid_t> runtimeCopyOwner(std::string_view name) {
    if (!name.starts_with(kRuntimeCopyPrefix))
        return std::nullopt;
    name.remove_prefix(kRuntimeCopyPrefix.size());
    pid_t owner = 0;
    // from_chars reads a decimal pid that must be followed by '-': "vekai-123-m.bin" gives 123,
    // "vekai-123" gives nothing, and "vekai--5-m" parses -5, which the owner check rejects.
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), owner);
    if (error != std::errc() || end == name.data() || end == name.data() + name.size() || *end != '-' ||
        owner <= 0)
        return std::nullopt;
    return owner;
}

}  // namespace

std::string DownloadManager::getRuntimeFilepath(const std::string& name) {
    // The process id in the name keeps copies of the same model made by different processes apart.
    return std::string(kRuntimeCopiesDirectory) + "/" + std::string(kRuntimeCopyPrefix) +
           std::to_string(::getpid()) + "-" + name;
}

void DownloadManager::removeOrphanedRuntimeCopies(const std::string& directory) {
    std::error_code failure;
    fs::directory_iterator entries(directory, failure);
    // Iteration stops at the first listing error, leaving any remaining entries for a later call.
    for (; !failure && entries != fs::directory_iterator(); entries.increment(failure)) {
        const auto owner = runtimeCopyOwner(entries->path().filename().string());
        // A process that still runs, or one this process may not signal, keeps its copy.
        if (!owner || *owner == ::getpid() || ::kill(*owner, 0) == 0 || errno != ESRCH)
            continue;
        // A copy is removed only when kill reported ESRCH, meaning no process has that id.
        std::error_code removeFailure;
        // A failed removal is silently skipped; only successful removals are logged.
        if (fs::remove(entries->path(), removeFailure))
            vekai_vlog("Removed the decrypted model %s left by process %d.\n", entries->path().c_str(),
                       static_cast<int>(*owner));
    }
}

// Emptying both records under the lock makes the next checkModelDownloads pass retry every model.
void DownloadManager::clearFailedModelDownloads() {
    vekai_vlog("Clearing failed model downloads. This will cause model downloads to be retried.");
    std::lock_guard lock(failedMutex);
    failedModelDownloads.clear();
    failedModelErrors.clear();
}

std::vector<std::string> DownloadManager::getFailedModelDownloads() const {
    std::lock_guard lock(failedMutex);
    // Returns a copy taken under the lock, so callers never read the list while another thread
    // changes it.
    return failedModelDownloads;
}

// Removes the cached files and keys but keeps both directories for later downloads.
void DownloadManager::clearModelFiles() {
    clearDirectoryContents(modelFilesDirectory);
    clearDirectoryContents(keysDirectory);
}

void DownloadManager::clearDirectoryContents(const std::string& directory) {
    vekai_vlog("Clearing cached files from %s\n", directory.c_str());
    std::error_code failure;
    fs::directory_iterator entries(directory, failure);
    if (failure) {
        vekai_vlog("Warning! Failed to list directory %s: %s\n", directory.c_str(),
                   failure.message().c_str());
        return;
    }
    // remove_all also deletes subdirectories; each failed entry is logged and the loop moves on to
    // the rest.
    for (const auto& entry : entries) {
        std::error_code removeFailure;
        fs::remove_all(entry.path(), removeFailure);
        if (removeFailure)
            vekai_vlog("Warning! Failed to remove %s: %s\n", entry.path().c_str(),
                       removeFailure.message().c_str());
    }
}
