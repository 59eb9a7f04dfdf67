// Threads kept for the inference manager's input and output work: started when first needed, up to a
// limit, and reused for every later job instead of a thread per frame.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vekai {

class WorkerPool {
public:
    WorkerPool(std::string name, size_t maxThreads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Never waits. The caller bounds the jobs outstanding (by its permits) to at most maxThreads, so a
    // job never waits for a thread. False, with a log line, when no thread exists or can be started
    // for it; the job is then dropped unrun.
    bool submit(std::function<void()> job);
    // Runs the jobs already submitted, then ends and joins every thread; later submits fail.
    void shutdown();
    size_t threadCount() const;

private:
    void run();

    const std::string name;
    const size_t maxThreads;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    std::vector<std::thread> threads;
    size_t idle = 0;
    bool stopping = false;
};

}  // namespace vekai
