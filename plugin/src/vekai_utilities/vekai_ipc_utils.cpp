/*
 * Implements a two-way channel between the plugin and an external process: two eventfd counters in
 * semaphore mode, a control shared-memory object with one signal-code byte per direction, and a
 * data shared-memory object holding a length header followed by one message. The plugin creates
 * the channel and describes it as text; the peer rebuilds it from inherited descriptors and object
 * names. Each side raises signals by storing a code in its own slot and adding one to its own
 * counter, and waits by taking one unit from the other counter, then reading the other slot. A
 * send may first resize the data object (a REALLOC the peer must acknowledge), then writes the
 * message, raises DATA and waits for ACK; the receiver answers with release_buffer.
 */
#include "vekai_utilities/vekai_ipc_utils.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "vekai_utilities/vekai_utils.h"

namespace {

using Clock = std::chrono::steady_clock;

// Fresh random names tried before giving up, covering name collisions and failed sizing.
constexpr int kMaxNameAttempts = 10;
// A peer that keeps its counter full must not keep a sender draining forever.
constexpr int kMaxStaleSignals = 64;
// Objects are opened read-write for the owning user only.
constexpr mode_t kOwnerOnly = 0600;

// The plugin sends on index 0 and receives on 1, the peer the reverse, so both agree without
// exchanging roles.
int sendSide(const ipc_sync_internal_t* channel) {
    return channel->role == ipc_role_plugin ? 0 : 1;
}

int receiveSide(const ipc_sync_internal_t* channel) {
    return 1 - sendSide(channel);
}

// Every public operation checks this first; the length check keeps header reads and writes inside
// the mapping.
bool isComplete(const ipc_sync_internal_t* channel) {
    return channel != nullptr && channel->eventFds[0] >= 0 && channel->eventFds[1] >= 0 &&
           channel->signalSlots[0] != nullptr && channel->signalSlots[1] != nullptr && channel->dataShm &&
           channel->dataShm->attached && channel->dataShm->len >= VEKAI_IPC_LENGTH_HEADER_BYTES;
}

// Resets to -1, so a second call, such as the destructor's, does nothing.
void closeDescriptor(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

void detach(vekai_shm_t* shm) {
    if (shm->attached) {
        munmap(shm->map, shm->len);
    }
    shm->attached = false;
    shm->map = nullptr;
}

// Maps the object whole, at the size the object has now.
bool attachWhole(vekai_shm_t* shm) {
    detach(shm);
    struct stat info {};
    if (fstat(shm->fd, &info) != 0 || info.st_size <= 0) {
        return false;
    }
    void* map =
        mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, shm->fd, 0);
    if (map == MAP_FAILED) {
        return false;
    }
    shm->map = map;
    shm->len = static_cast<size_t>(info.st_size);
    shm->attached = true;
    return true;
}

// Opens without O_CREAT, so the object must already exist; owner is not set, so destroying the
// result never unlinks the name.
std::unique_ptr<vekai_shm_t> openByName(const std::string& name) {
    auto shm = std::make_unique<vekai_shm_t>();
    shm->fd = shm_open(name.c_str(), O_RDWR, kOwnerOnly);
    if (shm->fd < 0) {
        vekai_vlog("Warning! Could not open POSIX SHM %s: %s\n", name.c_str(), strerror(errno));
        return nullptr;
    }
    shm->name = name;
    if (!attachWhole(shm.get())) {
        vekai_vlog("Warning! Could not map POSIX SHM %s: %s\n", name.c_str(), strerror(errno));
        return nullptr;
    }
    return shm;
}

// A function-local static gives one mutex per process, built on first use.
std::mutex& generatorMutex() {
    static std::mutex mutex;
    return mutex;
}

// Seeded once from std::random_device; mt19937 is not thread-safe, so draws go through
// generatorMutex.
std::mt19937& processGenerator() {
    static std::mt19937 generator{std::random_device{}()};
    return generator;
}

// Rounds up, so a deadline 0.3 ms away gives 1 ms instead of a premature 0; a passed deadline
// gives 0, so poll checks once without blocking; the result is clamped to INT_MAX for poll.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

// A negative timeout counts as 0: one check without blocking.
Clock::time_point deadlineAfter(int timeoutMs) {
    return Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
}

// The code is stored with release ordering before the counter is bumped, so a peer that takes the
// unit and loads with acquire sees this code. The slot keeps only the latest code: two signals
// raised before the peer reads both report the second.
int raiseSignal(ipc_sync_internal_t* channel, uint8_t code) {
    const int side = sendSide(channel);
    std::atomic_ref<uint8_t>(*channel->signalSlots[side]).store(code, std::memory_order_release);
    const uint64_t one = 1;
    ssize_t written;
    do {
        written = write(channel->eventFds[side], &one, sizeof one);
    } while (written < 0 && errno == EINTR);
    return written == sizeof one ? VEKAI_IPC_OK : VEKAI_IPC_SIGNAL_FAILED;
}

// Takes one unit from the receive counter once it is readable (or at once when `deadline` has passed)
// and reads the code from the peer's slot.
int waitSignal(ipc_sync_internal_t* channel, Clock::time_point deadline, uint8_t* code) {
    // EINTR restarts the poll with the time still left, since the deadline is fixed.
    const int side = receiveSide(channel);
    for (;;) {
        pollfd readable{channel->eventFds[side], POLLIN, 0};
        const int polled = poll(&readable, 1, remainingMs(deadline));
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        // POLLERR or POLLNVAL, such as a closed descriptor, counts as an invalid channel.
        if (polled < 0 || (readable.revents & (POLLERR | POLLNVAL)) != 0) {
            return VEKAI_IPC_INVALID;
        }
        if (polled == 0) {
            return VEKAI_IPC_TIMEOUT;
        }
        // In semaphore mode a read returns 1 and lowers the counter by one, so each raised signal
        // is taken exactly once.
        uint64_t unit = 0;
        const ssize_t got = read(channel->eventFds[side], &unit, sizeof unit);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got != sizeof unit) {
            return VEKAI_IPC_INVALID;
        }
        *code = std::atomic_ref<uint8_t>(*channel->signalSlots[side]).load(std::memory_order_acquire);
        return VEKAI_IPC_OK;
    }
}

// Each wait uses a deadline of now, so it never blocks; draining stops at the first empty poll or
// after kMaxStaleSignals units.
int drainStaleSignals(ipc_sync_internal_t* channel) {
    for (int drained = 0; drained < kMaxStaleSignals; ++drained) {
        uint8_t code = 0;
        const int status = waitSignal(channel, Clock::now(), &code);
        if (status == VEKAI_IPC_TIMEOUT) {
            return VEKAI_IPC_OK;
        }
        if (status != VEKAI_IPC_OK) {
            return status;
        }
        vekai_vlog("Warning! Discarded stale signal %d left over from an abandoned exchange.\n", code);
    }
    vekai_vlog("Warning! External process keeps raising signals; message not sent.\n");
    return VEKAI_IPC_UNEXPECTED_SIGNAL;
}

// The receiver may still be reading the message of an exchange that timed out; overwriting it now
// would hand it mixed bytes, and its acknowledgement would pass for the next message's.
int awaitOutstandingAcknowledgement(ipc_sync_internal_t* channel) {
    if (!channel->acknowledgementOutstanding) {
        return VEKAI_IPC_OK;
    }
    uint8_t code = 0;
    const int status = waitSignal(channel, deadlineAfter(ipc_timeout_ms), &code);
    if (status == VEKAI_IPC_TIMEOUT) {
        vekai_vlog(
            "Warning! External process has not acknowledged the previous message; message not sent.\n");
    }
    if (status != VEKAI_IPC_OK) {
        return status;
    }
    vekai_vlog("Warning! Discarded stale signal %d left over from an abandoned exchange.\n", code);
    channel->acknowledgementOutstanding = false;
    return VEKAI_IPC_OK;
}

// Waits for the acknowledgement of a notice just raised; a timeout leaves it outstanding.
int awaitAcknowledgement(ipc_sync_internal_t* channel, uint8_t* code) {
    const int status = waitSignal(channel, deadlineAfter(ipc_timeout_ms), code);
    channel->acknowledgementOutstanding = status == VEKAI_IPC_TIMEOUT;
    return status;
}

// The peer resized the data object: map it again, preferably through a fresh open of its name.
bool remapResizedData(vekai_shm_t* shm) {
    detach(shm);
    const int reopened = shm_open(shm->name.c_str(), O_RDWR, kOwnerOnly);
    if (reopened >= 0) {
        close(shm->fd);
        shm->fd = reopened;
    }
    return attachWhole(shm) && shm->len >= VEKAI_IPC_LENGTH_HEADER_BYTES;
}

// The whole text must be decimal and name a descriptor open in this process: "7" passes only while
// descriptor 7 is open, "7x" fails.
bool parseDescriptor(const std::string& text, int* fd) {
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, *fd);
    return !text.empty() && error == std::errc() && stop == end && *fd >= 0 && fcntl(*fd, F_GETFD) >= 0;
}

}  // namespace

// Only an object this process created (owner set) has its name unlinked.
vekai_shm_t::~vekai_shm_t() {
    detach(this);
    closeDescriptor(fd);
    if (owner) {
        shm_unlink(name.c_str());
    }
}

// The shared-memory members are released by their own smart pointers.
ipc_sync_internal_t::~ipc_sync_internal_t() {
    closeDescriptor(eventFds[0]);
    closeDescriptor(eventFds[1]);
}

// The lock covers the whole creation, so concurrent callers never draw from the shared generator
// at once.
std::unique_ptr<vekai_shm_t> vekai_shm_create_random(size_t size) {
    std::lock_guard lock(generatorMutex());
    return vekai_shm_create_random(size, processGenerator());
}

// The name is the prefix plus 8 hex digits of one draw: 0x1A2B3C4D gives prefix + "1A2B3C4D".
// O_EXCL makes an existing name a collision to retry, never an object to share. The result is
// sized but not mapped; callers attach it.
std::unique_ptr<vekai_shm_t> vekai_shm_create_random(size_t size, std::mt19937& generator) {
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        char name[32];
        snprintf(name, sizeof name, "%s%08X", VEKAI_IPC_SHM_NAME_PREFIX, static_cast<unsigned>(generator()));
        const int fd = shm_open(name, O_CREAT | O_EXCL | O_RDWR, kOwnerOnly);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            vekai_vlog("Error! Could not create POSIX SHM %s: %s\n", name, strerror(errno));
            return nullptr;
        }
        auto shm = std::make_unique<vekai_shm_t>();
        shm->fd = fd;
        shm->name = name;
        shm->owner = true;
        if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
            vekai_vlog("Warning! Could not size POSIX SHM %s: %s\n", name, strerror(errno));
            // Dropping shm here closes the descriptor and unlinks the name, since owner is set.
            continue;
        }
        shm->len = size;
        return shm;
    }
    vekai_vlog("Error! Could not create a POSIX SHM with a free name after %d attempts.\n", kMaxNameAttempts);
    return nullptr;
}

// Unmaps before truncating; on failure it tries to map again at the old size but still returns
// false. Success needs the new mapping to be exactly newLength bytes.
bool vekai_shm_realloc(vekai_shm_t* shm, size_t newLength) {
    detach(shm);
    if (ftruncate(shm->fd, static_cast<off_t>(newLength)) != 0) {
        vekai_error_log("Error! Could not truncate POSIX SHM: %s\n", strerror(errno));
        attachWhole(shm);
        return false;
    }
    return attachWhole(shm) && shm->len == newLength;
}

// Capacity plus header must fit in 32 bits. Any failure returns null, and the partly built
// channel's destructors close the counters and unlink the created objects.
vekai_ipc_channel vekai_ipc_create(size_t capacity) {
    if (capacity > UINT32_MAX - VEKAI_IPC_LENGTH_HEADER_BYTES) {
        vekai_vlog("Error! IPC channel capacity %zu is too large.\n", capacity);
        return nullptr;
    }
    auto channel = std::make_unique<ipc_sync_internal_t>();
    channel->role = ipc_role_plugin;
    for (int& fd : channel->eventFds) {
        // Without close-on-exec: the external program inherits the counters.
        fd = eventfd(0, EFD_SEMAPHORE);
        if (fd < 0) {
            vekai_vlog("Error! Could not create IPC event counter: %s\n", strerror(errno));
            return nullptr;
        }
    }
    // The data object holds the length header plus `capacity` message bytes.
    channel->controlShm = vekai_shm_create_random(VEKAI_IPC_CONTROL_BYTES);
    channel->dataShm = vekai_shm_create_random(capacity + VEKAI_IPC_LENGTH_HEADER_BYTES);
    if (!channel->controlShm || !channel->dataShm) {
        return nullptr;
    }
    if (!attachWhole(channel->controlShm.get()) || !attachWhole(channel->dataShm.get())) {
        vekai_vlog("Error! Could not map IPC channel SHM: %s\n", strerror(errno));
        return nullptr;
    }
    auto* slots = static_cast<uint8_t*>(channel->controlShm->map);
    // Both slots start as ACK before any signal is raised.
    slots[0] = VEKAI_IPC_SIGNAL_ACK;
    slots[1] = VEKAI_IPC_SIGNAL_ACK;
    channel->signalSlots[0] = &slots[0];
    channel->signalSlots[1] = &slots[1];
    return channel;
}

// Yields the counter descriptors and both object names joined by VEKAI_IPC_DESCRIPTION_SEPARATOR,
// or an empty string when a part is missing. The numbers only mean something in a process that
// inherited the descriptors.
std::string ipc_sync_to_str(const ipc_sync_internal_t* channel) {
    if (channel == nullptr || channel->eventFds[0] < 0 || channel->eventFds[1] < 0 || !channel->controlShm ||
        !channel->dataShm) {
        return {};
    }
    const char separator = VEKAI_IPC_DESCRIPTION_SEPARATOR;
    return std::to_string(channel->eventFds[0]) + separator + std::to_string(channel->eventFds[1]) +
           separator + channel->controlShm->name + separator + channel->dataShm->name;
}

// Expects exactly three separators: field counts those seen, and a fourth stops the scan, so both
// too few and too many fields are refused.
vekai_ipc_channel ipc_from_str(const std::string& text) {
    std::string fields[4];
    size_t field = 0;
    for (char c : text) {
        if (c != VEKAI_IPC_DESCRIPTION_SEPARATOR) {
            fields[field] += c;
        } else if (++field == 4) {
            break;
        }
    }
    int counters[2] = {-1, -1};
    if (field != 3 || !parseDescriptor(fields[0], &counters[0]) ||
        !parseDescriptor(fields[1], &counters[1]) || fields[2].empty() || fields[3].empty()) {
        vekai_vlog("Warning! Malformed IPC channel description: %s\n", text.c_str());
        return nullptr;
    }
    auto channel = std::make_unique<ipc_sync_internal_t>();
    channel->role = ipc_role_peer;
    // The peer has nobody to wait for before it answers.
    channel->ready = true;
    channel->eventFds[0] = counters[0];
    channel->eventFds[1] = counters[1];
    channel->controlShm = openByName(fields[2]);
    channel->dataShm = openByName(fields[3]);
    // The control object must hold both slots and the data object at least the header; on failure
    // the channel's destructor closes the adopted descriptors.
    if (!channel->controlShm || !channel->dataShm || channel->controlShm->len < VEKAI_IPC_CONTROL_BYTES ||
        channel->dataShm->len < VEKAI_IPC_LENGTH_HEADER_BYTES) {
        return nullptr;
    }
    auto* slots = static_cast<uint8_t*>(channel->controlShm->map);
    channel->signalSlots[0] = &slots[0];
    channel->signalSlots[1] = &slots[1];
    return channel;
}

// The plugin calls this before sending: any code other than READY is an error and leaves the
// channel not ready.
int vekai_ipc_wait_ready(ipc_sync_internal_t* channel, int timeoutMs) {
    if (!isComplete(channel)) {
        return VEKAI_IPC_INVALID;
    }
    uint8_t code = 0;
    const int status = waitSignal(channel, deadlineAfter(timeoutMs), &code);
    if (status != VEKAI_IPC_OK) {
        return status;
    }
    if (code != VEKAI_IPC_SIGNAL_READY) {
        vekai_vlog("Warning! Expected ready signal from external process, got %d.\n", code);
        return VEKAI_IPC_UNEXPECTED_SIGNAL;
    }
    channel->ready = true;
    return VEKAI_IPC_OK;
}

int vekai_ipc_send_ready(ipc_sync_internal_t* channel) {
    return isComplete(channel) ? raiseSignal(channel, VEKAI_IPC_SIGNAL_READY) : VEKAI_IPC_INVALID;
}

// Raises KILL without waiting for any answer.
int vekai_ipc_send_kill(ipc_sync_internal_t* channel) {
    return isComplete(channel) ? raiseSignal(channel, VEKAI_IPC_SIGNAL_KILL) : VEKAI_IPC_INVALID;
}

// Order matters: a late ACK from a timed-out exchange is awaited first, then leftover units are
// drained, so neither can pass for the ACK of this message. The data object only grows, never
// shrinks.
int vekai_ipc_send(ipc_sync_internal_t* channel, const void* data, size_t length) {
    if (!isComplete(channel)) {
        return VEKAI_IPC_INVALID;
    }
    if (!channel->ready) {
        return VEKAI_IPC_NOT_READY;
    }
    if (length > UINT32_MAX - VEKAI_IPC_LENGTH_HEADER_BYTES) {
        vekai_vlog("Warning! Message of %zu bytes is too large for the IPC channel.\n", length);
        return VEKAI_IPC_INVALID;
    }
    if (const int late = awaitOutstandingAcknowledgement(channel); late != VEKAI_IPC_OK) {
        return late;
    }
    if (const int drained = drainStaleSignals(channel); drained != VEKAI_IPC_OK) {
        return drained;
    }
    vekai_vlog_verbose("Sending message with size: %u\n", static_cast<unsigned>(length));

    vekai_shm_t* shm = channel->dataShm.get();
    const size_t needed = length + VEKAI_IPC_LENGTH_HEADER_BYTES;
    uint8_t code = 0;
    if (shm->len < needed) {
        vekai_vlog_verbose("Reallocating buffer from %zu to %zu\n", shm->len, needed);
        if (!vekai_shm_realloc(shm, needed)) {
            vekai_vlog("Warning! Could not attach to reallocated data SHM!\n");
            return VEKAI_IPC_INVALID;
        }
        // The peer must map the larger object before it reads the message, so REALLOC is
        // acknowledged before the data is written.
        if (raiseSignal(channel, VEKAI_IPC_SIGNAL_REALLOC) != VEKAI_IPC_OK) {
            vekai_vlog("Warning! Could not send reallocation signal to external process!\n");
            return VEKAI_IPC_SIGNAL_FAILED;
        }
        vekai_vlog_verbose("Sent realloc signal, waiting for ack\n");
        const int status = awaitAcknowledgement(channel, &code);
        if (status != VEKAI_IPC_OK) {
            vekai_vlog("Warning! Could not receive reallocation signal from external process!\n");
            return status;
        }
        vekai_vlog_verbose("Got response: %d %d\n", status, code);
        if (code != VEKAI_IPC_SIGNAL_ACK) {
            vekai_vlog("Warning! External process did not acknowledge reallocation!\n");
            return VEKAI_IPC_NOT_ACKNOWLEDGED;
        }
    }

    auto* bytes = static_cast<uint8_t*>(shm->map);
    // The length check above guarantees the cast keeps every bit; the header is written in native
    // byte order.
    const uint32_t header = static_cast<uint32_t>(length);
    memcpy(bytes, &header, sizeof header);
    if (length > 0) {
        memcpy(bytes + VEKAI_IPC_LENGTH_HEADER_BYTES, data, length);
    }
    if (raiseSignal(channel, VEKAI_IPC_SIGNAL_DATA) != VEKAI_IPC_OK) {
        vekai_vlog("Warning! Could not send data notice to external process!\n");
        return VEKAI_IPC_SIGNAL_FAILED;
    }
    const int status = awaitAcknowledgement(channel, &code);
    if (status != VEKAI_IPC_OK) {
        vekai_vlog("Warning! Could not receive data-notice acknowledgement from external process!\n");
        return status;
    }
    if (code != VEKAI_IPC_SIGNAL_ACK) {
        vekai_vlog("Warning! External process did not acknowledge data notice!\n");
        return VEKAI_IPC_NOT_ACKNOWLEDGED;
    }
    return VEKAI_IPC_OK;
}

// READY codes are skipped and REALLOC is answered by remapping and acknowledging; any other code
// ends the loop. On success data points into the mapping, which a later remap replaces; the sender
// waits until release_buffer sends the ACK.
int vekai_ipc_receive(ipc_sync_internal_t* channel, int timeoutMs, const uint8_t** data, uint32_t* length) {
    if (!isComplete(channel)) {
        return VEKAI_IPC_INVALID;
    }
    // Late ready signals and resizes do not extend the caller's wait.
    const auto deadline = deadlineAfter(timeoutMs);
    uint8_t code = 0;
    for (;;) {
        const int status = waitSignal(channel, deadline, &code);
        if (status != VEKAI_IPC_OK) {
            return status;
        }
        if (code == VEKAI_IPC_SIGNAL_READY) {
            continue;
        }
        if (code != VEKAI_IPC_SIGNAL_REALLOC) {
            break;
        }
        if (!remapResizedData(channel->dataShm.get())) {
            vekai_vlog("Warning! Could not attach to reallocated data SHM!\n");
            return VEKAI_IPC_INVALID;
        }
        if (raiseSignal(channel, VEKAI_IPC_SIGNAL_ACK) != VEKAI_IPC_OK) {
            vekai_vlog("Warning! Could not acknowledge reallocation to external process!\n");
            return VEKAI_IPC_SIGNAL_FAILED;
        }
    }
    if (code != VEKAI_IPC_SIGNAL_DATA) {
        vekai_vlog("Warning! Unexpected signal %d from external process while waiting for data.\n", code);
        return VEKAI_IPC_UNEXPECTED_SIGNAL;
    }

    const vekai_shm_t* shm = channel->dataShm.get();
    const auto* bytes = static_cast<const uint8_t*>(shm->map);
    // The peer can shrink the object without telling; reading past its end, even the length
    // header, would fault.
    struct stat info {};
    // An object of 100 bytes admits announced lengths up to 100 minus the header size; a failed
    // fstat counts as an empty object.
    const size_t objectSize = fstat(shm->fd, &info) == 0 ? static_cast<size_t>(info.st_size) : 0;
    const size_t usable = std::min(shm->len, objectSize);
    uint32_t announced = 0;
    if (usable >= VEKAI_IPC_LENGTH_HEADER_BYTES) {
        memcpy(&announced, bytes, sizeof announced);
    }
    if (usable < VEKAI_IPC_LENGTH_HEADER_BYTES || announced > usable - VEKAI_IPC_LENGTH_HEADER_BYTES) {
        vekai_vlog(
            "Warning! External process announced a message of %u bytes but the data SHM holds %zu; "
            "message refused.\n",
            announced, usable < VEKAI_IPC_LENGTH_HEADER_BYTES ? 0 : usable - VEKAI_IPC_LENGTH_HEADER_BYTES);
        return VEKAI_IPC_LENGTH_EXCEEDS_OBJECT;
    }
    *length = announced;
    *data = bytes + VEKAI_IPC_LENGTH_HEADER_BYTES;
    return VEKAI_IPC_OK;
}

// The ACK that the sender's awaitAcknowledgement waits for after DATA.
int release_buffer(ipc_sync_internal_t* channel) {
    return isComplete(channel) ? raiseSignal(channel, VEKAI_IPC_SIGNAL_ACK) : VEKAI_IPC_INVALID;
}

// Destroying the channel closes both counters, unmaps both objects and unlinks those this process
// created.
void ipc_sync_close(vekai_ipc_channel channel) {
    channel.reset();
}
