/*
 * Declares the crash models as a tree of shared pointers. An apple error log owns optional lists
 * of threads and binary images plus an exception model, each thread owns its frames and may carry
 * its own exception, and a wrapper exception model nests further wrapper models. The logs and
 * sub-models override className and archiveClassChain and, apart from the error report,
 * serializeToDictionary and the keyed coder pair, so they can be written to an archive under a
 * class name. Each archiveClassChain lists the class and then its bases in inheritance order up to
 * NSObject, so it must change whenever a base class here changes.
 */
#pragma once
// The crash reporting service's log models: the crash log ("appleError") with its threads, frames, exception and
// binary images; the public error report handed to the application; error attachments ("errorAttachment"),
// handled errors ("handledError") and the wrapper exception models. Each log serialises to the telemetry JSON,
// validates itself, compares by value and archives itself with keyed coding.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "telemetry/TLAbstractLog.h"

namespace fm {

// One call-stack entry. Every field is optional, and it does not override isValid.
class TLStackFrame : public TLSerializableObject {
public:
    // Address and code are kept as optional strings, not as numbers.
    OptString address, code;
    // The frame's class name ("className" in JSON and archives; the member name is taken by the object's own).
    OptString frameClassName;
    OptString methodName;
    // An absent line number (std::nullopt) is a separate state from line zero.
    std::optional<int64_t> lineNumber;
    OptString fileName;

    Value serializeToDictionary() const override;
    bool isEqual(const Object& other) const override;
    std::string className() const override { return "TLStackFrame"; }
    std::vector<std::string> archiveClassChain() const override { return {"TLStackFrame", "NSObject"}; }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
};
using TLStackFramePtr = std::shared_ptr<TLStackFrame>;

// Holds an exception as a type, a message, and either a single stackTrace string or parsed frames.
// All of these are optional and are set independently.
class TLExceptionModel : public TLSerializableObject {
public:
    OptString type, message, stackTrace;
    // std::nullopt and an empty vector are separate states here, unlike TLThread::frames, which is
    // a plain vector.
    std::optional<std::vector<TLStackFramePtr>> frames;

    // The default constructor leaves every field empty. The static init functions return filled,
    // shared instances instead.
    TLExceptionModel() = default;
    // Domain as type, the error's texts as message, the calling thread's stack.
    static std::shared_ptr<TLExceptionModel> initWithError(const Error& error);
    // Type and message; the given call-stack lines, or the calling thread's when none.
    static std::shared_ptr<TLExceptionModel> initWithType(const OptString& type, const OptString& message,
                                                          const std::optional<std::vector<std::string>>& stackTrace);
    // One frame for each line of six or more parts (split at " -[]+?.,"): file, address, class and method.
    static std::vector<TLStackFramePtr> loadStackTrace(const std::vector<std::string>& lines);
    // The calling thread's call-stack lines.
    static std::vector<std::string> callStackSymbols();
    // The text of an array of lines as the platform describes one: "(\n    line,\n    line\n)".
    static std::string describeLines(const std::vector<std::string>& lines);

    Value serializeToDictionary() const override;
    bool isValid() const override;
    bool isEqual(const Object& other) const override;
    std::string className() const override { return "TLExceptionModel"; }
    std::vector<std::string> archiveClassChain() const override { return {"TLExceptionModel", "NSObject"}; }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
};
using TLExceptionModelPtr = std::shared_ptr<TLExceptionModel>;

// One thread of a crash. The frame list always exists but may be empty, and the exception pointer
// is null by default.
class TLThread : public TLSerializableObject {
public:
    // Same type as TLAbstractErrorLog::errorThreadId.
    std::optional<int64_t> threadId;
    OptString name;
    std::vector<TLStackFramePtr> frames;
    // Shared pointer, so one exception model may be referenced from a thread and from elsewhere at
    // once.
    TLExceptionModelPtr exception;

    Value serializeToDictionary() const override;
    bool isValid() const override;
    bool isEqual(const Object& other) const override;
    std::string description() const override;
    std::string className() const override { return "TLThread"; }
    std::vector<std::string> archiveClassChain() const override { return {"TLThread", "NSObject"}; }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
};
using TLThreadPtr = std::shared_ptr<TLThread>;

// One loaded binary image, with its addresses kept as text.
class TLBinary : public TLSerializableObject {
public:
    OptString binaryId, startAddress, endAddress, name, path, architecture;
    // These ids are int64_t here but uint64_t on TLAppleErrorLog, so moving a value between the
    // two converts its type.
    std::optional<int64_t> primaryArchitectureId, architectureVariantId;

    Value serializeToDictionary() const override;
    bool isValid() const override;
    bool isEqual(const Object& other) const override;
    std::string description() const override;
    std::string className() const override { return "TLBinary"; }
    std::vector<std::string> archiveClassChain() const override { return {"TLBinary", "NSObject"}; }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
};
using TLBinaryPtr = std::shared_ptr<TLBinary>;

// Holds the process, thread and launch fields shared by error logs on top of TLLogWithProperties.
// Subclasses prepend their own names to this class's archive chain.
class TLAbstractErrorLog : public TLLogWithProperties {
public:
    // The error's id as an optional string.
    OptString errorId;
    std::optional<int64_t> processId;
    OptString processName;
    std::optional<int64_t> parentProcessId;
    OptString parentProcessName;
    // The crashing thread's id and name are stored separately from any TLThread list.
    std::optional<int64_t> errorThreadId;
    OptString errorThreadName;
    // Defaults to false, and isFatal only reads it.
    bool fatal = false;
    std::optional<double> appLaunchTimestamp;  // seconds since 2001
    OptString architecture;

    bool isFatal() const { return fatal; }
    Value serializeToDictionary() const override;
    bool isValid() const override;
    bool isEqual(const Object& other) const override;
    std::string className() const override { return "TLAbstractErrorLog"; }
    std::vector<std::string> archiveClassChain() const override {
        return {"TLAbstractErrorLog", "TLLogWithProperties", "TLAbstractLog", "NSObject"};
    }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
};

// The platform crash log. It adds CPU ids, OS exception details, registers, threads, binaries and
// a parsed exception to the shared error fields.
class TLAppleErrorLog : public TLAbstractErrorLog {
public:
    // Unsigned, unlike the signed ids on TLBinary.
    std::optional<uint64_t> primaryArchitectureId, architectureVariantId;
    // The OS exception texts and the exceptionType/exceptionReason texts sit beside the structured
    // exception model.
    OptString applicationPath, osExceptionType, osExceptionCode, osExceptionAddress, exceptionType, exceptionReason,
        selectorRegisterValue;
    std::optional<std::vector<TLThreadPtr>> threads;
    std::optional<std::vector<TLBinaryPtr>> binaries;
    // Optional dictionary of register values. Its absence is a separate state from an empty
    // dictionary.
    std::optional<Value::Dictionary> registers;
    TLExceptionModelPtr exception;
    // Defaults to false at construction.
    bool isKnownEncodingType = false;  // in memory only

    // Sets the inherited type field at construction, so no caller has to set it.
    TLAppleErrorLog() { type = "appleError"; }
    Value serializeToDictionary() const override;
    bool isValid() const override;
    bool isEqual(const Object& other) const override;
    std::string className() const override { return "TLAppleErrorLog"; }
    std::vector<std::string> archiveClassChain() const override {
        return {"TLAppleErrorLog", "TLAbstractErrorLog", "TLLogWithProperties", "TLAbstractLog", "NSObject"};
    }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
    // Overrides the base answer with true for this log type.
    bool isNoAutoAssignSessionIdLog() const override { return true; }
};
using TLAppleErrorLogPtr = std::shared_ptr<TLAppleErrorLog>;

// The read-only summary of one crash (or handled error) given to the application.
class TLErrorReport : public Object {
public:
    // Takes each field by value. The errorId argument is stored as incidentIdentifier, and signal
    // is the only field with a setter, so every other value is fixed once the report is built.
    TLErrorReport(OptString errorId, OptString reporterKey, OptString signal, OptString exceptionName,
                  OptString exceptionReason, std::optional<double> appStartTime, std::optional<double> appErrorTime,
                  OptString codeType, OptString archName, OptString applicationPath,
                  std::optional<std::vector<TLThreadPtr>> threads, std::optional<std::vector<TLBinaryPtr>> binaries,
                  std::shared_ptr<TLDevice> device, uint64_t appProcessIdentifier);

    const OptString& incidentIdentifier() const { return incidentIdentifier_; }
    const OptString& reporterKey() const { return reporterKey_; }
    const OptString& signal() const { return signal_; }
    // The one mutator on the report. It replaces the stored signal by move.
    void setSignal(OptString signal) { signal_ = std::move(signal); }
    const OptString& exceptionName() const { return exceptionName_; }
    const OptString& exceptionReason() const { return exceptionReason_; }
    const std::optional<double>& appStartTime() const { return appStartTime_; }
    const std::optional<double>& appErrorTime() const { return appErrorTime_; }
    const OptString& codeType() const { return codeType_; }
    const OptString& archName() const { return archName_; }
    const OptString& applicationPath() const { return applicationPath_; }
    const std::optional<std::vector<TLThreadPtr>>& threads() const { return threads_; }
    const std::optional<std::vector<TLBinaryPtr>>& binaries() const { return binaries_; }
    const std::shared_ptr<TLDevice>& device() const { return device_; }
    // A plain uint64_t, not optional. The member defaults to 0.
    uint64_t appProcessIdentifier() const { return appProcessIdentifier_; }
    // The signal is SIGKILL, in any case.
    bool isAppKill() const;

    // Not an override, because the report derives from Object rather than TLSerializableObject, so
    // it has no isEqual or keyed coding of its own.
    Value serializeToDictionary() const;
    std::string description() const override;
    std::string className() const override { return "TLErrorReport"; }

private:
    // Private copies of the constructor arguments, read back only through the const accessors
    // above.
    OptString incidentIdentifier_, reporterKey_, signal_, exceptionName_, exceptionReason_;
    std::optional<double> appStartTime_, appErrorTime_;
    OptString codeType_, archName_, applicationPath_;
    std::optional<std::vector<TLThreadPtr>> threads_;
    std::optional<std::vector<TLBinaryPtr>> binaries_;
    std::shared_ptr<TLDevice> device_;
    uint64_t appProcessIdentifier_ = 0;
};
using TLErrorReportPtr = std::shared_ptr<TLErrorReport>;

// A file sent after the error it belongs to.
class TLErrorAttachmentLog : public TLAbstractLog {
public:
    // errorId names the error the attachment belongs to. attachmentId is its own id, filled in by
    // the constructor.
    OptString attachmentId, errorId, contentType, filename;
    // Raw bytes of the file. std::nullopt is a separate state from empty bytes.
    std::optional<Value::Bytes> data;

    // Type "errorAttachment" and a new attachment id.
    TLErrorAttachmentLog();
    // Requires a filename. The content type is not a parameter here.
    static std::shared_ptr<TLErrorAttachmentLog> attachmentWithText(const std::string& text,
                                                                    const std::string& filename);
    // The filename is optional, but the caller must give the content type.
    static std::shared_ptr<TLErrorAttachmentLog> attachmentWithBinary(const Value::Bytes& data,
                                                                      const OptString& filename,
                                                                      const std::string& contentType);

    Value serializeToDictionary() const override;
    bool isValid() const override;
    bool isEqual(const Object& other) const override;
    std::string className() const override { return "TLErrorAttachmentLog"; }
    std::vector<std::string> archiveClassChain() const override {
        return {"TLErrorAttachmentLog", "TLAbstractLog", "NSObject"};
    }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
};
using TLErrorAttachmentLogPtr = std::shared_ptr<TLErrorAttachmentLog>;

// A handled error: the shared log properties plus an error id and one exception model. The
// constructor sets its type field to "handledError".
class TLHandledErrorLog : public TLLogWithProperties {
public:
    OptString errorId;
    // Null by default.
    TLExceptionModelPtr exception;

    TLHandledErrorLog() { type = "handledError"; }
    Value serializeToDictionary() const override;
    bool isValid() const override;
    bool isEqual(const Object& other) const override;
    std::string className() const override { return "TLHandledErrorLog"; }
    std::vector<std::string> archiveClassChain() const override {
        return {"TLHandledErrorLog", "TLLogWithProperties", "TLAbstractLog", "NSObject"};
    }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
};

// A managed exception of a wrapping SDK.
class TLWrapperExceptionModel : public TLExceptionModel {
public:
    // The name of the wrapping SDK, stored as an optional string.
    OptString wrapperSdkName;
    // Each inner exception is itself a wrapper model, so a tree of any depth can be built from
    // these pointers.
    std::optional<std::vector<std::shared_ptr<TLWrapperExceptionModel>>> innerExceptions;

    // isValid is not overridden here, so the TLExceptionModel version applies.
    Value serializeToDictionary() const override;
    bool isEqual(const Object& other) const override;
    std::string className() const override { return "TLWrapperExceptionModel"; }
    std::vector<std::string> archiveClassChain() const override {
        return {"TLWrapperExceptionModel", "TLExceptionModel", "NSObject"};
    }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
};

// Pairs an exception model with opaque bytes and a process id. It overrides neither isEqual nor
// isValid.
class TLWrapperException : public TLSerializableObject {
public:
    TLExceptionModelPtr modelException;
    // Opaque bytes stored as given. This header does not interpret them.
    std::optional<Value::Bytes> exceptionData;
    std::optional<int64_t> processId;

    Value serializeToDictionary() const override;
    std::string className() const override { return "TLWrapperException"; }
    std::vector<std::string> archiveClassChain() const override { return {"TLWrapperException", "NSObject"}; }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
};

// Registers the archive classes of this file once (current names and the older ones).
void registerCrashesArchiveClasses();

}  // namespace fm
