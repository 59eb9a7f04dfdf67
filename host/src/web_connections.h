// The page's HTTP server with connection handling of its own: one poll loop receives each request, and
// a connection reaches a worker only once its request has arrived whole, so that idle or slow clients
// hold no worker; a bounded number wait, for a bounded time, the longest waiting dropped first. Each
// connection carries one request.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vekhost {

struct ConnectionLimits {
    // Connections open without a complete request yet; beyond it the longest waiting is closed.
    size_t maxWaiting = 256;
    // How long a connection may take from its opening until its request has arrived whole.
    std::chrono::milliseconds idleLimit{5000};
    // Bodies announced as larger are not waited for: the server refuses them unread.
    size_t maxBodyBytes = 256 * 1024;
    // Requests served at the same time.
    size_t workers = 8;
    // Readable connections waiting for a worker; beyond it a new one is closed.
    size_t maxQueued = 512;
    // What a worker still reads (a body it had to ask for) must arrive within this; an answer's write
    // may stall this long.
    std::chrono::milliseconds requestLimit{5000};
    std::chrono::milliseconds writeLimit{5000};
};

class PageHttpServer : public httplib::Server {
public:
    explicit PageHttpServer(ConnectionLimits limits = {});
    ~PageHttpServer() override;
    PageHttpServer(const PageHttpServer&) = delete;
    PageHttpServer& operator=(const PageHttpServer&) = delete;

private:
    // Called by the accept loop for each connection: hands it to the waiting room.
    bool process_and_close_socket(socket_t sock) override;

    struct Waiting {
        socket_t sock;
        std::chrono::steady_clock::time_point deadline;
        std::string received;
    };
    enum class Arrival { partial, whole, closed };

    bool requestArrived(const std::string& data) const;
    // Reads what the connection has without waiting.
    Arrival receive(Waiting& entry) const;
    void watch();
    void work();
    void dispatch(socket_t sock, std::string received);
    bool linger(int fd);
    void wake();

    const ConnectionLimits limits;
    std::mutex mutex;
    std::condition_variable ready;
    bool stopping = false;
    // Accepted, not yet watched; only the watching thread moves them on, so that it alone closes them.
    std::vector<socket_t> incoming;
    // Answered with a body left unread (a refused upload): closed a moment later, so that the client
    // reads the answer before the close resets the connection.
    std::vector<int> lingering;
    std::deque<std::pair<socket_t, std::string>> queued;
    int wakeFd = -1;
    std::thread watcher;
    std::vector<std::thread> workerThreads;
};

}  // namespace vekhost
