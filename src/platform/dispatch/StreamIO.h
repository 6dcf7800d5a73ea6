#pragma once
// Non-blocking descriptor I/O on the main loop: read sources and stream channels.
//
// One background thread watches descriptors (epoll) and only tells the main queue that a descriptor is ready;
// every read, write, accept, handler and cleanup runs on the main thread, in turns of the main loop (RunLoop.h),
// so it works the same under our own loop and under Qt's. Handlers never run inside the call that asked for
// them: a read or write asked for now is tried in a later turn.
//
// Every function here is for the main thread.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace fm {

namespace detail {
class DescriptorWatch;
}

// Calls its handler on the main queue whenever the descriptor has something to read (data, a connection to
// accept, or the end of the stream), and only then. A source starts suspended; suspend() and resume() nest (a count, as
// the handler may run only while it is zero). cancel() stops it for good and queues the cancel handler, which is where
// the owner closes the descriptor (the source never closes it). A source dropped without cancel() is cancelled then.
class DispatchReadSource {
public:
    static std::shared_ptr<DispatchReadSource> make(int fd, std::function<void()> handler,
                                                    std::function<void()> cancelHandler = {});
    ~DispatchReadSource();
    DispatchReadSource(const DispatchReadSource&) = delete;
    DispatchReadSource& operator=(const DispatchReadSource&) = delete;

    void resume();
    void suspend();
    void cancel();
    bool isCancelled() const { return cancelled_; }
    int descriptor() const { return fd_; }

private:
    DispatchReadSource() = default;
    void fired();
    void arm();

    int fd_ = -1;
    int suspendCount_ = 1;
    bool cancelled_ = false;
    bool running_ = false;
    std::function<void()> handler_;
    std::function<void()> cancelHandler_;
    std::shared_ptr<detail::DescriptorWatch> watch_;
};

// A stream (socket or pipe) read and written without blocking. The channel owns the descriptor: it closes it
// when the channel closes, then calls the cleanup handler.
//
// - read(n, handler): "read exactly n bytes". The handler gets the bytes chunk by chunk as they arrive
//   (done = false), the last chunk with done = true. At the end of the stream it gets done = true with no
//   bytes and error 0; on a failure done = true with the errno value. A read of 0 bytes completes at once
//   (done, no bytes). The chunk's bytes are valid only during the call.
// - write(bytes, handler): writes all of the bytes; the handler is called once, with 0 or an errno value.
// - Reads complete in the order asked, and so do writes.
// - close(true) lets queued writes finish before the descriptor is released (queued reads, which would wait
//   for the peer, complete with ECANCELED); close(false) releases it at once and completes every queued read
//   and write with ECANCELED. Reads and writes asked for after close complete with ECANCELED. The cleanup handler runs
//   once, after the last handler, with 0 (the descriptor was released without an error of its own).
// - A channel stays alive until it is closed and its cleanup has run, whoever holds it.
class StreamChannel : public std::enable_shared_from_this<StreamChannel> {
public:
    using ReadHandler = std::function<void(bool done, const uint8_t* bytes, std::size_t length, int error)>;
    using WriteHandler = std::function<void(int error)>;
    using CleanupHandler = std::function<void(int error)>;

    // Takes over `fd` and makes it non-blocking; nullptr (errno set) when the descriptor cannot be used.
    static std::shared_ptr<StreamChannel> make(int fd, CleanupHandler cleanup = {});
    ~StreamChannel();
    StreamChannel(const StreamChannel&) = delete;
    StreamChannel& operator=(const StreamChannel&) = delete;

    void read(std::size_t length, ReadHandler handler);
    void write(std::vector<uint8_t> bytes, WriteHandler handler);
    void close(bool finishQueuedIO);

    bool isClosed() const { return closing_ || fd_ < 0; }
    // The descriptor while the channel is open (-1 after it was released).
    int descriptor() const { return fd_; }

private:
    StreamChannel() = default;
    struct PendingRead {
        std::size_t remaining;
        ReadHandler handler;
    };
    struct PendingWrite {
        std::vector<uint8_t> bytes;
        std::size_t offset;
        WriteHandler handler;
    };

    void schedulePump();
    void pump();
    // Answers true when reading would block.
    bool pumpReads();
    bool pumpWrites();
    void releaseDescriptor();
    void finish();

    int fd_ = -1;
    bool isSocket_ = true;
    bool closing_ = false;    // close() was called
    bool finishing_ = false;  // close(true): release once the queues are empty
    bool finished_ = false;   // cleanup has run (or is queued)
    bool atEnd_ = false;      // the peer ended the stream
    bool pumpQueued_ = false;
    bool cancelledReadsPending_ = false;  // close(true) has queued the ECANCELED completions of reads
    std::deque<PendingRead> reads_;
    std::deque<PendingWrite> writes_;
    CleanupHandler cleanup_;
    std::shared_ptr<detail::DescriptorWatch> watch_;
    std::shared_ptr<StreamChannel> self_;  // kept until cleanup
    std::vector<uint8_t> buffer_;
};

}  // namespace fm
