#pragma once
// The network watcher: whether the Internet can be reached, and a notification
// (kTMNetworkReachabilityChangedNotification, posted on the main thread with the watcher as object) whenever
// that may have changed. The system source reads the routing table (a default route means reachable) and
// listens to the kernel's routing and link changes; tests give a source of their own.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/foundation/Object.h"

namespace fm {

// Reachability flag bits.
enum : unsigned {
    TLReachabilityReachable = 2,
    TLReachabilityConnectionRequired = 4,
    TLReachabilityConnectionOnTraffic = 8,
    TLReachabilityInterventionRequired = 16,
    TLReachabilityConnectionOnDemand = 32,
};

class TLReachabilitySource {
public:
    virtual ~TLReachabilitySource() = default;
    // The current flags; none when they cannot be read.
    virtual std::optional<unsigned> flags() = 0;
    // Calls `changed` (on any thread) whenever the flags may have changed, until stop(). False when watching
    // cannot start.
    virtual bool start(std::function<void()> changed) = 0;
    virtual void stop() = 0;
};

// The routing table of this machine.
std::shared_ptr<TLReachabilitySource> makeSystemReachabilitySource();

class TL_Reachability : public Object {
public:
    enum NetworkStatus { NotReachable = 0, Reachable = 1 };

    // The watcher of the Internet connection (the system source).
    static std::shared_ptr<TL_Reachability> reachabilityForInternetConnection();
    static std::shared_ptr<TL_Reachability> reachabilityWithSource(std::shared_ptr<TLReachabilitySource> source);
    ~TL_Reachability() override;

    // Both return at once; the work runs on the main thread. Starting posts the notification once.
    void startNotifier();
    void stopNotifier();
    int currentReachabilityStatus();
    bool connectionRequired();
    static int networkStatusForFlags(unsigned flags);
    std::string className() const override { return "TL_Reachability"; }

private:
    explicit TL_Reachability(std::shared_ptr<TLReachabilitySource> source) : source_(std::move(source)) {}
    void post();

    std::shared_ptr<TLReachabilitySource> source_;
    std::mutex mutex_;
    bool watching_ = false;
};

}  // namespace fm
