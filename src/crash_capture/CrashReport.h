/*
 * Declares the plain value structs that make up a decoded report, and FMCrashReport, which holds
 * them as shared pointers to const objects. An FMCrashReport can only be created through
 * initWithData, which sets every member once; after that the accessors hand out references to
 * those members and nothing changes them. Sections the format requires come back non-null from a
 * successful decode, while optional ones are null or nullopt and can be tested with the has*
 * helpers or directly.
 */
#pragma once
// A decoded crash report: immutable values for system, machine, application, process, signal, kernel exception,
// threads with frames and registers, binary images, uncaught exception, custom data and the report's UUID.
// Runs in ordinary context (next launch, or on a live report).
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"

using FMCrashReportDate = std::chrono::system_clock::time_point;

// A processor given as type and subtype numbers, read according to typeEncoding; system info,
// machine info and binary images all use it.
struct FMCrashReportProcessorInfo {
    int typeEncoding = 0;  // 0 unknown, 1 Mach CPU type numbers
    uint64_t type = 0;
    uint64_t subtype = 0;
};

struct FMCrashReportSystemInfo {
    int operatingSystem = 0;
    std::string operatingSystemVersion;
    std::optional<std::string> operatingSystemBuild;
    int architecture = 0;
    // Empty when the report's timestamp is 0 or beyond the representable range.
    std::optional<FMCrashReportDate> timestamp;
    // The machine's processor when that section exists, otherwise one derived from architecture;
    // never null in a decoded report.
    std::shared_ptr<const FMCrashReportProcessorInfo> processorInfo;
};

struct FMCrashReportMachineInfo {
    std::optional<std::string> modelName;
    // Never null in a decoded report, because a machine section without a processor fails
    // decoding.
    std::shared_ptr<const FMCrashReportProcessorInfo> processorInfo;
    uint64_t processorCount = 0;
    uint64_t logicalProcessorCount = 0;
};

struct FMCrashReportApplicationInfo {
    std::string applicationIdentifier;
    std::string applicationVersion;
    std::optional<std::string> applicationMarketingVersion;
};

struct FMCrashReportProcessInfo {
    std::optional<std::string> processName;
    uint64_t processID = 0;
    std::optional<std::string> processPath;
    // Empty when the report has no start time or the time cannot be represented.
    std::optional<FMCrashReportDate> processStartTime;
    std::optional<std::string> parentProcessName;
    uint64_t parentProcessID = 0;
    bool native = false;
};

struct FMCrashReportSignalInfo {
    std::string name;
    std::string code;
    uint64_t address = 0;
};

struct FMCrashReportMachExceptionInfo {
    uint64_t type = 0;
    // At most 255 entries, since more fails decoding.
    std::vector<uint64_t> codes;
};

struct FMCrashReportSymbolInfo {
    std::string symbolName;
    uint64_t startAddress = 0;
    uint64_t endAddress = 0;  // 0 when the report has none
};

struct FMCrashReportStackFrameInfo {
    // Masked to its low 36 bits for the processor that stackFrame tests; otherwise it is the
    // report's value unchanged.
    uint64_t instructionPointer = 0;
    std::shared_ptr<const FMCrashReportSymbolInfo> symbolInfo;
};

struct FMCrashReportRegisterInfo {
    std::string registerName;
    uint64_t registerValue = 0;
};

struct FMCrashReportThreadInfo {
    int64_t threadNumber = 0;
    std::vector<std::shared_ptr<const FMCrashReportStackFrameInfo>> stackFrames;
    bool crashed = false;
    std::vector<std::shared_ptr<const FMCrashReportRegisterInfo>> registers;
};

struct FMCrashReportBinaryImageInfo {
    // Null when the report gives the image no code type.
    std::shared_ptr<const FMCrashReportProcessorInfo> codeType;
    uint64_t imageBaseAddress = 0;
    uint64_t imageSize = 0;
    std::string imageName;
    // Mirrors the report's flag; imageUUID is set exactly when this is true.
    bool hasImageUUID = false;
    std::optional<std::string> imageUUID;  // two lower-case hexadecimal digits a byte
};

struct FMCrashReportExceptionInfo {
    std::string exceptionName;
    std::string exceptionReason;
    // nullopt when the exception lists no frames, never an empty vector.
    std::optional<std::vector<std::shared_ptr<const FMCrashReportStackFrameInfo>>> stackFrames;
};

class FMCrashReport {
public:
    // Decodes a report; null with the error (FMCrashReporterErrorDomain, code 2) on any failure.
    static std::shared_ptr<FMCrashReport> initWithData(const std::vector<uint8_t>& data, fm::Error* error);
    // data must point to length bytes; nothing is kept after the call, since every field is
    // copied.
    static std::shared_ptr<FMCrashReport> initWithData(const uint8_t* data, size_t length, fm::Error* error);

    // Non-null after a successful decode, as are applicationInfo and signalInfo; machineInfo,
    // processInfo, machExceptionInfo and exceptionInfo may be null.
    const std::shared_ptr<const FMCrashReportSystemInfo>& systemInfo() const { return systemInfo_; }
    const std::shared_ptr<const FMCrashReportMachineInfo>& machineInfo() const { return machineInfo_; }
    const std::shared_ptr<const FMCrashReportApplicationInfo>& applicationInfo() const { return applicationInfo_; }
    const std::shared_ptr<const FMCrashReportProcessInfo>& processInfo() const { return processInfo_; }
    const std::shared_ptr<const FMCrashReportSignalInfo>& signalInfo() const { return signalInfo_; }
    const std::shared_ptr<const FMCrashReportMachExceptionInfo>& machExceptionInfo() const {
        return machExceptionInfo_;
    }
    const std::vector<std::shared_ptr<const FMCrashReportThreadInfo>>& threads() const { return threads_; }
    const std::vector<std::shared_ptr<const FMCrashReportBinaryImageInfo>>& images() const { return images_; }
    const std::shared_ptr<const FMCrashReportExceptionInfo>& exceptionInfo() const { return exceptionInfo_; }
    const std::optional<std::vector<uint8_t>>& customData() const { return customData_; }
    // Set only when the report carries a UUID, whose length is checked to be exactly 16 bytes.
    const std::optional<std::array<uint8_t, 16>>& uuidRef() const { return uuid_; }
    bool hasMachineInfo() const { return machineInfo_ != nullptr; }
    bool hasProcessInfo() const { return processInfo_ != nullptr; }
    bool hasExceptionInfo() const { return exceptionInfo_ != nullptr; }

    // The first image holding the address (the end is exclusive), or null.
    std::shared_ptr<const FMCrashReportBinaryImageInfo> imageForAddress(uint64_t address) const;

private:
    // Private, so reports exist only as the result of a successful initWithData.
    FMCrashReport() = default;

    std::shared_ptr<const FMCrashReportSystemInfo> systemInfo_;
    std::shared_ptr<const FMCrashReportMachineInfo> machineInfo_;
    std::shared_ptr<const FMCrashReportApplicationInfo> applicationInfo_;
    std::shared_ptr<const FMCrashReportProcessInfo> processInfo_;
    std::shared_ptr<const FMCrashReportSignalInfo> signalInfo_;
    std::shared_ptr<const FMCrashReportMachExceptionInfo> machExceptionInfo_;
    std::vector<std::shared_ptr<const FMCrashReportThreadInfo>> threads_;
    std::vector<std::shared_ptr<const FMCrashReportBinaryImageInfo>> images_;
    std::shared_ptr<const FMCrashReportExceptionInfo> exceptionInfo_;
    std::optional<std::vector<uint8_t>> customData_;
    std::optional<std::array<uint8_t, 16>> uuid_;
};
