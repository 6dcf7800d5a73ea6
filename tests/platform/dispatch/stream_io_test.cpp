// Stream channels and read sources on the main loop, over socket pairs.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/StreamIO.h"

namespace fm {
namespace {

// Socket pair whose `ours` end goes to the code under test and is never closed here; the
// destructor closes only `theirs`, leaving `ours` to the channel's cleanup or the source's cancel
// handler.
struct Pair {
    int ours = -1, theirs = -1;
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ours = fds[0];
        theirs = fds[1];
    }
    ~Pair() {
        if (theirs >= 0) ::close(theirs);
    }
    // A short write fails the test at once through ASSERT_EQ.
    void send(const std::string& s) const { ASSERT_EQ(::write(theirs, s.data(), s.size()), ssize_t(s.size())); }
};

TEST(StreamChannel, ReadsExactlyWhatWasAskedInOrderAndThenTheEnd) {
    Pair pair;
    std::vector<std::string> log;
    bool cleaned = false;
    // The cleanup handler gets an error code; the log later shows 0 for it after a close(false).
    auto channel = StreamChannel::make(pair.ours, [&](int error) {
        log.push_back("cleanup " + std::to_string(error));
        cleaned = true;
    });
    ASSERT_TRUE(channel);
    auto reader = [&](const std::string& name) {
        return [&log, name](bool done, const uint8_t* bytes, size_t length, int error) {
            log.push_back(name + (done ? " done " : " part ") +
                          std::string(reinterpret_cast<const char*>(bytes), length) +
                          (error ? " error " + std::to_string(error) : ""));
        };
    };
    // Reads queue in order: with 'ab' and then 'cdefgh' sent, a gets 'ab' and then 'c', b gets
    // 'defg', c (length 0) completes empty, d gets 'h' and then ends at the shutdown with 2 of its
    // 5 bytes.
    channel->read(3, reader("a"));
    channel->read(4, reader("b"));
    channel->read(0, reader("c"));
    channel->read(5, reader("d"));
    EXPECT_TRUE(log.empty());  // never inside the call
    pair.send("ab");
    ASSERT_TRUE(RunLoop::runUntil([&] { return log.size() == 1; }, 10));
    pair.send("cdefgh");
    ::shutdown(pair.theirs, SHUT_WR);
    ASSERT_TRUE(RunLoop::runUntil([&] { return log.size() == 6; }, 10));
    EXPECT_EQ(log,
              (std::vector<std::string>{"a part ab", "a done c", "b done defg", "c done ", "d part h", "d done "}));

    // Writes complete once each; after close(false) the queued ones are cancelled, then the cleanup runs.
    std::vector<int> written;
    channel->write({'x', 'y'}, [&](int error) { written.push_back(error); });
    ASSERT_TRUE(RunLoop::runUntil([&] { return written.size() == 1; }, 10));
    channel->read(1, reader("e"));
    channel->write({'z'}, [&](int error) { written.push_back(error); });
    // Cancels the queued read 'e' and write 'z' with ECANCELED; the read queued after the close is
    // told ECANCELED as well, after the cleanup.
    channel->close(false);
    channel->read(1, reader("late"));
    channel.reset();  // the channel keeps itself until its cleanup
    ASSERT_TRUE(RunLoop::runUntil([&] { return cleaned; }, 10));
    drainMainQueue();
    EXPECT_EQ(written, (std::vector<int>{0, ECANCELED}));
    EXPECT_EQ(std::vector<std::string>(log.begin() + 6, log.end()),
              (std::vector<std::string>{"e done  error " + std::to_string(ECANCELED), "cleanup 0",
                                        "late done  error " + std::to_string(ECANCELED)}));
    char c[4];
    EXPECT_EQ(::read(pair.theirs, c, sizeof c), 2);  // "xy", then the end: the descriptor is released
    EXPECT_EQ(::read(pair.theirs, c, sizeof c), 0);
}

TEST(DispatchReadSource, FiresOnlyWhileResumedAndClosesThroughItsCancelHandler) {
    Pair pair;
    int fired = 0;
    bool cancelled = false;
    std::shared_ptr<DispatchReadSource> source;
    source = DispatchReadSource::make(
        pair.ours,
        [&] {
            ++fired;
            char c;
            // Reads one byte so each firing uses up what was sent; a firing with nothing to read
            // fails this check.
            EXPECT_EQ(::recv(pair.ours, &c, 1, MSG_DONTWAIT), 1);  // never called without something to read
        },
        [&] {
            ::close(pair.ours);
            cancelled = true;
        });
    pair.send("a");
    drainMainQueue();
    EXPECT_EQ(fired, 0);  // made suspended
    source->resume();
    ASSERT_TRUE(RunLoop::runUntil([&] { return fired == 1; }, 10));
    // While suspended, the 'b' sent next does not fire the handler; it fires only after resume.
    source->suspend();
    pair.send("b");
    drainMainQueue();
    EXPECT_EQ(fired, 1);
    source->resume();
    ASSERT_TRUE(RunLoop::runUntil([&] { return fired == 2; }, 10));
    // The 'c' sent after cancelling never reaches the handler; the cancel handler closes the
    // descriptor.
    source->cancel();
    EXPECT_TRUE(source->isCancelled());
    pair.send("c");
    ASSERT_TRUE(RunLoop::runUntil([&] { return cancelled; }, 10));
    EXPECT_EQ(fired, 2);
}

}  // namespace
}  // namespace fm
