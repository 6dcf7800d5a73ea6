// Desktop integration: the shipped and the installed desktop entries pass desktop-file-validate; in a temporary
// XDG data home, gio sees *.fmd as our type and the entry as the handler of both types; a second process hands
// its arguments to the first; without a display the program says how to run it and exits 1.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/foundation/Files.h"
#include "platform/foundation/Text.h"
#include "shell/DesktopIntegration.h"
#include "shell/SingleInstance.h"
#include "sidebar/sidebar_test_support.h"
#include "support/shell_quote.h"

using namespace fm;
using namespace fm::testing;

namespace {

// Runs the helper with the environment changed as given (empty value: removed) and answers its exit code and
// standard error.
std::pair<int, std::string> runHelper(const QStringList& arguments, const std::map<QString, QString>& environment) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto& [name, value] : environment) {
        if (value.isEmpty())
            env.remove(name);
        else
            env.insert(name, value);
    }
    process.setProcessEnvironment(env);
    process.start(SHELL_TEST_HELPER, arguments);
    process.waitForFinished(60000);
    return {process.exitCode(), process.readAllStandardError().toStdString()};
}

TEST(DesktopIntegration, EntriesValidateAndGioSeesTheTypes) {
    const std::string shipped = FABLEMARK_SOURCE_DIR "/resources/fablemark.desktop";
    EXPECT_EQ(commandOutput("desktop-file-validate " + shellQuoted(shipped) + " 2>&1; echo rc=$?"), "rc=0");
    EXPECT_EQ(files::readTextFile(shipped), desktopEntryTemplate());

    const std::string home = files::createUniqueTemporaryDirectory();
    const std::string data = home + "/data", config = home + "/config";
    const std::string savedData = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
    const std::string savedConfig = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    files::createDirectory(config);
    std::ofstream(config + "/mimeapps.list") << "[Default Applications]\ntext/plain=editor.desktop;\n";

    // A path with a space or a percent sign must stay one argument of the Exec line, the sign doubled (gio ignores
    // entries whose program is missing).
    const auto execLine = [](const std::string& path) {
        std::string line = "Exec=\"";
        for (char c : path) line += c == '%' ? std::string("%%") : std::string(1, c);
        return line + "\" %U";
    };
    const std::string program = home + "/Fablemark 100% Apps/fablemark";
    files::createDirectory(home + "/Fablemark 100% Apps");
    ASSERT_EQ(::symlink("/bin/true", program.c_str()), 0);
    const auto result = installDesktopFiles(program);
    EXPECT_TRUE(result.ok) << result.report;
    EXPECT_EQ(commandOutput("desktop-file-validate " + shellQuoted(result.desktopFile) + " 2>&1; echo rc=$?"), "rc=0");
    EXPECT_NE(files::readTextFile(result.desktopFile)->find(execLine(program)), std::string::npos);
    // The command installs again for its own executable, adding no second default and keeping the user's others.
    const auto [code, errors] = runHelper({"install-desktop-files"},
                                          {{"XDG_DATA_HOME", QString::fromStdString(data)},
                                           {"XDG_CONFIG_HOME", QString::fromStdString(config)}});
    EXPECT_EQ(code, 0) << errors;
    const std::string helper = SHELL_TEST_HELPER;
    const bool plainHelper = helper.find_first_not_of(
                                 "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+") ==
                             std::string::npos;
    EXPECT_NE(files::readTextFile(result.desktopFile)->find(plainHelper ? "Exec=" + helper + " %U" : execLine(helper)),
              std::string::npos);
    EXPECT_EQ(files::readTextFile(config + "/mimeapps.list"),
              "[Default Applications]\ntext/plain=editor.desktop;\napplication/x-fablemark=fablemark.desktop;\n"
              "x-scheme-handler/fablemark=fablemark.desktop;\n");

    const std::string document = home + "/Demo.fmd";
    std::ofstream(document) << "bplist00";
    const std::string env = "env XDG_DATA_HOME=" + shellQuoted(data) + " XDG_CONFIG_HOME=" + shellQuoted(config) +
                            " XDG_DATA_DIRS=/usr/share GIO_USE_VFS=local ";
    EXPECT_EQ(commandOutput(env + "gio info -a standard::content-type " + shellQuoted(document) +
                            " 2>&1 | grep content-type"),
              "  standard::content-type: application/x-fablemark");
    for (const char* type : {kFablemarkSchemeType, kFablemarkMimeType}) {
        const std::string mime = commandOutput(env + "gio mime " + type + " 2>&1");
        EXPECT_NE(mime.find("Default application for “" + std::string(type) + "”: fablemark.desktop"),
                  std::string::npos)
            << mime;
    }
    setenv("XDG_DATA_HOME", savedData.c_str(), 1);
    setenv("XDG_CONFIG_HOME", savedConfig.c_str(), 1);
    files::removeItem(home);
}

TEST(DesktopIntegration, WithoutADisplayTheProgramSaysHowToRunIt) {
    const auto [code, message] = runHelper({"display-check"},
                                           {{"QT_QPA_PLATFORM", ""}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    EXPECT_EQ(code, 1);
    EXPECT_NE(message.find("no display"), std::string::npos) << message;
    EXPECT_NE(message.find("xvfb-run -a scripts/run"), std::string::npos) << message;
    for (const auto& [name, value] :
         std::map<QString, QString>{{"QT_QPA_PLATFORM", "offscreen"}, {"WAYLAND_DISPLAY", "wayland-0"}}) {
        std::map<QString, QString> env{{"QT_QPA_PLATFORM", ""}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
        env[name] = value;
        EXPECT_EQ(runHelper({"display-check"}, env).first, 0) << name.toStdString();
    }
}

// An X display of the test's own, at the abstract socket of a display number nobody uses: it answers each
// connection's setup with `answer`, or never (none). Made without an answer and stopped at once, it leaves a display
// number with nothing there.
class TestDisplay {
public:
    explicit TestDisplay(std::optional<std::vector<uint8_t>> answer) : answer_(std::move(answer)) {
        for (number_ = 4000 + int(::getpid() % 2000); number_ < 9000; ++number_) {
            const std::string path = "/tmp/.X11-unix/X" + std::to_string(number_);
            if (files::fileExists(path)) continue;
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path + 1, path.data(), path.size());  // abstract: a zero byte first
            listening_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::bind(listening_, reinterpret_cast<sockaddr*>(&address),
                       socklen_t(offsetof(sockaddr_un, sun_path) + 1 + path.size())) == 0 &&
                ::listen(listening_, 8) == 0)
                break;
            ::close(listening_);
            listening_ = -1;
        }
        EXPECT_GE(listening_, 0);
        EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~TestDisplay() { stop(); }
    std::string name() const { return ":" + std::to_string(number_); }
    void stop() {
        if (!thread_.joinable()) return;
        (void)!::write(stop_[1], "x", 1);
        thread_.join();
        for (int fd : {listening_, stop_[0], stop_[1]}) ::close(fd);
        for (int fd : held_) ::close(fd);
    }

    // The server's setup replies: accepted (one screen, screen 0), or refused for `reason`.
    static std::vector<uint8_t> accepted() {
        std::vector<uint8_t> reply = {1, 0, 11, 0, 0, 0, 18, 0};  // success, version 11.0, 18 words follow
        reply.resize(8 + 32 + 40, 0);  // release, resource ids, no vendor, no formats; one screen of no depths
        reply[8 + 8] = 0xFF;           // the resource id mask (bytes 8..11 of the data): ids to make
        reply[8 + 20] = 1;             // one screen
        reply[8 + 32 + 1] = 0x01;      // its root window (0x100)
        return reply;
    }
    static std::vector<uint8_t> refused(const std::string& reason) {
        std::vector<uint8_t> reply = {0, uint8_t(reason.size()), 11, 0, 0, 0, uint8_t((reason.size() + 3) / 4), 0};
        reply.insert(reply.end(), reason.begin(), reason.end());
        reply.resize(8 + (reason.size() + 3) / 4 * 4, 0);
        return reply;
    }

private:
    void serve() {
        for (;;) {
            pollfd fds[2] = {{listening_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            const int client = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            held_.push_back(client);  // (never answered: held open until the display stops)
            if (!answer_) continue;
            char request[512];
            if (::read(client, request, sizeof request) <= 0) continue;  // the client's setup request
            (void)!::write(client, answer_->data(), answer_->size());
        }
    }

    std::optional<std::vector<uint8_t>> answer_;
    int number_ = 0;
    int listening_ = -1;
    int stop_[2] = {-1, -1};
    std::vector<int> held_;
    std::thread thread_;
};

// A display that does not take the connection is named, with the reason, and the program ends with status 1 (Qt
// would advise reinstalling the program, or wait without end for a display that never answers); one that does
// lets the program go on. The check waits a second here for the display that never answers.
TEST(DesktopIntegration, ADisplayThatDoesNotTakeTheConnectionIsNamedWithTheReason) {
    TestDisplay answering(TestDisplay::accepted());
    TestDisplay full(TestDisplay::refused("Maximum number of clients reached"));
    TestDisplay silent(std::nullopt);
    TestDisplay gone(std::nullopt);  // (a number none of the others took)
    gone.stop();
    // (The display that never answers is given a second; the others, all the time a busy machine may take.)
    const struct {
        std::string display;
        QString patience;
        int code;
        std::string reason;
    } cases[] = {
        {answering.name(), "30", 0, ""},
        {answering.name() + ".0", "30", 0, ""},
        {answering.name() + ".7", "30", 1, "the X server there has no screen 7, only screen 0"},
        {gone.name(), "30", 1, "no X server is running there"},
        {full.name(), "30", 1, "it refused the connection: Maximum number of clients reached"},
        {silent.name(), "1", 1, "it did not answer within 1 seconds"},
        {"no display here", "30", 1, "that is not the name of a display"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        for (const QString platform : {"", "xcb"}) {
            const auto [code, message] = runHelper({"display-check", c.patience},
                                                   {{"QT_QPA_PLATFORM", platform},
                                                    {"XDG_SESSION_TYPE", "x11"},
                                                    {"DISPLAY", QString::fromStdString(c.display)}});
            EXPECT_EQ(code, c.code) << message;
            if (c.code == 0) continue;
            EXPECT_EQ(message, "fablemark: could not connect to the X display \"" + c.display +
                                   "\" (DISPLAY): " + c.reason + ".\n");
        }
    }
    // Qt connects elsewhere: the X display is not asked.
    const QString nobody = QString::fromStdString(gone.name());
    EXPECT_EQ(runHelper({"display-check", "1"}, {{"QT_QPA_PLATFORM", "offscreen"}, {"DISPLAY", nobody}}).first, 0);
    EXPECT_EQ(runHelper({"display-check", "1"},
                        {{"QT_QPA_PLATFORM", ""}, {"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", nobody}})
                  .first,
              0);
}

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        folder = files::createUniqueTemporaryDirectory() + "/instance";
    }
    void TearDown() override {
        files::removeItem(files::deletingLastPathComponent(folder));
        removeStandIn(folder);
    }
    // The short stand-in of a folder whose socket paths are too long (under a long TMPDIR), which lives in /tmp.
    static void removeStandIn(const std::string& folder) {
        files::removeItem(files::localSocketFolder(folder, files::kMaxLocalSocketPathLength));
    }
    // Runs Qt's event loop until `done` (the local server's connections are Qt events).
    static bool processEventsUntil(const std::function<bool()>& done) {
        QTimer tick;  // wakes the loop now and then, so that the deadline is seen
        tick.start(100);
        QElapsedTimer clock;
        clock.start();
        while (!done() && clock.elapsed() < 60000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        return done();
    }
    std::string folder;
};

TEST_F(SingleInstanceTest, ASecondProcessForwardsItsArguments) {
    // No instance yet: the helper finds none.
    EXPECT_EQ(runHelper({"forward", QString::fromStdString(folder), "x"}, {}).first, 3);

    SingleInstance first(folder);
    std::vector<std::vector<std::string>> received;
    first.setArgumentsHandler([&](const std::vector<std::string>& arguments) { received.push_back(arguments); });
    ASSERT_TRUE(first.listen());
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_FALSE(SingleInstance(folder).listen());  // one listener

    QProcess second;
    second.setWorkingDirectory("/tmp");
    second.start(SHELL_TEST_HELPER, {"forward", QString::fromStdString(folder), "fablemark://oauth?code=1&state=2",
                                     "Some Doc.fmd", "--flag"});
    ASSERT_TRUE(processEventsUntil([&] { return second.state() == QProcess::NotRunning; }));
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0],
              (std::vector<std::string>{"fablemark://oauth?code=1&state=2", "/tmp/Some Doc.fmd", "--flag"}));
}

TEST_F(SingleInstanceTest, ALaunchHandsItsArgumentsOverOnceHoweverLongTheRunningOneTakes) {
    // The running instance's main thread is busy (a large picture drawn on a loaded machine) for the later launch's
    // whole patience, which then gives up; the message still reaches the running instance, once: sent again, its
    // document would open twice, or its alerts would stack up.
    SingleInstance first(folder);
    std::vector<std::vector<std::string>> received;
    first.setArgumentsHandler([&](const std::vector<std::string>& arguments) { received.push_back(arguments); });
    ASSERT_TRUE(first.listen());
    QProcess later;
    later.start(SHELL_TEST_HELPER, {"hand-over", QString::fromStdString(folder), "6000", "--once"});
    ASSERT_TRUE(later.waitForFinished(120000));  // blocks this thread: the running instance reads nothing meanwhile
    EXPECT_EQ(later.exitCode(), 5) << later.readAllStandardError().toStdString();
    // A launch after it: once both are taken, whatever the later launch sent is read too (it was all waiting when
    // the loop first looked at the connections).
    QProcess marker;
    marker.start(SHELL_TEST_HELPER, {"forward", QString::fromStdString(folder), "--marker"});
    const std::vector<std::string> once{"--once"}, mark{"--marker"};
    const auto taken = [&](const std::vector<std::string>& message) {
        return std::count(received.begin(), received.end(), message);
    };
    ASSERT_TRUE(processEventsUntil(
        [&] { return taken(once) > 0 && taken(mark) > 0 && marker.state() == QProcess::NotRunning; }));
    EXPECT_EQ(marker.exitCode(), 0);
    EXPECT_EQ(taken(once), 1);
    EXPECT_EQ(received.size(), 2u);
}

TEST_F(SingleInstanceTest, AHandlerRunningANestedLoopOutlivesTheConnection) {
    // The running instance's handler shows an alert (a nested loop) during which the sender hangs up and its
    // connection is deleted. Freed memory is scribbled over (no per-thread cache keeps it clean), so code that
    // goes on with the deleted socket afterwards crashes.
    QProcess first;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("MALLOC_PERTURB_", "165");
    environment.insert("GLIBC_TUNABLES", "glibc.malloc.tcache_count=0");
    first.setProcessEnvironment(environment);
    first.start(SHELL_TEST_HELPER, {"alert", QString::fromStdString(folder), "3"});
    ASSERT_TRUE(first.waitForReadyRead(60000));
    ASSERT_EQ(first.readLine().trimmed(), "listening");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(runHelper({"forward", QString::fromStdString(folder), "/nowhere/x.fmd"}, {}).first, 0);
    ASSERT_TRUE(first.waitForFinished(60000));
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit) << "the running instance crashed";
    EXPECT_EQ(first.exitCode(), 0);
}

TEST_F(SingleInstanceTest, LaunchesAtOnceFindOneListenerAndItsHandlerGetsEveryRequest) {
    // Four launches at once: one listens, the other three hand their arguments to it.
    std::vector<std::unique_ptr<QProcess>> launches;
    for (int i = 0; i < 4; ++i) {
        launches.push_back(std::make_unique<QProcess>());
        launches.back()->start(SHELL_TEST_HELPER,
                               {"start", QString::fromStdString(folder), "3", QString("--n%1").arg(i)});
    }
    ASSERT_TRUE(processEventsUntil([&] {
        return std::all_of(launches.begin(), launches.end(),
                           [](const auto& p) { return p->state() == QProcess::NotRunning; });
    }));
    int listeners = 0;
    for (const auto& launch : launches) {
        EXPECT_EQ(launch->exitCode(), 0) << launch->readAllStandardError().toStdString();
        const QStringList lines = QString(launch->readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        if (lines.value(0) != "listening") continue;
        ++listeners;
        EXPECT_EQ(lines.size(), 4) << lines.join('|').toStdString();
    }
    EXPECT_EQ(listeners, 1);

    // A request taken before the program has set its handler (it is still starting) waits for it.
    SingleInstance first(folder);
    ASSERT_TRUE(first.listen());
    QProcess second;
    second.start(SHELL_TEST_HELPER, {"forward", QString::fromStdString(folder), "--early"});
    ASSERT_TRUE(processEventsUntil([&] { return second.state() == QProcess::NotRunning; }));
    EXPECT_EQ(second.exitCode(), 0);
    std::vector<std::vector<std::string>> received;
    first.setArgumentsHandler([&](const std::vector<std::string>& arguments) { received.push_back(arguments); });
    ASSERT_TRUE(processEventsUntil([&] { return !received.empty(); }));
    EXPECT_EQ(received, std::vector<std::vector<std::string>>{{"--early"}});
}

TEST_F(SingleInstanceTest, StaleSocketsAreReplacedAndUnsafeFoldersRefused) {
    // A socket left by a crashed instance: bound, then closed without removing the file.
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    SingleInstance instance(folder);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", instance.socketPath().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    EXPECT_TRUE(instance.listen());
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);  // tightened

    // A symbolic link in the folder's place is never followed.
    const std::string link = folder + "-link";
    ASSERT_EQ(::symlink(folder.c_str(), link.c_str()), 0);
    EXPECT_FALSE(SingleInstance(link).forwardToRunningInstance({"x"}));
    EXPECT_FALSE(SingleInstance(link).listen());
    ::unlink(link.c_str());
}

TEST_F(SingleInstanceTest, AFolderTooLongForASocketPathHasAShortPrivateStandIn) {
    // However long the folder's path (a long TMPDIR), the socket's path fits a socket address: it is in a short
    // stand-in in /tmp, private to the user, where every launch finds it, and which goes with the last instance.
    const std::string deep = folder + "/" + std::string(100, 'd') + "/instance";
    ASSERT_TRUE(files::createDirectory(files::deletingLastPathComponent(deep)));
    SingleInstance first(deep);
    std::vector<std::vector<std::string>> received;
    first.setArgumentsHandler([&](const std::vector<std::string>& arguments) { received.push_back(arguments); });
    ASSERT_TRUE(first.listen());
    const std::string path = first.socketPath();
    EXPECT_LE(path.size(), files::kMaxLocalSocketPathLength);
    EXPECT_EQ(path.rfind("/tmp/fablemark-" + std::to_string(getuid()) + "-", 0), 0u) << path;
    struct stat info {};
    ASSERT_EQ(::lstat(files::deletingLastPathComponent(path).c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, getuid());
    EXPECT_FALSE(SingleInstance(deep).listen());  // one listener
    QProcess second;
    second.start(SHELL_TEST_HELPER, {"forward", QString::fromStdString(deep), "--deep"});
    ASSERT_TRUE(processEventsUntil([&] { return second.state() == QProcess::NotRunning && !received.empty(); }));
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    EXPECT_EQ(received, std::vector<std::vector<std::string>>{{"--deep"}});
    first.close();  // the last instance in the stand-in removes it
    EXPECT_FALSE(files::fileExists(files::deletingLastPathComponent(path)));

    // A stand-in name that is not the user's private folder (anyone can make names in /tmp) is never used.
    const std::string other = deep + "-other";
    const std::string taken = "/tmp/fablemark-" + std::to_string(getuid()) + "-" + shortHash(other);
    ASSERT_EQ(::symlink(files::deletingLastPathComponent(deep).c_str(), taken.c_str()), 0);
    EXPECT_FALSE(SingleInstance(other).forwardToRunningInstance({"x"}));
    EXPECT_FALSE(SingleInstance(other).listen());
    ::unlink(taken.c_str());
}

TEST_F(SingleInstanceTest, LaunchesOnAnotherDisplayStartTheirOwnInstance) {
    // Two displays: a launch on each listens; a later launch hands its arguments to the one on its own display,
    // however that display is written.
    auto launch = [&](QProcess& process, const QString& display, const QString& argument) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("QT_QPA_PLATFORM");
        env.remove("WAYLAND_DISPLAY");
        env.insert("DISPLAY", display);
        process.setProcessEnvironment(env);
        process.start(SHELL_TEST_HELPER, {"start", QString::fromStdString(folder), "2", argument});
    };
    QProcess first, second;
    launch(first, ":91", "--first");
    ASSERT_TRUE(first.waitForReadyRead(60000));
    EXPECT_EQ(first.readLine().trimmed(), "listening");
    launch(second, ":92", "--second");
    ASSERT_TRUE(second.waitForReadyRead(60000)) << "the launch on the second display did not stay";
    EXPECT_EQ(second.readLine().trimmed(), "listening");
    const struct {
        const char* display;
        const char* argument;
    } later[] = {{":91.0", "--a"}, {"unix:92", "--b"}, {":91.1", "--c"}, {":92", "--d"}};
    for (const auto& l : later) {
        QProcess process;
        launch(process, l.display, l.argument);
        ASSERT_TRUE(process.waitForFinished(60000));
        EXPECT_EQ(process.exitCode(), 0) << l.display;
    }
    ASSERT_TRUE(first.waitForFinished(60000));
    ASSERT_TRUE(second.waitForFinished(60000));
    EXPECT_EQ(QString(first.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts), QStringList({"--a", "--c"}));
    EXPECT_EQ(QString(second.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts), QStringList({"--b", "--d"}));
}

TEST(SingleInstanceKey, IsTheDisplayTheWindowsShowOn) {
    const struct {
        const char* platform;
        const char* display;
        const char* wayland;
        const char* key;
    } cases[] = {
        {"xcb", ":0", "", "x11-0"},
        {"xcb", ":0.1", "", "x11-0"},
        {"xcb", "unix:0", "wayland-0", "x11-0"},
        {"xcb", "localhost:10.0", "", "x11-localhost-10"},
        {"wayland", ":0", "wayland-1", "wayland-wayland-1"},
        {"wayland;xcb", ":0", "wayland-1", "wayland-wayland-1"},
        {"", ":1", "", "x11-1"},  // no platform named: the one the display variables give
        {"", ":1", "wayland-0", "wayland-wayland-0"},
        {"offscreen", ":1", "", "offscreen"},
        {"xcb", "h/../../x:3", "", "x11-h_.._.._x-3"},  // never a path
    };
    for (const auto& c : cases)
        EXPECT_EQ(SingleInstance::displayKeyFor(c.platform, c.display, c.wayland), c.key) << c.platform << c.display;
    const std::string longKey = SingleInstance::displayKeyFor("wayland", "", std::string(300, 'w'));
    EXPECT_EQ(longKey.size(), 24u);
    EXPECT_NE(longKey, SingleInstance::displayKeyFor("wayland", "", std::string(301, 'w')));
}

TEST(SingleInstanceMessage, MalformedMessagesAreRefused) {
    const auto good = SingleInstance::encodeArguments({"a", "", "ü"});
    EXPECT_EQ(SingleInstance::decodeArguments(good.data(), good.size()), (std::vector<std::string>{"a", "", "ü"}));
    std::vector<char> unterminated(good.begin(), good.end() - 1);
    unterminated.push_back('x');
    auto shortLength = good;
    shortLength[0] = 1;
    const std::vector<char> huge = {0, 0, 0, 0x7f, 'a', '\0'};
    for (const auto& bad : {unterminated, shortLength, huge, std::vector<char>{1, 0}})
        EXPECT_FALSE(SingleInstance::decodeArguments(bad.data(), bad.size()));
    const auto none = SingleInstance::encodeArguments({});
    EXPECT_EQ(SingleInstance::decodeArguments(none.data(), none.size()), std::vector<std::string>{});
}

}  // namespace
