#include "shell/SingleInstance.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLocalServer>
#include <QLocalSocket>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/foundation/Files.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/net/URL.h"

namespace fm {

namespace {
constexpr const char* kSocketSuffix = ".sock";
constexpr const char* kLockSuffix = ".lock";
// Held shared while a socket is made in the stand-in folder, exclusively while it is removed.
constexpr const char* kStandInLockName = "stand-in.lock";
// Keys longer than this end in a hash: a socket's whole path must fit the 107 bytes of a socket address, so the
// name takes at most 29 of them.
constexpr size_t kMaxKeyLength = 24;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Letters, digits, "-", "." and "_" as they are; any other byte as "_".
std::string fileNameText(std::string_view text) {
    std::string out;
    for (const char c : text) out += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ? c : '_';
    return out;
}
constexpr char kAcknowledgement = 'k';

bool peerIsThisUser(const QLocalSocket* socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    const int fd = static_cast<int>(socket->socketDescriptor());
    return fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
           credentials.uid == getuid();
}
// Holds a lock file of the folder (flock; `operation` LOCK_EX, LOCK_SH, with LOCK_NB not waiting) while alive: whoever
// holds a key's lock exclusively may probe, replace and bind that key's socket.
class FolderLock {
public:
    explicit FolderLock(const std::string& path, int operation = LOCK_EX) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) return;
        int result;
        while ((result = ::flock(fd_, operation)) != 0 && errno == EINTR) {}
        locked_ = result == 0;
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);  // also releases the lock
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    bool held() const { return locked_; }

private:
    int fd_ = -1;
    bool locked_ = false;
};

}  // namespace

SingleInstance::SingleInstance(std::string folder, std::string key)
    : folder_(folder.empty() ? defaultFolder() : std::move(folder)),
      key_(key.empty() ? displayKey() : std::move(key)) {}

std::string SingleInstance::displayKeyFor(std::string_view platform, std::string_view x11Display,
                                          std::string_view waylandDisplay) {
    // "wayland;xcb" lists the platforms to try: without an application, the first is the one taken.
    platform = platform.substr(0, platform.find_first_of(";:"));
    if (platform.empty()) platform = !waylandDisplay.empty() ? "wayland" : !x11Display.empty() ? "xcb" : "";
    std::string key;
    if (platform == "xcb") {
        // "[host]:number[.screen]": the screens of one display are one display, and "unix:0" is ":0".
        const size_t colon = x11Display.rfind(':');
        std::string_view host = colon == std::string_view::npos ? std::string_view() : x11Display.substr(0, colon);
        std::string_view number = colon == std::string_view::npos ? x11Display : x11Display.substr(colon + 1);
        number = number.substr(0, number.find('.'));
        if (host == "unix") host = {};
        key = "x11-" + (host.empty() ? std::string() : fileNameText(host) + "-") + fileNameText(number);
    } else if (platform == "wayland") {
        key = "wayland-" + fileNameText(waylandDisplay.empty() ? std::string_view("wayland-0") : waylandDisplay);
    } else {
        key = fileNameText(platform.empty() ? std::string_view("none") : platform);
    }
    if (key.size() <= kMaxKeyLength) return key;
    return key.substr(0, kMaxKeyLength - 17) + "-" + shortHash(key);
}

std::string SingleInstance::displayKey() {
    // The platform the application runs on, once it exists; before, the one it will choose.
    std::string platform = qobject_cast<QGuiApplication*>(QCoreApplication::instance())
                               ? QGuiApplication::platformName().toStdString()
                               : environment("QT_QPA_PLATFORM");
    return displayKeyFor(platform, environment("DISPLAY"), environment("WAYLAND_DISPLAY"));
}

SingleInstance::~SingleInstance() { close(); }

std::string SingleInstance::defaultFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') return files::appendingPathComponent(runtime, "fablemark");
    return files::appendingPathComponent(files::temporaryDirectory(), "instance");
}

std::string SingleInstance::socketPath() const {
    const std::string name = key_ + kSocketSuffix;
    const std::string folder = files::localSocketFolder(folder_, name.size());
    return folder.empty() ? std::string() : files::appendingPathComponent(folder, name);
}

bool SingleInstance::prepareFolder() const {
    if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
        logLine(format("single instance: cannot make %@: %@", folder_, std::string(std::strerror(errno))));
        return false;
    }
    struct stat info {};
    if (::lstat(folder_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid()) {
        logLine(format("single instance: %@ is not a folder of this user; not used", folder_));
        return false;
    }
    if ((info.st_mode & 0777) != 0700 && ::chmod(folder_.c_str(), 0700) != 0) return false;
    return true;
}

bool SingleInstance::usesStandIn() const {
    return !files::localSocketPathFits(folder_, key_.size() + std::strlen(kSocketSuffix));
}

std::string SingleInstance::checkedSocketPath() const {
    const std::string path = socketPath();
    if (path.empty())
        logLine(
            format("single instance: the socket's path in %@ is too long and its short stand-in in /tmp is not "
                   "a folder of this user; not used",
                   folder_));
    return path;
}

std::vector<char> SingleInstance::encodeArguments(const std::vector<std::string>& arguments) {
    // The length first (filled in below), then each argument with its terminating zero.
    std::vector<char> message(4);
    for (const auto& argument : arguments) {
        for (const char c : argument) message.push_back(c);
        message.push_back('\0');
    }
    const uint32_t length = static_cast<uint32_t>(message.size() - 4);
    for (int i = 0; i < 4; ++i) message[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    return message;
}

std::optional<std::vector<std::string>> SingleInstance::decodeArguments(const char* bytes, size_t length) {
    if (length < 4) return std::nullopt;
    uint32_t declared = 0;
    for (int i = 0; i < 4; ++i) declared |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    if (declared > kSingleInstanceMaxMessage || declared != length - 4) return std::nullopt;
    if (declared > 0 && bytes[length - 1] != '\0') return std::nullopt;
    std::vector<std::string> arguments;
    for (size_t at = 4; at < length;) {
        const size_t end = std::find(bytes + at, bytes + length, '\0') - bytes;
        arguments.emplace_back(bytes + at, end - at);
        at = end + 1;
    }
    return arguments;
}

std::vector<std::string> SingleInstance::absoluteArguments(const std::vector<std::string>& arguments) {
    std::vector<std::string> result;
    for (const auto& argument : arguments) {
        // A scheme of one letter is a drive, not a URL.
        const bool isURL = URL::schemeOf(argument).size() > 1;
        if (argument.empty() || argument.front() == '-' || isURL) {
            result.push_back(argument);
        } else {
            result.push_back(QFileInfo(QString::fromStdString(argument)).absoluteFilePath().toStdString());
        }
    }
    return result;
}

bool SingleInstance::forwardToRunningInstance(const std::vector<std::string>& arguments, int timeoutMs) {
    return forward(arguments, timeoutMs) == Forwarding::Taken;
}

SingleInstance::Forwarding SingleInstance::forward(const std::vector<std::string>& arguments, int timeoutMs) {
    if (!prepareFolder()) return Forwarding::NotSent;
    const std::string path = checkedSocketPath();
    if (path.empty()) return Forwarding::NotSent;
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(path));
    if (!socket.waitForConnected(timeoutMs)) return Forwarding::NotSent;
    const std::vector<char> message = encodeArguments(absoluteArguments(arguments));
    if (message.size() - 4 > kSingleInstanceMaxMessage) return Forwarding::NotSent;
    socket.write(message.data(), static_cast<qint64>(message.size()));
    // A message cut short is dropped by the running instance when the connection ends.
    while (socket.bytesToWrite() > 0)
        if (!socket.waitForBytesWritten(timeoutMs)) return Forwarding::NotSent;
    // Delivered once the running instance says it took them. It answers as soon as its event loop reads them; one
    // that hangs up without answering never took them.
    if (!socket.waitForReadyRead(timeoutMs))
        return socket.state() == QLocalSocket::UnconnectedState ? Forwarding::NotSent : Forwarding::Unanswered;
    char answer = 0;
    return socket.read(&answer, 1) == 1 && answer == kAcknowledgement ? Forwarding::Taken : Forwarding::NotSent;
}

bool SingleInstance::listen(bool* anotherListens) {
    if (anotherListens) *anotherListens = false;
    if (server_) return server_->isListening();
    if (!prepareFolder()) return false;
    // A stand-in folder is removed by the last instance that closes in it: it is not while this one makes it and
    // binds in it.
    std::optional<FolderLock> standIn;
    if (usesStandIn()) standIn.emplace(files::appendingPathComponent(folder_, kStandInLockName), LOCK_SH);
    const std::string socket = checkedSocketPath();
    if (socket.empty()) return false;
    const QString path = QString::fromStdString(socket);
    // Two launches at once: without the lock both could find no listener, and the second would remove the first
    // one's socket and listen on its own.
    FolderLock lock(files::appendingPathComponent(folder_, key_ + kLockSuffix));
    if (!lock.held()) {
        logLine(format("single instance: cannot lock %@: %@", folder_, std::string(std::strerror(errno))));
        return false;
    }
    {
        // Someone answering there is a running instance; a socket nobody answers was left by a crash.
        QLocalSocket probe;
        probe.connectToServer(path);
        if (probe.waitForConnected(500)) {
            if (anotherListens) *anotherListens = true;
            return false;
        }
    }
    QLocalServer::removeServer(path);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(path)) {
        logLine(format("single instance: cannot listen on %@: %@", socket, server_->errorString().toStdString()));
        delete server_;
        server_ = nullptr;
        return false;
    }
    connect(server_, &QLocalServer::newConnection, this, [this] { accept(); });
    return true;
}

void SingleInstance::close() {
    if (!server_) return;
    const std::string folder = files::deletingLastPathComponent(server_->fullServerName().toStdString());
    server_->close();  // also removes the socket file
    delete server_;
    server_ = nullptr;
    if (!usesStandIn()) return;
    // The stand-in in /tmp goes with the last instance in it (it is not removed while it holds another display's
    // socket, or while an instance starts in it).
    FolderLock exclusive(files::appendingPathComponent(folder_, kStandInLockName), LOCK_EX | LOCK_NB);
    if (exclusive.held()) ::rmdir(folder.c_str());
}

SingleInstance::Role SingleInstance::start(const std::vector<std::string>& arguments, int patienceMs) {
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        // The whole patience goes to one message: a running instance whose main thread is busy takes it late, and
        // a message sent again would be taken twice (a document opened twice, its alerts stacked).
        const qint64 left = patienceMs - clock.elapsed();
        switch (forward(arguments, left > 0 ? static_cast<int>(left) : 1)) {
        case Forwarding::Taken: return Role::Forwarded;
        case Forwarding::Unanswered: return Role::Unanswered;
        case Forwarding::NotSent: break;
        }
        bool anotherListens = false;
        if (listen(&anotherListens)) return Role::Listening;
        if (!anotherListens) return Role::Unshared;
        // It listens but has not answered yet (still starting): ask again.
        if (clock.elapsed() >= patienceMs) return Role::Unanswered;
    }
}

void SingleInstance::setArgumentsHandler(std::function<void(const std::vector<std::string>&)> handler) {
    handler_ = std::move(handler);
    if (handler_ && !received_.empty()) deliverLater();
}

bool SingleInstance::isListening() const { return server_ && server_->isListening(); }

void SingleInstance::accept() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        if (!peerIsThisUser(socket)) {
            logLine("single instance: a connection from another user was refused");
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (socket->bytesAvailable() > 0) read(socket);
    }
}

void SingleInstance::read(QLocalSocket* socket) {
    QByteArray buffer = socket->property("fm.buffer").toByteArray();
    buffer += socket->readAll();
    if (buffer.size() >= 4) {
        uint32_t declared = 0;
        for (int i = 0; i < 4; ++i) declared |= static_cast<uint32_t>(static_cast<unsigned char>(buffer[i])) << (8 * i);
        if (declared > kSingleInstanceMaxMessage || static_cast<size_t>(buffer.size()) > declared + 4) {
            socket->abort();
            return;
        }
        if (static_cast<size_t>(buffer.size()) == declared + 4) {
            socket->setProperty("fm.buffer", QByteArray());
            auto arguments = decodeArguments(buffer.constData(), static_cast<size_t>(buffer.size()));
            if (!arguments) {
                socket->abort();
                return;
            }
            socket->write(&kAcknowledgement, 1);
            socket->flush();
            // Not from here: the handler may run a nested event loop (an alert) in which the sender hangs up and
            // this socket is deleted while its readyRead is still on the stack.
            received_.push_back(std::move(*arguments));
            deliverLater();
            return;
        }
    }
    socket->setProperty("fm.buffer", buffer);
}

void SingleInstance::deliverLater() {
    QMetaObject::invokeMethod(
        this,
        [this] {
            while (handler_ && !received_.empty()) {
                const std::vector<std::string> arguments = std::move(received_.front());
                received_.erase(received_.begin());
                const auto handler = handler_;  // the handler may replace itself
                handler(arguments);
            }
        },
        Qt::QueuedConnection);
}

}  // namespace fm
