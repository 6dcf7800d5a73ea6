// The device tracker: what Linux reports, and the persisted history of descriptions.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/dispatch/Clock.h"
#include "telemetry/TLDeviceTracker.h"
#include "telemetry/TLTelemetryUserDefaults.h"
#include "telemetry/TLUtility.h"

namespace fm {
namespace {

// Each test starts with no stored history and a fresh shared tracker, under a virtual clock so
// that timestamps move only when the test advances it.
class DeviceTrackerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Removing the persisted key before the reset keeps a history left by an earlier test from
        // being read back by the new shared instance.
        TLTelemetryUserDefaults::shared().removeObjectForKey("PastDevices");
        TLDeviceTracker::resetSharedInstance();
    }
    void TearDown() override { TLDeviceTracker::resetSharedInstance(); }
    ScopedVirtualClock clock_;
};

TEST_F(DeviceTrackerTest, AFirstStartStoresAHistoryOfOne) {
    auto tracker = TLDeviceTracker::sharedInstance();
    auto device = tracker->device();
    ASSERT_TRUE(device);
    EXPECT_TRUE(device->isValid());
    EXPECT_EQ(device->sdkName, "telemetry.macos");
    EXPECT_EQ(device->appNamespace, "com.tarnwick.fablemark");
    // The test expects the screen size to be reported as "0x0".
    EXPECT_EQ(device->screenSize, "0x0");
    EXPECT_EQ(tracker->deviceHistory().size(), 1u);
    EXPECT_TRUE(TLTelemetryUserDefaults::shared().objectForKey("PastDevices").isData());
    EXPECT_EQ(tracker->device(), device);  // cached

    // A new tracker reads the stored history back.
    TLDeviceTracker::resetSharedInstance();
    // The reset tracker is created one second later. It loads the stored entry and then adds its
    // own description, so the history holds two.
    clock_.advance(1);
    EXPECT_EQ(TLDeviceTracker::sharedInstance()->deviceHistory().size(), 2u);
}

TEST_F(DeviceTrackerTest, TheHistoryKeepsFiveAndAnswersByDate) {
    auto tracker = TLDeviceTracker::sharedInstance();
    // dates[0] is when the first description was made; dates[i + 1] is when the description with
    // country "C<i>" was made, ten seconds after the one before.
    std::vector<double> dates{TLUtility::currentDate()};
    for (int i = 0; i < 5; ++i) {
        clock_.advance(10);
        // Changing the country and then asking for the device makes a new description and appends
        // it to the history.
        tracker->setCountryCode("C" + std::to_string(i));
        tracker->device();
        dates.push_back(TLUtility::currentDate());
    }
    auto history = tracker->deviceHistory();
    // Six descriptions were made, but only five are kept and the oldest is dropped, so the first
    // kept entry carries dates[1] and "C0".
    ASSERT_EQ(history.size(), 5u);
    EXPECT_EQ(*history.front()->timestamp, dates[1]);
    // A date before every entry falls back to the oldest kept entry. A date between entries, such
    // as dates[2] + 5, answers the newest entry not after it ("C1"). A date after all entries
    // answers the newest one.
    EXPECT_EQ(tracker->deviceForTimestamp(dates[1] - 100)->carrierCountry, "C0");
    EXPECT_EQ(tracker->deviceForTimestamp(dates[2])->carrierCountry, "C1");
    EXPECT_EQ(tracker->deviceForTimestamp(dates[2] + 5)->carrierCountry, "C1");
    EXPECT_EQ(tracker->deviceForTimestamp(dates[5] + 100)->carrierCountry, "C4");
    EXPECT_EQ(tracker->deviceForTimestamp(std::nullopt), tracker->device());

    // Clearing keeps only the newest description, so clearing again leaves the single entry in
    // place.
    tracker->clearDevices();
    ASSERT_EQ(tracker->deviceHistory().size(), 1u);
    EXPECT_EQ(tracker->deviceHistory()[0]->device->carrierCountry, "C4");
    tracker->clearDevices();
    EXPECT_EQ(tracker->deviceHistory().size(), 1u);
}

TEST_F(DeviceTrackerTest, TheWrapperReplacesTheNewestEntry) {
    auto tracker = TLDeviceTracker::sharedInstance();
    tracker->setWrapperSdk(std::make_shared<TLWrapperSdk>(std::string("1.0"), std::string("wrapper"), std::nullopt,
                                                          std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(tracker->deviceHistory().size(), 1u);
    EXPECT_EQ(tracker->device()->wrapperSdkName, "wrapper");
}

TEST_F(DeviceTrackerTest, TimeZoneAndLocaleComeFromTheEnvironment) {
    struct Saved {
        const char* name;
        std::string value;
        bool set;
    };
    // The five variables are saved here and restored at the end, so later tests see the
    // environment as it was.
    std::vector<Saved> saved;
    for (const char* name : {"TZ", "LANGUAGE", "LANG", "LC_ALL", "LC_MESSAGES"}) {
        const char* v = std::getenv(name);
        saved.push_back({name, v ? v : "", v != nullptr});
    }
    // In a POSIX TZ string a positive offset lies west of UTC, so "+03:30" is three and a half
    // hours behind UTC: -210 minutes.
    setenv("TZ", "<-0330>+03:30", 1);
    EXPECT_EQ(TLDeviceTracker::timeZoneOffsetMinutes(), -210);
    // LC_ALL and LC_MESSAGES are cleared so that only LANGUAGE and LANG decide the locale.
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANGUAGE", "fr", 1);
    setenv("LANG", "de_DE.UTF-8", 1);
    // The language comes from LANGUAGE and the country from LANG: "fr" plus "DE" gives "fr_DE".
    EXPECT_EQ(TLDeviceTracker::locale(), "fr_DE");
    setenv("LANGUAGE", "zh_Hans_CN", 1);
    // The underscore between language and script becomes a hyphen, while the country keeps its
    // underscore.
    EXPECT_EQ(TLDeviceTracker::locale(), "zh-Hans_CN");
    // Without a country anywhere the language stands alone; the C locale is English.
    unsetenv("LANGUAGE");
    for (const char* lang : {"C.UTF-8", "POSIX", ""}) {
        setenv("LANG", lang, 1);
        EXPECT_EQ(TLDeviceTracker::locale(), "en") << lang;
    }
    setenv("LANG", "eo.UTF-8", 1);
    EXPECT_EQ(TLDeviceTracker::locale(), "eo");
    for (const auto& s : saved) {
        if (s.set)
            setenv(s.name, s.value.c_str(), 1);
        else
            unsetenv(s.name);
    }
    // tzset makes the C library read TZ again after the restore, so the -03:30 zone does not carry
    // over into later tests.
    tzset();
}

}  // namespace
}  // namespace fm
