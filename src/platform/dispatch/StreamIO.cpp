/*
 * Watches descriptors for readiness on one epoll thread and turns each report into main-queue
 * work, on which read sources and stream channels build. An owner's DescriptorWatch is armed for
 * one report; the watcher thread looks the watch up by id and posts fire() to the main queue,
 * which calls the owner (DispatchReadSource::fired or StreamChannel::pump), and the owner re-arms
 * while it still has to wait. The sources' and channels' fields are touched only from calls and
 * main-queue blocks, while the watcher's id map is guarded by its mutex. A channel holds itself
 * through self_ until finish() runs its cleanup.
 */
#include "platform/dispatch/StreamIO.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/JobFailure.h"
#include "platform/foundation/Log.h"

namespace fm {

namespace detail {

// One registration of a descriptor with the watcher thread. Armed for one readiness report at a time
// (EPOLLONESHOT): the report goes to the main queue, which re-arms when it still has to wait.
class DescriptorWatch : public std::enable_shared_from_this<DescriptorWatch> {
public:
    DescriptorWatch(int fd, std::function<void()> onReady) : fd_(fd), onReady_(std::move(onReady)) {}
    ~DescriptorWatch() { stop(); }

    void arm(uint32_t events);
    // Forgets the descriptor; call it before the descriptor is closed.
    void stop();
    void fire() {
        if (!stopped_ && onReady_) onReady_();
    }

private:
    // The watch never closes fd_; its owner closes it after stop().
    int fd_;
    // Zero until the first arm; it keys the watcher's map and travels as the epoll data, so an
    // event for a removed id finds no entry.
    uint64_t id_ = 0;
    // Once set, arm() and fire() do nothing.
    bool stopped_ = false;
    std::function<void()> onReady_;
};

namespace {

class Watcher {
public:
    static Watcher& instance() {
        // Deliberately leaked, so the detached thread never sees a destroyed Watcher.
        static Watcher* watcher = new Watcher;  // its thread runs until the process exits
        return *watcher;
    }

    int epoll() const { return epfd_; }

    uint64_t add(const std::shared_ptr<DescriptorWatch>& watch) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Called under mutex_, so concurrent add() calls do not start two threads.
        startThread();  // (again, where it could not be started before)
        const uint64_t id = nextId_++;
        watches_.emplace(id, watch);
        return id;
    }

    void remove(uint64_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        watches_.erase(id);
    }

private:
    Watcher() : epfd_(epoll_create1(EPOLL_CLOEXEC)) {
        if (epfd_ < 0) {
            logLine(std::string("epoll_create1: ") + std::strerror(errno));
            return;
        }
        startThread();
    }

    // A thread that cannot be started (its stack cannot be had) is tried again at the next watch added; the events
    // wait in the epoll set meanwhile.
    void startThread() {
        if (started_ || epfd_ < 0) return;
        // A true answer from runJob leaves started_ false, so the next add() tries again.
        started_ = !runJob("starting the descriptor watcher", [this] { std::thread([this] { run(); }).detach(); });
    }

    void run() {
        epoll_event events[64];
        for (;;) {
            // Blocks with no timeout; more than 64 ready events are left for the next call.
            const int n = epoll_wait(epfd_, events, 64, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                logLine(std::string("epoll_wait: ") + std::strerror(errno));
                return;
            }
            for (int i = 0; i < n; ++i) {
                // epoll_event is packed: its 64-bit member is read by value, never bound to a reference.
                const uint64_t id = events[i].data.u64;
                std::weak_ptr<DescriptorWatch> watch;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    auto it = watches_.find(id);
                    // The watch was stopped after epoll reported it: the event is dropped.
                    if (it == watches_.end()) continue;
                    watch = it->second;
                }
                // (Memory short enough that the event cannot be queued loses it, logged.)
                runJob("handing a descriptor's event over", [&watch] {
                    // Only a weak_ptr crosses threads: a watch destroyed before the block runs
                    // gets no fire().
                    mainQueue().async([watch] {
                        if (auto live = watch.lock()) live->fire();
                    });
                });
            }
        }
    }

    int epfd_;
    std::mutex mutex_;
    std::unordered_map<uint64_t, std::weak_ptr<DescriptorWatch>> watches_;
    uint64_t nextId_ = 1;
    bool started_ = false;
};

}  // namespace

void DescriptorWatch::arm(uint32_t events) {
    if (stopped_ || events == 0) return;
    Watcher& watcher = Watcher::instance();
    epoll_event ev{};
    // One-shot: after one report the descriptor stays disabled until the next arm's EPOLL_CTL_MOD,
    // so at most one report per arm is in flight.
    ev.events = events | EPOLLONESHOT;
    const bool first = id_ == 0;
    // shared_from_this needs the watch owned by a shared_ptr, as both makers below do with
    // make_shared.
    if (first) id_ = watcher.add(shared_from_this());
    ev.data.u64 = id_;
    // When registration fails, id_ stays set and stays in the map, so every later arm uses
    // EPOLL_CTL_MOD, fails again and posts another fire().
    if (epoll_ctl(watcher.epoll(), first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd_, &ev) != 0) {
        // A descriptor the watcher cannot watch (a regular file) never blocks: report it ready.
        std::weak_ptr<DescriptorWatch> weak = weak_from_this();
        mainQueue().async([weak] {
            if (auto live = weak.lock()) live->fire();
        });
    }
}

void DescriptorWatch::stop() {
    if (stopped_) return;
    stopped_ = true;
    if (id_ != 0) {
        Watcher& watcher = Watcher::instance();
        // Deleted from the epoll set before the map entry goes, so an event already taken by
        // epoll_wait finds no entry and is dropped.
        epoll_ctl(watcher.epoll(), EPOLL_CTL_DEL, fd_, nullptr);
        watcher.remove(id_);
    }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------------------
// Read sources.

std::shared_ptr<DispatchReadSource> DispatchReadSource::make(int fd, std::function<void()> handler,
                                                             std::function<void()> cancelHandler) {
    std::shared_ptr<DispatchReadSource> source(new DispatchReadSource);
    source->fd_ = fd;
    source->handler_ = std::move(handler);
    source->cancelHandler_ = std::move(cancelHandler);
    std::weak_ptr<DispatchReadSource> weak = source;
    // The callback holds the source weakly: the source owns the watch, so a strong capture would
    // keep both alive forever.
    source->watch_ = std::make_shared<detail::DescriptorWatch>(fd, [weak] {
        if (auto live = weak.lock()) live->fired();
    });
    return source;
}

DispatchReadSource::~DispatchReadSource() { cancel(); }

void DispatchReadSource::resume() {
    if (cancelled_ || suspendCount_ == 0) return;
    // Suspensions count: after two suspend() calls one resume() leaves the count at 1 and nothing
    // is armed; while the handler runs, fired() re-arms instead.
    if (--suspendCount_ == 0 && !running_) arm();
}

void DispatchReadSource::suspend() {
    if (!cancelled_) ++suspendCount_;
}

void DispatchReadSource::cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    watch_->stop();
    // Posted, not called: the cancel handler runs after main-queue work queued before it.
    if (cancelHandler_) mainQueue().async(std::move(cancelHandler_));
}

void DispatchReadSource::arm() { watch_->arm(EPOLLIN); }

void DispatchReadSource::fired() {
    if (cancelled_ || suspendCount_ > 0 || running_) return;
    // A report can be stale (it arrived while the source was suspended and the data was read since).
    pollfd ready{fd_, POLLIN, 0};
    // A zero timeout makes this a check: 0 means nothing to read, so the source waits again.
    if (::poll(&ready, 1, 0) == 0) {
        arm();
        return;
    }
    // While set, a nested fired() or resume() does nothing; after the handler the source re-arms
    // only if it is neither cancelled nor suspended.
    running_ = true;
    handler_();
    running_ = false;
    if (!cancelled_ && suspendCount_ == 0) arm();
}

// ---------------------------------------------------------------------------------------------------------
// Stream channels.

namespace {
// The most one read() takes into buffer_ at a time.
constexpr std::size_t kChunk = 64 * 1024;
}

std::shared_ptr<StreamChannel> StreamChannel::make(int fd, CleanupHandler cleanup) {
    const int flags = fcntl(fd, F_GETFL);
    // Non-blocking, so pumping on the main queue gets EAGAIN instead of stalling it.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return nullptr;
    std::shared_ptr<StreamChannel> channel(new StreamChannel);
    channel->fd_ = fd;
    int type = 0;
    socklen_t length = sizeof type;
    // getsockopt succeeds only on sockets, which are then written with send(MSG_NOSIGNAL), giving
    // EPIPE instead of SIGPIPE when the peer has gone.
    channel->isSocket_ = getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0;
    channel->cleanup_ = std::move(cleanup);
    std::weak_ptr<StreamChannel> weak = channel;
    channel->watch_ = std::make_shared<detail::DescriptorWatch>(fd, [weak] {
        if (auto live = weak.lock()) live->pump();
    });
    // The channel owns itself until finish(), so it outlives the caller dropping its pointer.
    channel->self_ = channel;
    return channel;
}

StreamChannel::~StreamChannel() {
    if (fd_ >= 0) releaseDescriptor();
}

void StreamChannel::read(std::size_t length, ReadHandler handler) {
    if (closing_) {
        // After close starts, a read fails with ECANCELED on the main queue, never inside this
        // call.
        mainQueue().async([handler = std::move(handler)] {
            if (handler) handler(true, nullptr, 0, ECANCELED);
        });
        return;
    }
    reads_.push_back({length, std::move(handler)});
    schedulePump();
}

void StreamChannel::write(std::vector<uint8_t> bytes, WriteHandler handler) {
    if (closing_) {
        mainQueue().async([handler = std::move(handler)] {
            if (handler) handler(ECANCELED);
        });
        return;
    }
    writes_.push_back({std::move(bytes), 0, std::move(handler)});
    schedulePump();
}

void StreamChannel::close(bool finishQueuedIO) {
    if (finished_) return;
    // Graceful close: queued writes drain and pump() finishes the channel; a second graceful close
    // does nothing, and a later close(false) still closes at once.
    if (finishQueuedIO) {
        if (closing_) return;
        closing_ = true;
        finishing_ = true;
        // Queued writes finish; a read would wait for the peer, so reads end now.
        cancelledReadsPending_ = true;
        mainQueue().async([self = shared_from_this(), reads = std::move(reads_)] {
            for (const PendingRead& r : reads)
                if (r.handler) r.handler(true, nullptr, 0, ECANCELED);
            self->cancelledReadsPending_ = false;
            self->schedulePump();
        });
        reads_.clear();
        return;
    }
    closing_ = true;
    finishing_ = false;
    finished_ = true;
    releaseDescriptor();
    // Handlers run after the descriptor is closed; finish() then runs cleanup and lets the channel
    // go.
    mainQueue().async([self = shared_from_this(), reads = std::move(reads_), writes = std::move(writes_)] {
        for (const PendingRead& r : reads)
            if (r.handler) r.handler(true, nullptr, 0, ECANCELED);
        for (const PendingWrite& w : writes)
            if (w.handler) w.handler(ECANCELED);
        self->finish();
    });
    reads_.clear();
    writes_.clear();
}

void StreamChannel::schedulePump() {
    if (pumpQueued_ || fd_ < 0) return;
    // Many reads and writes queued in one turn lead to a single pump.
    pumpQueued_ = true;
    mainQueue().async([self = shared_from_this()] {
        self->pumpQueued_ = false;
        self->pump();
    });
}

void StreamChannel::pump() {
    if (fd_ < 0) return;
    std::shared_ptr<StreamChannel> keep = shared_from_this();  // a handler may let go of the channel
    const bool readBlocked = pumpReads();
    if (fd_ < 0) return;
    const bool writeBlocked = pumpWrites();
    if (fd_ < 0) return;
    // Finished only once every queued write completed and the cancelled reads were reported.
    if (finishing_ && !cancelledReadsPending_ && reads_.empty() && writes_.empty()) {
        finished_ = true;
        releaseDescriptor();
        finish();
        return;
    }
    // Arms only the directions that hit EAGAIN; with neither, arm() ignores the zero mask and the
    // next read or write schedules a pump.
    watch_->arm((readBlocked ? uint32_t(EPOLLIN) : 0u) | (writeBlocked ? uint32_t(EPOLLOUT) : 0u));
}

bool StreamChannel::pumpReads() {
    while (!reads_.empty() && fd_ >= 0) {
        PendingRead& r = reads_.front();
        // A zero-length read, or any read after end of stream, completes with done and no bytes.
        if (r.remaining == 0 || atEnd_) {
            ReadHandler handler = std::move(r.handler);
            reads_.pop_front();
            if (handler) handler(true, nullptr, 0, 0);
            continue;
        }
        if (buffer_.size() < kChunk) buffer_.resize(kChunk);
        // Example: with 100000 bytes remaining the first call takes up to 65536 and reports done
        // false; the rest comes from later passes.
        const ssize_t n = ::read(fd_, buffer_.data(), std::min(r.remaining, kChunk));
        if (n > 0) {
            r.remaining -= static_cast<std::size_t>(n);
            const bool done = r.remaining == 0;
            // Copied while bytes remain, since the entry keeps its handler for the next chunk;
            // moved on the last.
            ReadHandler handler = done ? std::move(r.handler) : r.handler;
            if (done) reads_.pop_front();
            if (handler) handler(done, buffer_.data(), static_cast<std::size_t>(n), 0);
            continue;
        }
        if (n == 0) {
            // End of stream: the loop then completes every queued read via the check above.
            atEnd_ = true;
            continue;
        }
        if (errno == EINTR) continue;
        // Answers true so pump() waits for EPOLLIN.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        const int error = errno;
        ReadHandler handler = std::move(r.handler);
        reads_.pop_front();
        // An error ends only the front read; later reads are still tried.
        if (handler) handler(true, nullptr, 0, error);
    }
    return false;
}

bool StreamChannel::pumpWrites() {
    while (!writes_.empty() && fd_ >= 0) {
        PendingWrite& w = writes_.front();
        // An empty write skips the system call and completes with 0.
        if (w.offset < w.bytes.size()) {
            const uint8_t* from = w.bytes.data() + w.offset;
            const std::size_t length = w.bytes.size() - w.offset;
            const ssize_t n = isSocket_ ? ::send(fd_, from, length, MSG_NOSIGNAL) : ::write(fd_, from, length);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
                const int error = errno;
                WriteHandler handler = std::move(w.handler);
                writes_.pop_front();
                if (handler) handler(error);
                continue;
            }
            w.offset += static_cast<std::size_t>(n);
            // A partial write loops to send the rest until it is all written or EAGAIN.
            if (w.offset < w.bytes.size()) continue;
        }
        WriteHandler handler = std::move(w.handler);
        writes_.pop_front();
        if (handler) handler(0);
    }
    return false;
}

void StreamChannel::releaseDescriptor() {
    if (fd_ < 0) return;
    // The watch stops before the descriptor number is freed for reuse.
    if (watch_) watch_->stop();
    ::close(fd_);
    fd_ = -1;
}

void StreamChannel::finish() {
    // Moved out first, so cleanup runs at most once.
    CleanupHandler cleanup = std::move(cleanup_);
    cleanup_ = nullptr;
    if (cleanup) cleanup(0);
    self_.reset();  // last: may free the channel
}

}  // namespace fm
