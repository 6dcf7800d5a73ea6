/*
 * Posts callbacks to the main queue, or to a given queue with a bounded semaphore wait. It also
 * keeps one process-wide HTTP client whose reads and writes are serialized by a mutex.
 */
#include "telemetry/TLDispatcherUtil.h"

#include <mutex>

#include "platform/foundation/JobFailure.h"

namespace fm {

void TLDispatcherUtil::performBlockOnMainThread(std::function<void()> block) {
    // An empty callback is dropped without posting anything.
    if (!block) return;
    mainQueue().async([block = std::move(block)] { runBlock(block); });
}

void TLDispatcherUtil::runBlock(const std::function<void()>& block) {
    if (block) block();
}

void TLDispatcherUtil::dispatchSyncWithTimeout(double timeout, DispatchQueue& queue, std::function<void()> block) {
    // Starts at zero, so the wait below blocks until the queued callback signals or the timeout
    // passes.
    DispatchSemaphore semaphore(0);
    queue.async([block = std::move(block), semaphore]() mutable {
        if (block) runJob("a telemetry block", block);  // the waiter goes on however it ends
        semaphore.signal();
    });
    semaphore.wait(timeout);
}

namespace {
std::mutex& slotMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<TLHttpClientProtocol>& slot() {
    // Empty until setHttpClient stores a client.
    static std::shared_ptr<TLHttpClientProtocol> client;
    return client;
}
}  // namespace

std::shared_ptr<TLHttpClientProtocol> TLDependencyConfiguration::httpClient() {
    std::lock_guard<std::mutex> lock(slotMutex());
    return slot();
}

void TLDependencyConfiguration::setHttpClient(std::shared_ptr<TLHttpClientProtocol> client) {
    std::lock_guard<std::mutex> lock(slotMutex());
    slot() = std::move(client);
}

}  // namespace fm
