// The host obtaining the engine while another of its threads releases the last reference: the
// obtaining thread must get a live engine (the one still referenced, or a new one once the old one
// has shut down), never the one whose destructor is running.
#include <gtest/gtest.h>

#include <vek/sdk/analytics/i_plugin.h>
#include <vek/sdk/entry_points.h>
#include <barrier>
#include <chrono>
#include <thread>

#include "../engine/test_host.h"
#include "engine.h"
#include "ini_manager.h"

using namespace vek::sdk;
using namespace vek::sdk::analytics;
using VekEngine = vek::vms_server_plugins::analytics::vekai::Engine;

namespace {

Ptr<IEngine> obtain(IPlugin& plugin) {
    auto result = plugin.obtainEngine();
    return result.isOk() ? Ptr<IEngine>(result.value) : Ptr<IEngine>();
}

TEST(EngineLifecycleFaults, ObtainingWhileTheLastReleaseRunsGivesALiveEngine) {
    testhost::TempDir home{"vek-home"};
    testhost::TempDir data{"vek-data"};
    const auto plugin = Ptr<IIntegration>(createVekPlugin()).queryInterface<IPlugin>();
    ASSERT_TRUE(plugin);
    const Ptr<testhost::UtilityProvider> provider(
        new testhost::UtilityProvider(home.path.string(), data.path.string()));
    plugin->setUtilityProvider(provider.get());

    for (int round = 0; round < 40; ++round) {
        Ptr<IEngine> released = obtain(*plugin);
        ASSERT_TRUE(released) << "round " << round;
        Ptr<IEngine> obtained;
        std::barrier start(2);
        std::jthread releasing([&] {
            start.arrive_and_wait();
            released.reset();
        });
        start.arrive_and_wait();
        // From before the release to well into the destructor.
        std::this_thread::sleep_for(std::chrono::microseconds((round % 20) * 100));
        obtained = obtain(*plugin);
        releasing.join();
        ASSERT_TRUE(obtained) << "round " << round;
        // The engine answers as a live one and is the plugin's engine from now on.
        auto* engine = static_cast<VekEngine*>(obtained.get());
        EXPECT_TRUE(engine->utilityProvider()) << "round " << round;
        const auto manifest = obtained->manifest();
        ASSERT_TRUE(manifest.isOk());
        EXPECT_NE(std::string(manifest.value->str()), "");
        manifest.value->releaseRef();
        auto again = obtain(*plugin);
        EXPECT_EQ(again.get(), obtained.get()) << "round " << round;
    }
}

}  // namespace
