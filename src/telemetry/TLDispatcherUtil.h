#pragma once
// Running a callback on the main thread or on a queue with a time limit, and the process-wide slot for an
// injected HTTP client.
#include <functional>
#include <memory>

#include "platform/dispatch/Dispatch.h"

namespace fm {

class TLHttpClientProtocol;

class TLDispatcherUtil {
public:
    // Hands the callback to the main thread and returns at once, also on the main thread.
    static void performBlockOnMainThread(std::function<void()> block);
    static void runBlock(const std::function<void()>& block);
    // Queues the callback and waits until it finished or `timeout` seconds passed; a late callback still runs.
    static void dispatchSyncWithTimeout(double timeout, DispatchQueue& queue, std::function<void()> block);
};

class TLDependencyConfiguration {
public:
    static std::shared_ptr<TLHttpClientProtocol> httpClient();
    static void setHttpClient(std::shared_ptr<TLHttpClientProtocol> client);
};

}  // namespace fm
