// The log: standard error until a program names a log file, then that file, each line after its time and process.
// Naming the file lasts for the process, so each case does it in a child (EXPECT_EXIT) and reads the file after.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "platform/foundation/Files.h"
#include "platform/foundation/Log.h"

namespace fm {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Reads the whole file; a missing or unreadable file gives an empty string, so a check on its text
// fails instead of crashing.
std::string contents(const std::string& path) {
    auto data = files::readFile(path);
    return data ? std::string(data->begin(), data->end()) : std::string();
}

// Returns only the permission bits, or 0 when stat fails, so a path that does not exist never
// matches 0600 or 0700.
mode_t modeOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

// Each test gets a fresh temporary folder, removed afterwards.
class LogFile : public ::testing::Test {
protected:
    void SetUp() override { folder = files::createUniqueTemporaryDirectory(); }
    void TearDown() override { files::removeItem(folder); }
    std::string folder;
};

TEST_F(LogFile, TakesEveryLineAfterItIsNamedWithTheTimeAndTheProcess) {
    const std::string path = folder + "/state/fablemark/fablemark.log";
    // The line logged before logToFile goes to the child's standard error, which the third
    // argument checks; the later lines must not show there. Exit code 2 marks a failed logToFile
    // and fails the exit-code check.
    EXPECT_EXIT(
        {
            logLine("before the file");
            if (!logToFile(path)) std::_Exit(2);
            logLine("first");
            logLine("second");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        AllOf(HasSubstr("before the file"), Not(HasSubstr("first")), Not(HasSubstr("second"))));
    const std::string text = contents(path);
    // Each line is a date, a time with milliseconds, the process id in brackets and the message;
    // capture group 1 is the id.
    const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[(\d+)\] (first|second)\n)");
    auto begin = std::sregex_iterator(text.begin(), text.end(), line);
    EXPECT_EQ(std::distance(begin, std::sregex_iterator()), 2) << text;
    EXPECT_EQ(text.find("before"), std::string::npos) << text;
    // The id comes from the child that EXPECT_EXIT runs, so it differs from this process's id.
    EXPECT_NE(begin->str(1), std::to_string(getpid())) << "the child wrote it";
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(folder + "/state/fablemark"), 0700u);
}

TEST_F(LogFile, AGrownFileIsMovedAsideAndAnUnusablePathKeepsStandardError) {
    const std::string path = folder + "/fablemark.log";
    // 4 << 20 is 4194304, so the file holds 4194305 bytes.
    ASSERT_TRUE(files::writeFile(path, std::string((4 << 20) + 1, 'o'), true));
    EXPECT_EXIT(
        {
            if (!logToFile(path)) std::_Exit(2);
            logLine("new");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), Not(HasSubstr("new")));
    EXPECT_EQ(contents(path + ".1").size(), size_t(4 << 20) + 1);
    EXPECT_THAT(contents(path), AllOf(HasSubstr("] new\n"), Not(HasSubstr("o"))));

    // The ".1" file exists as a regular file, so no folder can be made under it and logToFile must
    // fail.
    EXPECT_EXIT(
        {
            if (logToFile(path + ".1/not-a-folder/fablemark.log")) std::_Exit(2);
            logLine("still on standard error");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), HasSubstr("still on standard error"));
}

}  // namespace
}  // namespace fm
