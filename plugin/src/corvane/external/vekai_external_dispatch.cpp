/*
 * Matches answers from external processors to the requests awaiting them, using a correlation key
 * parsed from each answer. exchangeWithProcessor registers a promise under the key, sends the
 * request and waits with a timeout, while runResponseReaderLoop on its own thread reads each
 * answer and fulfills the promise of its key. Tickets let a caller withdraw only its own
 * registration, and registering a key that is already pending replaces the older request.
 */
#include "corvane/external/vekai_external_dispatch.h"

#include <chrono>
#include <limits>

#include "corvane/vekai_external_process.h"
#include "vekai_utilities/external_processor_utilities.h"
#include "vekai_utilities/vekai_utils.h"

namespace Utils {

// An earlier promise under the same key is moved out and destroyed only when the function returns,
// after the lock is released. Its waiter then gets a broken promise.
PendingResponseRegistry::Pending PendingResponseRegistry::registerRequest(const std::string& key) {
    Pending request;
    std::promise<std::vector<uint8_t>> replaced;
    {
        std::lock_guard lock(mutex);
        Entry& entry = pending[key];
        replaced = std::move(entry.promise);
        entry.promise = std::promise<std::vector<uint8_t>>();
        entry.ticket = nextTicket++;
        request.answer = entry.promise.get_future();
        request.ticket = entry.ticket;
    }
    return request;
}

// An answer whose key has no pending entry, such as one arriving after a timeout, is dropped. The
// value is set outside the lock.
void PendingResponseRegistry::fulfill(const std::string& key, std::vector<uint8_t> bytes) {
    std::promise<std::vector<uint8_t>> promise;
    {
        std::lock_guard lock(mutex);
        auto it = pending.find(key);
        if (it == pending.end())
            return;
        promise = std::move(it->second.promise);
        pending.erase(it);
    }
    promise.set_value(std::move(bytes));
}

// The ticket check stops a caller whose registration was replaced from removing the newer one.
// withdrawn is declared before the lock, so it is destroyed after the lock is released.
void PendingResponseRegistry::cancel(const std::string& key, uint64_t ticket) {
    std::promise<std::vector<uint8_t>> withdrawn;
    std::lock_guard lock(mutex);
    auto it = pending.find(key);
    if (it != pending.end() && it->second.ticket == ticket) {
        withdrawn = std::move(it->second.promise);
        pending.erase(it);
    }
}

// E.g. 5000000000 becomes 2147483647 and -5 becomes 0.
int clampTimeoutMs(int64_t timeoutMs) {
    if (timeoutMs < 0)
        return 0;
    return timeoutMs > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : int(timeoutMs);
}

void runResponseReaderLoop(std::stop_token stop, ExternalProcess& process, PendingResponseRegistry& registry,
                           int timeoutMs, const std::string& processorName) {
    // A zero timeout would turn the loop into a busy wait.
    const int pollMs = timeoutMs < 1 ? 1 : timeoutMs;
    while (!stop.stop_requested() && !process.hasChildProcessExited()) {
        const std::optional<std::span<const uint8_t>> output = process.waitForOutput(pollMs);
        if (!output)
            continue;
        std::vector<uint8_t> answer(output->begin(), output->end());
        const std::optional<std::string> key = parseCorrelationKey(answer);
        // The answer is copied and its key parsed before finishOutput is called for this output.
        process.finishOutput();
        if (!key) {
            vekai_vlog(
                "Warning: Could not read DeviceID/Timestamp from processor %s response. Dropping it.\n",
                processorName.c_str());
            continue;
        }
        registry.fulfill(*key, std::move(answer));
    }
}

ExchangeResult exchangeWithProcessor(ExternalProcess& process, PendingResponseRegistry& registry,
                                     const std::string& key, std::span<const uint8_t> request,
                                     int64_t timeoutMs, VekAITimer& timer) {
    ExchangeResult result;
    // Registered before sending, so an answer that comes back at once finds its entry instead of
    // being dropped by fulfill.
    PendingResponseRegistry::Pending pending = registry.registerRequest(key);
    const bool sent = process.sendMessage(request);
    timer.lap("send");
    if (!sent) {
        registry.cancel(key, pending.ticket);
        result.outcome = ExchangeOutcome::SendFailed;
        return result;
    }
    if (pending.answer.wait_for(std::chrono::milliseconds(clampTimeoutMs(timeoutMs))) !=
        std::future_status::ready) {
        registry.cancel(key, pending.ticket);
        result.outcome = ExchangeOutcome::TimedOut;
        return result;
    }
    timer.lap("wait");
    // get throws when the promise was destroyed unset, which happens when a newer request under
    // the same key replaced it.
    try {
        result.answer = pending.answer.get();
        result.outcome = ExchangeOutcome::Answered;
    } catch (const std::future_error&) {
        result.outcome = ExchangeOutcome::NeverDelivered;
    }
    return result;
}

}  // namespace Utils
