#include "shell/Autosave.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "platform/foundation/Files.h"
#include "platform/foundation/UUID.h"
#include "platform/foundation/UserDefaults.h"
#include "telemetry/TLUtility.h"

namespace fm {

namespace autosave {

std::string folder() { return files::appendingPathComponent(files::appendingPathComponent(files::dataHome(), "fablemark"), "Autosave"); }

std::string runtimeFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/') return {};
    return files::appendingPathComponent(files::appendingPathComponent(runtime, "fablemark"), "Autosave");
}

std::string newPath(bool inRuntimeFolder) {
    const std::string dir = inRuntimeFolder ? runtimeFolder() : folder();
    if (dir.empty()) return {};
    if (!files::fileExists(dir)) {
        if (inRuntimeFolder) ::mkdir(files::deletingLastPathComponent(dir).c_str(), 0700);
        files::createDirectory(dir, true);
        ::chmod(dir.c_str(), 0700);
    }
    return files::appendingPathComponent(dir, UUID::random().string() + ".fmd");
}

std::vector<std::string> existingFiles() {
    std::vector<std::pair<int64_t, std::string>> found;
    for (const std::string& dir : {folder(), runtimeFolder()}) {
        auto names = dir.empty() ? std::nullopt : files::contentsOfDirectory(dir);
        if (!names) continue;
        for (const auto& name : *names) {
            if (files::pathExtension(name) != "fmd") continue;
            const std::string path = files::appendingPathComponent(dir, name);
            struct stat info {};
            if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
            found.emplace_back(static_cast<int64_t>(info.st_mtime), path);
        }
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    for (auto& [time, path] : found) paths.push_back(std::move(path));
    return paths;
}

bool isAutosavePath(const std::string& path) {
    if (path.empty()) return false;
    const std::string dir = files::deletingLastPathComponent(path);
    return dir == folder() || dir == runtimeFolder();
}

void removeStaleTemporaryFiles() {
    for (const std::string& own : {files::appendingPathComponent(files::configHome(), "fablemark"),
                                   files::appendingPathComponent(files::dataHome(), "fablemark"),
                                   files::appendingPathComponent(files::dataHome(), TLUtility::bundleIdentifier())})
        files::removeStaleTemporaryFiles(own, {}, true);
}

}  // namespace autosave

namespace recentDocuments {

std::vector<std::string> list() {
    std::vector<std::string> paths;
    const Value value = UserDefaults::standardUserDefaults().objectForKey(kDefaultsKey);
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
    paths.erase(std::remove(paths.begin(), paths.end(), path), paths.end());
    paths.insert(paths.begin(), path);
    if (paths.size() > kMaximumCount) paths.resize(kMaximumCount);
    if (paths != before) store(paths);  // reopening the latest document writes nothing
}

void remove(const std::string& path) {
    auto paths = list();
    paths.erase(std::remove(paths.begin(), paths.end(), path), paths.end());
    store(paths);
}

void clear() { store({}); }

}  // namespace recentDocuments

}  // namespace fm
