#include "mirror/FMUSBHub.h"

#include <errno.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "mirror/PropertyList.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DelayedCall.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"

namespace fm {

namespace {

uint32_t readLE32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void writeLE32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

Error hubError(const std::string& text) { return Error(kFMUSBHubErrorDomain, 0, text); }

// The process-wide state of the hub (main thread only).
struct Hub {
    std::string socketPath = kDefaultUSBMuxSocketPath;
    USBHubClientInfo info;
    bool started = false;
    bool reportedFailure = false;  // "failed to initialize" is logged once per outage
    std::shared_ptr<StreamChannel> listener;
    double listeningSince = 0;  // clock time the listener was opened
    // Tries since the last connection that lasted (a refused connect, a connection that ended early): the wait
    // before the next try doubles with each.
    int failures = 0;
    // While not listening: the socket's folder (inotify), so that the daemon's socket is tried as it appears.
    std::shared_ptr<DispatchReadSource> socketWatch;
    // The devices the listening connection has reported attached and not detached, each once, in attach order.
    std::vector<Value> attached;
};

Hub& hub() {
    static Hub* state = new Hub;
    return *state;
}

const char* const kReopenSelector = "reopenListeningConnection";

// Reads one packet; `broken` tells the caller that the stream is out of step (or over), so nothing more can be
// read from it.
using InternalPacketHandler =
    std::function<void(const std::optional<Error>& error, const Value& message, uint32_t tag, bool broken)>;

void readPacket(const std::shared_ptr<StreamChannel>& channel, InternalPacketHandler handler) {
    auto packet = std::make_shared<std::vector<uint8_t>>();
    packet->reserve(kUSBMuxHeaderSize);
    std::weak_ptr<StreamChannel> weak = channel;
    channel->read(4, [packet, weak, handler](bool done, const uint8_t* bytes, std::size_t length, int error) {
        if (length) packet->insert(packet->end(), bytes, bytes + length);
        if (!done) return;
        if (error != 0 || packet->size() < 4) {
            handler(errors::posix(error), Value(), 0, true);
            return;
        }
        const uint32_t total = readLE32(packet->data());
        if (std::optional<Error> bad = usbmuxLengthError(total)) {
            handler(bad, Value(), 0, true);
            return;
        }
        auto stream = weak.lock();
        if (!stream) return;
        packet->reserve(total);
        stream->read(total - 4,
                     [packet, total, handler](bool done, const uint8_t* bytes, std::size_t length, int error) {
                         if (length) packet->insert(packet->end(), bytes, bytes + length);
                         if (!done) return;
                         if (error != 0 || packet->size() < total) {
                             handler(errors::posix(error), Value(), 0, true);
                             return;
                         }
                         decode_usbmux_packet(packet->data(), packet->size(),
                                              [&handler](const std::optional<Error>& e, const Value& message,
                                                         uint32_t tag) { handler(e, message, tag, false); });
                     });
    });
}

void stopListening(const std::shared_ptr<StreamChannel>& stream);

void noteAttached(const Value& deviceID, bool attached) {
    std::vector<Value>& devices = hub().attached;
    const auto at = std::find(devices.begin(), devices.end(), deviceID);
    if (attached && at == devices.end() && deviceID.isNumber()) devices.push_back(deviceID);
    if (!attached && at != devices.end()) devices.erase(at);
}

// The listening connection has ended: the devices it reported are gone with it as far as anyone can tell (a daemon
// that exits, as Debian's does with its last device, sends no "Detached"; one that starts again reports the devices
// it has). Each is detached as the daemon would detach it.
void detachListenedDevices() {
    const std::vector<Value> devices = std::move(hub().attached);
    hub().attached.clear();
    for (const Value& deviceID : devices)
        NotificationCenter::defaultCenter().post(FMUSBDeviceDidDetachNotification, nullptr,
                                                 Value::Dictionary{{"DeviceID", deviceID},
                                                                   {"MessageType", "Detached"}});
}

void readBroadcasts(const std::shared_ptr<StreamChannel>& channel) {
    std::weak_ptr<StreamChannel> weak = channel;
    readPacket(channel, [weak](const std::optional<Error>& error, const Value& message, uint32_t tag, bool broken) {
        auto stream = weak.lock();
        if (!stream || hub().listener != stream) return;  // closed meanwhile
        if (error) {
            logLine("source_error: " + error->message());
            if (broken) {
                // The stream ended or lost its step: start again on a fresh connection.
                stopListening(stream);
                return;
            }
        } else if (tag == 0) {
            const std::string& type = message["MessageType"].asString();
            const Value::Dictionary& info = message.asDictionary();
            if (type == "Attached") {
                noteAttached(message["DeviceID"], true);
                NotificationCenter::defaultCenter().post(FMUSBDeviceDidAttachNotification, nullptr, info);
            } else if (type == "Detached") {
                noteAttached(message["DeviceID"], false);
                NotificationCenter::defaultCenter().post(FMUSBDeviceDidDetachNotification, nullptr, info);
            } else
                logLine("Warning: Unhandled broadcast message: " + message.description());
        }
        if (hub().listener == stream) readBroadcasts(stream);
    });
}

void tryListening();

// The wait before the next try after `failures` failed ones: 0.1 s, doubling, at most 30 s.
double retryDelay(int failures) {
    double delay = kUSBHubFirstRetryDelay;
    for (int i = 1; i < failures && delay < kUSBHubLongestRetryDelay; ++i) delay *= 2;
    return std::min(delay, kUSBHubLongestRetryDelay);
}

void scheduleRetry() {
    Hub& state = hub();
    ++state.failures;
    cancelPreviousPerformRequests(&state, kReopenSelector);
    performAfter(
        &state, kReopenSelector, [] { tryListening(); }, retryDelay(state.failures));
}

void stopWatchingForSocket() {
    Hub& state = hub();
    if (state.socketWatch) state.socketWatch->cancel();
    state.socketWatch = nullptr;
}

// Reads the folder's events; answers whether one may concern the socket (its name made, moved in or changed, or
// events lost). A watch the kernel dropped (the folder went) ends.
bool socketEventsArrived(int fd, const std::string& name) {
    alignas(inotify_event) char buffer[4096];
    bool concerned = false;
    for (;;) {
        const ssize_t length = ::read(fd, buffer, sizeof buffer);
        if (length <= 0) break;
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += ssize_t(sizeof(inotify_event) + event->len);
            if (event->mask & (IN_Q_OVERFLOW | IN_IGNORED)) concerned = true;
            if (event->mask & IN_IGNORED) stopWatchingForSocket();
            if (event->len && name == event->name) concerned = true;
        }
    }
    return concerned;
}

// Watches the socket's folder for the socket to appear, where the kernel lets us (else the tries back off).
void watchForSocket() {
    Hub& state = hub();
    if (state.socketWatch) return;
    const std::string& path = state.socketPath;
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return;
    if (::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR) < 0) {
        ::close(fd);
        return;
    }
    state.socketWatch = DispatchReadSource::make(
        fd,
        [fd, name] {
            if (!socketEventsArrived(fd, name)) return;
            // A socket made anew is a daemon starting: should it refuse for a moment, the waits start afresh.
            hub().failures = 0;
            tryListening();
        },
        [fd] { ::close(fd); });
    state.socketWatch->resume();
}

// Nothing is at the socket's path (not even a link that leads nowhere).
bool socketIsAbsent() {
    struct stat info;
    return ::lstat(hub().socketPath.c_str(), &info) != 0 && errno == ENOENT;
}

void tryListening() {
    Hub& state = hub();
    if (!state.started || state.listener) return;
    cancelPreviousPerformRequests(&state, kReopenSelector);
    // The watch comes first, so a socket made just after the try is still seen.
    watchForSocket();
    std::shared_ptr<StreamChannel> channel = openIOChannel(nullptr);
    if (!channel) {
        const int error = errno;
        if (!state.reportedFailure) logLine("FMUSBHub failed to initialize: " + errors::posix(error).message());
        state.reportedFailure = true;
        // With no socket and a watch on its folder, its appearance is the next try; else try again later.
        if (!(error == ENOENT && state.socketWatch && socketIsAbsent())) scheduleRetry();
        return;
    }
    stopWatchingForSocket();
    state.reportedFailure = false;
    state.listener = channel;
    state.listeningSince = clock().now();
    readBroadcasts(channel);
    send_usbmux_packet(create_usbhub_packet("Listen", {}), channel, [](const std::optional<Error>& error) {
        if (error) logLine("error sending usbmux listen packet: " + error->message());
    });
}

// The listening connection ended: the daemon went away (its socket goes, or stays and refuses) or broke the
// framing. Watch for the socket and try again soon; a connection that lasted starts the waits afresh.
void stopListening(const std::shared_ptr<StreamChannel>& stream) {
    Hub& state = hub();
    stream->close(false);
    state.listener = nullptr;
    if (clock().now() - state.listeningSince >= kUSBHubLongestRetryDelay) state.failures = 0;
    watchForSocket();
    scheduleRetry();
    detachListenedDevices();
}

// One "Connect" request in flight: its stream and the start handler, which is called once.
struct ConnectAttempt {
    std::shared_ptr<StreamChannel> channel;
    USBHubStartHandler onStart;
    bool answered = false;

    void fail(const Error& error) {
        if (answered) return;
        answered = true;
        channel->close(false);
        onStart(error, nullptr);
    }
    void succeed() {
        if (answered) return;
        answered = true;
        onStart(std::nullopt, channel);
    }
};

// Reads until the reply to our request (it carries our tag; the daemon sends nothing else on this connection,
// and any other packet is passed over).
void readConnectReply(const std::shared_ptr<ConnectAttempt>& attempt) {
    read_usbmux_packet(attempt->channel,
                       [attempt](const std::optional<Error>& error, const Value& reply, uint32_t tag) {
                           if (attempt->answered) return;
                           if (error) {
                               logLine("source_error: " + error->message());
                               attempt->fail(*error);
                           } else if (tag != kUSBMuxClientTag) {
                               readConnectReply(attempt);
                           } else if (std::optional<Error> refused = errorFromPlistResponse(reply)) {
                               attempt->fail(*refused);
                           } else {
                               attempt->succeed();
                           }
                       });
}

}  // namespace

// ---- Packets ----------------------------------------------------------------------------------------------------

Value::Dictionary create_usbhub_packet(const std::string& messageType, const Value::Dictionary& extra,
                                       const USBHubClientInfo& info) {
    Value::Dictionary packet = extra;
    packet.set("MessageType", messageType);
    if (info.name) {
        packet.set("ProgName", *info.name);
        if (info.version) packet.set("ClientVersionString", *info.version);
    }
    return packet;
}

std::shared_ptr<StreamChannel> openIOChannel(USBHubCompletion endHandler) {
    const std::string path = FMUSBHub::socketPath();
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return nullptr;
    }
    auto channel = StreamChannel::make(fd, [endHandler](int error) {
        if (endHandler) endHandler(error == 0 ? std::nullopt : std::optional<Error>(errors::posix(error)));
    });
    if (!channel) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return channel;
}

std::optional<std::vector<uint8_t>> usbmux_packet_alloc(std::size_t payloadSize) {
    if (payloadSize > kUSBMuxMaxPayload) return std::nullopt;
    std::vector<uint8_t> packet;
    try {
        packet.assign(kUSBMuxHeaderSize + payloadSize, 0);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    writeLE32(packet.data(), static_cast<uint32_t>(kUSBMuxHeaderSize + payloadSize));
    return packet;
}

void send_usbmux_packet(const Value::Dictionary& message, const std::shared_ptr<StreamChannel>& channel,
                        USBHubCompletion completion) {
    Expected<std::string> xml = propertyListXMLData(Value(message));
    if (!xml) {
        if (completion) completion(xml.error());
        return;
    }
    std::optional<std::vector<uint8_t>> packet = usbmux_packet_alloc(xml->size());
    if (!packet) {
        if (completion) completion(hubError("Couldn't allocate Packet"));
        return;
    }
    uint8_t* header = packet->data();
    writeLE32(header + 4, kUSBMuxVersion);
    writeLE32(header + 8, kUSBMuxPropertyListMessage);
    writeLE32(header + 12, kUSBMuxClientTag);
    std::memcpy(header + kUSBMuxHeaderSize, xml->data(), xml->size());
    channel->write(std::move(*packet), [completion](int error) {
        if (!completion) return;
        completion(error == 0 ? std::nullopt : std::optional<Error>(errors::posix(error)));
    });
}

void read_usbmux_packet(const std::shared_ptr<StreamChannel>& channel, USBMuxPacketHandler handler) {
    readPacket(channel, [handler](const std::optional<Error>& error, const Value& message, uint32_t tag, bool) {
        handler(error, message, tag);
    });
}

std::optional<Error> usbmuxLengthError(uint32_t length) {
    if (length < kUSBMuxHeaderSize) return hubError("read_channel Packet too short");
    if (length - kUSBMuxHeaderSize > kUSBMuxMaxReadPayload) return hubError("Couldn't allocate Packet");
    return std::nullopt;
}

void decode_usbmux_packet(const uint8_t* packet, std::size_t length, const USBMuxPacketHandler& handler) {
    const uint32_t version = readLE32(packet + 4);
    const uint32_t message = readLE32(packet + 8);
    const uint32_t tag = readLE32(packet + 12);
    if (version != kUSBMuxVersion || message != kUSBMuxPropertyListMessage) {
        handler(hubError("Unexpected package protocol or type"), Value(), tag);
        return;
    }
    if (length == kUSBMuxHeaderSize) {
        handler(std::nullopt, Value(), tag);
        return;
    }
    Expected<Value> plist = propertyListFromData(packet + kUSBMuxHeaderSize, length - kUSBMuxHeaderSize);
    if (!plist) {
        handler(plist.error(), Value(), tag);
        return;
    }
    handler(std::nullopt, *plist, tag);
}

std::optional<Error> errorFromPlistResponse(const Value& reply) {
    const Value* number = reply.isDictionary() ? reply.asDictionary().find("Number") : nullptr;
    if (!number || !number->isNumber()) return Error(kFMUSBHubErrorDomain, 0);
    const int64_t code = number->asInteger();
    switch (code) {
    case 0: return std::nullopt;
    case 1: return Error(kFMUSBHubErrorDomain, code, "illegal command");
    case 2: return Error(kFMUSBHubErrorDomain, code, "unknown device");
    case 3: return Error(kFMUSBHubErrorDomain, code, "connection refused");
    case 6: return Error(kFMUSBHubErrorDomain, code, "invalid version");
    default: return Error(kFMUSBHubErrorDomain, code, "Unspecified error");
    }
}

// ---- The hub ----------------------------------------------------------------------------------------------------

void FMUSBHub::startPostingUSBNotifications() {
    Hub& state = hub();
    if (state.started) return;
    state.started = true;
    state.failures = 0;
    tryListening();
}

void FMUSBHub::connectToDevice(const Value& deviceID, int port, USBHubStartHandler onStart, USBHubCompletion onEnd) {
    if (deviceID.isNull()) {
        onStart(std::nullopt, nullptr);
        return;
    }
    const uint16_t networkPort = static_cast<uint16_t>(((port & 0xFF) << 8) | ((port >> 8) & 0xFF));
    Value::Dictionary request = create_usbhub_packet(
        "Connect", Value::Dictionary{{"DeviceID", deviceID}, {"PortNumber", Value(int(networkPort))}});
    std::shared_ptr<StreamChannel> channel = openIOChannel(std::move(onEnd));
    if (!channel) {
        onStart(errors::posix(errno), nullptr);
        return;
    }
    auto attempt = std::make_shared<ConnectAttempt>(ConnectAttempt{channel, std::move(onStart)});
    send_usbmux_packet(request, channel, [attempt](const std::optional<Error>& error) {
        if (error) attempt->fail(*error);
    });
    readConnectReply(attempt);
}

void FMUSBHub::setSocketPath(const std::string& path) { hub().socketPath = path; }

std::string FMUSBHub::socketPath() { return hub().socketPath; }

void FMUSBHub::setClientInfo(const USBHubClientInfo& info) { hub().info = info; }

USBHubClientInfo FMUSBHub::clientInfo() { return hub().info; }

void FMUSBHub::reset() {
    Hub& state = hub();
    cancelAll(&state);
    state.started = false;
    state.reportedFailure = false;
    state.failures = 0;
    stopWatchingForSocket();
    if (state.listener) {
        state.listener->close(false);
        state.listener = nullptr;
    }
    detachListenedDevices();
}

bool FMUSBHub::isListening() { return hub().listener != nullptr; }

}  // namespace fm
