/*
 * Checks parseCommandLine on its own, without loading any plugin: every option of the run command,
 * the defaults filled in when options are left out, the forms that ask for help, and one error
 * message per kind of mistake. The parser returns either a CommandLine or an error text, which the
 * tests reach through the boolean test, -> and error(). Global options come before the command and
 * run options after it, and the parser keeps that order as a rule. Derived values such as the data
 * folder and the server id are checked against how they are computed.
 */
#include <gtest/gtest.h>

#include <vekhost/command_line.h>
#include <vekhost/stable_ids.h>

namespace vekhost {
namespace {

using Arguments = std::vector<std::string>;

// Global options come before the command word and run options after it; the parser rejects run
// options placed earlier.
TEST(HostCommandLine, RunWithEveryOption) {
    auto parsed = parseCommandLine({"--plugin",
                                    "/p/lib.so",
                                    "--home",
                                    "/h",
                                    "--data-dir",
                                    "/d",
                                    "--cloud-token",
                                    "tok",
                                    "--server-id",
                                    "sid",
                                    "--cloud-system-id",
                                    "site",
                                    "--test-option",
                                    "a=b=c",
                                    "--verbose",
                                    "run",
                                    "--cameras",
                                    "3",
                                    "--video",
                                    "a.mp4",
                                    "b.mkv",
                                    "--frames",
                                    "100",
                                    "--seconds",
                                    "2.5",
                                    "--fps",
                                    "0",
                                    "--loop",
                                    "--drain",
                                    "0.5",
                                    "--metadata-out",
                                    "out.jsonl",
                                    "--lock-step",
                                    "--answer-limit",
                                    "2.5"});
    ASSERT_TRUE(parsed) << parsed.error();
    const CommandLine& line = *parsed;
    EXPECT_EQ(line.command, CommandLine::Command::run);
    EXPECT_EQ(line.host.pluginPath, "/p/lib.so");
    EXPECT_EQ(line.host.provider.homeDir, "/h");
    EXPECT_EQ(line.host.provider.dataDir, "/d");
    EXPECT_EQ(line.host.provider.cloudToken, "tok");
    EXPECT_EQ(line.host.provider.serverId, "sid");
    EXPECT_EQ(line.host.provider.cloudSystemId, "site");
    // Only the first '=' splits a test option, so "a=b=c" gives key a and value b=c.
    EXPECT_EQ(line.host.unitTestOptions.at("a"), "b=c");
    EXPECT_TRUE(line.verbose);
    EXPECT_EQ(line.run.cameras, 3);
    // --video takes every following argument up to the next option, here two files.
    EXPECT_EQ(line.run.videos, (std::vector<std::filesystem::path>{"a.mp4", "b.mkv"}));
    EXPECT_EQ(line.run.frames, 100);
    EXPECT_EQ(line.run.seconds, 2.5);
    // An explicit --fps 0 is stored as a value, which differs from leaving --fps out; the defaults
    // test shows that case as empty.
    EXPECT_EQ(line.run.framesPerSecond, 0.0);
    EXPECT_TRUE(line.run.loop);
    EXPECT_EQ(line.run.drainSeconds, 0.5);
    EXPECT_EQ(line.run.metadataOut, std::filesystem::path("out.jsonl"));
    // Lock step asks the plugin to answer every frame it infers.
    EXPECT_TRUE(line.run.lockStep);
    EXPECT_TRUE(line.host.answerEveryFrame);
    EXPECT_EQ(line.run.answerLimitSeconds, 2.5);
}

TEST(HostCommandLine, Defaults) {
    auto parsed = parseCommandLine({"--plugin", "lib.so", "--home", "/srv/home", "manifest"});
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->command, CommandLine::Command::manifest);
    // Without --data-dir the data folder is HOME/vekhost_data, and the server id is derived from
    // "server:" followed by that folder, so the same home always yields the same id.
    EXPECT_EQ(parsed->host.provider.dataDir, "/srv/home/vekhost_data");
    EXPECT_EQ(parsed->host.provider.serverId, stableId("server:/srv/home/vekhost_data"));
    EXPECT_FALSE(parsed->host.provider.cloudSystemId.has_value());
    EXPECT_EQ(parsed->host.provider.cloudToken, "");
    EXPECT_TRUE(parsed->host.unitTestOptions.empty());
    EXPECT_EQ(parsed->run.cameras, 1);
    EXPECT_TRUE(parsed->run.videos.empty());
    // Without --synthetic, the synthetic frame size defaults to 640x480.
    EXPECT_EQ(parsed->run.syntheticWidth, 640);
    EXPECT_EQ(parsed->run.syntheticHeight, 480);
    EXPECT_FALSE(parsed->run.framesPerSecond.has_value());
    EXPECT_FALSE(parsed->run.lockStep);
    EXPECT_FALSE(parsed->host.answerEveryFrame);

    // Without --home the parser still fills in an absolute home folder.
    auto relative = parseCommandLine({"--plugin", "lib.so", "engine-manifest"});
    ASSERT_TRUE(relative) << relative.error();
    EXPECT_TRUE(std::filesystem::path(relative->host.provider.homeDir).is_absolute());

    auto synthetic = parseCommandLine({"--plugin", "lib.so", "run", "--synthetic", "33x17"});
    ASSERT_TRUE(synthetic) << synthetic.error();
    EXPECT_EQ(synthetic->run.syntheticWidth, 33);
    EXPECT_EQ(synthetic->run.syntheticHeight, 17);
}

TEST(HostCommandLine, Help) {
    // The help forms are accepted even without --plugin, and -h is still recognised after other
    // options.
    for (const Arguments& arguments :
         {Arguments{"--help"}, Arguments{"help"}, Arguments{"--plugin", "x", "-h"}}) {
        auto parsed = parseCommandLine(arguments);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->command, CommandLine::Command::help);
    }
}

TEST(HostCommandLine, MistakesAreNamed) {
    struct MistakeCase {
        Arguments arguments;
        std::string expected;
    };
    // The order of checks shows in the cases: a missing command is reported before a missing
    // --plugin, and an option word such as --home is not taken as a value. The limits are 1 to 256
    // cameras, a synthetic width of at least 2, and --fps of 0 or more while --seconds and
    // --answer-limit must be above 0. Numbers are accepted only when the whole argument is valid,
    // so "2x" and "nan" are rejected.
    const MistakeCase cases[] = {
        {{}, "no command given"},
        {{"--plugin", "x"}, "no command given"},
        {{"manifest"}, "--plugin PATH is required"},
        {{"--plugin"}, "--plugin needs a value"},
        {{"--plugin", "--home", "manifest"}, "--plugin needs a value"},
        {{"--plugin", "x", "launch"}, "unknown command \"launch\""},
        {{"--plugin", "x", "manifest", "run"}, "unexpected argument \"run\""},
        {{"--plugin", "x", "--bogus", "manifest"}, "unknown option --bogus"},
        {{"--plugin", "x", "--cameras", "2", "run"}, "run options go after the run command"},
        {{"--plugin", "x", "manifest", "--frames", "3"}, "unknown option --frames"},
        {{"--plugin", "x", "run", "--cameras", "0"}, "--cameras needs a whole number from 1 to 256"},
        {{"--plugin", "x", "run", "--cameras", "2x"}, "--cameras needs a whole number"},
        {{"--plugin", "x", "run", "--cameras", "999"}, "--cameras needs a whole number"},
        {{"--plugin", "x", "run", "--frames", "-1"}, "--frames needs a whole number"},
        {{"--plugin", "x", "run", "--seconds", "0"}, "--seconds needs a number above 0"},
        {{"--plugin", "x", "run", "--seconds", "nan"}, "--seconds needs a number"},
        {{"--plugin", "x", "run", "--fps", "-5"}, "--fps needs a number of at least 0"},
        {{"--plugin", "x", "run", "--fps", "fast"}, "--fps needs a number"},
        {{"--plugin", "x", "run", "--answer-limit", "0"}, "--answer-limit needs a number above 0"},
        {{"--plugin", "x", "manifest", "--lock-step"}, "unknown option --lock-step"},
        {{"--plugin", "x", "run", "--synthetic", "640"}, "--synthetic needs WIDTHxHEIGHT"},
        {{"--plugin", "x", "run", "--synthetic", "1x480"}, "--synthetic width needs a whole number from 2"},
        {{"--plugin", "x", "run", "--synthetic", "640x99999"}, "--synthetic height needs a whole number"},
        {{"--plugin", "x", "run", "--video"}, "--video needs at least one file"},
        {{"--plugin", "x", "run", "--video", "a.mp4", "--synthetic", "64x64"}, "exclude each other"},
        {{"--plugin", "x", "--test-option", "novalue", "run"}, "--test-option needs KEY=VALUE"},
        {{"--plugin", "x", "--test-option", "=v", "run"}, "--test-option needs KEY=VALUE"},
        {{"--plugin", "x", "--server-id", "", "run"}, "--server-id must not be empty"},
    };
    // The arguments are joined only so a failing case names itself; the expected text may be a
    // prefix of a longer message, as "--cameras needs a whole number" is of the message for 0.
    for (const MistakeCase& c : cases) {
        std::string shown;
        for (const auto& argument : c.arguments)
            shown += argument + " ";
        auto parsed = parseCommandLine(c.arguments);
        ASSERT_FALSE(parsed) << shown;
        EXPECT_NE(parsed.error().find(c.expected), std::string::npos) << shown << "-> " << parsed.error();
    }
}

}  // namespace
}  // namespace vekhost
