// The mirror link's readers of outside bytes: the usbmux packet reader (daemon messages) and the frame reader
// (what the phone sends). Any bytes must end in packets, frames or an error, never a crash, and frames that are
// not wanted are drained without being kept.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mirror/FMChannel.h"
#include "mirror/FMUSBHub.h"
#include "platform/dispatch/RunLoop.h"

namespace {

// Daemon packets laid end to end, read as the stream reader reads them.
void readPackets(const uint8_t* data, size_t size) {
    while (size >= fm::kUSBMuxHeaderSize) {
        const uint32_t length = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
                                uint32_t(data[3]) << 24;
        if (fm::usbmuxLengthError(length) || length > size) return;
        fm::decode_usbmux_packet(data, length,
                                 [](const std::optional<fm::Error>& error, const fm::Value& message, uint32_t) {
                                     if (error && !message.isNull()) std::abort();
                                     (void)fm::errorFromPlistResponse(message);
                                 });
        data += length;
        size -= length;
    }
}

struct Reader : fm::FMChannelDelegate {
    bool ended = false;
    uint64_t delivered = 0;
    bool channelShouldAcceptFrameOfType(const fm::FMChannelPtr&, uint32_t type, uint32_t, uint32_t size) override {
        return (type == 100 || type == 104) && size <= (1u << 20);
    }
    void channelDidReceiveFrameOfType(const fm::FMChannelPtr&, uint32_t type, uint32_t,
                                      const fm::FMData& payload) override {
        // Refused types never arrive; a payload of type 104 goes to the custom handler.
        if ((type != 100 && type != 104) || (type == 104 && payload)) std::abort();
        delivered += payload ? payload->size() : 0;
    }
    void channelIsAtFrameProgress(const fm::FMChannelPtr&, double progress) override {
        if (!(progress >= 0.0 && progress <= 1.0)) std::abort();
    }
    fm::FMChannelIOHandler channelCustomIOHandlerForType(const fm::FMChannelPtr&, uint32_t type, uint32_t) override {
        if (type != 104) return {};
        return [this](bool, const uint8_t*, size_t length, int) { delivered += length; };
    }
    void channelDidEndWithError(const fm::FMChannelPtr&, const std::optional<fm::Error>&) override { ended = true; }
};

// The same bytes as a frame stream from a peer that then closes.
void readFrames(const uint8_t* data, size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    int buffer = 1 << 20;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fds[1], data + written, size - written);
        if (n <= 0) break;
        written += size_t(n);
    }
    ::close(fds[1]);
    auto reader = std::make_shared<Reader>();
    fm::FMChannelPtr channel = fm::FMChannel::channelWithConnectedSocket(fds[0], reader);
    if (!channel) return;
    channel->startReading();
    if (!fm::RunLoop::runUntil([&] { return reader->ended; }, 10.0)) std::abort();
    if (reader->delivered > size) std::abort();
    channel.reset();
    fm::RunLoop::runUntilIdle();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    readPackets(data, size);
    readFrames(data, size);
    return 0;
}
