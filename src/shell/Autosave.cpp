/*
 * Keeps untitled documents, and documents that could not be saved at the end of a run, as
 * UUID-named .fmd files in up to three folders: the data-home autosave folder, a per-user spare
 * folder under TMPDIR or /var/tmp, and the XDG runtime folder. newPath hands out fresh paths,
 * existingFiles lists what earlier runs left, and a ".origin" note beside a file names the titled
 * document it stands for. The spare folder is checked for being this user's private folder both
 * before a path is made there and before it is listed. The recent-documents list is a string array
 * in the user defaults, most recent first, rewritten whole on each change.
 */
#include "shell/Autosave.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/foundation/Files.h"
#include "platform/foundation/UUID.h"
#include "platform/foundation/UserDefaults.h"
#include "telemetry/TLUtility.h"

namespace fm {

namespace autosave {

// Built anew on each call from the data home; isAutosavePath compares a file's parent folder
// against this string, so changing it changes which files count as autosaves.
std::string folder() {
    return files::appendingPathComponent(files::appendingPathComponent(files::dataHome(), "fablemark"), "Autosave");
}

namespace {

// Appended to the whole autosave path rather than replacing ".fmd", so "x.fmd" has the note
// "x.fmd.origin"; existingFiles passes notes by because their extension is not "fmd".
constexpr const char* kOriginSuffix = ".origin";

// The spare folder's parent sits in a folder every user writes to: it is used only when it is a folder of this
// user's alone (not a link, nobody else's), made so when missing.
bool spareParentIsPrivate(const std::string& dir, bool make) {
    // The mkdir result is ignored: whether the parent is usable is judged afterwards by
    // isPrivateDirectory, so a parent someone else made in the shared folder fails the check.
    const std::string parent = files::deletingLastPathComponent(dir);
    if (make) ::mkdir(parent.c_str(), 0700);
    return files::isPrivateDirectory(parent);
}

// Whether the spare folder, as it is now, may be read: it and its parent are this user's alone.
bool spareFolderIsPrivate(const std::string& spare) {
    // The parent is checked without being made, so only listing or reading the spare folder never
    // creates anything.
    return spareParentIsPrivate(spare, false) && files::isPrivateDirectory(spare);
}

}  // namespace

std::string spareFolder() {
    // TMPDIR is taken only when it is absolute; unset, empty or relative falls back. Example:
    // TMPDIR unset and euid 1000 gives "/var/tmp/fablemark-1000/Autosave".
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = tmp && tmp[0] == '/' ? tmp : "/var/tmp";
    return files::appendingPathComponent(
        files::appendingPathComponent(base, "fablemark-" + std::to_string(::geteuid())), "Autosave");
}

std::string runtimeFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Without an absolute runtime folder the result is empty, and newPath then gives no path for
    // Place::Runtime.
    if (!runtime || runtime[0] != '/') return {};
    return files::appendingPathComponent(files::appendingPathComponent(runtime, "fablemark"), "Autosave");
}

std::string newPath(Place place) {
    const std::string dir = place == Place::Spare     ? spareFolder()
                            : place == Place::Runtime ? runtimeFolder()
                                                      : folder();
    if (dir.empty()) return {};
    // The parent is made and checked before the folder under it is created, so nothing is made
    // inside a parent that fails.
    if (place == Place::Spare && !spareParentIsPrivate(dir, true)) return {};
    if (!files::fileExists(dir)) {
        // Only the runtime place makes the "fablemark" level first, with mode 0700.
        if (place == Place::Runtime) ::mkdir(files::deletingLastPathComponent(dir).c_str(), 0700);
        files::createDirectory(dir, true);
        ::chmod(dir.c_str(), 0700);
    }
    // Checked again after making: a spare folder that already existed as a link or as another
    // user's folder is refused, because chmod above runs only for a folder that was missing.
    if (place == Place::Spare && !files::isPrivateDirectory(dir)) return {};
    return files::appendingPathComponent(dir, UUID::random().string() + ".fmd");
}

std::vector<std::string> existingFiles() {
    // Pairs of modification time and path, so the sort orders by time and breaks ties by path.
    std::vector<std::pair<int64_t, std::string>> found;
    std::string spare = spareFolder();
    // Clearing the path makes the loop below skip the spare folder through its empty-name test.
    if (!spareFolderIsPrivate(spare)) spare.clear();
    for (const std::string& dir : {folder(), spare, runtimeFolder()}) {
        auto names = dir.empty() ? std::nullopt : files::contentsOfDirectory(dir);
        if (!names) continue;
        for (const auto& name : *names) {
            if (files::pathExtension(name) != "fmd") continue;
            const std::string path = files::appendingPathComponent(dir, name);
            struct stat info {};
            // stat follows links; folders and other non-regular entries that end in ".fmd" are
            // skipped.
            if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
            found.emplace_back(static_cast<int64_t>(info.st_mtime), path);
        }
    }
    // Ascending order, so the oldest file comes first.
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    for (auto& [time, path] : found) paths.push_back(std::move(path));
    return paths;
}

bool isAutosavePath(const std::string& path) {
    if (path.empty()) return false;
    const std::string dir = files::deletingLastPathComponent(path);
    // Only the immediate parent is compared, as text: a file in a subfolder, or a path spelled
    // another way, does not count.
    return dir == folder() || dir == spareFolder() || dir == runtimeFolder();
}

std::string originOf(const std::string& path) {
    // A note longer than 4096 characters, relative, empty or holding a NUL byte gives an empty
    // origin.
    auto text = files::readTextFile(path + kOriginSuffix);
    // One absolute path, as noteOrigin wrote it.
    if (!text || text->empty() || text->front() != '/' || text->size() > 4096 || text->find('\0') != std::string::npos)
        return {};
    return *text;
}

bool noteOrigin(const std::string& path, const std::string& documentPath) {
    return files::writeFile(path + kOriginSuffix, documentPath, true, nullptr, 0600);
}

void remove(const std::string& path) {
    // An empty path would otherwise remove a file named only ".origin".
    if (path.empty()) return;
    files::removeItem(path);
    files::removeItem(path + kOriginSuffix);
}

void removeStaleTemporaryFiles() {
    for (const std::string& own : {files::appendingPathComponent(files::configHome(), "fablemark"),
                                   files::appendingPathComponent(files::dataHome(), "fablemark"),
                                   files::appendingPathComponent(files::dataHome(), TLUtility::bundleIdentifier())})
        files::removeStaleTemporaryFiles(own, {}, true);
    // Passed by when it is not this user's alone, as in existingFiles.
    if (const std::string spare = spareFolder(); spareFolderIsPrivate(spare))
        files::removeStaleTemporaryFiles(spare, {}, false);
}

}  // namespace autosave

namespace recentDocuments {

std::vector<std::string> list() {
    std::vector<std::string> paths;
    const Value value = UserDefaults::standardUserDefaults().objectForKey(kDefaultsKey);
    // Anything but an array reads as an empty list; non-string and empty items are dropped.
    if (!value.isArray()) return paths;
    for (const auto& item : value.asArray())
        if (item.isString() && !item.asString().empty()) paths.push_back(item.asString());
    return paths;
}

namespace {
void store(const std::vector<std::string>& paths) {
    Value::Array array;
    for (const auto& path : paths) array.push_back(Value(path));
    auto& defaults = UserDefaults::standardUserDefaults();
    defaults.setObject(Value(array), kDefaultsKey);
    defaults.synchronize();
}
}  // namespace

void note(const std::string& path) {
    const auto before = list();
    auto paths = before;
    // Example: with [A, B, C], noting B gives [B, A, C]; noting a new path when ten are listed
    // drops the last, oldest entry.
    paths.erase(std::remove(paths.begin(), paths.end(), path), paths.end());
    paths.insert(paths.begin(), path);
    if (paths.size() > kMaximumCount) paths.resize(kMaximumCount);
    if (paths != before) store(paths);  // reopening the latest document writes nothing
}

void remove(const std::string& path) {
    auto paths = list();
    paths.erase(std::remove(paths.begin(), paths.end(), path), paths.end());
    // The list is written even when the path was not in it.
    store(paths);
}

void clear() { store({}); }

}  // namespace recentDocuments

}  // namespace fm
