/*
 * Builds, from a decoded crash report, the crash log that is archived and sent, and then the error
 * report handed to the application. errorLogFromCrashReport is the hub. It fills in process data,
 * times, architecture, signal and exception fields, then calls the thread, register, binary-image
 * and device helpers. The thread, register and image helpers read only the report and the word
 * size of the chosen code type. errorReportFromLog reduces a log to a report and turns
 * architecture ids into names. Every member is static and keeps no state; device data comes from
 * the shared device tracker and a wrapper exception from the wrapper exception manager.
 */
#include "crash_reporting/TLErrorLogFormatter.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <regex>

#include "crash_reporting/TLCrashes.h"
#include "crash_reporting/TLCrashesUtil.h"
#include "platform/foundation/UUID.h"
#include "platform/foundation/Value.h"
#include "telemetry/TLDeviceTracker.h"
#include "telemetry/TLLogger.h"
#include "telemetry/TLTelemetry.h"

namespace fm {

namespace {

// The 64-bit code types are matched only by these exact values, so isCodeType64bit answers false
// for every other type, including unknown ones.
constexpr uint64_t kX86 = 7, kARM = 12, kPPC = 18, kX86_64 = 0x1000007, kARM64 = 0x100000c;
constexpr const char* kHomePrefix = "/home/";

// Converts a report time point to seconds on the 2001 scale used by every log time here. A time
// point at the Unix epoch gives -kReferenceDateUnixTime, the same value the getters return when no
// time is known.
double seconds2001(const FMCrashReportDate& date) {
    using namespace std::chrono;
    return duration<double>(date.time_since_epoch()).count() - kReferenceDateUnixTime;
}

// Unpadded lowercase hex with a 0x prefix, e.g. 4096 becomes "0x1000"; 32 bytes hold any 64-bit
// value with room to spare.
std::string hex(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

}  // namespace

// Pads to 16 hex digits for 64-bit code and to 8 otherwise, e.g. 0x1234 on 32-bit gives
// "0x00001234". A value wider than the width still prints in full.
std::string TLErrorLogFormatter::formatAddress(uint64_t address, bool is64bit) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%0*" PRIx64, is64bit ? 16 : 8, address);
    return text;
}

bool TLErrorLogFormatter::isCodeType64bit(uint64_t type) { return type == kX86_64 || type == kARM64; }

std::string TLErrorLogFormatter::convertCodeTypeToString(uint64_t type) {
    switch (type) {
    case kX86: return "X86";
    case kARM: return "ARM";
    case kPPC: return "PPC";
    case kX86_64: return "X86-64";
    case kARM64: return "ARM-64";
    // Unknown types keep their decimal number, e.g. 99 gives "Unknown (99)".
    default: return "Unknown (" + std::to_string(type) + ")";
    }
}

std::string TLErrorLogFormatter::convertArchNameToString(uint64_t type, uint64_t subtype) {
    // Only the low 24 bits of the subtype pick the name, so an ARM64 subtype of 0x80000002 still
    // reads "arm64e".
    subtype &= 0xffffff;
    switch (type) {
    case kX86: return "i386";
    case kARM:
        if (subtype == 6) return "armv6";
        if (subtype == 9) return "armv7";
        if (subtype == 11) return "armv7s";
        return "arm-unknown";
    case kPPC: return "powerpc";
    case kX86_64: return "x86_64";
    case kARM64:
        if (subtype == 0) return "arm64";
        if (subtype == 1) return "armv8";
        if (subtype == 2) return "arm64e";
        return "arm64-unknown";
    default: return "???";
    }
}

// None when the report has no UUID; otherwise the 16 bytes are copied in order into a UUID and
// rendered by UUID::string.
OptString TLErrorLogFormatter::uuidRefToString(const std::optional<std::array<uint8_t, 16>>& uuid) {
    if (!uuid) return std::nullopt;
    UUID value;
    std::copy(uuid->begin(), uuid->end(), value.bytes.begin());
    return value.string();
}

std::string TLErrorLogFormatter::errorIdForCrashReport(const FMCrashReport& report) {
    if (auto text = uuidRefToString(report.uuidRef())) return *text;
    // Without a UUID a fresh random id is made on each call, so two calls on the same report give
    // different ids; errorLogFromCrashReport calls it once per log.
    return UUID::random().string();
}

std::string TLErrorLogFormatter::anonymizedPathFromPath(const OptString& path) {
    // Example: "/home/alice/app/bin" becomes "/home/USER/app/bin". Any later "/home/<name>/" run
    // in the same path is replaced too, because regex_replace replaces every match.
    if (!path || path->empty()) return "";
    if (path->rfind(kHomePrefix, 0) == 0) {
        static const std::regex pattern("(/home/[^/]+/)");
        return std::regex_replace(*path, pattern, "/home/USER/");
    }
    // A "/home/" that is not at the start drops the whole path, e.g. "/mnt/home/bob/x" gives "".
    if (path->find(kHomePrefix) != std::string::npos) return "";
    return *path;
}

int TLErrorLogFormatter::imageTypeForImagePath(const OptString& imagePath, const OptString& processPath) {
    // A missing image path, or a missing or empty process path, counts as outside the application.
    if (!imagePath || !processPath || processPath->empty()) return 2;
    // Both paths are normalised lexically, without touching the file system, so
    // "/opt/app/./bin/app" matches "/opt/app/bin/app".
    const std::string image = std::filesystem::path(*imagePath).lexically_normal().string();
    const std::string process = std::filesystem::path(*processPath).lexically_normal().string();
    if (image == process) return 0;
    // Example: process "/opt/app/bin/app" gives the folder "/opt/app/bin/", so
    // "/opt/app/bin/lib/x.so" is type 1 and "/usr/lib/libc.so" is type 2.
    const std::string folder = std::filesystem::path(process).parent_path().string() + "/";
    // A process path with no parent folder gives "/", which the size test refuses; without it
    // every absolute path would count as inside.
    if (folder.size() > 1 && image.rfind(folder, 0) == 0) return 1;
    return 2;
}

void TLErrorLogFormatter::addProcessInfoAndApplicationPathTo(TLAppleErrorLog& log, const FMCrashReport& report) {
    log.processId = 0;
    log.processName = "???";
    log.parentProcessName = "???";
    log.parentProcessId = std::nullopt;
    log.applicationPath = "???";
    if (const auto& process = report.processInfo()) {
        log.processId = static_cast<int64_t>(process->processID);
        if (process->processName) log.processName = *process->processName;
        if (process->processPath) log.applicationPath = anonymizedPathFromPath(process->processPath);
        if (process->parentProcessName) log.parentProcessName = *process->parentProcessName;
        // The parent id is set whenever process data exists, even without a parent name.
        log.parentProcessId = static_cast<int64_t>(process->parentProcessID);
    }
}

std::shared_ptr<const FMCrashReportThreadInfo> TLErrorLogFormatter::findCrashedThreadInReport(
    const FMCrashReport& report) {
    // The first thread flagged crashed wins. Null entries are skipped, and nullptr comes back when
    // no thread is flagged.
    for (const auto& thread : report.threads())
        if (thread && thread->crashed) return thread;
    return nullptr;
}

double TLErrorLogFormatter::getCrashTimeFromReport(const FMCrashReport& report) {
    if (report.systemInfo() && report.systemInfo()->timestamp) return seconds2001(*report.systemInfo()->timestamp);
    return -kReferenceDateUnixTime;
}

double TLErrorLogFormatter::getAppLaunchTimeFromReport(const FMCrashReport& report) {
    if (report.processInfo()) {
        // When process data exists but has no start time, the epoch value is returned. Only a
        // report with no process data at all falls back to the crash time, without the 0.999 that
        // errorLogFromCrashReport adds.
        if (report.processInfo()->processStartTime) return seconds2001(*report.processInfo()->processStartTime);
        return -kReferenceDateUnixTime;
    }
    return getCrashTimeFromReport(report);
}

OptString TLErrorLogFormatter::extractExceptionReasonFromReport(const FMCrashReport& report) {
    // The reason may itself be none even when exception data exists.
    if (report.exceptionInfo()) return report.exceptionInfo()->exceptionReason;
    return std::nullopt;
}

OptString TLErrorLogFormatter::selectorRegisterValueFromReport(
    const FMCrashReport& report, const std::shared_ptr<const FMCrashReportThreadInfo>& crashedThread,
    uint64_t codeType) {
    // The selector of an Objective-C message send would be read from the image's method-name section in the
    // running process. ELF images carry no such section, so there is never a selector to name; the register
    // and image steps are kept so that the answer is none for the same reasons as elsewhere.
    const char* first = nullptr;
    // Only these four code types name a register; PPC and unknown types return none at once.
    switch (codeType) {
    case kX86: first = "ecx"; break;
    case kARM: first = "r1"; break;
    case kX86_64: first = "rsi"; break;
    case kARM64: first = "x1"; break;
    default: return std::nullopt;
    }
    if (!crashedThread) return std::nullopt;
    for (const auto& reg : crashedThread->registers) {
        if (!reg || reg->registerName != first) continue;
        // Only the first register with that name is examined. Zero or an address in no image ends
        // the search.
        if (reg->registerValue == 0 || !report.imageForAddress(reg->registerValue)) return std::nullopt;
        break;
    }
    return std::nullopt;
}

std::string TLErrorLogFormatter::formatStackFrame(const FMCrashReportStackFrameInfo& frame,
                                                  const FMCrashReport& report) {
    const uint64_t pointer = frame.instructionPointer;
    uint64_t base = 0, offset = 0;
    OptString imageName;
    // Inside a known image the frame is its base plus an offset, e.g. pointer 0x401234 in an image
    // based at 0x400000 gives offset 4660.
    if (auto image = report.imageForAddress(pointer)) {
        base = image->imageBaseAddress;
        offset = pointer - base;
        imageName = image->imageName;
    } else if (pointer != 0) {
        // A zero pointer with no image is not logged. Both cases leave base and offset at 0.
        TLLogWarning(TLCrashes::kLogTag, "Cannot find image for 0x%llx", static_cast<unsigned long long>(pointer));
    }
    const OptString processPath = report.processInfo() ? report.processInfo()->processPath : std::nullopt;
    // Symbol names are used only for frames outside the application (type 2), which includes
    // frames whose image was not found. Frames in the executable or its folder always print as
    // image base plus offset.
    if (imageTypeForImagePath(imageName, processPath) == 2 && frame.symbolInfo) {
        std::string name = frame.symbolInfo->symbolName;
        // A lone "_" is left alone, since stripping needs a name of at least two characters.
        if (name.size() >= 2 && name[0] == '_') {
            // Without system data the system is taken as 3, which keeps the underscore and logs a
            // warning. A report naming system 5 falls in neither branch and keeps the underscore
            // silently.
            const int os = report.systemInfo() ? report.systemInfo()->operatingSystem : 3;
            if (os == 0 || os == 1 || os == 2 || os == 4) {
                name.erase(0, 1);
            } else if (os == 3) {
                TLLogWarning(TLCrashes::kLogTag, "Symbol \"%@\" prefix rules are unknown for this OS!", name);
            }
        }
        // The offset runs from the symbol's start, e.g. pointer 0x401234 in "_Z3foov" starting at
        // 0x401200 gives "_Z3foov + 52". It is cast to signed, so a pointer below the start prints
        // as a negative number.
        return name + " + " + std::to_string(static_cast<long long>(pointer - frame.symbolInfo->startAddress));
    }
    // Continuing the example above, this gives "0x400000 + 4660"; with neither an image nor a
    // symbol the text is "0x0 + 0".
    return hex(base) + " + " + std::to_string(static_cast<long long>(offset));
}

std::vector<TLThreadPtr> TLErrorLogFormatter::extractThreadsFromReport(
    const FMCrashReport& report, const std::shared_ptr<const FMCrashReportThreadInfo>& crashedThread, bool is64bit) {
    TLExceptionModelPtr exception;
    const auto& info = report.exceptionInfo();
    // An exception model is built only when the exception data has at least one stack frame. A
    // null frame still takes a slot, with address 0.
    if (info && info->stackFrames && !info->stackFrames->empty()) {
        exception = std::make_shared<TLExceptionModel>();
        std::vector<TLStackFramePtr> frames;
        for (const auto& f : *info->stackFrames) {
            auto frame = std::make_shared<TLStackFrame>();
            frame->address = formatAddress(f ? f->instructionPointer : 0, is64bit);
            frames.push_back(frame);
        }
        exception->frames = std::move(frames);
        exception->message = info->exceptionReason;
        // The type is the exception name or, when that is empty, the signal name; with neither it
        // stays unset.
        if (!info->exceptionName.empty()) {
            exception->type = info->exceptionName;
        } else if (report.signalInfo()) {
            exception->type = report.signalInfo()->name;
        }
    }
    std::vector<TLThreadPtr> threads;
    for (const auto& t : report.threads()) {
        if (!t) continue;
        auto thread = std::make_shared<TLThread>();
        thread->threadId = t->threadNumber;
        // Only the thread whose number equals the crashed thread's gets the exception, and only
        // when one was built.
        if (crashedThread && exception && t->threadNumber == crashedThread->threadNumber) thread->exception = exception;
        for (const auto& f : t->stackFrames) {
            if (!f) continue;
            auto frame = std::make_shared<TLStackFrame>();
            frame->address = formatAddress(f->instructionPointer, is64bit);
            // Each frame carries both its padded address and the readable text from
            // formatStackFrame.
            frame->code = formatStackFrame(*f, report);
            thread->frames.push_back(frame);
        }
        threads.push_back(thread);
    }
    return threads;
}

Value::Dictionary TLErrorLogFormatter::extractRegistersFromCrashedThread(
    const std::shared_ptr<const FMCrashReportThreadInfo>& crashedThread, bool is64bit) {
    Value::Dictionary registers;
    // No crashed thread gives an empty dictionary.
    if (!crashedThread) return registers;
    for (const auto& reg : crashedThread->registers)
        if (reg) registers.set(reg->registerName, Value(formatAddress(reg->registerValue, is64bit)));
    return registers;
}

// Gathers the exception frame pointers, every thread's frame pointers and every register value. An
// image that only a register points into therefore still counts as used.
std::vector<uint64_t> TLErrorLogFormatter::addressesFromReport(const FMCrashReport& report) {
    std::vector<uint64_t> addresses;
    if (report.exceptionInfo() && report.exceptionInfo()->stackFrames) {
        for (const auto& f : *report.exceptionInfo()->stackFrames)
            if (f) addresses.push_back(f->instructionPointer);
    }
    for (const auto& t : report.threads()) {
        if (!t) continue;
        for (const auto& f : t->stackFrames)
            if (f) addresses.push_back(f->instructionPointer);
        for (const auto& r : t->registers)
            if (r) addresses.push_back(r->registerValue);
    }
    return addresses;
}

bool TLErrorLogFormatter::isBinaryWithStart(uint64_t start, uint64_t end, const std::vector<uint64_t>& addresses) {
    // The range is inclusive at both ends; an empty address list matches nothing.
    return std::any_of(addresses.begin(), addresses.end(), [&](uint64_t a) { return a >= start && a <= end; });
}

std::vector<TLBinaryPtr> TLErrorLogFormatter::extractBinaryImagesFromReport(const FMCrashReport& report, bool is64bit) {
    const std::vector<uint64_t> addresses = addressesFromReport(report);
    // A copy is sorted by base address so images are listed in address order. stable_sort keeps
    // images with equal bases, and null ones sorted as 0, in their original order.
    auto images = report.images();
    std::stable_sort(images.begin(), images.end(), [](const auto& a, const auto& b) {
        return (a ? a->imageBaseAddress : 0) < (b ? b->imageBaseAddress : 0);
    });
    const OptString processPath = report.processInfo() ? report.processInfo()->processPath : std::nullopt;
    std::vector<TLBinaryPtr> binaries;
    for (const auto& image : images) {
        if (!image) continue;
        const uint64_t start = image->imageBaseAddress;
        // Example: base 0x400000 and size 0x1000 give end 0x400fff. A size of 0 is taken as 1, so
        // the end equals the start instead of falling below it.
        const uint64_t end = start + (image->imageSize == 0 ? 1 : image->imageSize) - 1;
        const int type = imageTypeForImagePath(image->imageName, processPath);
        // Images of the executable or its folder are always kept; any other image is kept only
        // when some gathered address lies in its range.
        if (!isBinaryWithStart(start, end, addresses) && type == 2) continue;
        auto binary = std::make_shared<TLBinary>();
        binary->binaryId = image->imageUUID.value_or("???");
        binary->startAddress = formatAddress(start, is64bit);
        binary->endAddress = formatAddress(end, is64bit);
        binary->path = anonymizedPathFromPath(image->imageName);
        binary->name = image->imageName.empty() ? std::string("???")
                                                : std::filesystem::path(image->imageName).filename().string();
        // Both architecture ids are 0 when the image has no code type.
        binary->primaryArchitectureId = image->codeType ? static_cast<int64_t>(image->codeType->type) : 0;
        binary->architectureVariantId = image->codeType ? static_cast<int64_t>(image->codeType->subtype) : 0;
        binaries.push_back(binary);
    }
    return binaries;
}

std::shared_ptr<TLDevice> TLErrorLogFormatter::deviceForTimestamp(double timestamp, const FMCrashReport& report) {
    // Starts from the device the tracker recorded for the crash time, or from a blank device when
    // there is none.
    auto tracked = TLDeviceTracker::sharedInstance()->deviceForTimestamp(timestamp);
    auto device = std::make_shared<TLDevice>();
    if (tracked) {
        const TLDevice& t = *tracked;
        device->wrapperSdkVersion = t.wrapperSdkVersion;
        device->wrapperSdkName = t.wrapperSdkName;
        device->wrapperRuntimeVersion = t.wrapperRuntimeVersion;
        device->liveUpdateReleaseLabel = t.liveUpdateReleaseLabel;
        device->liveUpdateDeploymentKey = t.liveUpdateDeploymentKey;
        device->liveUpdatePackageHash = t.liveUpdatePackageHash;
        device->sdkName = t.sdkName;
        device->sdkVersion = t.sdkVersion;
        device->model = t.model;
        device->oemName = t.oemName;
        device->osName = t.osName;
        device->osVersion = t.osVersion;
        device->osBuild = t.osBuild;
        device->osApiLevel = t.osApiLevel;
        device->locale = t.locale;
        device->timeZoneOffset = t.timeZoneOffset;
        device->screenSize = t.screenSize;
        device->appVersion = t.appVersion;
        device->carrierName = t.carrierName;
        device->carrierCountry = t.carrierCountry;
        device->appBuild = t.appBuild;
        device->appNamespace = t.appNamespace;
    }
    // The report's own values then override the tracked ones. The OS version is always
    // overwritten, and so are the build and namespace when application data exists. The OS build,
    // model and marketing version are replaced only when the report has them.
    if (const auto& system = report.systemInfo()) {
        device->osVersion = system->operatingSystemVersion;
        if (system->operatingSystemBuild) device->osBuild = system->operatingSystemBuild;
    }
    if (report.machineInfo() && report.machineInfo()->modelName) device->model = report.machineInfo()->modelName;
    if (const auto& application = report.applicationInfo()) {
        device->appBuild = application->applicationVersion;
        if (application->applicationMarketingVersion) device->appVersion = application->applicationMarketingVersion;
        device->appNamespace = application->applicationIdentifier;
    }
    return device;
}

TLAppleErrorLogPtr TLErrorLogFormatter::errorLogFromCrashReport(const FMCrashReport& report) {
    auto log = std::make_shared<TLAppleErrorLog>();
    log->errorId = errorIdForCrashReport(report);
    addProcessInfoAndApplicationPathTo(*log, report);
    const auto crashedThread = findCrashedThreadInReport(report);
    log->errorThreadId = crashedThread ? crashedThread->threadNumber : 0;
    log->fatal = true;
    log->appLaunchTimestamp = getAppLaunchTimeFromReport(report);

    // A whole-second crash time moves to the last millisecond of its second.
    double crashTime = getCrashTimeFromReport(report);
    // A missing timestamp also counts as whole, so that case gets 0.999 added to the epoch value
    // too.
    bool whole = true;
    if (report.systemInfo() && report.systemInfo()->timestamp) {
        using namespace std::chrono;
        const auto since = report.systemInfo()->timestamp->time_since_epoch();
        whole = duration_cast<nanoseconds>(since).count() % 1000000000 == 0;
    }
    // Example: a crash at 100.000 s becomes 100.999 s, while one at 100.250 s stays as it is. The
    // device lookup below uses this adjusted time.
    if (whole) crashTime += 0.999;
    log->timestamp = crashTime;

    uint64_t type = 0, subtype = 0;
    if (report.machineInfo() && report.machineInfo()->processorInfo) {
        type = report.machineInfo()->processorInfo->type;
        subtype = report.machineInfo()->processorInfo->subtype;
    }
    // This system-info test is the result only when the report lists no images, since each image
    // overwrites it. The first image with encoding 1 supplies type and subtype; if no image has
    // it, known ends false and the machine's processor type stays.
    bool known = report.systemInfo() && report.systemInfo()->processorInfo &&
                 report.systemInfo()->processorInfo->typeEncoding == 1;
    for (const auto& image : report.images()) {
        known = image && image->codeType && image->codeType->typeEncoding == 1;
        if (known) {
            type = image->codeType->type;
            subtype = image->codeType->subtype;
            break;
        }
    }
    const bool is64bit = isCodeType64bit(type);
    log->primaryArchitectureId = type;
    log->architectureVariantId = subtype;
    log->isKnownEncodingType = known;

    // Signal fields are set only when the report has signal data; without them the log fails
    // TLAppleErrorLog::isValid.
    if (const auto& signal = report.signalInfo()) {
        log->osExceptionType = signal->name;
        log->osExceptionCode = signal->code;
        log->osExceptionAddress = hex(signal->address);
    }
    if (const auto& exception = report.exceptionInfo()) {
        log->exceptionReason = exception->exceptionReason;
        log->exceptionType = exception->exceptionName;
    }
    log->selectorRegisterValue = selectorRegisterValueFromReport(report, crashedThread, type);
    log->threads = extractThreadsFromReport(report, crashedThread, is64bit);
    log->registers = extractRegistersFromCrashedThread(crashedThread, is64bit);
    log->binaries = extractBinaryImagesFromReport(report, is64bit);
    log->device = deviceForTimestamp(crashTime, report);

    // The wrapper exception is looked up by the report's UUID, not by errorId, so a report that
    // got a random errorId passes none.
    if (auto wrapper = TLWrapperExceptionManager::loadWrapperExceptionWithUUIDString(
            uuidRefToString(report.uuidRef()))) {
        log->exception = wrapper->modelException;
    }
    return log;
}

TLErrorReportPtr TLErrorLogFormatter::errorReportFromLog(const TLAppleErrorLog& log) {
    OptString codeType = "???", archName = "???";
    if (log.isKnownEncodingType && log.primaryArchitectureId) {
        codeType = convertCodeTypeToString(*log.primaryArchitectureId);
        if (log.architectureVariantId)
            archName = convertArchNameToString(*log.primaryArchitectureId, *log.architectureVariantId);
    }
    // The install id becomes the report's reporter key.
    const UUID installId = TLTelemetry::installId();
    return std::make_shared<TLErrorReport>(log.errorId, installId.string(), log.osExceptionType, log.exceptionType,
                                           log.exceptionReason, log.appLaunchTimestamp, log.timestamp, codeType,
                                           archName, log.applicationPath, log.threads, log.binaries, log.device,
                                           static_cast<uint64_t>(log.processId.value_or(0)));
}

TLErrorReportPtr TLErrorLogFormatter::errorReportFromCrashReport(const std::shared_ptr<FMCrashReport>& report) {
    // A null report gives null. Otherwise the log is built and reduced at once, and the log itself
    // is not kept.
    if (!report) return nullptr;
    return errorReportFromLog(*errorLogFromCrashReport(*report));
}

}  // namespace fm
