#pragma once
// Media fixtures made at test time with the ffmpeg command-line tools (lavfi test sources), and ffprobe as
// the peer that reports what a file holds. Header-only so that any test folder can use it.
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace fm::testing {

// Runs a program (looked up on PATH) with arguments; returns its exit status (-1 when it could not be started or was
// ended by a signal) and fills `out` with stdout (and stderr with `errorsToo`).
inline int runProgram(const std::vector<std::string>& argv, std::string* out = nullptr, bool errorsToo = false) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    if (errorsToo) posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipefd[0]);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipefd[1]);
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(pipefd[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buf, size_t(n));
    }
    ::close(pipefd[0]);
    if (rc != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (out) *out = std::move(data);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A scratch folder of this test process, made once and removed with its contents at exit.
inline const std::string& mediaFixtureDir() {
    static std::string dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/fm-media-scratch-XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        const char* made = ::mkdtemp(buf.data());
        if (!made) return std::string("/tmp");
        static const std::string* removeAtExit = new std::string(made);  // outlives the static below
        std::atexit([] {
            ::nftw(
                removeAtExit->c_str(),
                [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }, 16,
                FTW_DEPTH | FTW_PHYS);
        });
        return std::string(made);
    }();
    return dir;
}

// Fixtures are kept between test processes (ctest runs every test case in a process of its own) in a
// per-user folder, keyed by the name and the ffmpeg arguments. Falls back to the scratch folder when the
// shared one is not a private folder of ours.
inline const std::string& mediaFixtureCacheDir() {
    static std::string dir = [] {
        const char* tmp = std::getenv("FABLEMARK_TEST_SHARED_TMPDIR");
        if (!tmp || !*tmp) tmp = std::getenv("TMPDIR");
        std::string d = std::string(tmp && *tmp ? tmp : "/tmp") + "/fm-media-fixtures-" + std::to_string(::getuid());
        ::mkdir(d.c_str(), 0700);
        struct stat st {};
        if (::lstat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
            return mediaFixtureDir();
        return d;
    }();
    return dir;
}

// Makes `name` with `ffmpeg -y <args> <path>` (once) and returns its path; empty when ffmpeg failed.
inline std::string makeMediaFixture(const std::string& name, const std::vector<std::string>& args) {
    static std::recursive_mutex mutex;
    static std::map<std::string, std::string> made;
    std::lock_guard<std::recursive_mutex> lock(mutex);
    std::string key = name;
    for (const auto& a : args) key += '\x1f' + a;
    auto it = made.find(key);
    if (it != made.end()) return it->second;
    char tag[32];
    std::snprintf(tag, sizeof tag, "%016zx", std::hash<std::string>()(key));
    std::string path = mediaFixtureCacheDir() + "/" + tag + "-" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) return made[key] = path;
    // Written under a temporary name (same extension, so ffmpeg picks the same format) and renamed, so that a
    // concurrent or interrupted run never leaves half a file under the final name.
    std::string partial = mediaFixtureCacheDir() + "/partial-" + std::to_string(::getpid()) + "-" + tag + "-" + name;
    // A fixture that cannot be made within two minutes counts as failed rather than hanging the test.
    std::vector<std::string> argv = {"timeout",   "120",   "ffmpeg",   "-hide_banner",
                                     "-loglevel", "error", "-nostdin", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(partial);
    std::string result;
    if (runProgram(argv) == 0 && ::rename(partial.c_str(), path.c_str()) == 0) result = path;
    ::unlink(partial.c_str());
    made[key] = result;
    return result;
}

// Common fixtures.
// 64 x 48 test pattern, 30 fps, 1 s, H.264 in MP4, with or without a 440 Hz AAC track.
inline std::string videoFixture(bool withAudio, const std::string& name = {}) {
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=30:duration=1"};
    if (withAudio) {
        args.insert(args.end(),
                    {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1", "-c:a", "aac"});
    }
    args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "10"});
    return makeMediaFixture(name.empty() ? (withAudio ? "av.mp4" : "v.mp4") : name, args);
}
// A 1.5 s sine tone in the container given by the name's extension.
inline std::string audioFixture(const std::string& name, std::vector<std::string> codec = {}) {
    std::vector<std::string> args = {"-f", "lavfi", "-i", "sine=frequency=330:sample_rate=44100", "-t", "1.5"};
    args.insert(args.end(), codec.begin(), codec.end());
    return makeMediaFixture(name, args);
}
// The test pattern video with a display matrix that rotates it by `degrees` (ffmpeg's "rotate" tag, written
// into the track header on a stream copy); lossless 4:4:4 so that pixels can be compared exactly.
inline std::string rotatedVideoFixture(int degrees) {
    std::string base = makeMediaFixture("rot-base.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=30", "-t", "0.5",
                                                         "-c:v", "libx264", "-pix_fmt", "yuv444p", "-qp", "0"});
    if (base.empty()) return {};
    return makeMediaFixture("rot" + std::to_string(degrees) + ".mp4",
                            {"-i", base, "-c", "copy", "-metadata:s:v:0", "rotate=" + std::to_string(degrees)});
}
// A `seconds` long clip at `fps` whose frame n is the colour (4n, 128, 255 - 4n), lossless 4:4:4 H.264 with a
// keyframe every 10 frames, with a 440 Hz AAC tone as long when asked, and its timestamps starting `offset` seconds
// after 0 (as a cut made by stream copy or a capture has them).
inline std::string numberedClip(double seconds = 2, int fps = 30, const std::string& size = "32x32", bool sound = false,
                                double offset = 0, const std::string& name = "numbered.mp4") {
    char source[256];
    std::snprintf(source, sizeof source, "color=c=black:s=%s:r=%d:d=%g,format=gbrp,geq=r='4*N':g='128':b='255-4*N'",
                  size.c_str(), fps, seconds);
    std::vector<std::string> args = {"-f", "lavfi", "-i", source};
    if (sound) {
        char tone[128];
        std::snprintf(tone, sizeof tone, "sine=frequency=440:sample_rate=44100:duration=%g", seconds);
        args.insert(args.end(), {"-f", "lavfi", "-i", tone, "-c:a", "aac"});
    }
    args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv444p", "-qp", "0", "-g", "10", "-bf", "2"});
    if (offset != 0) args.insert(args.end(), {"-output_ts_offset", std::to_string(offset)});
    return makeMediaFixture(name, args);
}
// The frame number a (red, blue) pair of numberedClip names.
inline int frameNumberOf(int red, int blue) { return int(std::lround((red + (255 - blue)) / 8.0)); }

// One still image of the test pattern (format from the name's extension; extra output options appended).
inline std::string stillFixture(const std::string& name, const std::string& size = "64x48",
                                std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=1", "-frames:v", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return makeMediaFixture(name, args);
}

// ffprobe's JSON report (-show_format -show_streams) of a file.
inline nlohmann::json ffprobe(const std::string& path) {
    std::string out;
    int rc = runProgram({"ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams", path},
                        &out);
    if (rc != 0) return nullptr;
    return nlohmann::json::parse(out, nullptr, false);
}

// What ffmpeg itself decodes: one frame as straight RGBA bytes (after `filters`, e.g. "select=eq(n\,15)").
// ffmpeg applies a file's display rotation on its own.
inline std::vector<uint8_t> ffmpegDecodeRGBA(const std::string& path, const std::string& filters = {}) {
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", path};
    if (!filters.empty()) argv.insert(argv.end(), {"-vf", filters});
    argv.insert(argv.end(), {"-frames:v", "1", "-pix_fmt", "rgba", "-f", "rawvideo", "-"});
    std::string out;
    if (runProgram(argv, &out) != 0) return {};
    return std::vector<uint8_t>(out.begin(), out.end());
}

// Runs a python3 script (given as text) with arguments; returns its exit status and fills `out` with stdout.
inline int runPython(const std::string& script, const std::vector<std::string>& args, std::string* out = nullptr) {
    static int counter = 0;
    std::string path = mediaFixtureDir() + "/script-" + std::to_string(++counter) + ".py";
    {
        std::ofstream f(path, std::ios::trunc);
        f << script;
    }
    std::vector<std::string> argv = {"python3", path};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, out);
}

inline std::vector<uint8_t> readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
inline bool writeFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

// Largest absolute difference between two byte buffers of equal size (256 when the sizes differ).
inline int maxByteDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size()) return 256;
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

}  // namespace fm::testing
