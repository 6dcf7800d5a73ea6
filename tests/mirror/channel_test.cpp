// FMChannel over TCP on 127.0.0.1 against a peer written here (a plain blocking socket).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <numeric>

#include "mirror/FMChannel.h"
#include "mirror/mirror_peers.h"
#include "platform/dispatch/Dispatch.h"

namespace fm {
namespace {

using testing::concatBytes;
using testing::frameBytes;
using testing::waitFor;

// Delegate that logs every callback as one string, so a test can compare the whole sequence at
// once: "ask type/tag/size" when a header arrives, "frame type length" (or "nil") for a delivered
// payload, and "end domain code" (or "end none") when the channel finishes.
struct Recorder : FMChannelDelegate {
    std::vector<std::string> events;
    std::vector<FMData> payloads;
    std::vector<double> progress;
    // Answers each "ask". Tests replace it; the read cases refuse type 101 and keep every other
    // type.
    std::function<bool(uint32_t type)> accept = [](uint32_t) { return true; };
    // By default it returns an empty handler. A test returns a real one for the types it wants
    // received through that handler instead of through channelDidReceiveFrameOfType.
    std::function<FMChannelIOHandler(uint32_t type)> customFor = [](uint32_t) { return FMChannelIOHandler(); };
    bool ended = false;

    bool channelShouldAcceptFrameOfType(const FMChannelPtr&, uint32_t type, uint32_t tag, uint32_t size) override {
        events.push_back("ask " + std::to_string(type) + "/" + std::to_string(tag) + "/" + std::to_string(size));
        return accept(type);
    }
    void channelDidReceiveFrameOfType(const FMChannelPtr&, uint32_t type, uint32_t, const FMData& payload) override {
        // A frame with no payload is logged as "nil" rather than "0", which the first read case
        // expects.
        events.push_back("frame " + std::to_string(type) + " " + (payload ? std::to_string(payload->size()) : "nil"));
        payloads.push_back(payload);
    }
    void channelIsAtFrameProgress(const FMChannelPtr&, double p) override { progress.push_back(p); }
    FMChannelIOHandler channelCustomIOHandlerForType(const FMChannelPtr&, uint32_t type, uint32_t) override {
        return customFor(type);
    }
    void channelDidEndWithError(const FMChannelPtr&, const std::optional<Error>& error) override {
        ended = true;
        events.push_back("end " + (error ? error->domain + " " + std::to_string(error->code) : std::string("none")));
    }
};

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Binding to port 0 on loopback lets the kernel pick a free port. getsockname then reads
        // that port back for connect() and the refused-port test.
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // The socket listens before any channel exists, so the kernel can finish a channel's
        // handshake into the backlog before accept4 runs.
        ASSERT_EQ(::listen(listener, 4), 0);
        socklen_t len = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    void TearDown() override {
        // The channel is freed before its peer and the listener are closed. The main queue is
        // drained last, so work the channel posted there runs before the next test builds its
        // fixture.
        channel.reset();
        if (peer >= 0) ::close(peer);
        ::close(listener);
        drainMainQueue();
    }

    // Connects the channel to the peer and accepts it.
    void connect() {
        channel = FMChannel::channelWithDelegate(recorder);
        bool called = false;
        std::optional<Error> result;
        channel->connectToPortIPv4Address(port, 0x7F000001, [&](const std::optional<Error>& e, const sockaddr_in& to) {
            called = true;
            result = e;
            EXPECT_EQ(ntohs(to.sin_port), port);
        });
        // isConnected() is already true right after the call, before the peer is accepted and
        // before the callback runs.
        EXPECT_TRUE(channel->isConnected());
        peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(peer, 0);
        // A failed connect leaves its error in result, which the next assertion prints.
        ASSERT_TRUE(waitFor([&] { return called; }));
        ASSERT_FALSE(result) << result->message();
        EXPECT_TRUE(channel->description().ends_with(" (connected)>")) << channel->description();
    }

    void peerSends(const std::vector<uint8_t>& bytes) {
        ASSERT_TRUE(testing::writeAll(peer, bytes.data(), bytes.size()));
    }

    // Reads what the channel wrote until `n` bytes or the end of the stream.
    std::vector<uint8_t> peerReads(size_t n) {
        std::vector<uint8_t> got(n);
        size_t have = 0;
        while (have < n) {
            const ssize_t r = ::read(peer, got.data() + have, n - have);
            // A return of 0 (end of stream) or an error stops the loop early. A caller can ask for
            // more bytes than are sent and learn from the shorter result that the channel closed
            // its side.
            if (r <= 0) break;
            have += size_t(r);
        }
        got.resize(have);
        return got;
    }

    int listener = -1;
    int port = 0;
    int peer = -1;
    // Read cases recreate this, so each case's events start empty.
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    FMChannelPtr channel;
};

// What the peer sends, and what the delegate sees.
struct ReadCase {
    const char* name;
    std::vector<uint8_t> bytes;
    // When true, the peer shuts down its write side after sending, and the channel sees end of
    // stream.
    bool peerCloses;
    // The exact event list. Its length also sets how many events the loop waits for.
    std::vector<std::string> expected;
    // The value isConnected() must have once those events are in.
    bool staysConnected;
};

TEST_F(ChannelTest, ReadsFramesAndEndsOnBadInput) {
    const std::vector<uint8_t> thousand(1000, 0xAB);
    // The first case spells out a 16-byte header: a version word of 1, type 0x64 = 100, then two
    // zero words for tag and size. So the delegate is asked "100/0/0" and gets a nil payload. A
    // header with version 2 ends with a protocol error before any ask. A type 0 frame ends the
    // stream without error, so the type 100 frame after it is never asked about.
    const std::vector<ReadCase> cases = {
        {"type 100 without payload",
         {0, 0, 0, 1, 0, 0, 0, 0x64, 0, 0, 0, 0, 0, 0, 0, 0},
         false,
         {"ask 100/0/0", "frame 100 nil"},
         true},
        {"version 2", frameBytes(100, {1, 2}, 0, 2), false, {"end FMFrameProtocolError 0"}, false},
        {"type 0 ends the stream", concatBytes({frameBytes(0), frameBytes(100)}), false, {"end none"}, false},
        {"payload cut short",
         concatBytes({frameBytes(100, {}, 0, 1, 100), std::vector<uint8_t>(10, 7)}),
         true,
         {"ask 100/0/100", "end NSPOSIXErrorDomain -1616"},
         false},
        {"rejected payload is drained",
         concatBytes({frameBytes(101, thousand, 5), frameBytes(100, {'h', 'i'})}),
         false,
         {"ask 101/5/1000", "ask 100/0/2", "frame 100 2"},
         true},
        {"end between frames", {}, true, {"end NSPOSIXErrorDomain 0"}, false},
    };
    // A declared size of 100 followed by only 10 bytes and then end of stream ends with an error
    // after the ask. A refused 1000-byte payload is skipped, and the next frame still parses. With
    // no bytes at all, a half-close ends with code 0.
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        recorder = std::make_shared<Recorder>();
        recorder->accept = [](uint32_t type) { return type != 101; };
        connect();
        peerSends(c.bytes);
        // The peer half-closes before the wait, so the end-of-stream cases have their end to
        // report.
        if (c.peerCloses) ::shutdown(peer, SHUT_WR);
        // The loop first waits for at least as many events as expected, then drains the main
        // queue. Any extra event that arrives late still shows up in the equality check.
        ASSERT_TRUE(waitFor([&] { return recorder->events.size() >= c.expected.size(); }));
        drainMainQueue();
        EXPECT_EQ(recorder->events, c.expected);
        EXPECT_EQ(channel->isConnected(), c.staysConnected);
        // Only the drained-payload case ends on this event. Its progress list shows that the
        // refused 1000-byte frame reported no progress of its own.
        if (c.expected.back() == "frame 100 2") {
            EXPECT_EQ(*recorder->payloads.back(), (std::vector<uint8_t>{'h', 'i'}));
            // Progress is reported for the accepted frame only.
            EXPECT_EQ(recorder->progress, (std::vector<double>{0.0, 1.0}));
        }
        // This per-case cleanup mirrors TearDown, so the next connect() starts from a fresh
        // channel and a fresh peer.
        channel.reset();
        ::close(peer);
        peer = -1;
        drainMainQueue();
    }
}

TEST_F(ChannelTest, LargePayloadArrivesWholeWithProgressOrThroughACustomHandler) {
    std::vector<uint8_t> payload(300 * 1024);
    // iota on uint8_t wraps every 256 bytes, so chunks joined in the wrong order or at the wrong
    // offset would not compare equal.
    std::iota(payload.begin(), payload.end(), 0);
    // The second frame goes to a custom handler.
    std::vector<uint8_t> viaHandler;
    bool handlerDone = false;
    // Only type 104 gets a handler. Returning {} for 103 leaves that frame to the delegate's frame
    // callback.
    recorder->customFor = [&](uint32_t type) -> FMChannelIOHandler {
        if (type != 104) return {};
        // The handler may be called several times with successive chunks, and they are appended in
        // order. The test waits for the call that passes done = true.
        return [&](bool done, const uint8_t* bytes, size_t length, int error) {
            EXPECT_EQ(error, 0);
            viaHandler.insert(viaHandler.end(), bytes, bytes + length);
            handlerDone = done;
        };
    };
    connect();
    // Two 300 KiB frames can fill the socket buffers, so the blocking write runs on its own thread
    // while this one waits for the handler to finish.
    std::thread writer([&] { peerSends(concatBytes({frameBytes(103, payload), frameBytes(104, payload)})); });
    ASSERT_TRUE(waitFor([&] { return handlerDone; }));
    writer.join();

    ASSERT_EQ(recorder->payloads.size(), 1u);  // the handler took the second frame
    EXPECT_EQ(*recorder->payloads[0], payload);
    EXPECT_EQ(viaHandler, payload);
    // Progress runs from 0 to 1 for each accepted frame, in several steps.
    EXPECT_GE(recorder->progress.size(), 6u);
    EXPECT_EQ(std::count(recorder->progress.begin(), recorder->progress.end(), 0.0), 2);
    EXPECT_EQ(std::count(recorder->progress.begin(), recorder->progress.end(), 1.0), 2);
    EXPECT_EQ(recorder->progress.back(), 1.0);
}

TEST_F(ChannelTest, SendsBigEndianFramesAndCountsThemInFlight) {
    connect();
    std::vector<std::optional<Error>> results;
    channel->sendFrameOfType(103, 7, std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{'a', 'b', 'c'}),
                             [&](const std::optional<Error>& e) { results.push_back(e); });
    channel->sendFrameOfType(100, 0, nullptr, [&](const std::optional<Error>& e) { results.push_back(e); });
    // isTransmitting() is true right after queuing, before either completion has run. It turns
    // false once both completions have run.
    EXPECT_TRUE(channel->isTransmitting());
    ASSERT_TRUE(waitFor([&] { return results.size() == 2; }));
    EXPECT_FALSE(results[0]);
    EXPECT_FALSE(results[1]);
    EXPECT_FALSE(channel->isTransmitting());
    // 35 bytes = (16-byte header + 3 payload bytes) + 16 bytes for the empty frame. The frames
    // must arrive in the order they were queued, with tag 7 on the first.
    EXPECT_EQ(peerReads(35), concatBytes({frameBytes(103, {'a', 'b', 'c'}, 7), frameBytes(100)}));
}

TEST_F(ChannelTest, ClosingFinishesQueuedWritesOnlyWhenAsked) {
    connect();
    // 2 << 20 is 2 MiB, large enough that the frame is still queued when close is called.
    const std::vector<uint8_t> big(2 << 20, 0x5A);
    bool sent = false;
    channel->sendFrameOfType(103, 0, std::make_shared<std::vector<uint8_t>>(big),
                             [&](const std::optional<Error>& e) { sent = !e; });
    // true asks the channel to write what is queued before closing. The connected and transmitting
    // flags drop at once, even though the bytes are still going out.
    channel->closeFinishingQueuedIO(true);
    EXPECT_FALSE(channel->isConnected());
    EXPECT_FALSE(channel->isTransmitting());
    std::vector<uint8_t> got;
    std::atomic<bool> ended{false};
    std::thread reader([&] {
        // The read asks for 32 bytes more than the 16-byte header plus payload, so it ends only at
        // end of stream. The equality check below therefore also proves the channel closed its
        // side after the last byte.
        got = peerReads(big.size() + 32);
        ended = true;
    });
    const bool finished = waitFor([&] { return sent && ended; });
    // On timeout, shutting down the peer makes the blocked reader return so the thread can be
    // joined.
    if (!finished) ::shutdown(peer, SHUT_RDWR);
    reader.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(got, frameBytes(103, big));  // everything, then the end of the stream
}

TEST_F(ChannelTest, SendAfterCloseAndDoubleConnectAreRefused) {
    connect();
    // Connecting a connected channel.
    std::optional<Error> again;
    channel->connectToPortIPv4Address(port, 0x7F000001,
                                      [&](const std::optional<Error>& e, const sockaddr_in&) { again = e; });
    // A second connect on a connected channel fails at once, inside the call, with POSIX code 1.
    ASSERT_TRUE(again);
    EXPECT_EQ(again->domain, errors::kPOSIXDomain);
    EXPECT_EQ(again->code, 1);

    // false drops whatever is queued and closes at once.
    channel->closeFinishingQueuedIO(false);
    std::optional<Error> sendResult;
    channel->sendFrameOfType(100, 0, nullptr, [&](const std::optional<Error>& e) { sendResult = e; });
    // A send after close is refused inside the call with code 1, and nothing is queued.
    ASSERT_TRUE(sendResult);
    EXPECT_EQ(sendResult->code, 1);
    EXPECT_FALSE(channel->isTransmitting());
    // A 1-byte read returns empty, meaning end of stream: the refused frame never reached the
    // peer.
    EXPECT_TRUE(peerReads(1).empty());  // nothing was sent before the end of the stream
    EXPECT_TRUE(channel->description().starts_with("<FMChannel: 0x")) << channel->description();
    EXPECT_TRUE(channel->description().ends_with(" (closed)>")) << channel->description();

    // Connecting twice before the first connect completes.
    auto second = FMChannel::channelWithDelegate(recorder);
    std::vector<std::optional<Error>> results;
    second->connectToPortIPv4Address(port, 0x7F000001,
                                     [&](const std::optional<Error>& e, const sockaddr_in&) { results.push_back(e); });
    second->connectToPortIPv4Address(port, 0x7F000001,
                                     [&](const std::optional<Error>& e, const sockaddr_in&) { results.push_back(e); });
    // While the first connect is still pending, the second one is refused inside the call. Only
    // its error is recorded so far.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]->code, 1);
    const int other = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // The first connect then reports success as the second entry.
    ASSERT_TRUE(waitFor([&] { return results.size() == 2; }));
    EXPECT_FALSE(results[1]);
    ::close(other);
}

// A worker slow to free its block (a busy machine) must not be left holding the channel the main thread let go of:
// its last reference would close the stream off the main thread. Each copy of the callback stands for that slowness:
// one freed off the main thread waits there until the main thread has looked.
TEST_F(ChannelTest, AConnectedChannelLetGoOfDiesOnTheMainThread) {
    // Lets the main thread release a worker that is blocked freeing a callback copy. The main
    // thread sets looked only after it has checked whether the channel is gone.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool looked = false;
    };
    struct SlowToFree {
        std::shared_ptr<Gate> gate;
        ~SlowToFree() {
            // On the main thread the destructor returns at once. Elsewhere it blocks for up to 30
            // seconds until looked is set.
            if (!gate || isMainThread()) return;
            std::unique_lock<std::mutex> lock(gate->mutex);
            gate->changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate->looked; });
        }
    };
    auto gate = std::make_shared<Gate>();
    auto lone = FMChannel::channelWithDelegate(recorder);
    std::weak_ptr<FMChannel> weak = lone;
    bool called = false;
    lone->connectToPortIPv4Address(
        port, 0x7F000001, [&called, slow = SlowToFree{gate}](const std::optional<Error>& e, const sockaddr_in&) {
            EXPECT_FALSE(e);
            called = true;
        });
    peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_TRUE(waitFor([&] { return called; }));
    // After the only reference here is released and the main queue drains, the channel must
    // already be destroyed. A worker blocked in ~SlowToFree while still holding the channel would
    // keep weak alive.
    lone.reset();
    drainMainQueue();
    const bool gone = weak.expired();
    {
        // The gate opens only after the check. Otherwise a blocked worker would let go of the
        // channel too early for the test to notice.
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->looked = true;
    }
    gate->changed.notify_all();
    EXPECT_TRUE(gone) << "a worker still holds the channel";
}

TEST_F(ChannelTest, ConnectToAClosedPortFails) {
    ::close(listener);
    // Putting a fresh, unbound socket in listener keeps TearDown's close valid, while nothing
    // listens on the port, so the connect is refused.
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // the port is free again
    auto lone = FMChannel::channelWithDelegate(recorder);
    std::optional<Error> result;
    bool called = false;
    lone->connectToPortIPv4Address(port, 0x7F000001, [&](const std::optional<Error>& e, const sockaddr_in&) {
        called = true;
        result = e;
    });
    ASSERT_TRUE(waitFor([&] { return called; }));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, ECONNREFUSED);
    EXPECT_FALSE(lone->isConnected());
}

TEST_F(ChannelTest, ListenerHandsOutConnectedChannelsThatReadWhenStarted) {
    std::vector<FMChannelPtr> accepted;
    // Port 0 lets the kernel choose a port. The callback collects each accepted channel in order.
    auto source = FMChannel::listenOnPort(0, [&](const FMChannelPtr& c) { accepted.push_back(c); });
    ASSERT_TRUE(source);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(source->descriptor(), reinterpret_cast<sockaddr*>(&a), &len);
    EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    // Connections are handed out only after resume().
    source->resume();

    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(::connect(clients.back(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ASSERT_TRUE(waitFor([&] { return accepted.size() == 3; }));
    EXPECT_EQ(accepted[0]->state(), FMChannel::State::Connected);
    accepted[0]->setDelegate(recorder);
    const auto frame = frameBytes(100, {'o', 'k'});
    // The frame is written before startReading() and is still delivered after it, so bytes that
    // arrive early wait in the socket.
    ASSERT_TRUE(testing::writeAll(clients[0], frame.data(), frame.size()));
    accepted[0]->startReading();
    ASSERT_TRUE(waitFor([&] { return recorder->payloads.size() == 1; }));
    EXPECT_EQ(*recorder->payloads[0], (std::vector<uint8_t>{'o', 'k'}));

    // Freeing a channel closes it; cancelling the source closes the listening socket.
    accepted.clear();
    char c;
    EXPECT_EQ(::read(clients[0], &c, 1), 0);
    // After cancel and a drain, the listening socket is closed, so a late connect to the same
    // address fails.
    source->cancel();
    drainMainQueue();
    const int late = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_NE(::connect(late, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(late);
    for (int fd : clients) ::close(fd);
}

}  // namespace
}  // namespace fm
