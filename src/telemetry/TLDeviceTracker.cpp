/*
 * Builds device records from the system (DMI files, os-release, uname, locale variables, the time
 * zone) and from process-wide settings. Each tracker caches its latest record and keeps a dated,
 * persisted history of up to five, so a date can be mapped to the device in effect then. One
 * Shared block, behind a recursive mutex, holds the singleton, the wrapper information, the
 * overriding country code, the screen-size provider and needRefresh. A cached record is reused
 * only while needRefresh is true, and clearing it makes the next device() call rebuild. Every
 * method that holds both locks at once takes the tracker's mutex_ before the shared one.
 */
#include "telemetry/TLDeviceTracker.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "platform/foundation/Files.h"
#include "platform/foundation/SystemVersion.h"
#include "telemetry/TLTelemetryUserDefaults.h"
#include "telemetry/TLUtility.h"

namespace fm {

namespace {
constexpr size_t kMaxHistory = 5;
constexpr const char* kPastDevicesKey = "PastDevices";

struct Shared {
    std::recursive_mutex mutex;
    std::shared_ptr<TLDeviceTracker> instance;
    bool needRefresh = false;
    std::shared_ptr<TLWrapperSdk> wrapperSdkInformation;
    std::optional<std::string> overriddenCountryCode;
    std::function<std::optional<std::pair<int, int>>()> screenSize;
};

Shared& shared() {
    static Shared* s = new Shared;
    return *s;
}

std::string firstLine(const std::string& path) {
    auto text = files::readTextFile(path);
    if (!text) return {};
    // Yields the text up to the first newline, without trailing spaces or carriage returns; an
    // unreadable file gives empty text, which orUnknown turns into "Unknown".
    std::string line = text->substr(0, text->find('\n'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    return line;
}

// A value of os-release (quotes removed).
std::string osRelease(const std::string& key) {
    auto text = readOSRelease();
    return text ? osReleaseValue(*text, key) : std::string();
}

std::string orUnknown(std::string text) { return text.empty() ? "Unknown" : text; }

struct LocaleParts {
    std::string language, script, country;
};

// "zh_Hans_CN.UTF-8@x", "zh-Hans-CN", "fr" -> language, script, country.
LocaleParts parseLocale(std::string text) {
    LocaleParts parts;
    // Drops the codeset and modifier, so "zh_Hans_CN.UTF-8@x" becomes "zh_Hans_CN" and then splits
    // into zh, Hans and CN.
    text = text.substr(0, text.find_first_of(".@"));
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '_' || text[i] == '-') {
            pieces.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    if (pieces.empty() || pieces[0].empty() || pieces[0] == "C" || pieces[0] == "POSIX") return parts;
    parts.language = pieces[0];
    for (size_t i = 1; i < pieces.size(); ++i) {
        // Any four-letter piece is taken as the script and any other non-empty one as the country,
        // with the last such piece winning.
        if (pieces[i].size() == 4)
            parts.script = pieces[i];
        else if (!pieces[i].empty())
            parts.country = pieces[i];
    }
    return parts;
}

std::string envOr(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}
}  // namespace

std::shared_ptr<TLDeviceTracker> TLDeviceTracker::sharedInstance() {
    Shared& s = shared();
    // Creation has a lock of its own: a new tracker takes its own lock and then the shared one, the order every
    // other operation keeps.
    static std::mutex creation;
    // Every creator holds this lock across the check and the construction, so a second caller
    // waits and then finds the stored instance. The shared lock is released while the
    // constructor's device() call takes the tracker lock first.
    std::lock_guard<std::mutex> creating(creation);
    {
        std::lock_guard<std::recursive_mutex> lock(s.mutex);
        if (s.instance) return s.instance;
    }
    auto created = std::make_shared<TLDeviceTracker>();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    s.instance = created;
    return created;
}

void TLDeviceTracker::resetSharedInstance() {
    Shared& s = shared();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    // Trackers already handed out keep working, and the screen-size provider and the persisted
    // history survive the reset.
    s.instance.reset();
    s.needRefresh = false;
    s.wrapperSdkInformation.reset();
    s.overriddenCountryCode.reset();
}

void TLDeviceTracker::refreshDeviceNextTime() {
    std::lock_guard<std::recursive_mutex> lock(shared().mutex);
    // Clearing the flag makes the next device() call of any tracker rebuild its record and add a
    // history entry.
    shared().needRefresh = false;
}

void TLDeviceTracker::setScreenSizeProvider(std::function<std::optional<std::pair<int, int>>()> provider) {
    std::lock_guard<std::recursive_mutex> lock(shared().mutex);
    shared().screenSize = std::move(provider);
}

TLDeviceTracker::TLDeviceTracker() {
    for (auto& info : loadHistory<TLDeviceHistoryInfo>(kPastDevicesKey))
        if (info->timestamp && info->device) history_.push_back(std::move(info));
    // Entries without a date or a device were dropped above. The stable sort orders the rest by
    // date and keeps equal dates in stored order, as the binary searches in device() and
    // deviceForTimestamp require.
    std::stable_sort(history_.begin(), history_.end(),
                     [](const auto& a, const auto& b) { return *a->timestamp < *b->timestamp; });
    // Builds the current record, so each new tracker adds one history entry and persists the list.
    device();
}

std::string TLDeviceTracker::locale() {
    // The first preferred language (LANGUAGE), else the current locale; the current locale gives the country
    // when the language names none.
    std::string current = envOr("LC_ALL");
    if (current.empty()) current = envOr("LC_MESSAGES");
    if (current.empty()) current = envOr("LANG");
    std::string preferred = envOr("LANGUAGE");
    preferred = preferred.substr(0, preferred.find(':'));
    LocaleParts currentParts = parseLocale(current);
    LocaleParts parts = preferred.empty() ? currentParts : parseLocale(preferred);
    if (parts.language.empty()) parts = currentParts;
    if (parts.language.empty()) parts.language = "en";
    // Example: LANGUAGE "fr:en" and LANG "de_DE.UTF-8" give language fr with no country, so DE
    // comes from LANG and the result is "fr_DE"; with nothing set the result is "en".
    std::string country = parts.country.empty() ? currentParts.country : parts.country;
    std::string script = parts.script.empty() ? "" : "-" + parts.script;
    // A locale without a country ("C.UTF-8", "eo") names the language alone.
    return parts.language + script + (country.empty() ? "" : "_" + country);
}

int64_t TLDeviceTracker::timeZoneOffsetMinutes() {
    tzset();
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // tm_gmtoff is in seconds east of UTC: 19800 for UTC+5:30 gives 330, and -18000 for UTC-5
    // gives -300.
    return static_cast<int64_t>(local.tm_gmtoff) / 60;
}

std::shared_ptr<TLDevice> TLDeviceTracker::updatedDevice() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto device = std::make_shared<TLDevice>();
    device->sdkName = TLUtility::sdkName();
    device->sdkVersion = TLUtility::sdkVersion();
    device->model = orUnknown(firstLine("/sys/class/dmi/id/product_name"));
    device->oemName = orUnknown(firstLine("/sys/class/dmi/id/sys_vendor"));
    utsname uts{};
    const bool haveUname = uname(&uts) == 0;
    std::string osName = osRelease("NAME");
    device->osName = osName.empty() ? std::string(haveUname ? uts.sysname : "Linux") : osName;
    // The same description of the system as crash reports give.
    device->osVersion = SystemVersion::current().version;
    device->osBuild = orUnknown(SystemVersion::current().build);
    device->locale = locale();
    device->timeZoneOffset = timeZoneOffsetMinutes();

    std::function<std::optional<std::pair<int, int>>()> screenProvider;
    {
        // Shared values are copied under the shared lock. Setting needRefresh here marks the
        // record being built as current, so device() reuses it until a setter clears the flag.
        std::lock_guard<std::recursive_mutex> sharedLock(shared().mutex);
        screenProvider = shared().screenSize;
        device->carrierCountry = shared().overriddenCountryCode;
        if (auto wrapper = shared().wrapperSdkInformation) {
            device->wrapperSdkVersion = wrapper->wrapperSdkVersion;
            device->wrapperSdkName = wrapper->wrapperSdkName;
            device->wrapperRuntimeVersion = wrapper->wrapperRuntimeVersion;
            device->liveUpdateReleaseLabel = wrapper->liveUpdateReleaseLabel;
            device->liveUpdateDeploymentKey = wrapper->liveUpdateDeploymentKey;
            device->liveUpdatePackageHash = wrapper->liveUpdatePackageHash;
        }
        shared().needRefresh = true;
    }
    // The provider runs after the shared lock is released, so a slow provider does not hold up
    // other users of the shared state.
    std::optional<std::pair<int, int>> screen = screenProvider ? screenProvider() : std::nullopt;
    if (screen) {
        device->screenSize = std::to_string(screen->first) + "x" + std::to_string(screen->second);
    } else {
        Value setting = TLTelemetryUserDefaults::shared().objectForKey("ScreenSize");
        device->screenSize = setting.isString() && !setting.asString().empty() ? setting.asString() : "0x0";
    }

    Value version = TLUtility::mainBundleInfoValue("CFBundleShortVersionString");
    Value build = TLUtility::mainBundleInfoValue("CFBundleVersion");
    device->appVersion = version.isString() ? version.asString() : "Unknown";
    device->appBuild = build.isString() ? build.asString() : "Unknown";
    device->appNamespace = TLUtility::bundleIdentifier();
    return device;
}

std::shared_ptr<TLDevice> TLDeviceTracker::device() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    bool needRefresh;
    {
        std::lock_guard<std::recursive_mutex> sharedLock(shared().mutex);
        needRefresh = shared().needRefresh;
    }
    // A fresh tracker (no cached record) or a cleared flag leads to a rebuild.
    if (device_ && needRefresh) return device_;
    device_ = updatedDevice();
    auto entry = std::make_shared<TLDeviceHistoryInfo>(TLUtility::currentDate(), device_);
    // upper_bound puts the new entry after every entry with the same or an earlier date, which
    // keeps the history sorted even if the clock moved back.
    auto at = std::upper_bound(history_.begin(), history_.end(), *entry->timestamp,
                               [](double date, const auto& info) { return date < *info->timestamp; });
    history_.insert(at, entry);
    // The oldest entry is at the front: entries dated 10 to 50 plus a new one at 60 leave 20 to
    // 60.
    if (history_.size() > kMaxHistory) history_.erase(history_.begin());
    storeHistory();
    return device_;
}

std::shared_ptr<TLDevice> TLDeviceTracker::deviceForTimestamp(std::optional<double> date) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!date || history_.empty()) return device();
    // Finds the first entry dated after the date; the one before it was in effect. With entries at
    // 100 and 200, a date of 150 gives 100's record and 50 gives the oldest.
    auto at = std::upper_bound(history_.begin(), history_.end(), *date,
                               [](double d, const auto& info) { return d < *info->timestamp; });
    if (at == history_.begin()) return history_.front()->device;
    return (*(at - 1))->device;
}

void TLDeviceTracker::clearDevices() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Keeps only the newest entry, and persists the list even when nothing was removed.
    if (history_.size() > 1) history_.erase(history_.begin(), history_.end() - 1);
    storeHistory();
}

void TLDeviceTracker::setWrapperSdk(std::shared_ptr<TLWrapperSdk> wrapperSdk) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    {
        std::lock_guard<std::recursive_mutex> sharedLock(shared().mutex);
        shared().wrapperSdkInformation = std::move(wrapperSdk);
        shared().needRefresh = false;
    }
    // Replaces the newest entry, built with the previous wrapper information, with the record
    // device() rebuilds and dates now, so the history does not grow.
    if (!history_.empty()) history_.pop_back();
    device();
}

std::shared_ptr<TLWrapperSdk> TLDeviceTracker::wrapperSdk() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::lock_guard<std::recursive_mutex> sharedLock(shared().mutex);
    return shared().wrapperSdkInformation;
}

void TLDeviceTracker::setCountryCode(std::optional<std::string> countryCode) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::lock_guard<std::recursive_mutex> sharedLock(shared().mutex);
    shared().overriddenCountryCode = std::move(countryCode);
    // The override reaches carrierCountry the next time device() rebuilds; none removes it.
    shared().needRefresh = false;
}

std::optional<std::string> TLDeviceTracker::countryCode() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::lock_guard<std::recursive_mutex> sharedLock(shared().mutex);
    return shared().overriddenCountryCode;
}

std::vector<std::shared_ptr<TLDeviceHistoryInfo>> TLDeviceTracker::deviceHistory() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return history_;
}

// Qualified so it calls the namespace-level storeHistory; unqualified, the name would find this
// member and recurse.
void TLDeviceTracker::storeHistory() { fm::storeHistory(history_, kPastDevicesKey); }

}  // namespace fm
