/*
 * Turns the program's arguments into a CommandLine. Parser walks them once with position as its
 * cursor. A single command word may appear anywhere, global options are accepted anywhere,
 * device-settings options only after device-settings and run options only after run. An option
 * that takes a value consumes the next argument unless that argument starts with "--". After the
 * walk, parse checks that a command and --plugin were given and that --video and --synthetic were
 * not combined; resolveDefaults then fills in the home and data directories and the server id.
 * Each error comes back as a Failure naming the option and the text it refused.
 */
#include <vekhost/command_line.h>

#include <vekhost/stable_ids.h>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>

namespace vekhost {
namespace {

// Upper bounds for --cameras and for each side of --synthetic.
constexpr int kMaxCameras = 256;
constexpr int kMaxFrameSide = 16384;

// rfind at position 0 tests only the prefix, so "--" alone and "--x" count, while single-dash
// words such as "-h" or "-5" do not.
bool startsWithDashes(const std::string& argument) {
    return argument.rfind("--", 0) == 0;
}

// from_chars must consume the whole text, and the value must lie in [minimum, maximum]. Empty
// text, "12x", " 12" and "+12" are refused, since from_chars takes no leading space or plus.
// "70000" is refused where the range is 0 to 65535.
Outcome<int64_t> parseInteger(const std::string& option, const std::string& text, int64_t minimum,
                              int64_t maximum) {
    int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || last != end || value < minimum || value > maximum)
        return Failure{option + " needs a whole number from " + std::to_string(minimum) + " to " +
                       std::to_string(maximum) + ", not \"" + text + "\""};
    return value;
}

// stod throws when it finds no digits or the value is out of range, and that becomes used = 0.
// used must also reach the end, so "2.5" passes and "2.5s" fails with used at 3. The value must be
// finite, so "inf" fails. The message shows minimum cut to an int.
Outcome<double> parseNumber(const std::string& option, const std::string& text, double minimum,
                            bool minimumAllowed) {
    size_t used = 0;
    double value = 0;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // minimumAllowed chooses between "at least" and "above": --fps 0 passes, --seconds 0 fails.
    const bool inRange = minimumAllowed ? value >= minimum : value > minimum;
    if (used == 0 || used != text.size() || !std::isfinite(value) || !inRange)
        return Failure{option + " needs a number " + (minimumAllowed ? "of at least " : "above ") +
                       std::to_string(static_cast<int>(minimum)) + ", not \"" + text + "\""};
    return value;
}

// Splits at the first lowercase x. "640x480" gives 640 and 480, "640x" fails on an empty height,
// and "640x480x2" fails because "480x2" is not a whole number.
Outcome<std::pair<int, int>> parseSize(const std::string& text) {
    const size_t separator = text.find('x');
    if (separator == std::string::npos)
        return Failure{"--synthetic needs WIDTHxHEIGHT, not \"" + text + "\""};
    auto width = parseInteger("--synthetic width", text.substr(0, separator), 2, kMaxFrameSide);
    if (!width)
        return Failure{width.error()};
    auto height = parseInteger("--synthetic height", text.substr(separator + 1), 2, kMaxFrameSide);
    if (!height)
        return Failure{height.error()};
    return std::pair{static_cast<int>(*width), static_cast<int>(*height)};
}

// Maps each command word to its Command.
const std::map<std::string, CommandLine::Command> kCommands = {
    {"help", CommandLine::Command::help},
    {"manifest", CommandLine::Command::manifest},
    {"engine-manifest", CommandLine::Command::engineManifest},
    {"engine-settings", CommandLine::Command::engineSettings},
    {"device-manifest", CommandLine::Command::deviceManifest},
    {"device-settings", CommandLine::Command::deviceSettings},
    {"run", CommandLine::Command::run},
};

class Parser {
public:
    explicit Parser(const std::vector<std::string>& arguments) : arguments(arguments) {}

    // commandSeen and syntheticGiven track what came so far. The directory and id options are only
    // collected here and resolved after the walk, once all arguments are known.
    Outcome<CommandLine> parse() {
        bool commandSeen = false;
        bool syntheticGiven = false;
        std::optional<std::string> homeDir, dataDir, serverId;
        while (position < arguments.size()) {
            const std::string argument = arguments[position++];
            // Help ends parsing at once, before later arguments are checked and without requiring
            // --plugin.
            if (argument == "--help" || argument == "-h") {
                result.command = CommandLine::Command::help;
                return result;
            }
            // Any word without "--" is the command, and only one is allowed. A stray value after a
            // flag, such as "--loop 3", is therefore reported as an unexpected argument.
            if (!startsWithDashes(argument)) {
                if (commandSeen)
                    return Failure{"unexpected argument \"" + argument + "\""};
                const auto found = kCommands.find(argument);
                if (found == kCommands.end())
                    return Failure{"unknown command \"" + argument + "\""};
                result.command = found->second;
                commandSeen = true;
                continue;
            }
            Status handled = success();
            if (argument == "--verbose") {
                result.verbose = true;
            } else if (argument == "--plugin") {
                handled = withValue(argument, assignTo(result.host.pluginPath));
            } else if (argument == "--home") {
                handled = withValue(argument, assignTo(homeDir));
            } else if (argument == "--data-dir") {
                handled = withValue(argument, assignTo(dataDir));
            } else if (argument == "--cloud-token") {
                handled = withValue(argument, assignTo(result.host.provider.cloudToken));
            } else if (argument == "--server-id") {
                handled = withValue(argument, assignTo(serverId));
            } else if (argument == "--cloud-system-id") {
                handled = withValue(argument, assignTo(result.host.provider.cloudSystemId));
            } else if (argument == "--test-option") {
                handled = withValue(argument, [&](const std::string& v) { return testOption(argument, v); });
            } else if (commandSeen && result.command == CommandLine::Command::deviceSettings) {
                handled = settingsOption(argument);
            } else if (!commandSeen || result.command != CommandLine::Command::run) {
                return Failure{"unknown option " + argument +
                               (commandSeen ? "" : " (run options go after the run command)")};
            } else if (argument == "--cameras") {
                handled = withValue(argument, [&](const std::string& v) -> Status {
                    auto value = parseInteger(argument, v, 1, kMaxCameras);
                    if (!value)
                        return Failure{value.error()};
                    result.run.cameras = static_cast<int>(*value);
                    return success();
                });
            } else if (argument == "--video") {
                handled = videos(argument);
            } else if (argument == "--synthetic") {
                handled = withValue(argument, [&](const std::string& v) { return synthetic(v); });
                syntheticGiven = true;
            } else if (argument == "--frames") {
                handled = withValue(argument, [&](const std::string& v) -> Status {
                    auto value = parseInteger(argument, v, 1, INT64_MAX);
                    if (!value)
                        return Failure{value.error()};
                    result.run.frames = *value;
                    return success();
                });
            } else if (argument == "--seconds") {
                // --seconds must be above 0, while --fps accepts 0.
                handled = withValue(argument, number(argument, 0, false, result.run.seconds));
            } else if (argument == "--fps") {
                handled = withValue(argument, number(argument, 0, true, result.run.framesPerSecond));
            } else if (argument == "--drain") {
                // drain is written only when the value parses. value_or therefore keeps
                // CommandLine's default when it does not, and the failure still ends parsing
                // below.
                std::optional<double> drain;
                handled = withValue(argument, number(argument, 0, true, drain));
                result.run.drainSeconds = drain.value_or(result.run.drainSeconds);
            } else if (argument == "--loop") {
                result.run.loop = true;
            } else if (argument == "--lock-step") {
                // Lock step also asks the host to have every frame answered, since the feeder
                // waits on each answer.
                result.run.lockStep = true;
                result.host.answerEveryFrame = true;
            } else if (argument == "--answer-limit") {
                std::optional<double> limit;
                handled = withValue(argument, number(argument, 0, false, limit));
                result.run.answerLimitSeconds = limit.value_or(result.run.answerLimitSeconds);
            } else if (argument == "--metadata-out") {
                handled = withValue(argument, assignTo(result.run.metadataOut));
            } else if (argument == "--frames-out") {
                handled = withValue(argument, assignTo(result.run.framesOut));
            } else if (argument == "--frame-interval") {
                std::optional<double> interval;
                handled = withValue(argument, number(argument, 0, false, interval));
                result.run.frameIntervalSeconds = interval.value_or(result.run.frameIntervalSeconds);
            } else if (argument == "--clip-seconds") {
                std::optional<double> clip;
                handled = withValue(argument, number(argument, 0, true, clip));
                result.run.clipSeconds = clip.value_or(result.run.clipSeconds);
            } else if (argument == "--web-port") {
                handled = withValue(argument, [&](const std::string& v) -> Status {
                    auto value = parseInteger(argument, v, 0, 65535);
                    if (!value)
                        return Failure{value.error()};
                    result.run.webPort = static_cast<int>(*value);
                    return success();
                });
            } else if (argument == "--web-address-file") {
                handled = withValue(argument, assignTo(result.run.webAddressFile));
            } else {
                return Failure{"unknown option " + argument};
            }
            if (!handled)
                return Failure{handled.error()};
        }
        if (!commandSeen)
            return Failure{"no command given"};
        // The help command returns before the --plugin check.
        if (result.command == CommandLine::Command::help)
            return result;
        if (result.host.pluginPath.empty())
            return Failure{"--plugin PATH is required"};
        // Checked after the walk, so the order of --video and --synthetic makes no difference.
        if (syntheticGiven && !result.run.videos.empty())
            return Failure{"--video and --synthetic exclude each other"};
        return resolveDefaults(homeDir, dataDir, serverId);
    }

private:
    using Apply = std::function<Status(const std::string&)>;

    // A following argument starting with "--" counts as missing, so no value can itself begin with
    // "--". Values with one dash, such as a path "-x", are taken as they are.
    Status withValue(const std::string& option, const Apply& apply) {
        if (position >= arguments.size() || startsWithDashes(arguments[position]))
            return Failure{option + " needs a value"};
        return apply(arguments[position++]);
    }

    // Captures target by reference. withValue calls the Apply at once, while result or the
    // caller's local is still alive, and Target(value) builds the string, optional or path from
    // the text.
    template <class Target>
    static Apply assignTo(Target& target) {
        return [&target](const std::string& value) {
            target = Target(value);
            return success();
        };
    }

    // option and target are captured by reference and are used within the same withValue call.
    // target is set only on success, so it stays as it was when the value is refused.
    static Apply number(const std::string& option, double minimum, bool minimumAllowed,
                        std::optional<double>& target) {
        return [&option, minimum, minimumAllowed, &target](const std::string& text) -> Status {
            auto value = parseNumber(option, text, minimum, minimumAllowed);
            if (!value)
                return Failure{value.error()};
            target = *value;
            return success();
        };
    }

    Status synthetic(const std::string& value) {
        auto size = parseSize(value);
        if (!size)
            return Failure{size.error()};
        result.run.syntheticWidth = size->first;
        result.run.syntheticHeight = size->second;
        return success();
    }

    // --video takes one or more files up to the next option.
    Status videos(const std::string& option) {
        const size_t first = position;
        while (position < arguments.size() && !startsWithDashes(arguments[position]))
            result.run.videos.emplace_back(arguments[position++]);
        if (position == first)
            return Failure{option + " needs at least one file"};
        return success();
    }

    // Options outside this list end parsing with an unknown option error.
    Status settingsOption(const std::string& option) {
        auto& settings = result.settings;
        if (option == "--camera")
            return withValue(option, [&](const std::string& v) -> Status {
                auto value = parseInteger(option, v, 1, kMaxCameras);
                if (!value)
                    return Failure{value.error()};
                // --camera is counted from 1 on the command line and stored from 0: --camera 3
                // gives 2.
                settings.camera = static_cast<int>(*value) - 1;
                return success();
            });
        if (option == "--wait")
            return withValue(option, [&](const std::string& v) -> Status {
                auto value = parseNumber(option, v, 0, true);
                if (!value)
                    return Failure{value.error()};
                settings.waitSeconds = *value;
                return success();
            });
        if (option == "--press")
            return withValue(option, [&](const std::string& v) -> Status {
                // Presses are kept in the order given, repeats included.
                settings.presses.push_back(v);
                return success();
            });
        if (option == "--set")
            return withValue(option, [&](const std::string& v) -> Status {
                // Split at the first '=', so "a=b=c" sets a to "b=c" and "a=" sets an empty value.
                // A name with no text before '=' is refused, and a later --set of the same name
                // replaces the earlier one.
                const size_t equals = v.find('=');
                if (equals == std::string::npos || equals == 0)
                    return Failure{option + " needs NAME=VALUE, not \"" + v + "\""};
                settings.changes[v.substr(0, equals)] = v.substr(equals + 1);
                return success();
            });
        return Failure{"unknown option " + option};
    }

    // Same splitting as --set: the first '=' divides key and value, and a repeated key keeps its
    // last value.
    Status testOption(const std::string& option, const std::string& value) {
        const size_t equals = value.find('=');
        if (equals == std::string::npos || equals == 0)
            return Failure{option + " needs KEY=VALUE, not \"" + value + "\""};
        result.host.unitTestOptions[value.substr(0, equals)] = value.substr(equals + 1);
        return success();
    }

    // home is the given directory, or the current one, made absolute and lexically normalized.
    // data defaults to home/vekhost_data, e.g. --home /srv/a/../b gives /srv/b and
    // /srv/b/vekhost_data. Either failing to resolve ends parsing.
    Outcome<CommandLine> resolveDefaults(const std::optional<std::string>& homeDir,
                                         const std::optional<std::string>& dataDir,
                                         const std::optional<std::string>& serverId) {
        std::error_code error;
        const std::filesystem::path home =
            std::filesystem::absolute(homeDir.value_or("."), error).lexically_normal();
        if (error)
            return Failure{"cannot resolve the home directory: " + error.message()};
        const std::filesystem::path data =
            dataDir ? std::filesystem::absolute(*dataDir, error).lexically_normal() : home / "vekhost_data";
        if (error)
            return Failure{"cannot resolve the data directory: " + error.message()};
        result.host.provider.homeDir = home.string();
        result.host.provider.dataDir = data.string();
        // A server keeps its id across restarts; the data directory stands for the server here.
        result.host.provider.serverId = serverId ? *serverId : stableId("server:" + data.string());
        // Catches --server-id given an empty argument.
        if (result.host.provider.serverId.empty())
            return Failure{"--server-id must not be empty"};
        return result;
    }

    // Only a reference is held, and parseCommandLine's caller keeps the vector alive for the
    // parser's whole, single use.
    const std::vector<std::string>& arguments;
    size_t position = 0;
    CommandLine result;
};

}  // namespace

// The temporary Parser is used for this single parse and then discarded.
Outcome<CommandLine> parseCommandLine(const std::vector<std::string>& arguments) {
    return Parser(arguments).parse();
}

// The defaults named in this text are CommandLine's initial values. The parser leaves them
// untouched when an option is absent, or, for the value_or options, when a value is refused.
std::string usageText() {
    return R"(Usage: vekhost [GLOBAL OPTIONS] COMMAND [RUN OPTIONS]

Plays the media server towards an analytics plugin library.

Commands:
  manifest           print the plugin manifest
  engine-manifest    obtain the engine and print its manifest
  engine-settings    obtain the engine and print its own settings page
  device-manifest    obtain the engine and one device agent and print the agent's manifest
  device-settings    obtain the engine and one device agent, press buttons, apply values and
                     print the device's settings page (model and values) as the server shows it
  run                feed cameras with frames and record the plugin's metadata
  help               print this text

Global options:
  --plugin PATH            the plugin library (required)
  --home DIR               the server's home directory (default: the current directory)
  --data-dir DIR           the server's data directory (default: HOME/vekhost_data)
  --server-id ID           this server's id (default: derived from the data directory)
  --cloud-system-id ID     the cloud site this server belongs to (default: none)
  --cloud-token TOKEN      the cloud token (default: empty, not connected)
  --test-option KEY=VALUE  handed to the library's vekSetUnitTestOptions (repeatable)
  --verbose                more host log lines on standard error

Run options:
  --cameras N              number of cameras (default 1)
  --video FILE...          video files, one per camera, reused in turn
  --synthetic WxH          a moving rectangle of this size (default 640x480 without --video)
  --frames N               stop each camera after N frames
  --seconds S              stop after S seconds
  --fps F                  push F frames per second; 0 pushes as fast as possible
                           (default: the file's own pace, 25 for --synthetic)
  --loop                   start video files over at their end
  --drain S                wait up to S seconds for answers to the last frames (default 2)
  --lock-step              push each camera's next frame only once the plugin answered the one
                           before (the plugin is asked to answer every frame it infers, with an
                           empty packet when it finds nothing); frames carry their own times, and
                           blank frames go first until the plugin answers. A frame refused or not
                           answered stops the camera and makes the run fail as void
  --answer-limit S         in lock step, how long a frame's answer may take (default 10)
  --metadata-out FILE      write every metadata packet as a JSON line
  --frames-out DIR         write annotated frames (boxes, class, track) as PPM images there
  --frame-interval S       one annotated frame per camera every S seconds (default 2)
  --clip-seconds S         with --frames-out, also encode each camera's first S seconds of answered
                           frames as a video clip there (default 10, 0 for none)
  --web-port PORT          serve a page on 127.0.0.1:PORT with the cameras, their latest annotated
                           frame, counters and settings pages (0 picks a free port)
  --web-address-file FILE  write the page's address to FILE once it is served

Device settings options:
  --camera N               the camera whose page is shown (default 1)
  --wait S                 let the engine work S seconds before acting (default 0)
  --press NAME             press the button NAME on the page (repeatable, in order)
  --set NAME=VALUE         change a value and apply the page, as the user's Apply does
                           (repeatable); applied values are kept in the data directory and
                           handed to the agent whenever the camera is added again, also by run

Without --frames, --seconds and --loop a video runs to its end; the pattern runs until interrupted.
)";
}

}  // namespace vekhost
