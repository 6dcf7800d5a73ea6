#pragma once
// One running application per user and display: the first launch on a display listens on a local socket; a later
// launch on the same display hands its arguments (files and links) to it and exits. A launch on another display
// (a second X server, a second session, a test under a virtual display) starts an instance of its own there, so
// its windows show where its user is.
//
// The socket lives in a folder only the user can enter ($XDG_RUNTIME_DIR/fablemark, else the private temporary
// folder; mode 0700, owned by the user, never a symbolic link) and is named after the display
// ("x11-0.sock", "wayland-wayland-0.sock"); the first instance also checks each peer's user id. Where that path
// would be too long for a socket address (107 bytes: a long $TMPDIR), the socket goes to a short private stand-in
// for the folder ("/tmp/fablemark-<uid>-<hash>", files::localSocketFolder) and the lock stays in the folder. A message
// is the arguments as NUL-terminated UTF-8 strings after a 32-bit little-endian length (at most
// kSingleInstanceMaxMessage bytes); the first instance answers one byte once it has taken them.
//
// The first instance listens before it does anything that may run a nested event loop (a start-up alert), so a
// later launch always finds it; requests that arrive before the handler is set are kept for it. A request is
// handed to the handler from the event loop once its read has finished: the handler may run a nested loop (an
// alert) during which the connection goes away.
//
// Usage (main, after the application object exists):
//   SingleInstance instance;
//   if (instance.start(arguments) == SingleInstance::Role::Forwarded) return 0;   // the running one took them
//   ... start-up ...
//   instance.setArgumentsHandler([&](auto args) { handleLaunchArguments(...); });
// Main thread.
#include <QObject>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QLocalServer;
class QLocalSocket;

namespace fm {

inline constexpr size_t kSingleInstanceMaxMessage = 1 << 20;

class SingleInstance : public QObject {
public:
    // `folder` empty: the default folder. It is made (0700) when missing. `key` empty: displayKey().
    explicit SingleInstance(std::string folder = {}, std::string key = {});
    ~SingleInstance() override;

    static std::string defaultFolder();
    // What the instance is keyed by besides the user: the display the application shows its windows on. For X11
    // the display's host and number ("x11-0" for ":0", ":0.1" and "unix:0"; "x11-localhost-10" for
    // "localhost:10.0"), for Wayland the compositor's socket name ("wayland-wayland-0"), else the platform's name
    // ("offscreen"). Made of letters, digits, "-", "." and "_"; long ones end in a hash.
    static std::string displayKeyFor(std::string_view platform, std::string_view x11Display,
                                     std::string_view waylandDisplay);
    // The key of this process: its application's platform (before one exists, QT_QPA_PLATFORM, else the one a
    // display variable names), DISPLAY and WAYLAND_DISPLAY.
    static std::string displayKey();
    const std::string& key() const { return key_; }
    // The socket's path: in the folder, or in its short stand-in (made when missing); empty when the stand-in's
    // name is taken by something that is not this user's private folder.
    std::string socketPath() const;

    // Sends the arguments to the running instance and waits (at most `timeoutMs`) for it to take them; false when
    // no instance runs (or the folder is unsafe). Relative file paths are made absolute first.
    bool forwardToRunningInstance(const std::vector<std::string>& arguments, int timeoutMs = 5000);
    // Starts listening; a stale socket left by a crashed instance is replaced. False when the folder is unsafe
    // or another instance listens already (then `anotherListens` is set).
    bool listen(bool* anotherListens = nullptr);
    bool isListening() const;
    // Stops taking requests (the socket file is removed, and an empty stand-in folder with it).
    void close();

    // What a launch becomes: the arguments went to the running instance (Forwarded); this one listens now
    // (Listening); it runs on its own, having no safe folder or socket (Unshared); an instance listens but never
    // took the arguments (Unanswered).
    enum class Role { Forwarded, Listening, Unshared, Unanswered };
    // Forwards the arguments to the running instance, else listens. Two launches at once never both listen: the
    // one that loses hands its arguments to the other, retrying for up to `patienceMs` while that one starts. A
    // message is sent at most once: once it went out, the launch waits the rest of `patienceMs` for the answer
    // (Unanswered when none comes; the running instance may still take it later).
    Role start(const std::vector<std::string>& arguments, int patienceMs = 60000);

    // Called on the main thread, from the event loop, with each launch's arguments; requests received before it
    // is set are handed to it then.
    void setArgumentsHandler(std::function<void(const std::vector<std::string>&)> handler);

    // The message for the arguments, and the arguments of a whole message (none when it is malformed).
    static std::vector<char> encodeArguments(const std::vector<std::string>& arguments);
    static std::optional<std::vector<std::string>> decodeArguments(const char* bytes, size_t length);
    // Arguments as a later launch forwards them: options and URLs unchanged, other arguments as absolute paths.
    static std::vector<std::string> absoluteArguments(const std::vector<std::string>& arguments);

private:
    // How a message to the running instance went: it took it; it was sent but no answer came in time (it may
    // still be taken: it must not be sent again); or it was not sent whole, or the instance hung up unanswered.
    enum class Forwarding { Taken, Unanswered, NotSent };
    Forwarding forward(const std::vector<std::string>& arguments, int timeoutMs);
    bool prepareFolder() const;
    // Whether the socket's path in the folder would be too long, so that it is in the stand-in.
    bool usesStandIn() const;
    // socketPath(), with a line in the log when it is empty.
    std::string checkedSocketPath() const;
    void accept();
    void read(QLocalSocket* socket);
    void deliverLater();

    std::string folder_;
    std::string key_;
    QLocalServer* server_ = nullptr;
    std::function<void(const std::vector<std::string>&)> handler_;
    std::vector<std::vector<std::string>> received_;  // taken, not yet handed to the handler
};

}  // namespace fm
