// The peer library that external programs link, against the plugin's end of the channel: both
// implementations of the wire format must agree, including on resizes, stale signals and bad lengths.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>

#include "ipc_test_support.h"
#include "vekai_external_peer.h"
#include "vekai_utilities/vekai_ipc_utils.h"

using namespace std::chrono_literals;

namespace {

// Builds a test payload whose bytes depend on both index and seed, truncated to 8 bits; for seed
// 0, byte 1 is 13. The i >> 9 term shifts the pattern every 512 bytes, so a block copied to the
// wrong offset shows up as a mismatch.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(seed ^ (i * 13 + (i >> 9)));
    }
    return bytes;
}

// Lets std::unique_ptr close the channel through the peer library. unique_ptr skips the deleter
// for a null pointer, so a failed open is never passed to vekai_peer_close.
struct PeerDeleter {
    void operator()(vekai_peer_channel* channel) const { vekai_peer_close(channel); }
};
using PeerChannel = std::unique_ptr<vekai_peer_channel, PeerDeleter>;

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
// void. A failed open is recorded but still returns, so callers such as SetUp check the pointer
// themselves.
PeerChannel openPeer(const std::string& description) {
    vekai_peer_channel* channel = nullptr;
    EXPECT_EQ(vekai_peer_open(ipc_test::withDuplicatedCounters(description).c_str(), &channel), VEKAI_IPC_OK);
    return PeerChannel(channel);
}

class PeerLibraryTest : public ::testing::Test {
protected:
    // Both plugin channels get capacity 1024, which later tests rely on for the over-capacity
    // sizes and the 1028-byte object.
    void SetUp() override {
        requests = vekai_ipc_create(1024);
        responses = vekai_ipc_create(1024);
        ASSERT_TRUE(requests && responses);
        // Names are copied now because TearDown moves the channels into ipc_sync_close, after
        // which they can no longer be read.
        names = {requests->controlShm->name, requests->dataShm->name, responses->controlShm->name,
                 responses->dataShm->name};
        peerRequests = openPeer(ipc_sync_to_str(requests.get()));
        peerResponses = openPeer(ipc_sync_to_str(responses.get()));
        ASSERT_TRUE(peerRequests && peerResponses);
    }

    // Order matters: the peers close first and the four names must still exist, because only the
    // plugin's end unlinks them, which the second loop then checks.
    void TearDown() override {
        peerRequests.reset();
        peerResponses.reset();
        for (const auto& name : names) {
            EXPECT_TRUE(ipc_test::shmExists(name)) << "closing the peer leaves names to the plugin";
        }
        ipc_sync_close(std::move(requests));
        ipc_sync_close(std::move(responses));
        for (const auto& name : names) {
            EXPECT_FALSE(ipc_test::shmExists(name)) << name;
        }
    }

    // Gathers the log so the first test can assert that no "Warning!" line appeared.
    ipc_test::LogCapture log;
    vekai_ipc_channel requests;
    vekai_ipc_channel responses;
    std::vector<std::string> names;
    PeerChannel peerRequests;
    PeerChannel peerResponses;
};

TEST_F(PeerLibraryTest, ReadyRequestsResponsesAndKill) {
    // The program: announce, then answer each request with its bytes reversed until asked to exit.
    auto program = std::async(std::launch::async, [this] {
        EXPECT_EQ(vekai_peer_announce_ready(peerRequests.get()), VEKAI_IPC_OK);
        int answered = 0;
        for (;;) {
            const void* data = nullptr;
            uint32_t length = 0;
            // Any status other than OK ends the program, returning the status and how many
            // requests it answered; after the kill this should be VEKAI_PEER_KILL_REQUESTED.
            const int status = vekai_peer_receive(peerRequests.get(), 30000, &data, &length);
            if (status != VEKAI_IPC_OK) {
                return std::make_pair(status, answered);
            }
            const auto* bytes = static_cast<const uint8_t*>(data);
            std::vector<uint8_t> answer(bytes, bytes + length);
            std::reverse(answer.begin(), answer.end());
            // The request's bytes point into shared memory, so they are copied into answer before
            // the release hands the buffer back to the plugin.
            EXPECT_EQ(vekai_peer_release(peerRequests.get()), VEKAI_IPC_OK);
            EXPECT_EQ(vekai_peer_send(peerResponses.get(), answer.data(), length), VEKAI_IPC_OK);
            ++answered;
        }
    });

    // Requests are sent only after the program has announced it is ready.
    ASSERT_EQ(vekai_ipc_wait_ready(requests.get(), 20000), VEKAI_IPC_OK);
    // Sizes cross the capacity in both directions, then come back down.
    const std::vector<size_t> sizes{0, 1, 1024, 1025, 640 * 640 * 3 * 4, 17};
    for (size_t size : sizes) {
        // The seed is the size truncated to 8 bits, so 1025 gives seed 1, and consecutive requests
        // differ.
        const auto request = pattern(size, static_cast<uint8_t>(size));
        ASSERT_EQ(vekai_ipc_send(requests.get(), request.data(), request.size()), VEKAI_IPC_OK) << size;
        const uint8_t* data = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(vekai_ipc_receive(responses.get(), 30000, &data, &length), VEKAI_IPC_OK) << size;
        std::vector<uint8_t> expected(request.rbegin(), request.rend());
        EXPECT_EQ(std::vector<uint8_t>(data, data + length), expected) << size;
        // Each response buffer is released before the next request, so the peer's next send finds
        // the buffer free.
        EXPECT_EQ(release_buffer(responses.get()), VEKAI_IPC_OK);
    }
    EXPECT_EQ(vekai_ipc_send_kill(requests.get()), VEKAI_IPC_OK);
    const auto [status, answered] = program.get();
    EXPECT_EQ(status, VEKAI_PEER_KILL_REQUESTED);
    // One answer per size, six in all, with none lost or doubled.
    EXPECT_EQ(answered, static_cast<int>(sizes.size()));
    EXPECT_FALSE(log.contains("Warning!"));
}

// The header claims 1025 bytes. Those bytes plus the 4-byte header need 1029, but the object holds
// 1028 (capacity 1024 plus the header, as the later ftruncate restores), so the peer must refuse
// the message.
TEST_F(PeerLibraryTest, ReceiveRefusesLengthBeyondTheObject) {
    auto* header = static_cast<uint8_t*>(requests->dataShm->map);
    const uint32_t lie = 1024 + 1;
    memcpy(header, &lie, sizeof lie);
    // Raised by hand: the plugin's own send never announces more than it wrote.
    requests->signalSlots[0][0] = VEKAI_IPC_SIGNAL_DATA;
    const uint64_t one = 1;
    // Writing the 8-byte value 1 to the plugin's counter 0 wakes the peer, just as a real send
    // would.
    ASSERT_EQ(write(requests->eventFds[0], &one, sizeof one), static_cast<ssize_t>(sizeof one));
    const void* data = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(vekai_peer_receive(peerRequests.get(), 1000, &data, &length), VEKAI_IPC_LENGTH_EXCEEDS_OBJECT);
    // On refusal the output pointer is left null, so the program has nothing to read.
    EXPECT_EQ(data, nullptr);
}

// The plugin's end signals through its slot 0 and counter 0.
void raiseToPeer(ipc_sync_internal_t* plugin, uint8_t code) {
    // An ASSERT failure here returns only from this helper; the calling test goes on.
    plugin->signalSlots[0][0] = code;
    const uint64_t one = 1;
    ASSERT_EQ(write(plugin->eventFds[0], &one, sizeof one), static_cast<ssize_t>(sizeof one));
}

// An object cut below its length header, with or without a resize notice, used to fault the
// program on the header itself (a failed re-map left no mapping at all).
TEST_F(PeerLibraryTest, ReceiveRefusesAnObjectCutBelowItsLengthHeader) {
    const void* data = nullptr;
    uint32_t length = 0;
    // Truncating to 0 removes even the 4-byte length header, so the header itself would lie
    // outside the mapping.
    ASSERT_EQ(ftruncate(requests->dataShm->fd, 0), 0);
    raiseToPeer(requests.get(), VEKAI_IPC_SIGNAL_DATA);
    EXPECT_EQ(vekai_peer_receive(peerRequests.get(), 1000, &data, &length), VEKAI_IPC_LENGTH_EXCEEDS_OBJECT);

    ASSERT_EQ(ftruncate(requests->dataShm->fd, 0), 0);
    raiseToPeer(requests.get(), VEKAI_IPC_SIGNAL_REALLOC);
    // A resize notice for an empty object is refused as invalid. The DATA signal that follows must
    // still be refused without faulting.
    EXPECT_EQ(vekai_peer_receive(peerRequests.get(), 1000, &data, &length), VEKAI_IPC_INVALID);
    raiseToPeer(requests.get(), VEKAI_IPC_SIGNAL_DATA);
    EXPECT_EQ(vekai_peer_receive(peerRequests.get(), 1000, &data, &length), VEKAI_IPC_LENGTH_EXCEEDS_OBJECT);
    EXPECT_EQ(data, nullptr);
    // The plugin's end still unlinks the names at tear-down.
    ASSERT_EQ(ftruncate(requests->dataShm->fd, 1028), 0);
}

TEST_F(PeerLibraryTest, ReceiveTimesOutAndReportsUnexpectedCodes) {
    const void* data = nullptr;
    uint32_t length = 0;
    // Nothing has been sent, so the peer waits the full 20 ms and returns a timeout.
    EXPECT_EQ(vekai_peer_receive(peerRequests.get(), 20, &data, &length), VEKAI_IPC_TIMEOUT);
    EXPECT_EQ(vekai_ipc_send_ready(requests.get()), VEKAI_IPC_OK);
    // A ready code arriving at the peer is not a data signal, so it is reported as unexpected
    // rather than treated as a message.
    EXPECT_EQ(vekai_peer_receive(peerRequests.get(), 1000, &data, &length), VEKAI_IPC_UNEXPECTED_SIGNAL);
}

TEST_F(PeerLibraryTest, LateReleaseIsNeverTakenForTheNextSend) {
    const auto answer = pattern(32, 3);
    // Nobody on the plugin side reads: the send times out.
    EXPECT_EQ(vekai_peer_send(peerResponses.get(), answer.data(), answer.size()), VEKAI_IPC_TIMEOUT);
    // The plugin takes it late and releases it.
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(vekai_ipc_receive(responses.get(), 1000, &data, &length), VEKAI_IPC_OK);
    // This release comes after the peer's first send has already timed out. The second send below
    // must still time out, showing that this stale release is not counted as its acknowledgement.
    EXPECT_EQ(release_buffer(responses.get()), VEKAI_IPC_OK);
    // The next send must not take that release for its own.
    EXPECT_EQ(vekai_peer_send(peerResponses.get(), answer.data(), answer.size()), VEKAI_IPC_TIMEOUT);
}

// Reports whether the counter is readable within the timeout. poll returns 1 only when the single
// descriptor is ready, and a 0 ms timeout returns at once without waiting.
bool readable(int counter, std::chrono::milliseconds timeout) {
    pollfd wanted{counter, POLLIN, 0};
    return poll(&wanted, 1, static_cast<int>(timeout.count())) == 1;
}

TEST_F(PeerLibraryTest, AnswerThePluginIsStillReadingIsNotOverwritten) {
    const auto first = pattern(64, 1);
    const auto second = pattern(64, 2);
    EXPECT_EQ(vekai_peer_send(peerResponses.get(), first.data(), first.size()), VEKAI_IPC_TIMEOUT);
    // The plugin takes the first answer only now, and is still reading it when the next one is sent.
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(vekai_ipc_receive(responses.get(), 1000, &data, &length), VEKAI_IPC_OK);
    // The second send runs on its own thread because it must block until the plugin releases the
    // first answer; it captures second and the peer channel by reference.
    auto next = std::async(std::launch::async, [&] {
        int status = VEKAI_IPC_TIMEOUT;
        // A loaded machine may let one wait for the late release run out first.
        for (int attempt = 0; attempt < 5 && status == VEKAI_IPC_TIMEOUT; ++attempt) {
            status = vekai_peer_send(peerResponses.get(), second.data(), second.size());
        }
        return status;
    });
    // For 300 ms while the first answer is still held, no notice may arrive on the plugin's
    // counter 1.
    EXPECT_FALSE(readable(responses->eventFds[1], 300ms)) << "announced before the first was released";
    EXPECT_EQ(std::vector<uint8_t>(data, data + length), first) << "overwritten while being read";
    // Releasing the first answer lets the blocked send go ahead.
    EXPECT_EQ(release_buffer(responses.get()), VEKAI_IPC_OK);

    ASSERT_EQ(vekai_ipc_receive(responses.get(), 3000, &data, &length), VEKAI_IPC_OK);
    EXPECT_EQ(std::vector<uint8_t>(data, data + length), second);
    EXPECT_EQ(release_buffer(responses.get()), VEKAI_IPC_OK);
    EXPECT_EQ(next.get(), VEKAI_IPC_OK);
    // A zero timeout checks that no release is left pending on counter 0 once the second send has
    // succeeded.
    EXPECT_FALSE(readable(responses->eventFds[0], 0ms)) << "a release was taken for another answer";
}

TEST_F(PeerLibraryTest, SendNotAcknowledgedWithAckCode) {
    const auto answer = pattern(8, 1);
    auto plugin = std::async(std::launch::async, [this] {
        const uint8_t* data = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(vekai_ipc_receive(responses.get(), 30000, &data, &length), VEKAI_IPC_OK);
        // Answers with a kill instead of a release; the return value is ignored. The peer's send
        // must report it as not acknowledged.
        vekai_ipc_send_kill(responses.get());
    });
    EXPECT_EQ(vekai_peer_send(peerResponses.get(), answer.data(), answer.size()), VEKAI_IPC_NOT_ACKNOWLEDGED);
    plugin.get();
}

TEST(PeerLibraryOpen, RefusesMalformedDescriptions) {
    auto channel = vekai_ipc_create(16);
    ASSERT_TRUE(channel);
    const std::string description = ipc_sync_to_str(channel.get());
    // Each text names copies of the counters: a refusal after parsing closes the ones it names.
    using Make = std::string (*)(const std::vector<std::string>&);
    // Each case breaks a valid four-field description in a different way, such as a field count, a
    // non-numeric counter, an empty name or an object that does not exist.
    const std::vector<std::pair<const char*, Make>> cases{
        {"empty", [](const auto&) { return std::string(); }},
        {"three fields", [](const auto& f) { return f[0] + "|" + f[1] + "|" + f[2]; }},
        {"five fields", [](const auto& f) { return f[0] + "|" + f[1] + "|" + f[2] + "|" + f[3] + "|"; }},
        {"letters for a counter", [](const auto& f) { return "a|" + f[1] + "|" + f[2] + "|" + f[3]; }},
        {"empty name", [](const auto& f) { return f[0] + "|" + f[1] + "||" + f[3]; }},
        {"missing object", [](const auto& f) { return f[0] + "|" + f[1] + "|" + f[2] + "|/vekai_shm_gone"; }},
    };
    for (const auto& [name, make] : cases) {
        const std::string text =
            make(ipc_test::descriptionFields(ipc_test::withDuplicatedCounters(description)));
        // opened starts out non-null, pointing at unrelated memory, so the check that follows
        // proves a refused open resets it to null.
        auto* opened = reinterpret_cast<vekai_peer_channel*>(&channel);
        EXPECT_EQ(vekai_peer_open(text.c_str(), &opened), VEKAI_IPC_INVALID) << name;
        EXPECT_EQ(opened, nullptr) << name;
    }
    vekai_peer_channel* opened = nullptr;
    // A null description is refused without being parsed.
    EXPECT_EQ(vekai_peer_open(nullptr, &opened), VEKAI_IPC_INVALID);
    EXPECT_STREQ(vekai_peer_status_text(VEKAI_IPC_LENGTH_EXCEEDS_OBJECT),
                 "announced length exceeds the shared object");
}

}  // namespace
