#pragma once
// One running application per user: the first launch listens on a local socket; a later launch hands its
// arguments (files and links) to it and exits.
//
// The socket lives in a folder only the user can enter ($XDG_RUNTIME_DIR/fablemark, else the private temporary
// folder; mode 0700, owned by the user, never a symbolic link), and the first instance also checks each peer's
// user id. A message is the arguments as NUL-terminated UTF-8 strings after a 32-bit little-endian length (at
// most kSingleInstanceMaxMessage bytes); the first instance answers one byte once it has taken them.
//
// Usage (main, after the application object exists):
//   SingleInstance instance;
//   if (instance.forwardToRunningInstance(arguments)) return 0;   // the running one took them
//   instance.setArgumentsHandler([&](auto args) { handleLaunchArguments(...); });
//   instance.listen();
// Main thread.
#include <QObject>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLocalServer;
class QLocalSocket;

namespace fm {

inline constexpr size_t kSingleInstanceMaxMessage = 1 << 20;

class SingleInstance : public QObject {
public:
    // `folder` empty: the default folder. It is made (0700) when missing.
    explicit SingleInstance(std::string folder = {});
    ~SingleInstance() override;

    static std::string defaultFolder();
    std::string socketPath() const;

    // Sends the arguments to the running instance and waits (at most `timeoutMs`) for it to take them; false when
    // no instance runs (or the folder is unsafe). Relative file paths are made absolute first.
    bool forwardToRunningInstance(const std::vector<std::string>& arguments, int timeoutMs = 5000);
    // Starts listening; a stale socket left by a crashed instance is replaced. False when the folder is unsafe
    // or another instance listens already.
    bool listen();
    bool isListening() const;

    // Called on the main thread with each launch's arguments.
    void setArgumentsHandler(std::function<void(const std::vector<std::string>&)> handler) {
        handler_ = std::move(handler);
    }

    // The message for the arguments, and the arguments of a whole message (none when it is malformed).
    static std::vector<char> encodeArguments(const std::vector<std::string>& arguments);
    static std::optional<std::vector<std::string>> decodeArguments(const char* bytes, size_t length);
    // Arguments as a later launch forwards them: options and URLs unchanged, other arguments as absolute paths.
    static std::vector<std::string> absoluteArguments(const std::vector<std::string>& arguments);

private:
    bool prepareFolder() const;
    void accept();
    void read(QLocalSocket* socket);

    std::string folder_;
    QLocalServer* server_ = nullptr;
    std::function<void(const std::vector<std::string>&)> handler_;
};

}  // namespace fm
