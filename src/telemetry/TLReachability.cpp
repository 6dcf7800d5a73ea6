/*
 * Reports Internet reachability from the routing table and posts
 * kTLReachabilityChangedNotification on the main thread when the network may have changed.
 * SystemSource answers flags by rereading /proc/net/route and /proc/net/ipv6_route on each call,
 * and watches on a thread that waits on a kernel routing socket and a stop pipe. TL_Reachability
 * starts and stops its source on the main thread through weak references, keeps watching_ under
 * its mutex, and turns each change callback into a notification posted on the main thread.
 * networkStatusForFlags maps the flag bits to Reachable or NotReachable.
 */
#include "telemetry/TLReachability.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/foundation/Files.h"
#include "platform/foundation/JobFailure.h"
#include "platform/foundation/NotificationCenter.h"
#include "telemetry/TLConstants.h"
#include "telemetry/TLDispatcherUtil.h"

namespace fm {

namespace {

// A default route (IPv4 or IPv6) on an interface other than loopback.
bool hasDefaultRoute() {
    // The first line of /proc/net/route is a header and is skipped; each later line gives
    // interface, destination, gateway and flags in hex. Example: a line "eth0 00000000 00000000
    // 0003" has destination 0, the lowest flag bit set and a non-loopback interface, so it counts.
    if (auto text = files::readTextFile("/proc/net/route")) {
        size_t pos = text->find('\n');  // header
        while (pos != std::string::npos && pos + 1 < text->size()) {
            size_t end = text->find('\n', pos + 1);
            std::string line = text->substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
            pos = end;
            char iface[64] = {};
            unsigned long destination = 1, gateway = 0;
            unsigned flags = 0;
            if (std::sscanf(line.c_str(), "%63s %lx %lx %x", iface, &destination, &gateway, &flags) == 4 &&
                destination == 0 && (flags & 1) && std::string(iface) != "lo") {
                return true;
            }
        }
    }
    // /proc/net/ipv6_route has no header; the default route is the one whose destination is 32
    // zero digits with prefix length "00", its interface being the tenth field.
    if (auto text = files::readTextFile("/proc/net/ipv6_route")) {
        size_t pos = 0;
        while (pos < text->size()) {
            size_t end = text->find('\n', pos);
            std::string line = text->substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            pos = end == std::string::npos ? text->size() : end + 1;
            char dest[33] = {}, prefix[3] = {}, iface[64] = {};
            if (std::sscanf(line.c_str(), "%32s %2s %*s %*s %*s %*s %*s %*s %*s %63s", dest, prefix, iface) == 3 &&
                std::string(dest) == std::string(32, '0') && std::string(prefix) == "00" &&
                std::string(iface) != "lo") {
                return true;
            }
        }
    }
    return false;
}

class SystemSource final : public TLReachabilitySource {
public:
    // std::thread's destructor ends the program if the thread is still joinable, so the watcher
    // must be stopped and joined before the members go.
    ~SystemSource() override { stop(); }

    // This source always answers flags, so status never comes from the unreadable case: 2
    // (reachable) with a default route, else 0.
    std::optional<unsigned> flags() override { return hasDefaultRoute() ? unsigned(TLReachabilityReachable) : 0u; }

    bool start(std::function<void()> changed) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // A running watcher makes a second start succeed without opening another socket.
        if (thread_.joinable()) return true;
        int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd < 0) return false;
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        // Subscribes to link, IPv4 and IPv6 route and address changes, the events after which a
        // default route can appear or vanish.
        address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_IFADDR |
                            RTMGRP_IPV6_IFADDR;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
            ::close(fd);
            return false;
        }
        const auto watch = [fd, stopFd = stopPipe_[0], changed = std::move(changed)] {
            char buffer[8192];
            for (;;) {
                pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
                // A failed poll, such as one interrupted by a signal, is retried.
                if (::poll(fds, 2, -1) < 0) continue;
                // Any event on the stop pipe ends the loop, even when routing messages are also
                // waiting.
                if (fds[1].revents) break;
                if (fds[0].revents & POLLIN) {
                    bool any = false;
                    while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) any = true;
                    // All queued messages were drained without blocking, so a burst of changes
                    // gives one callback per wake-up.
                    if (any) runJob("telling of a network change", changed);  // (told again at the next one)
                } else if (fds[0].revents) {
                    break;
                }
            }
            ::close(fd);
        };
        // Without a thread to watch on (its stack could not be had) the network is not watched, as without a socket.
        if (runJob("starting the network watcher", [&] { thread_ = std::thread(watch); })) {
            ::close(fd);
            ::close(std::exchange(stopPipe_[0], -1));
            ::close(std::exchange(stopPipe_[1], -1));
            // Reached when runJob answers true for creating the thread: the socket and both pipe
            // ends have been closed and the pipe ends reset to -1.
            return false;
        }
        return true;
    }

    void stop() override {
        std::thread thread;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Not started, or already stopped: nothing to do.
            if (!thread_.joinable()) return;
            thread = std::move(thread_);
            // The byte on the stop pipe wakes the watcher's poll; the thread is joined after the
            // lock is released, and only then are the pipe ends closed, so the watcher never polls
            // a closed descriptor.
            char c = 1;
            (void)!::write(stopPipe_[1], &c, 1);
        }
        thread.join();
        ::close(stopPipe_[0]);
        ::close(stopPipe_[1]);
    }

private:
    std::mutex mutex_;
    std::thread thread_;
    int stopPipe_[2] = {-1, -1};
};

}  // namespace

std::shared_ptr<TLReachabilitySource> makeSystemReachabilitySource() { return std::make_shared<SystemSource>(); }

std::shared_ptr<TL_Reachability> TL_Reachability::reachabilityForInternetConnection() {
    return reachabilityWithSource(makeSystemReachabilitySource());
}

std::shared_ptr<TL_Reachability> TL_Reachability::reachabilityWithSource(std::shared_ptr<TLReachabilitySource> source) {
    // A null source gives no watcher; the constructor is private, so every watcher comes from here
    // and is owned by a shared pointer, which shared_from_this needs.
    if (!source) return nullptr;
    return std::shared_ptr<TL_Reachability>(new TL_Reachability(std::move(source)));
}

TL_Reachability::~TL_Reachability() {
    // The copied pointer keeps the source alive in the queued block after this watcher is gone, so
    // the stop still runs on the main thread.
    auto source = source_;
    TLDispatcherUtil::performBlockOnMainThread([source] { source->stop(); });
}

void TL_Reachability::post() {
    // The block holds only a weak reference, so a queued post neither keeps the watcher alive nor
    // posts for a destroyed one.
    std::weak_ptr<TL_Reachability> weak = std::static_pointer_cast<TL_Reachability>(shared_from_this());
    TLDispatcherUtil::performBlockOnMainThread([weak] {
        if (auto self = weak.lock()) {
            NotificationCenter::defaultCenter().post(kTLReachabilityChangedNotification,
                                                     static_cast<const Object*>(self.get()));
        }
    });
}

void TL_Reachability::startNotifier() {
    std::weak_ptr<TL_Reachability> weak = std::static_pointer_cast<TL_Reachability>(shared_from_this());
    TLDispatcherUtil::performBlockOnMainThread([weak] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            // watching_ makes repeated starts start the source once; a failed start leaves it
            // false and posts nothing.
            if (self->watching_) return;
            // The change callback, called on the watcher thread, holds a weak reference and hops
            // to the main thread through post().
            self->watching_ = self->source_->start([weak] {
                if (auto s = weak.lock()) s->post();
            });
            if (!self->watching_) return;
        }
        // One notification right after a successful start, posted after the mutex is released,
        // lets observers read the status at once.
        NotificationCenter::defaultCenter().post(kTLReachabilityChangedNotification,
                                                 static_cast<const Object*>(self.get()));
    });
}

void TL_Reachability::stopNotifier() {
    std::weak_ptr<TL_Reachability> weak = std::static_pointer_cast<TL_Reachability>(shared_from_this());
    TLDispatcherUtil::performBlockOnMainThread([weak] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (!self->watching_) return;
        self->watching_ = false;
        // The source's stop joins the watcher thread while mutex_ is held; the change callback
        // never takes this mutex, so the join does not wait on it.
        self->source_->stop();
    });
}

int TL_Reachability::currentReachabilityStatus() {
    auto flags = source_->flags();
    // Flags that cannot be read count as not reachable.
    if (!flags) return NotReachable;
    return networkStatusForFlags(*flags);
}

bool TL_Reachability::connectionRequired() {
    auto flags = source_->flags();
    return flags && (*flags & TLReachabilityConnectionRequired);
}

// Examples: 2 is Reachable; 6 (reachable, connection required) is NotReachable; 14 adds connection
// on traffic and is Reachable; 30 adds intervention required and is NotReachable; 0 is
// NotReachable.
int TL_Reachability::networkStatusForFlags(unsigned flags) {
    if (!(flags & TLReachabilityReachable)) return NotReachable;
    if (!(flags & TLReachabilityConnectionRequired)) return Reachable;
    if ((flags & (TLReachabilityConnectionOnTraffic | TLReachabilityConnectionOnDemand)) &&
        !(flags & TLReachabilityInterventionRequired)) {
        return Reachable;
    }
    return NotReachable;
}

}  // namespace fm
