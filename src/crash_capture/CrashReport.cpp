/*
 * Decodes a serialized crash report into an FMCrashReport. The buffer must start with a seven-byte
 * tag and a version byte; protobuf-c unpacks the rest, and a reader function copies each section
 * into shared, const value objects. Readers throw a Failure when a required field is missing, and
 * initWithData catches it in one place and turns it into the error out-parameter, so any throw
 * discards the partly built report. The unpacked message lives only for the call and Decoded frees
 * it on every exit, which is why every string and byte block is copied rather than referenced.
 */
#include "crash_capture/CrashReport.h"

#include "crash_capture/HostInfo.h"
#include "crash_capture/crash_report.pb-c.h"
#include "platform/foundation/Text.h"

#include <cstring>

namespace {

using Report = Fmcrash__CrashReport;

// A report-content failure: code 2 with the (localized) message.
struct Failure {
    // Thrown by value and caught only in initWithData, so the readers need no error return of
    // their own.
    std::string message;
};

// localize is false only for the register-name and image-name messages, which keep their text
// exactly as written.
Failure fail(const std::string& message, bool localize = true) { return {localize ? fm::localized(message) : message}; }

// Maps protobuf-c's null for an absent optional string to nullopt; a present string is copied
// because the unpacked message is freed before the report is used.
std::optional<std::string> optionalString(const char* text) {
    if (text == nullptr) return std::nullopt;
    return std::string(text);
}

// A time of the report (seconds since 1970) as a date; none outside what the date's nanoseconds hold (about 292
// years either side of 1970), which only a damaged report has: converting it would overflow.
std::optional<FMCrashReportDate> dateFromSeconds(int64_t seconds) {
    // The largest whole number of seconds the time point's duration can hold; the bound is applied
    // symmetrically, so negative times are limited by the same magnitude.
    constexpr int64_t kMost =
        std::chrono::duration_cast<std::chrono::seconds>(FMCrashReportDate::duration::max()).count();
    if (seconds > kMost || seconds < -kMost) return std::nullopt;
    return FMCrashReportDate(std::chrono::seconds(seconds));
}

// For unsigned fields: any value above INT64_MAX is turned down before the narrowing cast, so it
// cannot wrap to a negative time.
std::optional<FMCrashReportDate> dateFromSeconds(uint64_t seconds) {
    if (seconds > uint64_t(INT64_MAX)) return std::nullopt;
    return dateFromSeconds(static_cast<int64_t>(seconds));
}

// An enum field as the report holds it. protobuf-c keeps whatever number the report has, also one its enum does not
// name (a later version's or a damaged report's), which read as the enum type is undefined: it is read as the int
// it is stored in.
template <typename Enum>
int enumNumber(const Enum& field) {
    static_assert(sizeof(Enum) == sizeof(int), "protobuf-c stores enums as int");
    int number;
    std::memcpy(&number, &field, sizeof number);
    return number;
}

std::shared_ptr<const FMCrashReportProcessorInfo> processorInfo(const Fmcrash__CrashReport__Processor* p) {
    auto info = std::make_shared<FMCrashReportProcessorInfo>();
    // An absent encoding leaves 0, the unknown value.
    info->typeEncoding = p->has_encoding ? enumNumber(p->encoding) : 0;
    info->type = p->type;
    info->subtype = p->subtype;
    return info;
}

std::shared_ptr<const FMCrashReportMachineInfo> readMachineInfo(const Fmcrash__CrashReport__MachineInfo* m) {
    if (m == nullptr) throw fail("Crash report is missing Machine Information section");
    // Requiring the processor here keeps machineInfo->processorInfo non-null, and stackFrame
    // dereferences it without a check.
    if (m->processor == nullptr) throw fail("Crash report is missing processor info section");
    auto info = std::make_shared<FMCrashReportMachineInfo>();
    info->modelName = optionalString(m->model);
    info->processorInfo = processorInfo(m->processor);
    info->processorCount = m->processor_count;
    info->logicalProcessorCount = m->logical_processor_count;
    return info;
}

std::shared_ptr<const FMCrashReportSystemInfo> readSystemInfo(
    const Fmcrash__CrashReport__SystemInfo* s, std::shared_ptr<const FMCrashReportProcessorInfo> processor) {
    if (s == nullptr) throw fail("Crash report is missing System Information section");
    if (s->os_version == nullptr) throw fail("Crash report is missing System Information OS version field");
    auto info = std::make_shared<FMCrashReportSystemInfo>();
    // Without the optional OS field the unknown value is used; a present one keeps its raw number
    // even when the enum names none.
    info->operatingSystem = s->has_operating_system ? enumNumber(s->operating_system)
                                                    : FMCRASH__CRASH_REPORT__SYSTEM_INFO__OPERATING_SYSTEM__OS_UNKNOWN;
    info->operatingSystemVersion = s->os_version;
    info->operatingSystemBuild = optionalString(s->os_build);
    info->architecture = enumNumber(s->architecture);
    // A zero timestamp is treated as absent; a nonzero one outside the representable range also
    // leaves the field empty.
    if (s->timestamp != 0) info->timestamp = dateFromSeconds(int64_t(s->timestamp));
    // With no machine section the processor is derived from the architecture: each matching row
    // builds a Mach-encoded processor from its type and subtype, and no match ends decoding with
    // an error.
    if (!processor) {
        static const struct {
            int architecture;
            uint64_t type;
            uint64_t subtype;
        } kProcessors[] = {
            {FMCRASH__ARCHITECTURE__X86_32, 7, 3},       {FMCRASH__ARCHITECTURE__X86_64, 16777223, 3},
            {FMCRASH__ARCHITECTURE__ARMV6, 12, 6},       {FMCRASH__ARCHITECTURE__PPC, 18, 0},
            {FMCRASH__ARCHITECTURE__PPC64, 16777234, 0}, {FMCRASH__ARCHITECTURE__ARMV7, 12, 9},
        };
        for (const auto& row : kProcessors) {
            if (row.architecture != info->architecture) continue;
            auto synthesized = std::make_shared<FMCrashReportProcessorInfo>();
            synthesized->typeEncoding = FMCRASH__CRASH_REPORT__PROCESSOR__TYPE_ENCODING__TYPE_ENCODING_MACH;
            synthesized->type = row.type;
            synthesized->subtype = row.subtype;
            processor = synthesized;
        }
        if (!processor) throw fail("Crash report has an unknown architecture");
    }
    info->processorInfo = processor;
    return info;
}

std::shared_ptr<const FMCrashReportApplicationInfo> readApplicationInfo(
    const Fmcrash__CrashReport__ApplicationInfo* a) {
    if (a == nullptr) throw fail("Crash report is missing Application Information section");
    if (a->identifier == nullptr) throw fail("Crash report is missing Application Information app identifier field");
    if (a->version == nullptr) throw fail("Crash report is missing Application Information app version field");
    auto info = std::make_shared<FMCrashReportApplicationInfo>();
    info->applicationIdentifier = a->identifier;
    info->applicationVersion = a->version;
    info->applicationMarketingVersion = optionalString(a->marketing_version);
    return info;
}

std::shared_ptr<const FMCrashReportProcessInfo> readProcessInfo(const Fmcrash__CrashReport__ProcessInfo* p) {
    if (p == nullptr) throw fail("Crash report is missing Process Information section");
    auto info = std::make_shared<FMCrashReportProcessInfo>();
    info->processName = optionalString(p->process_name);
    info->processID = p->process_id;
    info->processPath = optionalString(p->process_path);
    if (p->has_start_time) info->processStartTime = dateFromSeconds(p->start_time);
    info->parentProcessName = optionalString(p->parent_process_name);
    info->parentProcessID = p->parent_process_id;
    info->native = p->native;
    return info;
}

std::shared_ptr<const FMCrashReportSignalInfo> readSignalInfo(const Fmcrash__CrashReport__Signal* s) {
    if (s == nullptr) throw fail("Crash report is missing Signal Information section");
    if (s->name == nullptr) throw fail("Crash report is missing signal name field");
    if (s->code == nullptr) throw fail("Crash report is missing signal code field");
    auto info = std::make_shared<FMCrashReportSignalInfo>();
    info->name = s->name;
    info->code = s->code;
    info->address = s->address;
    return info;
}

std::shared_ptr<const FMCrashReportMachExceptionInfo> readMachExceptionInfo(
    const Fmcrash__CrashReport__Signal__MachException* m) {
    // A section with 256 or more codes fails decoding, so codes never holds more than 255 entries.
    if (m != nullptr && m->n_codes >= 256) throw fail("Crash report includes too many Mach Exception codes");
    if (m == nullptr) throw fail("Crash report is missing Mach Exception Information section");
    auto info = std::make_shared<FMCrashReportMachExceptionInfo>();
    info->type = m->type;
    // Copies the codes out of the unpacked message, which Decoded frees when initWithData returns.
    info->codes.assign(m->codes, m->codes + m->n_codes);
    return info;
}

std::shared_ptr<const FMCrashReportStackFrameInfo> stackFrame(const Fmcrash__CrashReport__Thread__StackFrame* f,
                                                              const FMCrashReportMachineInfo* machine) {
    // A null frame entry fails the whole report; it is not skipped.
    if (f == nullptr) throw fail("Crash report is missing stack frame information");
    auto info = std::make_shared<FMCrashReportStackFrameInfo>();
    info->instructionPointer = f->pc;
    // 64-bit ARM with pointer authentication: only the low 36 bits are the address.
    if (machine != nullptr && machine->processorInfo->type == 16777228 && machine->processorInfo->subtype == 2)
        info->instructionPointer &= 0xFFFFFFFFFULL;
    if (f->symbol != nullptr) {
        if (f->symbol->name == nullptr) throw fail("Crash report is missing symbol information");
        auto symbol = std::make_shared<FMCrashReportSymbolInfo>();
        symbol->symbolName = f->symbol->name;
        symbol->startAddress = f->symbol->start_address;
        // An end address the report lacks is stored as 0.
        symbol->endAddress = f->symbol->has_end_address ? f->symbol->end_address : 0;
        info->symbolInfo = symbol;
    }
    return info;
}

// Example: bytes 0x0a 0xff become "0aff": 0x0a>>4 is 0, giving '0', and 0x0a&0xF is 10, giving
// 'a'; then 0xff gives 'f' and 'f'. Empty data yields an empty string.
std::string hexString(const ProtobufCBinaryData& data) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(data.len * 2);
    for (size_t i = 0; i < data.len; i++) {
        text += kDigits[data.data[i] >> 4];
        text += kDigits[data.data[i] & 0xF];
    }
    return text;
}

// Frees the unpacked message on every exit from initWithData once report has been set, including
// each thrown Failure.
struct Decoded {
    Report* report = nullptr;
    ~Decoded() {
        if (report != nullptr) fmcrash__crash_report__free_unpacked(report, nullptr);
    }
};

}  // namespace

std::shared_ptr<FMCrashReport> FMCrashReport::initWithData(const std::vector<uint8_t>& data, fm::Error* error) {
    // Forwards the vector's bytes; the vector only has to outlive the call, since every field is
    // copied.
    return initWithData(data.data(), data.size(), error);
}

std::shared_ptr<FMCrashReport> FMCrashReport::initWithData(const uint8_t* data, size_t length, fm::Error* error) {
    try {
        // Eight bytes is the header alone, so a buffer of 8 bytes or fewer counts as truncated;
        // this also keeps the 7-byte compare and the read of data[7] within the buffer.
        if (length <= 8) throw fail("Could not decode truncated crash log");
        if (std::string(reinterpret_cast<const char*>(data), 7) != "fmcrash")
            throw fail("Could not decode invalid crash log header");
        // Only version 1 is decoded; for example, a version byte of 2 gives the message with 2 put
        // in place of %d.
        if (data[7] != 1)
            throw Failure{fm::format(fm::localized("Could not decode unsupported crash report version: %d"),
                                     static_cast<int>(data[7]))};
        Decoded decoded;
        // protobuf-c parses everything after the 8-byte header with its default allocator; null
        // means the bytes did not parse.
        decoded.report = fmcrash__crash_report__unpack(nullptr, length - 8, data + 8);
        if (decoded.report == nullptr) throw fail("An unknown error occured decoding the crash report");
        const Report* r = decoded.report;

        std::shared_ptr<FMCrashReport> report(new FMCrashReport);
        // The UUID is optional, but when present it must be exactly 16 bytes or the whole report
        // fails.
        if (r->report_info != nullptr && r->report_info->has_uuid) {
            if (r->report_info->uuid.len != 16) throw fail("Report UUID value is not a standard 16 bytes");
            std::array<uint8_t, 16> uuid;
            std::copy(r->report_info->uuid.data, r->report_info->uuid.data + 16, uuid.begin());
            report->uuid_ = uuid;
        }
        // Machine info is optional, yet it is read before the system section, which borrows its
        // processor, and before the frames, whose masking tests it.
        std::shared_ptr<const FMCrashReportMachineInfo> machine;
        if (r->machine_info != nullptr) machine = readMachineInfo(r->machine_info);
        report->machineInfo_ = machine;
        report->systemInfo_ = readSystemInfo(r->system_info, machine ? machine->processorInfo : nullptr);
        report->applicationInfo_ = readApplicationInfo(r->application_info);
        if (r->process_info != nullptr) report->processInfo_ = readProcessInfo(r->process_info);
        report->signalInfo_ = readSignalInfo(r->signal);
        // readSignalInfo has already thrown on a null signal, so r->signal is non-null here.
        if (r->signal->mach_exception != nullptr)
            report->machExceptionInfo_ = readMachExceptionInfo(r->signal->mach_exception);

        // At least one thread is required, though a thread may still have no frames or registers.
        if (r->n_threads == 0) throw fail("Crash report is missing thread state information");
        for (size_t i = 0; i < r->n_threads; i++) {
            const Fmcrash__CrashReport__Thread* t = r->threads[i];
            auto thread = std::make_shared<FMCrashReportThreadInfo>();
            thread->threadNumber = t->thread_number;
            thread->crashed = t->crashed;
            for (size_t f = 0; f < t->n_frames; f++)
                thread->stackFrames.push_back(stackFrame(t->frames[f], machine.get()));
            for (size_t g = 0; g < t->n_registers; g++) {
                if (t->registers[g]->name == nullptr) throw fail("Missing register name in register value", false);
                auto reg = std::make_shared<FMCrashReportRegisterInfo>();
                reg->registerName = t->registers[g]->name;
                reg->registerValue = t->registers[g]->value;
                thread->registers.push_back(reg);
            }
            report->threads_.push_back(thread);
        }

        // At least one binary image is required; imageForAddress searches them in this order.
        if (r->n_binary_images == 0) throw fail("Crash report is missing binary image information");
        for (size_t i = 0; i < r->n_binary_images; i++) {
            const Fmcrash__CrashReport__BinaryImage* b = r->binary_images[i];
            if (b->name == nullptr) throw fail("Missing image name in image record", false);
            auto image = std::make_shared<FMCrashReportBinaryImageInfo>();
            // An image without a code type keeps a null codeType.
            if (b->code_type != nullptr) image->codeType = processorInfo(b->code_type);
            image->imageBaseAddress = b->base_address;
            image->imageSize = b->size;
            image->imageName = b->name;
            // hasImageUUID mirrors the report's flag, and imageUUID is filled only when that flag
            // is set.
            image->hasImageUUID = b->has_uuid;
            if (b->has_uuid) image->imageUUID = hexString(b->uuid);
            report->images_.push_back(image);
        }

        if (r->exception != nullptr) {
            const Fmcrash__CrashReport__Exception* e = r->exception;
            if (e->name == nullptr) throw fail("Crash report is missing exception name field");
            if (e->reason == nullptr) throw fail("Crash report is missing exception reason field");
            auto exception = std::make_shared<FMCrashReportExceptionInfo>();
            exception->exceptionName = e->name;
            exception->exceptionReason = e->reason;
            // stackFrames stays nullopt when the exception has no frames, so callers can tell an
            // exception without frames from an empty list.
            if (e->n_frames > 0) {
                exception->stackFrames.emplace();
                for (size_t f = 0; f < e->n_frames; f++)
                    exception->stackFrames->push_back(stackFrame(e->frames[f], machine.get()));
            }
            report->exceptionInfo_ = exception;
        }
        // Custom data is copied only when the report flags it as present; otherwise customData_
        // stays nullopt.
        if (r->has_custom_data)
            report->customData_ = std::vector<uint8_t>(r->custom_data.data, r->custom_data.data + r->custom_data.len);
        return report;
    } catch (const Failure& failure) {
        // Every Failure becomes the invalid-report error with its message; the partly built report
        // is released and null is returned.
        fmcrash_populate_error(error, FMCrashReporterErrorCrashReportInvalid, failure.message);
        return nullptr;
    }
}

std::shared_ptr<const FMCrashReportBinaryImageInfo> FMCrashReport::imageForAddress(uint64_t address) const {
    // Linear scan in decode order that returns the first match. Example: base 0x1000 with size
    // 0x100 covers 0x1000 through 0x10FF but not 0x1100.
    for (const auto& image : images_)
        if (image->imageBaseAddress <= address && address < image->imageBaseAddress + image->imageSize) return image;
    return nullptr;
}
