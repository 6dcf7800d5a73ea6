#pragma once
// Peers of the mirror link written for the tests, each on threads of its own with blocking sockets:
// - FakeUSBDaemon: a stand-in for usbmuxd on a Unix socket. It answers "Listen" and keeps the connection for
//   broadcasts the test sends, and answers "Connect" as the test scripts it; by default it connects to the fake
//   phone registered for the device and relays bytes both ways.
// - FakePhone: the companion app on TCP 127.0.0.1 (port 0): sends its device-information frame (or other raw
//   bytes) when a connection starts, then records every frame it reads.
// - waitFor: runs the main loop until a condition holds without moving virtual time past deadlines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/RunLoop.h"
#include "support/media_fixtures.h"
#include "support/socket_folder.h"

namespace fm::testing {

// Runs the main loop until `done()` or `realSeconds` of real time pass. The loop runs in short slices, so
// virtual time only moves to deadlines less than 5 ms away: the test moves the clock itself.
inline bool waitFor(const std::function<bool()>& done, double realSeconds = 30.0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(realSeconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        RunLoop::runUntil(done, 0.005);
    }
    return true;
}

inline bool readAll(int fd, void* into, size_t length) {
    auto* p = static_cast<uint8_t*>(into);
    while (length > 0) {
        const ssize_t n = ::read(fd, p, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= size_t(n);
    }
    return true;
}

inline bool writeAll(int fd, const void* from, size_t length) {
    auto* p = static_cast<const uint8_t*>(from);
    while (length > 0) {
        const ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= size_t(n);
    }
    return true;
}

inline void putLE32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
inline void putBE32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}
inline uint32_t getBE32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint32_t getLE32(const uint8_t* p) {
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

// A usbmux packet; `length` overrides the length field.
inline std::vector<uint8_t> usbmuxPacket(const std::string& payload, uint32_t tag = 0, uint32_t message = 8,
                                         std::optional<uint32_t> length = std::nullopt) {
    std::vector<uint8_t> p;
    putLE32(p, length ? *length : uint32_t(16 + payload.size()));
    putLE32(p, 1);
    putLE32(p, message);
    putLE32(p, tag);
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// An XML property list of a dictionary; values are written as they are given (e.g. "<integer>3</integer>").
inline std::string xmlDictionary(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [key, value] : entries) xml += "<key>" + key + "</key>" + value + "\n";
    return xml + "</dict>\n</plist>\n";
}
inline std::string xmlString(const std::string& s) { return "<string>" + s + "</string>"; }
inline std::string xmlInteger(long long v) { return "<integer>" + std::to_string(v) + "</integer>"; }

// A frame: header (version, type, tag, size; big-endian) and payload.
inline std::vector<uint8_t> frameBytes(uint32_t type, const std::vector<uint8_t>& payload = {}, uint32_t tag = 0,
                                       uint32_t version = 1, std::optional<uint32_t> size = std::nullopt) {
    std::vector<uint8_t> f;
    putBE32(f, version);
    putBE32(f, type);
    putBE32(f, tag);
    putBE32(f, size ? *size : uint32_t(payload.size()));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

inline std::vector<uint8_t> concatBytes(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

inline std::vector<uint8_t> bytesOf(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The companion app's device-information frame.
inline std::vector<uint8_t> deviceInfoFrame(const std::string& bundleVersion) {
    return frameBytes(100, bytesOf(xmlDictionary({{"bundleVersion", xmlString(bundleVersion)}})));
}

// Threads that end when their sockets are shut down.
class PeerThreads {
public:
    ~PeerThreads() { stopAll(); }

    void track(int fd) {
        std::lock_guard<std::mutex> lock(mutex_);
        fds_.insert(fd);
    }
    void closeTracked(int fd) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fds_.erase(fd)) ::close(fd);
    }
    void spawn(std::function<void()> body) {
        std::lock_guard<std::mutex> lock(mutex_);
        threads_.emplace_back(std::move(body));
    }
    void stopAll() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping = true;
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        }
        cv.notify_all();
        for (;;) {
            std::thread t;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (threads_.empty()) break;
                t = std::move(threads_.front());
                threads_.pop_front();
            }
            t.join();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : fds_) ::close(fd);
        fds_.clear();
    }

    std::atomic<bool> stopping{false};
    std::mutex mutex_;
    std::condition_variable cv;

private:
    std::set<int> fds_;
    std::deque<std::thread> threads_;
};

class FakePhone {
public:
    struct Frame {
        uint32_t version, type, tag;
        std::vector<uint8_t> payload;
        int connection;
    };

    // `hello`: the bytes sent when a connection starts (by default the device-information frame of `version`,
    // nothing when no version is given).
    explicit FakePhone(std::optional<std::string> version = std::nullopt) {
        if (version) hello_ = deviceInfoFrame(*version);
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listenFd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        threads_.track(listenFd_);
        threads_.spawn([this] { acceptLoop(); });
    }
    ~FakePhone() { threads_.stopAll(); }

    int port() const { return port_; }
    void setHello(std::vector<uint8_t> bytes) {
        std::lock_guard<std::mutex> lock(threads_.mutex_);
        hello_ = std::move(bytes);
    }
    // The first connection reads nothing until released (so that a large send stays in flight).
    void stallFirstConnection() { stall_ = true; }
    void release() {
        {
            std::lock_guard<std::mutex> lock(threads_.mutex_);
            stall_ = false;
        }
        threads_.cv.notify_all();
    }
    size_t frameCount() const {
        std::lock_guard<std::mutex> lock(threads_.mutex_);
        return frames_.size();
    }
    Frame frame(size_t i) const {
        std::lock_guard<std::mutex> lock(threads_.mutex_);
        return frames_.at(i);
    }
    int connections() const { return connections_; }

private:
    void acceptLoop() {
        for (;;) {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            threads_.track(fd);
            const int number = ++connections_;
            threads_.spawn([this, fd, number] { serve(fd, number); });
        }
    }

    void serve(int fd, int number) {
        std::vector<uint8_t> hello;
        {
            std::unique_lock<std::mutex> lock(threads_.mutex_);
            hello = hello_;
        }
        if (!hello.empty()) writeAll(fd, hello.data(), hello.size());
        if (number == 1) {
            std::unique_lock<std::mutex> lock(threads_.mutex_);
            threads_.cv.wait(lock, [this] { return !stall_ || threads_.stopping; });
        }
        for (;;) {
            uint8_t header[16];
            if (!readAll(fd, header, 16)) break;
            Frame f{getBE32(header), getBE32(header + 4), getBE32(header + 8), {}, number};
            f.payload.resize(getBE32(header + 12));
            if (!readAll(fd, f.payload.data(), f.payload.size())) break;
            std::lock_guard<std::mutex> lock(threads_.mutex_);
            frames_.push_back(std::move(f));
        }
        threads_.closeTracked(fd);
    }

    mutable PeerThreads threads_;
    int listenFd_ = -1;
    int port_ = 0;
    std::vector<uint8_t> hello_;
    bool stall_ = false;
    std::atomic<int> connections_{0};
    std::vector<Frame> frames_;
};

class FakeUSBDaemon {
public:
    // How a "Connect" is answered.
    enum class Answer { Relay, Refuse, NoNumber, EmptyPacket };

    FakeUSBDaemon() : FakeUSBDaemon(freshPath()) {}
    // A daemon at `path`: its socket appears there listening (made under another name and moved in), in place of
    // whatever was there.
    explicit FakeUSBDaemon(const std::string& path) : path_(path) {
        const std::string making = path_ + "~";
        ::unlink(making.c_str());
        listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, making.c_str(), sizeof a.sun_path - 1);
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listenFd_, 16);
        ::rename(making.c_str(), path_.c_str());
        threads_.track(listenFd_);
        threads_.spawn([this] { acceptLoop(); });
    }
    // A path for a daemon's socket where there is none yet (the folder's sockets have names of 32 bytes at most).
    static std::string freshPath() {
        static std::atomic<int> counter{0};
        static SocketFolder sockets(mediaFixtureDir());
        const std::string path = sockets.path() + "/usbmuxd-" + std::to_string(++counter);
        ::unlink(path.c_str());
        return path;
    }
    ~FakeUSBDaemon() {
        threads_.stopAll();
        ::unlink(path_.c_str());
    }

    const std::string& path() const { return path_; }
    void addDevice(int deviceID, const FakePhone& phone) {
        std::lock_guard<std::mutex> lock(threads_.mutex_);
        phonePorts_[deviceID] = phone.port();
    }
    // Answers for the next "Connect" requests, in order; Relay once they are used up.
    void scriptConnects(std::vector<Answer> answers) {
        std::lock_guard<std::mutex> lock(threads_.mutex_);
        answers_.assign(answers.begin(), answers.end());
    }
    // Writes raw bytes to every listening connection.
    void sendToListeners(const std::vector<uint8_t>& bytes) {
        std::lock_guard<std::mutex> lock(threads_.mutex_);
        for (int fd : listeners_) writeAll(fd, bytes.data(), bytes.size());
    }
    void broadcast(const std::string& type, int deviceID) {
        sendToListeners(usbmuxPacket(
            xmlDictionary({{"DeviceID", xmlInteger(deviceID)},
                           {"MessageType", xmlString(type)},
                           {"Properties", "<dict><key>ConnectionType</key><string>USB</string></dict>"}})));
    }
    // Drops every listening connection (as a daemon that exits).
    void dropListeners() {
        std::lock_guard<std::mutex> lock(threads_.mutex_);
        for (int fd : listeners_) ::shutdown(fd, SHUT_RDWR);
    }
    size_t listenerCount() const {
        std::lock_guard<std::mutex> lock(threads_.mutex_);
        return listeners_.size();
    }
    int listenRequests() const { return listenRequests_; }
    int connectRequests() const { return connectRequests_; }
    // The payloads (XML) of the requests, in order of arrival.
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lock(threads_.mutex_);
        return requests_;
    }

private:
    static std::string field(const std::string& xml, const std::string& key) {
        std::smatch m;
        std::regex re("<key>" + key + "</key>\\s*<(?:string|integer)>([^<]*)</");
        return std::regex_search(xml, m, re) ? m[1].str() : std::string();
    }

    void acceptLoop() {
        for (;;) {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            threads_.track(fd);
            threads_.spawn([this, fd] { serve(fd); });
        }
    }

    void reply(int fd, uint32_t tag, const std::string& payload) {
        std::vector<uint8_t> p = usbmuxPacket(payload, tag);
        writeAll(fd, p.data(), p.size());
    }

    void serve(int fd) {
        uint8_t header[16];
        if (!readAll(fd, header, 16) || getLE32(header) < 16) return threads_.closeTracked(fd);
        std::string xml(getLE32(header) - 16, '\0');
        if (!readAll(fd, xml.data(), xml.size())) return threads_.closeTracked(fd);
        const uint32_t tag = getLE32(header + 12);
        const std::string type = field(xml, "MessageType");
        {
            std::lock_guard<std::mutex> lock(threads_.mutex_);
            requests_.push_back(xml);
        }
        if (type == "Listen") {
            reply(fd, tag, xmlDictionary({{"MessageType", xmlString("Result")}, {"Number", xmlInteger(0)}}));
            {
                std::lock_guard<std::mutex> lock(threads_.mutex_);
                listeners_.insert(fd);
                ++listenRequests_;  // counted once the connection takes broadcasts
            }
            char sink[256];
            while (::read(fd, sink, sizeof sink) > 0) {}
            {
                std::lock_guard<std::mutex> lock(threads_.mutex_);
                listeners_.erase(fd);
            }
            return threads_.closeTracked(fd);
        }
        if (type != "Connect") return threads_.closeTracked(fd);
        ++connectRequests_;
        Answer answer = Answer::Relay;
        int phonePort = 0;
        {
            std::lock_guard<std::mutex> lock(threads_.mutex_);
            if (!answers_.empty()) {
                answer = answers_.front();
                answers_.pop_front();
            }
            auto it = phonePorts_.find(std::atoi(field(xml, "DeviceID").c_str()));
            if (it != phonePorts_.end()) phonePort = it->second;
        }
        // The port arrives in network byte order read as a host integer.
        const int port = std::atoi(field(xml, "PortNumber").c_str());
        const int hostPort = ((port & 0xFF) << 8) | ((port >> 8) & 0xFF);
        switch (answer) {
        case Answer::Refuse:
            reply(fd, tag, xmlDictionary({{"MessageType", xmlString("Result")}, {"Number", xmlInteger(3)}}));
            return threads_.closeTracked(fd);
        case Answer::NoNumber:
            reply(fd, tag, xmlDictionary({{"MessageType", xmlString("Result")}}));
            return threads_.closeTracked(fd);
        case Answer::EmptyPacket: reply(fd, tag, ""); return threads_.closeTracked(fd);
        case Answer::Relay: break;
        }
        if (hostPort != 8036 || phonePort == 0) {
            reply(fd, tag, xmlDictionary({{"MessageType", xmlString("Result")}, {"Number", xmlInteger(2)}}));
            return threads_.closeTracked(fd);
        }
        const int phone = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(phonePort));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(phone, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(phone);
            reply(fd, tag, xmlDictionary({{"MessageType", xmlString("Result")}, {"Number", xmlInteger(3)}}));
            return threads_.closeTracked(fd);
        }
        threads_.track(phone);
        reply(fd, tag, xmlDictionary({{"MessageType", xmlString("Result")}, {"Number", xmlInteger(0)}}));
        relay(fd, phone);
        threads_.closeTracked(phone);
        threads_.closeTracked(fd);
    }

    // Copies bytes both ways until either side ends.
    void relay(int a, int b) {
        std::vector<uint8_t> buffer(1 << 16);
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            for (int i = 0; i < 2; ++i) {
                if (!fds[i].revents) continue;
                const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
                if (n <= 0 || !writeAll(fds[1 - i].fd, buffer.data(), size_t(n))) return;
            }
        }
    }

    mutable PeerThreads threads_;
    std::string path_;
    int listenFd_ = -1;
    std::map<int, int> phonePorts_;
    std::deque<Answer> answers_;
    std::set<int> listeners_;
    std::vector<std::string> requests_;
    std::atomic<int> listenRequests_{0};
    std::atomic<int> connectRequests_{0};
};

}  // namespace fm::testing
