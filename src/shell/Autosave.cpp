#include "shell/Autosave.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/foundation/Files.h"
#include "platform/foundation/UUID.h"
#include "platform/foundation/UserDefaults.h"
#include "telemetry/TLUtility.h"

namespace fm {

namespace autosave {

std::string folder() { return files::appendingPathComponent(files::appendingPathComponent(files::dataHome(), "fablemark"), "Autosave"); }

std::string newPath() {
    const std::string dir = folder();
    if (!files::fileExists(dir)) {
        files::createDirectory(dir, true);
        ::chmod(dir.c_str(), 0700);
    }
    return files::appendingPathComponent(dir, UUID::random().string() + ".fmd");
}

std::vector<std::string> existingFiles() {
    std::vector<std::pair<int64_t, std::string>> found;
    const std::string dir = folder();
    auto names = files::contentsOfDirectory(dir);
    if (!names) return {};
    for (const auto& name : *names) {
        if (files::pathExtension(name) != "fmd") continue;
        const std::string path = files::appendingPathComponent(dir, name);
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        found.emplace_back(static_cast<int64_t>(info.st_mtime), path);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    for (auto& [time, path] : found) paths.push_back(std::move(path));
    return paths;
}

bool isAutosavePath(const std::string& path) {
    return !path.empty() && files::deletingLastPathComponent(path) == folder();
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
