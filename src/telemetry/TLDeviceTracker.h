#pragma once
// Builds the description of this device and application, caches it, and keeps a persisted history of the
// last 5 descriptions with their dates ("PastDevices").
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/TLDevice.h"
#include "telemetry/TLHistoryInfo.h"

namespace fm {

class TLDeviceTracker {
public:
    static std::shared_ptr<TLDeviceTracker> sharedInstance();
    static void resetSharedInstance();
    static void refreshDeviceNextTime();
    // The application reports the main screen's size in points; without it the setting "ScreenSize" of the
    // SDK's settings ("<width>x<height>") is used, else "0x0".
    static void setScreenSizeProvider(std::function<std::optional<std::pair<int, int>>()> provider);

    TLDeviceTracker();

    std::shared_ptr<TLDevice> device();
    std::shared_ptr<TLDevice> updatedDevice();
    // The device in effect at the date; the current one for no date or an empty history.
    std::shared_ptr<TLDevice> deviceForTimestamp(std::optional<double> date);
    void clearDevices();
    void setWrapperSdk(std::shared_ptr<TLWrapperSdk> wrapperSdk);
    std::shared_ptr<TLWrapperSdk> wrapperSdk();
    void setCountryCode(std::optional<std::string> countryCode);
    std::optional<std::string> countryCode();
    std::vector<std::shared_ptr<TLDeviceHistoryInfo>> deviceHistory();

    // System readers (exposed for tests).
    static std::string locale();
    static int64_t timeZoneOffsetMinutes();

private:
    void storeHistory();

    std::recursive_mutex mutex_;
    std::shared_ptr<TLDevice> device_;
    std::vector<std::shared_ptr<TLDeviceHistoryInfo>> history_;
};

}  // namespace fm
