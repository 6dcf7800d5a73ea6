#pragma once
// A folder for the local sockets a test makes: the given folder when a socket's path there fits a socket address
// (107 bytes), else its short private stand-in in /tmp (files::localSocketFolder), which goes with this object.
// Tests run under any TMPDIR, also one too long for a socket path.
#include <string>

#include "platform/foundation/Files.h"

namespace fm::testing {

class SocketFolder {
public:
    // Sockets named with at most `longestName` bytes.
    explicit SocketFolder(const std::string& folder, size_t longestName = 32)
        : folder_(folder), path_(files::localSocketFolder(folder, longestName)) {}
    ~SocketFolder() {
        if (!path_.empty() && path_ != folder_) files::removeItem(path_);
    }
    SocketFolder(const SocketFolder&) = delete;
    SocketFolder& operator=(const SocketFolder&) = delete;
    // Empty when the stand-in's name is taken by something that is not this user's folder.
    const std::string& path() const { return path_; }

private:
    std::string folder_, path_;
};

}  // namespace fm::testing
