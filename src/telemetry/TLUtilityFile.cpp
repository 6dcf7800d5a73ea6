/*
 * Provides the telemetry SDK's file storage. Every path component is resolved against one per-user
 * data folder after a check that it stays below that folder. Create, read, list and delete run
 * under one process-wide recursive lock. The folder path is computed and created once per process
 * on first use, and each folder creation also runs the backup check. New files get owner-only
 * permissions and their parent folder is created first; failures are logged and reported as none
 * or false.
 */
#include <mutex>

#include "platform/foundation/Files.h"
#include "telemetry/TLConstants.h"
#include "telemetry/TLLogger.h"
#include "telemetry/TLUtility.h"

namespace fm {

namespace {
// Create, delete, read and list run under one process-wide lock, so that no file is created and deleted at
// the same moment by two threads.
std::recursive_mutex& fileLock() {
    static std::recursive_mutex m;
    return m;
}

bool isSafeComponent(const std::string& component) {
    // Components are relative paths below the SDK folder: no absolute paths and no way up.
    if (component.empty() || component[0] == '/') return false;
    size_t start = 0;
    for (;;) {
        size_t at = component.find('/', start);
        std::string piece = component.substr(start, at == std::string::npos ? std::string::npos : at - start);
        // Only a whole ".." piece is refused; names such as "a..b" or "..x" pass, as do "a/./b"
        // and "a//b" as written.
        if (piece == "..") return false;
        if (at == std::string::npos) return true;
        start = at + 1;
    }
}
}  // namespace

std::string TLUtility::telemetryDirectoryURL() {
    static std::once_flag once;
    // Heap-allocated once and never deleted, so the returned path stays valid even during static
    // destruction.
    static std::string* directory = nullptr;
    // call_once makes concurrent first callers wait for the single computation; the folder is
    // created inside it, so later calls do no file work.
    std::call_once(once, [] {
        directory = new std::string(files::appendingPathComponent(
            files::appendingPathComponent(files::dataHome(), bundleIdentifier()), kTLDirectoryName));
        // A failed creation is only logged; the path is still cached and returned on every later
        // call.
        createDirectoryAtURL(*directory);
    });
    return *directory;
}

std::optional<std::string> TLUtility::fullURLForPathComponent(const std::optional<std::string>& component) {
    // Absent or unsafe components give none, and every component-based helper below inherits that
    // refusal.
    if (!component || !isSafeComponent(*component)) return std::nullopt;
    return files::appendingPathComponent(telemetryDirectoryURL(), *component);
}

bool TLUtility::fileExistsForPathComponent(const std::optional<std::string>& component) {
    auto url = fullURLForPathComponent(component);
    return url && files::fileExists(*url);
}

std::optional<std::string> TLUtility::createFileAtPathComponent(const std::optional<std::string>& component,
                                                                const std::optional<Value::Bytes>& data,
                                                                bool atomically, bool forceOverwrite) {
    // The lock spans the existence test and the write, so no other locked file call can create or
    // delete the file between the two.
    std::lock_guard<std::recursive_mutex> lock(fileLock());
    auto url = fullURLForPathComponent(component);
    if (!url) return std::nullopt;
    // Without forceOverwrite an existing file is left untouched and its path is still returned as
    // success.
    if (forceOverwrite || !files::fileExists(*url)) {
        // A parent-folder failure is only logged; the write below then fails and returns none.
        createDirectoryAtURL(files::deletingLastPathComponent(*url));
        // No data writes an empty file rather than failing.
        static const Value::Bytes empty;
        // Written with mode 0600, owner read and write only.
        if (!files::writeFile(*url, data ? *data : empty, atomically, nullptr, 0600)) {
            TLLogError(kTLLogTag, "Couldn't create new file at path %@", *url);
            return std::nullopt;
        }
    }
    return url;
}

std::optional<std::string> TLUtility::createDirectoryForPathComponent(const std::optional<std::string>& component) {
    std::lock_guard<std::recursive_mutex> lock(fileLock());
    auto url = fullURLForPathComponent(component);
    if (!url || !createDirectoryAtURL(*url)) return std::nullopt;
    return url;
}

std::optional<Value::Bytes> TLUtility::loadDataForPathComponent(const std::optional<std::string>& component) {
    std::lock_guard<std::recursive_mutex> lock(fileLock());
    auto url = fullURLForPathComponent(component);
    if (!url) return std::nullopt;
    // The result of files::readFile is returned as it stands.
    return files::readFile(*url);
}

std::optional<std::vector<std::string>> TLUtility::contentsOfDirectory(const std::optional<std::string>& component) {
    // Empty components are refused before taking the lock and without a log line.
    if (!component || component->empty()) return std::nullopt;
    std::lock_guard<std::recursive_mutex> lock(fileLock());
    auto url = fullURLForPathComponent(component);
    if (!url) return std::nullopt;
    Error error;
    auto names = files::contentsOfDirectory(*url, &error);
    if (!names) {
        TLLogDebug(kTLLogTag, "Couldn't get files in the directory \"%@\": %@", *component, error.message());
        return std::nullopt;
    }
    std::vector<std::string> paths;
    // Each entry name is joined onto the folder's full path.
    for (const auto& name : *names) paths.push_back(files::appendingPathComponent(*url, name));
    return paths;
}

bool TLUtility::deleteItemForPathComponent(const std::optional<std::string>& component) {
    std::lock_guard<std::recursive_mutex> lock(fileLock());
    // The component is resolved under the lock; an unsafe component gives none, for which
    // deleteFileAtURL returns false.
    return deleteFileAtURL(fullURLForPathComponent(component));
}

bool TLUtility::deleteFileAtURL(const std::optional<std::string>& path) {
    if (!path) return false;
    // The mutex is recursive, so this nested lock taken from deleteItemForPathComponent does not
    // deadlock.
    std::lock_guard<std::recursive_mutex> lock(fileLock());
    Error error;
    if (!files::removeItem(*path, &error)) {
        TLLogDebug(kTLLogTag, "Couldn't remove item at %@: %@", *path, error.message());
        return false;
    }
    return true;
}

bool TLUtility::createDirectoryAtURL(const std::optional<std::string>& path) {
    if (!path) return false;
    Error error;
    // Folders are created with mode 0700, owner access only.
    if (!files::createDirectory(*path, true, &error, 0700)) {
        TLLogError(kTLLogTag, "Couldn't create directory at %@: %@", *path, error.message());
        return false;
    }
    // The backup check's result is ignored; creation already succeeded.
    disableBackupForDirectoryURL(path);
    return true;
}

bool TLUtility::disableBackupForDirectoryURL(const std::optional<std::string>& path) {
    bool isDirectory = false;
    // Succeeds only for an existing directory; a missing path or a plain file is logged and gives
    // false.
    if (!path || !files::fileExists(*path, &isDirectory) || !isDirectory) {
        TLLogError(kTLLogTag, "Error excluding %@ from iCloud backup %@", path.value_or("(null)"), "no such folder");
        return false;
    }
    return true;
}

bool TLUtility::createFileAtPath(const std::string& path, const Value::Bytes& contents) {
    // Takes no lock and applies no component check: the path is used as given and written
    // non-atomically.
    return files::writeFile(path, contents, false);
}

}  // namespace fm
