/*
 * Keeps at most one framed channel to the companion app, aimed at the most recently attached
 * device. Attach and detach notifications maintain deviceIDQueue_. setConnectedChannel(nullptr)
 * drops the current channel and starts an attempt to the newest ID. A successful attempt installs
 * itself through setConnectedChannel, and a failed one retries after one second. The connection is
 * the delegate of its channels: it accepts only frames from the current channel that its own
 * delegate wants and that fit the size limit, and it forwards them. When a channel ends, it
 * reconnects and reports connectionTerminated. Callbacks capture the connection weakly, so none of
 * them keeps it alive.
 */
#include "mirror/FMConnection.h"

#include <algorithm>

#include "mirror/FMUSBHub.h"
#include "platform/dispatch/DelayedCall.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Log.h"

namespace fm {

std::shared_ptr<FMConnection> FMConnection::initWithDelegate(const std::shared_ptr<FMConnectionDelegate>& delegate) {
    std::shared_ptr<FMConnection> connection(new FMConnection);
    connection->delegate_ = delegate;
    std::weak_ptr<FMConnection> weak = connection;
    NotificationCenter& center = NotificationCenter::defaultCenter();
    // The observers capture the connection weakly; the tokens are kept so the destructor can
    // remove them.
    connection->attachToken_ = center.addObserver(FMUSBDeviceDidAttachNotification, nullptr,
                                                  [weak](const Notification& n) {
                                                      if (auto self = weak.lock()) self->deviceDidAttach(n);
                                                  });
    connection->detachToken_ = center.addObserver(FMUSBDeviceDidDetachNotification, nullptr,
                                                  [weak](const Notification& n) {
                                                      if (auto self = weak.lock()) self->deviceDidDetach(n);
                                                  });
    // The observers are registered first, so notifications the hub posts once it starts reach
    // them.
    FMUSBHub::startPostingUSBNotifications();
    return connection;
}

FMConnection::~FMConnection() {
    // The channel is closed at once and its delegate cleared, so it never calls back into a
    // connection being destroyed.
    if (connectedChannel_) {
        connectedChannel_->closeFinishingQueuedIO(false);
        connectedChannel_->setDelegate(nullptr);
    }
    NotificationCenter& center = NotificationCenter::defaultCenter();
    center.removeObserver(attachToken_);
    center.removeObserver(detachToken_);
    // This cancels any pending one-second retry scheduled with performAfter on this object.
    cancelAll(this);
}

void FMConnection::deviceDidAttach(const Notification& notification) {
    const Value& deviceID = notification.userInfo.get("DeviceID");
    if (!deviceID.isNumber()) return;  // a broadcast without a device
    // The ID is appended, so the back of the queue is the newest device and the target of the next
    // attempt.
    deviceIDQueue_.push_back(deviceID);
    // A channel already tied to this device is kept; any other channel is dropped in favour of the
    // new device.
    if (connectedChannel_ && connectedChannel_->connectingDeviceID() == deviceID) return;
    setConnectedChannel(nullptr);
}

void FMConnection::deviceDidDetach(const Notification& notification) {
    const Value& deviceID = notification.userInfo.get("DeviceID");
    // Every copy of the detached ID is removed. A matching channel is closed without starting a
    // new attempt.
    deviceIDQueue_.erase(std::remove(deviceIDQueue_.begin(), deviceIDQueue_.end(), deviceID), deviceIDQueue_.end());
    if (connectedChannel_ && connectedChannel_->connectingDeviceID() == deviceID) {
        connectedChannel_->closeFinishingQueuedIO(false);
        connectedChannel_->setDelegate(nullptr);
        connectedChannel_ = nullptr;
    }
}

void FMConnection::setConnectedChannel(const FMChannelPtr& channel) {
    if (connectedChannel_) {
        connectedChannel_->closeFinishingQueuedIO(false);
        connectedChannel_->setDelegate(nullptr);
    }
    connectedChannel_ = channel;
    // Nothing more is done when a channel was given or no device is known.
    if (channel || deviceIDQueue_.empty()) return;

    const Value deviceID = deviceIDQueue_.back();
    // The attempt is not stored in connectedChannel_ until it succeeds; the callback's strong
    // capture keeps it alive meanwhile.
    FMChannelPtr attempt = FMChannel::channelWithDelegate(shared_from_this());
    attempt->setConnectingDeviceID(deviceID);
    std::weak_ptr<FMConnection> weak = weak_from_this();
    attempt->connectToPort(kFMMirrorDevicePort, deviceID, [weak, attempt, deviceID](const std::optional<Error>& error) {
        std::shared_ptr<FMConnection> self = weak.lock();
        if (!self) return;
        if (!error) {
            // On success the attempt is installed, which also closes any channel installed since.
            self->setConnectedChannel(attempt);
            if (auto delegate = self->delegate_.lock()) delegate->connectionAttemptSucceeded();
            return;
        }
        // A retry is scheduled only when there is no channel or the current one is for the same
        // device, so a newer connection is not dropped.
        if (!self->connectedChannel_ || self->connectedChannel_->connectingDeviceID() == deviceID) {
            performAfter(
                self.get(), "setConnectedChannel",
                [weak] {
                    if (auto again = weak.lock()) again->setConnectedChannel(nullptr);
                },
                1.0);
        }
    });
}

void FMConnection::sendData(const FMData& data, uint32_t type) {
    if (!connectedChannel_) return;
    std::weak_ptr<FMConnection> weak = weak_from_this();
    connectedChannel_->sendFrameOfType(type, 0, data, [weak](const std::optional<Error>&) {
        std::shared_ptr<FMConnection> self = weak.lock();
        // connectionSentComplete fires only once no frames are in flight, even after a failed
        // write. With three quick sends, only the last completion reports.
        if (!self || self->isTransmitting()) return;
        if (auto delegate = self->delegate_.lock()) delegate->connectionSentComplete();
    });
}

void FMConnection::terminate() {
    // connectedChannel_ is kept; reconnecting depends on the end report reaching
    // channelDidEndWithError.
    if (connectedChannel_) connectedChannel_->closeFinishingQueuedIO(false);
}

bool FMConnection::channelShouldAcceptFrameOfType(const FMChannelPtr& channel, uint32_t type, uint32_t tag,
                                                  uint32_t payloadSize) {
    // Frames from a channel that is no longer current are refused and drained.
    if (channel != connectedChannel_) return false;
    std::shared_ptr<FMConnectionDelegate> delegate = delegate_.lock();
    const bool wanted = delegate && delegate->connectionShouldRecieveDataOfType(type);
    return wanted && payloadSize <= kFMConnectionMaxReceivedPayload;
}

void FMConnection::channelDidReceiveFrameOfType(const FMChannelPtr& channel, uint32_t type, uint32_t tag,
                                                const FMData& payload) {
    std::weak_ptr<FMConnectionDelegate> weak = delegate_;
    // Delivery is deferred to a later main-queue turn, after the channel's read callback returns.
    mainQueue().async([weak, payload, type] {
        if (auto delegate = weak.lock()) delegate->connectionReceivedData(payload, type);
    });
}

void FMConnection::channelIsAtFrameProgress(const FMChannelPtr& channel, double progress) {
    if (auto delegate = delegate_.lock()) delegate->connectionIsAtProgress(progress);
}

FMChannelIOHandler FMConnection::channelCustomIOHandlerForType(const FMChannelPtr& channel, uint32_t type,
                                                               uint32_t size) {
    if (auto delegate = delegate_.lock()) return delegate->customIOHandlerForType(type, size);
    return {};
}

void FMConnection::channelDidEndWithError(const FMChannelPtr& channel, const std::optional<Error>& error) {
    // End reports from replaced channels are ignored.
    if (!channel || channel != connectedChannel_) return;
    logLine("Disconnected from device ID " + channel->connectingDeviceID().description());
    // The reconnect attempt starts before the delegate hears of the end.
    setConnectedChannel(nullptr);
    if (auto delegate = delegate_.lock()) delegate->connectionTerminated();
}

}  // namespace fm
