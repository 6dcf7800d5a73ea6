/*
 * Implements the forwarder's weakly held observer table, its set of delegate calls, the fan-out of
 * a forwarded call, a trace buffer shared by the whole process, and the shared
 * application-delegate forwarder. Table state is guarded by each object's recursive mutex.
 * forwardInvocation copies the live observers under that lock and calls them after releasing it,
 * so an observer may add or remove delegates while it is called. Trace blocks collect in a static
 * buffer until flushTraceBuffer plays them back once; blocks added after that run at once.
 */
#include "telemetry/TLDelegateForwarder.h"

#include <algorithm>

#include "telemetry/TLConstants.h"
#include "telemetry/TLLogger.h"
#include "telemetry/TLUtility.h"

namespace fm {

namespace {
// One buffer for all forwarders; `alive` turns false at the flush and never back, and `started`
// records that the opening verbose line was queued.
struct TraceBuffer {
    std::mutex mutex;
    bool alive = true;
    bool started = false;
    std::vector<std::function<void()>> blocks;
};

TraceBuffer& traceBuffer() {
    // Allocated and never deleted, so blocks can still be added or flushed during static
    // destruction without touching a destroyed object.
    static TraceBuffer* buffer = new TraceBuffer;
    return *buffer;
}

}  // namespace

bool TLDelegateForwarder::isEnabled() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return enabled_;
}

void TLDelegateForwarder::setEnabled(bool enabled) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    enabled_ = enabled;
    // Disabling drops every observer; enabling again does not bring them back.
    if (!enabled) delegates_.clear();
}

void TLDelegateForwarder::setEnabledFromPlistForKey(const std::string& key) {
    Value v = TLUtility::mainBundleInfoValue(key);
    // Only a numeric value acts as the switch; a missing key or a value of any other type leaves
    // forwarding enabled.
    const bool enabled = v.isNumber() ? v.asBool() : true;
    setEnabled(enabled);
    // The outcome is logged through the trace buffer, so while the buffer is alive the line waits
    // for the flush instead of being logged now.
    addTraceBlock([key, enabled] {
        if (enabled) {
            TLLogDebug(kTLLogTag, "Delegate forwarder for info.plist key '%@' enabled. It may use swizzling.", key);
        } else {
            TLLogDebug(kTLLogTag, "Delegate forwarder for info.plist key '%@' disabled. It won't use swizzling.", key);
        }
    });
}

void TLDelegateForwarder::addDelegate(const std::shared_ptr<TLForwardedDelegate>& delegate) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!enabled_ || !delegate) return;
    // Duplicates are found by locking each weak entry; an expired entry locks to null and so never
    // matches the non-null delegate.
    for (const auto& d : delegates_)
        if (d.lock() == delegate) return;
    delegates_.push_back(delegate);
}

void TLDelegateForwarder::removeDelegate(const std::shared_ptr<TLForwardedDelegate>& delegate) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!enabled_) return;
    // The same pass purges every expired entry. It is skipped while disabled, but disabling has
    // already emptied the table.
    delegates_.erase(std::remove_if(delegates_.begin(), delegates_.end(),
                                    [&](const auto& d) { return d.expired() || d.lock() == delegate; }),
                     delegates_.end());
}

size_t TLDelegateForwarder::delegateCount() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Counts only observers still alive; expired entries stay in the table until a removal purges
    // them.
    return static_cast<size_t>(
        std::count_if(delegates_.begin(), delegates_.end(), [](const auto& d) { return !d.expired(); }));
}

void TLDelegateForwarder::addDelegateSelectorToSwizzle(const std::string& selector) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!enabled_) return;
    selectorsToSwizzle_.insert(selector);
}

std::set<std::string> TLDelegateForwarder::selectorsToSwizzle() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return selectorsToSwizzle_;
}

Value TLDelegateForwarder::forwardInvocation(const std::string& selector, Value::Array arguments) {
    // Strong references are taken under the lock, so each observer stays alive while it is called
    // outside the lock.
    std::vector<std::shared_ptr<TLForwardedDelegate>> observers;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        for (const auto& d : delegates_)
            if (auto o = d.lock()) observers.push_back(std::move(o));
    }
    // Example of chaining: for "x:returnedValue:" with arguments [a, 5], an observer answering 7
    // makes the next one see [a, 7], and the call returns the last answer; with no responder it
    // returns 5. Other selectors return the answer of the last observer that responds, or null
    // when none does.
    const bool chained = selector.ends_with("returnedValue:") && !arguments.empty();
    Value result;
    for (const auto& observer : observers) {
        if (!observer->respondsToSelector(selector)) continue;
        result = observer->invoke(selector, arguments);
        if (chained) arguments.back() = result;
    }
    return chained ? arguments.back() : result;
}

void TLDelegateForwarder::addTraceBlock(std::function<void()> block) {
    if (!block) return;
    TraceBuffer& buffer = traceBuffer();
    {
        std::lock_guard<std::mutex> lock(buffer.mutex);
        // The first block queued while alive is preceded by a "Start buffering" entry.
        if (buffer.alive) {
            if (!buffer.started) {
                buffer.started = true;
                buffer.blocks.push_back([] { TLLogVerbose(kTLLogTag, "Start buffering traces."); });
            }
            buffer.blocks.push_back(std::move(block));
            return;
        }
    }
    // Once the buffer has been flushed, the block runs on the caller's thread, outside the
    // buffer's lock.
    block();
}

void TLDelegateForwarder::flushTraceBuffer() {
    TraceBuffer& buffer = traceBuffer();
    std::vector<std::function<void()>> blocks;
    {
        std::lock_guard<std::mutex> lock(buffer.mutex);
        // A second flush does nothing. The blocks run after the lock is released; by then `alive`
        // is false, so a block that adds another trace block has it run at once.
        if (!buffer.alive) return;
        buffer.alive = false;
        blocks.swap(buffer.blocks);
    }
    for (auto& block : blocks) block();
    TLLogVerbose(kTLLogTag, "Stop buffering traces, flushed.");
}

namespace {
std::mutex& appForwarderMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<TLAppDelegateForwarder>& appForwarder() {
    // Reset empties this pointer, so the next sharedInstance call builds a fresh forwarder;
    // holders of the old pointer keep the old object.
    static std::shared_ptr<TLAppDelegateForwarder> instance;
    return instance;
}
}  // namespace

std::shared_ptr<TLAppDelegateForwarder> TLAppDelegateForwarder::sharedInstance() {
    std::lock_guard<std::mutex> lock(appForwarderMutex());
    if (!appForwarder()) {
        appForwarder() = std::make_shared<TLAppDelegateForwarder>();
        appForwarder()->setEnabledFromPlistForKey(kEnabledKey);
    }
    return appForwarder();
}

void TLAppDelegateForwarder::resetSharedInstance() {
    std::lock_guard<std::mutex> lock(appForwarderMutex());
    appForwarder().reset();
}

}  // namespace fm
