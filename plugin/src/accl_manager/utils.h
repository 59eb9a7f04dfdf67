// Shared utilities of the accelerator and runtime subsystem: store and documentation addresses,
// shell commands, text and version helpers, and the machine checks every probe relies on.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "accl_manager/shell_command.h"

namespace Utils {

inline constexpr const char* ARTIFACTORY_URL = "https://artifacts.corvane.cloud/artifactory/vekai_open";
inline constexpr const char* DOCUMENTATION_URL = "https://docs.corvane.cloud/documentation/corvane";

// Names a directory that stands in for "/" when the probes read system files, so that tests can
// describe a machine with fixture files. Unset in production.
inline constexpr const char* kSystemRootVariable = "VEK_TEST_SYSTEM_ROOT";

// An HTML anchor opening the target in a new window.
std::string htmlLink(const std::string& target, const std::string& text);

// Where the probes find an absolute system path such as "/proc/cpuinfo".
std::string systemPath(const std::string& absolutePath);

// Names a time limit in milliseconds for probe commands, so that tests need not wait the production
// limit for a probe that hangs. Unset in production.
inline constexpr const char* kProbeTimeLimitVariable = "VEK_TEST_PROBE_TIME_LIMIT_MS";
inline constexpr std::chrono::milliseconds kProbeTimeLimit{10000};

// Runs a command line through the shell. The status is the raw wait status (exit code N is
// N * 256), or -1 when the command cannot be started; only standard output is returned, standard
// error goes to the plugin log.
std::pair<int, std::string> runShellCommand(const std::string& command);

// runShellCommand with a time limit the caller reports: a command still running at the limit is
// killed with every process it started, and the result says it timed out.
ShellCommandResult runShellCommandWithin(const std::string& command, std::chrono::milliseconds timeLimit);

// runShellCommand for the machine probes: a command still running after the probe time limit is
// killed, logged and reported as failed (status -1), so that a hung vendor tool cannot hold the
// thread that starts the engine.
std::pair<int, std::string> runProbeCommand(const std::string& command);
std::chrono::milliseconds probeTimeLimit();

// Names a time limit in milliseconds for each command that unpacks a runtime package (gzip, tar),
// so that tests need not wait the production limit for one that hangs. Unset in production.
inline constexpr const char* kUnpackTimeLimitVariable = "VEK_TEST_UNPACK_TIME_LIMIT_MS";
// A package is some hundred megabytes: unpacked in seconds, even from a slow disk.
inline constexpr std::chrono::milliseconds kUnpackTimeLimit{120000};
std::chrono::milliseconds unpackTimeLimit();
// "120 s", or "300 ms" for a limit that is no whole number of seconds.
std::string describeTimeLimit(std::chrono::milliseconds limit);

// One shell word standing for the text exactly, whatever characters it holds.
std::string shellQuote(const std::string& text);

// Replaces every occurrence left to right; the search resumes after the inserted text.
void replaceAll(std::string& text, const std::string& from, const std::string& to);

// Pieces between separators; no trailing empty piece, and nothing for an empty text.
std::vector<std::string> split(const std::string& text, char separator);

// -1, 0 or 1 over dotted versions, missing pieces counting as 0. Throws std::invalid_argument or
// std::out_of_range for a piece that is not a decimal integer of 32 bits.
int compare_version(const std::string& a, const std::string& b);

bool is_avx2_supported();

// Whether the dynamic linker cache lists a library whose entry contains `name`.
bool is_library_installed(const std::string& name);

}  // namespace Utils
