// Utilities of the telemetry SDK: property validation, dates, start strings, masking, files, logger and
// trace buffer, settings.
#include <gtest/gtest.h>

#include "platform/crypto/KeyStore.h"
#include "platform/foundation/Files.h"
#include "telemetry/TLConstants.h"
#include "telemetry/TLDelegateForwarder.h"
#include "telemetry/TLDispatcherUtil.h"
#include "telemetry/TLHttpUtil.h"
#include "telemetry/TLKeychainUtil.h"
#include "telemetry/TLTelemetryUserDefaults.h"
#include "telemetry/TLUtility.h"
#include "telemetry_test_support.h"

namespace fm {
namespace {

using test::LogCapture;

// Builds 25 properties; validateProperties keeps only the first 20 in insertion order, so the last
// kept key is key19. The one warning names the event ('checkout') and the type ("Event") that were
// passed in.
TEST(TLUtility, PropertyValidationKeepsTwentyAndCutsLongTextsAtCharacterBoundaries) {
    LogCapture log;
    Value::Dictionary many;
    for (int i = 0; i < 25; ++i) many.set("key" + std::to_string(i), "value");
    auto kept = TLUtility::validateProperties(many, "checkout", "Event");
    ASSERT_EQ(kept.size(), 20u);
    EXPECT_EQ(kept.entries().back().first.asString(), "key19");
    EXPECT_EQ(log.count("Event 'checkout' : properties cannot contain more than 20 items. Skipping other properties.",
                        TLLogLevelWarning),
              1u);

    // Clears the captured lines so that the exact count of three further down covers only the
    // second call.
    log.clear();
    // A 126-character key is cut to 125 and kept. A value of exactly 125 characters passes
    // unchanged, so the limit is inclusive.
    const std::string key126(126, 'k'), value125(125, 'v');
    // 124 ASCII characters and then "é" twice: cut after 125 characters, never inside one.
    const std::string accented = std::string(124, 'a') + "\xC3\xA9\xC3\xA9";
    // Each entry meets one rule: an overlong key, a value at the limit, a non-string value, an
    // empty key, and text whose byte length is greater than its character length.
    Value::Dictionary input{{key126, "x"}, {"whole", value125}, {"number", 5}, {"", "empty"}, {"accent", accented}};
    auto out = TLUtility::validateProperties(input, "n", "t");
    EXPECT_EQ(out.get(std::string(125, 'k')).asString(), "x");
    EXPECT_EQ(out.get("whole").asString(), value125);
    EXPECT_FALSE(out.contains("number"));
    EXPECT_FALSE(out.contains(""));
    // The accented value is 128 bytes but 126 characters. Cutting at 125 characters keeps the 124
    // 'a' and one whole two-byte "é", 126 bytes, rather than splitting a byte pair.
    EXPECT_EQ(out.get("accent").asString(), std::string(124, 'a') + "\xC3\xA9");
    EXPECT_EQ(log.count("property key length cannot be longer than 125 characters"), 1u);
    EXPECT_EQ(log.count("property value cannot be longer than 125 characters"), 1u);
    EXPECT_EQ(log.count("a property key cannot be null or empty"), 1u);
    // The three lines are the key-length, value-length and empty-key warnings, one each.
    EXPECT_EQ(log.lines().size(), 3u);  // the number is dropped silently
}

// dateToISO8601 takes seconds from its own reference point, so the offset given here moves the
// value to the Unix start. Output always carries three fraction digits and a Z suffix.
TEST(TLUtility, DatesUseOneFormatInUTC) {
    const double epoch = -978307200.0;  // 1970-01-01 in seconds since 2001
    EXPECT_EQ(TLUtility::dateToISO8601(epoch), "1970-01-01T00:00:00.000Z");
    // 1.5 seconds later prints ".500", so fractions are kept to milliseconds.
    EXPECT_EQ(TLUtility::dateToISO8601(epoch + 1.5), "1970-01-01T00:00:01.500Z");
    // Parsing and formatting again gives back the same text, so both directions use one format.
    auto parsed = TLUtility::dateFromISO8601("2021-03-05T14:07:09.250Z");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(TLUtility::dateToISO8601(*parsed), "2021-03-05T14:07:09.250Z");
    // Text without milliseconds fails: the parser takes only that exact format, not every ISO 8601
    // variant.
    EXPECT_FALSE(TLUtility::dateFromISO8601("2021-03-05T14:07:09Z"));
    EXPECT_FALSE(TLUtility::dateFromISO8601("yesterday"));
}

TEST(TLUtility, StartStringsAndTargetTokens) {
    struct Case {
        const char* start;
        std::optional<std::string> secret, token;
    };
    // A bare segment without '=' counts as the secret, and so does a segment with an unknown key.
    // A platform entry wins over "appsecret". Empty segments give nothing, and an empty "target="
    // is skipped so that a later one is used.
    const Case cases[] = {
        {"target=tok", std::nullopt, "tok"},
        {"secret;target=tok", "secret", "tok"},
        {"appsecret=abc;macos=def", "def", std::nullopt},
        {"appsecret=abc;", "abc", std::nullopt},
        {"other=1;x", "other=1", std::nullopt},
        {";;", std::nullopt, std::nullopt},
        {"target=;target=second", std::nullopt, "second"},
    };
    for (const auto& c : cases) {
        // Each expectation streams the start string, so a failing case names itself.
        EXPECT_EQ(TLUtility::appSecretFrom(std::string(c.start)), c.secret) << c.start;
        EXPECT_EQ(TLUtility::transmissionTargetTokenFrom(std::string(c.start)), c.token) << c.start;
    }
    // The target key is the text before the first dash. A token without a dash is returned whole,
    // and a leading dash gives no key.
    EXPECT_EQ(TLUtility::targetKeyFromTargetToken("abc-def-ghi"), "abc");
    EXPECT_EQ(TLUtility::targetKeyFromTargetToken("nodash"), "nodash");
    EXPECT_FALSE(TLUtility::targetKeyFromTargetToken("-lead"));
    // iKeyFromTargetToken prefixes "o:" to the same key and also fails on a leading dash.
    EXPECT_EQ(TLUtility::iKeyFromTargetToken("abc-def"), "o:abc");
    EXPECT_FALSE(TLUtility::iKeyFromTargetToken("-lead"));
}

TEST(TLUtility, JsonMaskingAndHashing) {
    std::string json = R"({"url":"a/b","n":[1,2]})";
    // Valid JSON is reformatted with line breaks, and the slash in "a/b" is not escaped.
    auto pretty = TLUtility::prettyPrintJson(Value::Bytes(json.begin(), json.end()));
    ASSERT_TRUE(pretty);
    EXPECT_NE(pretty->find("\n"), std::string::npos);
    EXPECT_NE(pretty->find("a/b"), std::string::npos);
    std::string plain = "not json";
    // Bytes that are not JSON come back as their own text. Only a missing input gives no result.
    EXPECT_EQ(TLUtility::prettyPrintJson(Value::Bytes(plain.begin(), plain.end())), plain);
    EXPECT_FALSE(TLUtility::prettyPrintJson(std::nullopt));

    // The match ignores case: "TOKEN" is found by the lowercase pattern and replaced by the
    // lowercase template.
    EXPECT_EQ(TLUtility::obfuscateString(std::string(R"({"TOKEN": "abc"})"), "\"token\"\\s*:\\s*\"[^\"]+\"",
                                         "\"token\" : \"***\""),
              R"({"token" : "***"})");
    // "$1" in the template inserts the first capture group, so the key survives and only the value
    // is masked.
    EXPECT_EQ(TLUtility::obfuscateString(std::string("key=abc"), "(key)=\\w+", "$1=*"), "key=*");
    LogCapture log;
    // A pattern that does not compile gives no result and logs an error quoting the pattern.
    EXPECT_FALSE(TLUtility::obfuscateString(std::string("x"), "([", "y"));
    EXPECT_TRUE(log.contains("Couldn't create regular expression with pattern\"([\": ", TLLogLevelError));

    // The digest comes back as 64 lowercase hex characters.
    EXPECT_EQ(TLUtility::sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // A secret of at most 8 characters is fully masked. A longer one keeps its last 8 characters:
    // 9 characters give one star, 44 give 36 stars.
    EXPECT_EQ(TLHttpUtil::hideSecret("12345678"), "********");
    EXPECT_EQ(TLHttpUtil::hideSecret("123456789"), "*23456789");
    EXPECT_EQ(TLHttpUtil::hideSecret(std::string(36, 'a') + "BCDEFGHI"), std::string(36, '*') + "BCDEFGHI");
    // Only the occurrence of the secret is masked; the text around it is unchanged.
    EXPECT_EQ(TLHttpUtil::hideSecretInString("key=123456789;", "123456789"), "key=*23456789;");
}

TEST(TLUtility, StatusAndErrorClasses) {
    // 0, 408, 429 and the 500 to 599 range are recoverable; success codes and the other 4xx codes
    // are not.
    for (int64_t s : {0, 408, 429, 500, 503, 599}) EXPECT_TRUE(TLHttpUtil::isRecoverableError(s)) << s;
    for (int64_t s : {200, 400, 401, 404, 499}) EXPECT_FALSE(TLHttpUtil::isRecoverableError(s)) << s;
    // Success ends at 299.
    EXPECT_TRUE(TLHttpUtil::isSuccessStatusCode(299));
    EXPECT_FALSE(TLHttpUtil::isSuccessStatusCode(300));
    // Each check compares both the domain and the code; the same code in another domain is not an
    // SSL error.
    EXPECT_TRUE(TLHttpUtil::isNoInternetConnectionError(Error("NSURLErrorDomain", -1009)));
    EXPECT_TRUE(TLHttpUtil::isNoInternetConnectionError(Error("NSURLErrorDomain", -1005)));
    EXPECT_TRUE(TLHttpUtil::isSSLConnectionError(Error("NSURLErrorDomain", -1202)));
    EXPECT_FALSE(TLHttpUtil::isSSLConnectionError(Error("NSURLErrorDomain", -1001)));
    EXPECT_FALSE(TLHttpUtil::isSSLConnectionError(Error("other", -1202)));
}

TEST(TLUtility, OrderedDictionaryKeepsFirstInsertionOrder) {
    // setObject takes the value first and the key second. Setting "b" again replaces its value
    // with 3 but keeps its first position.
    TLOrderedDictionary d;
    d.setObject(1, "b");
    d.setObject(2, "a");
    d.setObject(3, "b");
    EXPECT_EQ(d.keys(), (std::vector<Value>{"b", "a"}));
    EXPECT_EQ(d.objectForKey("b").asInteger(), 3);
    TLOrderedDictionary other;
    other.setObject(2, "a");
    other.setObject(3, "b");
    // Both dictionaries hold the same pairs in a different order, so the comparison also checks
    // order.
    EXPECT_FALSE(d.isEqualToDictionary(other));
    EXPECT_TRUE(d.isEqualToDictionary(d.mutableCopy()));
    // Clearing also forgets the old order, so a new key becomes the first.
    d.removeAllObjects();
    d.setObject(4, "z");
    EXPECT_EQ(d.keys().front().asString(), "z");
}

TEST(TLUtility, FilesLiveBelowTheSdkFolder) {
    const std::string dir = TLUtility::telemetryDirectoryURL();
    EXPECT_EQ(files::lastPathComponent(dir), "com.tarnwick.telemetry");
    // An absent data argument creates an empty file at the SDK directory plus the component,
    // making any missing folders.
    auto url = TLUtility::createFileAtPathComponent(std::string("sub/file"), std::nullopt, false, false);
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, dir + "/sub/file");
    EXPECT_EQ(TLUtility::loadDataForPathComponent(std::string("sub/file"))->size(), 0u);
    const Value::Bytes data{'h', 'i'};
    // With the last flag false the existing empty file is kept, even though data is given.
    TLUtility::createFileAtPathComponent(std::string("sub/file"), data, true, false);
    EXPECT_EQ(TLUtility::loadDataForPathComponent(std::string("sub/file"))->size(), 0u);  // kept
    // With the last flag true the content is replaced.
    TLUtility::createFileAtPathComponent(std::string("sub/file"), data, true, true);
    EXPECT_EQ(*TLUtility::loadDataForPathComponent(std::string("sub/file")), data);
    EXPECT_EQ(TLUtility::contentsOfDirectory(std::string("sub"))->size(), 1u);
    // An empty component lists nothing instead of the SDK directory itself.
    EXPECT_FALSE(TLUtility::contentsOfDirectory(std::string("")));
    EXPECT_TRUE(TLUtility::deleteItemForPathComponent(std::string("sub")));
    LogCapture log;
    // Deleting an item that was already removed fails and logs only at debug level.
    EXPECT_FALSE(TLUtility::deleteItemForPathComponent(std::string("sub")));
    EXPECT_TRUE(log.contains("Couldn't remove item at", TLLogLevelDebug));
    // A component that climbs out with ".." is refused.
    EXPECT_FALSE(TLUtility::fullURLForPathComponent(std::string("../outside")));
}

TEST(TLLogger, TheDefaultHandlerWritesOnlyFromTheCurrentLevelAndBuildsMessagesLazily) {
    // The log level is global, so it is saved here and restored at the end of the test.
    const unsigned previous = TLLogger::currentLogLevel();
    TLLogger::setCurrentLogLevel(TLLogLevelWarning);
    int built = 0;
    // Info is below Warning, so the message block is never called and built stays 0.
    TLLogger::defaultHandler([&] { return std::to_string(++built); }, TLLogLevelInfo, "Telemetry", "f.cpp", "void f()",
                             1);
    EXPECT_EQ(built, 0);
    testing::internal::CaptureStderr();
    // Assert passes the threshold. The line holds the tag, the level name, the function stripped
    // of its return type, namespace and parameters, then the line number and the message.
    TLLogger::defaultHandler([&] { return std::string("hello"); }, TLLogLevelAssert, "Telemetry", "f.cpp",
                             "void fm::TLChannelUnitDefault::flushQueue()", 42);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Telemetry] ASSERT: TLChannelUnitDefault::flushQueue/42 hello\n");
    TLLogger::setCurrentLogLevel(previous);
}

TEST(TLDelegateForwarder, TraceBufferPlaysBackOnceThenRunsAtOnce) {
    std::vector<int> ran;
    // Blocks are queued until the buffer is flushed; after that, new blocks run at once.
    TLDelegateForwarder::addTraceBlock([&] { ran.push_back(1); });
    TLDelegateForwarder::addTraceBlock([&] { ran.push_back(2); });
    // The buffer is process-wide: when an earlier test of this program set the log level, it is gone already.
    if (ran.empty()) {
        TLDelegateForwarder::flushTraceBuffer();
    }
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    TLDelegateForwarder::addTraceBlock([&] { ran.push_back(3); });
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    // A second flush replays nothing, so each block runs exactly once.
    TLDelegateForwarder::flushTraceBuffer();
    EXPECT_EQ(ran.size(), 3u);
}

// Answers only one selector and returns the last argument times 10 plus its own number, so the
// order of the chain shows in the result.
struct Chainer : TLForwardedDelegate {
    int add;
    explicit Chainer(int add) : add(add) {}
    bool respondsToSelector(const std::string& s) const override { return s == "application:returnedValue:"; }
    Value invoke(const std::string&, const Value::Array& arguments) override {
        return arguments.back().asInteger() * 10 + add;
    }
};

TEST(TLDelegateForwarder, ChainedCallsPassEachResultToTheNextObserver) {
    TLDelegateForwarder forwarder;
    auto first = std::make_shared<Chainer>(1), second = std::make_shared<Chainer>(2);
    // With no delegates the result is the last argument, 5. With two, the first returns 51, which
    // replaces the last argument for the second: 51 * 10 + 2 = 512.
    EXPECT_EQ(forwarder.forwardInvocation("application:returnedValue:", {Value("app"), Value(5)}).asInteger(), 5);
    forwarder.addDelegate(first);
    forwarder.addDelegate(second);
    EXPECT_EQ(forwarder.forwardInvocation("application:returnedValue:", {Value("app"), Value(5)}).asInteger(), 512);

    // Disabling drops the registered delegates, and later additions and selectors are ignored.
    forwarder.setEnabled(false);
    EXPECT_EQ(forwarder.delegateCount(), 0u);
    forwarder.addDelegate(first);
    forwarder.addDelegateSelectorToSwizzle("application:returnedValue:");
    EXPECT_EQ(forwarder.delegateCount(), 0u);
    EXPECT_TRUE(forwarder.selectorsToSwizzle().empty());
}

TEST(TLDelegateForwarder, TheApplicationSwitchIsOnUnlessTheInformationTurnsItOff) {
    // The shared forwarder reads its switch from the main bundle information when it is created,
    // so it has to be rebuilt after each change.
    TLAppDelegateForwarder::resetSharedInstance();
    EXPECT_TRUE(TLAppDelegateForwarder::sharedInstance()->isEnabled());
    TLUtility::setMainBundleInfo({{TLAppDelegateForwarder::kEnabledKey, false}});
    TLAppDelegateForwarder::resetSharedInstance();
    EXPECT_FALSE(TLAppDelegateForwarder::sharedInstance()->isEnabled());
    // Restores the empty information and rebuilds the forwarder, so later tests see the default
    // "on" state.
    TLUtility::setMainBundleInfo({});
    TLAppDelegateForwarder::resetSharedInstance();
}

TEST(TLTelemetryUserDefaults, KeysCarryThePrefix) {
    // Keys are stored in the standard defaults with the "TMTelemetry" prefix added.
    TLTelemetryUserDefaults::shared().setObject("abc", "InstallId");
    EXPECT_EQ(UserDefaults::standardUserDefaults().objectForKey("TMTelemetryInstallId").asString(), "abc");
    TLTelemetryUserDefaults::shared().removeObjectForKey("InstallId");
    EXPECT_TRUE(UserDefaults::standardUserDefaults().objectForKey("TMTelemetryInstallId").isNull());
}

TEST(TLKeychainUtil, StoresReplaceAndMissingKeysAnswerTheKeychainsCode) {
    // A store in a fresh temporary folder keeps these keys apart from any other store.
    KeyStore store(files::createUniqueTemporaryDirectory() + "/keys");
    TLKeychainUtil::setKeyStore(&store);
    LogCapture log;
    // Clearing an empty store reports false.
    EXPECT_FALSE(TLKeychainUtil::clear());
    EXPECT_TRUE(TLKeychainUtil::storeString("one", "kTMEncryptionKeyTag"));
    // Storing again under the same key replaces the value.
    EXPECT_TRUE(TLKeychainUtil::storeString("two", "kTMEncryptionKeyTag"));
    EXPECT_EQ(TLKeychainUtil::stringForKey("kTMEncryptionKeyTag"), "two");
    int32_t status = 0;
    // The optional status pointer receives the store's not-found code, and a warning names the
    // key, the service and the code.
    EXPECT_FALSE(TLKeychainUtil::stringForKey("missing", &status));
    EXPECT_EQ(status, KeyStore::kItemNotFound);
    EXPECT_TRUE(
        log.contains("Failed to retrieve item with key='missing', service='com.tarnwick.fablemark.Telemetry' "
                     "from keychain. OS Status code -25300",
                     TLLogLevelWarning));
    // A missing key returns no value and logs no failure. Deleting an existing key returns its old
    // value.
    EXPECT_FALSE(TLKeychainUtil::deleteStringForKey("missing"));
    EXPECT_FALSE(log.contains("Failed to delete"));
    EXPECT_EQ(TLKeychainUtil::deleteStringForKey("kTMEncryptionKeyTag"), "two");
    EXPECT_TRUE(TLKeychainUtil::storeString("three", "other"));
    EXPECT_TRUE(TLKeychainUtil::clear());
    // The utility is detached before the store goes out of scope, and then the store's parent
    // folder is removed.
    TLKeychainUtil::setKeyStore(nullptr);
    files::removeItem(files::deletingLastPathComponent(store.folder()));
}

TEST(TLDispatcherUtil, ATimedWaitReturnsAfterItsLimitAndTheLateBlockStillRuns) {
    auto queue = makeSerialQueue("blocked");
    DispatchSemaphore gate(0);
    // The copied semaphore blocks the serial queue until it is signalled, so the timed block
    // cannot start.
    queue->async([gate]() mutable { gate.wait(); });
    std::atomic<bool> ran{false};
    // Waits 0.05 s and returns without running the block, which stays queued.
    TLDispatcherUtil::dispatchSyncWithTimeout(0.05, *queue, [&] { ran = true; });
    EXPECT_FALSE(ran);
    gate.signal();
    // The empty sync block runs after the late block, so ran is set by the time it returns.
    queue->sync([] {});
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace fm
