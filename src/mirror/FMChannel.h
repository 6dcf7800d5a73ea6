#pragma once
// FMChannel: typed, tagged messages ("frames") in both directions over one stream socket, either a USB stream to
// a device port (through FMUSBHub) or a TCP socket. A frame is a 16-byte header of four 32-bit big-endian
// integers, then the payload:
//
//   offset 0  version       1
//          4  type          0 ends the channel
//          8  tag           free for the user
//         12  payload size  bytes that follow
//
// The channel writes frames, reads them one after another (asking its delegate whether to take each one),
// reports payload progress and tells its delegate when the stream ends. Main thread only: every stream callback
// and delegate call runs on the main queue.
#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/StreamIO.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace fm {

inline constexpr const char* kFMFrameProtocolErrorDomain = "FMFrameProtocolError";
inline constexpr const char* kFMChannelErrorDomain = "FMChannelError";
// POSIX-domain code for a stream that ended inside a payload.
inline constexpr int64_t kFMChannelEndedInPayload = -1616;
inline constexpr std::size_t kFMFrameHeaderSize = 16;
inline constexpr uint32_t kFMFrameVersion = 1;

// A payload; null stands for none.
using FMData = std::shared_ptr<const std::vector<uint8_t>>;
// Takes a payload in place of the delegate: (done, chunk or none, length, errno value or 0).
using FMChannelIOHandler = std::function<void(bool done, const uint8_t* bytes, std::size_t length, int error)>;
using FMChannelCallback = std::function<void(const std::optional<Error>& error)>;

class FMChannel;
using FMChannelPtr = std::shared_ptr<FMChannel>;

class FMChannelDelegate {
public:
    virtual ~FMChannelDelegate() = default;
    // Whether the frame is delivered; a frame that is not is still read to its end and dropped (without being
    // kept), so the stream stays in step.
    virtual bool channelShouldAcceptFrameOfType(const FMChannelPtr& channel, uint32_t type, uint32_t tag,
                                                uint32_t payloadSize) = 0;
    // A whole accepted frame; payload null when its size is 0.
    virtual void channelDidReceiveFrameOfType(const FMChannelPtr& channel, uint32_t type, uint32_t tag,
                                              const FMData& payload) = 0;
    // Progress of an accepted payload, 0.0 to 1.0.
    virtual void channelIsAtFrameProgress(const FMChannelPtr& channel, double progress) = 0;
    // Optional: a handler that receives the accepted payload instead of the delegate (none: the delegate does).
    virtual FMChannelIOHandler channelCustomIOHandlerForType(const FMChannelPtr& channel, uint32_t type,
                                                             uint32_t size) {
        return {};
    }
    // Optional: the stream ended (error none for a clean end).
    virtual void channelDidEndWithError(const FMChannelPtr& channel, const std::optional<Error>& error) {}
};

class FMChannel : public std::enable_shared_from_this<FMChannel> {
public:
    enum class State : uint8_t { Closed = 0, Connecting = 1, Connected = 2 };
    using TCPConnectCallback = std::function<void(const std::optional<Error>& error, const sockaddr_in& peer)>;
    using ListenCallback = std::function<void(const FMChannelPtr& channel)>;

    // A new closed channel. The channel refers to its delegate weakly (the delegate usually owns the channel).
    static FMChannelPtr channelWithDelegate(const std::shared_ptr<FMChannelDelegate>& delegate);
    // A connected channel over an open stream socket (`fd` is taken over); it does not start reading by itself.
    // Null when the descriptor cannot be used (it is closed then).
    static FMChannelPtr channelWithConnectedSocket(int fd, const std::shared_ptr<FMChannelDelegate>& delegate);
    // Freeing a channel closes it without finishing queued I/O.
    ~FMChannel();
    FMChannel(const FMChannel&) = delete;
    FMChannel& operator=(const FMChannel&) = delete;

    // YES while connecting or connected.
    bool isConnected() const { return connState_ != State::Closed; }
    // YES while frames are in flight.
    bool isTransmitting() const { return packets_in_flight_ > 0; }
    State state() const { return connState_; }

    std::shared_ptr<FMChannelDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<FMChannelDelegate>& delegate) { delegate_ = delegate; }
    const Value& connectingDeviceID() const { return connectingDeviceID_; }
    void setConnectingDeviceID(const Value& deviceID) { connectingDeviceID_ = deviceID; }

    // Connects to TCP `port` of a USB device through the daemon. POSIX error 1 unless closed.
    void connectToPort(int port, const Value& deviceID, FMChannelCallback callback);
    // Connects to an IPv4 address (host byte order: 127.0.0.1 is 0x7F000001) without blocking the main thread.
    // POSIX error 1 unless closed.
    void connectToPortIPv4Address(int port, uint32_t address, TCPConnectCallback callback);
    // Listens on 127.0.0.1:`port` (0 picks a free port; the source's descriptor tells which). Each accepted
    // connection becomes a connected channel without a delegate, handed to `callback`. Returns the listening
    // source, suspended (the caller resumes it; cancelling it closes the socket), or null on failure.
    static std::shared_ptr<DispatchReadSource> listenOnPort(int port, ListenCallback callback);

    // Sends one frame. POSIX error 1 (and nothing sent) without a stream or when closed.
    void sendFrameOfType(uint32_t type, uint32_t tag, const FMData& payload, FMChannelCallback callback);
    // Reads the next frame (and, after each frame, the one after). Nothing without a stream.
    void startReading();
    // Closes the stream (finishing queued I/O, or at once), sets the state to closed and frames in flight to 0.
    void closeFinishingQueuedIO(bool finish);

    // "<FMChannel: %p (connecting|connected|closed)>"
    std::string description() const;

private:
    FMChannel() = default;
    void adoptStream(std::shared_ptr<StreamChannel> stream);
    StreamChannel::CleanupHandler tcpCleanup();
    void readPayload(const std::shared_ptr<StreamChannel>& stream, uint32_t type, uint32_t tag, uint32_t size,
                     bool accept);
    void endWithError(const Error& error);

    std::shared_ptr<StreamChannel> stream_;  // the dispatch channel
    std::optional<Error> endError_;
    State connState_ = State::Closed;
    uint64_t packets_in_flight_ = 0;
    std::weak_ptr<FMChannelDelegate> delegate_;
    Value connectingDeviceID_;
};

}  // namespace fm
