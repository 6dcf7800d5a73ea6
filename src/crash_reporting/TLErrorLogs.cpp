/*
 * Gives each crash model type up to three forms: a JSON-style dictionary for sending
 * (serializeToDictionary), a keyed archive for storage (encodeWithCoder and initWithCoder), and
 * value equality with required-field checks (isEqual, isValid). Absent optional fields are left
 * out of the dictionary. Most coders still write every key, using an empty Value for an absent
 * field, and decode a missing or wrongly typed key as absent. Each derived type runs its base's
 * version of a method before adding its own fields. Exception models can also be built from the
 * current call stack, and registerCrashesArchiveClasses maps archive class names, current and
 * legacy, to factories once per process.
 */
#include "crash_reporting/TLErrorLogs.h"

#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "platform/foundation/Base64.h"
#include "platform/foundation/UUID.h"
#include "telemetry/TLUtility.h"

namespace fm {

using namespace tlmodel;

namespace {

// An absent value leaves the key out of the dictionary rather than writing null.
void putInt(Value::Dictionary& d, const char* key, const std::optional<int64_t>& v) {
    if (v) d.set(key, Value(static_cast<long long>(*v)));
}
// An absent value is archived as an empty Value, so the key is still written.
void encodeInt(KeyedArchiver& coder, const std::optional<int64_t>& v, const std::string& key) {
    coder.encodeObject(v ? Value(static_cast<long long>(*v)) : Value(), key);
}
// Anything but a number under the key, including a missing key, decodes as absent.
std::optional<int64_t> decodeInt(KeyedUnarchiver& coder, const std::string& key) {
    Value v = coder.decodeObjectOfClasses(key, {"NSNumber"});
    if (!v.isNumber()) return std::nullopt;
    return v.asInteger();
}
// Every field with a coder key is written, present or not.
void encodeAlways(KeyedArchiver& coder, const OptString& value, const std::string& key) {
    coder.encodeObject(value ? Value(*value) : Value(), key);
}

// Null items become empty Values instead of being dropped, so positions in the array are kept.
template <typename T>
Value jsonArray(const std::vector<std::shared_ptr<T>>& items) {
    Value::Array a;
    for (const auto& item : items) a.push_back(item ? item->serializeToDictionary() : Value());
    return Value(std::move(a));
}
// The archive form holds the objects themselves, where jsonArray holds their dictionaries.
template <typename T>
Value objectArray(const std::vector<std::shared_ptr<T>>& items) {
    Value::Array a;
    for (const auto& item : items) a.push_back(Value(item));
    return Value(std::move(a));
}
template <typename T>
std::optional<std::vector<std::shared_ptr<T>>> decodeArray(KeyedUnarchiver& coder, const std::string& key) {
    Value v = coder.decodeObjectOfClasses(key, {"NSArray", "NSObject"});
    if (!v.isArray()) return std::nullopt;
    std::vector<std::shared_ptr<T>> out;
    for (const Value& item : v.asArray())
        if (auto p = item.objectAs<T>()) out.push_back(p);
    return out;
}
template <typename T>
bool sameArray(const std::vector<std::shared_ptr<T>>& a, const std::vector<std::shared_ptr<T>>& b) {
    // Order matters: the same elements in another order compare unequal. Each pair goes through
    // sameObject.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!sameObject(a[i], b[i])) return false;
    return true;
}
template <typename T>
bool sameArray(const std::optional<std::vector<std::shared_ptr<T>>>& a,
               const std::optional<std::vector<std::shared_ptr<T>>>& b) {
    // Two absent arrays are equal; an absent one never equals a present one, even an empty one.
    if (!a || !b) return !a && !b;
    return sameArray(*a, *b);
}
// A fresh random UUID string on each call.
std::string upperUUID() { return UUID::random().string(); }

}  // namespace

// ---- frame ----

Value TLStackFrame::serializeToDictionary() const {
    Value::Dictionary d;
    // The key for frameClassName is "className", in both the dictionary and the archive.
    put(d, "address", address);
    put(d, "code", code);
    put(d, "className", frameClassName);
    put(d, "methodName", methodName);
    putInt(d, "lineNumber", lineNumber);
    put(d, "fileName", fileName);
    return Value(std::move(d));
}

bool TLStackFrame::isEqual(const Object& other) const {
    // dynamic_cast makes an object of an unrelated type unequal. A derived object can still match
    // on these fields alone.
    auto* o = dynamic_cast<const TLStackFrame*>(&other);
    return o && address == o->address && code == o->code && frameClassName == o->frameClassName &&
           methodName == o->methodName && lineNumber == o->lineNumber && fileName == o->fileName;
}

void TLStackFrame::encodeWithCoder(KeyedArchiver& coder) const {
    encodeAlways(coder, address, "address");
    encodeAlways(coder, code, "code");
    encodeAlways(coder, frameClassName, "className");
    encodeAlways(coder, methodName, "methodName");
    encodeInt(coder, lineNumber, "lineNumber");
    encodeAlways(coder, fileName, "fileName");
}

// Missing keys decode as absent fields. Decoding never fails, and the same holds for every
// initWithCoder here.
bool TLStackFrame::initWithCoder(KeyedUnarchiver& coder) {
    address = decodeString(coder, "address");
    code = decodeString(coder, "code");
    frameClassName = decodeString(coder, "className");
    methodName = decodeString(coder, "methodName");
    lineNumber = decodeInt(coder, "lineNumber");
    fileName = decodeString(coder, "fileName");
    return true;
}

// ---- exception model ----

std::vector<std::string> TLExceptionModel::callStackSymbols() {
    void* addresses[128];
    // At most 128 frames are captured; deeper frames are lost.
    int n = backtrace(addresses, 128);
    std::vector<std::string> lines;
    char** symbols = backtrace_symbols(addresses, n);
    // If symbol lookup fails, no lines are returned even though addresses were captured.
    if (!symbols) return lines;
    for (int i = 1; i < n; ++i) lines.emplace_back(symbols[i]);  // less this function's own frame
    // backtrace_symbols returns one malloc'd block holding all the strings, so a single free
    // releases them; the lines were copied out first.
    free(symbols);
    return lines;
}

std::string TLExceptionModel::describeLines(const std::vector<std::string>& lines) {
    Value::Array array;
    for (const auto& line : lines) array.emplace_back(line);
    // The stored stack trace is the text form of an array of the lines, not the lines joined
    // together.
    return Value(std::move(array)).description();
}

std::vector<TLStackFramePtr> TLExceptionModel::loadStackTrace(const std::vector<std::string>& lines) {
    std::vector<TLStackFramePtr> frames;
    // Runs of these characters split a line, and empty tokens are dropped. Since '.' is a
    // separator, a name like "lib.so" yields two tokens.
    static constexpr std::string_view kSeparators = " -[]+?.,";
    for (const std::string& line : lines) {
        std::vector<std::string> parts;
        std::string current;
        for (char c : line) {
            if (kSeparators.find(c) != std::string_view::npos) {
                if (!current.empty()) parts.push_back(std::move(current));
                current.clear();
            } else {
                current.push_back(c);
            }
        }
        if (!current.empty()) parts.push_back(std::move(current));
        // Example: "1   App   0x00010f00 -[Foo bar] + 12" splits into "1", "App", "0x00010f00",
        // "Foo", "bar", "12". That gives file App, address 0x00010f00, class Foo and method bar;
        // the first and sixth tokens go unused. A line shaped like "./app(_Z3foov+0x12)
        // [0x401234]" yields only three tokens and no frame.
        if (parts.size() < 6) continue;
        auto frame = std::make_shared<TLStackFrame>();
        frame->fileName = parts[1];
        frame->address = parts[2];
        frame->frameClassName = parts[3];
        frame->methodName = parts[4];
        frames.push_back(frame);
    }
    return frames;
}

std::shared_ptr<TLExceptionModel> TLExceptionModel::initWithError(const Error& error) {
    auto model = std::make_shared<TLExceptionModel>();
    // An empty domain leaves the type absent, which makes the model fail isValid.
    if (!error.domain.empty()) model->type = error.domain;
    // The error's texts stand for its information dictionary.
    Value::Dictionary info;
    if (!error.description.empty()) info.set("NSLocalizedDescription", Value(error.description));
    if (!error.failureReason.empty()) info.set("NSLocalizedFailureReason", Value(error.failureReason));
    if (!error.recoverySuggestion.empty()) info.set("NSLocalizedRecoverySuggestion", Value(error.recoverySuggestion));
    if (error.underlying) info.set("NSUnderlyingError", Value(error.underlying->message()));
    // No message is set when all three texts are empty and there is no underlying error.
    if (info.size() > 0) model->message = Value(std::move(info)).description();
    // The call stack is read once and used for both the text and the parsed frames, so the two
    // always describe the same stack.
    const auto lines = callStackSymbols();
    model->stackTrace = describeLines(lines);
    model->frames = loadStackTrace(lines);
    return model;
}

std::shared_ptr<TLExceptionModel> TLExceptionModel::initWithType(
    const OptString& type, const OptString& message, const std::optional<std::vector<std::string>>& stackTrace) {
    auto model = std::make_shared<TLExceptionModel>();
    model->type = type;
    model->message = message;
    // Given lines are used as they are; the current call stack is taken only when none are given.
    const auto lines = stackTrace ? *stackTrace : callStackSymbols();
    model->stackTrace = describeLines(lines);
    model->frames = loadStackTrace(lines);
    return model;
}

Value TLExceptionModel::serializeToDictionary() const {
    Value::Dictionary d;
    put(d, "type", type);
    put(d, "message", message);
    put(d, "stackTrace", stackTrace);
    // The frames key appears only when frames is set; an empty list still gives an empty array.
    if (frames) d.set("frames", jsonArray(*frames));
    return Value(std::move(d));
}

bool TLExceptionModel::isValid() const {
    if (!type) return invalidField(className(), "type");
    // Both an absent frame list and an empty one fail.
    if (!frames || frames->empty()) return invalidField(className(), "frames");
    return true;
}

bool TLExceptionModel::isEqual(const Object& other) const {
    // A wrapper model compared through this method matches on the base fields alone.
    auto* o = dynamic_cast<const TLExceptionModel*>(&other);
    return o && type == o->type && message == o->message && stackTrace == o->stackTrace && sameArray(frames, o->frames);
}

void TLExceptionModel::encodeWithCoder(KeyedArchiver& coder) const {
    encodeAlways(coder, type, "type");
    encodeAlways(coder, message, "message");
    encodeAlways(coder, stackTrace, "stackTrace");
    // An absent list is written as an empty Value and an empty list as an empty array, keeping
    // absent distinct from empty.
    coder.encodeObject(frames ? objectArray(*frames) : Value(), "frames");
}

bool TLExceptionModel::initWithCoder(KeyedUnarchiver& coder) {
    type = decodeString(coder, "type");
    message = decodeString(coder, "message");
    stackTrace = decodeString(coder, "stackTrace");
    frames = decodeArray<TLStackFrame>(coder, "frames");
    return true;
}

// ---- thread ----

Value TLThread::serializeToDictionary() const {
    Value::Dictionary d;
    putInt(d, "id", threadId);
    put(d, "name", name);
    // A thread always sends a frames array, even an empty one.
    d.set("frames", jsonArray(frames));
    if (exception) d.set("exception", exception->serializeToDictionary());
    return Value(std::move(d));
}

bool TLThread::isValid() const {
    if (!threadId) return invalidField(className(), "threadId");
    // A thread needs an id and at least one frame.
    if (frames.empty()) return invalidField(className(), "frames");
    return true;
}

bool TLThread::isEqual(const Object& other) const {
    auto* o = dynamic_cast<const TLThread*>(&other);
    return o && threadId == o->threadId && name == o->name && sameArray(frames, o->frames) &&
           sameObject(exception, o->exception);
}

std::string TLThread::description() const { return serializeToDictionary().description(); }

void TLThread::encodeWithCoder(KeyedArchiver& coder) const {
    encodeInt(coder, threadId, "id");
    encodeAlways(coder, name, "name");
    coder.encodeObject(objectArray(frames), "frames");
    coder.encodeObject(exception ? Value(exception) : Value(), "exception");
}

bool TLThread::initWithCoder(KeyedUnarchiver& coder) {
    threadId = decodeInt(coder, "id");
    name = decodeString(coder, "name");
    // A missing or non-array frames key decodes as an empty list, never as absent.
    frames = decodeArray<TLStackFrame>(coder, "frames").value_or(std::vector<TLStackFramePtr>{});
    exception = decodeObject<TLExceptionModel>(coder, "exception");
    return true;
}

// ---- binary ----

Value TLBinary::serializeToDictionary() const {
    Value::Dictionary d;
    put(d, "id", binaryId);
    put(d, "startAddress", startAddress);
    put(d, "endAddress", endAddress);
    put(d, "name", name);
    put(d, "path", path);
    put(d, "architecture", architecture);
    putInt(d, "primaryArchitectureId", primaryArchitectureId);
    putInt(d, "architectureVariantId", architectureVariantId);
    return Value(std::move(d));
}

// architecture is optional; the other five fields must be present.
bool TLBinary::isValid() const {
    if (!binaryId) return invalidField(className(), "binaryId");
    if (!startAddress) return invalidField(className(), "startAddress");
    if (!endAddress) return invalidField(className(), "endAddress");
    if (!name) return invalidField(className(), "name");
    if (!path) return invalidField(className(), "path");
    return true;
}

bool TLBinary::isEqual(const Object& other) const {
    auto* o = dynamic_cast<const TLBinary*>(&other);
    return o && binaryId == o->binaryId && startAddress == o->startAddress && endAddress == o->endAddress &&
           name == o->name && path == o->path && architecture == o->architecture &&
           primaryArchitectureId == o->primaryArchitectureId && architectureVariantId == o->architectureVariantId;
}

std::string TLBinary::description() const { return serializeToDictionary().description(); }

void TLBinary::encodeWithCoder(KeyedArchiver& coder) const {
    encodeAlways(coder, binaryId, "id");
    encodeAlways(coder, startAddress, "startAddress");
    encodeAlways(coder, endAddress, "endAddress");
    encodeAlways(coder, name, "name");
    encodeAlways(coder, path, "path");
    encodeAlways(coder, architecture, "architecture");
    encodeInt(coder, primaryArchitectureId, "primaryArchitectureId");
    encodeInt(coder, architectureVariantId, "architectureVariantId");
}

bool TLBinary::initWithCoder(KeyedUnarchiver& coder) {
    binaryId = decodeString(coder, "id");
    startAddress = decodeString(coder, "startAddress");
    endAddress = decodeString(coder, "endAddress");
    name = decodeString(coder, "name");
    path = decodeString(coder, "path");
    architecture = decodeString(coder, "architecture");
    primaryArchitectureId = decodeInt(coder, "primaryArchitectureId");
    architectureVariantId = decodeInt(coder, "architectureVariantId");
    return true;
}

// ---- abstract error log ----

Value TLAbstractErrorLog::serializeToDictionary() const {
    // Starts from the base log's dictionary and adds the error fields to it.
    Value::Dictionary d = TLLogWithProperties::serializeToDictionary().asDictionary();
    put(d, "id", errorId);
    putInt(d, "processId", processId);
    put(d, "processName", processName);
    putInt(d, "parentProcessId", parentProcessId);
    put(d, "parentProcessName", parentProcessName);
    putInt(d, "errorThreadId", errorThreadId);
    put(d, "errorThreadName", errorThreadName);
    // fatal is always written, whether true or false.
    d.set("fatal", Value(fatal));
    // In the dictionary the launch time is ISO 8601 text, while the archive keeps it as a date
    // value.
    if (appLaunchTimestamp) d.set("appLaunchTimestamp", Value(TLUtility::dateToISO8601(*appLaunchTimestamp)));
    put(d, "architecture", architecture);
    return Value(std::move(d));
}

bool TLAbstractErrorLog::isValid() const {
    if (!TLLogWithProperties::isValid()) return false;
    if (!errorId) return invalidField(className(), "errorId");
    // A processId of 0 counts as present and passes; only an absent id fails, and the formatter
    // always sets at least 0.
    if (!processId) return invalidField(className(), "processId");
    if (!processName) return invalidField(className(), "processName");
    return true;
}

bool TLAbstractErrorLog::isEqual(const Object& other) const {
    auto* o = dynamic_cast<const TLAbstractErrorLog*>(&other);
    return o && TLLogWithProperties::isEqual(other) && errorId == o->errorId && processId == o->processId &&
           processName == o->processName && parentProcessId == o->parentProcessId &&
           parentProcessName == o->parentProcessName && errorThreadId == o->errorThreadId &&
           errorThreadName == o->errorThreadName && fatal == o->fatal && appLaunchTimestamp == o->appLaunchTimestamp &&
           architecture == o->architecture;
}

void TLAbstractErrorLog::encodeWithCoder(KeyedArchiver& coder) const {
    TLLogWithProperties::encodeWithCoder(coder);
    encodeAlways(coder, errorId, "id");
    encodeInt(coder, processId, "processId");
    encodeAlways(coder, processName, "processName");
    encodeInt(coder, parentProcessId, "parentProcessId");
    encodeAlways(coder, parentProcessName, "parentProcessName");
    encodeInt(coder, errorThreadId, "errorThreadId");
    encodeAlways(coder, errorThreadName, "errorThreadName");
    coder.encodeBool(fatal, "fatal");
    coder.encodeObject(appLaunchTimestamp ? Value::date(*appLaunchTimestamp) : Value(), "appLaunchTimestamp");
    encodeAlways(coder, architecture, "architecture");
}

bool TLAbstractErrorLog::initWithCoder(KeyedUnarchiver& coder) {
    TLLogWithProperties::initWithCoder(coder);
    errorId = decodeString(coder, "id");
    processId = decodeInt(coder, "processId");
    processName = decodeString(coder, "processName");
    parentProcessId = decodeInt(coder, "parentProcessId");
    parentProcessName = decodeString(coder, "parentProcessName");
    errorThreadId = decodeInt(coder, "errorThreadId");
    errorThreadName = decodeString(coder, "errorThreadName");
    fatal = coder.decodeBool("fatal");
    Value date = coder.decodeObjectOfClasses("appLaunchTimestamp", {"NSDate"});
    // Anything that is not a date, including a missing key, leaves the launch time absent.
    appLaunchTimestamp = date.isDate() ? std::optional<double>(date.asDate()) : std::nullopt;
    architecture = decodeString(coder, "architecture");
    return true;
}

// ---- crash log ----

namespace {
// The bits are reinterpreted, so a value above the int64 range archives as a negative number and
// asUnsigned turns it back unchanged. For example, 0x8000000000000000 becomes -9223372036854775808
// and back.
std::optional<int64_t> asSigned(const std::optional<uint64_t>& v) {
    return v ? std::optional<int64_t>(static_cast<int64_t>(*v)) : std::nullopt;
}
std::optional<uint64_t> asUnsigned(const std::optional<int64_t>& v) {
    return v ? std::optional<uint64_t>(static_cast<uint64_t>(*v)) : std::nullopt;
}
}  // namespace

Value TLAppleErrorLog::serializeToDictionary() const {
    Value::Dictionary d = TLAbstractErrorLog::serializeToDictionary().asDictionary();
    // Architecture ids go out as signed integers through putInt.
    putInt(d, "primaryArchitectureId", asSigned(primaryArchitectureId));
    putInt(d, "architectureVariantId", asSigned(architectureVariantId));
    put(d, "applicationPath", applicationPath);
    put(d, "osExceptionType", osExceptionType);
    put(d, "osExceptionCode", osExceptionCode);
    put(d, "osExceptionAddress", osExceptionAddress);
    put(d, "exceptionType", exceptionType);
    put(d, "exceptionReason", exceptionReason);
    put(d, "selectorRegisterValue", selectorRegisterValue);
    // The arrays and the registers appear only when set; the formatter sets all three on every log
    // it builds.
    if (threads) d.set("threads", jsonArray(*threads));
    if (binaries) d.set("binaries", jsonArray(*binaries));
    if (registers) d.set("registers", Value(*registers));
    if (exception) d.set("exception", exception->serializeToDictionary());
    return Value(std::move(d));
}

bool TLAppleErrorLog::isValid() const {
    if (!TLAbstractErrorLog::isValid()) return false;
    // The architecture id is required, but 0 counts as present.
    if (!primaryArchitectureId) return invalidField(className(), "primaryArchitectureId");
    if (!applicationPath) return invalidField(className(), "applicationPath");
    if (!osExceptionType) return invalidField(className(), "osExceptionType");
    if (!osExceptionCode) return invalidField(className(), "osExceptionCode");
    if (!osExceptionAddress) return invalidField(className(), "osExceptionAddress");
    return true;
}

bool TLAppleErrorLog::isEqual(const Object& other) const {
    auto* o = dynamic_cast<const TLAppleErrorLog*>(&other);
    if (!o || !TLAbstractErrorLog::isEqual(other)) return false;
    // Registers are compared as whole dictionary Values; both absent counts as equal.
    const bool sameRegisters = (!registers && !o->registers) ||
                               (registers && o->registers && Value(*registers) == Value(*o->registers));
    return primaryArchitectureId == o->primaryArchitectureId && architectureVariantId == o->architectureVariantId &&
           applicationPath == o->applicationPath && osExceptionType == o->osExceptionType &&
           osExceptionCode == o->osExceptionCode && osExceptionAddress == o->osExceptionAddress &&
           exceptionType == o->exceptionType && exceptionReason == o->exceptionReason &&
           selectorRegisterValue == o->selectorRegisterValue && sameArray(threads, o->threads) &&
           sameArray(binaries, o->binaries) && sameRegisters && sameObject(exception, o->exception);
}

void TLAppleErrorLog::encodeWithCoder(KeyedArchiver& coder) const {
    TLAbstractErrorLog::encodeWithCoder(coder);
    encodeInt(coder, asSigned(primaryArchitectureId), "primaryArchitectureId");
    encodeInt(coder, asSigned(architectureVariantId), "architectureVariantId");
    encodeAlways(coder, applicationPath, "applicationPath");
    encodeAlways(coder, osExceptionType, "osExceptionType");
    encodeAlways(coder, osExceptionCode, "osExceptionCode");
    encodeAlways(coder, osExceptionAddress, "osExceptionAddress");
    encodeAlways(coder, exceptionType, "exceptionType");
    encodeAlways(coder, exceptionReason, "exceptionReason");
    encodeAlways(coder, selectorRegisterValue, "selectorRegisterValue");
    coder.encodeObject(threads ? objectArray(*threads) : Value(), "threads");
    coder.encodeObject(binaries ? objectArray(*binaries) : Value(), "binaries");
    coder.encodeObject(registers ? Value(*registers) : Value(), "registers");
    coder.encodeObject(exception ? Value(exception) : Value(), "exception");
}

bool TLAppleErrorLog::initWithCoder(KeyedUnarchiver& coder) {
    TLAbstractErrorLog::initWithCoder(coder);
    primaryArchitectureId = asUnsigned(decodeInt(coder, "primaryArchitectureId"));
    architectureVariantId = asUnsigned(decodeInt(coder, "architectureVariantId"));
    applicationPath = decodeString(coder, "applicationPath");
    osExceptionType = decodeString(coder, "osExceptionType");
    osExceptionCode = decodeString(coder, "osExceptionCode");
    osExceptionAddress = decodeString(coder, "osExceptionAddress");
    exceptionType = decodeString(coder, "exceptionType");
    exceptionReason = decodeString(coder, "exceptionReason");
    selectorRegisterValue = decodeString(coder, "selectorRegisterValue");
    threads = decodeArray<TLThread>(coder, "threads");
    binaries = decodeArray<TLBinary>(coder, "binaries");
    // Only a dictionary is kept; a string or anything else under the key leaves the registers
    // absent.
    Value regs = coder.decodeObjectOfClasses("registers", {"NSDictionary", "NSString"});
    registers = regs.isDictionary() ? std::optional<Value::Dictionary>(regs.asDictionary()) : std::nullopt;
    exception = decodeObject<TLExceptionModel>(coder, "exception");
    isKnownEncodingType = false;
    return true;
}

// ---- error report ----

TLErrorReport::TLErrorReport(OptString errorId, OptString reporterKey, OptString signal, OptString exceptionName,
                             OptString exceptionReason, std::optional<double> appStartTime,
                             std::optional<double> appErrorTime, OptString codeType, OptString archName,
                             OptString applicationPath, std::optional<std::vector<TLThreadPtr>> threads,
                             std::optional<std::vector<TLBinaryPtr>> binaries, std::shared_ptr<TLDevice> device,
                             uint64_t appProcessIdentifier)
    : incidentIdentifier_(std::move(errorId)),
      reporterKey_(std::move(reporterKey)),
      signal_(std::move(signal)),
      exceptionName_(std::move(exceptionName)),
      exceptionReason_(std::move(exceptionReason)),
      appStartTime_(appStartTime),
      appErrorTime_(appErrorTime),
      codeType_(std::move(codeType)),
      archName_(std::move(archName)),
      applicationPath_(std::move(applicationPath)),
      threads_(std::move(threads)),
      binaries_(std::move(binaries)),
      device_(std::move(device)),
      appProcessIdentifier_(appProcessIdentifier) {}

bool TLErrorReport::isAppKill() const {
    if (!signal_) return false;
    std::string upper = *signal_;
    // The comparison ignores case, so "sigkill" and "SigKill" both count as an app kill; an absent
    // signal never does.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    return upper == "SIGKILL";
}

Value TLErrorReport::serializeToDictionary() const {
    Value::Dictionary d;
    put(d, "incidentIdentifier", incidentIdentifier_);
    put(d, "reporterKey", reporterKey_);
    put(d, "signal", signal_);
    put(d, "exceptionName", exceptionName_);
    put(d, "exceptionReason", exceptionReason_);
    // Times go in as date values here, whereas error logs send ISO 8601 text.
    if (appStartTime_) d.set("appStartTime", Value::date(*appStartTime_));
    if (appErrorTime_) d.set("appErrorTime", Value::date(*appErrorTime_));
    put(d, "codeType", codeType_);
    put(d, "archName", archName_);
    put(d, "applicationPath", applicationPath_);
    if (threads_) d.set("threads", objectArray(*threads_));
    if (binaries_) d.set("binaries", objectArray(*binaries_));
    if (device_) d.set("device", Value(device_));
    // A process id of 0 is left out, and any other is sent as decimal text, e.g. 4242 as "4242".
    if (appProcessIdentifier_ != 0) d.set("appProcessIdentifier", Value(std::to_string(appProcessIdentifier_)));
    return Value(std::move(d));
}

std::string TLErrorReport::description() const { return serializeToDictionary().description(); }

// ---- attachment ----

TLErrorAttachmentLog::TLErrorAttachmentLog() {
    // Each construction sets the log type and a new random attachment id. errorId stays absent, so
    // isValid fails until it is set.
    type = "errorAttachment";
    attachmentId = upperUUID();
}

std::shared_ptr<TLErrorAttachmentLog> TLErrorAttachmentLog::attachmentWithText(const std::string& text,
                                                                               const std::string& filename) {
    // The text's bytes are used as they are and labelled text/plain.
    return attachmentWithBinary(Value::Bytes(text.begin(), text.end()), filename, "text/plain");
}

std::shared_ptr<TLErrorAttachmentLog> TLErrorAttachmentLog::attachmentWithBinary(const Value::Bytes& data,
                                                                                 const OptString& filename,
                                                                                 const std::string& contentType) {
    auto log = std::make_shared<TLErrorAttachmentLog>();
    log->data = data;
    log->filename = filename;
    log->contentType = contentType;
    return log;
}

Value TLErrorAttachmentLog::serializeToDictionary() const {
    Value::Dictionary d = TLAbstractLog::serializeToDictionary().asDictionary();
    put(d, "id", attachmentId);
    put(d, "errorId", errorId);
    put(d, "contentType", contentType);
    put(d, "fileName", filename);
    // The bytes go into the dictionary as base64 text, while the archive keeps them raw.
    if (data) d.set("data", Value(base64Encode(*data)));
    return Value(std::move(d));
}

bool TLErrorAttachmentLog::isValid() const {
    if (!TLAbstractLog::isValid()) return false;
    if (!attachmentId) return invalidField(className(), "attachmentId");
    if (!errorId) return invalidField(className(), "errorId");
    if (!contentType) return invalidField(className(), "contentType");
    // Empty data passes; only absent data fails.
    if (!data) return invalidField(className(), "data");
    return true;
}

bool TLErrorAttachmentLog::isEqual(const Object& other) const {
    auto* o = dynamic_cast<const TLErrorAttachmentLog*>(&other);
    return o && TLAbstractLog::isEqual(other) && attachmentId == o->attachmentId && errorId == o->errorId &&
           contentType == o->contentType && filename == o->filename && data == o->data;
}

void TLErrorAttachmentLog::encodeWithCoder(KeyedArchiver& coder) const {
    TLAbstractLog::encodeWithCoder(coder);
    encode(coder, attachmentId, "id");
    encode(coder, errorId, "errorId");
    encode(coder, contentType, "contentType");
    encode(coder, filename, "fileName");
    // Absent data writes no key, and decoding then leaves it absent.
    if (data) coder.encodeObject(Value::data(*data), "data");
}

bool TLErrorAttachmentLog::initWithCoder(KeyedUnarchiver& coder) {
    TLAbstractLog::initWithCoder(coder);
    attachmentId = decodeString(coder, "id");
    errorId = decodeString(coder, "errorId");
    contentType = decodeString(coder, "contentType");
    filename = decodeString(coder, "fileName");
    Value bytes = coder.decodeObjectOfClasses("data", {"NSData"});
    data = bytes.isData() ? std::optional<Value::Bytes>(bytes.asData()) : std::nullopt;
    return true;
}

// ---- handled error ----

Value TLHandledErrorLog::serializeToDictionary() const {
    Value::Dictionary d = TLLogWithProperties::serializeToDictionary().asDictionary();
    put(d, "id", errorId);
    if (exception) d.set("exception", exception->serializeToDictionary());
    return Value(std::move(d));
}

bool TLHandledErrorLog::isValid() const {
    if (!TLLogWithProperties::isValid()) return false;
    if (!errorId) return invalidField(className(), "errorId");
    // A handled error is invalid without an exception model.
    if (!exception) return invalidField(className(), "exception");
    return true;
}

bool TLHandledErrorLog::isEqual(const Object& other) const {
    auto* o = dynamic_cast<const TLHandledErrorLog*>(&other);
    return o && TLLogWithProperties::isEqual(other) && errorId == o->errorId && sameObject(exception, o->exception);
}

void TLHandledErrorLog::encodeWithCoder(KeyedArchiver& coder) const {
    TLLogWithProperties::encodeWithCoder(coder);
    encode(coder, errorId, "id");
    if (exception) coder.encodeObject(Value(exception), "exception");
}

bool TLHandledErrorLog::initWithCoder(KeyedUnarchiver& coder) {
    TLLogWithProperties::initWithCoder(coder);
    errorId = decodeString(coder, "id");
    exception = decodeObject<TLExceptionModel>(coder, "exception");
    return true;
}

// ---- wrapper exceptions ----

Value TLWrapperExceptionModel::serializeToDictionary() const {
    Value::Dictionary d = TLExceptionModel::serializeToDictionary().asDictionary();
    put(d, "wrapperSdkName", wrapperSdkName);
    // Inner exceptions are serialized recursively, each with its own inner list.
    if (innerExceptions) d.set("innerExceptions", jsonArray(*innerExceptions));
    return Value(std::move(d));
}

bool TLWrapperExceptionModel::isEqual(const Object& other) const {
    auto* o = dynamic_cast<const TLWrapperExceptionModel*>(&other);
    return o && TLExceptionModel::isEqual(other) && wrapperSdkName == o->wrapperSdkName &&
           sameArray(innerExceptions, o->innerExceptions);
}

void TLWrapperExceptionModel::encodeWithCoder(KeyedArchiver& coder) const {
    TLExceptionModel::encodeWithCoder(coder);
    encode(coder, wrapperSdkName, "wrapperSdkName");
    if (innerExceptions) coder.encodeObject(objectArray(*innerExceptions), "innerExceptions");
}

bool TLWrapperExceptionModel::initWithCoder(KeyedUnarchiver& coder) {
    TLExceptionModel::initWithCoder(coder);
    wrapperSdkName = decodeString(coder, "wrapperSdkName");
    // Items that objectAs cannot yield as TLWrapperExceptionModel are dropped from the list.
    innerExceptions = decodeArray<TLWrapperExceptionModel>(coder, "innerExceptions");
    return true;
}

Value TLWrapperException::serializeToDictionary() const {
    Value::Dictionary d;
    if (modelException) d.set("modelException", modelException->serializeToDictionary());
    // Here the exception data stays raw bytes in the dictionary too, unlike the attachment's
    // base64 text.
    if (exceptionData) d.set("exceptionData", Value::data(*exceptionData));
    putInt(d, "processId", processId);
    return Value(std::move(d));
}

void TLWrapperException::encodeWithCoder(KeyedArchiver& coder) const {
    if (modelException) coder.encodeObject(Value(modelException), "modelException");
    if (exceptionData) coder.encodeObject(Value::data(*exceptionData), "exceptionData");
    // Each field is archived only when present, so an archive without it decodes as absent.
    if (processId) coder.encodeObject(Value(static_cast<long long>(*processId)), "processId");
}

bool TLWrapperException::initWithCoder(KeyedUnarchiver& coder) {
    modelException = decodeObject<TLExceptionModel>(coder, "modelException");
    Value bytes = coder.decodeObjectOfClasses("exceptionData", {"NSData"});
    exceptionData = bytes.isData() ? std::optional<Value::Bytes>(bytes.asData()) : std::nullopt;
    processId = decodeInt(coder, "processId");
    return true;
}

// ---- archive classes ----

void registerCrashesArchiveClasses() {
    // call_once makes repeated or concurrent calls do the registration a single time.
    static std::once_flag once;
    std::call_once(once, [] {
        // Telemetry archive classes are registered first, so one call readies both sets.
        registerTelemetryArchiveClasses();
        KeyedUnarchiver::registerClass("TLStackFrame", tlFactory<TLStackFrame>());
        KeyedUnarchiver::registerClass("TLExceptionModel", tlFactory<TLExceptionModel>());
        KeyedUnarchiver::registerClass("TLThread", tlFactory<TLThread>());
        KeyedUnarchiver::registerClass("TLBinary", tlFactory<TLBinary>());
        KeyedUnarchiver::registerClass("TLAbstractErrorLog", tlFactory<TLAbstractErrorLog>());
        KeyedUnarchiver::registerClass("TLAppleErrorLog", tlFactory<TLAppleErrorLog>());
        KeyedUnarchiver::registerClass("TLErrorAttachmentLog", tlFactory<TLErrorAttachmentLog>());
        KeyedUnarchiver::registerClass("TLHandledErrorLog", tlFactory<TLHandledErrorLog>());
        KeyedUnarchiver::registerClass("TLWrapperExceptionModel", tlFactory<TLWrapperExceptionModel>());
        KeyedUnarchiver::registerClass("TLWrapperException", tlFactory<TLWrapperException>());
        // Archives written under the older names decode into the current classes. Both
        // "TMException" and "TLException" become TLWrapperExceptionModel, not TLExceptionModel.
        TLUtility::addMigrationClasses({
            {"TMAppleErrorLog", tlFactory<TLAppleErrorLog>()},
            {"TMThread", tlFactory<TLThread>()},
            {"TMWrapperException", tlFactory<TLWrapperException>()},
            {"TMAbstractErrorLog", tlFactory<TLAbstractErrorLog>()},
            {"TMHandledErrorLog", tlFactory<TLHandledErrorLog>()},
            {"TMException", tlFactory<TLWrapperExceptionModel>()},
            {"TLException", tlFactory<TLWrapperExceptionModel>()},
            {"TMStackFrame", tlFactory<TLStackFrame>()},
            {"TMBinary", tlFactory<TLBinary>()},
            {"TMErrorAttachmentLog", tlFactory<TLErrorAttachmentLog>()},
        });
    });
}

}  // namespace fm
