#include "corvane/admission/worker_pool.h"

#include <exception>
#include <utility>

#include "vekai_utilities/vekai_utils.h"

namespace vekai {

WorkerPool::WorkerPool(std::string name, size_t maxThreads)
    : name(std::move(name)), maxThreads(maxThreads < 1 ? 1 : maxThreads) {}

WorkerPool::~WorkerPool() {
    shutdown();
}

bool WorkerPool::submit(std::function<void()> job) {
    std::unique_lock lock(mutex);
    if (stopping)
        return false;
    jobs.push_back(std::move(job));
    const bool anyIdle = idle > 0;
    if (idle < jobs.size() && threads.size() < maxThreads) {
        try {
            threads.emplace_back([this] { run(); });
        } catch (const std::exception& error) {
            if (threads.empty()) {
                jobs.pop_back();
                vekai_vlog("Error! Could not start a %s worker: %s\n", name.c_str(), error.what());
                return false;
            }
            // The running workers take the job when they are free.
            vekai_vlog("Warning! Could not start another %s worker: %s\n", name.c_str(), error.what());
        }
    }
    // Woken after the unlock, so that the worker does not wake only to wait for this thread's lock.
    lock.unlock();
    if (anyIdle)
        wake.notify_one();
    return true;
}

void WorkerPool::run() {
    std::unique_lock lock(mutex);
    for (;;) {
        ++idle;
        wake.wait(lock, [this] { return stopping || !jobs.empty(); });
        --idle;
        if (jobs.empty())
            return;
        std::function<void()> job = std::move(jobs.front());
        jobs.pop_front();
        lock.unlock();
        try {
            job();
        } catch (const std::exception& error) {
            vekai_vlog("Error! A %s job failed: %s\n", name.c_str(), error.what());
        } catch (...) {
            vekai_vlog("Error! A %s job failed with an unknown exception\n", name.c_str());
        }
        // The job's captures go before the next wait, on this thread, not when the pool ends.
        job = nullptr;
        lock.lock();
    }
}

void WorkerPool::shutdown() {
    std::vector<std::thread> ending;
    {
        std::lock_guard lock(mutex);
        stopping = true;
        ending = std::move(threads);
        threads.clear();
    }
    wake.notify_all();
    for (std::thread& thread : ending)
        thread.join();
}

size_t WorkerPool::threadCount() const {
    std::lock_guard lock(mutex);
    return threads.size();
}

}  // namespace vekai
