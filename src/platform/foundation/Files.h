#pragma once
// Files and folders: the XDG folders, a private temporary folder, whole-file reads (read or mapped), plain
// and atomic writes (and the cleaning up of interrupted ones), copy, move, remove, listing, unique names and
// path pieces.
//
// Failing calls answer false or none and, when asked, fill an Error of the POSIX domain naming the path.
#include <sys/types.h>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/UninitialisedBytes.h"
#include "platform/foundation/Value.h"

namespace fm::files {

// ---- folders ----
std::string homeDirectory();
// XDG base folders ($XDG_CONFIG_HOME, $XDG_DATA_HOME, $XDG_CACHE_HOME, $XDG_STATE_HOME when absolute, else
// ~/.config, ~/.local/share, ~/.cache, ~/.local/state). Not created.
std::string configHome();
std::string dataHome();
std::string cacheHome();
std::string stateHome();
// From the user's user-dirs.dirs (XDG_DESKTOP_DIR, XDG_DOWNLOAD_DIR, XDG_DOCUMENTS_DIR), else ~/Desktop,
// ~/Downloads and ~/Documents. Not created.
std::string desktopDirectory();
std::string downloadsDirectory();
std::string documentsDirectory();
// This user's private temporary folder ($TMPDIR or /tmp, then "fablemark-<uid>", mode 0700), made on first
// use. A folder of that name that is not a directory owned by this user is never used: a fresh private
// folder is made instead.
std::string temporaryDirectory();
// Whether the folder is usable as this user's private folder (a folder, not a link, owned by this user), its mode
// tightened to 0700 when needed.
bool isPrivateDirectory(const std::string& path);
// temporaryDirectory()/<UUID>, created (errors ignored).
std::string createUniqueTemporaryDirectory();
// The longest path of a local (Unix) socket: its address holds 108 bytes with the terminating zero.
inline constexpr size_t kMaxLocalSocketPathLength = 107;
// Whether a socket named with up to `longestName` bytes fits in `folder`.
bool localSocketPathFits(std::string_view folder, size_t longestName);
// Where local sockets meant for `folder` go: `folder` itself when a socket named with up to `longestName` bytes
// fits there, else a short stand-in private to this user, "/tmp/fablemark-<uid>-<hash of folder>" (mode 0700,
// owned by this user, never a symbolic link; made when missing), the same for every process. Empty when that
// name is taken by anything else (another user can make names in /tmp first).
std::string localSocketFolder(const std::string& folder, size_t longestName);

// ---- path pieces (the platform's string path rules) ----
std::string lastPathComponent(std::string_view path);
std::string deletingLastPathComponent(std::string_view path);
// The extension of the last component, without the dot; none for names that only start with a dot.
std::string pathExtension(std::string_view path);
std::string deletingPathExtension(std::string_view path);
std::string appendingPathComponent(std::string_view path, std::string_view component);

// ---- queries ----
// Whether something exists at the path (a symbolic link counts, even a dangling one).
bool fileExists(const std::string& path, bool* isDirectory = nullptr);
// One state of a file: which file it is (device and inode) with its modification time and size. Two stamps of one
// path that differ mean the file was replaced (a new inode: an atomic save) or written (a new time or size).
// A path that was a file and is a symbolic link now (or the reverse) was replaced too.
struct FileStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t modified = 0;  // nanoseconds since the epoch
    uint64_t size = 0;
    bool link = false;  // the path itself is a symbolic link (the rest is of the file it names)
    bool isSameFile(const FileStamp& other) const { return device == other.device && inode == other.inode; }
    bool operator==(const FileStamp&) const = default;
};
// The stamp of what the path names (a symbolic link followed), or none when nothing is there (with the error).
std::optional<FileStamp> fileStamp(const std::string& path, Error* error = nullptr);
// Names in the folder (without "." and ".."), sorted.
std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path, Error* error = nullptr);
// The path itself when nothing exists there, else the first free "<path without extension> <n>.<extension>"
// for n = 2, 3, ... (without the dot when the path has no extension).
std::string uniqueFilePath(const std::string& path);

// ---- changes ----
// Makes a write past the process's file-size limit (RLIMIT_FSIZE: `ulimit -f`, a service's LimitFSIZE=) fail with
// EFBIG, as one past a full disk fails with ENOSPC, instead of ending the process by SIGXFSZ. The disposition is
// the process's: call it before any thread starts. A program started with it inherits it, unless the start
// sets the signals' default actions (the workspace opener does).
void failWritesPastTheFileSizeLimit();
bool createDirectory(const std::string& path, bool withIntermediates = true, Error* error = nullptr,
                     mode_t mode = 0755);
// An atomic write goes to a hidden temporary file (".<name>.fablemark-XXXXXX") in the same folder, is flushed to disk
// and renamed over the destination, then the folder is flushed, so readers see the old file or the new one, never a
// part. A destination that is a symbolic link keeps the link: the file it names is replaced (the temporary is
// made beside that file). The temporary is locked (flock) while the write runs. `mode` applies to new files.
// `written`, when given, receives the stamp of the file written, taken from the file itself before it has its name
// (an atomic write makes a new file: its inode differs from the old one's).
bool writeFile(const std::string& path, std::string_view bytes, bool atomically, Error* error = nullptr,
               mode_t mode = 0644, FileStamp* written = nullptr);
inline bool writeFile(const std::string& path, const Value::Bytes& bytes, bool atomically, Error* error = nullptr,
                      mode_t mode = 0644, FileStamp* written = nullptr) {
    return writeFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), atomically,
                     error, mode, written);
}
// An atomic write over a file the caller read or wrote before holds to `expected`, the path's stamp then. A symbolic
// link at the path is followed only when the path was one then: a file another program replaced by a link (or a
// link replaced by a file) is replaced itself, never the file a link names. Unless `overwriteChanges`, a path that
// names another stamp now is not replaced (nothing at the path is no change: the write makes the file anew). The
// stamp is compared once the new file is written, right before it takes the name, so another program's save that
// landed meanwhile is found; the write then fails with kFileChangedError, and the written temporary is moved to
// `keepChangedAt` when that is given (else it is removed). `alsoExpected` is another stamp the path may have without
// a change (the one the caller's own latest write left, when the caller has not taken it up yet).
struct WriteGuard {
    FileStamp expected;
    bool overwriteChanges = false;
    std::string keepChangedAt;
    std::optional<FileStamp> alsoExpected;
};
// The code (POSIX domain) of a guarded write that found the file changed.
inline constexpr int kFileChangedError = ESTALE;
bool writeFile(const std::string& path, std::string_view bytes, const WriteGuard& guard, Error* error = nullptr,
               mode_t mode = 0644, FileStamp* written = nullptr);
inline bool writeFile(const std::string& path, const Value::Bytes& bytes, const WriteGuard& guard,
                      Error* error = nullptr, mode_t mode = 0644, FileStamp* written = nullptr) {
    return writeFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), guard, error,
                     mode, written);
}
// An atomic write in two steps, so that a caller may hold a lock around the short second one alone. `prepareWrite`
// writes the bytes to a locked temporary beside the file (beside the file a symbolic link at the path names, when
// `followLink`; else a link there is replaced itself) and flushes it; `rename` gives it the file's name (held to a
// guard as writeFile is, when one is given) and `syncFolder` makes that name durable. A prepared write that is not
// renamed is removed when it goes.
// Bytes a write hands over piece by piece (prepareWrite below).
using WritePieces = std::function<bool(const std::function<bool(std::string_view piece)>& write)>;
class PreparedWrite {
public:
    PreparedWrite(PreparedWrite&& other) noexcept;
    PreparedWrite& operator=(PreparedWrite&& other) noexcept;
    PreparedWrite(const PreparedWrite&) = delete;
    PreparedWrite& operator=(const PreparedWrite&) = delete;
    ~PreparedWrite();

    // The stamp of the file written (it keeps it once renamed).
    const FileStamp& stamp() const { return stamp_; }
    bool rename(const WriteGuard* guard, Error* error = nullptr);
    bool syncFolder(Error* error = nullptr);

private:
    friend std::optional<PreparedWrite> prepareWrite(const std::string&, const WritePieces&, bool, Error*, mode_t);
    PreparedWrite() = default;
    void discard();
    std::string path_, target_, temporary_;
    int fd_ = -1;
    FileStamp stamp_;
};
std::optional<PreparedWrite> prepareWrite(const std::string& path, std::string_view bytes, bool followLink,
                                          Error* error = nullptr, mode_t mode = 0644);
// The same with bytes that are never whole in memory: `pieces` hands each piece, in order, to the function it is
// given (which answers false once a piece could not be written) and answers whether it handed them all. When it
// did not, though every piece it handed was written, `*error` is left as it was: why is the producer's to tell.
std::optional<PreparedWrite> prepareWrite(const std::string& path, const WritePieces& pieces, bool followLink,
                                          Error* error = nullptr, mode_t mode = 0644);
// This process's file mode creation mask (umask), read without changing it.
mode_t fileCreationMask();
// Makes the temporary an atomic write of `path` would make, open for writing and locked while it is open, for a
// caller that fills it bit by bit and then renames it. Answers the descriptor (the caller's to close) and the
// temporary's path, or -1 with the error.
int openTemporaryFileFor(const std::string& path, std::string* temporaryPath, Error* error = nullptr);
// The name of the file a temporary of an atomic write was to become ("doc.fmd" for ".doc.fmd.fablemark-a1B2c3";
// the end of the name only, when it was too long to carry the mark whole), or none for a name of another form:
// other programs' temporaries (".doc.fmd.a1B2c3" of a copy in progress) are not ours.
std::optional<std::string> temporaryFileTarget(std::string_view name);
// Removes the temporaries of atomic writes left in the folder by writes that never finished (a crash, a
// kill): regular files of this user, with one link, named with our mark as above, that no running write holds
// locked (a write holds its temporary's lock from its making to its rename, and the lock ends with the process).
// `accept`, when given, picks them by the name they were to become; `recursive` also looks in subfolders (links
// are not followed). Answers how many were removed.
size_t removeStaleTemporaryFiles(const std::string& folder,
                                 const std::function<bool(const std::string& target)>& accept = {},
                                 bool recursive = false);
// Copies a file or a folder (recursively); fails when the destination exists.
bool copyItem(const std::string& from, const std::string& to, Error* error = nullptr);
// Moves (renames, or copies and removes across file systems); fails with EEXIST when the destination exists.
bool moveItem(const std::string& from, const std::string& to, Error* error = nullptr);
// Removes a file or a folder with its contents; fails when nothing is there.
bool removeItem(const std::string& path, Error* error = nullptr);

// ---- reading ----
// The whole file, read to its end with read(): a file another program rewrites meanwhile gives what was read.
std::optional<Value::Bytes> readFile(const std::string& path, Error* error = nullptr);
std::optional<std::string> readTextFile(const std::string& path, Error* error = nullptr);
// The error code readRegularFile answers for a device, a pipe or a socket.
inline constexpr int kNotARegularFile = ENODEV;
// readFile for outside input that must be a file of at most `maxBytes`: a folder fails with EISDIR, a device, a
// pipe or a socket with kNotARegularFile (at once: it never waits for a writer or reads an endless device), a
// larger file with EFBIG before anything is read (also one that grows past the limit while it is read). The bytes
// go into storage that is not cleared first: a large document is read to be parsed.
std::optional<UninitialisedBytes> readRegularFile(const std::string& path, uint64_t maxBytes, Error* error = nullptr);
// What a reader may check of a file before it is read whole: its first `head` and last `tail` bytes (fewer when
// the file is shorter) and its size. `check` answers the error to refuse the file with, or none to read it.
struct FileEndsCheck {
    size_t head = 0, tail = 0;
    std::function<std::optional<Error>(std::span<const uint8_t> head, std::span<const uint8_t> tail, uint64_t size)>
        check;
};
// readRegularFile that first reads the file's ends for `ends.check`: a file it refuses is not read further, and
// `error` is the check's.
std::optional<UninitialisedBytes> readRegularFile(const std::string& path, uint64_t maxBytes, const FileEndsCheck& ends,
                                                  Error* error = nullptr);

// A read-only memory map of a whole file (an empty file maps to no bytes). Only for files no one else changes:
// touching the map past the end of a file that shrank stops the process with SIGBUS.
class MappedFile {
public:
    static std::optional<MappedFile> open(const std::string& path, Error* error = nullptr);
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

private:
    MappedFile() = default;
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace fm::files
