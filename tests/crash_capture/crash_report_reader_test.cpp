// The report reader on reports made by an independent writer (protoc --encode from text form).
#include <gtest/gtest.h>

#include <functional>

#include "crash_capture/CrashReport.h"
#include "crash_capture/HostInfo.h"
#include "crash_capture/test_support.h"

namespace {

// Pieces of a valid report in text form; each case replaces one.
struct Pieces {
    // The system piece names LINUX, which ReadsEveryPartOfAReport reads back as operating system
    // 5, and gives an os_build so that optional field is present.
    std::string system =
        "system_info { operating_system: LINUX os_version: \"6.1\" architecture: X86_64 timestamp: 1700000000 "
        "os_build: \"#1 SMP\" }";
    // Its processor type 16777223 and subtype 3 are the numbers
    // ZeroTimestampAndSynthesizedProcessor expects when this piece is emptied and the processor
    // has to come from the X86_64 architecture alone.
    std::string machine =
        "machine_info { model: \"Box\" processor { encoding: TYPE_ENCODING_MACH type: 16777223 subtype: 3 } "
        "processor_count: 4 logical_processor_count: 8 }";
    // No marketing version is given here, so the reader leaves applicationMarketingVersion absent.
    std::string application = "application_info { identifier: \"com.tarnwick.fablemark\" version: \"12\" }";
    // TimesBeyondWhatADateHoldsAreAbsent finds the start time 1699999999 in this piece by its text
    // and replaces those ten characters, so it must stay written exactly like this.
    std::string process =
        "process_info { process_name: \"fablemark\" process_id: 42 process_path: \"/usr/bin/fablemark\" "
        "parent_process_name: \"bash\" parent_process_id: 1 native: true start_time: 1699999999 }";
    // Thread 0 is the crashed one, with one register and two frames: the first has no symbol, the
    // second a symbol without an end address. Thread 1 has no frames at all.
    std::string threads =
        "threads { thread_number: 0 crashed: true registers { name: \"rip\" value: 4096 } frames { pc: 4096 } frames { "
        "pc: 8192 symbol { name: \"main\" start_address: 8000 } } } threads { thread_number: 1 crashed: false }";
    // The image spans [4096, 12288): base 4096 plus size 8192. Its UUID is sixteen raw bytes
    // written as octal escapes, and the reader turns them into the lower-case hex text that
    // ReadsEveryPartOfAReport compares.
    std::string images =
        "binary_images { base_address: 4096 size: 8192 name: \"/usr/bin/fablemark\" uuid: "
        "\"\\000\\001\\002\\003\\004\\005\\006\\007\\010\\011\\012\\013\\014\\015\\016\\017\" code_type { encoding: "
        "TYPE_ENCODING_MACH type: 16777223 subtype: 3 } }";
    // The signal is required: the "missing required field" case empties it and the read fails.
    std::string signal = "signal { name: \"SIGSEGV\" code: \"SEGV_MAPERR\" address: 16 }";
    // Cases append exception and custom data to this piece or replace it. Its report UUID must be
    // exactly 16 bytes, and a shorter one is the "short uuid" error.
    std::string extra = "report_info { user_requested: false uuid: \"0123456789abcdef\" }";

    // Pieces are joined with newlines, so an emptied piece leaves only a blank line and drops that
    // message from the report.
    std::string text() const {
        return system + "\n" + machine + "\n" + application + "\n" + process + "\n" + threads + "\n" + images + "\n" +
               signal + "\n" + extra;
    }
};

// Builds a signal whose Mach exception lists the codes 0 to count-1, so codes[i] equals i. 255
// codes are accepted and 256 are an error.
std::string machCodes(int count) {
    std::string text = "signal { name: \"SIGBUS\" code: \"BUS_ADRERR\" address: 0 mach_exception { type: 1";
    for (int i = 0; i < count; i++) text += " codes: " + std::to_string(i);
    return text + " } }";
}

// error may be nullptr, as it is in the cases that only look at whether a report comes back.
std::shared_ptr<FMCrashReport> read(const std::vector<uint8_t>& data, fm::Error* error) {
    return FMCrashReport::initWithData(data, error);
}

TEST(CrashReportReader, ReadsEveryPartOfAReport) {
    fm::Error error;
    auto report = read(protocEncode(Pieces().text()), &error);
    ASSERT_TRUE(report) << error.description;
    EXPECT_EQ(report->systemInfo()->operatingSystem, 5);
    EXPECT_EQ(report->systemInfo()->operatingSystemVersion, "6.1");
    EXPECT_EQ(*report->systemInfo()->operatingSystemBuild, "#1 SMP");
    // The timestamp is a time point whose duration since the epoch equals the stored seconds.
    EXPECT_EQ(report->systemInfo()->timestamp->time_since_epoch(), std::chrono::seconds(1700000000));
    // With machine_info present, the system information reports the same processor as the machine
    // information.
    EXPECT_EQ(report->systemInfo()->processorInfo, report->machineInfo()->processorInfo);
    EXPECT_EQ(*report->machineInfo()->modelName, "Box");
    EXPECT_EQ(report->machineInfo()->logicalProcessorCount, 8u);
    EXPECT_FALSE(report->applicationInfo()->applicationMarketingVersion);
    EXPECT_EQ(*report->processInfo()->parentProcessName, "bash");
    EXPECT_EQ(report->processInfo()->processStartTime->time_since_epoch(), std::chrono::seconds(1699999999));
    ASSERT_EQ(report->threads().size(), 2u);
    const auto& crashed = report->threads()[0];
    EXPECT_TRUE(crashed->crashed);
    EXPECT_EQ(crashed->registers[0]->registerName, "rip");
    ASSERT_EQ(crashed->stackFrames.size(), 2u);
    // The first frame had no symbol message, so symbolInfo is empty rather than holding a blank
    // symbol.
    EXPECT_FALSE(crashed->stackFrames[0]->symbolInfo);
    EXPECT_EQ(crashed->stackFrames[1]->symbolInfo->symbolName, "main");
    // The text form gives the symbol no end address, and the reader yields 0 for it.
    EXPECT_EQ(crashed->stackFrames[1]->symbolInfo->endAddress, 0u);
    EXPECT_TRUE(report->threads()[1]->stackFrames.empty());
    const auto& image = report->images()[0];
    EXPECT_TRUE(image->hasImageUUID);
    // hasImageUUID is set, and the sixteen bytes come back as 32 hex digits.
    EXPECT_EQ(*image->imageUUID, "000102030405060708090a0b0c0d0e0f");
    EXPECT_EQ(image->codeType->type, 16777223u);
    // The report UUID, unlike the image's, is returned as its raw 16 bytes.
    EXPECT_EQ(std::string(report->uuidRef()->begin(), report->uuidRef()->end()), "0123456789abcdef");
    // None of these optional parts were written, so each accessor reports absence.
    EXPECT_FALSE(report->hasExceptionInfo());
    EXPECT_FALSE(report->machExceptionInfo());
    EXPECT_FALSE(report->customData());

    // The end of an image is exclusive.
    EXPECT_EQ(report->imageForAddress(4096), image);
    // 4096 + 8191 = 12287 is the image's last byte. 12288 is the first byte past it, and 4095 is
    // the last byte before its base.
    EXPECT_EQ(report->imageForAddress(4096 + 8191), image);
    EXPECT_FALSE(report->imageForAddress(4096 + 8192));
    EXPECT_FALSE(report->imageForAddress(4095));
}

TEST(CrashReportReader, ZeroTimestampAndSynthesizedProcessor) {
    Pieces pieces;
    // Timestamp 0 and no operating_system field. Once the machine piece is emptied, X86_64 is the
    // only processor information left.
    pieces.system = "system_info { os_version: \"6.1\" architecture: X86_64 timestamp: 0 }";
    pieces.machine = "";
    auto report = read(protocEncode(pieces.text()), nullptr);
    ASSERT_TRUE(report);
    // A zero timestamp reads as no time at all rather than as the epoch.
    EXPECT_FALSE(report->systemInfo()->timestamp);
    EXPECT_FALSE(report->hasMachineInfo());
    EXPECT_EQ(report->systemInfo()->operatingSystem, 3);  // absent: OS_UNKNOWN
    EXPECT_FALSE(report->systemInfo()->operatingSystemBuild);
    // The processor is synthesized from the architecture. It has the same type and subtype the
    // machine piece gives, and type encoding 1.
    EXPECT_EQ(report->systemInfo()->processorInfo->type, 16777223u);
    EXPECT_EQ(report->systemInfo()->processorInfo->subtype, 3u);
    EXPECT_EQ(report->systemInfo()->processorInfo->typeEncoding, 1);
}

TEST(CrashReportReader, TimesBeyondWhatADateHoldsAreAbsent) {
    // A date counts nanoseconds since 1970 in 64 bits (about 292 years either way): a damaged report's seconds
    // beyond that read as no time at all, those within it exactly.
    using std::nullopt;
    // Each case pairs a signed system timestamp with an unsigned process start time, with the
    // expected seconds for each, or nullopt where the reader must give no time.
    const struct {
        const char* timestamp;  // system_info.timestamp (int64)
        const char* startTime;  // process_info.start_time (uint64)
        std::optional<int64_t> expectedTimestamp, expectedStart;
    } cases[] = {
        {"15390208256", "15390208256", nullopt, nullopt},  // found by the fuzzer: the year 2457
        {"9223372037", "9223372037", nullopt, nullopt},
        {"9223372036", "9223372036", 9223372036, 9223372036},
        {"-9223372036", "18446744073709551615", -9223372036, nullopt},
        {"-9223372036854775807", "1", nullopt, 1},
    };
    // Worked example: 9223372036 s is 9223372036000000000 ns, under the int64 maximum
    // 9223372036854775807, so it is kept. 9223372037 s is 9223372037000000000 ns, over that
    // maximum, so it is absent. The same bound holds below zero, and the unsigned maximum start
    // time is far past it.
    for (const auto& c : cases) {
        Pieces pieces;
        pieces.system = std::string("system_info { os_version: \"6.1\" architecture: X86_64 timestamp: ") +
                        c.timestamp + " }";
        // The start time is found by its text and its ten digits are replaced, so the new value
        // may be of any length.
        const size_t at = pieces.process.find("1699999999");
        pieces.process.replace(at, 10, c.startTime);
        fm::Error error;
        auto report = read(protocEncode(pieces.text()), &error);
        // The timestamp text labels a failing case.
        ASSERT_TRUE(report) << c.timestamp << ": " << error.description;
        const auto& timestamp = report->systemInfo()->timestamp;
        const auto& start = report->processInfo()->processStartTime;
        // Presence is compared first, so the dereferences below run only when both sides hold a
        // value.
        ASSERT_EQ(timestamp.has_value(), c.expectedTimestamp.has_value()) << c.timestamp;
        ASSERT_EQ(start.has_value(), c.expectedStart.has_value()) << c.startTime;
        if (timestamp) EXPECT_EQ(timestamp->time_since_epoch(), std::chrono::seconds(*c.expectedTimestamp));
        if (start) EXPECT_EQ(start->time_since_epoch(), std::chrono::seconds(*c.expectedStart));
    }
}

TEST(CrashReportReader, EnumNumbersNoEnumNamesAreKept) {
    // protoc writes only named values, so the system information is written by hand: operating system and
    // architecture -1 (ten-byte varints), version "6.1", timestamp 1. Read as the enum types, such numbers are
    // undefined behaviour (the sanitizer build stops on them); the reader keeps them as numbers.
    Pieces pieces;
    // The text form then has no system information, so the hand-built message is the report's only
    // system_info.
    pieces.system = "";
    std::vector<uint8_t> data = protocEncode(pieces.text());
    const std::vector<uint8_t> minusOne = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
    // Each field is a key byte followed by its value in protobuf wire form: a varint for the
    // numbers, or a length byte and the bytes for the version string.
    std::vector<uint8_t> system = {0x08};
    system.insert(system.end(), minusOne.begin(), minusOne.end());
    system.insert(system.end(), {0x12, 3, '6', '.', '1', 0x18});
    system.insert(system.end(), minusOne.begin(), minusOne.end());
    system.insert(system.end(), {0x20, 0x01});
    // The message goes after the other fields as a length-delimited field with a one-byte length.
    // One byte is enough because the message is 29 bytes long, and a protobuf reader takes fields
    // in any order.
    data.insert(data.end(), {0x0a, static_cast<uint8_t>(system.size())});
    data.insert(data.end(), system.begin(), system.end());
    fm::Error error;
    auto report = read(data, &error);
    ASSERT_TRUE(report) << error.description;
    EXPECT_EQ(report->systemInfo()->operatingSystem, -1);
    EXPECT_EQ(report->systemInfo()->architecture, -1);
    // The machine piece is still present, so the processor comes from it and not from the
    // out-of-range architecture.
    EXPECT_EQ(report->systemInfo()->processorInfo, report->machineInfo()->processorInfo);
}

TEST(CrashReportReader, MachExceptionCodesUpTo255) {
    Pieces pieces;
    // Exactly 255 codes, the most the reader accepts. codes[254] is 254 because machCodes writes
    // each code's own index.
    pieces.signal = machCodes(255);
    auto report = read(protocEncode(pieces.text()), nullptr);
    ASSERT_TRUE(report);
    ASSERT_TRUE(report->machExceptionInfo());
    EXPECT_EQ(report->machExceptionInfo()->codes.size(), 255u);
    EXPECT_EQ(report->machExceptionInfo()->codes[254], 254u);
}

TEST(CrashReportReader, ExceptionFramesAndCustomData) {
    Pieces pieces;
    // The exception has an empty reason and two frames, and custom data is added next to the
    // report information.
    pieces.extra += " exception { name: \"E\" reason: \"\" frames { pc: 1 } frames { pc: 2 } } custom_data: \"abc\"";
    auto report = read(protocEncode(pieces.text()), nullptr);
    ASSERT_TRUE(report);
    // An empty reason reads as an empty string, not as absent.
    EXPECT_EQ(report->exceptionInfo()->exceptionReason, "");
    EXPECT_EQ(report->exceptionInfo()->stackFrames->size(), 2u);
    EXPECT_EQ(std::string(report->customData()->begin(), report->customData()->end()), "abc");

    // Replacing the extra piece drops report_info and the custom data, and leaves an exception
    // without frames.
    pieces.extra = "exception { name: \"E\" reason: \"why\" }";
    report = read(protocEncode(pieces.text()), nullptr);
    ASSERT_TRUE(report);
    // With no frames in the message the optional stackFrames is empty, and with no report_info
    // there is no report UUID.
    EXPECT_FALSE(report->exceptionInfo()->stackFrames);
    EXPECT_FALSE(report->uuidRef());
}

// One expected failure: a label for messages, a function that builds the bytes only when the loop
// reaches the case, and the exact description the reader must give.
struct ErrorCase {
    const char* label;
    std::function<std::vector<uint8_t>()> data;
    std::string message;
};

// Applies one change to a fresh set of valid pieces and encodes the result, so each error case
// differs from a readable report by just that change.
std::vector<uint8_t> withPieces(const std::function<void(Pieces&)>& change) {
    Pieces pieces;
    change(pieces);
    return protocEncode(pieces.text());
}

TEST(CrashReportReader, EachErrorText) {
    // The header-only case is the 8-byte header, "fmcrash" and version 1, with nothing after it.
    // The garbage case puts three 0xFF bytes after the same header and fails with the same text as
    // a missing field.
    const std::vector<ErrorCase> cases = {
        {"header only", [] { return std::vector<uint8_t>{'f', 'm', 'c', 'r', 'a', 's', 'h', 1}; },
         "Could not decode truncated crash log"},
        {"bad magic",
         [] {
             auto data = protocEncode(Pieces().text());
             // Changes the first byte of the header's magic.
             data[0] = 'F';
             return data;
         },
         "Could not decode invalid crash log header"},
        {"version 2", [] { return protocEncode(Pieces().text(), 2); },
         "Could not decode unsupported crash report version: 2"},
        {"missing required field", [] { return withPieces([](Pieces& p) { p.signal = ""; }); },
         "An unknown error occured decoding the crash report"},
        {"garbage", [] { return std::vector<uint8_t>{'f', 'm', 'c', 'r', 'a', 's', 'h', 1, 0xFF, 0xFF, 0xFF}; },
         "An unknown error occured decoding the crash report"},
        {"short uuid",
         [] { return withPieces([](Pieces& p) { p.extra = "report_info { user_requested: true uuid: \"0123\" }"; }); },
         "Report UUID value is not a standard 16 bytes"},
        {"unknown architecture",
         [] {
             // The machine piece is emptied as well, so the unknown architecture is the only
             // processor information left.
             return withPieces([](Pieces& p) {
                 p.system = "system_info { os_version: \"6.1\" architecture: ARCHITECTURE_UNKNOWN timestamp: 1 }";
                 p.machine = "";
             });
         },
         "Crash report has an unknown architecture"},
        {"256 codes", [] { return withPieces([](Pieces& p) { p.signal = machCodes(256); }); },
         "Crash report includes too many Mach Exception codes"},
        {"no threads", [] { return withPieces([](Pieces& p) { p.threads = ""; }); },
         "Crash report is missing thread state information"},
        {"no images", [] { return withPieces([](Pieces& p) { p.images = ""; }); },
         "Crash report is missing binary image information"},
    };
    // Every case must fail with the reporter's error domain and code 2, so only the description
    // tells the cases apart.
    for (const ErrorCase& c : cases) {
        fm::Error error;
        EXPECT_FALSE(read(c.data(), &error)) << c.label;
        EXPECT_EQ(error.domain, FMCrashReporterErrorDomain) << c.label;
        EXPECT_EQ(error.code, 2) << c.label;
        EXPECT_EQ(error.description, c.message) << c.label;
    }
}

}  // namespace
