#pragma once
// What the importers share: the import statistics, the settings that name the web services and the program's
// own identity, URL encoding, the import log and its failure file.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/Value.h"

namespace fm {

// ---- Import statistics -----------------------------------------------------------------------------------------
// The process-wide record of Figma import statistics. Written without a lock by the queue that runs each step
// of one import and read on the main thread after it (one import runs at a time).
struct ImportStats {
    double totalTime = 0, nodeDownloadTime = 0, localRenderTime = 0, remoteRenderTime = 0, imageDownloadTime = 0,
           convertTime = 0, mergeTime = 0;
    uint64_t layerCount = 0, imageCount = 0, remoteRenderedCount = 0, localRenderedCount = 0, remoteCachedCount = 0,
             localCachedCount = 0, downloadedBytes = 0;
};
extern ImportStats stats;

// Wall-clock seconds (monotonic), for the statistics. Not the dispatch clock: the statistics measure real work.
double importWallTime();

// ---- Settings --------------------------------------------------------------------------------------------------
// Addresses and credentials of the outside services are user defaults, registered with these values so that
// a setting overrides them. Addresses are origins without a trailing slash.
namespace ImportSettingKey {
inline constexpr const char* FigmaAPIBase = "FigmaAPIBaseURL";  // the Figma REST API origin
inline constexpr const char* FigmaWebBase = "FigmaWebBaseURL";  // Figma's web site (authorisation page)
inline constexpr const char* FigmaClientID = "FigmaOAuthClientID";
inline constexpr const char* FigmaClientSecret = "FigmaOAuthClientSecret";
inline constexpr const char* MakerWebHost = "FablemarkWebHost";  // compatibility table, downloads, docs
inline constexpr const char* SupportEmail = "FablemarkSupportEmail";
inline constexpr const char* ResourceFolder = "FablemarkResourceFolder";  // holds sketch/: scripts, table
}  // namespace ImportSettingKey

// The setting's value (a registered default unless the user defaults hold a string for it).
std::string importSetting(const char* key);

// The program's bundle information the importers report and compare ("CFBundleVersion",
// "CFBundleShortVersionString", "CommitID"); the application sets it at start-up.
void setImportBundleInfo(Value::Dictionary info);
Value importBundleInfo(const char* key);
// CFBundleVersion as an integer (0 when it is not a number or a numeric string).
int64_t importBundleVersion();

// ---- Import log ------------------------------------------------------------------------------------------------
// The text an import writes as it goes; shared between the queues of one import.
class ImportLog {
public:
    void append(std::string_view text);
    void replace(std::string text);
    std::string text() const;

private:
    mutable std::mutex mutex_;
    std::string text_;
};

// Writes the text as UTF-16 (little-endian, with a byte-order mark) to "Fablemark Import Log.txt" in the
// Desktop folder, replacing an earlier file. Answers the path, or none when it could not be written.
std::optional<std::string> writeImportFailureLog(std::string_view text);
std::string importFailureLogPath();

// ---- Resources -------------------------------------------------------------------------------------------------
// The path of a file of the importers' resources ("sketch/<name>.<extension>" in the resource folder); none when
// it does not exist.
std::optional<std::string> importResourcePath(std::string_view name, std::string_view extension);

}  // namespace fm
