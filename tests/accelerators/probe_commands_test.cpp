// Commands of the machine probes: what they write to standard error belongs in the plugin log, and a
// vendor tool that hangs (a known failure of broken drivers) cannot hold the probing thread.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <vektest/stderr_capture.h>
#include <vektest/wait.h>
#include <chrono>
#include <functional>
#include <optional>

#include "accl_manager/chips.h"
#include "accl_manager/utils.h"
#include "fake_machine.h"
#include "messaging_manager.h"

namespace {

using namespace std::chrono_literals;
using acceltest::FakeMachine;
using acceltest::LogCapture;
using acceltest::ScratchDir;

// The command writes "found" to standard output and a line to standard error, then exits 2. Only
// standard output comes back to the caller. The error line must land in the plugin log held by
// LogCapture and never reach the process's own standard error, which StandardErrorCapture watches.
TEST(ProbeCommands, ErrorOutputGoesToThePluginLogAndNotToTheServersTerminal) {
    LogCapture log;
    vektest::StandardErrorCapture terminal;
    const auto [status, output] =
        Utils::runShellCommand("printf found; echo \"ls: cannot access '/dev/dxrt*'\" >&2; exit 2");
    // The status is the raw wait status, not the exit code: exit 2 sits in the high byte, so 2 *
    // 256 = 512.
    EXPECT_EQ(status, 2 * 256);
    EXPECT_EQ(output, "found");
    EXPECT_TRUE(log.contains("ls: cannot access '/dev/dxrt*'")) << log.text();
    EXPECT_EQ(terminal.text().find("cannot access"), std::string::npos) << terminal.text();
}

TEST(ProbeCommands, TheLimitComesFromTheTestVariableOnlyWhenItIsAPositiveNumber) {
    // Each value is set through a ScopedVariable that lasts one loop pass. Only "250" is a
    // positive whole number, so it alone gives 250 ms; the empty value, zero, a negative number
    // and "12x" with trailing letters all fall back to the default.
    const struct {
        const char* value;
        std::chrono::milliseconds expected;
    } cases[] = {{"250", 250ms},
                 {"", Utils::kProbeTimeLimit},
                 {"0", Utils::kProbeTimeLimit},
                 {"-5", Utils::kProbeTimeLimit},
                 {"12x", Utils::kProbeTimeLimit}};
    for (const auto& c : cases) {
        acceltest::ScopedVariable limit(Utils::kProbeTimeLimitVariable, c.value);
        EXPECT_EQ(Utils::probeTimeLimit(), c.expected) << "'" << c.value << "'";
    }
    // Pins the default at ten seconds, so a change to the constant shows up here.
    EXPECT_EQ(Utils::kProbeTimeLimit, 10s);
}

TEST(ProbeCommands, AProbeWithinTheLimitReportsItsOutputAndStatus) {
    acceltest::ScopedVariable limit(Utils::kProbeTimeLimitVariable, "5000");
    // A 5000 ms limit keeps this run clear of the time-out path. Exit 3 becomes 3 * 256 = 768, and
    // the newline inside the output comes back as printed.
    const auto [status, output] = Utils::runProbeCommand("printf 'one\\ntwo'; exit 3");
    EXPECT_EQ(status, 3 * 256);
    EXPECT_EQ(output, "one\ntwo");
}

TEST(ProbeCommands, AHungProbeIsStoppedWithEverythingItStartedAndCountsAsFailed) {
    LogCapture log;
    ScratchDir scratch;
    acceltest::ScopedVariable limit(Utils::kProbeTimeLimitVariable, "300");
    const auto pidFile = scratch.path / "pid";
    // The shell waits for a child that keeps both output pipes open.
    const std::string command =
        "sleep 60 & echo $! > " + Utils::shellQuote(pidFile.string()) + "; printf partial; wait";
    // -1 cannot be a wait status, so callers can tell a stopped probe from one that exited.
    const auto [status, output] = Utils::runProbeCommand(command);
    EXPECT_EQ(status, -1);
    // The warning quotes the whole command and the limit read from the variable, 300 ms.
    EXPECT_TRUE(log.contains("Warning: Command '" + command + "' did not finish within 300 ms"))
        << log.text();

    // The pid file holds the number followed by a newline; only the text before the newline is
    // kept.
    const std::string pid = acceltest::readText(pidFile).substr(0, acceltest::readText(pidFile).find('\n'));
    ASSERT_FALSE(pid.empty());
    // The background sleep is the shell's child, not the shell itself, so its end proves the stop
    // reached everything the command started. The ten-second wait gives the kill time to land.
    EXPECT_TRUE(vektest::waitFor(10s, [&] { return !acceltest::processRunning(pid); }))
        << "sleep " << pid << " survived";
}

// Each vendor probe meets its tool hanging: the probe ends, the chip counts as not usable and the log
// says which command was stopped.
TEST(ProbeCommands, EveryVendorProbeSurvivesItsToolHanging) {
    struct Case {
        const char* tool;
        std::function<void(FakeMachine&)> machine;
        std::function<bool()> usable;
    };
    const Case cases[] = {
        {"nvidia-smi", [](FakeMachine& machine) { machine.nvidiaGpu(); },
         [] {
             MessagingManager messages;
             return NvidiaChipInfo(CPU_ARCH::X86_64, "Ubuntu", "22.04", messages).correctlyInstalled;
         }},
        {"hailortcli", [](FakeMachine& machine) { machine.file("/sys/class/hailo_chardev/hailo0", ""); },
         [] { return HailoChipInfo(CPU_ARCH::X86_64, "Ubuntu", "22.04").correctlyInstalled; }},
        {"ls", [](FakeMachine&) {},
         [] { return DEEPXChipInfo(CPU_ARCH::X86_64, "Ubuntu", "22.04").chipDetected; }},
        {"dxrt-cli", [](FakeMachine& machine) { machine.deepxDevices(1); },
         [] { return DEEPXChipInfo(CPU_ARCH::X86_64, "Ubuntu", "22.04").correctlyInstalled; }},
    };
    // One 200 ms limit serves every case, and each log line is checked against that figure.
    acceltest::ScopedVariable limit(Utils::kProbeTimeLimitVariable, "200");
    for (const auto& c : cases) {
        // A fresh log and machine for each case keep one tool's warning from satisfying the next
        // case.
        LogCapture log;
        FakeMachine machine;
        machine.baseMachine();
        c.machine(machine);
        // The tool is replaced by a script that sleeps 20 s, a hundred times the limit.
        machine.script(c.tool, "sleep 20");
        // For "ls" the hung command is the DEEPX detection itself, so the chip is not even
        // detected. The other cases check that a chip present on the fake machine is not reported
        // as correctly installed.
        EXPECT_FALSE(c.usable()) << c.tool;
        EXPECT_TRUE(log.contains("did not finish within 200 ms")) << c.tool << "\n" << log.text();
    }
}

}  // namespace
