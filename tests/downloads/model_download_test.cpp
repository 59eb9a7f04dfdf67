/*
 * Tests the download manager against a local cloud started anew for each test. The fixture writes
 * a generated model file and its descriptor into the cloud's site directory, starts the cloud with
 * TLS, and builds a download manager over a temporary working directory. Each test builds a model
 * record with model(), may inject a fault into the cloud, and runs checkModelDownloads or
 * downloadModelFile. It then checks the status, the error texts, the failed list, the files left
 * on disk and the requests the cloud recorded. A separate test covers removing runtime copies by
 * process id.
 */
#include <gtest/gtest.h>

#include <vektest/log_capture.h>
#include <vektest/temp_dir.h>

#include <vek/network/http_client.h>
#include <vekcloud/local_cloud.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "download_manager.h"
#include "download_manager_utils.h"
#include "messaging_manager.h"
#include "vekai_crypto.h"

namespace {

namespace fs = std::filesystem;

using vektest::TempDir;

// Reads the file as raw bytes so the decrypted output can be compared byte for byte with plain.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The local cloud's model store serving one model, and a download manager in its own working directory.
struct ModelStore : ::testing::Test {
    // site holds what the cloud serves; work is the download manager's working directory, so the
    // two never share files.
    TempDir site;
    TempDir work;
    // The model content the cloud serves, which the decrypted download must equal.
    std::string plain;
    std::unique_ptr<vekcloud::LocalCloud> cloud;
    MessagingManager messages;
    std::unique_ptr<DownloadManager> downloads;

    void SetUp() override {
        fs::create_directories(site.path / "models" / "m1");
        // 200000 bytes, each set to i*31 mod 251: byte 0 is 0, byte 1 is 31, byte 9 is 279 mod 251
        // = 28, and every value stays below 251.
        plain.resize(200000);
        for (size_t i = 0; i < plain.size(); ++i)
            plain[i] = static_cast<char>(i * 31 % 251);
        std::ofstream(site.path / "models" / "m1" / "weights.bin", std::ios::binary) << plain;
        // The descriptor lists weights.bin as the one download for the application/x-onnx runtime
        // architecture.
        std::ofstream(site.path / "models" / "m1" / "model.json")
            << R"({"UUID":"m1","Name":"M","UpdatedAt":"2025-01-01T00:00:00",)"
               R"("Downloads":[{"RuntimeArchitecture":"application/x-onnx","File":"weights.bin"}]})";
        vekcloud::CloudOptions options;
        options.siteDirectory = site.path;
        options.runtimesDirectory = site.path / "runtimes";
        // The TLS listener is what secureBaseUrl and the redirectToTls fault reach in the
        // certificate tests.
        options.serveTls = true;
        cloud = std::make_unique<vekcloud::LocalCloud>(options);
        std::string error;
        // A failed start ends SetUp before downloads is made, so no test body runs against a
        // half-built fixture.
        ASSERT_TRUE(cloud->start(error)) << error;
        downloads = std::make_unique<DownloadManager>(work.path.string(), messages);
    }

    std::shared_ptr<ModelDetails_t> model() {
        auto details = std::make_shared<ModelDetails_t>();
        details->id = "m1";
        details->downloadUrl = cloud->baseUrl() + "/models/m1/weights.bin";
        // For this model the declared size is plain.size() + 28 = 200028;
        // ModelsWithoutSizeAreNeverDownloaded resets it to show that a missing size stops the
        // download.
        details->downloadSize = static_cast<int64_t>(plain.size() + 28);
        // Both paths sit in the manager's own directories, so each model() call makes a fresh
        // record that points at the same files; later passes see the cached copy through this.
        details->sourcePath = (fs::path(downloads->modelFilesDirectory) / "weights.bin").string();
        details->keyPath = (fs::path(downloads->keysDirectory) / "m1.vekc").string();
        return details;
    }

    // Counts requests whose path starts with /models/ (rfind at 0 is a prefix test); the
    // redirected /storage/ fetches are not counted.
    size_t modelRequests() {
        size_t count = 0;
        for (const auto& request : cloud->requests())
            count += request.path.rfind("/models/", 0) == 0;
        return count;
    }
};

TEST_F(ModelStore, DownloadsThroughTheRedirectKeepsTheKeyPrivateAndDecryptsToThePlainModel) {
    const auto m = model();
    downloads->checkModelDownloads({{"m1", m}}, "token-1");
    // Status 2 is what a completed download reaches here; on failure the first recorded error is
    // printed.
    ASSERT_EQ(m->status, 2) << (m->errors.get().empty() ? "" : m->errors.get().front());
    EXPECT_EQ(m->downloadProgress, 100);
    // Masking with perms::all drops everything but the permission bits, so the key must be exactly
    // owner read and write.
    EXPECT_EQ(fs::status(m->keyPath).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // A finished download leaves no temporary file beside the model.
    EXPECT_FALSE(fs::exists(m->sourcePath + ".tmp"));
    // The redirect leads to /storage/ paths, and none of those requests may carry the
    // Authorization header.
    for (const auto& request : cloud->requests()) {
        if (request.path.rfind("/storage/", 0) == 0) {
            EXPECT_FALSE(request.header("Authorization")) << "the token must not follow the redirect";
        }
    }

    const std::string key = readFile(m->keyPath);
    // The key file must hold at least kVekaiKeyLength bytes; its raw bytes are passed as the key.
    ASSERT_GE(key.size(), kVekaiKeyLength);
    const auto decrypted = work.path / "plain.bin";
    ASSERT_TRUE(vekai_crypto_decrypt_file_to_file(reinterpret_cast<const uint8_t*>(key.data()),
                                                  m->sourcePath.c_str(), decrypted.c_str()));
    EXPECT_EQ(readFile(decrypted), plain);

    // Present and not older than the cloud's copy: no request at all.
    const size_t before = modelRequests();
    const auto again = model();
    // A time of 1 second after the epoch is older than the file just written, so the cached copy
    // counts as current and modelRequests stays at before.
    again->lastModified = 1;
    downloads->checkModelDownloads({{"m1", again}}, "token-1");
    EXPECT_EQ(again->status, 2);
    EXPECT_EQ(modelRequests(), before);

    // Updated on the cloud after the cached copy was written: downloaded again.
    const auto updated = model();
    // Now plus 3600 seconds lies after the cached file's write time, so the pass fetches the model
    // again.
    updated->lastModified =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() +
        3600;
    downloads->checkModelDownloads({{"m1", updated}}, "token-1");
    EXPECT_EQ(updated->status, 2);
    EXPECT_GT(modelRequests(), before);
}

TEST_F(ModelStore, FailuresAreRecordedOnceAndNotRetriedUntilCleared) {
    // The model path answers 404 with a body, so both should appear in the recorded error.
    cloud->setFault("/models/m1", vekcloud::Fault{.status = 404, .body = std::string("no such model")});
    const auto m = model();
    downloads->checkModelDownloads({{"m1", m}}, "token-1");
    // Status 4 is the failed state in these tests.
    EXPECT_EQ(m->status, 4);
    ASSERT_EQ(m->errors.get().size(), 1u);
    const std::string error = m->errors.get().front();
    EXPECT_NE(error.find(" Code: 404 Line: "), std::string::npos) << error;
    EXPECT_NE(error.find(" Body: no such model"), std::string::npos) << error;
    EXPECT_EQ(downloads->getFailedModelDownloads(), std::vector<std::string>{"m1"});

    // Clearing the cloud's fault alone does not bring a retry; the model stays on the failed list.
    cloud->clearFaults();
    const size_t before = modelRequests();
    // The device list changed: the model's record is made anew and still shows why it failed.
    const auto fresh = model();
    // The new record receives the earlier error text, without another request to the cloud.
    downloads->checkModelDownloads({{"m1", fresh}}, "token-1");
    EXPECT_EQ(modelRequests(), before) << "a failed model waits for the user's retry";
    EXPECT_EQ(fresh->status, 4);
    EXPECT_EQ(fresh->errors.get(), std::vector<std::string>{error});
    // Only after the failed list is cleared does the next pass download again and succeed.
    downloads->clearFailedModelDownloads();
    const auto retried = model();
    downloads->checkModelDownloads({{"m1", retried}}, "token-1");
    EXPECT_EQ(retried->status, 2);
}

TEST_F(ModelStore, AnInterruptedBodyOrAMissingKeyLeavesNoModelFile) {
    // The storage response is cut after 1000 bytes, which interrupts the body of the 200000-byte
    // model.
    cloud->setFault("/storage/", vekcloud::Fault{.truncateAfter = 1000});
    const auto cut = model();
    downloads->checkModelDownloads({{"m1", cut}}, "token-1");
    EXPECT_EQ(cut->status, 4);
    EXPECT_NE(cut->errors.get().front().find("Connection was interrupted before the download completed."),
              std::string::npos);
    // Neither the model file nor its temporary file may be left after the cut.
    EXPECT_FALSE(fs::exists(cut->sourcePath));
    EXPECT_FALSE(fs::exists(cut->sourcePath + ".tmp"));

    cloud->clearFaults();
    // Resets the failed state left by the first case before the key-less case.
    downloads->clearFailedModelDownloads();
    cloud->setFault("/storage/", vekcloud::Fault{.missingKey = true});
    const auto keyless = model();
    // Called directly, the download returns false when the storage response has no key, and no
    // model file is written.
    EXPECT_FALSE(downloads->downloadModelFile(*keyless, "token-1"));
    EXPECT_FALSE(fs::exists(keyless->sourcePath));
}

// Every way a download can fail ends the same way for the user: the model is failed with a text the
// settings page shows, it waits on the failed list, and the retry brings it once the cause is gone.
struct DownloadFailure {
    // Gives the instance its name in INSTANTIATE_TEST_SUITE_P.
    const char* name;
    // Sets the fault up; the fixture and the model are given.
    std::function<void(ModelStore&, const ModelDetails_t&)> inject;
    // Undoes inject, so the retry after clearFailedModelDownloads can succeed.
    std::function<void(ModelStore&, const ModelDetails_t&)> remove;
    // A fragment the failure text must contain.
    const char* error;
};

// Combines the model-store fixture with the failure parameter, so each cause runs the same test
// body.
class DownloadFailures : public ModelStore, public ::testing::WithParamInterface<DownloadFailure> {};

// The remove step for every fault that lives in the cloud rather than on disk.
void clearCloudFaults(ModelStore& store, const ModelDetails_t&) {
    store.cloud->clearFaults();
}

TEST_P(DownloadFailures, FailTheModelWithATextAndAreRetriedOnRequest) {
    const auto m = model();
    GetParam().inject(*this, *m);
    downloads->checkModelDownloads({{"m1", m}}, "token-1");
    EXPECT_EQ(m->status, 4);
    ASSERT_EQ(m->errors.get().size(), 1u);
    // rfind at 0 is a prefix test: the text must begin with the fixed phrase followed by the
    // download URL.
    EXPECT_EQ(m->errors.get().front().rfind("Failed to download model from:" + m->downloadUrl, 0), 0u)
        << m->errors.get().front();
    EXPECT_NE(m->errors.get().front().find(GetParam().error), std::string::npos) << m->errors.get().front();
    EXPECT_FALSE(fs::exists(m->sourcePath));
    // is_regular_file rather than exists, since TemporaryFileNotWritable puts a directory at this
    // path until remove runs.
    EXPECT_FALSE(fs::is_regular_file(m->sourcePath + ".tmp")) << "no partial model is left";
    EXPECT_EQ(downloads->getFailedModelDownloads(), std::vector<std::string>{"m1"});

    // remove receives the first record, whose paths match those of the fresh records made next.
    GetParam().remove(*this, *m);
    const auto fresh = model();
    downloads->checkModelDownloads({{"m1", fresh}}, "token-1");
    EXPECT_EQ(fresh->status, 4) << "the failure is shown until the user retries";
    downloads->clearFailedModelDownloads();
    const auto retried = model();
    downloads->checkModelDownloads({{"m1", retried}}, "token-1");
    EXPECT_EQ(retried->status, 2) << (retried->errors.get().empty() ? "" : retried->errors.get().front());
}

// Each instance is named after DownloadFailure::name, for example
// Causes/DownloadFailures.FailTheModelWithATextAndAreRetriedOnRequest/NoKeyHeader.
INSTANTIATE_TEST_SUITE_P(
    Causes, DownloadFailures,
    ::testing::Values(
        DownloadFailure{"NoKeyHeader",
                        [](ModelStore& store, const ModelDetails_t&) {
                            // Storage answers without the key header the download needs.
                            store.cloud->setFault("/storage/", vekcloud::Fault{.missingKey = true});
                        },
                        clearCloudFaults, "The download carried no decryption key."},
        DownloadFailure{"RedirectWithoutLocation",
                        [](ModelStore& store, const ModelDetails_t&) {
                            // The model path redirects but gives no Location.
                            store.cloud->setFault("/models/", vekcloud::Fault{.missingLocation = true});
                        },
                        clearCloudFaults, "The cloud redirected the download without an address."},
        DownloadFailure{"UntrustedStorageCertificate",
                        [](ModelStore& store, const ModelDetails_t&) {
                            // The model path redirects to the TLS listener, whose certificate the
                            // manager does not accept.
                            store.cloud->setFault("/models/", vekcloud::Fault{.redirectToTls = true});
                        },
                        clearCloudFaults, "The server's certificate could not be verified"},
        // A directory where a file must be written cannot be opened for writing, even by root.
        DownloadFailure{"KeyFileNotWritable",
                        [](ModelStore&, const ModelDetails_t& m) { fs::create_directories(m.keyPath); },
                        [](ModelStore&, const ModelDetails_t& m) { fs::remove(m.keyPath); },
                        "The decryption key could not be saved to "},
        DownloadFailure{"TemporaryFileNotWritable",
                        [](ModelStore&, const ModelDetails_t& m) {
                            // A non-empty directory sits at the temporary file's path, so it can
                            // be neither opened nor replaced; remove_all is needed to take it
                            // away.
                            fs::create_directories(fs::path(m.sourcePath + ".tmp") / "occupied");
                        },
                        [](ModelStore&, const ModelDetails_t& m) { fs::remove_all(m.sourcePath + ".tmp"); },
                        "The model could not be written to "}),
    [](const auto& info) { return std::string(info.param.name); });

// The token never reaches a server whose certificate fails: the storage behind the untrusted
// certificate records no request at all, and the runtime packages are refused the same way.
TEST_F(ModelStore, ServersWithUntrustedCertificatesReceiveNoRequest) {
    // Captures the log so the exact certificate message can be checked.
    vektest::LogCapture log;
    cloud->setFault("/models/", vekcloud::Fault{.redirectToTls = true});
    const auto m = model();
    EXPECT_FALSE(downloads->downloadModelFile(*m, "token-1"));
    // Rejecting the certificate must stop the request before any /storage/ path is recorded.
    for (const auto& request : cloud->requests())
        EXPECT_NE(request.path.rfind("/storage/", 0), 0u) << request.path;

    // The same listener with verification switched off answers: the refusal is the certificate's.
    vek::network::http::HttpClient trusting(vek::network::ssl::kAcceptAnyCertificate);
    ASSERT_TRUE(trusting.doGet(vek::Url(cloud->secureBaseUrl() + "/storage/models/m1/weights.bin")));
    EXPECT_EQ(trusting.response()->statusLine.statusCode, 200);
    EXPECT_FALSE(trusting.certificateRejected());

    const std::string package = (work.path / "package.tar.gz").string();
    const std::string link = cloud->secureBaseUrl() + std::string(vekcloud::LocalCloud::kRuntimeStorePath) +
                             "/CPU/x86_64/Ubuntu/library.tar.gz";
    // Drops earlier requests so that the empty check below covers only the package download.
    cloud->clearRequests();
    EXPECT_FALSE(
        Utils::downloadFile(link, package, messages, "RUNTIME_PACKAGE", "Downloading", nullptr, nullptr));
    // A refused package download leaves no file behind.
    EXPECT_FALSE(fs::exists(package));
    EXPECT_TRUE(cloud->requests().empty());
    // The log line names the full link and ends with a newline.
    EXPECT_TRUE(log.contains("Error! The certificate of the server of " + link + " could not be verified.\n"))
        << log.text();
}

TEST_F(ModelStore, ModelsWithoutSizeAreNeverDownloaded) {
    const auto m = model();
    // Without a size the pass leaves the model untouched at status 0 and makes no request.
    m->downloadSize.reset();
    downloads->checkModelDownloads({{"m1", m}}, "token-1");
    EXPECT_EQ(m->status, 0);
    EXPECT_EQ(modelRequests(), 0u);
}

}  // namespace

namespace {

TEST_F(ModelStore, AStopDuringASlowDownloadEndsItAndRecordsNoFailure) {
    // A 300 ms pause between chunks keeps the body in flight long enough to stop it.
    cloud->setFault("/storage/", vekcloud::Fault{.chunkDelay = std::chrono::milliseconds(300)});
    const auto m = model();
    // checkModelDownloads blocks until it finishes, so it runs on its own thread while this one
    // stops it.
    std::thread pass([&] { downloads->checkModelDownloads({{"m1", m}}, "token-1"); });
    // Status 1 marks the download as started; the check is repeated every 5 ms.
    while (m->status != 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The extra 100 ms lets the stop land while the body is still arriving.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    downloads->requestStop();
    pass.join();
    EXPECT_NE(m->status, 2);
    // A stop is not recorded as a failure, so the model is not held back waiting for a retry.
    EXPECT_TRUE(downloads->getFailedModelDownloads().empty());
    EXPECT_FALSE(fs::exists(m->sourcePath + ".tmp"));
    EXPECT_FALSE(fs::exists(m->sourcePath));
}

}  // namespace

namespace {

// Copies of processes that ended without removing them are removed at the next start; those of
// running processes, and every other file, stay.
TEST(RuntimeCopies, OnlyThoseOfEndedProcessesAreRemoved) {
    // removeOrphanedRuntimeCopies is pointed at a temporary directory rather than at /dev/shm.
    TempDir shm;
    // The child exits at once and is reaped, which gives the pid of a process that has ended.
    const pid_t ended = ::fork();
    ASSERT_GE(ended, 0);
    if (ended == 0)
        ::_exit(0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    // The parent process is still running, so copies carrying its pid must stay.
    const std::string running = std::to_string(::getppid());
    const std::string mine = std::to_string(::getpid());
    // Kept: copies of the running parent and of this process, a non-numeric pid, a name with no
    // suffix after the pid, and a name with another prefix.
    const std::vector<std::string> kept = {
        "vekai-" + running + "-model.onnx", "vekai-" + mine + "-model.onnx", "vekai-x-model.onnx",
        "vekai-" + std::to_string(ended), "other-" + std::to_string(ended) + "-model.onnx"};
    // Only the name with the vekai- prefix, the ended pid and a suffix is expected to be removed.
    const std::string orphan = "vekai-" + std::to_string(ended) + "-model.onnx";
    for (const auto& name : kept)
        std::ofstream(shm.path / name) << "kept";
    std::ofstream(shm.path / orphan) << "orphan";

    DownloadManager::removeOrphanedRuntimeCopies(shm.path.string());
    EXPECT_FALSE(fs::exists(shm.path / orphan));
    for (const auto& name : kept)
        EXPECT_TRUE(fs::exists(shm.path / name)) << name;
    EXPECT_EQ(DownloadManager::getRuntimeFilepath("model.onnx"), "/dev/shm/vekai-" + mine + "-model.onnx");
}

}  // namespace
