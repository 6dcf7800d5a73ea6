// The mirror connection and protocol end to end: our side talks to a fake daemon, which relays to a fake phone.
#include <gtest/gtest.h>

#include "mirror/FMAppMirrorDelegate.h"
#include "mirror/FMConnection.h"
#include "mirror/FMUSBHub.h"
#include "mirror/mirror_peers.h"
#include "model/FMScreen.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DelayedCall.h"
#include "support/media_fixtures.h"

namespace fm {
namespace {

using testing::FakePhone;
using testing::frameBytes;
using testing::waitFor;
using Answer = testing::FakeUSBDaemon::Answer;

// The window controller's side, as the shell will offer it.
struct Window : FMMirrorWindow {
    // mirroredPrototype() returns this. SetUp fills it with the two-screen prototype.
    FMPrototypePtr prototype;
    // The ".fmd" extension is stripped, so frames name the document "Checkout Flow".
    std::string title = "Checkout Flow.fmd";
    int64_t index = 1;
    FMPrototypePtr mirroredPrototype() const override { return prototype; }
    std::string windowTitle() const override { return title; }
    int64_t currentScreenIndex() const override { return index; }
};

// The screens are named Home and Cart, which the Python check reads back out of the old-format
// archive.
FMPrototypePtr makePrototype() {
    auto prototype = std::make_shared<FMPrototype>();
    prototype->addScreen(std::make_shared<FMScreen>("Home", CGSize{375, 667}));
    prototype->addScreen(std::make_shared<FMScreen>("Cart", CGSize{375, 667}));
    return prototype;
}

class MirrorLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The hub is reset and pointed at the fake daemon's socket, so it listens there for this
        // test.
        FMUSBHub::reset();
        FMUSBHub::setSocketPath(daemon.path());
        window->prototype = makePrototype();
    }
    void TearDown() override {
        // The app is freed first, then the hub is reset and its default path restored, so a later
        // test never finds state left from this one.
        app.reset();
        FMUSBHub::reset();
        FMUSBHub::setSocketPath(kDefaultUSBMuxSocketPath);
        drainMainQueue();
    }

    // A new application side with the window in front, and device `id` (that phone) attached.
    void start(FakePhone& phone, int id) {
        daemon.addDevice(id, phone);
        app = FMAppMirrorDelegate::make();
        app->setFrontmostWindowController(window, FMMirrorPrototype);
        // The daemon delivers "Attached" only to listeners, so the broadcast waits until the hub
        // is registered and listening.
        ASSERT_TRUE(waitFor([&] { return daemon.listenerCount() == 1 && FMUSBHub::isListening(); }));
        daemon.broadcast("Attached", id);
    }

    // Timed steps fire only when a test advances this clock: the one-second wait for device
    // information, the tenth-of-a-second batching and the retries.
    ScopedVirtualClock clock;
    testing::FakeUSBDaemon daemon;
    std::shared_ptr<Window> window = std::make_shared<Window>();
    std::shared_ptr<FMAppMirrorDelegate> app;
};

int32_t indexOf(const FakePhone::Frame& f) {
    // Reads payload bytes 0..3 as a little-endian index; bytes 02 00 00 00 give 2. This is unlike
    // the frame header, which is big-endian.
    return int32_t(uint32_t(f.payload[0]) | uint32_t(f.payload[1]) << 8 | uint32_t(f.payload[2]) << 16 |
                   uint32_t(f.payload[3]) << 24);
}
std::string nameOf(const FakePhone::Frame& f) {
    // The name starts at byte 4 and runs to the first NUL.
    return std::string(reinterpret_cast<const char*>(f.payload.data()) + 4);
}

TEST_F(MirrorLinkTest, AppVersionChoosesTheFormat) {
    // Versions compare component by component as integers, so "9" is below "24" and "25.1" is
    // above it. 24 and above get type 103; anything lower gets 102.
    const std::vector<std::pair<std::string, uint32_t>> table = {{"24", 103},   {"24.0", 103}, {"24.1", 103},
                                                                 {"25.1", 103}, {"23.9", 102}, {"9", 102},
                                                                 {"1", 102}};
    int id = 10;
    for (const auto& [version, type] : table) {
        SCOPED_TRACE(version);
        FakePhone phone(version);
        // Each row uses a new device id, so no row reuses the device of an earlier one.
        start(phone, ++id);
        ASSERT_TRUE(waitFor([&] { return phone.frameCount() == 1; }));
        const FakePhone::Frame f = phone.frame(0);
        EXPECT_EQ(f.version, 1u);
        EXPECT_EQ(f.type, type);
        EXPECT_EQ(f.tag, 0u);
        EXPECT_EQ(app->mirror_app_version(), version);
        // A type 103 payload is a fixed header holding the index and name, followed by a binary
        // property list, which starts with "bplist00".
        if (type == 103) {
            EXPECT_EQ(indexOf(f), 1);
            EXPECT_EQ(nameOf(f), "Checkout Flow");
            const std::vector<uint8_t> archive(f.payload.begin() + kFMMirrorHeaderSize, f.payload.end());
            EXPECT_EQ(std::string(archive.begin(), archive.begin() + 8), "bplist00");
        }
        // Freeing the app ends this row's link before the next row starts.
        app.reset();
        drainMainQueue();
    }
}

TEST_F(MirrorLinkTest, SilentAppGetsTheOldFormatAfterASecondThatPythonReads) {
    FakePhone phone;  // sends no device information
    start(phone, 1);
    ASSERT_TRUE(waitFor([&] { return app->wrapper()->isConnected(); }));
    drainMainQueue();
    // Until a second passes, the version stays unset and nothing is sent.
    EXPECT_FALSE(app->mirror_app_version());
    EXPECT_EQ(phone.frameCount(), 0u);
    // After one second without device information, the app falls back to version "1" and the old
    // format.
    clock.advance(1.0);
    ASSERT_TRUE(waitFor([&] { return phone.frameCount() == 1; }));
    const FakePhone::Frame f = phone.frame(0);
    EXPECT_EQ(f.type, 102u);
    EXPECT_EQ(app->mirror_app_version(), "1");
    ASSERT_GE(f.payload.size(), 4u);
    // The old format starts with the big-endian length of the rest: a payload of 4 + N bytes
    // starts with N.
    EXPECT_EQ(testing::getBE32(f.payload.data()), f.payload.size() - 4);

    const std::string path = testing::mediaFixtureDir() + "/mirror-102.plist";
    // Without its length prefix, the payload is a keyed archive. Its root dictionary holds
    // fileName, object and screenIndex, and object is itself an archive of the prototype. The
    // script follows UID references through both archives.
    ASSERT_TRUE(testing::writeFileBytes(path, std::vector<uint8_t>(f.payload.begin() + 4, f.payload.end())));
    std::string out;
    ASSERT_EQ(testing::runPython(R"PY(
import plistlib, sys
def resolve(objects, ref):
    return objects[ref.data] if isinstance(ref, plistlib.UID) else ref
outer = plistlib.load(open(sys.argv[1], 'rb'))
objs = outer['$objects']
root = resolve(objs, outer['$top']['root'])
d = {resolve(objs, k): resolve(objs, v) for k, v in zip(root['NS.keys'], root['NS.objects'])}
inner = plistlib.loads(d['object'])
iobjs = inner['$objects']
proto = resolve(iobjs, inner['$top']['root'])
screens = resolve(iobjs, proto['screens'])
names = [resolve(iobjs, resolve(iobjs, s)['name']) for s in screens['NS.objects']]
print(sorted(d.keys()), d['screenIndex'], d['fileName'], resolve(iobjs, proto['$class'])['$classname'], names,
      inner['$top']['fablemarkDocumentFormatVersion'])
)PY",
                                 {path}, &out),
              0);
    EXPECT_EQ(out, "['fileName', 'object', 'screenIndex'] 1 Checkout Flow FMPrototype ['Home', 'Cart'] 15\n");
}

TEST_F(MirrorLinkTest, RequestsWithinATenthOfASecondMakeOneSend) {
    FakePhone phone("24");
    start(phone, 1);
    ASSERT_TRUE(waitFor([&] { return phone.frameCount() == 1 && !app->wrapper()->isTransmitting(); }));
    drainMainQueue();
    // The size of the first full send, kept to compare with the later full send.
    const size_t full = phone.frame(0).payload.size();
    EXPECT_GT(full, kFMMirrorHeaderSize);

    window->index = 2;
    app->setFrontmostWindowController(window, FMMirrorScreenIndex);
    // Two requests 0.05 apart. After 0.09 more nothing has gone out, although 0.14 has passed
    // since the first request, so the wait counts from the latest request. The last 0.01 brings
    // that to 0.1, and exactly one frame goes out.
    clock.advance(0.05);
    drainMainQueue();
    app->setFrontmostWindowController(window, FMMirrorPrototype);
    clock.advance(0.09);
    drainMainQueue();
    // The pending request is the prototype one, and frame 1 also carries the newer index 2.
    EXPECT_EQ(app->needsToMirror(), FMMirrorPrototype);  // still waiting
    clock.advance(0.01);
    ASSERT_TRUE(waitFor([&] { return phone.frameCount() == 2 && !app->wrapper()->isTransmitting(); }));
    EXPECT_EQ(phone.frame(1).payload.size(), full);
    EXPECT_EQ(indexOf(phone.frame(1)), 2);

    // The next request sends only the index: so the burst above was sent once.
    window->index = 3;
    app->setFrontmostWindowController(window, FMMirrorScreenIndex);
    clock.advance(0.1);
    ASSERT_TRUE(waitFor([&] { return phone.frameCount() == 3; }));
    EXPECT_EQ(phone.frame(2).payload.size(), kFMMirrorHeaderSize);
    EXPECT_EQ(indexOf(phone.frame(2)), 3);
    // The index-only frame uses the same link as the earlier frames.
    EXPECT_EQ(phone.frame(2).connection, 1);
}

TEST_F(MirrorLinkTest, NewFormatHeaderCutsTheTitleAndClampsTheIndex) {
    // "nnn…n.fmd" loses its extension, which leaves a 70-byte name, longer than the header holds.
    window->title = std::string(70, 'n') + ".fmd";
    window->index = -1;
    FakePhone phone("24");
    start(phone, 1);
    ASSERT_TRUE(waitFor([&] { return phone.frameCount() == 1; }));
    const FakePhone::Frame f = phone.frame(0);
    // -1 is clamped to 0.
    EXPECT_EQ(indexOf(f), 0);
    EXPECT_EQ(nameOf(f), std::string(63, 'n'));
    // The name is cut to 63 bytes, so its terminating NUL sits at payload byte 4 + 63 = 67.
    EXPECT_EQ(f.payload[67], 0);

    // A multi-byte character is never cut in two.
    std::string accents;
    for (int i = 0; i < 35; ++i) accents += "\xC3\xA9";  // 70 bytes
    const std::vector<uint8_t> header = mirrorNewFormatHeader(7, accents);
    ASSERT_EQ(header.size(), kFMMirrorHeaderSize);
    // Each "é" is 2 bytes, so byte 63 would split the 32nd one. The cut falls at 62 instead.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(header.data()) + 4), accents.substr(0, 62));
    // "ab€" is 5 bytes and is kept whole.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mirrorNewFormatHeader(1, "ab\xE2\x82\xAC").data()) + 4),
              "ab\xE2\x82\xAC");
}

TEST_F(MirrorLinkTest, IndexOnlyRequestsInTheOldFormat) {
    FakePhone phone("9");
    start(phone, 1);
    ASSERT_TRUE(waitFor([&] { return phone.frameCount() == 1 && !app->wrapper()->isTransmitting(); }));
    drainMainQueue();

    // Index 0 alone makes an empty message: nothing is sent.
    window->index = 0;
    app->setFrontmostWindowController(window, FMMirrorScreenIndex);
    clock.advance(0.1);
    drainMainQueue();
    // An index of 0 on its own produces an empty message. The request is cleared and no frame goes
    // out.
    EXPECT_EQ(app->needsToMirror(), FMMirrorNothing);

    window->index = 4;
    app->setFrontmostWindowController(window, FMMirrorScreenIndex);
    clock.advance(0.1);
    ASSERT_TRUE(waitFor([&] { return phone.frameCount() == 2; }));
    const FakePhone::Frame f = phone.frame(1);
    EXPECT_EQ(f.type, 102u);
    // In the old format, an index-only message is a keyed archive whose root dictionary holds only
    // screenIndex.
    auto reader = KeyedUnarchiver::fromData(std::vector<uint8_t>(f.payload.begin() + 4, f.payload.end()));
    ASSERT_TRUE(reader);
    const Value root = (*reader)->decodeObjectOfClasses("root", {"NSDictionary", "NSString", "NSNumber"});
    ASSERT_FALSE((*reader)->error()) << (*reader)->error()->message();
    ASSERT_TRUE(root.isDictionary());
    EXPECT_EQ(root.asDictionary(), (Value::Dictionary{{"screenIndex", 4}}));
}

// The prototype's archive runs out of memory (a picture's PNG made for it): that send goes without the data, as for
// an archive that cannot be made, and the program goes on; the next full send carries it. Before, the exception
// left the main thread and ended the program.
TEST_F(MirrorLinkTest, AnArchiveShortOfMemoryFailsThatSendAlone) {
    FakePhone phone("24");
    start(phone, 1);
    int writes = 0;
    // The replacement writer throws bad_alloc on its first call and returns 1000 bytes on later
    // calls. The count shows how many archives were asked for.
    app->setPrototypeDataWriter([&writes](const FMPrototypePtr&) -> Expected<std::vector<uint8_t>> {
        if (++writes == 1) throw std::bad_alloc();
        return std::vector<uint8_t>(1000, 'p');
    });
    ASSERT_TRUE(waitFor([&] { return phone.frameCount() == 1 && !app->wrapper()->isTransmitting(); }));
    drainMainQueue();
    // The first send goes without data: header only.
    EXPECT_EQ(phone.frame(0).payload.size(), kFMMirrorHeaderSize);

    app->setFrontmostWindowController(window, FMMirrorPrototype);
    clock.advance(0.1);
    ASSERT_TRUE(waitFor([&] { return phone.frameCount() == 2; }));
    // The next full send carries the 1000-byte archive, after exactly two writer calls.
    EXPECT_EQ(phone.frame(1).payload.size(), kFMMirrorHeaderSize + 1000);
    EXPECT_EQ(writes, 2);
}

TEST_F(MirrorLinkTest, UnwantedAndOversizedFramesFromThePhoneAreDrained) {
    FakePhone phone;
    // The hello has a 1000-byte type 101 frame, then a frame one byte over
    // kFMConnectionMaxReceivedPayload, then device information. The version can be read only if
    // both earlier payloads are skipped exactly.
    phone.setHello(
        testing::concatBytes({frameBytes(101, std::vector<uint8_t>(1000, 1)),
                              frameBytes(100, std::vector<uint8_t>(kFMConnectionMaxReceivedPayload + 1, '<')),
                              testing::deviceInfoFrame("25.1")}));
    start(phone, 1);
    ASSERT_TRUE(waitFor([&] { return phone.frameCount() == 1; }));
    EXPECT_EQ(app->mirror_app_version(), "25.1");
    EXPECT_EQ(phone.frame(0).type, 103u);
}

TEST_F(MirrorLinkTest, AFullSendEndsATransferInFlight) {
    FakePhone phone("24");
    phone.stallFirstConnection();
    start(phone, 1);
    int writes = 0;
    app->setPrototypeDataWriter([&writes](const FMPrototypePtr&) -> Expected<std::vector<uint8_t>> {
        // The first send is too large for the socket buffers, so it stays in flight while the phone stalls.
        return std::vector<uint8_t>(++writes == 1 ? (48u << 20) : 1000u, 'p');
    });
    ASSERT_TRUE(waitFor([&] { return writes == 1 && app->wrapper()->isTransmitting(); }));

    auto other = std::make_shared<Window>();
    other->prototype = makePrototype();
    other->title = "Other.fmd";
    // A prototype request for another window, once 0.1 passes, drops the stalled transfer. The
    // link is rebuilt and the new document is sent on connection 2. Nothing from connection 1 is
    // recorded.
    app->setFrontmostWindowController(other, FMMirrorPrototype);
    clock.advance(0.1);
    // The transfer is dropped, the link comes back and the full prototype goes out again.
    ASSERT_TRUE(waitFor([&] { return phone.frameCount() == 1; }));
    const FakePhone::Frame f = phone.frame(0);
    EXPECT_EQ(f.connection, 2);
    EXPECT_EQ(f.type, 103u);
    EXPECT_EQ(nameOf(f), "Other");
    EXPECT_EQ(f.payload.size(), kFMMirrorHeaderSize + 1000);
    EXPECT_EQ(daemon.connectRequests(), 2);
}

// FMConnection with a recording delegate.
struct LinkEvents : FMConnectionDelegate {
    std::vector<std::string> events;
    void connectionSentComplete() override { events.push_back("sent"); }
    void connectionAttemptSucceeded() override { events.push_back("succeeded"); }
    void connectionTerminated() override { events.push_back("terminated"); }
    void connectionIsAtProgress(double) override {}
    // Every frame type is accepted, so each received frame shows up as "data type".
    bool connectionShouldRecieveDataOfType(uint32_t type) override { return true; }
    void connectionReceivedData(const FMData& data, uint32_t type) override {
        events.push_back("data " + std::to_string(type));
    }
};

TEST_F(MirrorLinkTest, FailedAttemptIsRetriedAfterASecond) {
    FakePhone phone("24");
    daemon.addDevice(3, phone);
    // The daemon refuses the first connect request.
    daemon.scriptConnects({Answer::Refuse});
    auto events = std::make_shared<LinkEvents>();
    auto connection = FMConnection::initWithDelegate(events);
    ASSERT_TRUE(waitFor([&] { return daemon.listenerCount() == 1 && FMUSBHub::isListening(); }));
    daemon.broadcast("Attached", 3);
    // The retry waits as a pending perform request, and the delegate has heard nothing yet.
    ASSERT_TRUE(waitFor([&] { return pendingPerformRequests(connection.get(), "setConnectedChannel") == 1; }));
    EXPECT_TRUE(events->events.empty());
    // A second of virtual time lets the retry run, and the second request succeeds.
    clock.advance(1.0);
    ASSERT_TRUE(waitFor([&] { return events->events.size() == 2; }));
    EXPECT_EQ(events->events, (std::vector<std::string>{"succeeded", "data 100"}));
    EXPECT_EQ(daemon.connectRequests(), 2);
    EXPECT_EQ(connection->connectedChannel()->connectingDeviceID(), Value(3));
}

TEST_F(MirrorLinkTest, DetachingTheDeviceInUseClosesItsChannelAndNothingElse) {
    FakePhone first("24"), second("24");
    daemon.addDevice(1, first);
    daemon.addDevice(2, second);
    auto events = std::make_shared<LinkEvents>();
    auto connection = FMConnection::initWithDelegate(events);
    ASSERT_TRUE(waitFor([&] { return daemon.listenerCount() == 1 && FMUSBHub::isListening(); }));
    daemon.broadcast("Attached", 1);
    ASSERT_TRUE(waitFor([&] { return connection->isConnected(); }));
    // When a second device attaches, the connection moves to it, the newest.
    daemon.broadcast("Attached", 2);  // the newest device wins
    ASSERT_TRUE(waitFor(
        [&] { return connection->isConnected() && connection->connectedChannel()->connectingDeviceID() == Value(2); }));
    ASSERT_TRUE(waitFor([&] { return second.connections() == 1; }));
    // The queue keeps both ids in the order they attached.
    EXPECT_EQ(connection->deviceIDQueue(), (std::vector<Value>{1, 2}));
    const int connectsBefore = daemon.connectRequests();
    events->events.clear();

    daemon.broadcast("Detached", 2);
    ASSERT_TRUE(waitFor([&] { return !connection->connectedChannel(); }));
    drainMainQueue();
    EXPECT_EQ(connection->deviceIDQueue(), (std::vector<Value>{1}));
    // No retry is scheduled after the detach.
    EXPECT_EQ(pendingPerformRequests(connection.get()), 0u);
    // A device attached now is the first connect since: device 1 was not tried.
    daemon.broadcast("Attached", 5);
    ASSERT_TRUE(waitFor([&] { return daemon.connectRequests() == connectsBefore + 1; }));
    EXPECT_NE(daemon.requests().back().find("<integer>5</integer>"), std::string::npos);
    for (const std::string& e : events->events) EXPECT_NE(e, "terminated");
}

// A daemon that ends without "Detached" (Debian's exits with its last device) takes its devices with it: none is
// tried every second while no daemon is there, nor when one comes back without it; one that reports it again gets
// it connected.
TEST_F(MirrorLinkTest, ADaemonThatEndsDetachesItsDevicesAndNoneIsRetried) {
    // A fresh path lets this daemon be destroyed and another be created at the same place.
    const std::string path = testing::FakeUSBDaemon::freshPath();
    FMUSBHub::setSocketPath(path);
    FakePhone phone("24");
    auto first = std::make_unique<testing::FakeUSBDaemon>(path);
    first->addDevice(3, phone);
    auto events = std::make_shared<LinkEvents>();
    auto connection = FMConnection::initWithDelegate(events);
    ASSERT_TRUE(waitFor([&] { return first->listenerCount() == 1 && FMUSBHub::isListening(); }));
    first->broadcast("Attached", 3);
    ASSERT_TRUE(waitFor([&] { return connection->isConnected(); }));

    first.reset();  // its socket, its listening connection and the device's connection end together
    ASSERT_TRUE(waitFor([&] { return !FMUSBHub::isListening() && !connection->isConnected(); }));
    drainMainQueue();
    // The devices of the daemon that ended are dropped from the queue.
    EXPECT_TRUE(connection->deviceIDQueue().empty());
    int tries = 0;  // the retries due, second by second, for ten seconds
    for (int second = 0; second < 10; ++second) {
        // Each second, the retries due are counted before the clock moves.
        tries += int(pendingPerformRequests(connection.get(), "setConnectedChannel"));
        clock.advance(1.0);
        drainMainQueue();
    }
    EXPECT_LE(tries, 1) << "the device that went with its daemon is tried every second";

    testing::FakeUSBDaemon back(path);
    back.addDevice(3, phone);                 // it would connect the phone if asked
    // Advancing by the hub's longest retry delay lets it reconnect to the new daemon.
    clock.advance(kUSBHubLongestRetryDelay);  // the hub's own wait, where its folder cannot be watched
    ASSERT_TRUE(waitFor([&] { return back.listenerCount() == 1 && FMUSBHub::isListening(); }));
    for (int second = 0; second < 5; ++second) {
        clock.advance(1.0);
        drainMainQueue();
    }
    // Five seconds pass with no connect request, because the new daemon has not reported the
    // device.
    EXPECT_EQ(back.connectRequests(), 0);
    back.broadcast("Attached", 3);
    ASSERT_TRUE(waitFor([&] { return connection->isConnected(); }));
    EXPECT_EQ(back.connectRequests(), 1);
}

TEST(MirrorVersions, ComparedComponentByComponentAsIntegers) {
    const std::vector<std::tuple<std::optional<std::string>, std::string, bool>> table = {
        {"24", "24", true}, {"24.0", "24", true},   {"24.0.1", "24", true},     {"23.9", "24", false},
        {"9", "24", false}, {"100", "24", true},    {"24", "24.0.1", false},    {"", "0", true},
        {"x", "1", false},  {"24beta", "24", true}, {std::nullopt, "1", false},
    };
    for (const auto& [a, b, expected] : table)
        EXPECT_EQ(firstVersionStringGreaterThanOrEqual(a, b), expected) << (a ? *a : "nil") << " >= " << b;

    const std::vector<std::pair<std::string, std::string>> names = {
        {"Doc.fmd", "Doc"}, {"archive.tar.gz", "archive.tar"}, {".hidden", ".hidden"}, {"plain", "plain"}};
    for (const auto& [title, name] : names) EXPECT_EQ(mirrorDocumentName(title), name);
}

}  // namespace
}  // namespace fm
