/*
 * Tests a router that answers device and server REST calls from memory. PATCH bodies are
 * deep-merged into the parameters of a device or of the server itself. GET lists the devices whose
 * server id matches the query. A store file carries the parameters from one router instance to the
 * next, and JSON nested beyond the host's bound is refused both in requests and in the store.
 */
#include <gtest/gtest.h>

#include <vekhost/rest_router.h>
#include <filesystem>
#include <fstream>

namespace {

using vekhost::RestRequest;
using vekhost::RestRouter;

// The second PATCH keeps PluginEnabled from the first, adds pipelines and replaces the models
// array: [1] becomes [2], not [1,2].
TEST(RestRouter, PatchDeepMergesAndTheDeviceListFollowsTheServer) {
    RestRouter router("srv-1");
    router.addDevice("cam-1", "Front door");
    EXPECT_EQ(router
                  .handle({"PATCH", "/rest/v4/devices/cam-1", "application/json",
                           R"({"parameters":{"vekAI":{"PluginEnabled":true,"models":[1]}}})"})
                  .status,
              200);
    router.handle({"PATCH", "/rest/v4/devices/cam-1", "application/json",
                   R"({"parameters":{"vekAI":{"models":[2],"pipelines":[]}}})"});
    EXPECT_EQ(router.parametersOf("cam-1"),
              R"({"vekAI":{"PluginEnabled":true,"models":[2],"pipelines":[]}})");

    // A device is listed only when its serverId equals the query's; any other id gives an empty
    // array.
    const auto list = router.handle({"GET", "/rest/v4/devices?serverId=srv-1", "", ""});
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(
        list.body,
        R"([{"id":"cam-1","name":"Front door","serverId":"srv-1","parameters":{"vekAI":{"PluginEnabled":true,)"
        R"("models":[2],"pipelines":[]}}}])");
    EXPECT_EQ(router.handle({"GET", "/rest/v4/devices?serverId=other", "", ""}).body, "[]");
    // The router answers an unknown device with 404, a body that is not JSON with 400, and a
    // method it does not handle with 405.
    EXPECT_EQ(router.handle({"GET", "/rest/v4/devices/unknown", "", ""}).status, 404);
    EXPECT_EQ(router.handle({"PATCH", "/rest/v4/servers/this", "application/json", "not json"}).status, 400);
    EXPECT_EQ(router.handle({"DELETE", "/rest/v4/servers/this", "", ""}).status, 405);
}

TEST(RestRouter, ParametersSurviveARestart) {
    // The process id in the file name keeps test processes running at the same time off each
    // other's store.
    const auto store =
        std::filesystem::temp_directory_path() / ("vekhost-rest-" + std::to_string(getpid()) + ".json");
    {
        // The block ends this router's life before the second one opens the same store.
        RestRouter router("srv-1", store);
        router.handle({"PATCH", "/rest/v4/servers/this", "application/json",
                       R"({"parameters":{"vekAI":{"siteID":"site-9"}}})"});
        // cam-2 was never added with addDevice, yet its parameters are still stored and read back
        // after the restart.
        router.handle({"PATCH", "/rest/v4/devices/cam-2", "application/json", R"({"parameters":{"x":1}})"});
    }
    RestRouter restarted("srv-1", store);
    // An empty id reads the server's own parameters, the ones patched through /servers/this.
    EXPECT_EQ(restarted.parametersOf(""), R"({"vekAI":{"siteID":"site-9"}})");
    EXPECT_EQ(restarted.parametersOf("cam-2"), R"({"x":1})");
    std::filesystem::remove(store);
}

// What the plugin patches and the store file are merged and written recursively: nesting beyond the
// host's bound is refused, and a store file so nested is left aside.
TEST(RestRouter, JsonNestedBeyondTheBoundIsRefused) {
    // 300 levels of arrays inside the parameters exceed the bound of 256.
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    RestRouter router("srv-1");
    router.addDevice("cam-1", "Front door");
    EXPECT_EQ(router
                  .handle({"PATCH", "/rest/v4/devices/cam-1", "application/json",
                           R"({"parameters":{"deep":)" + deep + "}}"})
                  .status,
              400);
    // A refused PATCH merges nothing, so the device keeps its empty parameters.
    EXPECT_EQ(router.parametersOf("cam-1"), "{}");

    const auto store =
        std::filesystem::temp_directory_path() / ("vekhost-rest-deep-" + std::to_string(getpid()) + ".json");
    {
        std::ofstream file(store);
        file << R"({"server":{"parameters":{"deep":)" << deep << R"(}},"devices":[]})";
    }
    // Because the store file nests too deeply, it is left aside and the server starts with "{}".
    RestRouter restarted("srv-1", store);
    EXPECT_EQ(restarted.parametersOf(""), "{}");
    std::filesystem::remove(store);
}

}  // namespace
