/*
 * Drives RuntimesManager through runtimeStep as an engine would, on a FakeMachine, with a
 * LoopbackServer as the package store and a scratch work folder holding inference_engine and
 * runtime_cache. InstallFixture counts the calls the step makes back through RuntimeStepContext
 * (stops, reports of runtime and MIME type, refreshes) and reads notices from MessagingManager.
 * start() makes a manager and has it probe the machine. Its state then moves through NONE,
 * AWAITING_SELECTION, SELECTED, INSTALLED, FAILED, RESELECT_REQUESTED and NO_COMPATIBLE_RUNTIME,
 * as tests set it or as steps take it. The tests cover install, choice, restart, failures and
 * their notices, hung unpacking, cancel and shutdown, caching, reselection, and which runtimes
 * each kind of machine is offered.
 */
#include <gtest/gtest.h>

#include <vektest/wait.h>

#include <functional>
#include <future>
#include <optional>
#include <set>

#include "accl_manager/runtimes_manager.h"
#include "download_manager_utils.h"
#include "fake_machine.h"
#include "loopback_server.h"
#include "messaging_manager.h"
#include "tar_builder.h"

namespace {

namespace fs = std::filesystem;
using acceltest::ConfigOverride;
using acceltest::FakeMachine;
using acceltest::LogCapture;
using acceltest::LoopbackServer;
using acceltest::ScratchDir;
using acceltest::ServedFile;
using acceltest::TarBuilder;

// Store paths as the manager requests them for the CPU, Hailo 4.20.0 and NVIDIA CUDA 12 packages
// on x86_64 Ubuntu. Should they drift from the paths it builds, the store answers 404 and
// requestsFor stays at zero.
constexpr const char* kCpuPath = "/store/CPU/x86_64/Ubuntu/library.tar.gz";
constexpr const char* kHailoPath = "/store/HAILO/x86_64/Ubuntu/library-4.20.0.tar.gz";
constexpr const char* kNvidiaPath = "/store/NVIDIA_ORT/x86_64/Ubuntu/library-cuda_12.tar.gz";

// Writes the data to a temporary file and hashes it with Utils::computeFileMD5. A failed hash
// gives an empty string, which ServedFile then leaves out of the headers.
std::string md5Of(const std::string& data) {
    ScratchDir dir;
    acceltest::writeText(dir.path / "data", data);
    return Utils::computeFileMD5((dir.path / "data").string()).value_or("");
}

// A runtime package as the packaging produces it: the library at the top, its helpers below, a link.
std::string runtimePackage(const std::string& library = "runtime library") {
    // The system's tar packs a staging folder, so the layout matches real packaging.
    // libRuntimeLibrary.so holds the given text, which tests read back to tell packages apart, and
    // a versioned onnxruntime library sits in lib with a relative link to it.
    ScratchDir dir;
    const auto staging = dir.path / "staging";
    acceltest::writeText(staging / "libRuntimeLibrary.so", library);
    acceltest::writeText(staging / "lib" / "libonnxruntime.so.1.17.0", "onnx runtime");
    fs::create_symlink("libonnxruntime.so.1.17.0", staging / "lib" / "libonnxruntime.so.1");
    const auto archive = dir.path / "library.tar.gz";
    const auto [status, output] = Utils::runShellCommand("tar -czf " + Utils::shellQuote(archive.string()) +
                                                         " -C " + Utils::shellQuote(staging.string()) + " .");
    // EXPECT rather than ASSERT, because this helper returns a value; if tar fails, the test fails
    // further on.
    EXPECT_EQ(status, 0) << output;
    return acceltest::readText(archive);
}

// Gzipped bytes of a hand-built archive, for packages the system's tar would not make.
std::string gzipped(const TarBuilder& builder) {
    ScratchDir dir;
    builder.writeGzip(dir.path / "package.tar.gz");
    return acceltest::readText(dir.path / "package.tar.gz");
}

// Members are built in declaration order, so context, which is built from messages, has to come
// after it.
struct InstallFixture : ::testing::Test {
    LogCapture log;
    ConfigOverride config;
    FakeMachine machine;
    LoopbackServer store;
    ScratchDir work{"vek-work"};
    MessagingManager messages;
    // One (runtime name, MIME type) pair for each report from the step; a removal reports ("",
    // "").
    std::vector<std::pair<std::string, std::string>> reports;
    // Counts the stop calls the step makes through the context.
    int stops = 0;
    // Counts refresh calls; one install makes one.
    int refreshes = 0;
    RuntimeStepContext context{messages, [this] { ++stops; },
                               [this](const std::string& name, const std::string& mimeType) {
                                   reports.emplace_back(name, mimeType);
                               },
                               [this] { ++refreshes; }};

    // Points the store setting at the loopback server's /store. Caching is turned off, so an
    // install deletes its package unless a test turns caching back on. NVIDIA TensorRT is kept out
    // of the candidates.
    void SetUp() override {
        machine.baseMachine();
        config.setStorage(store.url("/store"));
        ini().cacheRuntimeArchives = false;
        ini().enableNvidiaTRTIntegration = false;
    }

    // Each call makes a new manager on the same work folder, which is how an engine restart is
    // played out. initialize probes the fake machine and posts its notices.
    std::unique_ptr<RuntimesManager> start() {
        auto manager = std::make_unique<RuntimesManager>(work.path.string());
        manager->initialize(messages);
        return manager;
    }
    fs::path bin() const { return work.path / "inference_engine"; }
    // Where a downloaded package is kept, named after the runtime: "Generic CPU" gives
    // runtime_cache/Generic CPU.tar.gz.
    fs::path cachedPackage(const std::string& name) const {
        return work.path / "runtime_cache" / (name + ".tar.gz");
    }
    void publish(const std::string& path, const std::string& body) {
        store.put(path, ServedFile(body, md5Of(body)));
    }
    bool hasNotice(const std::string& key) const { return messages.getMessages().count(key) > 0; }
};

TEST_F(InstallFixture, TheOnlyCandidateIsInstalledAndKeptAcrossARestart) {
    const std::string package = runtimePackage();
    // The checksum header is sent in upper case and the install still succeeds, so the MD5
    // comparison ignores case.
    std::string upperCaseMd5 = md5Of(package);
    std::transform(upperCaseMd5.begin(), upperCaseMd5.end(), upperCaseMd5.begin(), ::toupper);
    store.put(kCpuPath, ServedFile(package, upperCaseMd5));

    auto manager = start();
    EXPECT_EQ(manager->getState(), RuntimeState::NONE);
    // The plain base machine lacks OpenCL, hence this notice before any step.
    EXPECT_TRUE(hasNotice("MISSING_OPENCL_ERROR"));

    // A single candidate is installed at once, with no choice awaited, and the step returns true.
    EXPECT_TRUE(manager->runtimeStep(context));
    EXPECT_EQ(manager->getState(), RuntimeState::INSTALLED);
    EXPECT_EQ(store.requestsFor(kCpuPath), 1);
    EXPECT_EQ(acceltest::readText(bin() / "installed_runtime.txt"), "Generic CPU");
    EXPECT_EQ(acceltest::readText(bin() / "libRuntimeLibrary.so"), "runtime library");
    EXPECT_EQ(acceltest::readText(bin() / "lib" / "libonnxruntime.so.1"), "onnx runtime");
    EXPECT_TRUE(fs::is_symlink(bin() / "lib" / "libonnxruntime.so.1"));
    // Caching is off, so the package is deleted after unpacking.
    EXPECT_FALSE(fs::exists(cachedPackage("Generic CPU")));
    EXPECT_EQ(reports,
              (std::vector<std::pair<std::string, std::string>>{{"Generic CPU", "application/x-onnx"}}));
    EXPECT_EQ(refreshes, 1);
    // The OpenCL notice seen before the install is gone once the runtime is in place.
    EXPECT_TRUE(messages.getMessages().empty());
    EXPECT_TRUE(log.contains("Info: Runtime Generic CPU downloaded successfully.\n"));
    EXPECT_TRUE(log.contains("Info: Deleted the tar file successfully.\n"));
    EXPECT_EQ(manager->getInstalledRuntime(), "Generic CPU");

    // A further step on an installed runtime asks the store for nothing.
    EXPECT_TRUE(manager->runtimeStep(context));
    EXPECT_EQ(store.requestsFor(kCpuPath), 1);

    // A new engine finds the installed runtime: this pass settles it, the next one goes on.
    manager = start();
    EXPECT_EQ(manager->getState(), RuntimeState::NONE);
    EXPECT_FALSE(manager->runtimeStep(context));
    EXPECT_EQ(manager->getState(), RuntimeState::INSTALLED);
    EXPECT_EQ(manager->getInstalledRuntime(), "Generic CPU");
    EXPECT_EQ(manager->getSupportedMIMEType(manager->getInstalledRuntime()), "application/x-onnx");
    EXPECT_TRUE(manager->runtimeStep(context));
    // Neither the restart nor the step after it downloads or reports the runtime again.
    EXPECT_EQ(store.requestsFor(kCpuPath), 1);
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(InstallFixture, SeveralCandidatesWaitForTheUsersChoice) {
    // Hailo adds a second candidate, so nothing is installed until a choice is made.
    machine.hailo(1, "4.20.0", "HAILO8");
    publish(kCpuPath, runtimePackage());
    publish(kHailoPath, runtimePackage("hailo library"));
    auto manager = start();

    EXPECT_FALSE(manager->runtimeStep(context));
    EXPECT_EQ(manager->getState(), RuntimeState::AWAITING_SELECTION);
    // Candidates come sorted by name, "Generic CPU" before "Hailo".
    EXPECT_EQ(manager->candidateRuntimes, (std::vector<std::string>{"Generic CPU", "Hailo"}));
    // While a choice is awaited, steps keep returning false and download nothing.
    EXPECT_FALSE(manager->runtimeStep(context));
    EXPECT_EQ(store.requestsFor(kCpuPath) + store.requestsFor(kHailoPath), 0);
    EXPECT_FALSE(hasNotice("NVIDIA_RESTART_REQUIRED"));

    manager->userSelectedRuntime = "Hailo";
    // A choice is handed in by setting userSelectedRuntime and then the SELECTED state; the next
    // step installs only that runtime.
    manager->setState(RuntimeState::SELECTED);
    EXPECT_TRUE(manager->runtimeStep(context));
    EXPECT_EQ(manager->getState(), RuntimeState::INSTALLED);
    EXPECT_EQ(store.requestsFor(kHailoPath), 1);
    EXPECT_EQ(store.requestsFor(kCpuPath), 0);
    EXPECT_EQ(acceltest::readText(bin() / "libRuntimeLibrary.so"), "hailo library");
    EXPECT_EQ(reports, (std::vector<std::pair<std::string, std::string>>{{"Hailo", "application/x-hailo8"}}));
}

TEST_F(InstallFixture, AChoiceOutsideTheCandidatesIsRefusedBeforeAnyPathIsBuilt) {
    machine.hailo(1, "4.20.0", "HAILO8");
    auto manager = start();
    EXPECT_FALSE(manager->runtimeStep(context));
    ini().cacheRuntimeArchives = true;
    acceltest::writeText(work.path / "elsewhere.tar.gz",
                         gzipped(TarBuilder().file("libRuntimeLibrary.so", "x")));
    // "../elsewhere" is not a candidate. A cache path built from it would reach the package
    // planted at work/elsewhere.tar.gz, which is why caching is on here. The step must end in
    // FAILED and install nothing.
    manager->userSelectedRuntime = "../elsewhere";
    manager->setState(RuntimeState::SELECTED);
    EXPECT_TRUE(manager->runtimeStep(context));
    EXPECT_EQ(manager->getState(), RuntimeState::FAILED);
    EXPECT_FALSE(fs::exists(bin() / "libRuntimeLibrary.so"));
    EXPECT_TRUE(log.contains("ERROR: couldn't find a download link for the desired runtime."));
}

// One way the store's answer can spoil an install: what is served, the notice key it must leave,
// and a phrase the log must hold.
struct FailureCase {
    const char* name;
    std::function<ServedFile()> serve;  // what the store answers for the package
    std::string notice;                 // empty: none
    std::string logLine;
};

void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

// The garbage case carries a correct MD5, so it passes the checksum and is stopped by the package
// inspection. The cut-short body and the 404 fail during the download and leave no notice.
const FailureCase kFailures[] = {
    {"checksum mismatch", [] { return ServedFile(runtimePackage(), "0123456789abcdef0123456789abcdef"); },
     "RUNTIME_DOWNLOAD_CORRUPTED",
     "ERROR: Runtime package checksum mismatch for Generic CPU. Expected MD5: "
     "0123456789abcdef0123456789abcdef, got: "},
    {"body cut short",
     [] {
         ServedFile file(runtimePackage());
         file.truncated = true;
         return file;
     },
     "", "ERROR: Failed to download the runtime package.\n"},
    {"no package in the store",
     [] {
         ServedFile file("gone");
         file.status = 404;
         return file;
     },
     "", "Error! Could not request file data! Status code: 404\n"},
    {"not a package",
     [] {
         const std::string garbage(5000, 'g');
         return ServedFile(garbage, md5Of(garbage));
     },
     "RUNTIME_EXTRACTION_FAILED", "ERROR: Refusing to extract the runtime package "},
    {"package escaping the folder",
     [] {
         const std::string body =
             gzipped(TarBuilder().file("libRuntimeLibrary.so", "library").file("../escaped.txt", "outside"));
         return ServedFile(body, md5Of(body));
     },
     "RUNTIME_EXTRACTION_FAILED", "would be written outside the install folder"},
    {"package linking out of the folder",
     [] {
         const std::string body =
             gzipped(TarBuilder().symlink("lib", "..").file("libRuntimeLibrary.so", "library"));
         return ServedFile(body, md5Of(body));
     },
     "RUNTIME_EXTRACTION_FAILED", "points outside the install folder"},
    {"package without the library",
     [] {
         const std::string body = gzipped(TarBuilder().file("README", "nothing to load"));
         return ServedFile(body, md5Of(body));
     },
     "RUNTIME_EXTRACTION_FAILED", "ERROR: The runtime package holds no libRuntimeLibrary.so.\n"},
};

class InstallFailure : public InstallFixture, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(InstallFailure, EndsInFailedWithoutRetrying) {
    const auto& c = GetParam();
    store.put(kCpuPath, c.serve());
    auto manager = start();

    // The step returns true on failure as well, so the pass goes on.
    EXPECT_TRUE(manager->runtimeStep(context));
    EXPECT_EQ(manager->getState(), RuntimeState::FAILED);
    // downloadCancelled stays false, because none of these failures is a cancel.
    EXPECT_FALSE(manager->downloadCancelled.load());
    EXPECT_FALSE(fs::exists(bin() / "installed_runtime.txt"));
    EXPECT_FALSE(fs::exists(bin() / "libRuntimeLibrary.so"));
    EXPECT_FALSE(fs::exists(work.path / "escaped.txt"));
    // These failures leave no cached package, unlike a tar failure on a sound package further
    // down.
    EXPECT_FALSE(fs::exists(cachedPackage("Generic CPU")));
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(refreshes, 0);
    EXPECT_TRUE(log.contains(c.logLine)) << log.text();
    const auto notices = messages.getMessages();
    // No notice under RUNTIME_PACKAGE or RUNTIME_EXTRACTION may outlive the attempt.
    EXPECT_EQ(notices.count("RUNTIME_PACKAGE") + notices.count("RUNTIME_EXTRACTION"), 0u);
    if (c.notice.empty()) {
        EXPECT_EQ(notices.count("RUNTIME_DOWNLOAD_CORRUPTED") + notices.count("RUNTIME_EXTRACTION_FAILED"),
                  0u);
    } else {
        ASSERT_EQ(notices.count(c.notice), 1u);
        // A failure notice must be a warning.
        EXPECT_EQ(notices.at(c.notice).type, MESSAGE_TYPE::WARNING);
    }

    // A single candidate that failed stays failed: the pass goes on without asking the store again.
    EXPECT_TRUE(manager->runtimeStep(context));
    EXPECT_EQ(manager->getState(), RuntimeState::FAILED);
    EXPECT_LE(store.requestsFor(kCpuPath), 1);
}

// The same naming as the package table: each character other than a letter or digit becomes '_'.
INSTANTIATE_TEST_SUITE_P(Packages, InstallFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             }
                             return name;
                         });

TEST_F(InstallFixture, NoticeTextsOfFailedInstallations) {
    store.put(kCpuPath, ServedFile(runtimePackage(), "ffffffffffffffffffffffffffffffff"));
    auto manager = start();
    manager->runtimeStep(context);
    EXPECT_EQ(messages.getMessages().at("RUNTIME_DOWNLOAD_CORRUPTED").text,
              "The downloaded runtime package appears to be corrupted (checksum mismatch). Please check your "
              "Internet connection and try again.");

    // A new attempt clears the earlier warning before it starts.
    const std::string garbage = "not a package";
    store.put(kCpuPath, ServedFile(garbage, md5Of(garbage)));
    // Putting the state back to NONE starts a new attempt on the next step.
    manager->setState(RuntimeState::NONE);
    manager->runtimeStep(context);
    const auto notices = messages.getMessages();
    // The corruption warning from the first attempt is cleared, and the new attempt posts its own
    // extraction warning.
    EXPECT_EQ(notices.count("RUNTIME_DOWNLOAD_CORRUPTED"), 0u);
    EXPECT_EQ(
        notices.at("RUNTIME_EXTRACTION_FAILED").text,
        "Failed to extract the runtime package. Please ensure you have a stable Internet connection and "
        "enough free space on your disk.");
}

// With no X-Checksum-Md5 header, the download is accepted without a comparison.
TEST_F(InstallFixture, AStoreWithoutChecksumsIsTrusted) {
    store.put(kCpuPath, ServedFile(runtimePackage()));
    auto manager = start();
    EXPECT_TRUE(manager->runtimeStep(context));
    EXPECT_EQ(manager->getState(), RuntimeState::INSTALLED);
}

TEST_F(InstallFixture, TarFailingWithTheLibraryOnDiskCountsAsInstalled) {
    publish(kCpuPath, runtimePackage());
    // The script creates the library in its fourth argument and exits 2. The library check passes
    // only if that argument is the folder the manager unpacks into. The 512 in the log is exit 2
    // as a raw wait status.
    machine.script("tar", "touch \"$4/libRuntimeLibrary.so\"; echo 'tar: Cannot utime'; exit 2");
    auto manager = start();
    EXPECT_TRUE(manager->runtimeStep(context));
    EXPECT_EQ(manager->getState(), RuntimeState::INSTALLED);
    EXPECT_TRUE(
        log.contains("Warning: tar exited with status 512 while extracting the runtime package, but the "
                     "runtime library was found on disk. Treating the extraction as successful. Output: "
                     "tar: Cannot utime\n"));
}

TEST_F(InstallFixture, TarFailingWithoutTheLibraryFails) {
    publish(kCpuPath, runtimePackage());
    // Exit 2 with no library on disk is a real failure, and tar's output goes into the log.
    machine.script("tar", "echo 'tar: No space left on device'; exit 2");
    auto manager = start();
    EXPECT_TRUE(manager->runtimeStep(context));
    EXPECT_EQ(manager->getState(), RuntimeState::FAILED);
    EXPECT_TRUE(hasNotice("RUNTIME_EXTRACTION_FAILED"));
    EXPECT_TRUE(
        log.contains("ERROR: Failed to extract the runtime package. Tar exit status: 512. Output: tar: No "
                     "space left on device\n"));
    // The package itself was sound: it stays for the next attempt.
    EXPECT_TRUE(fs::exists(cachedPackage("Generic CPU")));
}

// The tool is replaced by a hanging program; step is the word that follows "Error! " in the stop
// line.
struct HungCommandCase {
    const char* tool;
    const char* step;  // as the log line names it
};

class HungUnpacking : public InstallFixture, public ::testing::WithParamInterface<HungCommandCase> {};

// Each command that unpacks the package may hang (a stuck disk, a broken binary): the runtime step
// ends at the limit, says which command it stopped, leaves nothing running and keeps the package.
TEST_P(HungUnpacking, FailsAtTheLimitAndLeavesNoProcessBehind) {
    using namespace std::chrono_literals;
    const HungCommandCase& c = GetParam();
    publish(kCpuPath, runtimePackage());
    const fs::path pidFile = work.path / "pids";
    // The fake tool hangs and writes two process ids to pidFile.
    acceltest::hungProgram(machine, c.tool, pidFile);
    acceltest::ScopedVariable limit(Utils::kUnpackTimeLimitVariable, "300");
    auto manager = start();

    EXPECT_TRUE(manager->runtimeStep(context));
    EXPECT_EQ(manager->getState(), RuntimeState::FAILED);
    // With gzip the line reads "Decompressing runtime package <cache path> took longer than 300
    // ms; stopped.", and with tar it starts with "Extracting". It must appear exactly once.
    EXPECT_EQ(log.count(std::string("Error! ") + c.step + " runtime package " +
                        cachedPackage("Generic CPU").string() + " took longer than 300 ms; stopped.\n"),
              1u)
        << log.text();
    EXPECT_TRUE(hasNotice("RUNTIME_EXTRACTION_FAILED"));
    EXPECT_FALSE(hasNotice("RUNTIME_EXTRACTION"));
    EXPECT_FALSE(fs::exists(bin() / "installed_runtime.txt"));
    // After a time-out the package stays in the cache, as after a tar failure, ready for the next
    // attempt.
    EXPECT_TRUE(fs::exists(cachedPackage("Generic CPU")));
    EXPECT_TRUE(reports.empty());
    const auto ids = acceltest::idsIn(pidFile);
    EXPECT_EQ(ids.size(), 2u);
    for (const std::string& id : ids)
        EXPECT_TRUE(vektest::waitFor(10s, [&] { return !acceltest::processRunning(id); }))
            << c.tool << " process " << id << " survived";
}

// Names the two instances "gzip" and "tar".
INSTANTIATE_TEST_SUITE_P(Commands, HungUnpacking,
                         ::testing::Values(HungCommandCase{"gzip", "Decompressing"},
                                           HungCommandCase{"tar", "Extracting"}),
                         [](const ::testing::TestParamInfo<HungCommandCase>& info) {
                             return info.param.tool;
                         });

TEST_F(InstallFixture, CancellingTheDownloadRemovesThePartialPackage) {
    auto manager = start();
    // The padding makes the body large. The store sends half of it, calls afterFirstHalf, sends
    // one more byte, then stalls until released.
    ServedFile slow(runtimePackage() + std::string(300000, 'p'));
    // The cancel flag is raised from the store's thread while the download is under way. The
    // lambda holds a reference to the unique_ptr, which start() has already filled.
    slow.afterFirstHalf = [&manager] { manager->cancelDownloadRequested.store(true); };
    store.put(kCpuPath, slow);
    // The step returns without waiting for the stalled rest of the body; release then lets the
    // store's thread finish.
    EXPECT_TRUE(manager->runtimeStep(context));
    store.release();
    EXPECT_EQ(manager->getState(), RuntimeState::FAILED);
    // downloadCancelled marks an attempt that ended by cancel, as opposed to the failures in the
    // table.
    EXPECT_TRUE(manager->downloadCancelled.load());
    EXPECT_FALSE(fs::exists(cachedPackage("Generic CPU")));
    EXPECT_TRUE(log.contains("Info: Runtime download for Generic CPU was cancelled by the user.\n"));
    EXPECT_FALSE(hasNotice("RUNTIME_PACKAGE"));

    // The next attempt starts with the request cleared.
    publish(kCpuPath, runtimePackage());
    // Setting the state back to NONE starts the new attempt that clears downloadCancelled.
    manager->setState(RuntimeState::NONE);
    EXPECT_TRUE(manager->runtimeStep(context));
    EXPECT_EQ(manager->getState(), RuntimeState::INSTALLED);
    EXPECT_FALSE(manager->downloadCancelled.load());
}

TEST_F(InstallFixture, CachedPackagesAreKeptAndReused) {
    // With caching on, the package stays in runtime_cache after the install.
    ini().cacheRuntimeArchives = true;
    publish(kCpuPath, runtimePackage());
    auto manager = start();
    EXPECT_TRUE(manager->runtimeStep(context));
    EXPECT_EQ(manager->getState(), RuntimeState::INSTALLED);
    EXPECT_TRUE(fs::exists(cachedPackage("Generic CPU")));
    EXPECT_TRUE(log.contains("Info: Caching the runtime package file as per configuration.\n"));

    // On reselection the step returns false, calls stop once, removes the whole inference_engine
    // folder, reports an empty runtime and leaves the state at NONE.
    manager->setState(RuntimeState::RESELECT_REQUESTED);
    EXPECT_FALSE(manager->runtimeStep(context));
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(manager->getState(), RuntimeState::NONE);
    EXPECT_FALSE(fs::exists(bin()));
    EXPECT_EQ(reports.back(), (std::pair<std::string, std::string>{"", ""}));

    // The single candidate installs again from the cached package; the store still shows one
    // request.
    EXPECT_TRUE(manager->runtimeStep(context));
    EXPECT_EQ(manager->getState(), RuntimeState::INSTALLED);
    EXPECT_EQ(store.requestsFor(kCpuPath), 1);
    EXPECT_TRUE(log.contains("Info: Runtime package file already exists. Skipping download step.\n"));
    EXPECT_TRUE(fs::exists(bin() / "libRuntimeLibrary.so"));
}

TEST_F(InstallFixture, ARecordWithoutItsLibraryIsInstalledAgain) {
    publish(kCpuPath, runtimePackage());
    // A record naming Generic CPU with no library beside it does not count as an install.
    acceltest::writeText(bin() / "installed_runtime.txt", "Generic CPU");
    auto manager = start();
    EXPECT_FALSE(manager->isRuntimeInstalled());
    EXPECT_TRUE(manager->runtimeStep(context));
    EXPECT_EQ(manager->getState(), RuntimeState::INSTALLED);
    // The runtime is downloaded again to fill the gap.
    EXPECT_EQ(store.requestsFor(kCpuPath), 1);

    // The older layout with the library in a "Generic CPU" folder also counts as installed.
    fs::remove(bin() / "libRuntimeLibrary.so");
    EXPECT_FALSE(manager->isRuntimeInstalled());
    acceltest::writeText(bin() / "Generic CPU" / "libRuntimeLibrary.so", "library");
    EXPECT_TRUE(manager->isRuntimeInstalled());
}

TEST_F(InstallFixture, AfterNvidiaWasInUseReselectionOffersTheRestAndAsksForARestart) {
    // TensorRT stays off, so the candidates are just Generic CPU and NVIDIA.
    ini().enableNvidiaTRTIntegration = false;
    machine.nvidiaGpu();
    machine.nvidiaSmi("12.6", "8.6");
    machine.cudaToolkit("12.4.1");
    publish(kCpuPath, runtimePackage());
    publish(kNvidiaPath, runtimePackage("nvidia library"));
    auto manager = start();

    EXPECT_FALSE(manager->runtimeStep(context));
    EXPECT_EQ(manager->candidateRuntimes, (std::vector<std::string>{"Generic CPU", "NVIDIA"}));
    manager->userSelectedRuntime = "NVIDIA";
    manager->setState(RuntimeState::SELECTED);
    EXPECT_TRUE(manager->runtimeStep(context));
    EXPECT_EQ(manager->getState(), RuntimeState::INSTALLED);
    EXPECT_EQ(reports.back(), (std::pair<std::string, std::string>{"NVIDIA", "application/x-onnx"}));
    // Once NVIDIA has been installed, hidesNvidiaRuntime turns true, and the reselection below
    // leaves NVIDIA out.
    EXPECT_TRUE(manager->hidesNvidiaRuntime());

    manager->setState(RuntimeState::RESELECT_REQUESTED);
    EXPECT_FALSE(manager->runtimeStep(context));
    EXPECT_EQ(manager->getState(), RuntimeState::NONE);

    // With NVIDIA hidden only Generic CPU is left. The step still waits for a choice instead of
    // installing it, and no CPU download has happened.
    EXPECT_FALSE(manager->runtimeStep(context));
    EXPECT_EQ(manager->getState(), RuntimeState::AWAITING_SELECTION);
    EXPECT_EQ(manager->candidateRuntimes, std::vector<std::string>{"Generic CPU"});
    ASSERT_TRUE(hasNotice("NVIDIA_RESTART_REQUIRED"));
    EXPECT_EQ(messages.getMessages().at("NVIDIA_RESTART_REQUIRED").text,
              "The NVIDIA runtime can't be selected again until the mediaserver is restarted. Restart the "
              "mediaserver to make it available.");
    EXPECT_EQ(store.requestsFor(kCpuPath), 0);

    manager->userSelectedRuntime = "Generic CPU";
    manager->setState(RuntimeState::SELECTED);
    EXPECT_TRUE(manager->runtimeStep(context));
    EXPECT_EQ(manager->getState(), RuntimeState::INSTALLED);
    // Installing another runtime clears the restart notice.
    EXPECT_FALSE(hasNotice("NVIDIA_RESTART_REQUIRED"));
    EXPECT_EQ(acceltest::readText(bin() / "installed_runtime.txt"), "Generic CPU");
}

TEST_F(InstallFixture, RemovalAndLookupsOfTheInstalledRuntime) {
    auto manager = start();
    // deleteAllRuntimes on a manager with nothing installed still logs success and leaves the
    // state at NONE.
    manager->deleteAllRuntimes();
    EXPECT_EQ(manager->getState(), RuntimeState::NONE);
    EXPECT_TRUE(log.contains("Succesfully removed runtime library.\n"));

    // With no record, the lookup returns "" and logs a warning.
    EXPECT_EQ(manager->getInstalledRuntime(), "");
    EXPECT_TRUE(log.contains("Warning: There is no installed runtime on this machine.\n"));
    // Saving fails here and is logged, yet the next lookup returns the name, so the manager holds
    // it even when the file is not written.
    manager->setInstalledRuntime("Generic CPU");
    EXPECT_TRUE(log.contains("ERROR: Failed to save the installed runtime's name.\n"));
    EXPECT_EQ(manager->getInstalledRuntime(), "Generic CPU");

    EXPECT_EQ(manager->getSupportedMIMEType(""), "");
    // Hailo is not a runtime of this machine, so it has no MIME type and the lookup logs an
    // invalid name.
    EXPECT_EQ(manager->getSupportedMIMEType("Hailo"), "");
    EXPECT_TRUE(log.contains("ERROR: Invalid runtime name.\n"));
    EXPECT_EQ(manager->getSupportedMIMEType("Generic CPU"), "application/x-onnx");

    // Nested files and the record go with the whole folder, and the RESELECT_REQUESTED state
    // returns to NONE.
    acceltest::writeText(bin() / "nested" / "deeper" / "file", "x");
    acceltest::writeText(bin() / "installed_runtime.txt", "Generic CPU");
    manager->setState(RuntimeState::RESELECT_REQUESTED);
    manager->deleteAllRuntimes();
    EXPECT_FALSE(fs::exists(bin()));
    EXPECT_EQ(manager->getState(), RuntimeState::NONE);
}

// runtimes lists every offered runtime in the manager's order with its primary MIME type; notices
// is the exact set of notice keys after start.
struct MachineCase {
    const char* name;
    std::function<void(FakeMachine&)> setup;
    std::vector<std::pair<std::string, std::string>> runtimes;  // name and primary MIME type, in list order
    std::set<std::string> notices;
};

void PrintTo(const MachineCase& c, std::ostream* out) {
    *out << c.name;
}

// A complete NVIDIA setup on x86_64. nvidiaSmi's "8.6" reappears as "sm=86" and the TensorRT
// package's major version 10 as "trt=10" in the TensorRT MIME type.
void nvidiaX86(FakeMachine& m) {
    m.nvidiaGpu();
    m.nvidiaSmi("12.6", "8.6");
    m.cudaToolkit("12.4.1");
    m.tensorRT("10.3.0.26-1+cuda12.5");
}

const std::pair<std::string, std::string> kCpu{"Generic CPU", "application/x-onnx"};
const std::pair<std::string, std::string> kNvidia{"NVIDIA", "application/x-onnx"};

// The list comes back sorted by name, so "DEEPX" comes before "Generic CPU". The Intel libraries
// drop the OpenCL notice and add Intel. A 12.8 toolkit against nvidiaSmi's 12.6 removes both
// NVIDIA runtimes and adds NVIDIA_GPU_SDK. A missing AVX2 flag, a missing libgomp or an old libc
// leave nothing, even with a Hailo present. Fedora and 32-bit ARM leave nothing and post no
// notice.
const MachineCase kMachines[] = {
    {"x86_64 CPU only", [](FakeMachine&) {}, {kCpu}, {"MISSING_OPENCL_ERROR"}},
    {"Intel GPU",
     [](FakeMachine& m) {
         m.libraries({"libgomp.so.1", "libOpenCL.so.1"});
     },
     {kCpu, {"Intel", "application/zip; device=intel; precision=fp32"}},
     {}},
    {"NVIDIA on x86_64",
     nvidiaX86,
     {kCpu, kNvidia, {"NVIDIA TensorRT", "application/x-tensorrt; arch=x86_64; sm=86; trt=10"}},
     {"MISSING_OPENCL_ERROR"}},
    {"NVIDIA with a driver too old",
     [](FakeMachine& m) {
         nvidiaX86(m);
         m.cudaToolkit("12.8");
     },
     {kCpu},
     {"MISSING_OPENCL_ERROR", "NVIDIA_GPU_SDK"}},
    {"Jetson",
     [](FakeMachine& m) {
         m.baseMachine("aarch64", "22.04");
         m.jetson();
         m.nvidiaSmi("12.6", "8.7");
         m.cudaToolkit("12.6.68");
         m.tensorRT("10.3.0.30-1+cuda12.5");
     },
     {kCpu, kNvidia, {"NVIDIA TensorRT", "application/x-tensorrt; arch=aarch64-jetson; sm=87; trt=10"}},
     {}},
    {"aarch64 server",
     [](FakeMachine& m) {
         m.baseMachine("aarch64", "24.04");
         m.nvidiaGpu();
         m.nvidiaSmi("13.0", "12.0");
         m.cudaToolkit("13.0.1");
         m.tensorRT("10.13.3.9-1+cuda13.0");
     },
     {kCpu, kNvidia, {"NVIDIA TensorRT", "application/x-tensorrt; arch=aarch64-sbsa; sm=120; trt=10"}},
     {}},
    {"Hailo-8",
     [](FakeMachine& m) { m.hailo(1, "4.20.0", "HAILO8"); },
     {kCpu, {"Hailo", "application/x-hailo8"}},
     {"MISSING_OPENCL_ERROR"}},
    {"Hailo-8L on aarch64",
     [](FakeMachine& m) {
         m.baseMachine("aarch64", "22.04");
         m.cpuFlags(false);
         m.hailo(1, "4.18.0", "HAILO8L");
     },
     {kCpu, {"Hailo", "application/x-hailo8l"}},
     {}},
    {"DEEPX",
     [](FakeMachine& m) { m.deepx(1, "3.3.2"); },
     {{"DEEPX", "application/x-dxnn"}, kCpu},
     {"MISSING_OPENCL_ERROR"}},
    {"every accelerator",
     [](FakeMachine& m) {
         m.libraries({"libgomp.so.1", "libOpenCL.so.1"});
         nvidiaX86(m);
         m.hailo(2, "4.20.0", "HAILO8");
         m.deepx(1, "3.3.2");
     },
     {{"DEEPX", "application/x-dxnn"},
      kCpu,
      {"Hailo", "application/x-hailo8"},
      {"Intel", "application/zip; device=intel; precision=fp32"},
      kNvidia,
      {"NVIDIA TensorRT", "application/x-tensorrt; arch=x86_64; sm=86; trt=10"}},
     {}},
    {"x86_64 without AVX2",
     [](FakeMachine& m) {
         m.cpuFlags(false);
         m.hailo(1, "4.20.0", "HAILO8");
     },
     {},
     {"MISSING_AVX2_ERROR"}},
    {"without libgomp",
     [](FakeMachine& m) { m.libraries({"libOpenCL.so.1"}); },
     {},
     {"MISSING_LIBGOMP_ERROR"}},
    {"old libc", [](FakeMachine& m) { m.libc("2.27"); }, {}, {"MISSING_OPENCL_ERROR"}},
    {"unsupported distribution", [](FakeMachine& m) { m.osRelease("ID=fedora\nVERSION_ID=39\n"); }, {}, {}},
    {"32-bit ARM", [](FakeMachine& m) { m.architecture("armv7l"); }, {}, {}},
    {"Debian 12 with DEEPX",
     [](FakeMachine& m) {
         m.osRelease("ID=debian\nVERSION_ID=\"12\"\n");
         m.deepx(1, "3.3.2");
     },
     {{"DEEPX", "application/x-dxnn"}, kCpu},
     {"MISSING_OPENCL_ERROR"}},
};

class MachineKinds : public InstallFixture, public ::testing::WithParamInterface<MachineCase> {};

TEST_P(MachineKinds, RegisterTheirRuntimesAndNotices) {
    const auto& c = GetParam();
    // TensorRT is on, so NVIDIA TensorRT appears wherever the machine supports it.
    ini().enableNvidiaTRTIntegration = true;
    c.setup(machine);
    auto manager = start();

    std::vector<std::pair<std::string, std::string>> offered;
    // An empty format applies no filter.
    for (const auto& name : manager->getAllPossibleRuntimes(""))
        offered.emplace_back(name, manager->getSupportedMIMEType(name));
    EXPECT_EQ(offered, c.runtimes);
    std::set<std::string> notices;
    for (const auto& [key, message] : messages.getMessages())
        notices.insert(key);
    EXPECT_EQ(notices, c.notices);
    // With nothing to offer, the manager starts in NO_COMPATIBLE_RUNTIME, and a step returns false
    // and leaves it there.
    EXPECT_EQ(manager->getState(),
              c.runtimes.empty() ? RuntimeState::NO_COMPATIBLE_RUNTIME : RuntimeState::NONE);
    if (c.runtimes.empty()) {
        EXPECT_FALSE(manager->runtimeStep(context));
        EXPECT_EQ(manager->getState(), RuntimeState::NO_COMPATIBLE_RUNTIME);
    }
}

INSTANTIATE_TEST_SUITE_P(Machines, MachineKinds, ::testing::ValuesIn(kMachines),
                         [](const ::testing::TestParamInfo<MachineCase>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             }
                             return name;
                         });

TEST_F(InstallFixture, ModelFormatsNarrowTheRuntimes) {
    ini().enableNvidiaTRTIntegration = true;
    machine.libraries({"libgomp.so.1", "libOpenCL.so.1"});
    nvidiaX86(machine);
    machine.hailo(1, "4.20.0", "HAILO8");
    auto manager = start();
    // Only runtimes whose MIME type is application/x-onnx remain, so Intel (zip) and TensorRT are
    // left out.
    EXPECT_EQ(manager->getAllPossibleRuntimes("application/x-onnx"),
              (std::vector<std::string>{"Generic CPU", "NVIDIA"}));
    EXPECT_EQ(manager->getAllPossibleRuntimes("application/x-hailo8"), std::vector<std::string>{"Hailo"});
    EXPECT_EQ(manager->getState(), RuntimeState::NONE);
    // A format that no runtime takes empties the list and, as a side effect, sets the state to
    // NO_COMPATIBLE_RUNTIME.
    EXPECT_TRUE(manager->getAllPossibleRuntimes("application/x-dxnn").empty());
    EXPECT_EQ(manager->getState(), RuntimeState::NO_COMPATIBLE_RUNTIME);
    // The version comes from the base machine.
    EXPECT_EQ(manager->getOSVersion(), "22.04");
}

}  // namespace

namespace {

// A runtime recorded as installed that the machine no longer offers (its device removed, its driver
// changed) is not taken as installed: the machine's notices stay and the runtime is chosen again.
TEST_F(InstallFixture, ARecordedRuntimeThisMachineNoLongerSupportsIsChosenAgain) {
    machine.hailo(1, "4.20.0", "HAILO8");
    // NVIDIA is recorded and a library is present, but this machine offers only Hailo and Generic
    // CPU.
    acceltest::writeText(bin() / "installed_runtime.txt", "NVIDIA");
    acceltest::writeText(bin() / "libRuntimeLibrary.so", "nvidia library");
    auto manager = start();
    // The stale record counts neither as an install nor as an installed name.
    EXPECT_FALSE(manager->isRuntimeInstalled());
    EXPECT_EQ(manager->getInstalledRuntime(), "");
    EXPECT_FALSE(manager->runtimeStep(context));
    EXPECT_EQ(manager->getState(), RuntimeState::AWAITING_SELECTION);
    EXPECT_EQ(manager->candidateRuntimes, (std::vector<std::string>{"Generic CPU", "Hailo"}));
    EXPECT_TRUE(hasNotice("MISSING_OPENCL_ERROR"));
    EXPECT_TRUE(
        log.contains("Warning: The installed runtime 'NVIDIA' is not supported on this machine any more.\n"));
}

// With one runtime left, that one is installed in place of the stale one.
TEST_F(InstallFixture, ARecordedRuntimeThisMachineNoLongerSupportsIsReplacedByTheOnlyCandidate) {
    acceltest::writeText(bin() / "installed_runtime.txt", "NVIDIA");
    acceltest::writeText(bin() / "libRuntimeLibrary.so", "nvidia library");
    nvidiaX86(machine);
    machine.cudaToolkit("12.8");
    publish(kCpuPath, runtimePackage());
    auto manager = start();
    // The driver mismatch posts NVIDIA_GPU_SDK and leaves Generic CPU as the only candidate, so it
    // is installed over the stale files.
    EXPECT_TRUE(hasNotice("NVIDIA_GPU_SDK"));
    EXPECT_TRUE(manager->runtimeStep(context));
    EXPECT_EQ(manager->getState(), RuntimeState::INSTALLED);
    EXPECT_EQ(manager->getInstalledRuntime(), "Generic CPU");
    EXPECT_EQ(acceltest::readText(bin() / "installed_runtime.txt"), "Generic CPU");
    EXPECT_EQ(acceltest::readText(bin() / "libRuntimeLibrary.so"), "runtime library");
}

// Once shutdown has begun no runtime download starts, and the shutdown's cancel is never cleared by
// a later attempt.
TEST_F(InstallFixture, NoDownloadStartsOnceShutdownHasBegun) {
    publish(kCpuPath, runtimePackage());
    auto manager = start();
    // requestShutdown raises cancelDownloadRequested, and the step then makes no request.
    manager->requestShutdown();
    manager->runtimeStep(context);
    EXPECT_EQ(store.requestsFor(kCpuPath), 0);
    EXPECT_NE(manager->getState(), RuntimeState::INSTALLED);
    EXPECT_TRUE(manager->cancelDownloadRequested.load());
    // A direct download call also requests nothing and does not lower the flag.
    manager->downloadRuntimeLibrary("Generic CPU", messages);
    EXPECT_EQ(store.requestsFor(kCpuPath), 0);
    EXPECT_TRUE(manager->cancelDownloadRequested.load());
    EXPECT_FALSE(fs::exists(bin() / "libRuntimeLibrary.so"));
}

// A shutdown while the package is arriving ends the download between two chunks.
TEST_F(InstallFixture, AShutdownDuringTheDownloadEndsIt) {
    auto manager = start();
    ServedFile slow(runtimePackage() + std::string(300000, 'p'));
    // The shutdown is requested from the store's thread, in the middle of the body.
    slow.afterFirstHalf = [&manager] { manager->requestShutdown(); };
    store.put(kCpuPath, slow);
    manager->runtimeStep(context);
    store.release();
    // The partial package is removed, as after a user's cancel.
    EXPECT_EQ(manager->getState(), RuntimeState::FAILED);
    EXPECT_FALSE(fs::exists(cachedPackage("Generic CPU")));
    EXPECT_TRUE(manager->cancelDownloadRequested.load());
}

}  // namespace

namespace {

// A package whose body stalls half-way: the shutdown ends the download at once, not after the
// client's time-out.
TEST_F(InstallFixture, AShutdownEndsADownloadThatStalled) {
    auto manager = start();
    ServedFile stalling(runtimePackage() + std::string(300000, 'p'));
    std::atomic<bool> stalled{false};
    stalling.afterFirstHalf = [&stalled] { stalled.store(true); };
    store.put(kCpuPath, stalling);
    // The step runs on its own thread, so the test can call requestShutdown while the download
    // waits on the stalled body.
    auto step = std::async(std::launch::async, [&] { return manager->runtimeStep(context); });
    // Waits until the store has sent the first half, so the shutdown meets a download that has
    // truly stalled.
    ASSERT_TRUE(vektest::waitFor(std::chrono::seconds(10), [&] { return stalled.load(); }));
    manager->requestShutdown();
    // The step must end within ten seconds while the store is still holding the body back.
    EXPECT_EQ(step.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the shutdown waited for the stalled server";
    // Only now is the store let go, and step.wait makes sure the step's thread has finished before
    // its results are read.
    store.release();
    step.wait();
    EXPECT_EQ(manager->getState(), RuntimeState::FAILED);
    EXPECT_FALSE(fs::exists(cachedPackage("Generic CPU")));
    // A shutdown is logged with the same line as a user's cancel.
    EXPECT_TRUE(log.contains("Info: Runtime download for Generic CPU was cancelled by the user.\n"));
}

}  // namespace
