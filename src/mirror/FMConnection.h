#pragma once
// FMConnection: the desktop end of the link to the companion app on a USB device. It watches the daemon's attach
// and detach notifications, keeps one framed channel to port 8036 of the most recently attached device,
// reconnects when the channel ends, and forwards frames to its delegate on the main queue. Main thread only.
#include <cstdint>
#include <memory>
#include <vector>

#include "mirror/FMChannel.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Value.h"

namespace fm {

// The companion app's port on the device.
inline constexpr int kFMMirrorDevicePort = 8036;
// The largest payload taken from the device. The app sends only its device information (a small property
// list); longer frames are drained unread.
inline constexpr uint32_t kFMConnectionMaxReceivedPayload = 1u << 20;

class FMConnectionDelegate {
public:
    virtual ~FMConnectionDelegate() = default;
    // Every frame handed to the channel has been written.
    virtual void connectionSentComplete() = 0;
    virtual void connectionAttemptSucceeded() = 0;
    virtual void connectionTerminated() = 0;
    virtual void connectionIsAtProgress(double progress) = 0;
    // Whether a frame of this type is wanted; frames that are not are drained and dropped.
    virtual bool connectionShouldRecieveDataOfType(uint32_t type) = 0;
    virtual void connectionReceivedData(const FMData& data, uint32_t type) = 0;
    // Optional: a handler that takes the payload of an accepted frame instead.
    virtual FMChannelIOHandler customIOHandlerForType(uint32_t type, uint32_t size) { return {}; }
};

class FMConnection : public FMChannelDelegate, public std::enable_shared_from_this<FMConnection> {
public:
    // Keeps the delegate weakly, observes the attach and detach notifications and starts the USB hub's
    // notifications.
    static std::shared_ptr<FMConnection> initWithDelegate(const std::shared_ptr<FMConnectionDelegate>& delegate);
    ~FMConnection() override;

    // Sends one frame with tag 0 when there is a channel; otherwise nothing.
    void sendData(const FMData& data, uint32_t type);
    bool isConnected() const { return connectedChannel_ && connectedChannel_->isConnected(); }
    bool isTransmitting() const { return connectedChannel_ && connectedChannel_->isTransmitting(); }
    // Closes the channel without finishing queued I/O (its end then brings a reconnect).
    void terminate();

    // Drops the current channel (closed, delegate cleared) and keeps `channel`; with none, connects to the newest
    // attached device.
    void setConnectedChannel(const FMChannelPtr& channel);
    const FMChannelPtr& connectedChannel() const { return connectedChannel_; }
    const std::vector<Value>& deviceIDQueue() const { return deviceIDQueue_; }

    // FMChannelDelegate
    bool channelShouldAcceptFrameOfType(const FMChannelPtr& channel, uint32_t type, uint32_t tag,
                                        uint32_t payloadSize) override;
    void channelDidReceiveFrameOfType(const FMChannelPtr& channel, uint32_t type, uint32_t tag,
                                      const FMData& payload) override;
    void channelIsAtFrameProgress(const FMChannelPtr& channel, double progress) override;
    FMChannelIOHandler channelCustomIOHandlerForType(const FMChannelPtr& channel, uint32_t type,
                                                     uint32_t size) override;
    void channelDidEndWithError(const FMChannelPtr& channel, const std::optional<Error>& error) override;

private:
    FMConnection() = default;
    void deviceDidAttach(const Notification& notification);
    void deviceDidDetach(const Notification& notification);

    std::vector<Value> deviceIDQueue_;
    FMChannelPtr connectedChannel_;
    std::weak_ptr<FMConnectionDelegate> delegate_;
    NotificationCenter::Token attachToken_ = 0;
    NotificationCenter::Token detachToken_ = 0;
};

}  // namespace fm
