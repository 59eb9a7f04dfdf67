/*
 * Detects which accelerators this machine can use and registers a runtime, with the MIME types it
 * accepts, on the chip info for each one found correctly installed. The CPU is judged by the libc
 * version from `ldd`, Intel by the presence of the OpenCL library, Hailo by device nodes under
 * sysfs plus `hailortcli` output, and DEEPX by `/dev/dxrt*` entries plus `dxrt-cli` output. Each
 * constructor sets chipName, returns early on architectures the chip does not support, then calls
 * its lookup function, which fills chipDetected, correctlyInstalled, numberOfChips and apiVersion.
 * A runtime is added only when correctlyInstalled ends true.
 */
#include "accl_manager/chips.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <regex>
#include <stdexcept>

#include "accl_manager/utils.h"
#include "messaging_manager.h"
#include "vekai_utilities/vekai_utils.h"

namespace {

// Hailo driver versions accepted by exact string match. Any other value, including the empty
// string left when the version could not be parsed, leaves the chip not installed.
constexpr std::array kSupportedHailoVersions = {"4.17.0", "4.18.0", "4.19.0", "4.20.0"};
// DEEPX versions are compared numerically through Utils::compare_version, not as strings.
constexpr std::array kSupportedDEEPXVersions = {"3.3.2"};
// libc passes when its major is above 2, or its major is 2 and its minor is at least 30.
constexpr int kMinimumLibcMajor = 2;
constexpr int kMinimumLibcMinor = 30;

// Keeps trailing spaces or a newline from command output out of the stored apiVersion.
void trimTrailingSpace(std::string& text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
}

// The first capture group of every match, in output order.
std::vector<std::string> captures(const std::string& text, const std::regex& pattern) {
    // Empty when nothing matches. Callers use the count, for example to reject output that names
    // more than one driver version.
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator();
         ++it)
        found.push_back((*it)[1].str());
    return found;
}

}  // namespace

// Runs on any architecture. The version argument is not used.
CPUChipInfo::CPUChipInfo(CPU_ARCH architecture, const std::string& osName, const std::string&)
    : ChipInfo(architecture) {
    chipName = "CPU";
    vekai_vlog("Checking for supported CPU\n");
    lookupCPUChipInfo(*this);
    if (!correctlyInstalled)
        return;
    RuntimeInfo runtime(chipName, cpuArchitecture, osName, "", "");
    runtime.supportedMimeTypes = {"application/x-onnx"};
    addRuntime(RuntimeNames::VEK_CPU, std::move(runtime));
}

// The CPU always counts as detected with one chip, and only libc decides whether it is installed.
// The last space-separated word of the first output line is the version: a line ending in "2.35"
// gives {2, 35} and passes.
void lookupCPUChipInfo(CPUChipInfo& chip) {
    chip.chipDetected = false;
    vekai_vlog("Checking for supported Libc versions\n");
    chip.chipDetected = true;
    chip.correctlyInstalled = true;
    chip.numberOfChips = 1;

    std::vector<int> numbers;
    const auto [status, output] = Utils::runProbeCommand("ldd --version | head -n 1");
    if (status == 0) {
        // With no space in the output, the whole output is taken as the version.
        const size_t lastSpace = output.rfind(' ');
        std::string version = lastSpace == std::string::npos ? output : output.substr(lastSpace + 1);
        bool complete = true;
        // std::stoi reads a leading number and ignores what follows, so "35\n" yields 35. Both of
        // its exceptions derive from logic_error. If a piece fails, the pieces parsed before it
        // stay in numbers: "2.x" leaves {2}, which is then judged as 2.0 and fails.
        for (const auto& piece : Utils::split(version, '.')) {
            try {
                numbers.push_back(std::stoi(piece));
            } catch (const std::logic_error&) {
                vekai_vlog("Warning: Failed to get the libc version.\n");
                complete = false;
                break;
            }
        }
        // apiVersion is set only when every piece parsed.
        if (complete) {
            trimTrailingSpace(version);
            chip.apiVersion = version;
        }
    }

    // Empty when the command failed or its first piece was not a number. The CPU is then detected
    // but not installed.
    if (numbers.empty()) {
        vekai_vlog("Warning: Couldn't read the libc version.\n");
        chip.correctlyInstalled = false;
        return;
    }
    const int major = numbers[0];
    // A missing minor counts as 0, so "3" passes and "2" fails.
    const int minor = numbers.size() > 1 ? numbers[1] : 0;
    if (major < kMinimumLibcMajor || (major == kMinimumLibcMajor && minor < kMinimumLibcMinor)) {
        vekai_vlog("Warning: The libc version is lower than the required version: 2.30\n");
        chip.correctlyInstalled = false;
    }
}

IntelChipInfo::IntelChipInfo(CPU_ARCH architecture, const std::string& osName, const std::string&,
                             MessagingManager& messages)
    : ChipInfo(architecture) {
    chipName = "INTEL";
    vekai_vlog("Checking for supported Intel chips\n");
    // Intel acceleration is only considered on x86_64.
    if (architecture != CPU_ARCH::X86_64)
        return;
    lookupIntelChipInfo(*this, messages);
    if (!correctlyInstalled)
        return;
    RuntimeInfo runtime(chipName, cpuArchitecture, osName, "", "");
    runtime.supportedMimeTypes = {std::string("application/zip; device=intel; precision=") + "fp32"};
    addRuntime(RuntimeNames::NATIVE_INTEL_FP32, std::move(runtime));
}

// The presence of libOpenCL.so alone decides. When it is absent, an info message is posted and
// both flags stay false.
void lookupIntelChipInfo(IntelChipInfo& chip, MessagingManager& messages) {
    chip.chipDetected = false;
    chip.correctlyInstalled = false;
    if (Utils::is_library_installed("libOpenCL.so")) {
        chip.chipDetected = true;
        chip.correctlyInstalled = true;
        chip.numberOfChips = 1;
        return;
    }
    messages.addMessage(
        "MISSING_OPENCL_ERROR",
        "Intel hardware acceleration is unavailable on this machine: a required dependency (OpenCL) is not "
        "installed. A different compatible runtime will be used if available. To enable Intel acceleration, "
        "follow the setup instructions in the " +
            Utils::htmlLink(std::string(Utils::DOCUMENTATION_URL) +
                                "/corvane/accelerators/intel_support#software-requirements",
                            "documentation"),
        MESSAGE_TYPE::INFO);
}

HailoChipInfo::HailoChipInfo(CPU_ARCH architecture, const std::string& osName, const std::string&)
    : ChipInfo(architecture) {
    chipName = "HAILO";
    vekai_vlog("Checking for supported Hailo chips\n");
    // Hailo is checked only on aarch64 and x86_64.
    if (architecture != CPU_ARCH::AARCH64 && architecture != CPU_ARCH::X86_64)
        return;
    lookupHailo8ChipInfo(*this);
    if (!correctlyInstalled)
        return;
    std::string mimeType;
    // When the chip type cannot be identified, correctlyInstalled stays true but no runtime is
    // added.
    if (hailoChipType == kHailo8) {
        mimeType = "application/x-hailo8";
    } else if (hailoChipType == kHailo8L) {
        mimeType = "application/x-hailo8l";
    } else {
        vekai_vlog("ERROR: No supported mime types found for the runtime\n");
        return;
    }
    RuntimeInfo runtime(chipName, cpuArchitecture, osName, "", apiVersion);
    runtime.supportedMimeTypes = {mimeType};
    addRuntime(RuntimeNames::ONNX_HAILORT, std::move(runtime));
}

// Each entry name under /sys/class/hailo_chardev. A missing or unreadable directory gives an empty
// list through the error_code overload rather than an exception.
std::vector<std::string> list_devices() {
    std::vector<std::string> names;
    std::error_code failure;
    std::filesystem::directory_iterator entries(Utils::systemPath("/sys/class/hailo_chardev"), failure);
    if (failure)
        return names;
    for (const auto& entry : entries)
        names.push_back(entry.path().filename().string());
    return names;
}

// The x.y.z after "HailoRT-CLI version". Empty when the command fails or the pattern matches zero
// times or more than once.
std::string get_hailo_driver_version() {
    const auto [status, output] = Utils::runProbeCommand("hailortcli -v");
    if (status != 0) {
        vekai_vlog("Notice: Failed to run: 'hailortcli -v'\n");
        vekai_vlog("stdout/stderr: %s\n", output.c_str());
        return {};
    }
    const auto versions = captures(output, std::regex(R"(HailoRT-CLI version (\d+\.\d+\.\d+))"));
    if (versions.size() != 1) {
        vekai_vlog("Notice: Failed to parse the driver version from the output of 'hailortcli -v'\n");
        return {};
    }
    return versions.front();
}

int get_hailo_chip_type() {
    const auto [status, output] = Utils::runProbeCommand("hailortcli fw-control identify");
    if (status != 0) {
        vekai_vlog("Notice: Failed to run: 'hailortcli fw-control identify'\n");
        vekai_vlog("stdout/stderr: %s\n", output.c_str());
        return HailoChipInfo::kNotIdentified;
    }
    // Matches are scanned in output order, and the first HAILO8L or HAILO8 wins. Other
    // architecture words are skipped.
    for (const auto& architecture : captures(output, std::regex(R"(Device Architecture: (\w+))"))) {
        if (architecture == "HAILO8L")
            return HailoChipInfo::kHailo8L;
        if (architecture == "HAILO8")
            return HailoChipInfo::kHailo8;
    }
    return HailoChipInfo::kNotIdentified;
}

// The chip counts as detected once any device node exists, and numberOfChips is the node count.
// The chip type is read whatever the driver version, but only a listed version makes the chip
// installed.
void lookupHailo8ChipInfo(HailoChipInfo& chip) {
    chip.chipDetected = false;
    chip.correctlyInstalled = false;
    const auto devices = list_devices();
    if (devices.empty()) {
        vekai_vlog("No Hailo-8 devices found\n");
        return;
    }
    chip.chipDetected = true;
    chip.numberOfChips = static_cast<int32_t>(devices.size());
    chip.apiVersion = get_hailo_driver_version();
    chip.hailoChipType = get_hailo_chip_type();
    if (std::find(kSupportedHailoVersions.begin(), kSupportedHailoVersions.end(), chip.apiVersion) !=
        kSupportedHailoVersions.end())
        chip.correctlyInstalled = true;
    else
        vekai_vlog("Hailo-8 driver version %s is not supported.", chip.apiVersion.c_str());
}

DEEPXChipInfo::DEEPXChipInfo(CPU_ARCH architecture, const std::string& osName, const std::string& osVersion)
    : ChipInfo(architecture) {
    chipName = "DEEPX";
    vekai_vlog("Checking for supported DEEPX chips\n");
    if (architecture != CPU_ARCH::AARCH64 && architecture != CPU_ARCH::X86_64)
        return;
    lookupDEEPXChipInfo(*this);
    if (!correctlyInstalled)
        return;
    // Unlike the other runtimes, DEEPX passes the OS version on.
    RuntimeInfo runtime(chipName, cpuArchitecture, osName, osVersion, apiVersion);
    runtime.supportedMimeTypes = {"application/x-dxnn"};
    addRuntime(RuntimeNames::DEEPX, std::move(runtime));
}

void lookupDEEPXChipInfo(DEEPXChipInfo& chip) {
    chip.chipDetected = false;
    chip.correctlyInstalled = false;
    // grep -c exits non-zero when it counts no matches, so zero devices is handled like a failed
    // probe: not detected.
    const auto [countStatus, countOutput] = Utils::runProbeCommand("ls /dev/dxrt* | grep -c dxrt");
    int count = 0;
    bool counted = countStatus == 0;
    if (counted) {
        // The pipeline prints a number whenever it succeeds; anything else counts as no answer.
        try {
            count = std::stoi(countOutput);
        } catch (const std::logic_error&) {
            counted = false;
        }
    }
    if (!counted) {
        vekai_vlog("The number of DEEPX chips cannot be detected.\n");
        return;
    }
    chip.chipDetected = true;
    chip.numberOfChips = count;

    // The driver version comes from the first "DXRT vX.Y.Z" in the `dxrt-cli -i` output.
    const auto [status, output] = Utils::runProbeCommand("dxrt-cli -i");
    if (status != 0) {
        vekai_vlog("DEEPX driver not detected.\n");
        return;
    }
    std::smatch match;
    if (!std::regex_search(output, match, std::regex(R"(DXRT v([0-9]+)\.([0-9]+)\.([0-9]+))"))) {
        vekai_vlog("DEEPX driver version not detected.\n");
        return;
    }
    // Rebuilt from the three captured numbers, e.g. "3.3.2". On a supported match it becomes
    // "dxrt-v3.3.2"; otherwise it stays in x.y.z form.
    chip.apiVersion = match[1].str() + "." + match[2].str() + "." + match[3].str();
    for (const char* supported : kSupportedDEEPXVersions) {
        bool same = false;
        try {
            same = Utils::compare_version(chip.apiVersion, supported) == 0;
        } catch (const std::logic_error&) {
            // A version piece too large for an integer matches no supported version.
        }
        if (same) {
            chip.apiVersion = std::string("dxrt-v") + supported;
            chip.correctlyInstalled = true;
            return;
        }
    }
    vekai_vlog("DEEPX driver version %s is not supported.\n", chip.apiVersion.c_str());
}
