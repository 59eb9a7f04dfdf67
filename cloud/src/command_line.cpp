/*
 * Parses the vekcloud command line into cloud options, a port file, a refusal period and a list of
 * path-prefix faults. parseCommandLine walks the arguments in pairs and hands each --fault value
 * to parseFault. parseFault splits the text at its first colon and feeds each comma-separated
 * setting to applySetting, which fills one Fault. Errors come back through the error string
 * alongside an empty optional, and usage gives the matching help text.
 */
#include "vekcloud/command_line.h"

#include <charconv>

namespace vekcloud {

namespace {

// Accepts only a non-empty text that from_chars reads completely. For example, "12" passes, while
// "12ms", "-1" for an unsigned type, "" and values that overflow Number all fail.
template <class Number>
bool parseNumber(std::string_view text, Number& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size() && !text.empty();
}

// Settings without '=' are the four flags. Settings with '=' need a whole number, so "delay-ms"
// with no value, or "wrong-key=1", both return false. A status outside 100..599, such as
// status=600, falls through to the final else and is reported as an unknown setting.
bool applySetting(std::string_view name, std::string_view value, bool hasValue, Fault& fault) {
    uint64_t number = 0;
    if (!hasValue) {
        if (name == "wrong-checksum") {
            fault.wrongChecksum = true;
        } else if (name == "missing-key") {
            fault.missingKey = true;
        } else if (name == "wrong-key") {
            fault.wrongKey = true;
        } else if (name == "missing-location") {
            fault.missingLocation = true;
        } else {
            return false;
        }
        return true;
    }
    if (!parseNumber(value, number)) {
        return false;
    }
    if (name == "delay-ms") {
        fault.delay = std::chrono::milliseconds(number);
    } else if (name == "chunk-delay-ms") {
        fault.chunkDelay = std::chrono::milliseconds(number);
    } else if (name == "status" && number >= 100 && number <= 599) {
        fault.status = static_cast<int>(number);
    } else if (name == "truncate") {
        fault.truncateAfter = number;
    } else if (name == "corrupt") {
        fault.corruptAt = number;
    } else {
        return false;
    }
    return true;
}

}  // namespace

// Example: "/models:delay-ms=200,status=503" gives the prefix "/models", a 200 ms delay and status
// 503. The prefix ends at the first colon, so a prefix can never contain ':'. The settings may be
// empty ("/x:"), which yields a Fault with no settings.
std::optional<std::pair<std::string, Fault>> parseFault(std::string_view text, std::string& error) {
    const size_t colon = text.find(':');
    // Rejects a missing colon, an empty prefix and a prefix that does not start with '/'. If text
    // is empty, find returns npos, so text[0] is never read.
    if (colon == std::string_view::npos || colon == 0 || text[0] != '/') {
        error = "a fault is PREFIX:SETTINGS with a path prefix beginning with '/': " + std::string(text);
        return std::nullopt;
    }
    Fault fault;
    std::string_view settings = text.substr(colon + 1);
    while (!settings.empty()) {
        // "body=" takes the rest, commas included, so that a body can be any JSON text.
        if (settings.starts_with("body=")) {
            fault.body = std::string(settings.substr(5));
            break;
        }
        // A trailing comma ends the loop cleanly. Two commas in a row produce an empty setting,
        // which applySetting rejects as unknown.
        const size_t comma = settings.find(',');
        // With no comma left, substr takes the rest, and the last line of the loop then empties
        // settings.
        const std::string_view setting = settings.substr(0, comma);
        const size_t equals = setting.find('=');
        const bool hasValue = equals != std::string_view::npos;
        if (!applySetting(setting.substr(0, equals),
                          hasValue ? setting.substr(equals + 1) : std::string_view(), hasValue, fault)) {
            error = "unknown fault setting '" + std::string(setting) + "'";
            return std::nullopt;
        }
        // Only "body=" at the start of a setting is special. A body setting placed before others
        // swallows them as part of its text.
        settings = comma == std::string_view::npos ? std::string_view() : settings.substr(comma + 1);
    }
    return std::pair{std::string(text.substr(0, colon)), std::move(fault)};
}

// Every option except --help/-h takes the next argument as its value, even if that argument looks
// like an option. Repeated options keep the last value, except --fault, whose entries accumulate
// in order.
std::optional<CommandLine> parseCommandLine(const std::vector<std::string>& arguments,
                                            const std::filesystem::path& defaultSite, std::string& error) {
    CommandLine commandLine;
    commandLine.options.siteDirectory = defaultSite;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (option == "--help" || option == "-h") {
            commandLine.help = true;
            continue;
        }
        // A final argument with no value produces one of two messages: "--x needs a value" for
        // something that looks like an option, and "unknown argument" otherwise.
        if (i + 1 >= arguments.size()) {
            error = option.starts_with("--") ? option + " needs a value" : "unknown argument " + option;
            return std::nullopt;
        }
        const std::string& value = arguments[++i];
        uint64_t number = 0;
        if (option == "--site") {
            commandLine.options.siteDirectory = value;
        } else if (option == "--runtimes") {
            commandLine.options.runtimesDirectory = value;
        } else if (option == "--port" && parseNumber(value, number) && number <= 65535) {
            commandLine.options.port = static_cast<uint16_t>(number);
        } else if (option == "--system-id") {
            commandLine.options.systemId = value;
        } else if (option == "--token") {
            commandLine.options.token = value;
        } else if (option == "--port-file") {
            commandLine.portFile = value;
        } else if (option == "--refuse-for-ms" && parseNumber(value, number)) {
            commandLine.refuseFor = std::chrono::milliseconds(number);
        } else if (option == "--fault") {
            auto fault = parseFault(value, error);
            if (!fault) {
                return std::nullopt;
            }
            commandLine.faults.push_back(std::move(*fault));
        } else {
            error = "unknown option or bad value: " + option + " " + value;
            return std::nullopt;
        }
    }
    return commandLine;
}

// Keep this text in step with the option and fault names accepted by parseCommandLine and
// applySetting.
std::string usage() {
    return "usage: vekcloud [options]\n"
           "Serves the AI cloud API, the model store and the runtime store on 127.0.0.1.\n"
           "  --site DIR           site directory (default: the repository's samples/site)\n"
           "  --runtimes DIR       runtime packages (default: the site's runtimes folder)\n"
           "  --port N             port to listen on (default: a free one)\n"
           "  --system-id ID       the only cloud system id accepted (default: any)\n"
           "  --token TEXT         the only Authorization value accepted (default: any non-empty)\n"
           "  --port-file PATH     write the port there once listening\n"
           "  --refuse-for-ms N    refuse connections for N ms after the start\n"
           "  --fault PREFIX:SETTINGS  inject a fault into requests whose path begins with PREFIX;\n"
           "                       SETTINGS, separated by commas: delay-ms=N, status=N, truncate=N,\n"
           "                       corrupt=N, chunk-delay-ms=N, wrong-checksum, missing-key, wrong-key,\n"
           "                       missing-location,\n"
           "                       and last, body=TEXT (the rest, commas included)\n"
           "Stops on SIGINT or SIGTERM.\n";
}

}  // namespace vekcloud
