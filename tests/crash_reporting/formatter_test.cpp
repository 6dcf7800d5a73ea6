// The formatter on reports written by an independent writer (protoc --encode from text form): the whole crash
// log of a 64-bit report, then the rules one table at a time.
#include <gtest/gtest.h>

#include "crash_capture/CrashReporter.h"
#include "crash_capture/test_support.h"
#include "crash_reporting/TLErrorLogFormatter.h"
#include "platform/foundation/Json.h"
#include "telemetry/TLDeviceTracker.h"
#include "telemetry/TLTelemetry.h"
#include "telemetry/TLUtility.h"
#include "telemetry/telemetry_test_support.h"

namespace fm {
namespace {

// System and application parts shared by most reports below; the system timestamp supplies the
// crash log's whole seconds, and the golden log adds .999 to them, while the application's version
// and marketing version become the device's build and version.
const char* const kSystem =
    R"(system_info { operating_system: LINUX os_version: "6.1.0" architecture: X86_64 timestamp: 1700000000 os_build: "#1 SMP" }
application_info { identifier: "com.tarnwick.fablemark" version: "42" marketing_version: "1.2" }
)";

// Machine and process parts; start_time is 1000 seconds before the system timestamp, which is the
// golden's appLaunchTimestamp with no fraction, and the processor type and subtype reappear as the
// log's architecture ids.
const char* const kProcess =
    R"(machine_info { model: "Test Machine" processor { encoding: TYPE_ENCODING_MACH type: 16777223 subtype: 3 } processor_count: 4 logical_processor_count: 8 }
process_info { process_name: "fablemark" process_id: 4242 process_path: "/opt/fablemark/bin/fablemark" parent_process_name: "systemd" parent_process_id: 1 native: true start_time: 1699999000 }
)";

// Frames in the executable, in libc (with a symbol) and in an image of size 0; an image inside the application's
// folder that nothing points into, and a system library that nothing points into.
const char* const kThreadsAndImages = R"(
threads { thread_number: 0 crashed: true
  frames { pc: 0x40101f }
  frames { pc: 0x7f0000001234 symbol { name: "_ZN3foo3barEv" start_address: 0x7f0000001200 } }
  registers { name: "rip" value: 0x40101f } registers { name: "rsp" value: 31 } }
threads { thread_number: 1 crashed: false frames { pc: 0x7f0000020000 } }
binary_images { base_address: 0x400000 size: 0x2000 name: "/opt/fablemark/bin/fablemark" uuid: "\001\002\003\004\005\006\007\010\011\012\013\014\015\016\017\020"
  code_type { encoding: TYPE_ENCODING_MACH type: 16777223 subtype: 3 } }
binary_images { base_address: 0x7f0000000000 size: 0x10000 name: "/usr/lib/x86_64-linux-gnu/libc.so.6" }
binary_images { base_address: 0x500000 size: 0x1000 name: "/opt/fablemark/bin/plugins/libplugin.so" }
binary_images { base_address: 0x600000 size: 0x1000 name: "/usr/lib/libunused.so" }
binary_images { base_address: 0x7f0000020000 size: 0 name: "/home/alice/lib/libzero.so" }
signal { name: "SIGSEGV" code: "SEGV_MAPERR" address: 31 }
report_info { user_requested: false uuid: "\022\064\126\170\232\274\336\360\022\064\126\170\232\274\336\360" }
)";

// Decodes the text form through protocEncode and parses the result; on failure the expectation
// prints the parser's message and the text, and the null result is returned, so every caller
// asserts on it before use.
std::shared_ptr<FMCrashReport> decode(const std::string& text) {
    Error error;
    auto report = FMCrashReport::initWithData(protocEncode(text), &error);
    EXPECT_TRUE(report) << error.message() << "\n" << text;
    return report;
}

// Drops the device from the serialized log so the golden comparison holds on any machine; the
// device's fields are checked one by one after the comparison instead.
Value logWithoutDevice(const TLAppleErrorLog& log) {
    Value::Dictionary d = log.serializeToDictionary().asDictionary();
    d.remove("device");
    return Value(std::move(d));
}

// The executable's frame is written as base plus offset (0x40101f - 0x400000 = 4127), and the libc
// frame as symbol plus offset (0x1234 - 0x1200 = 52); an end address is base + size - 1 (0x400000
// + 0x2000 - 1 = 0x401fff) except for the size-0 image, whose end equals its start.
TEST(ErrorLogFormatterTest, CrashLogOfA64BitReport) {
    auto report = decode(std::string(kSystem) + kProcess + kThreadsAndImages);
    ASSERT_TRUE(report);
    auto log = TLErrorLogFormatter::errorLogFromCrashReport(*report);
    const auto golden = parseJSON(R"({
      "type": "appleError", "timestamp": "2023-11-14T22:13:20.999Z",
      "id": "12345678-9ABC-DEF0-1234-56789ABCDEF0", "processId": 4242, "processName": "fablemark",
      "parentProcessId": 1, "parentProcessName": "systemd", "errorThreadId": 0, "fatal": true,
      "appLaunchTimestamp": "2023-11-14T21:56:40.000Z",
      "primaryArchitectureId": 16777223, "architectureVariantId": 3,
      "applicationPath": "/opt/fablemark/bin/fablemark",
      "osExceptionType": "SIGSEGV", "osExceptionCode": "SEGV_MAPERR", "osExceptionAddress": "0x1f",
      "threads": [
        {"id": 0, "frames": [
          {"address": "0x000000000040101f", "code": "0x400000 + 4127"},
          {"address": "0x00007f0000001234", "code": "_ZN3foo3barEv + 52"}]},
        {"id": 1, "frames": [{"address": "0x00007f0000020000", "code": "0x0 + 0"}]}],
      "binaries": [
        {"id": "0102030405060708090a0b0c0d0e0f10", "startAddress": "0x0000000000400000",
         "endAddress": "0x0000000000401fff", "name": "fablemark", "path": "/opt/fablemark/bin/fablemark",
         "primaryArchitectureId": 16777223, "architectureVariantId": 3},
        {"id": "???", "startAddress": "0x0000000000500000", "endAddress": "0x0000000000500fff",
         "name": "libplugin.so", "path": "/opt/fablemark/bin/plugins/libplugin.so",
         "primaryArchitectureId": 0, "architectureVariantId": 0},
        {"id": "???", "startAddress": "0x00007f0000000000", "endAddress": "0x00007f000000ffff",
         "name": "libc.so.6", "path": "/usr/lib/x86_64-linux-gnu/libc.so.6",
         "primaryArchitectureId": 0, "architectureVariantId": 0},
        {"id": "???", "startAddress": "0x00007f0000020000", "endAddress": "0x00007f0000020000",
         "name": "libzero.so", "path": "/home/USER/lib/libzero.so",
         "primaryArchitectureId": 0, "architectureVariantId": 0}],
      "registers": {"rip": "0x000000000040101f", "rsp": "0x000000000000001f"}
    })");
    ASSERT_TRUE(golden);
    // The golden keeps the plugin image nothing points into but leaves out /usr/lib/libunused.so,
    // lists images in ascending start address rather than input order, replaces the home folder's
    // user name with USER, and pads registers to 16 hex digits while osExceptionAddress stays
    // unpadded.
    EXPECT_EQ(logWithoutDevice(*log), *golden) << *toJSON(logWithoutDevice(*log), JSONStyle::Pretty);
    // A log built straight from a report knows its encoding; the archive round trip in the next
    // test shows the flag lost.
    EXPECT_TRUE(log->isKnownEncodingType);
    ASSERT_TRUE(log->device);
    EXPECT_EQ(log->device->osVersion, "6.1.0");
    EXPECT_EQ(log->device->osBuild, "#1 SMP");
    EXPECT_EQ(log->device->model, "Test Machine");
    EXPECT_EQ(log->device->appBuild, "42");
    EXPECT_EQ(log->device->appVersion, "1.2");
    EXPECT_EQ(log->device->appNamespace, "com.tarnwick.fablemark");
    EXPECT_TRUE(log->isValid());

    // The error report derived from the log takes its identifier and time from the log and its
    // reporter key from this installation's install id.
    auto errorReport = TLErrorLogFormatter::errorReportFromLog(*log);
    EXPECT_EQ(errorReport->incidentIdentifier(), log->errorId);
    EXPECT_EQ(errorReport->reporterKey(), TLTelemetry::installId().string());
    EXPECT_EQ(errorReport->codeType(), "X86-64");
    EXPECT_EQ(errorReport->archName(), "x86_64");
    EXPECT_EQ(errorReport->appProcessIdentifier(), 4242u);
    EXPECT_EQ(errorReport->appErrorTime(), log->timestamp);
}

// A processor type of 7 makes the report 32-bit, so addresses and registers are padded to 8 hex
// digits instead of 16.
TEST(ErrorLogFormatterTest, ThirtyTwoBitReportsPadToEightDigits) {
    auto report = decode(std::string(kSystem) + R"(
threads { thread_number: 3 crashed: true frames { pc: 31 } registers { name: "eip" value: 31 } }
binary_images { base_address: 16 size: 64 name: "/opt/fablemark/bin/fablemark" code_type { encoding: TYPE_ENCODING_MACH type: 7 subtype: 3 } }
signal { name: "SIGBUS" code: "BUS_ADRERR" address: 31 }
)");
    ASSERT_TRUE(report);
    auto log = TLErrorLogFormatter::errorLogFromCrashReport(*report);
    ASSERT_TRUE(log->threads);
    EXPECT_EQ(*(*log->threads)[0]->frames[0]->address, "0x0000001f");
    EXPECT_EQ((*log->registers).get("eip").asString(), "0x0000001f");
    EXPECT_EQ(log->osExceptionAddress, "0x1f");
    EXPECT_EQ(log->errorThreadId, 3);
    // Without process information: "???" names, process 0, the launch time is the crash time.
    EXPECT_EQ(log->processName, "???");
    EXPECT_EQ(log->applicationPath, "???");
    EXPECT_EQ(log->processId, 0);
    // With no process part, the launch time is the report's whole second, which is 0.999 below the
    // crash timestamp.
    EXPECT_EQ(*log->appLaunchTimestamp + 0.999, *log->timestamp);
    auto errorReport = TLErrorLogFormatter::errorReportFromLog(*log);
    EXPECT_EQ(errorReport->codeType(), "X86");
    EXPECT_EQ(errorReport->archName(), "i386");
    // An archived and re-read log no longer knows its encoding.
    registerCrashesArchiveClasses();
    // Round trip through the keyed archive; the archive classes must be registered first or the
    // object cannot be read back as a TLAppleErrorLog.
    auto copy = TLUtility::unarchiveKeyedData(*TLUtility::archiveKeyedData(Value(log))).objectAs<TLAppleErrorLog>();
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->isEqual(*log));
    EXPECT_EQ(TLErrorLogFormatter::errorReportFromLog(*copy)->codeType(), "???");
}

TEST(ErrorLogFormatterTest, NoCrashedThreadAndExceptions) {
    struct Case {
        const char* name;
        const char* text;
        bool exceptionOnThread;
    };
    // Exception frames reach a thread only when the report has a crashed thread and the exception
    // has at least one frame; the first two cases each miss one of these.
    const Case cases[] = {
        {"no crashed thread",
         R"(threads { thread_number: 2 crashed: false frames { pc: 4198431 } registers { name: "rip" value: 1 } }
exception { name: "std::length_error" reason: "x" frames { pc: 4198400 } })",
         false},
        {"exception without frames", R"(threads { thread_number: 2 crashed: true frames { pc: 4198431 } }
exception { name: "std::length_error" reason: "x" })",
         false},
        {"exception with frames", R"(threads { thread_number: 2 crashed: true frames { pc: 4198431 } }
exception { name: "" reason: "x" frames { pc: 4198400 } frames { pc: 4198401 } })",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto report = decode(std::string(kSystem) + kProcess + c.text + R"(
binary_images { base_address: 4194304 size: 8192 name: "/opt/fablemark/bin/fablemark" }
signal { name: "SIGABRT" code: "#0" address: 0 })");
        ASSERT_TRUE(report);
        auto log = TLErrorLogFormatter::errorLogFromCrashReport(*report);
        // The first serialized thread is checked, which in each case is thread number 2, the
        // report's only thread.
        const auto& thread = (*log->threads)[0];
        if (!c.exceptionOnThread) {
            EXPECT_FALSE(thread->exception);
        } else {
            ASSERT_TRUE(thread->exception);
            // The third case's exception name is empty, so the type comes from the signal name.
            EXPECT_EQ(thread->exception->type, "SIGABRT");  // no exception name: the signal's
            EXPECT_EQ(thread->exception->message, "x");
            ASSERT_EQ(thread->exception->frames->size(), 2u);
            // Exception frames get a padded address (4198401 is 0x401001) but no code, unlike
            // thread frames.
            EXPECT_EQ(*(*thread->exception->frames)[1]->address, "0x0000000000401001");
            EXPECT_FALSE((*thread->exception->frames)[1]->code);
        }
    }
    // Reuses the no-crashed-thread case to check the log-level fields.
    auto report = decode(std::string(kSystem) + kProcess + cases[0].text + R"(
binary_images { base_address: 4194304 size: 8192 name: "/opt/fablemark/bin/fablemark" }
signal { name: "SIGABRT" code: "#0" address: 0 })");
    ASSERT_TRUE(report);
    auto log = TLErrorLogFormatter::errorLogFromCrashReport(*report);
    // Without a crashed thread the error thread id is 0, not the thread's number 2, and the
    // non-crashed thread's rip does not make it into the registers.
    EXPECT_EQ(log->errorThreadId, 0);
    EXPECT_EQ(log->serializeToDictionary()["registers"], Value(Value::Dictionary{}));
    EXPECT_FALSE(log->selectorRegisterValue);
    // The exception's name still sets the log's exceptionType even though no thread carries the
    // exception.
    EXPECT_EQ(log->exceptionType, "std::length_error");
}

TEST(ErrorLogFormatterTest, SymbolPrefixRulesByOperatingSystem) {
    struct Case {
        const char* os;
        const char* code;
        bool warns;
    };
    // The frame at 1029 in a symbol starting at 1000 gives offset 29; a leading underscore is
    // stripped only on MAC_OS_X, and an unknown OS keeps it and logs a warning.
    for (const Case& c : {Case{"MAC_OS_X", "name + 29", false}, Case{"LINUX", "_name + 29", false},
                          Case{"OS_UNKNOWN", "_name + 29", true}}) {
        SCOPED_TRACE(c.os);
        test::LogCapture capture;
        // Verbose lets every level through, so the capture sees the warning; the level is set back
        // to Assert after each case.
        TLLogger::setCurrentLogLevel(TLLogLevelVerbose);
        auto report = decode(std::string("system_info { operating_system: ") + c.os +
                             R"( os_version: "1" architecture: X86_64 timestamp: 1 }
application_info { identifier: "a" version: "1" }
threads { thread_number: 0 crashed: true frames { pc: 1029 symbol { name: "_name" start_address: 1000 } } }
binary_images { base_address: 1000 size: 100 name: "/usr/lib/libsystem.so" }
signal { name: "SIGSEGV" code: "SEGV_MAPERR" address: 0 })");
        ASSERT_TRUE(report);
        auto log = TLErrorLogFormatter::errorLogFromCrashReport(*report);
        EXPECT_EQ(*(*log->threads)[0]->frames[0]->code, c.code);
        EXPECT_EQ(capture.contains("prefix rules are unknown for this OS!"), c.warns);
        TLLogger::setCurrentLogLevel(TLLogLevelAssert);
    }
}

TEST(ErrorLogFormatterTest, ImageTypesAndAnonymisedPaths) {
    const std::string process = "/opt/fablemark/bin/fablemark";
    struct TypeCase {
        std::optional<std::string> image;
        int type;
    };
    // 0 is the process's own executable, also after resolving "..", 1 is anything under its folder
    // including subfolders, and 2 is everything else; "/opt/fablemark/binary" shows the match is
    // by whole folder names, not by string prefix.
    for (const TypeCase& c : std::vector<TypeCase>{{process, 0},
                                                   {"/opt/fablemark/bin/../bin/fablemark", 0},
                                                   {"/opt/fablemark/bin/libfm.so", 1},
                                                   {"/opt/fablemark/bin/plugins/a.so", 1},
                                                   {"/opt/fablemark/binary/a.so", 2},
                                                   {"/usr/lib/x86_64-linux-gnu/libc.so.6", 2},
                                                   {std::nullopt, 2}}) {
        EXPECT_EQ(TLErrorLogFormatter::imageTypeForImagePath(c.image, process), c.type) << c.image.value_or("none");
    }
    // With no process path every image is of type 2.
    EXPECT_EQ(TLErrorLogFormatter::imageTypeForImagePath(process, std::nullopt), 2);

    // A user name directly under /home becomes USER, a home folder deeper in the tree gives an
    // empty path, other paths pass unchanged, and an empty or absent path gives "".
    const std::pair<std::optional<std::string>, std::string> paths[] = {
        {"/home/alice/apps/fablemark", "/home/USER/apps/fablemark"},
        {"/home/alice/", "/home/USER/"},
        {"/mnt/backup/home/bob/lib.so", ""},
        {"/usr/lib/libc.so.6", "/usr/lib/libc.so.6"},
        {"", ""},
        {std::nullopt, ""},
    };
    for (const auto& [path, expected] : paths) {
        EXPECT_EQ(TLErrorLogFormatter::anonymizedPathFromPath(path), expected) << path.value_or("none");
    }
}

TEST(ErrorLogFormatterTest, CodeTypeAndArchitectureNames) {
    struct Case {
        uint64_t type, subtype;
        const char* code;
        const char* arch;
    };
    const Case cases[] = {
        {7, 0, "X86", "i386"},
        {12, 6, "ARM", "armv6"},
        {12, 9, "ARM", "armv7"},
        {12, 11, "ARM", "armv7s"},
        {12, 1, "ARM", "arm-unknown"},
        {18, 0, "PPC", "powerpc"},
        {0x1000007, 3, "X86-64", "x86_64"},
        {0x100000c, 0, "ARM-64", "arm64"},
        {0x100000c, 1, "ARM-64", "armv8"},
        {0x100000c, 0x80000002, "ARM-64", "arm64e"},
        {0x100000c, 7, "ARM-64", "arm64-unknown"},
        {99, 0, "Unknown (99)", "???"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TLErrorLogFormatter::convertCodeTypeToString(c.type), c.code);
        EXPECT_EQ(TLErrorLogFormatter::convertArchNameToString(c.type, c.subtype), c.arch);
    }
    // A null crash report gives no error report rather than a crash.
    EXPECT_FALSE(TLErrorLogFormatter::errorReportFromCrashReport(nullptr));
}

}  // namespace
}  // namespace fm

namespace fm {
namespace {

// A crash log and every other log describe this installation alike: the report's system, through the formatter,
// gives the device the tracker gives, in the three-part version form.
TEST(ErrorLogFormatterTest, CrashLogsDescribeTheSystemAsOtherLogsDo) {
    // Builds a live report of this very process, so the system part comes from the running
    // machine, not from text.
    auto reporter = FMCrashReporter::initWithApplicationIdentifier("com.tarnwick.fablemark", "42", "1.2", {});
    ASSERT_TRUE(reporter);
    auto data = reporter->generateLiveReport();
    ASSERT_TRUE(data);
    auto report = FMCrashReport::initWithData(*data, nullptr);
    ASSERT_TRUE(report);
    auto log = TLErrorLogFormatter::errorLogFromCrashReport(*report);
    // The tracker describes the same installation, so its OS version and build must equal the
    // formatter's device fields.
    auto tracked = TLDeviceTracker::sharedInstance()->device();
    ASSERT_TRUE(log->device && tracked);
    EXPECT_EQ(log->device->osVersion, tracked->osVersion);
    EXPECT_EQ(log->device->osBuild, tracked->osBuild);
    ASSERT_TRUE(log->device->osVersion);
    int major = 0, minor = 0, patch = 0;
    char end = 0;
    // The trailing %c makes any text after the third number count as a fourth conversion: "6.1.0"
    // gives 3, "6.1" gives 2 and "6.1.0-rc" gives 4, so only a plain three-part version passes.
    EXPECT_EQ(sscanf(log->device->osVersion->c_str(), "%d.%d.%d%c", &major, &minor, &patch, &end), 3)
        << *log->device->osVersion;
}

}  // namespace
}  // namespace fm
