// The error log models: the JSON of each class against a golden, validity with the failing field's name,
// archives that read back equal, call-stack line parsing, attachments and the error report.
#include <gtest/gtest.h>

#include "crash_reporting/TLErrorLogs.h"
#include "platform/foundation/Json.h"
#include "telemetry/TLUtility.h"
#include "telemetry/telemetry_test_support.h"

namespace fm {
namespace {

// Builds a fixed device for logs that must carry one. The golden comparisons strip "device" before
// comparing, so these values never appear in any expected JSON.
std::shared_ptr<TLDevice> device() {
    auto d = std::make_shared<TLDevice>();
    d->sdkName = "telemetry.macos";
    d->sdkVersion = "4.4.3";
    d->osName = "Linux";
    d->osVersion = "6.1";
    d->locale = "en_US";
    d->timeZoneOffset = 60;
    d->screenSize = "0x0";
    d->appVersion = "1.0";
    d->appBuild = "1";
    d->appNamespace = "com.tarnwick.fablemark";
    return d;
}

TLStackFramePtr frame(const std::string& address, OptString code = std::nullopt) {
    auto f = std::make_shared<TLStackFrame>();
    f->address = address;
    f->code = std::move(code);
    return f;
}

// Builds a crash log with every field the golden JSON expects. The validity test starts from this
// full log and clears one field at a time, so any required field added to the model must also be
// set here.
TLAppleErrorLogPtr crashLog() {
    auto log = std::make_shared<TLAppleErrorLog>();
    log->timestamp = 0.999;  // 2001-01-01T00:00:00.999Z
    log->device = device();
    log->errorId = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    log->processId = 42;
    log->processName = "fablemark";
    log->parentProcessId = 1;
    log->parentProcessName = "systemd";
    log->errorThreadId = 0;
    log->fatal = false;
    // Written in hex here but in decimal in the golden: 0x1000007 is 16777216 + 7, which is
    // 16777223.
    log->primaryArchitectureId = 0x1000007;
    log->architectureVariantId = 3;
    log->applicationPath = "/opt/fablemark/bin/fablemark";
    log->osExceptionType = "SIGSEGV";
    log->osExceptionCode = "SEGV_MAPERR";
    log->osExceptionAddress = "0x10";
    auto thread = std::make_shared<TLThread>();
    thread->threadId = 0;
    // The thread frame carries a code string, but the exception frame has none. The golden shows
    // "code" only on the first, so an unset optional is left out of the JSON rather than written
    // as null.
    thread->frames = {frame("0x0000000000401000", "0x400000 + 4096")};
    auto exception = std::make_shared<TLExceptionModel>();
    exception->type = "std::length_error";
    exception->message = "x";
    exception->frames = std::vector<TLStackFramePtr>{frame("0x0000000000401000")};
    thread->exception = exception;
    log->threads = std::vector<TLThreadPtr>{thread};
    auto binary = std::make_shared<TLBinary>();
    binary->binaryId = "0102";
    binary->startAddress = "0x0000000000400000";
    binary->endAddress = "0x0000000000401fff";
    binary->name = "fablemark";
    binary->path = "/opt/fablemark/bin/fablemark";
    binary->primaryArchitectureId = 0x1000007;
    binary->architectureVariantId = 3;
    log->binaries = std::vector<TLBinaryPtr>{binary};
    log->registers = Value::Dictionary{{"rip", "0x0000000000401000"}};
    return log;
}

// Takes the value by copy, so the serialized dictionary passed in stays whole for the failure
// message.
Value withoutDevice(Value v) {
    Value::Dictionary d = v.asDictionary();
    d.remove("device");
    return Value(std::move(d));
}

// Serializes each model and compares it with a hand-written JSON golden, with key names, nesting
// and formats fixed by the expected text.
TEST(ErrorLogModelsTest, GoldenJson) {
    auto log = crashLog();
    auto golden = parseJSON(R"({"type": "appleError", "timestamp": "2001-01-01T00:00:00.999Z",
      "id": "E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "processId": 42, "processName": "fablemark",
      "parentProcessId": 1, "parentProcessName": "systemd", "errorThreadId": 0, "fatal": false,
      "primaryArchitectureId": 16777223, "architectureVariantId": 3,
      "applicationPath": "/opt/fablemark/bin/fablemark", "osExceptionType": "SIGSEGV",
      "osExceptionCode": "SEGV_MAPERR", "osExceptionAddress": "0x10",
      "threads": [{"id": 0, "frames": [{"address": "0x0000000000401000", "code": "0x400000 + 4096"}],
                   "exception": {"type": "std::length_error", "message": "x",
                                 "frames": [{"address": "0x0000000000401000"}]}}],
      "binaries": [{"id": "0102", "startAddress": "0x0000000000400000", "endAddress": "0x0000000000401fff",
                    "name": "fablemark", "path": "/opt/fablemark/bin/fablemark",
                    "primaryArchitectureId": 16777223, "architectureVariantId": 3}],
      "registers": {"rip": "0x0000000000401000"}})");
    ASSERT_TRUE(golden);
    // On a mismatch, the full serialization is printed as JSON, including the device.
    EXPECT_EQ(withoutDevice(log->serializeToDictionary()), *golden) << *toJSON(log->serializeToDictionary());

    auto handled = std::make_shared<TLHandledErrorLog>();
    // A timestamp of 0 serializes as 2001-01-01T00:00:00.000Z, and 0.999 above gives .999.
    // Timestamps therefore count seconds from that date, with millisecond precision in the text.
    handled->timestamp = 0;
    handled->errorId = "ID";
    handled->exception = std::make_shared<TLExceptionModel>();
    handled->exception->type = "com.tarnwick.fablemark.error";
    handled->properties = Value::Dictionary{{"k", "v"}};
    EXPECT_EQ(withoutDevice(handled->serializeToDictionary()),
              *parseJSON(R"({"type": "handledError", "timestamp": "2001-01-01T00:00:00.000Z", "properties": {"k": "v"},
                            "id": "ID", "exception": {"type": "com.tarnwick.fablemark.error"}})"));

    // The text "abc" is sent as base64 "YWJj" with content type text/plain. The attachment's id is
    // not set by the test, so the expected JSON splices in whatever id the object carries.
    auto attachment = TLErrorAttachmentLog::attachmentWithText("abc", "commitID.txt");
    attachment->timestamp = 0;
    attachment->errorId = "ID";
    EXPECT_EQ(withoutDevice(attachment->serializeToDictionary()),
              *parseJSON(
                  R"({"type": "errorAttachment", "timestamp": "2001-01-01T00:00:00.000Z", "id": ")" +
                  *attachment->attachmentId +
                  R"(", "errorId": "ID", "contentType": "text/plain", "fileName": "commitID.txt", "data": "YWJj"})"));
    // A second attachment built from the same text and file name is not equal to the first. Its id
    // and timestamp are not the ones read or set here, so equality covers more than the content.
    EXPECT_FALSE(attachment->isEqual(*TLErrorAttachmentLog::attachmentWithText("abc", "commitID.txt")));

    auto wrapper = std::make_shared<TLWrapperExceptionModel>();
    wrapper->type = "T";
    wrapper->wrapperSdkName = "wrapper";
    auto inner = std::make_shared<TLWrapperExceptionModel>();
    inner->type = "I";
    wrapper->innerExceptions = std::vector<std::shared_ptr<TLWrapperExceptionModel>>{inner};
    // Inner exceptions serialize as a nested array of the same shape, and unset fields are left
    // out at every level.
    EXPECT_EQ(wrapper->serializeToDictionary(),
              *parseJSON(R"({"type": "T", "wrapperSdkName": "wrapper", "innerExceptions": [{"type": "I"}]})"));
}

// Checks that isValid fails when a required field is missing, and that it logs a line naming the
// class and the field.
TEST(ErrorLogModelsTest, ValidityNamesTheFailingField) {
    struct Case {
        const char* field;
        std::function<void(TLAppleErrorLog&)> spoil;
    };
    const Case cases[] = {
        {"errorId", [](TLAppleErrorLog& l) { l.errorId.reset(); }},
        {"processId", [](TLAppleErrorLog& l) { l.processId.reset(); }},
        {"processName", [](TLAppleErrorLog& l) { l.processName.reset(); }},
        {"primaryArchitectureId", [](TLAppleErrorLog& l) { l.primaryArchitectureId.reset(); }},
        {"applicationPath", [](TLAppleErrorLog& l) { l.applicationPath.reset(); }},
        {"osExceptionType", [](TLAppleErrorLog& l) { l.osExceptionType.reset(); }},
        {"osExceptionCode", [](TLAppleErrorLog& l) { l.osExceptionCode.reset(); }},
        {"osExceptionAddress", [](TLAppleErrorLog& l) { l.osExceptionAddress.reset(); }},
    };
    // The "is not valid" lines are logged at verbose level, so they are only captured while the
    // level is this low. The level is put back to assert at the end of the test.
    TLLogger::setCurrentLogLevel(TLLogLevelVerbose);
    for (const Case& c : cases) {
        // A new capture is made for each case, so each check sees only the line from the field it
        // cleared.
        test::LogCapture capture;
        auto log = crashLog();
        c.spoil(*log);
        EXPECT_FALSE(log->isValid()) << c.field;
        EXPECT_TRUE(
            capture.contains(std::string("TLAppleErrorLog: \"") + c.field + "\" is not valid.", TLLogLevelVerbose))
            << capture.all();
    }
    // Threads and binaries are optional: a log without either is still valid.
    auto log = crashLog();
    log->threads.reset();
    log->binaries.reset();
    EXPECT_TRUE(log->isValid());

    // A single capture collects the lines from all the checks below, and the loop at the end
    // checks for each line afterwards.
    test::LogCapture capture;
    TLThread thread;
    EXPECT_FALSE(thread.isValid());
    thread.threadId = 7;
    // A thread needs both an id and at least one frame. The id alone is not enough.
    EXPECT_FALSE(thread.isValid());
    thread.frames.push_back(frame("0x1"));
    EXPECT_TRUE(thread.isValid());
    TLExceptionModel exception;
    exception.type = "T";
    // The frames are set but empty, so the exception fails on "frames" even though its type is
    // set.
    exception.frames = std::vector<TLStackFramePtr>{};
    EXPECT_FALSE(exception.isValid());
    TLBinary binary;
    EXPECT_FALSE(binary.isValid());
    auto attachment = TLErrorAttachmentLog::attachmentWithText("abc", "f");
    attachment->timestamp = 0;
    attachment->device = device();
    // The attachment has content, a timestamp and a device but no errorId, which alone makes it
    // invalid.
    EXPECT_FALSE(attachment->isValid());
    TLHandledErrorLog handled;
    handled.timestamp = 0;
    handled.device = device();
    handled.errorId = "ID";
    // A handled error with an errorId but no exception model is invalid.
    EXPECT_FALSE(handled.isValid());
    for (const char* line :
         {"TLThread: \"threadId\" is not valid.", "TLThread: \"frames\" is not valid.",
          "TLExceptionModel: \"frames\" is not valid.", "TLBinary: \"binaryId\" is not valid.",
          "TLErrorAttachmentLog: \"errorId\" is not valid.", "TLHandledErrorLog: \"exception\" is not valid."}) {
        EXPECT_TRUE(capture.contains(line)) << line;
    }
    // Restores the assert level so tests that run later do not log verbosely.
    TLLogger::setCurrentLogLevel(TLLogLevelAssert);
}

// Archives models and reads them back, checking that they are equal to the originals and serialize
// the same.
TEST(ErrorLogModelsTest, ArchivesReadBackEqual) {
    registerCrashesArchiveClasses();
    auto log = crashLog();
    log->isKnownEncodingType = true;
    log->properties = Value::Dictionary{{"a", "b"}};
    auto copy = TLUtility::unarchiveKeyedData(*TLUtility::archiveKeyedData(Value(log))).objectAs<TLAppleErrorLog>();
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->isEqual(*log));
    // isKnownEncodingType was set to true but reads back false: it is not kept in the archive, and
    // isEqual passes anyway.
    EXPECT_FALSE(copy->isKnownEncodingType);
    EXPECT_EQ(copy->serializeToDictionary(), log->serializeToDictionary());

    // The bytes include 0 and 255, with no file name, to check that binary data and an absent
    // optional survive the archive.
    auto attachment = TLErrorAttachmentLog::attachmentWithBinary({0, 1, 2, 255}, std::nullopt,
                                                                 "application/octet-stream");
    attachment->errorId = "ID";
    auto readAttachment =
        TLUtility::unarchiveKeyedData(*TLUtility::archiveKeyedData(Value(attachment))).objectAs<TLErrorAttachmentLog>();
    ASSERT_TRUE(readAttachment);
    EXPECT_TRUE(readAttachment->isEqual(*attachment));
}

// Only the first line matches the call-stack layout. The short line and the empty line give no
// frame, so one frame comes back.
TEST(ErrorLogModelsTest, CallStackLinesAndErrorReports) {
    auto frames = TLExceptionModel::loadStackTrace({
        "0   Fablemark  0x0000000100001234 -[FMCanvas drawRect:] + 52",
        "1 a b c d",
        "",
    });
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]->fileName, "Fablemark");
    EXPECT_EQ(frames[0]->address, "0x0000000100001234");
    // "-[FMCanvas drawRect:] + 52" is split into the class name and the method name, and the
    // offset is dropped.
    EXPECT_EQ(frames[0]->frameClassName, "FMCanvas");
    EXPECT_EQ(frames[0]->methodName, "drawRect:");
    EXPECT_TRUE(TLExceptionModel::loadStackTrace({}).empty());

    // The error's domain becomes the exception type and its description appears in the message. A
    // stack trace is filled in as well.
    auto exception = TLExceptionModel::initWithError(Error("com.tarnwick.fablemark.error", -1, "The file is damaged."));
    EXPECT_EQ(exception->type, "com.tarnwick.fablemark.error");
    EXPECT_NE(exception->message.value_or("").find("The file is damaged."), std::string::npos);
    EXPECT_TRUE(exception->stackTrace);

    // Builds reports that differ only in signal and process id. Every other argument is a fixed
    // placeholder.
    auto make = [](OptString signal, uint64_t pid) {
        return std::make_shared<TLErrorReport>("ID", "", signal, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                               "???", "???", std::nullopt, std::nullopt, std::nullopt, nullptr, pid);
    };
    // A signal of "sigkill" makes the report an app kill, and no signal at all does not.
    EXPECT_TRUE(make("sigkill", 0)->isAppKill());
    EXPECT_FALSE(make(std::nullopt, 0)->isAppKill());
    // The description lists appProcessIdentifier only when the process id is nonzero: it is left
    // out for 0 and shown for 12.
    EXPECT_EQ(make("SIGSEGV", 0)->description().find("appProcessIdentifier"), std::string::npos);
    EXPECT_NE(make("SIGSEGV", 12)->description().find("appProcessIdentifier"), std::string::npos);
}

}  // namespace
}  // namespace fm
