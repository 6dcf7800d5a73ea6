#include "platform/foundation/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>

#include "platform/foundation/Text.h"
#include "platform/foundation/UUID.h"

namespace fm::files {

namespace {

bool fail(Error* error, int code, const std::string& path) {
    if (error) *error = errors::posix(code, path);
    return false;
}

std::string envAbsolute(const char* name) {
    const char* v = std::getenv(name);
    if (v && v[0] == '/') return v;
    return {};
}

std::string trimTrailingSlashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return std::string(path);
}

// Reads XDG_<NAME>_DIR from user-dirs.dirs: "$HOME/..." or an absolute path.
std::string userDir(const char* key, const char* fallback) {
    std::string home = homeDirectory();
    if (auto text = readTextFile(appendingPathComponent(configHome(), "user-dirs.dirs"))) {
        std::string prefix = std::string(key) + "=\"";
        size_t pos = 0;
        while (pos < text->size()) {
            size_t end = text->find('\n', pos);
            if (end == std::string::npos) end = text->size();
            std::string_view line(text->data() + pos, end - pos);
            pos = end + 1;
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
            if (line.substr(0, prefix.size()) != prefix) continue;
            line.remove_prefix(prefix.size());
            size_t close = line.find('"');
            if (close == std::string_view::npos) continue;
            std::string_view value = line.substr(0, close);
            if (value.substr(0, 5) == "$HOME") {
                std::string_view rest = value.substr(5);
                if (rest.empty()) return home;
                if (rest.front() == '/') return trimTrailingSlashes(home + std::string(rest));
            } else if (!value.empty() && value.front() == '/') {
                return trimTrailingSlashes(value);
            }
        }
    }
    return appendingPathComponent(home, fallback);
}

bool writeAll(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

bool errorFrom(const std::error_code& ec, Error* error, const std::string& path) {
    return fail(error, ec.value() ? ec.value() : EIO, path);
}

// The file the path finally names: symbolic links followed, a relative target against the link's folder. The
// target need not exist (a dangling link names the file a write creates).
std::optional<std::string> resolveSymbolicLinks(const std::string& path, int* err) {
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        std::vector<char> buf(static_cast<size_t>(std::max<off_t>(st.st_size, 255)) + 1);
        const ssize_t n = readlink(current.c_str(), buf.data(), buf.size());
        if (n < 0 || static_cast<size_t>(n) >= buf.size() || n == 0) {
            *err = n < 0 ? errno : n == 0 ? ENOENT : ENAMETOOLONG;
            return std::nullopt;
        }
        const std::string link(buf.data(), static_cast<size_t>(n));
        if (link.front() == '/') {
            current = link;
        } else {
            const std::string folder = deletingLastPathComponent(current);
            current = appendingPathComponent(folder.empty() ? "." : folder, link);
        }
    }
    *err = ELOOP;
    return std::nullopt;
}

// The mark in the names of our temporaries: no copy or sync tool, editor or user names a file ".x.fablemark-Ab12Cd",
// so a file named so is one of ours, and its lock tells whether its write still runs.
constexpr std::string_view kTemporaryMark = ".fablemark-";
constexpr size_t kTemporaryUnique = 6;  // the characters mkostemp fills in
constexpr size_t kMaxNameBytes = 255;

// The template of a temporary for a file named `name`: ".<name>.fablemark-XXXXXX". A name too long to carry the
// mark keeps its end (the extension), cut where a character starts.
std::string temporaryNameFor(std::string_view name) {
    const size_t room = kMaxNameBytes - 1 - kTemporaryMark.size() - kTemporaryUnique;
    if (name.size() > room) {
        size_t from = name.size() - room;
        while (from < name.size() && (static_cast<unsigned char>(name[from]) & 0xC0) == 0x80) ++from;
        name.remove_prefix(from);
    }
    return "." + std::string(name) + std::string(kTemporaryMark) + std::string(kTemporaryUnique, 'X');
}

// Makes the hidden temporary beside `target` that an atomic write fills, locked (flock) for as long as the
// descriptor is open, so that removeStaleTemporaryFiles leaves it alone. Answers the descriptor, or -1.
int createLockedTemporary(const std::string& target, std::string* tmp, int* err) {
    const std::string dir = deletingLastPathComponent(target);
    const std::string tmpl = appendingPathComponent(dir.empty() ? "." : dir,
                                                    temporaryNameFor(lastPathComponent(target)));
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        const int fd = mkostemp(buf.data(), O_CLOEXEC);
        if (fd < 0) {
            *err = errno;
            return -1;
        }
        // A cleaner that took the file between its making and the lock has removed it: make another.
        struct stat opened, named;
        while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {}
        if (fstat(fd, &opened) == 0 && lstat(buf.data(), &named) == 0 && opened.st_dev == named.st_dev &&
            opened.st_ino == named.st_ino) {
            *tmp = buf.data();
            return fd;
        }
        ::close(fd);
    }
    *err = EAGAIN;
    return -1;
}

// Flushes the folder holding `path` (its entries: a rename into it). File systems that cannot are no failure.
bool syncFolderOf(const std::string& path, int* err) {
    const std::string dir = deletingLastPathComponent(path);
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *err = errno;
        return false;
    }
    const bool ok = fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
    *err = errno;
    ::close(fd);
    return ok;
}

}  // namespace

// ---- folders ----

std::string homeDirectory() {
    std::string home = envAbsolute("HOME");
    if (!home.empty()) return trimTrailingSlashes(home);
    if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

std::string configHome() {
    std::string v = envAbsolute("XDG_CONFIG_HOME");
    return v.empty() ? homeDirectory() + "/.config" : trimTrailingSlashes(v);
}

std::string dataHome() {
    std::string v = envAbsolute("XDG_DATA_HOME");
    return v.empty() ? homeDirectory() + "/.local/share" : trimTrailingSlashes(v);
}

std::string cacheHome() {
    std::string v = envAbsolute("XDG_CACHE_HOME");
    return v.empty() ? homeDirectory() + "/.cache" : trimTrailingSlashes(v);
}

std::string stateHome() {
    std::string v = envAbsolute("XDG_STATE_HOME");
    return v.empty() ? homeDirectory() + "/.local/state" : trimTrailingSlashes(v);
}

std::string desktopDirectory() { return userDir("XDG_DESKTOP_DIR", "Desktop"); }

std::string downloadsDirectory() { return userDir("XDG_DOWNLOAD_DIR", "Downloads"); }

bool isPrivateDirectory(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
    if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0) return false;
    return true;
}

std::string documentsDirectory() { return userDir("XDG_DOCUMENTS_DIR", "Documents"); }

std::string temporaryDirectory() {
    static std::once_flag once;
    static std::string path;
    std::call_once(once, [] {
        std::string base = envAbsolute("TMPDIR");
        if (base.empty() || !fileExists(base)) base = "/tmp";
        base = trimTrailingSlashes(base);
        std::string candidate = base + "/fablemark-" + std::to_string(geteuid());
        if ((mkdir(candidate.c_str(), 0700) == 0 || errno == EEXIST) && isPrivateDirectory(candidate)) {
            path = candidate;
            return;
        }
        // Someone else's file or folder holds the name: make a fresh private folder instead.
        std::string pattern = candidate + "-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()))
            path = buf.data();
        else
            path = base;
    });
    return path;
}

bool localSocketPathFits(std::string_view folder, size_t longestName) {
    return folder.size() + 1 + longestName <= kMaxLocalSocketPathLength;
}

std::string localSocketFolder(const std::string& folder, size_t longestName) {
    if (localSocketPathFits(folder, longestName)) return folder;
    const std::string standIn = "/tmp/fablemark-" + std::to_string(geteuid()) + "-" + shortHash(folder);
    if (mkdir(standIn.c_str(), 0700) != 0 && errno != EEXIST) return {};
    return isPrivateDirectory(standIn) ? standIn : std::string();
}

std::string createUniqueTemporaryDirectory() {
    std::string path = appendingPathComponent(temporaryDirectory(), UUID::random().string());
    createDirectory(path, true);
    return path;
}

// ---- path pieces ----

std::string lastPathComponent(std::string_view path) {
    std::string p = trimTrailingSlashes(path);
    if (p == "/") return p;
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string deletingLastPathComponent(std::string_view path) {
    std::string p = trimTrailingSlashes(path);
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return p == "/" ? "/" : "/";
    return p.substr(0, slash);
}

std::string pathExtension(std::string_view path) {
    std::string name = lastPathComponent(path);
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
    return name.substr(dot + 1);
}

std::string deletingPathExtension(std::string_view path) {
    std::string p = trimTrailingSlashes(path);
    std::string ext = pathExtension(p);
    if (ext.empty()) return p;
    return p.substr(0, p.size() - ext.size() - 1);
}

std::string appendingPathComponent(std::string_view path, std::string_view component) {
    std::string p = trimTrailingSlashes(path);
    while (!component.empty() && component.front() == '/') component.remove_prefix(1);
    if (p.empty()) return std::string(component);
    if (component.empty()) return p;
    if (p.back() != '/') p += '/';
    return p + std::string(component);
}

// ---- queries ----

namespace {
FileStamp stampOf(const struct stat& st) {
    return {uint64_t(st.st_dev), uint64_t(st.st_ino), int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
            uint64_t(st.st_size)};
}
}  // namespace

std::optional<FileStamp> fileStamp(const std::string& path, Error* error) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        fail(error, errno, path);
        return std::nullopt;
    }
    FileStamp stamp = stampOf(st);
    struct stat own;
    stamp.link = ::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
    return stamp;
}

bool fileExists(const std::string& path, bool* isDirectory) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return false;
    if (isDirectory) {
        struct stat target;
        *isDirectory = S_ISDIR(st.st_mode) ||
                       (S_ISLNK(st.st_mode) && stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode));
    }
    return true;
}

std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path, Error* error) {
    DIR* dir = opendir(path.c_str());
    if (!dir) {
        fail(error, errno, path);
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::string uniqueFilePath(const std::string& path) {
    if (!fileExists(path)) return path;
    std::string base = deletingPathExtension(path);
    std::string ext = pathExtension(path);
    for (long n = 2;; ++n) {
        std::string candidate = base + " " + std::to_string(n);
        if (!ext.empty()) candidate += "." + ext;
        if (!fileExists(candidate)) return candidate;
    }
}

// ---- changes ----

void failWritesPastTheFileSizeLimit() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
}

bool createDirectory(const std::string& path, bool withIntermediates, Error* error, mode_t mode) {
    if (path.empty()) return fail(error, ENOENT, path);
    if (!withIntermediates) {
        if (mkdir(path.c_str(), mode) != 0) return fail(error, errno, path);
        return true;
    }
    std::string p = trimTrailingSlashes(path);
    size_t pos = 0;
    while (true) {
        pos = p.find('/', pos + 1);
        std::string part = p.substr(0, pos);
        if (!part.empty() && mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return fail(error, errno, part);
        if (pos == std::string::npos) break;
    }
    bool isDir = false;
    if (!fileExists(p, &isDir) || !isDir) return fail(error, ENOTDIR, p);
    return true;
}

std::optional<PreparedWrite> prepareWrite(const std::string& path, std::string_view bytes, bool followLink,
                                          Error* error, mode_t mode) {
    const auto whole = [bytes](const auto& write) { return write(bytes); };
    return prepareWrite(path, whole, followLink, error, mode);
}

std::optional<PreparedWrite> prepareWrite(const std::string& path, const WritePieces& pieces, bool followLink,
                                          Error* error, mode_t mode) {
    struct stat st;
    // A symbolic link stays, and the file it names is the one replaced, unless the caller asks for the path itself.
    const bool pathIsLink = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    int err = 0;
    const std::optional<std::string> target = followLink ? resolveSymbolicLinks(path, &err) : path;
    if (!target) {
        fail(error, err, path);
        return std::nullopt;
    }
    PreparedWrite prepared;
    prepared.path_ = path;
    prepared.target_ = *target;
    prepared.fd_ = createLockedTemporary(*target, &prepared.temporary_, &err);
    if (prepared.fd_ < 0) {
        fail(error, err, path);
        return std::nullopt;
    }
    // Keep the mode of a file being replaced; new files (and a link replaced itself) get `mode` (less the umask).
    mode_t finalMode;
    if (::lstat(target->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        finalMode = st.st_mode & 07777;
    } else {
        finalMode = mode & ~fileCreationMask();
    }
    int writeError = 0;
    const bool written = pieces([&prepared, &writeError](std::string_view piece) {
        if (writeAll(prepared.fd_, piece)) return true;
        writeError = errno;
        return false;
    });
    if (!written) {
        if (writeError) fail(error, writeError, path);
        return std::nullopt;  // the temporary goes with `prepared`
    }
    if (fchmod(prepared.fd_, finalMode) != 0 || fsync(prepared.fd_) != 0 || fstat(prepared.fd_, &st) != 0) {
        fail(error, errno, path);
        return std::nullopt;
    }
    prepared.stamp_ = stampOf(st);
    prepared.stamp_.link = followLink && pathIsLink;
    return prepared;
}

PreparedWrite::PreparedWrite(PreparedWrite&& other) noexcept
    : path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      temporary_(std::exchange(other.temporary_, std::string())),
      fd_(std::exchange(other.fd_, -1)),
      stamp_(other.stamp_) {}

PreparedWrite& PreparedWrite::operator=(PreparedWrite&& other) noexcept {
    if (this != &other) {
        discard();
        path_ = std::move(other.path_);
        target_ = std::move(other.target_);
        temporary_ = std::exchange(other.temporary_, std::string());
        fd_ = std::exchange(other.fd_, -1);
        stamp_ = other.stamp_;
    }
    return *this;
}

PreparedWrite::~PreparedWrite() { discard(); }

void PreparedWrite::discard() {
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool PreparedWrite::rename(const WriteGuard* guard, Error* error) {
    if (fd_ < 0 || temporary_.empty()) return fail(error, EBADF, path_);
    // Another program's save may have landed while this one was written: its file is not replaced. (What lands
    // between this look and the rename still is: no call renames only over a file of a given stamp.)
    if (guard && !guard->overwriteChanges) {
        const std::optional<FileStamp> now = fileStamp(path_);
        if (now && *now != guard->expected && now != guard->alsoExpected) {
            // Moved while it is locked, so that no cleaner takes it for an interrupted write's.
            Error moveError;
            if (!guard->keepChangedAt.empty() && moveItem(temporary_, guard->keepChangedAt, &moveError))
                temporary_.clear();
            discard();
            return fail(error, kFileChangedError, path_);
        }
    }
    // The temporary stays open, and so locked, until it has its final name.
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        const int err = errno;
        discard();
        return fail(error, err, path_);
    }
    temporary_.clear();
    discard();  // closed after fsync: nothing left to fail
    return true;
}

bool PreparedWrite::syncFolder(Error* error) {
    // The new name is only durable once the folder is.
    int err = 0;
    return syncFolderOf(target_, &err) || fail(error, err, path_);
}

namespace {

// An atomic write (see writeFile), held to the guard when there is one.
bool writeAtomically(const std::string& path, std::string_view bytes, const WriteGuard* guard, Error* error,
                     mode_t mode, FileStamp* written) {
    // A symbolic link stays, and the file it names is the one replaced, unless the path was no link when the caller
    // saw it last: then whatever is at the path now is replaced itself.
    auto prepared = prepareWrite(path, bytes, !guard || guard->expected.link, error, mode);
    if (!prepared || !prepared->rename(guard, error)) return false;
    if (written) *written = prepared->stamp();
    return prepared->syncFolder(error);
}

}  // namespace

bool writeFile(const std::string& path, std::string_view bytes, const WriteGuard& guard, Error* error, mode_t mode,
               FileStamp* written) {
    return writeAtomically(path, bytes, &guard, error, mode, written);
}

bool writeFile(const std::string& path, std::string_view bytes, bool atomically, Error* error, mode_t mode,
               FileStamp* written) {
    struct stat st;
    if (!atomically) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
        if (fd < 0) return fail(error, errno, path);
        bool ok = writeAll(fd, bytes) && (!written || fstat(fd, &st) == 0);
        int err = errno;
        if (ok && written) *written = stampOf(st);
        if (::close(fd) != 0 && ok) {
            ok = false;
            err = errno;
        }
        return ok || fail(error, err, path);
    }
    return writeAtomically(path, bytes, nullptr, error, mode, written);
}

mode_t fileCreationMask() {
    // Read, not set and set back: setting it, even for a moment, would change what other threads create.
    if (auto status = readTextFile("/proc/self/status")) {
        const size_t at = status->find("\nUmask:");
        if (at != std::string::npos) return static_cast<mode_t>(std::strtoul(status->c_str() + at + 7, nullptr, 8));
    }
    const mode_t mask = umask(022);
    umask(mask);
    return mask;
}

int openTemporaryFileFor(const std::string& path, std::string* temporaryPath, Error* error) {
    int err = 0;
    const std::optional<std::string> target = resolveSymbolicLinks(path, &err);
    const int fd = target ? createLockedTemporary(*target, temporaryPath, &err) : -1;
    if (fd < 0) fail(error, err, path);
    return fd;
}

std::optional<std::string> temporaryFileTarget(std::string_view name) {
    const size_t suffix = kTemporaryMark.size() + kTemporaryUnique;
    if (name.size() < suffix + 2 || name.front() != '.') return std::nullopt;
    if (name.substr(name.size() - suffix, kTemporaryMark.size()) != kTemporaryMark) return std::nullopt;
    for (char c : name.substr(name.size() - kTemporaryUnique))
        if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
    return std::string(name.substr(1, name.size() - suffix - 1));
}

size_t removeStaleTemporaryFiles(const std::string& folder, const std::function<bool(const std::string&)>& accept,
                                 bool recursive) {
    auto names = contentsOfDirectory(folder);
    if (!names) return 0;
    size_t removed = 0;
    for (const std::string& name : *names) {
        const std::string path = appendingPathComponent(folder, name);
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || st.st_uid != geteuid()) continue;
        if (S_ISDIR(st.st_mode)) {
            if (recursive) removed += removeStaleTemporaryFiles(path, accept, recursive);
            continue;
        }
        const auto target = temporaryFileTarget(name);
        if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || !target || (accept && !accept(*target))) continue;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        // A write in progress holds the lock; a write that ended without renaming holds none.
        struct stat opened;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &opened) == 0 && lstat(path.c_str(), &st) == 0 &&
            opened.st_dev == st.st_dev && opened.st_ino == st.st_ino && ::unlink(path.c_str()) == 0)
            ++removed;
        ::close(fd);
    }
    return removed;
}

bool copyItem(const std::string& from, const std::string& to, Error* error) {
    if (!fileExists(from)) return fail(error, ENOENT, from);
    if (fileExists(to)) return fail(error, EEXIST, to);
    std::error_code ec;
    std::filesystem::copy(from, to,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, ec);
    if (ec) return errorFrom(ec, error, to);
    return true;
}

bool moveItem(const std::string& from, const std::string& to, Error* error) {
    if (!fileExists(from)) return fail(error, ENOENT, from);
    // Never replacing, also when another program makes the destination meanwhile (where the file system can).
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    int err = errno;
    if (err != EINVAL && err != ENOSYS && err != EXDEV) return fail(error, err, err == EEXIST ? to : from);
    if (fileExists(to)) return fail(error, EEXIST, to);
    if (err != EXDEV) {
        if (::rename(from.c_str(), to.c_str()) == 0) return true;
        err = errno;
    }
    if (err != EXDEV) return fail(error, err, from);
    if (!copyItem(from, to, error)) return false;
    return removeItem(from, error);
}

bool removeItem(const std::string& path, Error* error) {
    if (!fileExists(path)) return fail(error, ENOENT, path);
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return errorFrom(ec, error, path);
    return true;
}

// ---- reading ----

namespace {

// Reads an open file with read(), up to its end as it is now: a file that shrinks or grows meanwhile gives what
// was there, never a fault (as touching a mapping past a shrunken end would). `st` is the file's status when
// opened; the descriptor is closed.
template <typename Bytes>
std::optional<Bytes> readOpened(int fd, const struct stat& st, const std::string& path, Error* error) {
    Bytes out;
    if (S_ISREG(st.st_mode) && st.st_size > 0) out.resize(static_cast<size_t>(st.st_size));
    // The size taken above is a guess: reading goes on until the end, whatever the file became.
    char more[16384];
    size_t used = 0;
    while (true) {
        const bool spare = used < out.size();
        ssize_t n = spare ? ::read(fd, out.data() + used, out.size() - used) : ::read(fd, more, sizeof more);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            fail(error, err, path);
            return std::nullopt;
        }
        if (n == 0) break;
        if (!spare) out.insert(out.end(), more, more + n);
        used += static_cast<size_t>(n);
    }
    ::close(fd);
    out.resize(used);
    return out;
}

template <typename Bytes>
std::optional<Bytes> readWhole(const std::string& path, Error* error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail(error, errno, path);
        return std::nullopt;
    }
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        fail(error, EISDIR, path);
        return std::nullopt;
    }
    return readOpened<Bytes>(fd, st, path, error);
}

}  // namespace

std::optional<std::string> readTextFile(const std::string& path, Error* error) {
    return readWhole<std::string>(path, error);
}

std::optional<Value::Bytes> readFile(const std::string& path, Error* error) {
    return readWhole<Value::Bytes>(path, error);
}

std::optional<UninitialisedBytes> readRegularFile(const std::string& path, uint64_t maxBytes, Error* error) {
    return readRegularFile(path, maxBytes, FileEndsCheck{}, error);
}

namespace {
// Up to `length` bytes at `offset` of an open file.
std::optional<std::vector<uint8_t>> readAt(int fd, uint64_t offset, size_t length) {
    std::vector<uint8_t> out(length);
    size_t used = 0;
    while (used < length) {
        const ssize_t n = ::pread(fd, out.data() + used, length - used, off_t(offset + used));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        used += size_t(n);
    }
    out.resize(used);
    return out;
}
}  // namespace

std::optional<UninitialisedBytes> readRegularFile(const std::string& path, uint64_t maxBytes, const FileEndsCheck& ends,
                                                  Error* error) {
    // Not blocking: opening a pipe for reading would wait for a writer. A device is never its terminal.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        fail(error, errno, path);
        return std::nullopt;
    }
    struct stat st {};
    int err = 0;
    if (fstat(fd, &st) != 0)
        err = errno;
    else if (S_ISDIR(st.st_mode))
        err = EISDIR;
    else if (!S_ISREG(st.st_mode))
        err = kNotARegularFile;
    else if (static_cast<uint64_t>(st.st_size) > maxBytes)
        err = EFBIG;
    else if (int flags = fcntl(fd, F_GETFL); flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        err = errno;
    if (err) {
        ::close(fd);
        fail(error, err, path);
        return std::nullopt;
    }
    if (ends.check) {
        const uint64_t size = uint64_t(st.st_size);
        const size_t tail = size_t(std::min<uint64_t>(ends.tail, size));
        auto head = readAt(fd, 0, size_t(std::min<uint64_t>(ends.head, size)));
        auto last = readAt(fd, size - tail, tail);
        if (!head || !last) {
            err = errno;
            ::close(fd);
            fail(error, err, path);
            return std::nullopt;
        }
        // A file cut short meanwhile is read for what it became.
        const bool whole = head->size() == size_t(std::min<uint64_t>(ends.head, size)) && last->size() == tail;
        if (auto refused = whole ? ends.check(*head, *last, size) : std::nullopt) {
            ::close(fd);
            if (error) *error = *refused;
            return std::nullopt;
        }
    }
    auto bytes = readOpened<UninitialisedBytes>(fd, st, path, error);
    // A file that grew past the limit while it was read.
    if (bytes && bytes->size() > maxBytes) {
        fail(error, EFBIG, path);
        return std::nullopt;
    }
    return bytes;
}

std::optional<MappedFile> MappedFile::open(const std::string& path, Error* error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail(error, errno, path);
        return std::nullopt;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int err = S_ISDIR(st.st_mode) ? EISDIR : (errno ? errno : EINVAL);
        ::close(fd);
        fail(error, err, path);
        return std::nullopt;
    }
    MappedFile file;
    if (st.st_size > 0) {
        void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            int err = errno;
            ::close(fd);
            fail(error, err, path);
            return std::nullopt;
        }
        file.data_ = static_cast<const uint8_t*>(p);
        file.size_ = static_cast<size_t>(st.st_size);
    }
    ::close(fd);
    return file;
}

MappedFile::MappedFile(MappedFile&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        if (data_) munmap(const_cast<uint8_t*>(data_), size_);
        data_ = other.data_;
        size_ = other.size_;
        other.data_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

MappedFile::~MappedFile() {
    if (data_) munmap(const_cast<uint8_t*>(data_), size_);
}

}  // namespace fm::files
