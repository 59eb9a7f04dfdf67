/*
 * Downloads a URL into a local file over a certificate-checked HTTP client, streaming the body
 * piece by piece and posting a progress message under the caller's key. The download can be
 * cancelled through an optional atomic flag, which a watcher thread polls so that a stalled server
 * is interrupted too. Once the destination file is open, every failure removes the message and the
 * partial file. It also provides small file helpers: an existence test, a removal that treats an
 * already-missing file as success, and an MD5 digest of a file as lowercase hex through OpenSSL's
 * EVP interface.
 */
#include "download_manager_utils.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <vek/network/http_client.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "messaging_manager.h"
#include "vekai_utilities/vekai_utils.h"

namespace Utils {

namespace {

// The watcher checks the flag every 20 ms, so a cancel reaches the client within about that delay
// even while it is blocked.
constexpr std::chrono::milliseconds kCancelPollInterval{20};

// Accepts only a string that is entirely decimal digits and fits in 64 bits: "2048" gives 2048,
// while "", "12a", " 5", "-5" and a value past the uint64_t range give nullopt.
std::optional<uint64_t> parseLength(const std::string& text) {
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// With a known total the share is an integer percentage, for example 512 of 2048 bytes gives
// "25%". With total 0 (length unknown) the raw byte count is shown instead.
std::string progressText(const std::string& title, uint64_t received, uint64_t total) {
    const std::string amount =
        total != 0 ? std::to_string(received * 100 / total) + "%" : std::to_string(received) + " bytes";
    return title + " (" + amount + ")\nPress 'Refresh' to see updated progress.";
}

}  // namespace

// Returns true only when the client reached the end of the body, reports success, and every write
// and the final flush left the stream good. The progress message under messageKey is removed on
// every exit that follows the body loop.
bool downloadFile(const std::string& url, const std::string& destination, MessagingManager& messages,
                  const std::string& messageKey, const std::string& title,
                  const std::atomic<bool>* cancelFlag, std::string* md5Out) {
    vekai_vlog("Downloading %s to file: %s\n", url.c_str(), destination.c_str());
    // Clears any message left by an earlier attempt under the same key.
    messages.removeMessage(messageKey);

    // What arrives here is installed and run as native code: the server must prove who it is.
    vek::network::http::HttpClient client(vek::network::ssl::kDefaultCertificateCheck);
    // A server that stalls before its answer or between two pieces would otherwise hold a cancel (the
    // user's, or the plugin's shutdown) until the client's time-out.
    std::jthread cancelWatcher;
    // The jthread is declared after client, so it is destroyed first: its destructor requests stop
    // and joins, so on every return the lambda stops using client before client goes away.
    if (cancelFlag != nullptr) {
        cancelWatcher = std::jthread([&client, cancelFlag](std::stop_token stop) {
            while (!stop.stop_requested()) {
                if (cancelFlag->load()) {
                    // One stop is enough: the watcher ends here, and the main loop then sees the
                    // flag or the end of the stream.
                    client.pleaseStop();
                    return;
                }
                std::this_thread::sleep_for(kCancelPollInterval);
            }
        });
    }
    // Nothing has been created on disk yet, so these early returns leave any existing destination
    // file untouched.
    if (!client.doGet(vek::Url(url)) || !client.response()) {
        vekai_vlog("Failed to download file at: %s\n", url.c_str());
        if (client.certificateRejected())
            vekai_vlog("Error! The certificate of the server of %s could not be verified.\n", url.c_str());
        return false;
    }
    const auto& response = *client.response();
    // Any status other than 200 is treated as failure; the destination is opened only after this
    // check.
    if (response.statusLine.statusCode != 200) {
        vekai_vlog("Error! Could not request file data! Status code: %d\n", response.statusLine.statusCode);
        return false;
    }

    // trunc replaces any earlier content at the destination.
    std::ofstream file(destination, std::ios::binary | std::ios::trunc);
    if (!file) {
        vekai_vlog("Error opening file for writing: %s\n", destination.c_str());
        return false;
    }
    // This is written before the body is read, so the caller gets the header value even when the
    // function later returns false. It is empty when the header is absent; it is not compared with
    // the data here.
    if (md5Out != nullptr)
        *md5Out = response.headers.getHeaderValue("X-Checksum-Md5").value_or("");
    const std::string lengthText = response.headers.getHeaderValue("Content-Length").value_or("");
    const auto length = parseLength(lengthText);
    if (!length)
        vekai_vlog("Warning! Could not get content length of download %s : %s\n", url.c_str(),
                   lengthText.c_str());
    // A missing or malformed length gives 0, which switches the progress text to a byte count.
    const uint64_t total = length.value_or(0);

    // Closes the stream before deleting the file and returns false, so each failure path can end
    // with return giveUp().
    const auto giveUp = [&] {
        messages.removeMessage(messageKey);
        file.close();
        safelyRemoveFile(destination);
        return false;
    };
    uint64_t received = 0;
    while (true) {
        // End of stream is checked before each fetch; both the success and the failure outcomes
        // are decided only here or by the cancel check below.
        if (client.eof()) {
            // Flushing first makes a late buffered write error show in the stream state before
            // success is reported.
            file.flush();
            messages.removeMessage(messageKey);
            if (!file) {
                vekai_vlog("Error writing to file: %s\n", destination.c_str());
                return giveUp();
            }
            if (client.hasRequestSucceeded())
                return true;
            // A cancel from the watcher usually ends the stream early, so the flag is checked
            // again to log the right cause.
            if (cancelFlag != nullptr && cancelFlag->load())
                vekai_vlog("Download of %s was cancelled by the user.\n", url.c_str());
            else
                vekai_vlog("Download of %s was interrupted before completing.\n", url.c_str());
            return giveUp();
        }
        // The flag is also checked between pieces, so a fast stream stops even if the watcher has
        // not yet interrupted the client.
        if (cancelFlag != nullptr && cancelFlag->load()) {
            vekai_vlog("Download of %s was cancelled by the user.\n", url.c_str());
            return giveUp();
        }
        const std::string chunk = client.fetchMessageBodyBuffer();
        // A full disk must not pass for a complete download.
        if (!file.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
            vekai_vlog("Error writing to file: %s\n", destination.c_str());
            return giveUp();
        }
        received += chunk.size();
        // A progress message is posted after every piece written.
        messages.addMessage(messageKey, progressText(title, received, total), MESSAGE_TYPE::INFO);
    }
}

// Any failure of stat, including a permission error on a parent directory, reads as "does not
// exist"; a directory counts as existing.
bool checkFileExists(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0;
}

bool safelyRemoveFile(const std::string& path) {
    // errno is read only when remove failed, so a file that was already missing counts as removed.
    if (std::remove(path.c_str()) == 0 || errno == ENOENT)
        return true;
    vekai_vlog("Warning! Could not delete file: %s (Error: %s)\n", path.c_str(), std::strerror(errno));
    return false;
}

// Gives 32 lowercase hex digits, or nullopt when the file cannot be opened, EVP fails, or a read
// error other than end of file occurs.
std::optional<std::string> computeFileMD5(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    // The unique_ptr frees the digest context on every return path.
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1)
        return std::nullopt;
    char buffer[64 * 1024];
    // The last read is usually partial: it sets eof and fail, gcount holds the bytes actually
    // read, those are hashed, and the loop ends.
    while (file) {
        file.read(buffer, sizeof(buffer));
        if (file.gcount() > 0 &&
            EVP_DigestUpdate(context.get(), buffer, static_cast<size_t>(file.gcount())) != 1)
            return std::nullopt;
    }
    // A loop that ended without eof means a read error, so no digest is returned for a partly read
    // file.
    if (!file.eof())
        return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &digestLength) != 1)
        return std::nullopt;
    // Each byte becomes two digits, high nibble first: the byte 0xA7 gives "a7".
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < digestLength; ++i) {
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 0x0f];
    }
    return hex;
}

}  // namespace Utils
