#pragma once
// Delegate forwarders: an explicit registry of SDK observers that see calls made to a host object's delegate,
// and the trace buffer that holds log lines made before the application chose a log level.
//
// There is no method replacement here: a host that forwards its delegate's calls hands each one to
// forwardInvocation(), which calls every registered observer that answers it.
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"

namespace fm {

// An SDK observer of forwarded delegate calls.
class TLForwardedDelegate {
public:
    virtual ~TLForwardedDelegate() = default;
    virtual bool respondsToSelector(const std::string& selector) const = 0;
    // Handles the call and answers its return value (null for none).
    virtual Value invoke(const std::string& selector, const Value::Array& arguments) = 0;
};

class TLDelegateForwarder : public Object {
public:
    TLDelegateForwarder() = default;

    bool isEnabled() const;
    // Disabling empties the observer table.
    void setEnabled(bool enabled);
    // Reads the switch from the application's information (enabled when absent) and traces the outcome.
    void setEnabledFromPlistForKey(const std::string& key);

    // Only while enabled. Observers are held weakly.
    void addDelegate(const std::shared_ptr<TLForwardedDelegate>& delegate);
    void removeDelegate(const std::shared_ptr<TLForwardedDelegate>& delegate);
    size_t delegateCount() const;

    // Records a delegate call the host should forward; nothing while disabled.
    void addDelegateSelectorToSwizzle(const std::string& selector);
    std::set<std::string> selectorsToSwizzle() const;

    // Calls every registered observer that answers the selector, in registration order. A selector ending in
    // "returnedValue:" chains: its last argument is the value returned so far, replaced by each observer's
    // answer; with no observer answering, the last argument comes back unchanged.
    Value forwardInvocation(const std::string& selector, Value::Array arguments);

    // A deferred log call: kept while the buffer exists, run at once after it was played back.
    static void addTraceBlock(std::function<void()> block);
    // Plays the buffered calls back in order and drops the buffer for good.
    static void flushTraceBuffer();

private:
    mutable std::recursive_mutex mutex_;
    bool enabled_ = true;
    std::vector<std::weak_ptr<TLForwardedDelegate>> delegates_;
    std::set<std::string> selectorsToSwizzle_;
};

// The forwarder for the application delegate (switch "TelemetryAppDelegateForwarderEnabled").
class TLAppDelegateForwarder : public TLDelegateForwarder {
public:
    static std::shared_ptr<TLAppDelegateForwarder> sharedInstance();
    static void resetSharedInstance();
    static constexpr const char* kEnabledKey = "TelemetryAppDelegateForwarderEnabled";
};

}  // namespace fm
