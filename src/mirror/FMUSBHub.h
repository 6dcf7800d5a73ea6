#pragma once
// The client of the USB multiplexing daemon (usbmuxd). The daemon listens on a local stream socket and speaks
// packets whose messages are property lists:
//
//   offset 0  length   whole packet length, header included       (every field 32-bit little-endian)
//          4  version  1
//          8  message  8 (property list)
//         12  tag      1 on every packet we send; the daemon's broadcasts carry 0
//         16  payload  the property list: written as XML, read in any format
//
// FMUSBHub keeps one process-wide listening connection that turns the daemon's "Attached" and "Detached"
// broadcasts into notifications, and opens, on demand, a connection that the daemon switches to a TCP port of
// a device; from then on that socket is a plain byte stream to the device (see FMChannel).
//
// Everything runs on the main thread: stream I/O on the main loop (platform/dispatch/StreamIO.h), callbacks
// and notifications.
#include <cstddef>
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

inline constexpr const char* kFMUSBHubErrorDomain = "FMUSBHubError";
// Posted on the main thread, object none, user info = the whole broadcast (so "DeviceID" is at the top level).
inline constexpr const char* FMUSBDeviceDidAttachNotification = "FMUSBDeviceDidAttachNotification";
inline constexpr const char* FMUSBDeviceDidDetachNotification = "FMUSBDeviceDidDetachNotification";

inline constexpr const char* kDefaultUSBMuxSocketPath = "/var/run/usbmuxd";

inline constexpr std::size_t kUSBMuxHeaderSize = 16;
inline constexpr uint32_t kUSBMuxVersion = 1;
inline constexpr uint32_t kUSBMuxPropertyListMessage = 8;
inline constexpr uint32_t kUSBMuxClientTag = 1;
// The largest payload the packet format allows (length - 16 < 0xFFFFFFF0).
inline constexpr uint64_t kUSBMuxMaxPayload = 0xFFFFFFEFull;
// The largest payload read from the daemon. Its messages are small property lists (a device list is a few
// kilobytes); a longer length is refused before anything is allocated for it.
inline constexpr uint32_t kUSBMuxMaxReadPayload = 1u << 20;

// The waits between tries of the listening connection while the daemon's socket is there but refuses, or its
// connections end early: the first, doubled with each failed try up to the longest.
inline constexpr double kUSBHubFirstRetryDelay = 0.1;
inline constexpr double kUSBHubLongestRetryDelay = 30.0;

// What a request says about the program: "ProgName" and "ClientVersionString" (each left out when absent).
struct USBHubClientInfo {
    std::optional<std::string> name = std::string("Fablemark");
    std::optional<std::string> version = std::string("1");
};

using USBHubCompletion = std::function<void(const std::optional<Error>& error)>;
// (error or none, the property list or null, the packet's tag)
using USBMuxPacketHandler = std::function<void(const std::optional<Error>& error, const Value& message, uint32_t tag)>;
// (error or none, the connected stream or null)
using USBHubStartHandler =
    std::function<void(const std::optional<Error>& error, std::shared_ptr<StreamChannel> stream)>;

class FMUSBHub {
public:
    // Opens the listening connection, reads broadcasts and sends "Listen"; runs once per process (later calls
    // change nothing). On Linux the daemon starts when a device is plugged in and may exit when the last one
    // goes, so the connection is tried again: as soon as the socket appears in its folder (inotify; nothing runs
    // while it is absent), and, while a socket there refuses or its connections end early, after waits that
    // double from kUSBHubFirstRetryDelay to kUSBHubLongestRetryDelay. Where the folder cannot be watched (it does
    // not exist, no inotify), the waits alone. When the listening connection ends, each device it reported attached
    // and not detached is detached (its detach notification is posted, with "DeviceID" and "MessageType").
    static void startPostingUSBNotifications();

    // Asks the daemon to connect to TCP `port` of device `deviceID`. onStart is called once, with an error or
    // with the connected stream (which the caller then owns); onEnd when that stream's descriptor is released
    // (none for a clean end). Without a device id, onStart(none, none) at once.
    static void connectToDevice(const Value& deviceID, int port, USBHubStartHandler onStart, USBHubCompletion onEnd);

    // The daemon's socket path (default /var/run/usbmuxd); a setting so that tests can run their own daemon.
    static void setSocketPath(const std::string& path);
    static std::string socketPath();
    // The program's name and version sent in requests (default "Fablemark", "1").
    static void setClientInfo(const USBHubClientInfo& info);
    static USBHubClientInfo clientInfo();

    // Closes the listening connection (its devices are detached) and forgets that it was started, so that a later start
    // opens a new one (for tests, and for a process that changes the socket path).
    static void reset();
    // True while the listening connection is open.
    static bool isListening();
};

// ---- The packet functions -------------------------------------------------------------------------------------

// The request dictionary: `extra` first, then "MessageType", "ProgName" and "ClientVersionString" (each only when
// known), which override keys of the same name in `extra`.
Value::Dictionary create_usbhub_packet(const std::string& messageType, const Value::Dictionary& extra,
                                       const USBHubClientInfo& info = FMUSBHub::clientInfo());

// Opens a connection to the daemon's socket. The stream's cleanup calls `endHandler` (when given) with none, or
// with a POSIX error for a non-zero cleanup code. Null on failure, with errno set.
std::shared_ptr<StreamChannel> openIOChannel(USBHubCompletion endHandler);

// A zeroed header (with room for the payload) whose length field is set; none when the payload is too large.
std::optional<std::vector<uint8_t>> usbmux_packet_alloc(std::size_t payloadSize);

// Serialises `message` as an XML property list and writes it as one packet with tag 1.
void send_usbmux_packet(const Value::Dictionary& message, const std::shared_ptr<StreamChannel>& channel,
                        USBHubCompletion completion);

// Reads one packet. Errors: POSIX (a read error's code; 0 when the stream ended early), FMUSBHubError 0 with
// "read_channel Packet too short", "Couldn't allocate Packet" (longer than kUSBMuxMaxReadPayload) or
// "Unexpected package protocol or type" (with the packet's tag), or the property-list reader's error.
void read_usbmux_packet(const std::shared_ptr<StreamChannel>& channel, USBMuxPacketHandler handler);

// The error of a daemon reply: none for "Number" 0; FMUSBHubError with the number as code and its text
// otherwise; code 0 without a description when "Number" is missing.
std::optional<Error> errorFromPlistResponse(const Value& reply);

// The checks of the reader, for readers of bytes that are already in memory (the fuzz target):
// the error for a header whose length field is `length`, or none when a packet of that length is read.
std::optional<Error> usbmuxLengthError(uint32_t length);
// Decodes a whole packet (header included; `length` bytes as the length field says) and calls `handler`.
void decode_usbmux_packet(const uint8_t* packet, std::size_t length, const USBMuxPacketHandler& handler);

}  // namespace fm
