#include "platform/ui/DisplayConnection.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/foundation/JobFailure.h"

namespace fm {

namespace {

// One connection attempt, shared by the caller and the thread that makes it (which may outlive the caller's wait).
struct Attempt {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    bool abandoned = false;                  // the caller stopped waiting: the thread closes what it made
    int error = 0;                           // xcb_connection_has_error's answer
    int screens = 0;                         // answered: how many screens the server has
    xcb_connection_t* connection = nullptr;  // made and answered, for the caller to keep or close
};

// The last check's connection, kept open until the window system has its own (closeDisplayCheckConnection): an X
// server takes a new client tens of milliseconds late when another has just left it.
std::mutex g_keptLock;
xcb_connection_t* g_kept = nullptr;

void keepConnection(xcb_connection_t* connection) {
    xcb_connection_t* previous = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_keptLock);
        previous = g_kept;
        g_kept = connection;
    }
    if (previous) xcb_disconnect(previous);
}

// What libxcb writes to standard error while it connects: the server's own reason when it refuses the connection
// (its setup reply), which libxcb has no other way to give.
class StandardErrorCaught {
public:
    StandardErrorCaught() {
        std::fflush(stderr);
        file_ = ::memfd_create("fablemark-display-check", MFD_CLOEXEC);
        saved_ = file_ >= 0 ? ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0) : -1;
        if (saved_ >= 0 && ::dup2(file_, STDERR_FILENO) < 0) {
            ::close(saved_);
            saved_ = -1;
        }
    }
    ~StandardErrorCaught() { release(); }
    StandardErrorCaught(const StandardErrorCaught&) = delete;
    StandardErrorCaught& operator=(const StandardErrorCaught&) = delete;

    // Standard error as it was; answers what was written meanwhile (its first kilobytes).
    std::string release() {
        std::string text;
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
            char buffer[4096];
            const ssize_t n = ::pread(file_, buffer, sizeof buffer, 0);
            if (n > 0) text.assign(buffer, size_t(n));
        }
        if (file_ >= 0) ::close(file_);
        file_ = -1;
        return text;
    }

private:
    int file_ = -1;
    int saved_ = -1;
};

std::string trimmed(std::string text) {
    const auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\0'; };
    while (!text.empty() && blank(text.back())) text.pop_back();
    size_t start = 0;
    while (start < text.size() && blank(text[start])) ++start;
    return text.substr(start);
}

// For a display of this machine (":N", "unix:N"): why nothing takes a connection at its socket (the abstract one,
// then the one in /tmp/.X11-unix, as libxcb tries them), as the system says; none where something listens there,
// or for a display elsewhere.
std::optional<std::string> localSocketFailure(const std::string& display) {
    std::string rest = display.rfind("unix:", 0) == 0 ? display.substr(4) : display;
    if (rest.size() < 2 || rest[0] != ':') return std::nullopt;
    const std::string number = rest.substr(1, rest.find('.') == std::string::npos ? std::string::npos
                                                                                  : rest.find('.') - 1);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const std::string path = "/tmp/.X11-unix/X" + number;
    int last = 0;
    for (const bool abstract : {true, false}) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const size_t at = abstract ? 1 : 0;  // an abstract name begins with a zero byte
        if (at + path.size() >= sizeof address.sun_path) return std::nullopt;
        std::memcpy(address.sun_path + at, path.data(), path.size());
        const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + at + path.size() + (abstract ? 0 : 1));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return std::nullopt;
        const int error = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 ? 0 : errno;
        ::close(fd);
        if (error == 0 || error == EINPROGRESS) return std::nullopt;  // something takes connections there
        if (error == EAGAIN) return std::string("it is too busy to take another connection");
        last = error;
    }
    if (last == ENOENT || last == ECONNREFUSED) return std::string("no X server is running there");
    return std::string(std::strerror(last));
}

// Why a server with `screens` screens takes no connection to `screen`, naming the screens it has.
std::string missingScreen(int screen, int screens) {
    if (screens == 0) return "the X server there has no screens";
    return "the X server there has no screen " + std::to_string(screen) + ", only " +
           (screens == 1 ? std::string("screen 0") : "screens 0 to " + std::to_string(screens - 1));
}

}  // namespace

std::optional<std::string> xDisplayConnectionFailure(const std::string& display, double patienceSeconds) {
    if (display.empty()) return std::string("no display is named (DISPLAY is empty)");
    auto attempt = std::make_shared<Attempt>();
    StandardErrorCaught caught;
    const auto connect = [attempt, display] {
        xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
        const int error = xcb_connection_has_error(connection);
        int screens = 0;
        if (error != 0) {
            xcb_disconnect(connection);
            connection = nullptr;
        } else {
            screens = xcb_setup_roots_length(xcb_get_setup(connection));
        }
        {
            std::lock_guard<std::mutex> lock(attempt->mutex);
            attempt->error = error;
            attempt->screens = screens;
            attempt->done = true;
            if (!attempt->abandoned) std::swap(attempt->connection, connection);
        }
        if (connection) xcb_disconnect(connection);
        attempt->ended.notify_all();
    };
    // (Where no thread can be started, the attempt is made here, without a limit on its wait.)
    if (runJob("starting the display check", [&connect] { std::thread(connect).detach(); })) connect();
    bool answered = false;
    int error = 0, screens = 0;
    {
        std::unique_lock<std::mutex> lock(attempt->mutex);
        answered = attempt->ended.wait_for(lock, std::chrono::duration<double>(patienceSeconds),
                                           [&attempt] { return attempt->done; });
        error = attempt->error;
        screens = attempt->screens;
        attempt->abandoned = !answered;
        if (attempt->connection) keepConnection(std::exchange(attempt->connection, nullptr));
    }
    const std::string said = trimmed(caught.release());
    if (!answered) {
        char line[96];
        std::snprintf(line, sizeof line, "it did not answer within %g seconds", patienceSeconds);
        return std::string(line);
    }
    switch (error) {
    case 0: {
        // The window system opens the screen the name gives (":0.1": screen 1; none given: screen 0), and refuses a
        // server that does not have it.
        char* host = nullptr;
        int number = 0, screen = 0;
        const bool parsed = xcb_parse_display(display.c_str(), &host, &number, &screen);
        std::free(host);
        if (!parsed || screen < screens) return std::nullopt;
        return missingScreen(screen, screens);
    }
    case XCB_CONN_CLOSED_PARSE_ERR: return std::string("that is not the name of a display");
    case XCB_CONN_CLOSED_INVALID_SCREEN: return std::string("it has no such screen");
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return std::string("there was not enough memory to connect to it");
    default: break;
    }
    if (!said.empty()) return "it refused the connection: " + said;
    if (auto local = localSocketFailure(display)) return local;
    return std::string("the connection to it failed");
}

void closeDisplayCheckConnection() { keepConnection(nullptr); }

bool displayNamed(const std::function<const char*(const char*)>& getenv) {
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = getenv ? getenv(name) : std::getenv(name);
        if (value && value[0] != '\0') return true;
    }
    return false;
}

std::optional<std::string> displayConnectionMessage(const std::string& program,
                                                    const std::function<const char*(const char*)>& getenv,
                                                    double patienceSeconds) {
    auto read = [&](const char* name) {
        const char* value = getenv ? getenv(name) : std::getenv(name);
        return std::string(value ? value : "");
    };
    // Qt's choice of its platform: QT_QPA_PLATFORM's first, else Wayland in a Wayland session, else X.
    const std::string platform = read("QT_QPA_PLATFORM");
    if (!platform.empty() ? platform.rfind("xcb", 0) != 0 : read("XDG_SESSION_TYPE") == "wayland") return std::nullopt;
    const std::string display = read("DISPLAY");
    if (platform.empty() && display.empty()) return std::nullopt;  // (Wayland alone: Qt's choice)
    const auto failure = xDisplayConnectionFailure(display, patienceSeconds);
    if (!failure) return std::nullopt;
    return displayFailureMessage(program, display, *failure);
}

std::string displayFailureMessage(const std::string& program, const std::string& display, const std::string& reason) {
    return program + ": could not connect to the X display \"" + display + "\" (DISPLAY): " + reason + ".\n";
}

void endIfDisplayRefused(const std::string& program, QtMsgType type, const QString& text) {
    static std::atomic<bool> refused{false};  // (Qt's messages may come from any thread)
    if (type == QtWarningMsg && text.startsWith(QLatin1String("could not connect to display"))) refused = true;
    if (type != QtFatalMsg || !refused) return;
    const char* display = std::getenv("DISPLAY");
    const std::string named = display ? display : "";
    const auto message = displayConnectionMessage(program);
    // (An empty DISPLAY names no display: Qt tried X there all the same, another variable naming one.)
    std::fputs(message ? message->c_str()
                       : displayFailureMessage(program, named,
                                               named.empty() ? *xDisplayConnectionFailure(named)
                                                             : "it refused the connection as the windows were set up "
                                                               "(it answers now: start the program again)")
                             .c_str(),
               stderr);
    std::_Exit(1);
}

}  // namespace fm
