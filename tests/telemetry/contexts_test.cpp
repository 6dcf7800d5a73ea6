// Session and user-id contexts on virtual time, with their histories across simulated restarts; the settings
// migration and the archive names of earlier SDK versions.
#include <gtest/gtest.h>

#include "platform/dispatch/Clock.h"
#include "telemetry/TLAnalytics.h"
#include "telemetry/TLSessionContext.h"
#include "telemetry/TLTelemetry.h"
#include "telemetry/TLTelemetryUserDefaults.h"
#include "telemetry/TLUserIdContext.h"
#include "telemetry/TLUtility.h"
#include "telemetry_test_support.h"

namespace fm {
namespace {

using test::LogCapture;

class ContextTest : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    // Runs before and after each test. It removes both stored histories and resets both shared
    // instances, so no history carries over from another test.
    static void clear() {
        TLTelemetryUserDefaults::shared().removeObjectForKey("SessionIdHistory");
        TLTelemetryUserDefaults::shared().removeObjectForKey("UserIdHistory");
        TLSessionContext::resetSharedInstance();
        TLUserIdContext::resetSharedInstance();
    }
    // Collects the session ids in history order, with nullopt for a record that has no session.
    static std::vector<std::optional<std::string>> sessionIds(TLSessionContext& context) {
        std::vector<std::optional<std::string>> ids;
        for (const auto& info : context.sessionHistory()) ids.push_back(info->sessionId);
        return ids;
    }

    ScopedVirtualClock clock_;
};

TEST_F(ContextTest, SessionsAreKeptOnePerLaunchAndFoundByDateAfterARestart) {
    using Ids = std::vector<std::optional<std::string>>;
    {
        TLSessionContext fresh;
        // A new context starts with one record for this launch, holding no session.
        EXPECT_EQ(sessionIds(fresh), Ids{std::nullopt});
        clock_.advance(10);
        EXPECT_FALSE(fresh.sessionIdAt(TLUtility::currentDate()));
        // Setting a session twice in one launch replaces the session of that launch's record
        // instead of adding a record.
        fresh.setSessionId("S1");
        clock_.advance(10);
        fresh.setSessionId("S2");
        EXPECT_EQ(sessionIds(fresh), Ids{"S2"});
        EXPECT_EQ(fresh.sessionId(), "S2");
    }
    const double lastLaunch = TLUtility::currentDate();
    clock_.advance(100);
    TLSessionContext restarted;  // reads the stored history; its own record has no session yet
    EXPECT_EQ(sessionIds(restarted), (Ids{"S2", std::nullopt}));
    EXPECT_FALSE(restarted.sessionId());
    // The stored S2 record was stamped at lastLaunch, and only dates strictly after that find S2.
    EXPECT_EQ(restarted.sessionIdAt(lastLaunch + 1), "S2");
    EXPECT_FALSE(restarted.sessionIdAt(lastLaunch));                    // stamped exactly then: not before
    EXPECT_FALSE(restarted.sessionIdAt(TLUtility::currentDate() + 1));  // this launch's record: no session

    // true keeps only the current launch's record. false removes that record too, and the next
    // setSessionId starts a new one.
    restarted.clearSessionHistoryAndKeepCurrentSession(true);
    EXPECT_EQ(sessionIds(restarted), Ids{std::nullopt});
    restarted.clearSessionHistoryAndKeepCurrentSession(false);
    EXPECT_TRUE(sessionIds(restarted).empty());
    restarted.setSessionId("S3");
    EXPECT_EQ(sessionIds(restarted), Ids{"S3"});
    // A further new context reads the stored S3 record and adds its own empty record.
    EXPECT_EQ(sessionIds(*std::make_unique<TLSessionContext>()), (Ids{"S3", std::nullopt}));
}

class Listener : public TLUserIdContextDelegate {
public:
    // Records every id it is told, nullopt included.
    void userIdContextDidUpdateUserId(TLUserIdContext&, const std::optional<std::string>& userId) override {
        heard.push_back(userId);
    }
    std::vector<std::optional<std::string>> heard;
};

TEST_F(ContextTest, UserIdsAreStoredAtCreationAndOnlyChangesAreRecordedAndTold) {
    auto context = std::make_shared<TLUserIdContext>();
    EXPECT_EQ(context->userIdHistory().size(), 1u);
    EXPECT_EQ(TLUserIdContext().userIdHistory().size(), 2u);  // the creation stored the launch's record

    auto listener = std::make_shared<Listener>();
    context->addDelegate(listener);
    clock_.advance(5);
    context->setUserId("alice");
    const double aliceSince = TLUtility::currentDate();
    // Setting the same id again is neither recorded nor told to delegates.
    context->setUserId("alice");
    clock_.advance(5);
    context->setUserId(std::nullopt);
    EXPECT_EQ(listener->heard, (std::vector<std::optional<std::string>>{"alice", std::nullopt}));
    // Clearing the id updates the launch's single record, stamping it with the current time,
    // instead of adding a record.
    EXPECT_EQ(context->userIdHistory().back()->timestamp, TLUtility::currentDate());
    EXPECT_FALSE(context->userIdAt(aliceSince + 1));  // the launch keeps one record, now without a user

    // After removal, the listener hears nothing of later changes.
    context->removeDelegate(listener);
    context->setUserId("bob");
    EXPECT_EQ(listener->heard.size(), 2u);
    // Clearing the history keeps one record, and the current id is unchanged.
    context->clearUserIdHistory();
    EXPECT_EQ(context->userIdHistory().size(), 1u);
    EXPECT_EQ(context->userId(), "bob");
}

TEST_F(ContextTest, UserIdChecks) {
    LogCapture log;
    // Each case holds the id, whether it passes the telemetry check and the event collector check,
    // and the id with its prefix.
    struct Case {
        std::optional<std::string> id;
        bool telemetry, eventCollector;
        std::optional<std::string> prefixed;
    } cases[] = {
        {std::nullopt, true, true, std::nullopt},
        {std::string(256, 'u'), true, true, "c:" + std::string(256, 'u')},
        {std::string(257, 'u'), false, true, "c:" + std::string(257, 'u')},
        {"", true, false, "c:"},
        {"c:", true, false, "c:"},
        {"c:alice", true, true, "c:alice"},
        {"d:alice", true, false, "d:alice"},
        {"alice", true, true, "c:alice"},
    };
    // A missing id passes both checks and stays missing. 257 characters fail only the telemetry
    // check. An empty id, "c:" alone and a "d:" prefix fail the event collector check. An id
    // without a prefix gets "c:".
    for (const auto& c : cases) {
        EXPECT_EQ(TLUserIdContext::isUserIdValidForTelemetry(c.id), c.telemetry) << c.id.value_or("(none)");
        EXPECT_EQ(TLUserIdContext::isUserIdValidForEventCollector(c.id), c.eventCollector) << c.id.value_or("(none)");
        EXPECT_EQ(TLUserIdContext::prefixedUserIdFromUserId(c.id), c.prefixed) << c.id.value_or("(none)");
    }
    // 256 characters outside the basic plane are 512 UTF-16 units: too long.
    std::string wide;
    for (int i = 0; i < 256; ++i) wide += "\xF0\x9F\x98\x80";
    EXPECT_FALSE(TLUserIdContext::isUserIdValidForTelemetry(wide));
    EXPECT_TRUE(log.contains("userId is limited to 256 characters.", TLLogLevelError));
    EXPECT_TRUE(log.contains("userId must not be empty.", TLLogLevelError));
    EXPECT_TRUE(log.contains("userId prefix must be 'c', 'd' is not supported.", TLLogLevelError));
}

TEST(TLTelemetryUserDefaults, OldKeysMoveOncePerServiceWithPrefixesExpanded) {
    // Writes straight to the standard defaults, under the old key names.
    auto& defaults = UserDefaults::standardUserDefaults();
    defaults.setObject(Value("old-id"), "TMInstallId");
    defaults.setObject(Value(12.5), "TMChannelStartTimerAnalytics");
    defaults.setObject(Value(13.5), "TMChannelStartTimer:Crashes");
    // A prefix entry moves every key that starts with the old prefix and keeps the rest of the
    // name, so both timer keys move. A plain string entry moves one key.
    const TLMigrationTable table{{"TMTelemetryChannelStartTimer", TLUserDefaultsPrefixKey("TMChannelStartTimer")},
                                 {"TMTelemetryInstallId", std::string("TMInstallId")},
                                 {"TMTelemetryNeverWritten", std::string("neverWrittenKey")}};
    TLTelemetryUserDefaults::shared().migrateKeys(table, "MigrationTest");
    EXPECT_EQ(defaults.objectForKey("TMTelemetryInstallId"), Value("old-id"));
    // Moved keys are removed from their old names.
    EXPECT_TRUE(defaults.objectForKey("TMInstallId").isNull());
    EXPECT_EQ(defaults.objectForKey("TMTelemetryChannelStartTimerAnalytics"), Value(12.5));
    EXPECT_EQ(defaults.objectForKey("TMTelemetryChannelStartTimer:Crashes"), Value(13.5));
    EXPECT_TRUE(defaults.objectForKey("TMChannelStartTimerAnalytics").isNull());
    EXPECT_TRUE(defaults.objectForKey("TMTelemetryNeverWritten").isNull());  // nothing to move, nothing written
    // The marker for this service name is written after the first run.
    EXPECT_EQ(defaults.objectForKey("TMTelemetry310MigrationTestUserDefaultsMigratedKey"), Value(true));

    // A second run for the same service name moves nothing. The newly written old key keeps its
    // value, and the migrated value is unchanged. The old key is removed afterwards.
    defaults.setObject(Value("again"), "TMInstallId");
    TLTelemetryUserDefaults::shared().migrateKeys(table, "MigrationTest");
    EXPECT_EQ(defaults.objectForKey("TMInstallId"), Value("again"));
    EXPECT_EQ(defaults.objectForKey("TMTelemetryInstallId"), Value("old-id"));
    defaults.removeObjectForKey("TMInstallId");
}

// A device archived under the name an earlier SDK gave the class.
class OldDevice : public TLDevice {
public:
    std::string className() const override { return "TMDevice"; }
    std::vector<std::string> archiveClassChain() const override { return {"TMDevice", "NSObject"}; }
};

// Its archived class name is never registered, so decoding its archive fails.
class UnknownDevice : public TLDevice {
public:
    std::string className() const override { return "TMUnknownDevice"; }
    std::vector<std::string> archiveClassChain() const override { return {"TMUnknownDevice", "NSObject"}; }
};

TEST(TLUtility, ArchivesOfEarlierClassNamesDecodeOnceTheServicesRegisteredThem) {
    {
        LogCapture log;
        auto unknown = TLUtility::archiveKeyedData(Value(std::make_shared<UnknownDevice>()));
        ASSERT_TRUE(unknown);
        // Decoding fails, giving a null value and one logged error.
        EXPECT_TRUE(TLUtility::unarchiveKeyedData(*unknown).isNull());
        EXPECT_EQ(log.count("Unarchiving NSData failed with error", TLLogLevelError), 1u);
    }
    auto device = std::make_shared<OldDevice>();
    device->model = "Model 7";
    device->osName = "Debian GNU/Linux";
    auto data = TLUtility::archiveKeyedData(Value(device));
    ASSERT_TRUE(data);
    // The test expects decoding of the earlier name to succeed only once the shared instance
    // exists. The result is a TLDevice that keeps the archived fields.
    TLTelemetry::sharedInstance();
    auto decoded = TLUtility::unarchiveKeyedData(*data).objectAs<TLDevice>();
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->className(), "TLDevice");
    EXPECT_EQ(decoded->model, "Model 7");
    EXPECT_EQ(decoded->osName, "Debian GNU/Linux");
}

}  // namespace
}  // namespace fm
