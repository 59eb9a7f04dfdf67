/*
 * Tests that DeviceSettingsStore keeps each device's setting values in a JSON file that a fresh
 * store on the same path reads back, that pageJson embeds a model that parses as JSON but quotes
 * any other text, and that a file nested deeper than the store's limit reads as empty. Each
 * file-based test works in a temporary directory named with the process id, which it wipes before
 * it starts and again when it ends.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <vekhost/device_settings_store.h>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

TEST(HostSettingsStore, ValuesSurviveANewStoreAndStayPerDevice) {
    // The process id keeps concurrent test processes apart, and the remove_all before the create
    // clears whatever an earlier run left behind.
    const fs::path directory =
        fs::temp_directory_path() / ("host_settings_store_" + std::to_string(::getpid()));
    fs::remove_all(directory);
    fs::create_directories(directory);
    const fs::path file = directory / "store.json";
    // The note carries a newline and embedded quotes, so the round trip shows that the file
    // escapes them and reads them back unchanged.
    const vekhost::SettingValues first = {{"model_nms_s1", "70"}, {"note", "two\nlines \"quoted\""}};
    {
        // The inner scope ends this store before a second one opens the same path, so the reopened
        // values can only have come from the file.
        vekhost::DeviceSettingsStore store(file);
        EXPECT_TRUE(store.values("a").empty());
        ASSERT_TRUE(store.store("a", first).ok());
        ASSERT_TRUE(store.store("b", {{"deviceActiveSwitch", "true"}}).ok());
    }
    vekhost::DeviceSettingsStore reopened(file);
    EXPECT_EQ(reopened.values("a"), first);
    EXPECT_EQ(reopened.values("b"), (vekhost::SettingValues{{"deviceActiveSwitch", "true"}}));
    fs::remove_all(directory);
}

TEST(HostSettingsStore, PageEmbedsAJsonModelAndQuotesAnyOther) {
    vekhost::DeviceSettingsPage page{R"({"type":"Settings"})", {{"a", "1"}}, ""};
    EXPECT_EQ(vekhost::pageJson(page),
              "{\n    \"model\": {\n        \"type\": \"Settings\"\n    },\n    \"values\": {\n        "
              "\"a\": \"1\"\n"
              "    }\n}");
    // Text that is not JSON goes in as a quoted string, empty values print as {}, and a non-empty
    // actionUrl adds a third member; the empty actionUrl of the first page added none.
    page.model = "not json";
    page.values.clear();
    page.actionUrl = "https://x";
    EXPECT_EQ(vekhost::pageJson(page),
              "{\n    \"model\": \"not json\",\n    \"values\": {},\n    \"actionUrl\": \"https://x\"\n}");
}

// The store's file may be written by anyone with the host's rights: nesting without end is refused
// as unreadable instead of exhausting the stack.
TEST(HostSettingsStore, AFileNestedBeyondTheLimitIsIgnored) {
    const fs::path directory =
        fs::temp_directory_path() / ("host_settings_deep_" + std::to_string(::getpid()));
    fs::remove_all(directory);
    fs::create_directories(directory);
    const fs::path file = directory / "store.json";
    // Between these levels and the 200 that are accepted below, the limit lies somewhere above 200
    // and at or below 300 levels.
    for (const size_t levels : {300u, 1'000'000u}) {
        SCOPED_TRACE(levels);
        {
            std::ofstream out(file, std::ios::trunc);
            out << "{\"a\":{\"deep\":" << std::string(levels, '[') << std::string(levels, ']') << "},"
                << "\"b\":{\"kept\":\"no\"}}";
        }
        vekhost::DeviceSettingsStore store(file);
        // Device b is well formed, yet it reads empty: a file that is nested too deeply is dropped
        // as a whole, not just its deep entry.
        EXPECT_TRUE(store.values("b").empty());
    }
    {
        std::ofstream out(file, std::ios::trunc);
        // Here a 200-level array sits inside b, beside "kept"; b then reads as only kept, so the
        // array is not taken as a value.
        out << "{\"a\":{\"v\":\"1\"},\"b\":{\"deep\":" << std::string(200, '[') << std::string(200, ']')
            << ",\"kept\":\"yes\"}}";
    }
    EXPECT_EQ(vekhost::DeviceSettingsStore(file).values("b"), (vekhost::SettingValues{{"kept", "yes"}}))
        << "nesting within the limit reads as before";
    fs::remove_all(directory);
}

}  // namespace
