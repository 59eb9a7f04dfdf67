// The plugin's end of the shared-memory channel against a stand-in that speaks the wire format
// directly, so that both the behaviour and the format itself are checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <future>
#include <numeric>
#include <regex>
#include <thread>

#include "ipc_test_support.h"
#include "vekai_utilities/vekai_ipc_utils.h"

using namespace std::chrono_literals;
using ipc_test::LogCapture;
using ipc_test::RawPeer;

namespace {

constexpr size_t kCapacity = 1024;

// Builds deterministic test bytes so that a message that was overwritten or shifted shows up as a
// mismatch. The i >> 8 term matters because 31 * 256 is a multiple of 256: without it byte i and
// byte i + 256 would be equal and the pattern would repeat every 256 bytes. With seed 7, byte 0 is
// 7, byte 1 is 38, and byte 256 is 7 + 7936 + 1, which is 8 after truncation. Different seeds give
// the different first and second messages used in the ordering tests.
std::vector<uint8_t> pattern(size_t size, uint8_t seed = 7) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
    }
    return bytes;
}

// Each test gets a freshly created plugin-side channel, its textual description, and a RawPeer
// that opens the same counters and objects from that text and speaks the wire format by hand.
class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        channel = vekai_ipc_create(kCapacity);
        ASSERT_TRUE(channel);
        description = ipc_sync_to_str(channel.get());
        // The names are copied now because TearDown moves the channel into ipc_sync_close and
        // still has to check afterwards that both objects were unlinked.
        names = {channel->controlShm->name, channel->dataShm->name};
        peer = std::make_unique<RawPeer>(description);
    }

    void TearDown() override {
        // The peer is released before the channel is closed. Closing the plugin end, which created
        // both objects, must then leave neither name behind.
        peer.reset();
        ipc_sync_close(std::move(channel));
        for (const auto& name : names) {
            EXPECT_FALSE(ipc_test::shmExists(name)) << name;
        }
    }

    // Plays a well-behaved receiver for one message, answering a resize and the data notice.
    std::future<std::vector<uint8_t>> receiveOnPeer() {
        // Runs on its own thread because vekai_ipc_send blocks until it sees acknowledgements. A
        // message larger than the object is preceded by a REALLOC notice. The peer must remap
        // before reading and acknowledge before the DATA notice follows.
        return std::async(std::launch::async, [this] {
            auto code = peer->wait(3s);
            if (code == VEKAI_IPC_SIGNAL_REALLOC) {
                peer->remapData();
                peer->raise(VEKAI_IPC_SIGNAL_ACK);
                code = peer->wait(3s);
            }
            EXPECT_EQ(code, VEKAI_IPC_SIGNAL_DATA);
            auto message = peer->message();
            // The acknowledgement comes only after the message has been copied out, since it hands
            // the buffer back to the sender.
            peer->raise(VEKAI_IPC_SIGNAL_ACK);
            return message;
        });
    }

    // Sends are refused with NOT_READY until vekai_ipc_wait_ready has consumed a READY from the
    // peer, so every sending test starts here.
    void makeReady() {
        peer->raise(VEKAI_IPC_SIGNAL_READY);
        ASSERT_EQ(vekai_ipc_wait_ready(channel.get(), 1000), VEKAI_IPC_OK);
    }

    // Captures the library's log output, so tests can assert which warnings were or were not
    // printed.
    LogCapture log;
    vekai_ipc_channel channel;
    std::string description;
    std::vector<std::string> names;
    std::unique_ptr<RawPeer> peer;
};

// The description holds four '|'-separated fields: the two counter descriptors, then the control
// object name and the data object name. The control object is two bytes. The data object is
// kCapacity plus 4 bytes.
TEST_F(ChannelTest, DescriptionNamesCountersAndOwnerOnlyObjects) {
    const auto fields = ipc_test::descriptionFields(description);
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[0], std::to_string(channel->eventFds[0]));
    EXPECT_EQ(fields[1], std::to_string(channel->eventFds[1]));
    // Eight uppercase hex digits, the same "%08X" form that NameCollisionTest predicts.
    const std::regex name("/vekai_shm_[0-9A-F]{8}");
    for (const auto& field : {fields[2], fields[3]}) {
        EXPECT_TRUE(std::regex_match(field, name)) << field;
        // Mode 0600 keeps both objects readable and writable by the owner only.
        EXPECT_EQ(ipc_test::shmMode(field), 0600u) << field;
    }
    EXPECT_EQ(ipc_test::shmSize(fields[2]), 2u);
    EXPECT_EQ(ipc_test::shmSize(fields[3]), kCapacity + 4);
    EXPECT_EQ(channel->signalSlots[0][0], 0);
    EXPECT_EQ(channel->signalSlots[1][0], 0);
    EXPECT_EQ(channel->role, ipc_role_plugin);
    EXPECT_FALSE(channel->ready);
    for (int fd : channel->eventFds) {
        // The child inherits the counters: no close-on-exec.
        EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        // readlink does not terminate its result, so the buffer is zeroed and one byte is kept
        // free for the terminator.
        char target[64] = {};
        ASSERT_GT(readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1), 0);
        EXPECT_STREQ(target, "anon_inode:[eventfd]");
    }
}

TEST_F(ChannelTest, SendBeforeReadyIsRefused) {
    const auto bytes = pattern(10);
    EXPECT_EQ(vekai_ipc_send(channel.get(), bytes.data(), bytes.size()), VEKAI_IPC_NOT_READY);
    // A zero-length wait only polls, so this checks that the refused send raised nothing at all.
    EXPECT_FALSE(peer->wait(0ms));
}

// An ACK arriving before READY is reported as UNEXPECTED_SIGNAL and leaves ready false. A later
// READY is still accepted.
TEST_F(ChannelTest, WaitReadyOutcomes) {
    EXPECT_EQ(vekai_ipc_wait_ready(channel.get(), 20), VEKAI_IPC_TIMEOUT);
    peer->raise(VEKAI_IPC_SIGNAL_ACK);
    EXPECT_EQ(vekai_ipc_wait_ready(channel.get(), 20), VEKAI_IPC_UNEXPECTED_SIGNAL);
    EXPECT_FALSE(channel->ready);
    peer->raise(VEKAI_IPC_SIGNAL_READY);
    EXPECT_EQ(vekai_ipc_wait_ready(channel.get(), 1000), VEKAI_IPC_OK);
    EXPECT_TRUE(channel->ready);
}

TEST_F(ChannelTest, KillAndReadyAreRaisedOnTheSendingSide) {
    EXPECT_EQ(vekai_ipc_send_kill(channel.get()), VEKAI_IPC_OK);
    EXPECT_EQ(peer->wait(1s), VEKAI_IPC_SIGNAL_KILL);
    EXPECT_EQ(vekai_ipc_send_ready(channel.get()), VEKAI_IPC_OK);
    EXPECT_EQ(peer->wait(1s), VEKAI_IPC_SIGNAL_READY);
    // Both codes went to the peer's counter; the plugin's own counter must stay empty.
    EXPECT_FALSE(peer->pluginHasPendingSignal());
}

struct SizeCase {
    size_t size;
    bool reallocates;
    // Lets gtest print each case as its byte count.
    friend void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.size << " bytes"; }
};

class ChannelSizeTest : public ChannelTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(ChannelSizeTest, MessageArrivesAndObjectGrowsOnlyWhenNeeded) {
    makeReady();
    const auto bytes = pattern(GetParam().size);
    auto received = receiveOnPeer();
    EXPECT_EQ(vekai_ipc_send(channel.get(), bytes.data(), bytes.size()), VEKAI_IPC_OK);
    EXPECT_EQ(received.get(), bytes);
    // A grown object fits the message exactly plus the 4-byte header; otherwise it keeps its
    // initial size. For example, 1025 bytes gives 1029, and 640 * 640 * 3 * 4 = 4915200 bytes
    // gives 4915204.
    const size_t expected = GetParam().reallocates ? bytes.size() + 4 : kCapacity + 4;
    EXPECT_EQ(ipc_test::shmSize(names[1]), expected);
    EXPECT_EQ(channel->dataShm->len, expected);
    // The reallocation message must appear exactly when the object grows, and no warning may
    // appear in any case.
    EXPECT_EQ(log.contains("Reallocating buffer from"), GetParam().reallocates);
    EXPECT_FALSE(log.contains("Warning!"));
}

// Empty and exact-capacity messages fit. One byte more, or a large frame, forces growth.
INSTANTIATE_TEST_SUITE_P(Sizes, ChannelSizeTest,
                         ::testing::Values(SizeCase{0, false}, SizeCase{kCapacity, false},
                                           SizeCase{kCapacity + 1, true}, SizeCase{640 * 640 * 3 * 4, true}));

TEST_F(ChannelTest, ExactCapacityIsSentWithoutResizeSignal) {
    makeReady();
    const auto bytes = pattern(kCapacity);
    // Only the first code is recorded; at exactly kCapacity bytes it must be DATA, with no resize
    // first.
    auto codes = std::async(std::launch::async, [this] {
        const auto first = peer->wait(3s);
        peer->raise(VEKAI_IPC_SIGNAL_ACK);
        return first;
    });
    EXPECT_EQ(vekai_ipc_send(channel.get(), bytes.data(), bytes.size()), VEKAI_IPC_OK);
    EXPECT_EQ(codes.get(), VEKAI_IPC_SIGNAL_DATA);
}

TEST_F(ChannelTest, OneByteMoreSendsResizeSignalFirst) {
    makeReady();
    const auto bytes = pattern(kCapacity + 1);
    auto codes = std::async(std::launch::async, [this] {
        std::vector<int> seen;
        seen.push_back(peer->wait(3s).value_or(-1));
        peer->remapData();
        // After remapping, the peer must see 1025 + 4 = 1029 bytes, the size checked below as
        // kCapacity + 5.
        seen.push_back(static_cast<int>(peer->dataSize()));
        peer->raise(VEKAI_IPC_SIGNAL_ACK);
        seen.push_back(peer->wait(3s).value_or(-1));
        // Stored as 1 or 0, so a whole exchange can be compared as one vector.
        seen.push_back(peer->message() == pattern(kCapacity + 1));
        peer->raise(VEKAI_IPC_SIGNAL_ACK);
        return seen;
    });
    EXPECT_EQ(vekai_ipc_send(channel.get(), bytes.data(), bytes.size()), VEKAI_IPC_OK);
    EXPECT_EQ(codes.get(), (std::vector<int>{VEKAI_IPC_SIGNAL_REALLOC, static_cast<int>(kCapacity + 5),
                                             VEKAI_IPC_SIGNAL_DATA, 1}));
}

// The parameter is the code the peer answers with instead of ACK. It covers every other named
// signal plus two raw values.
class WrongAnswerTest : public ChannelTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(WrongAnswerTest, DataNoticeAnsweredWithAnotherCodeIsNotAcknowledged) {
    makeReady();
    const auto bytes = pattern(16);
    auto answer = std::async(std::launch::async, [this] {
        peer->wait(3s);
        peer->raise(GetParam());
    });
    EXPECT_EQ(vekai_ipc_send(channel.get(), bytes.data(), bytes.size()), VEKAI_IPC_NOT_ACKNOWLEDGED);
    answer.get();
    EXPECT_TRUE(log.contains("Warning! External process did not acknowledge data notice!\n"));
}

TEST_P(WrongAnswerTest, ResizeAnsweredWithAnotherCodeIsNotAcknowledged) {
    makeReady();
    // Twice the capacity makes the resize notice come first, so the wrong answer lands on the
    // resize exchange rather than on the data notice.
    const auto bytes = pattern(kCapacity * 2);
    auto answer = std::async(std::launch::async, [this] {
        peer->wait(3s);
        peer->raise(GetParam());
    });
    EXPECT_EQ(vekai_ipc_send(channel.get(), bytes.data(), bytes.size()), VEKAI_IPC_NOT_ACKNOWLEDGED);
    answer.get();
    EXPECT_TRUE(log.contains("Warning! External process did not acknowledge reallocation!\n"));
}

INSTANTIATE_TEST_SUITE_P(Codes, WrongAnswerTest,
                         ::testing::Values(VEKAI_IPC_SIGNAL_DATA, VEKAI_IPC_SIGNAL_REALLOC,
                                           VEKAI_IPC_SIGNAL_READY, VEKAI_IPC_SIGNAL_KILL, uint8_t{3},
                                           uint8_t{255}));

TEST_F(ChannelTest, SilentPeerTimesOutDataNoticeAndResize) {
    makeReady();
    const auto small = pattern(8);
    // Nobody answers, so the send gives up on the data-notice acknowledgement and returns TIMEOUT.
    EXPECT_EQ(vekai_ipc_send(channel.get(), small.data(), small.size()), VEKAI_IPC_TIMEOUT);
    EXPECT_TRUE(
        log.contains("Warning! Could not receive data-notice acknowledgement from external process!\n"));
    // Acknowledged late, so that the next send gets as far as its resize.
    EXPECT_EQ(peer->wait(1s), VEKAI_IPC_SIGNAL_DATA);
    peer->raise(VEKAI_IPC_SIGNAL_ACK);
    // Three times the capacity needs a resize, so this timeout is the one for the reallocation
    // acknowledgement.
    const auto large = pattern(kCapacity * 3);
    EXPECT_EQ(vekai_ipc_send(channel.get(), large.data(), large.size()), VEKAI_IPC_TIMEOUT);
    EXPECT_TRUE(log.contains("Warning! Could not receive reallocation signal from external process!\n"));
}

TEST_F(ChannelTest, LateAcknowledgementIsNeverTakenForTheNextExchange) {
    makeReady();
    const auto bytes = pattern(8);
    EXPECT_EQ(vekai_ipc_send(channel.get(), bytes.data(), bytes.size()), VEKAI_IPC_TIMEOUT);
    // The peer wakes up late and acknowledges the abandoned message.
    EXPECT_EQ(peer->wait(1s), VEKAI_IPC_SIGNAL_DATA);
    peer->raise(VEKAI_IPC_SIGNAL_ACK);
    // It now stays silent: the next send must time out, not succeed on the stale acknowledgement.
    EXPECT_EQ(vekai_ipc_send(channel.get(), bytes.data(), bytes.size()), VEKAI_IPC_TIMEOUT);
    // The late ACK is drained and logged before the next exchange starts, so it cannot complete
    // that exchange.
    EXPECT_TRUE(log.contains("Warning! Discarded stale signal 0 left over from an abandoned exchange.\n"));
}

// Sends `bytes` from another thread; a wait for a late acknowledgement that runs out on a loaded
// machine is retried, as the next frame's send would.
std::future<int> sendInBackground(ipc_sync_internal_t* channel, const std::vector<uint8_t>& bytes) {
    // bytes is captured by reference, so the caller's vector must outlive the future. At most five
    // attempts are made, and the loop stops at the first status other than TIMEOUT.
    return std::async(std::launch::async, [channel, &bytes] {
        int status = VEKAI_IPC_TIMEOUT;
        for (int attempt = 0; attempt < 5 && status == VEKAI_IPC_TIMEOUT; ++attempt) {
            status = vekai_ipc_send(channel, bytes.data(), bytes.size());
        }
        return status;
    });
}

// While an announced message is unacknowledged, the plugin must neither rewrite the data object
// nor announce anything new. Only the late ACK releases it.
TEST_F(ChannelTest, SlowReaderKeepsItsMessageUntilItsLateAcknowledgement) {
    makeReady();
    const auto first = pattern(64, 1);
    const auto second = pattern(64, 2);
    EXPECT_EQ(vekai_ipc_send(channel.get(), first.data(), first.size()), VEKAI_IPC_TIMEOUT);
    // The peer takes the notice only now and is still reading when the next frame is sent.
    ASSERT_EQ(peer->wait(1s), VEKAI_IPC_SIGNAL_DATA);
    auto next = sendInBackground(channel.get(), second);
    // For 300 ms the background send must hold back, waiting on the outstanding acknowledgement or
    // retrying after a timeout, without raising DATA.
    EXPECT_FALSE(peer->wait(300ms)) << "the next message was announced before the first was released";
    EXPECT_EQ(peer->message(), first) << "the message being read was overwritten";
    peer->raise(VEKAI_IPC_SIGNAL_ACK);

    ASSERT_EQ(peer->wait(3s), VEKAI_IPC_SIGNAL_DATA);
    EXPECT_EQ(peer->message(), second);
    peer->raise(VEKAI_IPC_SIGNAL_ACK);
    EXPECT_EQ(next.get(), VEKAI_IPC_OK);
    // Exactly one ACK was used per message, with none left over in the plugin's counter.
    EXPECT_FALSE(peer->pluginHasPendingSignal()) << "an acknowledgement was taken for another message";
}

TEST_F(ChannelTest, LateResizeAcknowledgementIsNotTakenForTheNextMessage) {
    makeReady();
    const auto large = pattern(kCapacity * 2, 3);
    const auto next = pattern(16, 4);
    EXPECT_EQ(vekai_ipc_send(channel.get(), large.data(), large.size()), VEKAI_IPC_TIMEOUT);
    auto sent = sendInBackground(channel.get(), next);
    // Slot 0 keeps the last code written to the peer. If it is still REALLOC after 300 ms, the
    // next send has not announced its data over the unanswered resize.
    EXPECT_FALSE(
        ipc_test::waitUntil([&] { return channel->signalSlots[0][0] != VEKAI_IPC_SIGNAL_REALLOC; }, 300ms))
        << "the next message was announced before the resize was acknowledged";
    // The peer follows the resize only now, then reads what comes next.
    ASSERT_EQ(peer->wait(3s), VEKAI_IPC_SIGNAL_REALLOC);
    peer->remapData();
    peer->raise(VEKAI_IPC_SIGNAL_ACK);
    ASSERT_EQ(peer->wait(3s), VEKAI_IPC_SIGNAL_DATA);
    EXPECT_EQ(peer->message(), next);
    peer->raise(VEKAI_IPC_SIGNAL_ACK);
    EXPECT_EQ(sent.get(), VEKAI_IPC_OK);
    EXPECT_FALSE(peer->pluginHasPendingSignal()) << "an acknowledgement was taken for another message";
}

TEST_F(ChannelTest, PeerThatNeverAcknowledgesGetsNothingMoreWritten) {
    makeReady();
    const auto first = pattern(32, 5);
    const auto second = pattern(32, 6);
    // The first message is announced and then never acknowledged.
    EXPECT_EQ(vekai_ipc_send(channel.get(), first.data(), first.size()), VEKAI_IPC_TIMEOUT);
    ASSERT_EQ(peer->wait(1s), VEKAI_IPC_SIGNAL_DATA);
    // The second send is refused outright with TIMEOUT, without announcing or writing anything.
    EXPECT_EQ(vekai_ipc_send(channel.get(), second.data(), second.size()), VEKAI_IPC_TIMEOUT);
    EXPECT_TRUE(log.contains(
        "Warning! External process has not acknowledged the previous message; message not sent.\n"));
    EXPECT_FALSE(peer->wait(0ms));
    // The data object still holds the first message, so the peer can finish reading it.
    EXPECT_EQ(peer->message(), first);
}

TEST_F(ChannelTest, SeveralStaleSignalsAreDrainedBeforeSending) {
    makeReady();
    // Two unrelated codes are queued on the plugin's counter before the send. Both must be drained
    // rather than taken as answers.
    peer->raise(VEKAI_IPC_SIGNAL_KILL);
    peer->raise(VEKAI_IPC_SIGNAL_REALLOC);
    const auto bytes = pattern(64);
    auto received = receiveOnPeer();
    EXPECT_EQ(vekai_ipc_send(channel.get(), bytes.data(), bytes.size()), VEKAI_IPC_OK);
    EXPECT_EQ(received.get(), bytes);
    // Both units are gone; the slot holds the last code written, so both report it.
    EXPECT_TRUE(log.contains("Discarded stale signal 2 left over"));
    EXPECT_FALSE(peer->pluginHasPendingSignal());
}

TEST_F(ChannelTest, FloodedCounterIsRefusedInsteadOfDrainedForever) {
    makeReady();
    // 2^40 units written straight into the plugin's incoming counter; draining them one by one is
    // not an option.
    const uint64_t flood = uint64_t{1} << 40;
    ASSERT_EQ(write(channel->eventFds[1], &flood, sizeof flood), static_cast<ssize_t>(sizeof flood));
    const auto bytes = pattern(4);
    // The send reports UNEXPECTED_SIGNAL and announces nothing to the peer.
    EXPECT_EQ(vekai_ipc_send(channel.get(), bytes.data(), bytes.size()), VEKAI_IPC_UNEXPECTED_SIGNAL);
    EXPECT_FALSE(peer->wait(0ms)) << "nothing may be sent to a peer that floods";
}

TEST_F(ChannelTest, ReceiveMessageAndRelease) {
    const auto bytes = pattern(300);
    // The peer writes a 300-byte message with its length header, as a sender would.
    peer->writeMessage(300, bytes);
    peer->raise(VEKAI_IPC_SIGNAL_DATA);
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    // The returned pointer points into the plugin's mapping of the data object, so it is only
    // valid until release_buffer.
    ASSERT_EQ(vekai_ipc_receive(channel.get(), 1000, &data, &length), VEKAI_IPC_OK);
    EXPECT_EQ(std::vector<uint8_t>(data, data + length), bytes);
    EXPECT_FALSE(peer->wait(0ms)) << "released only on request";
    EXPECT_EQ(release_buffer(channel.get()), VEKAI_IPC_OK);
    // The ACK is raised by release_buffer, not by vekai_ipc_receive.
    EXPECT_EQ(peer->wait(1s), VEKAI_IPC_SIGNAL_ACK);
}

TEST_F(ChannelTest, ReceiveSkipsLateReadyAndReportsTimeoutOrUnexpectedCode) {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(vekai_ipc_receive(channel.get(), 20, &data, &length), VEKAI_IPC_TIMEOUT);
    peer->raise(VEKAI_IPC_SIGNAL_READY);
    // A late READY is skipped rather than reported, so with no DATA behind it the call still times
    // out.
    EXPECT_EQ(vekai_ipc_receive(channel.get(), 20, &data, &length), VEKAI_IPC_TIMEOUT);
    peer->raise(VEKAI_IPC_SIGNAL_READY);
    peer->writeMessage(3, {1, 2, 3});
    peer->raise(VEKAI_IPC_SIGNAL_DATA);
    EXPECT_EQ(vekai_ipc_receive(channel.get(), 1000, &data, &length), VEKAI_IPC_OK);
    EXPECT_EQ(length, 3u);
    peer->raise(VEKAI_IPC_SIGNAL_KILL);
    // Any other code while waiting for data, here KILL, is UNEXPECTED_SIGNAL.
    EXPECT_EQ(vekai_ipc_receive(channel.get(), 1000, &data, &length), VEKAI_IPC_UNEXPECTED_SIGNAL);
}

TEST_F(ChannelTest, ReceiveFollowsResizeByPeer) {
    const auto bytes = pattern(5000);
    auto sender = std::async(std::launch::async, [&] {
        // The peer grows the object to 5004 bytes before announcing it. vekai_ipc_receive must
        // remap, acknowledge, and then wait for the DATA that follows.
        peer->resizeData(bytes.size() + 4);
        peer->raise(VEKAI_IPC_SIGNAL_REALLOC);
        const auto ack = peer->wait(3s);
        peer->writeMessage(static_cast<uint32_t>(bytes.size()), bytes);
        peer->raise(VEKAI_IPC_SIGNAL_DATA);
        return ack;
    });
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(vekai_ipc_receive(channel.get(), 3000, &data, &length), VEKAI_IPC_OK);
    EXPECT_EQ(sender.get(), VEKAI_IPC_SIGNAL_ACK);
    EXPECT_EQ(std::vector<uint8_t>(data, data + length), bytes);
    // The plugin's mapping now covers the whole grown object.
    EXPECT_EQ(channel->dataShm->len, bytes.size() + 4);
}

struct HostileCase {
    uint32_t announced;
    int status;
    friend void PrintTo(const HostileCase& c, std::ostream* out) { *out << "announced " << c.announced; }
};

class HostileLengthTest : public ChannelTest, public ::testing::WithParamInterface<HostileCase> {};

// The object is kCapacity + 4 bytes, so an announced length of kCapacity just fits and one more
// does not. 0xFFFFFFFF + 4 wraps to 3 in 32-bit arithmetic, which makes that case catch a bound
// that adds the header in uint32.
TEST_P(HostileLengthTest, LengthBeyondTheObjectIsRefusedUnread) {
    peer->writeMessage(GetParam().announced, {});
    peer->raise(VEKAI_IPC_SIGNAL_DATA);
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(vekai_ipc_receive(channel.get(), 1000, &data, &length), GetParam().status);
    // "message refused" is logged only when the length check refuses the message, and not for the
    // accepted case.
    EXPECT_EQ(log.contains("message refused"), GetParam().status == VEKAI_IPC_LENGTH_EXCEEDS_OBJECT);
    if (GetParam().status != VEKAI_IPC_OK) {
        EXPECT_EQ(data, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, HostileLengthTest,
                         ::testing::Values(HostileCase{kCapacity, VEKAI_IPC_OK},
                                           HostileCase{kCapacity + 1, VEKAI_IPC_LENGTH_EXCEEDS_OBJECT},
                                           HostileCase{0x7FFFFFFF, VEKAI_IPC_LENGTH_EXCEEDS_OBJECT},
                                           HostileCase{0xFFFFFFFF, VEKAI_IPC_LENGTH_EXCEEDS_OBJECT}));

class ShrunkObjectTest : public ChannelTest, public ::testing::WithParamInterface<size_t> {};

// The peer cuts the object down behind the plugin's mapping and announces more than is left; cut
// below the length header, even reading the header used to fault the whole process.
TEST_P(ShrunkObjectTest, ObjectShrunkWithoutNoticeIsNotReadPastItsEnd) {
    peer->writeMessage(100, pattern(100));
    // The object is shrunk through the plugin's own descriptor, below the mapping. 16 bytes is
    // less than the 104 announced; 0 bytes is less than the 4-byte header.
    ASSERT_EQ(ftruncate(channel->dataShm->fd, static_cast<off_t>(GetParam())), 0);
    peer->raise(VEKAI_IPC_SIGNAL_DATA);
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(vekai_ipc_receive(channel.get(), 1000, &data, &length), VEKAI_IPC_LENGTH_EXCEEDS_OBJECT);
    EXPECT_EQ(data, nullptr);
}

// Both sizes are below the announced 104 bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, ShrunkObjectTest, ::testing::Values(size_t{16}, size_t{0}));

struct DescriptionCase {
    friend void PrintTo(const DescriptionCase& c, std::ostream* out) { *out << c.name; }
    const char* name;
    // Builds a description text from the two counter fields and the two name fields of a valid
    // description.
    std::string (*make)(const std::string& counter0, const std::string& counter1, const std::string& control,
                        const std::string& data);
};

class MalformedDescriptionTest : public ChannelTest, public ::testing::WithParamInterface<DescriptionCase> {};

TEST_P(MalformedDescriptionTest, IsRefused) {
    // Copies of the counters: a refusal after parsing closes the ones named in the text.
    const auto fields = ipc_test::descriptionFields(ipc_test::withDuplicatedCounters(description));
    const std::string text = GetParam().make(fields[0], fields[1], fields[2], fields[3]);
    // Each case must yield an empty channel and one of the two log messages: a parse refusal or,
    // for a well-formed text naming a missing object, the open failure.
    EXPECT_FALSE(ipc_from_str(text)) << text;
    EXPECT_TRUE(log.contains("Malformed IPC channel description") ||
                log.contains("Could not open POSIX SHM"));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, MalformedDescriptionTest,
    ::testing::Values(
        DescriptionCase{"empty", [](auto&, auto&, auto&, auto&) { return std::string(); }},
        DescriptionCase{"three_fields",
                        [](auto& a, auto& b, auto& c, auto&) { return a + "|" + b + "|" + c; }},
        DescriptionCase{"two_fields", [](auto& a, auto& b, auto&, auto&) { return a + "|" + b; }},
        DescriptionCase{"five_fields", [](auto& a, auto& b, auto& c,
                                          auto& d) { return a + "|" + b + "|" + c + "|" + d + "|" + d; }},
        DescriptionCase{"empty_name",
                        [](auto& a, auto& b, auto& c, auto&) { return a + "|" + b + "|" + c + "|"; }},
        DescriptionCase{"letters_for_counter",
                        [](auto&, auto& b, auto& c, auto& d) { return "x|" + b + "|" + c + "|" + d; }},
        DescriptionCase{"negative_counter",
                        [](auto&, auto& b, auto& c, auto& d) { return "-1|" + b + "|" + c + "|" + d; }},
        DescriptionCase{"closed_counter",
                        [](auto&, auto& b, auto& c, auto& d) { return "100000|" + b + "|" + c + "|" + d; }},
        DescriptionCase{"spaces",
                        [](auto& a, auto& b, auto& c, auto& d) { return a + " |" + b + "|" + c + "|" + d; }},
        DescriptionCase{"missing_object", [](auto& a, auto& b, auto& c,
                                             auto&) { return a + "|" + b + "|" + c + "|/vekai_shm_gone"; }}),
    [](const auto& info) { return std::string(info.param.name); });

// An end built from the description plays the peer role and starts out ready. RawPeer is dropped
// here, so the plugin and this end are the only parties left.
TEST_F(ChannelTest, PeerEndFromDescriptionExchangesBothWays) {
    auto remote = ipc_from_str(ipc_test::withDuplicatedCounters(description));
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->role, ipc_role_peer);
    EXPECT_TRUE(remote->ready);
    peer.reset();

    EXPECT_EQ(vekai_ipc_send_ready(remote.get()), VEKAI_IPC_OK);
    ASSERT_EQ(vekai_ipc_wait_ready(channel.get(), 1000), VEKAI_IPC_OK);
    // 10 bytes fits the initial object. 50000 bytes and the 2x answers force a resize in each
    // direction.
    for (size_t size : {size_t{10}, size_t{50000}}) {
        const auto request = pattern(size, 1);
        auto receiver = std::async(std::launch::async, [&] {
            const uint8_t* data = nullptr;
            uint32_t length = 0;
            EXPECT_EQ(vekai_ipc_receive(remote.get(), 3000, &data, &length), VEKAI_IPC_OK);
            std::vector<uint8_t> copy(data, data + length);
            // Called after the copy, because the ACK it raises lets the sender reuse the buffer.
            release_buffer(remote.get());
            return copy;
        });
        EXPECT_EQ(vekai_ipc_send(channel.get(), request.data(), request.size()), VEKAI_IPC_OK);
        EXPECT_EQ(receiver.get(), request);

        const auto answer = pattern(size * 2, 2);
        auto sender = std::async(std::launch::async,
                                 [&] { return vekai_ipc_send(remote.get(), answer.data(), answer.size()); });
        const uint8_t* data = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(vekai_ipc_receive(channel.get(), 3000, &data, &length), VEKAI_IPC_OK);
        EXPECT_EQ(std::vector<uint8_t>(data, data + length), answer);
        EXPECT_EQ(release_buffer(channel.get()), VEKAI_IPC_OK);
        EXPECT_EQ(sender.get(), VEKAI_IPC_OK);
    }
    ipc_sync_close(std::move(remote));
    // Closing the peer end leaves the objects alone; they are unlinked only in TearDown by their
    // creator.
    EXPECT_TRUE(ipc_test::shmExists(names[0])) << "the peer end leaves the names to their creator";
}

struct CollisionCase {
    int taken;
    bool creates;
    friend void PrintTo(const CollisionCase& c, std::ostream* out) { *out << c.taken << " names taken"; }
};

class NameCollisionTest : public ::testing::TestWithParam<CollisionCase> {};

// predictor is a copy of generator, so it yields the same draws vekai_shm_create_random will use.
// The test pre-creates the first `taken` names so that those attempts collide. With 9 taken, the
// tenth draw is free and becomes the name; with 10 taken, creation gives up.
TEST_P(NameCollisionTest, TenCollisionsFailAndNineDoNot) {
    LogCapture log;
    std::mt19937 generator(20240611u + GetParam().taken);
    std::mt19937 predictor = generator;
    std::vector<std::string> taken;
    for (int i = 0; i < GetParam().taken; ++i) {
        char name[32];
        snprintf(name, sizeof name, "/vekai_shm_%08X", static_cast<unsigned>(predictor()));
        // O_EXCL makes this fail if the name already exists, so each taken name is created afresh
        // by the test.
        const int fd = shm_open(name, O_CREAT | O_EXCL | O_RDWR, 0600);
        ASSERT_GE(fd, 0) << name;
        close(fd);
        taken.push_back(name);
    }
    char expected[32];
    // The draw after the taken ones is the name a successful create must end up with.
    snprintf(expected, sizeof expected, "/vekai_shm_%08X", static_cast<unsigned>(predictor()));

    auto shm = vekai_shm_create_random(64, generator);
    EXPECT_EQ(static_cast<bool>(shm), GetParam().creates);
    if (shm) {
        EXPECT_EQ(shm->name, expected);
        EXPECT_EQ(ipc_test::shmSize(shm->name), 64u);
    } else {
        EXPECT_TRUE(log.contains("after 10 attempts"));
    }
    shm.reset();
    // Whether created or not, the expected name must be gone once shm is released.
    EXPECT_FALSE(ipc_test::shmExists(expected));
    for (const auto& name : taken) {
        // Only the test's own taken objects remain, and the test unlinks them itself.
        EXPECT_TRUE(ipc_test::shmExists(name)) << "a colliding object of someone else is left alone";
        shm_unlink(name.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Collisions, NameCollisionTest,
                         ::testing::Values(CollisionCase{0, true}, CollisionCase{9, true},
                                           CollisionCase{10, false}));

// Resizing to the current size succeeds. Growing to 1 MiB keeps the first 100 bytes, and shrinking
// to 10 bytes keeps the first 10 and cuts the object itself to that size.
TEST(ShmRealloc, GrowsAndShrinksKeepingLeadingBytes) {
    LogCapture log;
    auto shm = vekai_shm_create_random(100);
    ASSERT_TRUE(shm);
    ASSERT_TRUE(vekai_shm_realloc(shm.get(), 100));
    const auto bytes = pattern(100);
    memcpy(shm->map, bytes.data(), bytes.size());

    ASSERT_TRUE(vekai_shm_realloc(shm.get(), 1 << 20));
    EXPECT_TRUE(shm->attached);
    EXPECT_EQ(shm->len, size_t{1} << 20);
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(shm->map), static_cast<uint8_t*>(shm->map) + 100),
              bytes);

    ASSERT_TRUE(vekai_shm_realloc(shm.get(), 10));
    EXPECT_EQ(ipc_test::shmSize(shm->name), 10u);
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(shm->map), static_cast<uint8_t*>(shm->map) + 10),
              std::vector<uint8_t>(bytes.begin(), bytes.begin() + 10));
}

}  // namespace
