// The vekcloud program: its command line and fault settings, and the program itself run as a demo
// runs it, reporting its port in a file and stopping on SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <vekcloud/command_line.h>

#include <fstream>
#include <thread>

#include "cloud_test_support.h"

using namespace std::chrono_literals;

// The child process gets this test's own environment through posix_spawn, which needs the environ
// array passed in explicitly.
extern char** environ;

namespace {

TEST(FaultSettings, AreParsed) {
    std::string error;
    // parseFault splits the text at the colon into a path prefix (first) and a Fault (second); the
    // error text only matters when nothing is returned.
    auto parsed = vekcloud::parseFault("/system/:status=500", error);
    ASSERT_TRUE(parsed.has_value()) << error;
    EXPECT_EQ(parsed->first, "/system/");
    EXPECT_EQ(parsed->second.status, 500);

    // Comma-separated settings combine in one fault: valued ones take numbers (the delays in
    // milliseconds) and bare names switch flags on, while settings not named keep their defaults,
    // a status of 0 and no body.
    parsed = vekcloud::parseFault(
        "/storage/:truncate=1000,corrupt=12,chunk-delay-ms=5,delay-ms=7,missing-key,wrong-key,wrong-checksum",
        error);
    ASSERT_TRUE(parsed.has_value()) << error;
    const vekcloud::Fault& fault = parsed->second;
    EXPECT_EQ(fault.truncateAfter, 1000u);
    EXPECT_EQ(fault.corruptAt, 12u);
    EXPECT_EQ(fault.chunkDelay, 5ms);
    EXPECT_EQ(fault.delay, 7ms);
    EXPECT_TRUE(fault.missingKey && fault.wrongKey && fault.wrongChecksum);
    EXPECT_EQ(fault.status, 0);
    EXPECT_EQ(fault.body, std::nullopt);

    parsed = vekcloud::parseFault("/models/:missing-location", error);
    ASSERT_TRUE(parsed.has_value()) << error;
    EXPECT_TRUE(parsed->second.missingLocation);

    // The commas inside the JSON body do not split it into further settings, so the whole object
    // comes back as the body.
    parsed = vekcloud::parseFault(R"(/reset/:status=200,body={"Devices":{"a":1,"b":2}})", error);
    ASSERT_TRUE(parsed.has_value()) << error;
    EXPECT_EQ(parsed->second.body, R"({"Devices":{"a":1,"b":2}})");
    EXPECT_EQ(parsed->second.status, 200);
}

TEST(FaultSettings, MistakesAreRefused) {
    // The refused cases are a path without a leading slash, no colon, an empty path, a non-numeric
    // or empty status, 42 (no HTTP status), an unknown name, a negative truncation, and a value
    // given to a bare flag.
    for (const char* text : {"system:status=500", "/x", ":status=500", "/x:status=abc", "/x:status=42",
                             "/x:status=", "/x:unknown", "/x:truncate=-1", "/x:missing-key=1"}) {
        std::string error;
        EXPECT_FALSE(vekcloud::parseFault(text, error).has_value()) << text;
        // A refusal must also explain itself: each bad text leaves a non-empty error.
        EXPECT_FALSE(error.empty()) << text;
    }
}

TEST(CloudCommandLine, DefaultsAndOptions) {
    std::string error;
    // With no arguments the site comes from the given default and the port stays 0; the program
    // tests below run without --port and still report a positive port.
    auto parsed = vekcloud::parseCommandLine({}, "/default/site", error);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->options.siteDirectory, "/default/site");
    EXPECT_EQ(parsed->options.port, 0);
    EXPECT_TRUE(parsed->faults.empty());
    EXPECT_FALSE(parsed->help);

    parsed =
        vekcloud::parseCommandLine({"--site", "/s", "--runtimes", "/r", "--port", "8123", "--system-id",
                                    "sys", "--token", "tok", "--port-file", "/tmp/p", "--refuse-for-ms",
                                    "250", "--fault", "/a:status=500", "--fault", "/b:missing-key", "--help"},
                                   "/default/site", error);
    ASSERT_TRUE(parsed.has_value()) << error;
    EXPECT_EQ(parsed->options.siteDirectory, "/s");
    EXPECT_EQ(parsed->options.runtimesDirectory, "/r");
    EXPECT_EQ(parsed->options.port, 8123);
    EXPECT_EQ(parsed->options.systemId, "sys");
    EXPECT_EQ(parsed->options.token, "tok");
    EXPECT_EQ(parsed->portFile, "/tmp/p");
    EXPECT_EQ(parsed->refuseFor, 250ms);
    ASSERT_EQ(parsed->faults.size(), 2u);
    EXPECT_EQ(parsed->faults[1].first, "/b");
    EXPECT_TRUE(parsed->faults[1].second.missingKey);
    EXPECT_TRUE(parsed->help);
}

TEST(CloudCommandLine, MistakesAreRefused) {
    const std::vector<std::vector<std::string>> mistakes = {
        {"--port", "70000"},       {"--port", "x"},         {"--bogus", "v"}, {"--site"},
        {"--refuse-for-ms", "-1"}, {"--fault", "nonsense"}, {"stray"}};
    for (const auto& arguments : mistakes) {
        std::string error;
        EXPECT_FALSE(vekcloud::parseCommandLine(arguments, "/default/site", error).has_value())
            << arguments[0];
        EXPECT_FALSE(error.empty());
    }
}

// The vekcloud program in a child process, ended with SIGTERM unless it ended by itself.
class Program {
public:
    explicit Program(std::vector<std::string> arguments) {
        // The program path becomes argv[0]; argv points into the strings of arguments, which live
        // until the constructor ends, after the spawn has copied them.
        arguments.insert(arguments.begin(), VEKCLOUD_PROGRAM);
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Output and errors of the child go to /dev/null, so they do not mix into the test's
        // output.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid, VEKCLOUD_PROGRAM, &actions, nullptr, argv.data(), environ) != 0) {
            // A failed spawn leaves pid at -1, so started() is false and the destructor sends no
            // signal.
            pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program() {
        // A child still running when the test ends is terminated and reaped here, so no process
        // outlives its test.
        if (pid > 0) {
            stop();
        }
    }

    // The exit code after SIGTERM, or -1 when the program did not exit normally.
    int stop() {
        // SIGTERM asks the program to end; wait() then reaps it and reads its exit code.
        kill(pid, SIGTERM);
        return wait();
    }
    int wait() {
        int status = 0;
        const pid_t ended = waitpid(pid, &status, 0);
        // The pid is cleared so that the destructor and a second call do not signal or wait on a
        // reaped process.
        pid = -1;
        // A failed waitpid or an end by signal gives -1; only a normal exit yields its code.
        return ended > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    bool started() const { return pid > 0; }

private:
    pid_t pid = -1;
};

// The port the program wrote, waiting for the file to appear.
int portFrom(const std::filesystem::path& file) {
    // Up to 2000 tries at 10 ms, about 20 s; the read succeeds only once the file holds a number,
    // so a missing or half-written file means another try, and 0 after all of them fails the
    // tests' ASSERT_GT.
    for (int attempt = 0; attempt < 2000; ++attempt) {
        std::ifstream stream(file);
        int port = 0;
        if (stream >> port) {
            return port;
        }
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

class CloudProgram : public testing::Test {
protected:
    // Each test gets a fresh standard site and a separate folder for the port file.
    void SetUp() override { cloud_test::writeStandardSite(site, "model"); }

    std::vector<std::string> arguments(std::vector<std::string> extra) const {
        // Every run gets the site and the port file; the test's own options follow them.
        std::vector<std::string> all = {"--site", site.path().string(), "--port-file", portFile().string()};
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }
    std::filesystem::path portFile() const { return folder.path() / "port"; }

    static int statusOf(int port) {
        vek::network::http::HttpClient client(vek::network::ssl::kDefaultCertificateCheck);
        client.addAdditionalHeader("Authorization", "t");
        client.addAdditionalHeader("User-Agent", "VEKAI-Plugin/5.0.42");
        // The status is 0 when nothing answers, as after the program has stopped.
        return cloud_test::fetch(client, "http://127.0.0.1:" + std::to_string(port) +
                                             "/system/s/device/d/available-pipelines")
            .status;
    }

    cloud_test::TempSite site;
    cloud_test::TempSite folder;
};

TEST_F(CloudProgram, ServesUntilTerminated) {
    // The fault covers device x only, and the request names device d, so the answer must still be
    // 200.
    Program program(arguments({"--fault", "/system/s/device/x:status=503"}));
    ASSERT_TRUE(program.started());
    const int port = portFrom(portFile());
    ASSERT_GT(port, 0);
    EXPECT_EQ(statusOf(port), 200);
    EXPECT_EQ(program.stop(), 0);
    EXPECT_EQ(statusOf(port), 0);
}

TEST_F(CloudProgram, FaultsFromTheCommandLineApply) {
    // The /system/ prefix covers the available-pipelines request, so the fault answers in place of
    // the route.
    Program program(arguments({"--fault", "/system/:status=503"}));
    const int port = portFrom(portFile());
    ASSERT_GT(port, 0);
    EXPECT_EQ(statusOf(port), 503);
}

TEST_F(CloudProgram, RefusesConnectionsAtFirst) {
    // An hour of refusing outlasts the test: the port file is still written, yet requests get no
    // answer (status 0), and SIGTERM still ends the program with 0.
    Program program(arguments({"--refuse-for-ms", "3600000"}));
    const int port = portFrom(portFile());
    ASSERT_GT(port, 0);
    EXPECT_EQ(statusOf(port), 0);
    EXPECT_EQ(program.stop(), 0);
}

TEST_F(CloudProgram, BadStartsExitWithAnError) {
    // These programs end by themselves, so wait() is used without SIGTERM: 2 for a command line
    // that does not parse, 1 for a site directory that does not exist.
    EXPECT_EQ(Program({"--port", "nonsense"}).wait(), 2);
    EXPECT_EQ(Program({"--site", (folder.path() / "missing").string()}).wait(), 1);
}

}  // namespace
