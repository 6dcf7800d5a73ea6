#pragma once
// Test helpers: protoc as an independent reader and writer of reports (decodes a report to text form, encodes text
// form into a report with the 8-byte header), and idle threads for reports of many threads.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Files.h"
#include "support/shell_quote.h"

inline std::string runProtoc(const std::string& mode, const std::string& input, bool* ok = nullptr) {
    std::string dir = fm::files::createUniqueTemporaryDirectory();
    std::string in = dir + "/in", out = dir + "/out";
    fm::files::writeFile(in, input, false);
    std::string command = "protoc " + mode +
                          "=fmcrash.CrashReport --proto_path=" + fm::testing::shellQuoted(CRASH_PROTO_DIR) +
                          " crash_report.proto < " + fm::testing::shellQuoted(in) + " > " +
                          fm::testing::shellQuoted(out) + " 2>/dev/null";
    int status = system(command.c_str());
    if (ok) *ok = status == 0;
    std::string result = fm::files::readTextFile(out).value_or("");
    fm::files::removeItem(dir);
    return result;
}

// Text form of a report's message; empty when protoc refuses it.
inline std::string protocDecode(const std::vector<uint8_t>& report) {
    if (report.size() < 8) return {};
    bool ok = false;
    std::string text = runProtoc("--decode", std::string(report.begin() + 8, report.end()), &ok);
    return ok ? text : std::string();
}

// A report from text form: the header ("fmcrash", version) and the encoded message.
inline std::vector<uint8_t> protocEncode(const std::string& text, uint8_t version = 1) {
    std::string bytes = "fmcrash" + std::string(1, static_cast<char>(version)) + runProtoc("--encode", text);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Threads blocked in read() until the object ends.
class IdleThreads {
public:
    explicit IdleThreads(int count) {
        if (pipe(block_) != 0) return;
        for (int i = 0; i < count; i++)
            threads_.emplace_back([this] {
                started_.fetch_add(1);
                char byte;
                (void)!read(block_[0], &byte, 1);
            });
        while (started_.load() < count) std::this_thread::yield();
    }
    ~IdleThreads() {
        close(block_[1]);
        for (auto& t : threads_) t.join();
        close(block_[0]);
    }

private:
    int block_[2] = {-1, -1};
    std::atomic<int> started_{0};
    std::vector<std::thread> threads_;
};
