/*
 * Implements the page's HTTP server on top of cpp-httplib's accept loop. Each accepted socket goes
 * to incoming, and an eventfd wakes the single watcher thread. The watcher polls every connection
 * that has not yet sent a whole request and appends what arrives without blocking. It closes
 * connections past their deadline or beyond the waiting limit. A complete request moves to queued
 * under the mutex, and a worker woken through the condition variable answers it from a
 * ConnectionStream that replays the received bytes before it reads the socket. Workers half-close
 * after answering and hand sockets with unread bytes back to the watcher, which closes them a
 * second later.
 */
#include "web_connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vekhost/host_log.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

namespace vekhost {
namespace {

// The accept loop runs each task at once: all it does is hand the connection on.
class InlineQueue : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> task) override { task(); }
    void shutdown() override {}
};

// How long a socket with unread bytes stays open after its answer before the watcher closes it.
constexpr std::chrono::milliseconds kLinger{1000};

// Clamped at 0 so that a passed deadline makes poll return at once. A negative timeout would make
// poll wait without end.
int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// Retries when a signal interrupts poll. A hang-up or error counts as ready so that the read or
// write that follows sees it. Returns false on a timeout or when poll fails.
bool pollFor(int fd, short events, int timeoutMs) {
    pollfd polled{fd, events, 0};
    int result;
    do
        result = ::poll(&polled, 1, timeoutMs);
    while (result < 0 && errno == EINTR);
    return result > 0 && (polled.revents & (events | POLLHUP | POLLERR)) != 0;
}

// Leaves ip and port unchanged when the lookup fails or the address is not IPv4, the only family
// the page binds.
void addressOf(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int got = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                         : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (got != 0 || address.ss_family != AF_INET)
        return;
    sockaddr_in in{};
    std::memcpy(&in, &address, sizeof in);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(in.sin_port);
}

// One connection's bytes for the server's request parser: what the watcher already received, then
// the socket through a buffer until READ_DEADLINE (a body the watcher does not wait for).
class ConnectionStream : public httplib::Stream {
public:
    ConnectionStream(int fd, std::string received, std::chrono::steady_clock::time_point readDeadline,
                     std::chrono::milliseconds writeLimit)
        : fd(fd), received(std::move(received)), readDeadline(readDeadline), writeLimit(writeLimit) {}

    // Ready at once while replayed or buffered bytes remain. Otherwise it waits on the socket only
    // until the read deadline, after which poll gets 0 and returns at once.
    bool is_readable() const override {
        return receivedAt < received.size() || buffered < filled ||
               pollFor(fd, POLLIN, millisecondsUntil(readDeadline));
    }
    // writeLimit bounds each wait for writability, not the whole answer.
    bool is_writable() const override { return pollFor(fd, POLLOUT, static_cast<int>(writeLimit.count())); }
    // Serves the watcher's bytes first, then a 4 kB buffer that one recv refills each time it is
    // empty. The result is -1 once the deadline passes, and recv's 0 or error is passed on. For
    // example, with 100 received bytes and size 64, the first call returns 64, the second 36, and
    // only the third touches the socket.
    ssize_t read(char* target, size_t size) override {
        if (receivedAt < received.size()) {
            const size_t taken = std::min(size, received.size() - receivedAt);
            std::memcpy(target, received.data() + receivedAt, taken);
            receivedAt += taken;
            return static_cast<ssize_t>(taken);
        }
        if (buffered == filled) {
            if (!is_readable())
                return -1;
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                return got;
            buffered = 0;
            filled = static_cast<size_t>(got);
        }
        const size_t taken = std::min(size, filled - buffered);
        std::memcpy(target, buffer + buffered, taken);
        buffered += taken;
        return static_cast<ssize_t>(taken);
    }
    ssize_t write(const char* data, size_t size) override {
        if (!is_writable())
            return -1;
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, so send returns -1 instead.
        return ::send(fd, data, size, MSG_NOSIGNAL);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOf(fd, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { addressOf(fd, false, ip, port); }
    socket_t socket() const override { return fd; }

private:
    const int fd;
    // Bytes the watcher read before dispatch, including any that follow the request. receivedAt
    // marks how far read has replayed them.
    const std::string received;
    size_t receivedAt = 0;
    const std::chrono::steady_clock::time_point readDeadline;
    const std::chrono::milliseconds writeLimit;
    char buffer[4096];
    // buffer from buffered up to filled holds bytes received but not yet returned.
    size_t buffered = 0;
    size_t filled = 0;
};

// Requests whose header block grows beyond this are handed on as they are, for the server to refuse.
constexpr size_t kMaxHeaderBytes = 64 * 1024;

// The value of header NAME in a header block, or nothing.
std::optional<std::string> headerValue(std::string_view headers, std::string_view name) {
    // Starts after the first CRLF, so the request line is never taken for a header. The last line
    // has no CRLF because the block is cut before the blank line. Each line must have its first
    // colon exactly after the name, so "Name :" does not match. The comparison ignores case, the
    // first match wins, and spaces and tabs are trimmed from both ends. For example,
    // "content-length:  12 " gives "12".
    size_t lineStart = headers.find("\r\n");
    while (lineStart != std::string_view::npos && lineStart + 2 < headers.size()) {
        const size_t from = lineStart + 2;
        const size_t lineEnd = headers.find("\r\n", from);
        const std::string_view line =
            headers.substr(from, (lineEnd == std::string_view::npos ? headers.size() : lineEnd) - from);
        const size_t colon = line.find(':');
        if (colon == name.size() && std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.remove_suffix(1);
            return std::string(value);
        }
        // A line without a CRLF after it leaves npos here, which ends the loop.
        lineStart = lineEnd;
    }
    return std::nullopt;
}

}  // namespace

// Whether what arrived is a whole request for a worker: its header block, and its body when it is
// announced with a length the page reads. Anything else the server answers at once (a body too large,
// one it must ask for) or reads under its own deadline (a chunked body).
bool PageHttpServer::requestArrived(const std::string& data) const {
    // The header block ends at the first blank line. end is its offset, and the body starts four
    // bytes later.
    const size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos)
        return data.size() > kMaxHeaderBytes;
    const std::string_view headers(data.data(), end);
    // These requests need the server itself, to send 100 Continue or to read chunks, so they are
    // handed on without waiting for a body.
    if (headerValue(headers, "Expect") || headerValue(headers, "Transfer-Encoding"))
        return true;
    const auto length = headerValue(headers, "Content-Length");
    if (!length)
        return true;
    uint64_t bytes = 0;
    const auto [last, error] = std::from_chars(length->data(), length->data() + length->size(), bytes);
    // A length that is not only digits, overflows or exceeds the limit is handed on at once, so
    // that the server refuses it without reading the body.
    if (error != std::errc() || last != length->data() + length->size() || bytes > limits.maxBodyBytes)
        return true;
    // For example, a header block ending at offset 56 with "Content-Length: 10" is whole once data
    // holds 56 + 4 + 10 = 70 bytes.
    return data.size() >= end + 4 + bytes;
}

PageHttpServer::PageHttpServer(ConnectionLimits limits) : limits(limits) {
    // httplib's task queue is replaced by the inline one, so only the workers started here serve
    // requests.
    new_task_queue = [] { return new InlineQueue; };
    // Nonblocking, so a full counter makes wake's write fail instead of block, and an empty
    // counter makes the watcher's read fail instead of hang.
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // wakeFd exists before the watcher starts, because the watcher polls it from its first pass.
    watcher = std::thread([this] { watch(); });
    // At least one worker even when the limits ask for 0.
    for (size_t i = 0; i < std::max<size_t>(1, limits.workers); ++i)
        workerThreads.emplace_back([this] { work(); });
}

// stopping is set under the mutex so that neither a waiting worker nor the watcher misses it. wake
// breaks the watcher's poll, and notify_all ends the workers' wait. After the joins no thread owns
// the sockets still listed, so they are closed here.
PageHttpServer::~PageHttpServer() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    wake();
    ready.notify_all();
    watcher.join();
    for (auto& thread : workerThreads)
        thread.join();
    for (const socket_t sock : incoming)
        ::close(sock);
    for (const auto& [sock, received] : queued)
        ::close(sock);
    for (const int fd : lingering)
        ::close(fd);
    if (wakeFd >= 0)
        ::close(wakeFd);
}

// Once stopping is set the socket is closed here and false is returned, so a late accept leaves
// nothing open.
bool PageHttpServer::process_and_close_socket(socket_t sock) {
    {
        std::lock_guard lock(mutex);
        if (stopping) {
            ::close(sock);
            return false;
        }
        incoming.push_back(sock);
    }
    wake();
    return true;
}

void PageHttpServer::wake() {
    const uint64_t one = 1;
    if (wakeFd >= 0 && ::write(wakeFd, &one, sizeof one) < 0) {
        // Already signalled: the counter is full, the watcher wakes anyway.
    }
}

// Each turn takes new sockets into waiting and lingering ones into closing, trims waiting to
// maxWaiting, and polls the eventfd together with every waiting socket. It then reads from the
// sockets that stirred and closes expired ones.
void PageHttpServer::watch() {
    std::deque<Waiting> waiting;
    std::deque<Waiting> closing;
    std::vector<pollfd> polled;
    size_t dropped = 0;
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (stopping)
                break;
            const auto now = std::chrono::steady_clock::now();
            for (const socket_t sock : incoming)
                waiting.push_back({sock, now + limits.idleLimit, {}});
            incoming.clear();
            for (const int fd : lingering)
                closing.push_back({fd, now + kLinger, {}});
            lingering.clear();
        }
        // The front has waited longest, so it is dropped first.
        while (waiting.size() > limits.maxWaiting) {
            ::close(waiting.front().sock);
            waiting.pop_front();
            ++dropped;
        }
        if (dropped > 0) {
            logWarning("web page: closed " + std::to_string(dropped) +
                       " connection(s) that sent no request while too many were open");
            dropped = 0;
        }
        polled.assign(1, pollfd{wakeFd, POLLIN, 0});
        for (const auto& entry : waiting)
            polled.push_back({entry.sock, POLLIN, 0});
        // At most one second, or less when the earliest deadline comes sooner. The extra 1 ms
        // makes up for the truncation: a deadline 250.4 ms away gives 251 rather than 250, so poll
        // does not wake just before it.
        int timeoutMs = 1000;
        for (const auto* next :
             {waiting.empty() ? nullptr : &waiting.front(), closing.empty() ? nullptr : &closing.front()})
            if (next)
                timeoutMs = std::min(timeoutMs, millisecondsUntil(next->deadline) + 1);
        if (::poll(polled.data(), polled.size(), timeoutMs) < 0 && errno != EINTR)
            logWarning("web page: cannot watch its connections");
        // Drains the counter so that it does not keep the next poll ready.
        if (polled[0].revents & POLLIN) {
            uint64_t count = 0;
            if (::read(wakeFd, &count, sizeof count) < 0) {
                // Nothing to read: another wake took it.
            }
        }
        const auto now = std::chrono::steady_clock::now();
        std::deque<Waiting> still;
        // polled[i + 1] pairs with waiting[i] because slot 0 is the eventfd, and waiting changes
        // only after this loop.
        for (size_t i = 0; i < waiting.size(); ++i) {
            Waiting& entry = waiting[i];
            // Any revents, a hang-up or an error included, leads to a read, and the read reports a
            // gone peer as closed.
            if (polled[i + 1].revents != 0) {
                switch (receive(entry)) {
                    case Arrival::whole:
                        dispatch(entry.sock, std::move(entry.received));
                        continue;
                    case Arrival::closed:
                        ::close(entry.sock);
                        continue;
                    case Arrival::partial:
                        break;
                }
            }
            // The deadline counts from when the watcher took the socket, not from its last byte,
            // so a connection that sends slowly is still closed on time.
            if (entry.deadline <= now)
                ::close(entry.sock);
            else
                still.push_back(std::move(entry));
        }
        waiting.swap(still);
        // Ordered by deadline, so the scan stops at the first socket that is not due yet.
        while (!closing.empty() && closing.front().deadline <= now) {
            ::close(closing.front().sock);
            closing.pop_front();
        }
    }
    // After stopping, the watcher closes the sockets only it held.
    for (const auto& entry : waiting)
        ::close(entry.sock);
    for (const auto& entry : closing)
        ::close(entry.sock);
}

// Reads until the socket has nothing more or the request is whole. A read of 0 bytes or an error
// other than EAGAIN, EWOULDBLOCK or EINTR counts as closed. EINTR counts as partial and is picked
// up on the next poll.
PageHttpServer::Arrival PageHttpServer::receive(Waiting& entry) const {
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::recv(entry.sock, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return Arrival::closed;
        if (got < 0)
            return Arrival::partial;
        entry.received.append(buffer, static_cast<size_t>(got));
        if (requestArrived(entry.received))
            return Arrival::whole;
    }
}

// When the queue is full the new connection is closed, not an older one. The notify comes after
// the lock is released, so the woken worker can take the mutex at once.
void PageHttpServer::dispatch(socket_t sock, std::string received) {
    {
        std::lock_guard lock(mutex);
        if (queued.size() >= limits.maxQueued) {
            ::close(sock);
            return;
        }
        queued.push_back({sock, std::move(received)});
    }
    ready.notify_one();
}

// Returns false once stopping is set, so the caller closes the socket itself.
bool PageHttpServer::linger(int fd) {
    {
        std::lock_guard lock(mutex);
        if (stopping)
            return false;
        lingering.push_back(fd);
    }
    wake();
    return true;
}

// Takes the oldest queued connection, answers its request and then either closes the socket or
// hands it to the watcher.
void PageHttpServer::work() {
    for (;;) {
        socket_t sock;
        std::string received;
        {
            std::unique_lock lock(mutex);
            ready.wait(lock, [this] { return stopping || !queued.empty(); });
            if (stopping)
                return;
            sock = queued.front().first;
            received = std::move(queued.front().second);
            queued.pop_front();
        }
        // The request deadline runs from when the worker takes the connection, not from its
        // acceptance.
        ConnectionStream stream(sock, std::move(received),
                                std::chrono::steady_clock::now() + limits.requestLimit, limits.writeLimit);
        bool closed = false;
        process_request(stream, true, closed, nullptr);
        ::shutdown(sock, SHUT_WR);
        // A body left unread (a refused upload) would make the close reset the connection, and the
        // client might lose the answer: the close waits a moment.
        int unread = 0;
        // FIONREAD counts bytes still unread. The socket lingers only when some remain and the
        // watcher accepts it; otherwise it is closed at once.
        if (::ioctl(sock, FIONREAD, &unread) == 0 && unread > 0 && linger(sock))
            continue;
        ::close(sock);
    }
}

}  // namespace vekhost
