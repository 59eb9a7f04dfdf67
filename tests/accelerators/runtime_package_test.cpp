/*
 * Checks inspectRuntimePackage, which reads a gzipped tar and decides, before anything is
 * unpacked, whether every member stays inside the install folder, giving a reason when it refuses.
 * A table of archives built by TarBuilder runs through one parameterized test that compares the
 * verdict with the case and looks for a phrase in the reason. Further tests cover links already on
 * disk in the install folder, damaged or foreign files, archives made by the system's tar, and a
 * gzip that hangs. Each test works in its own ScratchDir, and the install folder is created only
 * where a test needs something inside it.
 */
#include <gtest/gtest.h>

#include <functional>

#include "accl_manager/runtime_package.h"
#include "fake_machine.h"
#include "tar_builder.h"

#include <vektest/wait.h>

namespace {

using acceltest::ScratchDir;
using acceltest::TarBuilder;

struct PackageCase {
    const char* name;
    // Returns a builder rather than bytes, so each run writes a fresh archive.
    std::function<TarBuilder()> build;
    // The expected verdict: the reason is checked to be empty when true and to hold the phrase
    // when false.
    bool safe;
    std::string reason;  // a part of the refusal
};

// Runs the inspection with the default unpack limit, which no table case comes near.
PackageVerdict inspect(const std::string& package, const std::string& installDirectory) {
    return inspectRuntimePackage(package, installDirectory, Utils::kUnpackTimeLimit);
}

// 120 characters is longer than the 100-byte name field of a tar header, so names built on it need
// a GNU long-name or pax record.
const std::string kLongDirectory(120, 'd');

// Refused cases are judged by the name a member would really get. A ".." in a member's name is
// refused even when, as in "lib/../x", it would end inside. A link reached through another link
// ("here" to ".", then "out" to "here/..") resolves to the parent. A member under a link is
// refused whether the link comes before or after it. Typeflags '3' and '6' are a character device
// and a FIFO. A pax or long-name record's name replaces the harmless one in the member's header.
const PackageCase kCases[] = {
    {"ordinary package",
     [] {
         // Accepted even with "./" prefixes, "./" inside a link target, a link in lib whose ".."
         // lands at the top (lib/../libRuntimeLibrary.so), and a hard link to a member inside.
         return TarBuilder()
             .directory("./")
             .directory("./lib/")
             .file("./libRuntimeLibrary.so", "library")
             .file("lib/libhelper.so.1", "helper")
             .symlink("lib/libhelper.so", "libhelper.so.1")
             .symlink("lib/up", "../libRuntimeLibrary.so")
             .symlink("same", "./lib/./libhelper.so.1")
             .hardlink("copy.so", "./lib/libhelper.so.1");
     },
     true, ""},
    {"long names and extended headers inside",
     [] {
         // Accepted: the long-name record and the pax "path" give the next member a name under
         // kLongDirectory, and the pax "linkpath" target "../short" from lib resolves to the
         // top-level short.
         return TarBuilder()
             .longName(kLongDirectory + "/file")
             .file("truncated-name", "x")
             .pax('x', "path", kLongDirectory + "/other")
             .file("short", "y")
             .directory("lib")
             .pax('x', "linkpath", "../short")
             .symlink("lib/link", "ignored")
             .prefixed("models/onnx", "model.bin", "z");
     },
     true, ""},
    {"absolute member", [] { return TarBuilder().file("/etc/cron.d/evil", "x"); }, false,
     "outside the install folder"},
    {"climbing member", [] { return TarBuilder().file("../evil", "x"); }, false,
     "outside the install folder"},
    {"climbing inside a path", [] { return TarBuilder().file("lib/../../evil", "x"); }, false, "outside"},
    {"climbing but staying inside", [] { return TarBuilder().file("lib/../x", "x"); }, false, "outside"},
    {"absolute link", [] { return TarBuilder().symlink("etc", "/etc"); }, false, "points outside"},
    {"link climbing out", [] { return TarBuilder().directory("lib").symlink("lib/out", "../../etc"); }, false,
     "points outside"},
    {"link climbing out from the top", [] { return TarBuilder().symlink("out", ".."); }, false,
     "points outside"},
    {"link through a link to the top",
     [] { return TarBuilder().symlink("here", ".").symlink("out", "here/.."); }, false,
     "through another link"},
    {"empty link", [] { return TarBuilder().symlink("nothing", ""); }, false, "points outside"},
    {"member written through a link",
     [] { return TarBuilder().directory("sub").symlink("lib", "sub").file("lib/evil", "x"); }, false,
     "through the link lib"},
    {"member written through a link declared later",
     [] { return TarBuilder().directory("sub").file("d/x", "x").symlink("d", "sub"); }, false,
     "through the link d"},
    {"absolute hard link", [] { return TarBuilder().hardlink("passwd", "/etc/passwd"); }, false,
     "points outside"},
    {"climbing hard link", [] { return TarBuilder().hardlink("x", "../x"); }, false, "points outside"},
    {"device node", [] { return TarBuilder().member("dev/sda", '3', ""); }, false, "neither a file"},
    {"fifo", [] { return TarBuilder().member("pipe", '6', ""); }, false, "neither a file"},
    {"extended header renaming a harmless member",
     [] { return TarBuilder().pax('x', "path", "../evil").file("harmless", "x"); }, false, "outside"},
    {"long name renaming a harmless member",
     [] { return TarBuilder().longName("../../evil").file("harmless", "x"); }, false, "outside"},
    {"global header renaming members", [] { return TarBuilder().pax('g', "path", "x").file("a", "x"); },
     false, "not supported"},
    {"sparse file", [] { return TarBuilder().pax('x', "GNU.sparse.name", "x").file("a", "x"); }, false,
     "not supported"},
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const PackageCase& c, std::ostream* out) {
    *out << c.name;
}

class PackageInspection : public ::testing::TestWithParam<PackageCase> {};

TEST_P(PackageInspection, RefusesMembersThatReachOutsideTheFolder) {
    const auto& c = GetParam();
    // Every case gets its own folder; the install folder beneath it is never created, and the
    // inspection does not need it to exist.
    ScratchDir dir;
    const auto package = dir.path / "package.tar.gz";
    c.build().writeGzip(package);
    const auto verdict = inspect(package.string(), (dir.path / "install").string());
    EXPECT_EQ(verdict.safe, c.safe) << verdict.reason;
    if (c.safe) {
        EXPECT_EQ(verdict.reason, "");
    } else {
        // A refusal must carry the case's phrase, for example "outside" for "lib/../../evil".
        EXPECT_NE(verdict.reason.find(c.reason), std::string::npos) << verdict.reason;
    }
}

// gtest test names may hold only letters, digits and underscores, so every other character becomes
// '_': "climbing member" becomes "climbing_member".
INSTANTIATE_TEST_SUITE_P(Packages, PackageInspection, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PackageCase>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 // The cast keeps a negative char away from isalnum, whose
                                 // argument must be representable as unsigned char.
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             }
                             return name;
                         });

// A link left in the install folder from before, install/old pointing at /tmp, is looked up on
// disk. A member "old/evil" is refused as written through it, and so is a new link "old/.." that
// would climb out through it.
TEST(PackageInspectionOnDisk, ALinkLeftInTheFolderIsNotFollowed) {
    ScratchDir dir;
    const auto install = dir.path / "install";
    std::filesystem::create_directories(install);
    std::filesystem::create_directory_symlink("/tmp", install / "old");
    const auto package = dir.path / "package.tar.gz";
    TarBuilder().file("old/evil", "x").writeGzip(package);
    const auto verdict = inspect(package.string(), install.string());
    EXPECT_FALSE(verdict.safe);
    EXPECT_NE(verdict.reason.find("through the link old"), std::string::npos) << verdict.reason;

    TarBuilder().symlink("new", "old/..").writeGzip(package);
    EXPECT_FALSE(inspect(package.string(), install.string()).safe);
}

TEST(PackageInspectionOnDisk, DamagedOrForeignFilesAreRefused) {
    ScratchDir dir;
    const auto install = dir.path / "install";
    const auto package = dir.path / "package.tar.gz";

    // A missing package and an empty file are both refused; only the verdict is checked.
    EXPECT_FALSE(inspect((dir.path / "missing.tar.gz").string(), install.string()).safe);

    acceltest::writeText(package, "");
    EXPECT_FALSE(inspect(package.string(), install.string()).safe);

    // A plain, uncompressed tar is refused with a reason that names gzip.
    acceltest::writeText(package, TarBuilder().file("a", "x").archive());
    auto verdict = inspect(package.string(), install.string());
    EXPECT_FALSE(verdict.safe);
    EXPECT_NE(verdict.reason.find("gzip"), std::string::npos) << verdict.reason;

    std::string damaged = TarBuilder().file("a", "x").archive();
    // Byte 10 lies in the 100-byte name field of the first header. Changing it makes the stored
    // header checksum wrong, which the inspection reports as damaged.
    damaged[10] = 'Z';
    TarBuilder::gzipTo(damaged, package);
    verdict = inspect(package.string(), install.string());
    EXPECT_FALSE(verdict.safe);
    EXPECT_NE(verdict.reason.find("damaged"), std::string::npos) << verdict.reason;

    const std::string whole = TarBuilder().file("a", std::string(5000, 'x')).archive();
    // A 5000-byte member needs a 512-byte header and ten data blocks. The first 2048 bytes hold
    // only the header and three blocks, so the archive ends inside the member's data and is
    // reported as truncated.
    TarBuilder::gzipTo(whole.substr(0, 2048), package);
    verdict = inspect(package.string(), install.string());
    EXPECT_FALSE(verdict.safe);
    EXPECT_NE(verdict.reason.find("truncated"), std::string::npos) << verdict.reason;

    TarBuilder().file("a", std::string(100000, 'x')).writeGzip(package);
    const std::string compressed = acceltest::readText(package);
    // Cutting the compressed file in half leaves an unfinished gzip stream; only the refusal is
    // checked, not its wording.
    acceltest::writeText(package, compressed.substr(0, compressed.size() / 2));
    EXPECT_FALSE(inspect(package.string(), install.string()).safe);
}

// Archives written by the system's tar, in its GNU and POSIX layouts, read as the tar that
// unpacks them reads them.
TEST(PackageInspectionOnDisk, ArchivesOfTheSystemTar) {
    ScratchDir dir;
    const auto staging = dir.path / "staging";
    // Two folders of 90 characters make a path of more than 180 characters, past the 100-byte name
    // field, so each format has to store long names in its own way.
    const auto deep = staging / std::string(90, 'a') / std::string(90, 'b');
    acceltest::writeText(deep / "libRuntimeLibrary.so", "library");
    // A relative link beside the library checks that links inside the package are accepted in both
    // layouts.
    std::filesystem::create_symlink("libRuntimeLibrary.so", deep / "alias.so");
    for (const char* format : {"gnu", "posix"}) {
        const auto package = dir.path / (std::string(format) + ".tar.gz");
        // -H picks the header layout, and -C with "." stores members under "./".
        const auto [status, output] =
            Utils::runShellCommand("tar -czf " + Utils::shellQuote(package.string()) + " -H " + format +
                                   " -C " + Utils::shellQuote(staging.string()) + " .");
        ASSERT_EQ(status, 0) << output;
        const auto verdict = inspect(package.string(), (dir.path / "install").string());
        EXPECT_TRUE(verdict.safe) << format << ": " << verdict.reason;
    }

    const auto absolute = dir.path / "absolute.tar.gz";
    // -P keeps the leading "/" of the path, so the member's name is absolute and must be refused.
    ASSERT_EQ(
        Utils::runShellCommand("tar -czPf " + Utils::shellQuote(absolute.string()) + " " +
                               Utils::shellQuote((deep / "libRuntimeLibrary.so").string()) + " 2>/dev/null")
            .first,
        0);
    EXPECT_FALSE(inspect(absolute.string(), (dir.path / "install").string()).safe);
}

// A gzip that hangs, after some output or none, is stopped at the limit with everything it started.
TEST(PackageInspectionOnDisk, AHungGzipIsStoppedAtTheLimit) {
    using namespace std::chrono_literals;
    // Runs once with a gzip that prints nothing and once with one that prints some output before
    // hanging.
    for (const char* before : {"", "printf 'partial output'; "}) {
        ScratchDir dir;
        const auto package = dir.path / "package.tar.gz";
        TarBuilder().file("libRuntimeLibrary.so", "library").writeGzip(package);
        acceltest::FakeMachine machine;
        const auto pidFile = dir.path / "pids";
        acceltest::hungProgram(machine, "gzip", pidFile, before);

        // The 300 ms limit is passed directly rather than through the variable.
        const auto verdict = inspectRuntimePackage(package.string(), (dir.path / "install").string(), 300ms);
        EXPECT_FALSE(verdict.safe) << before;
        // timedOut tells a refusal caused by the limit apart from a refusal of the package's
        // contents.
        EXPECT_TRUE(verdict.timedOut) << before;
        EXPECT_EQ(verdict.reason, "decompressing it took longer than 300 ms") << before;
        const auto ids = acceltest::idsIn(pidFile);
        // Two process ids are recorded, and both must be gone within ten seconds of the verdict.
        EXPECT_EQ(ids.size(), 2u) << before;
        for (const std::string& id : ids)
            EXPECT_TRUE(vektest::waitFor(10s, [&] { return !acceltest::processRunning(id); }))
                << before << "process " << id << " survived";
    }
}

}  // namespace
