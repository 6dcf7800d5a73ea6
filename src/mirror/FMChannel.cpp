/*
 * Carries typed, tagged frames over one stream, which comes from a device port through FMUSBHub,
 * an outgoing TCP connect or a connection accepted on a loopback listener. Every path ends in
 * adoptStream, and nothing moves until startReading runs. startReading reads one 16-byte header
 * and asks the delegate whether to take the frame. readPayload then buffers the payload, hands it
 * to a custom handler or drains it, and starts the next header read. Each stream callback compares
 * the stream it captured with stream_, so work on a stream that was closed or replaced stops. Read
 * failures go through endWithError, which stores endError_ before closing, and tcpCleanup reports
 * that error to the delegate and clears it.
 */
#include "mirror/FMChannel.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "mirror/FMUSBHub.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Log.h"

namespace fm {

namespace {

// Decodes most significant byte first; the bytes 00 00 00 01 give 1, the frame version.
uint32_t readBE32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Writes the big-endian layout the header needs; 16 becomes 00 00 00 10.
void writeBE32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// A wrong state for the operation.
Error notPermitted() { return errors::posix(EPERM); }

// Collected while a payload is read.
struct PayloadRead {
    // Payload bytes taken so far; it is the numerator of the progress fraction.
    uint64_t received = 0;
    // Holds an accepted payload only when no custom handler was supplied.
    std::vector<uint8_t> bytes;
    // When set, payload chunks go here instead of into bytes.
    FMChannelIOHandler custom;
};

}  // namespace

// Built with new because the constructor is private. The delegate is kept weakly and the state
// starts as Closed.
FMChannelPtr FMChannel::channelWithDelegate(const std::shared_ptr<FMChannelDelegate>& delegate) {
    FMChannelPtr channel(new FMChannel);
    channel->delegate_ = delegate;
    return channel;
}

FMChannelPtr FMChannel::channelWithConnectedSocket(int fd, const std::shared_ptr<FMChannelDelegate>& delegate) {
    FMChannelPtr channel = channelWithDelegate(delegate);
    // The channel is already owned by a shared_ptr here, so weak_from_this inside tcpCleanup
    // yields a live reference.
    std::shared_ptr<StreamChannel> stream = StreamChannel::make(fd, channel->tcpCleanup());
    if (!stream) {
        ::close(fd);
        return nullptr;
    }
    channel->adoptStream(std::move(stream));
    return channel;
}

// During destruction the weak reference in tcpCleanup's handler no longer locks, so a cleanup run
// from this close reports nothing to the delegate.
FMChannel::~FMChannel() {
    if (stream_) stream_->close(false);
}

// Any previous stream is closed at once. Reading is not started here; each caller calls
// startReading itself.
void FMChannel::adoptStream(std::shared_ptr<StreamChannel> stream) {
    if (stream_) stream_->close(false);
    stream_ = std::move(stream);
    connState_ = State::Connected;
    packets_in_flight_ = 0;
}

// The end report of a TCP stream: the cleanup's own error, else the reason the reader stored.
StreamChannel::CleanupHandler FMChannel::tcpCleanup() {
    // Held weakly because the stream keeps this handler and the channel keeps the stream; a strong
    // reference would keep both alive.
    std::weak_ptr<FMChannel> weak = weak_from_this();
    return [weak](int code) {
        FMChannelPtr self = weak.lock();
        if (!self) return;
        // A nonzero code from the stream wins. With code 0 the error stored by endWithError is
        // used, or none for a clean end such as a type 0 frame.
        std::optional<Error> error = code != 0 ? std::optional<Error>(errors::posix(code)) : self->endError_;
        if (auto delegate = self->delegate()) delegate->channelDidEndWithError(self, error);
        // Cleared so a later stream does not report a stale error.
        self->endError_.reset();
    };
}

void FMChannel::connectToPort(int port, const Value& deviceID, FMChannelCallback callback) {
    // Only a closed channel may connect; otherwise it fails with EPERM and the state is left as it
    // was.
    if (connState_ != State::Closed) {
        if (callback) callback(notPermitted());
        return;
    }
    connState_ = State::Connecting;
    // The strong reference keeps the channel alive until the hub answers. The end handler captures
    // only a weak one, so an open stream does not pin the channel.
    FMChannelPtr self = shared_from_this();
    std::weak_ptr<FMChannel> weak = self;
    FMUSBHub::connectToDevice(
        deviceID, port,
        [self, callback](const std::optional<Error>& error, std::shared_ptr<StreamChannel> stream) {
            std::optional<Error> result = error;
            // If closeFinishingQueuedIO ran while the hub was working, the state is already Closed
            // and the new stream is discarded.
            if (!error && stream && self->connState_ == State::Connecting) {
                self->adoptStream(std::move(stream));
                self->startReading();
            } else {
                // A refusal, no device, or a close while the daemon was still answering.
                if (stream) stream->close(false);
                if (self->connState_ == State::Connecting) self->connState_ = State::Closed;
                // The hub's own error is kept. Without one, ECANCELED is used when a stream
                // arrived too late, and ENODEV when there was no stream.
                if (!result) result = errors::posix(stream ? ECANCELED : ENODEV);
            }
            if (callback) callback(result);
        },
        [weak](const std::optional<Error>& error) {
            FMChannelPtr self = weak.lock();
            if (!self) return;
            // This handler reports the error the hub passes in and then clears endError_.
            if (auto delegate = self->delegate()) delegate->channelDidEndWithError(self, error);
            self->endError_.reset();
        });
}

void FMChannel::connectToPortIPv4Address(int port, uint32_t address, TCPConnectCallback callback) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    peer.sin_addr.s_addr = htonl(address);
    if (connState_ != State::Closed) {
        if (callback) callback(notPermitted(), peer);
        return;
    }
    connState_ = State::Connecting;
    // The socket is blocking, so connect() on the worker waits for the outcome.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        // errno is saved before logLine, which may overwrite it.
        const int error = errno;
        logLine(std::string("socket(AF_INET, SOCK_STREAM, 0) failed: ") + std::strerror(error));
        connState_ = State::Closed;
        if (callback) callback(errors::posix(error), peer);
        return;
    }
    // connect() may wait for the network: it runs on a worker, the rest on the main queue. The worker hands its
    // references over to the main queue: the channel may be let go of there before the worker's block is freed, and
    // the channel's last reference must not fall on the worker (it closes its stream, which is the main thread's).
    FMChannelPtr self = shared_from_this();
    globalQueue().async([self, fd, peer, callback]() mutable {
        const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
        const int error = result == 0 ? 0 : errno;
        mainQueue().async([self = std::move(self), fd, peer, callback = std::move(callback), error] {
            // No stream owns fd on these paths, so fail closes it. It resets only the Connecting
            // state.
            auto fail = [&](const Error& e) {
                ::close(fd);
                if (self->connState_ == State::Connecting) self->connState_ = State::Closed;
                if (callback) callback(e, peer);
            };
            // A close during the connect wins even when connect() succeeded; the connected socket
            // is dropped.
            if (self->connState_ != State::Connecting) return fail(errors::posix(ECANCELED));
            if (error != 0) return fail(errors::posix(error));
            std::shared_ptr<StreamChannel> stream = StreamChannel::make(fd, self->tcpCleanup());
            if (!stream) return fail(Error(kFMChannelErrorDomain, 0));
            self->adoptStream(std::move(stream));
            self->startReading();
            if (callback) callback(std::nullopt, peer);
        });
    });
}

// The listener is nonblocking and bound to loopback only, with a backlog of 512.
std::shared_ptr<DispatchReadSource> FMChannel::listenOnPort(int port, ListenCallback callback) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return nullptr;
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // SO_REUSEADDR lets the port be bound again right after an earlier listener on it closed.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 512) != 0) {
        ::close(fd);
        return nullptr;
    }
    // The event handler runs when connections are pending, and the cancel handler closes the
    // listening descriptor.
    return DispatchReadSource::make(
        fd,
        [fd, callback] {
            // The socket is nonblocking, so one firing accepts every pending connection until
            // accept4 reports EAGAIN.
            for (;;) {
                sockaddr_in peer{};
                socklen_t length = sizeof peer;
                const int client = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &length,
                                             SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (client < 0) {
                    if (errno == EINTR) continue;
                    if (errno != EAGAIN && errno != EWOULDBLOCK)
                        logLine(std::string("accept(): ") + std::strerror(errno));
                    return;  // nothing more now; the source fires again for the next one
                }
                // An accepted channel has no delegate and is not reading. The callback must set a
                // delegate and call startReading.
                FMChannelPtr channel = channelWithConnectedSocket(client, nullptr);
                if (!channel) {
                    logLine("fcntl(.. O_NONBLOCK)");
                    continue;
                }
                char text[INET_ADDRSTRLEN] = {};
                // Checking length ensures the kernel filled a whole IPv4 address before it is
                // printed.
                if (length >= sizeof(sockaddr_in) && inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text))
                    logLine("Connected to " + std::string(text) + ":" + std::to_string(ntohs(peer.sin_port)));
                else
                    logLine("Connected to (?)");
                if (callback) callback(channel);
            }
        },
        [fd] { ::close(fd); });
}

void FMChannel::sendFrameOfType(uint32_t type, uint32_t tag, const FMData& payload, FMChannelCallback callback) {
    if (!stream_ || connState_ == State::Closed) {
        if (callback) callback(notPermitted());
        return;
    }
    const std::size_t size = payload ? payload->size() : 0;
    // The size field has 32 bits, so larger payloads are refused before anything is counted or
    // written.
    if (size > UINT32_MAX) {  // the header cannot say it
        if (callback) callback(errors::posix(EMSGSIZE));
        return;
    }
    // The in-flight count rises before the write and falls when the write completes. For example,
    // type 5, tag 0 and a 3-byte payload give a 19-byte frame with the header 00000001 00000005
    // 00000000 00000003.
    ++packets_in_flight_;
    std::vector<uint8_t> frame(kFMFrameHeaderSize + size);
    writeBE32(frame.data(), kFMFrameVersion);
    writeBE32(frame.data() + 4, type);
    writeBE32(frame.data() + 8, tag);
    writeBE32(frame.data() + 12, static_cast<uint32_t>(size));
    if (size) std::memcpy(frame.data() + kFMFrameHeaderSize, payload->data(), size);
    // The strong capture keeps the channel alive until the write completes.
    FMChannelPtr self = shared_from_this();
    stream_->write(std::move(frame), [self, callback](int error) {
        // closeFinishingQueuedIO resets the count to 0 while writes may still complete, so the
        // count never goes below zero.
        if (self->packets_in_flight_ > 0) --self->packets_in_flight_;
        if (callback) callback(error == 0 ? std::nullopt : std::optional<Error>(errors::posix(error)));
    });
}

void FMChannel::endWithError(const Error& error) {
    // The error is stored before closing so that tcpCleanup's handler can report it.
    endError_ = error;
    closeFinishingQueuedIO(false);
}

void FMChannel::startReading() {
    if (!stream_) return;
    std::shared_ptr<StreamChannel> stream = stream_;
    // The read callback may deliver the header in several chunks. They are collected here, and
    // only the call with done set is acted on.
    auto header = std::make_shared<std::vector<uint8_t>>();
    header->reserve(kFMFrameHeaderSize);
    std::weak_ptr<FMChannel> weak = weak_from_this();
    stream->read(kFMFrameHeaderSize,
                 [weak, stream, header](bool done, const uint8_t* bytes, std::size_t length, int error) {
                     if (length) header->insert(header->end(), bytes, bytes + length);
                     if (!done) return;
                     FMChannelPtr self = weak.lock();
                     if (!self || self->stream_ != stream) return;  // closed or replaced meanwhile
                     // A header shorter than 16 bytes means the stream ended before a whole header
                     // arrived.
                     if (error != 0 || header->size() < kFMFrameHeaderSize)
                         return self->endWithError(errors::posix(error));
                     const uint8_t* h = header->data();
                     if (readBE32(h) != kFMFrameVersion)
                         return self->endWithError(Error(kFMFrameProtocolErrorDomain, 0));
                     const uint32_t type = readBE32(h + 4);
                     const uint32_t tag = readBE32(h + 8);
                     const uint32_t size = readBE32(h + 12);
                     // Type 0 is the peer's close. The channel closes without a stored error, so
                     // the end report is clean.
                     if (type == 0) return self->closeFinishingQueuedIO(false);
                     std::shared_ptr<FMChannelDelegate> delegate = self->delegate();
                     // Without a delegate, no frame is accepted.
                     const bool accept = delegate && delegate->channelShouldAcceptFrameOfType(self, type, tag, size);
                     if (size == 0) {
                         if (accept) delegate->channelDidReceiveFrameOfType(self, type, tag, nullptr);
                         // The delegate's calls may have closed or replaced the stream, so it is
                         // checked again before reading on.
                         if (self->stream_ == stream) self->startReading();
                         return;
                     }
                     if (self->stream_ != stream || !delegate) return;
                     self->readPayload(stream, type, tag, size, accept);
                 });
}

// Accepted frames go either to the delegate's buffer or to a custom handler. A frame that is not
// accepted is still read to its end, so the next header starts at the right byte.
void FMChannel::readPayload(const std::shared_ptr<StreamChannel>& stream, uint32_t type, uint32_t tag, uint32_t size,
                            bool accept) {
    auto payload = std::make_shared<PayloadRead>();
    if (accept) {
        if (auto delegate = this->delegate()) {
            // Progress starts at 0.0 before any byte arrives.
            delegate->channelIsAtFrameProgress(shared_from_this(), 0.0);
            payload->custom = delegate->channelCustomIOHandlerForType(shared_from_this(), type, size);
        }
        // The delegate calls above may have closed the channel.
        if (stream_ != stream) return;
        // The reservation is capped at 1 MiB, so a large declared size does not allocate up front.
        // A size of 5000000 reserves 1048576 bytes, and the vector grows as data arrives.
        if (!payload->custom) payload->bytes.reserve(std::min<uint32_t>(size, 1u << 20));
    }
    std::weak_ptr<FMChannel> weak = weak_from_this();
    stream->read(size, [weak, stream, payload, type, tag, size, accept](bool done, const uint8_t* bytes,
                                                                        std::size_t length, int error) {
        FMChannelPtr self = weak.lock();
        if (!self || self->stream_ != stream) {
            // The handler learns the payload will not complete, with the read error or ECANCELED.
            if (done && payload->custom) payload->custom(true, nullptr, 0, error ? error : ECANCELED);
            return;
        }
        if (length) {
            if (accept) {
                payload->received += length;
                if (auto delegate = self->delegate())
                    delegate->channelIsAtFrameProgress(self, double(payload->received) / double(size));
                if (self->stream_ != stream) return;
                if (payload->custom)
                    payload->custom(done, bytes, length, 0);
                else
                    payload->bytes.insert(payload->bytes.end(), bytes, bytes + length);
            }
            if (!done) return;
            // The buffer is moved into the shared payload, not copied.
            if (accept && !payload->custom) {
                if (auto delegate = self->delegate()) {
                    auto data = std::make_shared<const std::vector<uint8_t>>(std::move(payload->bytes));
                    delegate->channelDidReceiveFrameOfType(self, type, tag, data);
                }
            }
            // The next frame is read only while this stream is still current.
            if (self->stream_ == stream) self->startReading();
            return;
        }
        if (!done) return;
        // The stream ended inside the payload, or a read failed.
        if (payload->custom) payload->custom(true, nullptr, 0, error);
        // A clean end inside a payload has no errno, so it is reported as code -1616 in the POSIX
        // domain.
        self->endWithError(error != 0 ? errors::posix(error)
                                      : Error(errors::kPOSIXDomain, kFMChannelEndedInPayload,
                                              "The stream ended inside a frame's payload."));
    });
}

void FMChannel::closeFinishingQueuedIO(bool finish) {
    if (stream_) {
        // stream_ is cleared before the close, so any callback that compares its stream with
        // stream_ stops. This runs safely without a stream and still resets the state and the
        // in-flight count.
        std::shared_ptr<StreamChannel> stream = std::move(stream_);
        stream_ = nullptr;
        stream->close(finish);
    }
    connState_ = State::Closed;
    packets_in_flight_ = 0;
}

std::string FMChannel::description() const {
    // 64 bytes hold the prefix, a pointer and the longest state word.
    char text[64];
    std::snprintf(text, sizeof text, "<FMChannel: %p (%s)>", static_cast<const void*>(this),
                  connState_ == State::Connecting  ? "connecting"
                  : connState_ == State::Connected ? "connected"
                                                   : "closed");
    return text;
}

}  // namespace fm
