// Our client against Debian's real usbmuxd. The test starts the daemon itself, in a mount namespace of its own
// whose /run is a folder of the test, so the daemon's socket (/var/run/usbmuxd inside) is the test's own and a
// daemon already running on the machine is left alone. Where the daemon cannot run, the test is skipped with the
// reason.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "mirror/FMUSBHub.h"
#include "mirror/mirror_peers.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Files.h"

extern char** environ;

namespace fm {
namespace {

class RealUSBMuxDaemon {
public:
    // Starts the daemon at once, or with `startNow` false once start() is called.
    explicit RealUSBMuxDaemon(bool startNow = true) {
        if (::access("/usr/sbin/usbmuxd", X_OK) != 0) {
            reason_ = "usbmuxd is not installed (scripts/packages.txt lists it)";
            return;
        }
        if (::geteuid() != 0) {
            reason_ = "usbmuxd and its mount namespace need root";
            return;
        }
        // The daemon's /run, where its socket is: short enough for the socket's path under any TMPDIR, and a
        // folder of this daemon's own, as the socket of a daemon that ended stays behind and would answer
        // "refused" to the next daemon's client.
        std::string templ = sockets_.path() + "/usbmuxd-XXXXXX";
        if (!::mkdtemp(templ.data())) {
            reason_ = "no folder for the daemon's /run: " + std::string(std::strerror(errno));
            return;
        }
        dir_ = templ;
        ::chmod(dir_.c_str(), 0755);
        if (startNow) start();
    }
    ~RealUSBMuxDaemon() {
        stop();
        if (!dir_.empty()) files::removeItem(dir_);
    }

    // Starts the daemon and waits until its socket answers; false (with the reason) when it could not start.
    bool start() {
        const std::string script = "mount --bind \"$0\" /run && exec /usr/sbin/usbmuxd -f -n -v 2>\"$0/log\"";
        std::vector<std::string> argv = {"unshare", "--mount", "sh", "-c", script, dir_};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, "unshare", nullptr, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
            reason_ = "unshare could not be run";
            return false;
        }
        // The daemon is another process: look for its socket until it answers or the process ends.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                reason_ = "usbmuxd could not start here (exit status " + std::to_string(WEXITSTATUS(status)) +
                          "): " + log();
                return false;
            }
            if (answers()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        reason_ = "usbmuxd did not open its socket within 30 s: " + log();
        return false;
    }
    // Ends the daemon (SIGTERM) and waits for it.
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

    // Empty when the daemon can run.
    const std::string& skipReason() const { return reason_; }
    std::string socketPath() const { return dir_ + "/usbmuxd"; }

private:
    bool answers() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, socketPath().c_str(), sizeof a.sun_path - 1);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    }
    std::string log() const {
        std::ifstream in(dir_ + "/log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    testing::SocketFolder sockets_{testing::mediaFixtureDir()};
    pid_t pid_ = -1;
    std::string dir_;
    std::string reason_;
};

TEST(RealUSBMuxDaemon, AcceptsOurListenAndRefusesAnUnknownDevice) {
    RealUSBMuxDaemon daemon;
    if (!daemon.skipReason().empty()) GTEST_SKIP() << daemon.skipReason();
    FMUSBHub::reset();
    FMUSBHub::setSocketPath(daemon.socketPath());

    std::shared_ptr<StreamChannel> channel = openIOChannel(nullptr);
    ASSERT_TRUE(channel);
    std::optional<Error> sendError;
    bool sent = false;
    send_usbmux_packet(create_usbhub_packet("Listen", {}), channel, [&](const std::optional<Error>& e) {
        sent = true;
        sendError = e;
    });
    bool replied = false;
    read_usbmux_packet(channel, [&](const std::optional<Error>& e, const Value& reply, uint32_t tag) {
        replied = true;
        ASSERT_FALSE(e) << e->message();
        EXPECT_EQ(tag, kUSBMuxClientTag);
        EXPECT_EQ(reply["MessageType"].asString(), "Result");
        EXPECT_FALSE(errorFromPlistResponse(reply)) << reply.description();
    });
    ASSERT_TRUE(testing::waitFor([&] { return sent && replied; }));
    EXPECT_FALSE(sendError);
    channel->close(false);

    // The hub's own listening connection stays open.
    FMUSBHub::startPostingUSBNotifications();
    drainMainQueue();
    EXPECT_TRUE(FMUSBHub::isListening());

    bool started = false;
    std::optional<Error> startError;
    FMUSBHub::connectToDevice(
        Value(4242), 8036,
        [&](const std::optional<Error>& e, std::shared_ptr<StreamChannel> stream) {
            started = true;
            startError = e;
            EXPECT_FALSE(stream);
        },
        nullptr);
    ASSERT_TRUE(testing::waitFor([&] { return started; }));
    ASSERT_TRUE(startError);
    EXPECT_EQ(startError->domain, kFMUSBHubErrorDomain);
    EXPECT_EQ(startError->code, 2);
    EXPECT_EQ(startError->description, "unknown device");

    FMUSBHub::reset();
    FMUSBHub::setSocketPath(kDefaultUSBMuxSocketPath);
    drainMainQueue();
}

// The hub started before the daemon finds it as it starts, with nothing scheduled meanwhile, and again after the
// daemon ended and started anew.
TEST(RealUSBMuxDaemon, IsFoundWhenItStartsLateAndAfterARestart) {
    RealUSBMuxDaemon daemon(false);
    if (!daemon.skipReason().empty()) GTEST_SKIP() << daemon.skipReason();
    FMUSBHub::reset();
    FMUSBHub::setSocketPath(daemon.socketPath());
    FMUSBHub::startPostingUSBNotifications();
    drainMainQueue();
    EXPECT_FALSE(FMUSBHub::isListening());
    EXPECT_FALSE(RunLoop::nextDeadline(RunLoopMode::Default)) << "a try is scheduled while there is no socket";

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        if (!daemon.start()) GTEST_SKIP() << daemon.skipReason();
        ASSERT_TRUE(testing::waitFor([] { return FMUSBHub::isListening(); }));
        daemon.stop();
        ASSERT_TRUE(testing::waitFor([] { return !FMUSBHub::isListening(); }));
    }

    FMUSBHub::reset();
    FMUSBHub::setSocketPath(kDefaultUSBMuxSocketPath);
    drainMainQueue();
}

}  // namespace
}  // namespace fm
