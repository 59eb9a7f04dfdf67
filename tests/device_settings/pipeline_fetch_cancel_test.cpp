// Cancelling a device's pipeline fetch (the camera is being removed) must never leave the removing
// thread waiting for the cloud: a cancel that comes before, while or after the fetch registers its
// client either keeps the request from starting or stops it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vek/network/http_client.h>
#include <vektest/wait.h>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "../engine/test_host.h"
#include "ini_manager.h"
#include "registration_manager.h"

namespace {

using namespace std::chrono_literals;
using Handle = RegistrationManager::FetchCancellationHandle;

// A cloud on loopback that takes every connection and never answers.
class SilentCloud {
public:
    SilentCloud() {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        listen(listener, 64);
        acceptor = std::thread([this] {
            for (;;) {
                const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0)
                    return;
                std::lock_guard lock(mutex);
                connections.push_back(connection);
            }
        });
    }
    ~SilentCloud() {
        shutdown(listener, SHUT_RDWR);
        close(listener);
        acceptor.join();
        for (const int connection : connections)
            close(connection);
    }
    SilentCloud(const SilentCloud&) = delete;
    SilentCloud& operator=(const SilentCloud&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
    size_t connectionCount() {
        std::lock_guard lock(mutex);
        return connections.size();
    }

private:
    int listener = -1;
    int port = 0;
    std::thread acceptor;
    std::mutex mutex;
    std::vector<int> connections;
};

class CloudProvider : public testhost::UtilityProvider {
public:
    CloudProvider() : testhost::UtilityProvider("/nonexistent", "/nonexistent") {}
    const char* cloudToken() const override { return "token"; }
};

// Points the cloud address at the silent cloud, with a request time-out far longer than any wait
// of these tests, so that only a cancel can end a fetch in time.
class PipelineFetchCancel : public ::testing::Test {
protected:
    void SetUp() override {
        savedCloud = ini().CloudAPI;
        savedTimeout = ini().HTTPRequestTimeout;
        ini().CloudAPI = cloudUrl.c_str();
        ini().HTTPRequestTimeout = 120;
    }
    void TearDown() override {
        ini().CloudAPI = savedCloud;
        ini().HTTPRequestTimeout = savedTimeout;
    }

    std::future<std::vector<RegistrationManager::AvailablePipeline>> startFetch(Handle& handle) {
        return std::async(std::launch::async, [this, &handle] {
            return RegistrationManager::fetchDeviceAvailablePipelines(provider, "device", &handle);
        });
    }

    static bool endsSoon(std::future<std::vector<RegistrationManager::AvailablePipeline>>& fetch) {
        return fetch.wait_for(10s) == std::future_status::ready;
    }

    SilentCloud cloud;
    std::string cloudUrl = cloud.url();
    RegistrationManager::UtilityProvider provider{new CloudProvider()};
    const char* savedCloud = nullptr;
    int savedTimeout = 0;
};

TEST_F(PipelineFetchCancel, ACancelledHandleStartsNoRequest) {
    Handle handle;
    handle.cancel();
    auto fetch = startFetch(handle);
    ASSERT_TRUE(endsSoon(fetch));
    EXPECT_TRUE(fetch.get().empty());
    EXPECT_EQ(cloud.connectionCount(), 0u);
}

TEST_F(PipelineFetchCancel, ACancelDuringTheRequestStopsIt) {
    Handle handle;
    auto fetch = startFetch(handle);
    ASSERT_TRUE(vektest::waitFor(10s, [&] { return cloud.connectionCount() > 0; }));
    handle.cancel();
    ASSERT_TRUE(endsSoon(fetch));
    EXPECT_TRUE(fetch.get().empty());
}

// The two ways a cancel can meet registration, taken one after the other on one thread.
TEST_F(PipelineFetchCancel, RegistrationEitherRefusesACancelledHandleOrHandsTheClientToTheCancel) {
    vek::network::http::HttpClient client(vek::network::ssl::kDefaultCertificateCheck);
    Handle cancelledFirst;
    cancelledFirst.cancel();
    EXPECT_FALSE(cancelledFirst.registerClient(&client));

    Handle registeredFirst;
    ASSERT_TRUE(registeredFirst.registerClient(&client));
    registeredFirst.cancel();
    EXPECT_TRUE(registeredFirst.isCancelled());
    // The client was told to stop: its request returns at once instead of waiting for the cloud.
    auto request = std::async(std::launch::async, [&] { return client.doGet(vek::Url(cloudUrl + "/x")); });
    ASSERT_EQ(request.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(request.get());
    registeredFirst.unregisterClient();
}

// Cancels landing anywhere around the start of the fetch, from before the handle is consulted to
// after the request went out: every fetch ends without waiting for the cloud.
TEST_F(PipelineFetchCancel, ACancelAtAnyMomentOfTheStartEndsTheFetch) {
    for (int round = 0; round < 60; ++round) {
        Handle handle;
        auto fetch = startFetch(handle);
        const auto pause = std::chrono::microseconds(round * 50);
        std::this_thread::sleep_for(pause);
        handle.cancel();
        ASSERT_TRUE(endsSoon(fetch)) << "round " << round;
        EXPECT_TRUE(fetch.get().empty());
    }
}

}  // namespace
