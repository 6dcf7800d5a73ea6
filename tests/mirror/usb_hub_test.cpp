// The usbmux client: the packet reader over a socket pair, the request and reply rules, and the hub against a
// fake daemon on a Unix socket.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "mirror/FMUSBHub.h"
#include "mirror/mirror_peers.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DelayedCall.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/BinaryPlist.h"
#include "platform/foundation/NotificationCenter.h"

namespace fm {
namespace {

using testing::usbmuxPacket;
using testing::waitFor;
using testing::xmlDictionary;
using testing::xmlInteger;
using testing::xmlString;
using Answer = testing::FakeUSBDaemon::Answer;

// Formats an optional error as "domain code description", or "none" when there is no error. The
// reader test compares only a prefix of this text, so an expected "NSPOSIXErrorDomain 0 " accepts
// any description after the code.
std::string errorText(const std::optional<Error>& e) {
    return e ? e->domain + " " + std::to_string(e->code) + " " + e->description : std::string("none");
}

// A description on one line.
std::string compact(const std::string& text) {
    // Turns newlines into spaces and drops each space that follows another, so a multi-line
    // description such as "{\n    MessageType = Result;\n}" becomes "{ MessageType = Result; }".
    std::string out;
    for (char c : text) {
        if (c == '\n') c = ' ';
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out += c;
    }
    return out;
}

// Encodes the same two entries as the XML `result` of the reader test as a binary property list,
// so both encodings must read back to one description.
std::vector<uint8_t> binaryResult() {
    bplist::Writer w;
    bplist::Writer::Ref keys[] = {w.addString("MessageType"), w.addString("Number")};
    bplist::Writer::Ref values[] = {w.addString("Result"), w.addInteger(0)};
    return w.finish(w.addDictionary(keys, values, 2));
}

TEST(USBMuxPacketReader, ReadsOnePacketOrSaysWhyNot) {
    const std::string result = xmlDictionary({{"MessageType", xmlString("Result")}, {"Number", xmlInteger(0)}});
    const std::vector<uint8_t> binary = binaryResult();
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string error;
        std::string message;  // description of the property list
        uint32_t tag;
    };
    // A valid packet cut to 30 bytes: its header promises more payload than arrives before the
    // stream ends.
    std::vector<uint8_t> truncated = usbmuxPacket(result, 1);
    truncated.resize(30);
    // A 16-byte packet with an empty payload reads without error while a length of 15 is refused,
    // which matches the 16-byte header that usbmux_packet_alloc(0) builds below. The case names
    // give the header field that each extra usbmuxPacket argument sets.
    const std::vector<Case> cases = {
        {"length 15", usbmuxPacket("", 0, 8, 15), "FMUSBHubError 0 read_channel Packet too short", "", 0},
        {"length 16", usbmuxPacket("", 5), "none", "", 5},
        {"message 7", usbmuxPacket(result, 9, 7), "FMUSBHubError 0 Unexpected package protocol or type", "", 9},
        {"XML", usbmuxPacket(result, 1), "none", "{ MessageType = Result; Number = 0; }", 1},
        {"binary", usbmuxPacket(std::string(binary.begin(), binary.end()), 1), "none",
         "{ MessageType = Result; Number = 0; }", 1},
        {"not a property list", usbmuxPacket("garbage", 4), "NSCocoaErrorDomain 3840 ", "", 4},
        {"longer than a daemon message", usbmuxPacket("", 0, 8, 0x7FFFFFFF), "FMUSBHubError 0 Couldn't allocate Packet",
         "", 0},
        {"cut short", truncated, "NSPOSIXErrorDomain 0 ", "", 0},
        {"empty stream", {}, "NSPOSIXErrorDomain 0 ", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        // Each case gets a fresh socket pair. The bytes go in one end, and the write side is shut
        // so the reader meets end of stream right after them, as in the "cut short" and "empty
        // stream" cases.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ASSERT_TRUE(testing::writeAll(fds[1], c.bytes.data(), c.bytes.size()));
        ::shutdown(fds[1], SHUT_WR);
        auto channel = StreamChannel::make(fds[0]);
        bool called = false;
        // The callback must run exactly once per case. A null message becomes "" so that error
        // cases compare against an empty expected description.
        read_usbmux_packet(channel, [&](const std::optional<Error>& e, const Value& message, uint32_t tag) {
            called = true;
            std::string text = errorText(e);
            EXPECT_EQ(text.substr(0, c.error.size()), c.error);
            EXPECT_EQ(message.isNull() ? "" : compact(message.description()), c.message);
            EXPECT_EQ(tag, c.tag);
        });
        ASSERT_TRUE(waitFor([&] { return called; }));
        // Closes both ends and drains the main queue, so that work queued for this case does not
        // run into the next one.
        channel->close(false);
        ::close(fds[1]);
        drainMainQueue();
    }
}

TEST(USBMuxMessages, RequestsRepliesAndPacketSizes) {
    const Value::Dictionary connect{{"DeviceID", 3}, {"PortNumber", 25631}, {"ProgName", "other"}};
    // A ProgName in the given dictionary is replaced by the name in the pair, and MessageType and
    // ClientVersionString are added.
    EXPECT_EQ(compact(Value(create_usbhub_packet("Connect", connect, {"Fablemark", "2.1"})).description()),
              "{ DeviceID = 3; PortNumber = 25631; ProgName = Fablemark; MessageType = Connect; "
              "ClientVersionString = 2.1; }");
    // Without a version, no ClientVersionString is written.
    EXPECT_EQ(compact(Value(create_usbhub_packet("Listen", {}, {"Fablemark", std::nullopt})).description()),
              "{ MessageType = Listen; ProgName = Fablemark; }");
    // Without a name, neither ProgName nor the given version "2" is written.
    EXPECT_EQ(compact(Value(create_usbhub_packet("Listen", {}, {std::nullopt, "2"})).description()),
              "{ MessageType = Listen; }");

    // Number 0 means success, and 1, 2, 3 and 6 map to their texts. An unlisted number such as 5
    // gives "Unspecified error". A reply with no Number, or a null value, gives code 0 with an
    // empty description, since these are compared whole.
    const std::vector<std::pair<Value, std::string>> replies = {
        {Value::Dictionary{{"Number", 0}}, "none"},
        {Value::Dictionary{{"Number", 1}}, "FMUSBHubError 1 illegal command"},
        {Value::Dictionary{{"Number", 2}}, "FMUSBHubError 2 unknown device"},
        {Value::Dictionary{{"Number", 3}}, "FMUSBHubError 3 connection refused"},
        {Value::Dictionary{{"Number", 6}}, "FMUSBHubError 6 invalid version"},
        {Value::Dictionary{{"Number", 5}}, "FMUSBHubError 5 Unspecified error"},
        {Value::Dictionary{{"MessageType", "Result"}}, "FMUSBHubError 0 "},
        {Value(), "FMUSBHubError 0 "},
    };
    for (const auto& [reply, expected] : replies) EXPECT_EQ(errorText(errorFromPlistResponse(reply)), expected);

    std::optional<std::vector<uint8_t>> empty = usbmux_packet_alloc(0);
    ASSERT_TRUE(empty);
    // The first little-endian word is the total length including the 16-byte header, so an empty
    // payload gives 16 followed by zeros.
    EXPECT_EQ(*empty, (std::vector<uint8_t>{16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // One byte past kUSBMuxMaxPayload is refused with no buffer at all.
    EXPECT_FALSE(usbmux_packet_alloc(size_t(kUSBMuxMaxPayload) + 1));
}

class USBHubTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test starts from a fresh hub pointed at its own fake daemon.
        FMUSBHub::reset();
        FMUSBHub::setSocketPath(daemon.path());
        NotificationCenter& center = NotificationCenter::defaultCenter();
        for (const char* name : {FMUSBDeviceDidAttachNotification, FMUSBDeviceDidDetachNotification}) {
            // Records each attach or detach as "attach <id> <ConnectionType>". A detach that
            // carries no ConnectionType records an empty type, as in "detach 4 ".
            tokens.push_back(center.addObserver(name, nullptr, [this](const Notification& n) {
                posted.push_back((n.name == FMUSBDeviceDidAttachNotification ? "attach " : "detach ") +
                                 n.userInfo.get("DeviceID").description() + " " +
                                 n.userInfo.get("Properties").asDictionary().get("ConnectionType").asString());
            }));
        }
    }
    void TearDown() override {
        for (auto token : tokens) NotificationCenter::defaultCenter().removeObserver(token);
        FMUSBHub::reset();
        // Restores the default socket path so that the next test does not inherit this fixture's
        // daemon.
        FMUSBHub::setSocketPath(kDefaultUSBMuxSocketPath);
        drainMainQueue();
    }

    // Our listening connection is open and the daemon has had `requests` "Listen" requests in all.
    bool listening(int requests = 1) { return listening(daemon, requests); }
    // Waits until the daemon has seen exactly `requests` Listen requests, holds one listener and
    // the hub reports that it is listening.
    static bool listening(const testing::FakeUSBDaemon& at, int requests = 1) {
        return waitFor(
            [&] { return at.listenRequests() == requests && at.listenerCount() == 1 && FMUSBHub::isListening(); });
    }
    // The hub watches folders with inotify; where the kernel gives this user no more instances, it only backs off.
    static std::string noFolderWatch() {
        // Returns the reason when no inotify instance can be made, and an empty string otherwise.
        // The tests that need folder watching skip when it is non-empty.
        const int fd = ::inotify_init1(IN_CLOEXEC);
        if (fd < 0) return std::string("no inotify instance: ") + std::strerror(errno);
        ::close(fd);
        return {};
    }

    struct Start {
        bool called = false;
        std::optional<Error> error;
        std::shared_ptr<StreamChannel> stream;
    };
    // The start callback captures `start` by reference, so `start` must outlive the reply. `ended`
    // may be null when the end of the stream is not checked.
    void connect(Start& start, const Value& deviceID, bool* ended = nullptr) {
        FMUSBHub::connectToDevice(
            deviceID, kMirrorPort,
            [&start](const std::optional<Error>& e, std::shared_ptr<StreamChannel> s) {
                start.called = true;
                start.error = e;
                start.stream = std::move(s);
            },
            [ended](const std::optional<Error>&) {
                if (ended) *ended = true;
            });
    }

    // 8036 is 0x1F64. With its two bytes swapped it is 0x641F = 25631, the PortNumber the daemon
    // is expected to see.
    static constexpr int kMirrorPort = 8036;
    // Time in these tests moves only through clock.advance or advanceTo.
    ScopedVirtualClock clock;
    testing::FakeUSBDaemon daemon;
    std::vector<NotificationCenter::Token> tokens;
    std::vector<std::string> posted;
};

TEST_F(USBHubTest, OneListeningConnectionSaysWhoWeAre) {
    FMUSBHub::startPostingUSBNotifications();
    // A second start must not open a second listening connection. The check below expects one
    // Listen request.
    FMUSBHub::startPostingUSBNotifications();
    ASSERT_TRUE(listening());
    drainMainQueue();
    EXPECT_EQ(daemon.listenRequests(), 1);

    // python's plistlib reads the request as we meant it.
    std::string out;
    // Python's plistlib parses the first captured request and prints its sorted items.
    ASSERT_EQ(testing::runPython("import plistlib, sys\nd = plistlib.loads(sys.argv[1].encode())\n"
                                 "print(sorted(d.items()))\n",
                                 {daemon.requests().at(0)}, &out),
              0);
    EXPECT_EQ(out, "[('ClientVersionString', '1'), ('MessageType', 'Listen'), ('ProgName', 'Fablemark')]\n");
}

TEST_F(USBHubTest, BroadcastsBecomeNotifications) {
    FMUSBHub::startPostingUSBNotifications();
    ASSERT_TRUE(listening());
    daemon.broadcast("Attached", 7);
    daemon.broadcast("Paired", 7);  // unhandled: logged, nothing posted
    // An Attached dictionary framed with other header values posts nothing, and the broadcasts
    // after it are still received.
    daemon.sendToListeners(usbmuxPacket(xmlDictionary({{"MessageType", xmlString("Attached")}}), 0, 7));
    daemon.broadcast("Attached", 8);
    daemon.sendToListeners(
        usbmuxPacket(xmlDictionary({{"MessageType", xmlString("Detached")}}), 3));  // not a broadcast
    daemon.broadcast("Detached", 7);
    // Waits for three notifications, then drains the queue so that any extra one would show up in
    // the comparison.
    ASSERT_TRUE(waitFor([&] { return posted.size() == 3; }));
    drainMainQueue();
    EXPECT_EQ(posted, (std::vector<std::string>{"attach 7 USB", "attach 8 USB", "detach 7 USB"}));
}

// While the daemon's socket is absent nothing is scheduled, however long: its folder is watched, and the socket is
// tried as it appears (no clock moves). A daemon that goes away and comes back is found again the same way. The
// devices of a listening connection that ends are detached with it.
TEST_F(USBHubTest, ListenerStartsAsTheSocketAppearsAndAgainWhenTheDaemonComesBack) {
    if (const std::string why = noFolderWatch(); !why.empty()) GTEST_SKIP() << why;
    // A path where no socket exists yet.
    const std::string path = testing::FakeUSBDaemon::freshPath();
    FMUSBHub::setSocketPath(path);
    FMUSBHub::startPostingUSBNotifications();
    drainMainQueue();
    EXPECT_FALSE(FMUSBHub::isListening());
    EXPECT_FALSE(RunLoop::nextDeadline(RunLoopMode::Default)) << "a try is scheduled while there is no socket";
    // A full day of virtual time schedules nothing either.
    clock.advance(24 * 3600);
    drainMainQueue();
    EXPECT_FALSE(RunLoop::nextDeadline(RunLoopMode::Default));

    auto late = std::make_unique<testing::FakeUSBDaemon>(path);
    // The late daemon is found without any clock movement.
    ASSERT_TRUE(listening(*late));
    late->broadcast("Attached", 4);
    ASSERT_TRUE(waitFor([&] { return posted.size() == 1; }));

    // The daemon exits (its socket goes with it) without a word: its device is detached, one try comes soon after,
    // then the wait for the socket.
    late.reset();
    ASSERT_TRUE(waitFor([&] { return !FMUSBHub::isListening(); }));
    // The detach that comes from the ended connection carries an empty connection type.
    EXPECT_EQ(posted, (std::vector<std::string>{"attach 4 USB", "detach 4 "}));
    clock.advance(kUSBHubFirstRetryDelay);
    drainMainQueue();
    EXPECT_FALSE(FMUSBHub::isListening());
    // After the single retry fails, no further deadline is scheduled.
    EXPECT_FALSE(RunLoop::nextDeadline(RunLoopMode::Default));
    clock.advance(3600);
    testing::FakeUSBDaemon back(path);
    ASSERT_TRUE(listening(back));
    back.broadcast("Attached", 5);
    back.broadcast("Attached", 6);
    back.broadcast("Attached", 5);
    back.broadcast("Detached", 5);
    // Two earlier entries plus four new ones. The repeated attach of device 5 is posted again, not
    // merged.
    ASSERT_TRUE(waitFor([&] { return posted.size() == 6; }));

    // A packet too short to frame leaves the stream out of step: the device still attached is detached, and the
    // listener starts again on the socket that is still there, after the first wait.
    back.sendToListeners(usbmuxPacket("", 0, 8, 15));
    ASSERT_TRUE(waitFor([&] { return !FMUSBHub::isListening(); }));
    // Device 6 was still attached when the stream broke, so it is detached with an empty type.
    EXPECT_EQ(std::vector<std::string>(posted.begin() + 2, posted.end()),
              (std::vector<std::string>{"attach 5 USB", "attach 6 USB", "attach 5 USB", "detach 5 USB", "detach 6 "}));
    clock.advance(kUSBHubFirstRetryDelay);
    // The restart sends a second Listen request on the same daemon.
    ASSERT_TRUE(listening(back, 2));
}

// A socket that is there but refuses (a daemon that ended without removing it) is tried after waits that double up
// to the longest; the daemon making its socket anew is tried at once, whatever the wait.
TEST_F(USBHubTest, ASocketThatRefusesIsTriedAfterLongerWaitsAndANewOneAtOnce) {
    if (const std::string why = noFolderWatch(); !why.empty()) GTEST_SKIP() << why;
    const std::string path = testing::FakeUSBDaemon::freshPath();
    const int stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // The path exists as a socket, but connecting to it is refused.
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);  // bound, not listening
    FMUSBHub::setSocketPath(path);
    FMUSBHub::startPostingUSBNotifications();
    drainMainQueue();
    std::vector<double> waits;
    for (int i = 0; i < 11; ++i) {
        const std::optional<double> next = RunLoop::nextDeadline(RunLoopMode::Default);
        ASSERT_TRUE(next);
        // The wait is rounded to milliseconds so that sums like 0.1 doubled several times compare
        // exactly.
        waits.push_back(std::round((*next - clock.now()) * 1000) / 1000);
        clock->advanceTo(*next);
        drainMainQueue();
        ASSERT_FALSE(FMUSBHub::isListening());
    }
    // Waits start at 0.1 s and double up to 25.6 s. The next doubling would be 51.2 s, which is
    // capped at 30.
    EXPECT_EQ(waits, (std::vector<double>{0.1, 0.2, 0.4, 0.8, 1.6, 3.2, 6.4, 12.8, 25.6, 30, 30}));

    ::close(stale);
    testing::FakeUSBDaemon back(path);
    ASSERT_TRUE(listening(back));
}

TEST_F(USBHubTest, ConnectAnswersWithTheDaemonsVerdict) {
    testing::FakePhone phone;
    daemon.addDevice(5, phone);
    // The daemon answers the first three connects with these failures in order, and relays the
    // fourth.
    daemon.scriptConnects({Answer::Refuse, Answer::NoNumber, Answer::EmptyPacket, Answer::Relay});
    // Refuse gives code 3. A reply with no Number and an empty packet both give code 0 with an
    // empty description, as in the reply table above.
    const std::vector<std::string> expected = {"FMUSBHubError 3 connection refused", "FMUSBHubError 0 ",
                                               "FMUSBHubError 0 "};
    for (const std::string& want : expected) {
        Start start;
        connect(start, Value(5));
        ASSERT_TRUE(waitFor([&] { return start.called; }));
        EXPECT_EQ(errorText(start.error), want);
        EXPECT_FALSE(start.stream);
    }

    Start start;
    bool ended = false;
    connect(start, Value(5), &ended);
    ASSERT_TRUE(waitFor([&] { return start.called; }));
    ASSERT_FALSE(start.error) << start.error->message();
    ASSERT_TRUE(start.stream);
    // The port goes out in network byte order read as a host integer.
    const std::string request = daemon.requests().back();
    // 25631 is kMirrorPort 8036 with its bytes swapped.
    EXPECT_NE(request.find("<key>PortNumber</key>\n\t<integer>25631</integer>"), std::string::npos) << request;
    EXPECT_NE(request.find("<key>DeviceID</key>\n\t<integer>5</integer>"), std::string::npos) << request;

    // From then on the stream reaches the phone.
    const auto frame = testing::frameBytes(103, {1, 2, 3});
    start.stream->write(frame, nullptr);
    ASSERT_TRUE(waitFor([&] { return phone.frameCount() == 1; }));
    EXPECT_EQ(phone.frame(0).payload, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_FALSE(ended);
    // Closing our end fires the end callback, which had not run while the stream was open.
    start.stream->close(false);
    ASSERT_TRUE(waitFor([&] { return ended; }));
}

TEST_F(USBHubTest, ConnectWithoutADeviceAnswersAtOnceWithNothing) {
    Start start;
    // A null device ID answers synchronously, with neither an error nor a stream, because it is
    // checked without waiting.
    connect(start, Value());
    EXPECT_TRUE(start.called);
    EXPECT_FALSE(start.error);
    EXPECT_FALSE(start.stream);

    FMUSBHub::setSocketPath(daemon.path() + "-missing");
    Start missing;
    connect(missing, Value(1));
    EXPECT_TRUE(missing.called);
    // A missing socket also answers synchronously, with POSIX error 2.
    EXPECT_EQ(errorText(missing.error).substr(0, 22), "NSPOSIXErrorDomain 2 N");  // ENOENT
}

}  // namespace
}  // namespace fm
