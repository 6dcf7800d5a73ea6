// The large document (50 screens, 10,000 layers, 7 pictures; large_document.h) opened into a painted document
// window (offscreen): the whole road from the file to the window's first paint, beside the same run's bare read of
// the file and its conversion into the runtime document, so that what the window adds (canvas mirrors, layer list,
// inspector, preview) shows as the difference.
//
// The launch: the program itself (build/src/app/fablemark) started on a private X server (Xvfb), from exec until
// it reports that its document window and the window's preview have painted and then show their pictures (every
// picture the canvas shows in its view and every picture of the preview's frame drawn; FirstPaintReport.h), with the
// large document and with a new one; their difference is what the document adds to a launch. Beside them the peer:
// the exported viewer (build/src/viewer/fablemark-viewer, Qt and EGL like the program) launched with the viewer binary
// of a new document until its window has painted the prototype's first frame, alone and in pairs with the new
// document's launch (BM_LaunchUntilPicturesShowEmptyAgainstViewer: the ratio of both under the same load). Each
// launch is timed on the wall clock until the pictures show; "paint_ms" is the time until the first paint, "cpu_s"
// the CPU time the program had used by the pictures' showing, "main_cpu_s" its main thread's. Run the benchmark under
// `taskset -c <cpu>` for the one-core figures: the launched programs inherit the affinity.
//
// `bench_document_window --save_document=<path>` writes the large document and ends (to launch the program with it).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QImageReader>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "alternating_peer.h"
#include "canvas/FMCanvasEditorView.h"
#include "document/FMDocument.h"
#include "editing/FMEditController.h"
#include "export/ViewerBinary.h"
#include "large_document.h"
#include "photo_like.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/UninitialisedBytes.h"
#include "platform/graphics/PictureCache.h"
#include "platform/graphics/Png.h"
#include "preview/FMPlaybackView.h"
#include "shell/DocumentController.h"
#include "shell/FMWindowController.h"
#include "shell/FirstPaintReport.h"
#include "shell/ResponderWindow.h"
#include "window_bench_main.h"

namespace {

using namespace fm;

// The folder of the large document, removed when the program ends.
std::string& documentFolder() {
    static std::string folder;
    return folder;
}

const std::string& documentPath() {
    static std::string path = [] {
        registerModelArchiveClasses();
        FMDocument document;
        document.setPrototype(bench::makeLargeDocumentWithPictures());
        documentFolder() = files::createUniqueTemporaryDirectory();
        std::string p = files::appendingPathComponent(documentFolder(), "Large.fmd");
        Error error;
        if (!document.writeToURL(p, kFablemarkDocumentType, &error)) std::abort();
        return p;
    }();
    return path;
}

void BM_ReadDocument(benchmark::State& state) {
    const std::string& path = documentPath();
    for (auto _ : state) {
        FMDocument document;
        Error error;
        benchmark::DoNotOptimize(document.readFromURL(path, kFablemarkDocumentType, &error));
    }
}

// The document read and converted into the runtime document.
void readAndConvert(const std::string& path) {
    FMDocument document;
    Error error;
    document.readFromURL(path, kFablemarkDocumentType, &error);
    benchmark::DoNotOptimize(document.regeneratedDocument());
}

void BM_ReadAndConvertDocument(benchmark::State& state) {
    const std::string& path = documentPath();
    for (auto _ : state) readAndConvert(path);
}

using bench::median;
using bench::threadCpuSeconds;

// CPU seconds this process (every thread) has used so far.
double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// Peak resident memory counted again from now on (Linux's clear_refs).
void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A field of a process's status in MB ("VmHWM:"), or 0.
double statusMB(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::strlen(field))) / 1024;
    return 0;
}

// The document at `path` opened into a window of `documents` until its first paint; false when the window was not
// painted.
bool openAndPaint(DocumentController& documents, const std::string& path) {
    std::string error;
    if (!documents.openDocumentAtPath(path, &error)) std::abort();
    QApplication::processEvents();
    // The pixels the first paint left in the window's backing store; QWidget::grab() would paint the whole
    // window a second time to read it.
    QWidget* window = documents.frontWindowController()->window();
    const QPixmap painted = window->screen()->grabWindow(window->winId());
    benchmark::DoNotOptimize(painted.cacheKey());
    return painted.size() == window->size() * window->devicePixelRatio();
}

void closeWindows(DocumentController& documents) {
    documents.closeAllWindows();
    QApplication::processEvents();
}

DocumentController::Options withoutPreviewClock() {
    DocumentController::Options options;
    options.startPreviewClock = false;
    return options;
}

// The document at `path` opened into a window until its first paint (the pictures' decoded pixels dropped before
// each opening); "peak_mb": this process's peak resident memory meanwhile.
void openToPaintedWindow(benchmark::State& state, const std::string& path) {
    double peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        picture_cache::clear();
        resetPeakMemory();
        state.ResumeTiming();
        DocumentController documents(withoutPreviewClock());
        if (!openAndPaint(documents, path)) {
            state.SkipWithError("the window was not painted");
            break;
        }
        state.PauseTiming();
        peak = std::max(peak, statusMB(::getpid(), "VmHWM:"));
        closeWindows(documents);
        state.ResumeTiming();
    }
    state.counters["peak_mb"] = peak;
}

void BM_OpenToPaintedWindow(benchmark::State& state) { openToPaintedWindow(state, documentPath()); }

// ---- the launch ----

extern "C" char** environ;

// The program's own launch on a private X server: Xvfb names the display it took (-displayfd), so parallel runs
// never race for one. The server lives as long as the benchmark program.
class PrivateDisplay {
public:
    static PrivateDisplay& shared() {
        static PrivateDisplay display;
        return display;
    }
    const std::string& name() const { return name_; }
    ~PrivateDisplay() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

private:
    PrivateDisplay() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const char* argv[] = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1920x1080x24", nullptr};
        if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string number;
        char c;
        while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) name_ = ":" + number;
    }
    pid_t pid_ = -1;
    std::string name_;
};

// The private folders of the launched program (settings, data, caches, runtime), kept over one benchmark's runs.
struct LaunchHome {
    std::string root = files::createUniqueTemporaryDirectory();
    std::vector<std::string> environment;
    explicit LaunchHome(const std::string& display) {
        for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "HOME"}) {
            std::string folder = root + "/" + name;
            ::mkdir(folder.c_str(), 0700);
            environment.push_back(std::string(name) + "=" + folder);
        }
        environment.push_back("DISPLAY=" + display);
        environment.push_back("QT_QPA_PLATFORM=xcb");
        environment.push_back("SDL_AUDIODRIVER=dummy");
        environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + root + "/no-bus");
        environment.push_back(std::string(kFirstPaintFileDescriptorVariable) + "=3");
        for (const char* name : {"PATH", "LANG", "LC_ALL"})
            if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
    }
    ~LaunchHome() { files::removeItem(root); }
};

// CPU seconds a process (all its threads, ended ones too), or one of its threads, has used so far, to the
// nanosecond: the process's CPU clock, a thread's scheduler statistics (/proc/<pid>/stat counts in clock ticks, 10 ms,
// as much as a large document adds to a launch at a time). 0 when it cannot be read.
double cpuSecondsOf(pid_t pid, pid_t thread = 0) {
    if (thread) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread) + "/schedstat");
        double nanoseconds = 0;
        return stat >> nanoseconds ? nanoseconds * 1e-9 : 0;
    }
    clockid_t clock{};
    timespec t{};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &t) != 0) return 0;
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct Launch {
    double seconds = 0;         // exec until the program reported its pictures shown
    double paintSeconds = 0;    // exec until its first paint
    double cpuSeconds = 0;      // the program's CPU time by its pictures' showing
    double mainCpuSeconds = 0;  // its main thread's
    std::string failure;
    double peakMB = 0;  // the program's peak resident memory by then
};

// Starts the program with `arguments`, waits until it reports its first paint and then its pictures shown
// (FirstPaintReport.h), then ends it (SIGTERM: it saves nothing it did not change) and waits for it to go.
Launch launchUntilPicturesShow(const LaunchHome& home, const char* program, const std::vector<std::string>& arguments) {
    Launch launch;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {0, 0, 0, 0, "no pipe"};
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args, env;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> environment = home.environment;
    for (auto& e : environment) env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const auto start = std::chrono::steady_clock::now();
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        return {0, 0, 0, 0, "the program could not be started"};
    }
    std::string report;
    auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    for (char chunk[32]; report.find("pictures\n") == std::string::npos;) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 300'000) != 1) break;
        const ssize_t got = ::read(fds[0], chunk, sizeof chunk);
        if (got <= 0) break;
        report.append(chunk, size_t(got));
        if (launch.paintSeconds == 0 && report.find("painted\n") != std::string::npos) launch.paintSeconds = since();
    }
    launch.seconds = since();
    launch.cpuSeconds = cpuSecondsOf(pid);
    launch.mainCpuSeconds = cpuSecondsOf(pid, pid);
    launch.peakMB = statusMB(pid, "VmHWM:");
    ::close(fds[0]);
    const bool answered = report == "painted\npictures\n";
    if (!answered) launch.failure = "the program reported no first paint and pictures shown";
    ::kill(pid, answered ? SIGTERM : SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return launch;
}

void runLaunches(benchmark::State& state, const std::vector<std::string>& arguments,
                 const char* program = FABLEMARK_APP_PATH) {
    const std::string& display = PrivateDisplay::shared().name();
    if (display.empty()) {
        state.SkipWithError("Xvfb could not be started");
        return;
    }
    LaunchHome home(display);
    // One launch first, so that each timed one finds what a user's next launch finds (settings, font and shader
    // caches) rather than a first run.
    launchUntilPicturesShow(home, program, arguments);
    double cpu = 0, mainCpu = 0, peak = 0, paint = 0;
    for (auto _ : state) {
        const Launch launch = launchUntilPicturesShow(home, program, arguments);
        if (!launch.failure.empty()) {
            state.SkipWithError(launch.failure.c_str());
            break;
        }
        state.SetIterationTime(launch.seconds);
        paint += launch.paintSeconds * 1000;
        cpu += launch.cpuSeconds;
        mainCpu += launch.mainCpuSeconds;
        peak = std::max(peak, launch.peakMB);
    }
    state.counters["paint_ms"] = benchmark::Counter(paint, benchmark::Counter::kAvgIterations);
    state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
    state.counters["main_cpu_s"] = benchmark::Counter(mainCpu, benchmark::Counter::kAvgIterations);
    state.counters["peak_mb"] = peak;
}

void BM_LaunchUntilPicturesShow(benchmark::State& state) { runLaunches(state, {documentPath()}); }

void BM_LaunchUntilPicturesShowEmpty(benchmark::State& state) { runLaunches(state, {}); }

// ---- Against read and convert, under the same load ----
// The opening into a painted window, and what the large document adds to a launch (the launch with it less the
// launch of a new document), each beside read and convert of the same document in the same iteration, one after the
// other (the order rotates), so that both meet the same load: the time is the opening's (the launch with the
// document's), "read_convert_ms" the median read and convert, "ratio" the median opening (or the difference of the
// launches' medians) over it; "cpu_ratio" the same of process CPU time (every thread; the launched program's by its
// pictures' showing). Each step starts once the background work of the one before (pictures decoded for a window) is
// done.

// Waits, serving the main queue, until no other thread of this process has used the processor for 50 ms (at most
// five seconds).
void waitUntilQuiet() {
    using Clock = std::chrono::steady_clock;
    auto others = [] { return processCpuSeconds() - threadCpuSeconds(); };
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    auto quietSince = Clock::now();
    double last = others();
    while (Clock::now() < deadline) {
        QApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const double now = others();
        if (now - last > 0.001) {
            quietSince = Clock::now();
            last = now;
        } else if (Clock::now() - quietSince >= std::chrono::milliseconds(50)) {
            return;
        }
    }
}

struct Measured {
    double seconds, cpuSeconds;
};

// One timed step: wall clock and process CPU time.
template <typename Step>
Measured measured(Step&& step) {
    waitUntilQuiet();
    const double cpu = processCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    step();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), processCpuSeconds() - cpu};
}

// Median wall clock and CPU time of some steps.
Measured medianOf(const std::vector<Measured>& steps) {
    std::vector<double> seconds, cpu;
    for (const Measured& m : steps) seconds.push_back(m.seconds), cpu.push_back(m.cpuSeconds);
    return {median(seconds), median(cpu)};
}

void reportAgainstReadAndConvert(benchmark::State& state, Measured added, const std::vector<Measured>& readConvert) {
    const Measured rc = medianOf(readConvert);
    state.counters["read_convert_ms"] = rc.seconds * 1000;
    state.counters["read_convert_cpu_ms"] = rc.cpuSeconds * 1000;
    state.counters["ratio"] = added.seconds / rc.seconds;
    state.counters["cpu_ratio"] = added.cpuSeconds / rc.cpuSeconds;
}

void BM_OpenToPaintedWindowAgainstReadAndConvert(benchmark::State& state) {
    const std::string& path = documentPath();
    std::vector<Measured> opened, readConvert;
    size_t turn = 0;
    for (auto _ : state) {
        for (int step = 0; step < 2; ++step) {
            if ((step + turn) % 2) {
                readConvert.push_back(measured([&] { readAndConvert(path); }));
                continue;
            }
            picture_cache::clear();
            std::unique_ptr<DocumentController> documents;
            bool painted = false;
            opened.push_back(measured([&] {
                documents = std::make_unique<DocumentController>(withoutPreviewClock());
                painted = openAndPaint(*documents, path);
            }));
            closeWindows(*documents);
            if (!painted) state.SkipWithError("the window was not painted");
            state.SetIterationTime(opened.back().seconds);
        }
        ++turn;
    }
    const Measured open = medianOf(opened);
    state.counters["cpu_ms"] = open.cpuSeconds * 1000;
    reportAgainstReadAndConvert(state, open, readConvert);
}

void BM_LaunchUntilPicturesShowAgainstReadAndConvert(benchmark::State& state) {
    const std::string& display = PrivateDisplay::shared().name();
    if (display.empty()) {
        state.SkipWithError("Xvfb could not be started");
        return;
    }
    LaunchHome home(display);
    const std::vector<std::string> withDocument = {documentPath()};
    launchUntilPicturesShow(home, FABLEMARK_APP_PATH, withDocument);
    launchUntilPicturesShow(home, FABLEMARK_APP_PATH, {});
    std::vector<Measured> launched, empty, readConvert;
    size_t turn = 0;
    for (auto _ : state) {
        for (int step = 0; step < 3; ++step) {
            const int which = int((step + turn) % 3);
            if (which == 2) {
                readConvert.push_back(measured([&] { readAndConvert(documentPath()); }));
                continue;
            }
            waitUntilQuiet();
            const Launch launch = launchUntilPicturesShow(home, FABLEMARK_APP_PATH,
                                                          which == 0 ? withDocument : std::vector<std::string>{});
            if (!launch.failure.empty()) {
                state.SkipWithError(launch.failure.c_str());
                return;
            }
            (which == 0 ? launched : empty).push_back({launch.seconds, launch.cpuSeconds});
            if (which == 0) state.SetIterationTime(launch.seconds);
        }
        ++turn;
    }
    const Measured document = medianOf(launched), none = medianOf(empty);
    state.counters["empty_ms"] = none.seconds * 1000;
    state.counters["added_ms"] = (document.seconds - none.seconds) * 1000;
    state.counters["added_cpu_ms"] = (document.cpuSeconds - none.cpuSeconds) * 1000;
    reportAgainstReadAndConvert(state, {document.seconds - none.seconds, document.cpuSeconds - none.cpuSeconds},
                                readConvert);
}

// The folder of the viewer binary, removed when the program ends.
std::string& viewerBinaryFolder() {
    static std::string folder;
    return folder;
}

// The viewer binary of a new document (one empty artboard).
const std::string& newDocumentViewerBinaryPath() {
    static std::string path = [] {
        Error error;
        auto document = FMDocument::initWithType(kFablemarkDocumentType, &error);
        if (!document) std::abort();
        viewerBinaryFolder() = files::createUniqueTemporaryDirectory();
        std::string p = files::appendingPathComponent(viewerBinaryFolder(), "New.fablemark");
        if (!exportBinaryV2(*document, p, nullptr, {}, &error)) std::abort();
        return p;
    }();
    return path;
}

void BM_ViewerLaunchUntilPicturesShow(benchmark::State& state) {
    runLaunches(state, {newDocumentViewerBinaryPath()}, FABLEMARK_VIEWER_PATH);
}

// The new document's launch and the viewer's, one after the other in each iteration (which goes first alternates),
// so that both meet the same load: the time is the program's; "viewer_ms" is the viewer's median and "ratio" the
// program's median over the viewer's (a median: one launch that met a burst of load elsewhere moves neither).
void BM_LaunchUntilPicturesShowEmptyAgainstViewer(benchmark::State& state) {
    const std::string& display = PrivateDisplay::shared().name();
    if (display.empty()) {
        state.SkipWithError("Xvfb could not be started");
        return;
    }
    LaunchHome home(display);
    const std::vector<std::string> viewerArguments = {newDocumentViewerBinaryPath()};
    launchUntilPicturesShow(home, FABLEMARK_APP_PATH, {});
    launchUntilPicturesShow(home, FABLEMARK_VIEWER_PATH, viewerArguments);
    std::vector<double> program, viewer;
    bool programFirst = true;
    for (auto _ : state) {
        Launch ours, peer;
        if (programFirst) ours = launchUntilPicturesShow(home, FABLEMARK_APP_PATH, {});
        peer = launchUntilPicturesShow(home, FABLEMARK_VIEWER_PATH, viewerArguments);
        if (!programFirst) ours = launchUntilPicturesShow(home, FABLEMARK_APP_PATH, {});
        programFirst = !programFirst;
        if (!ours.failure.empty() || !peer.failure.empty()) {
            state.SkipWithError((ours.failure + peer.failure).c_str());
            break;
        }
        state.SetIterationTime(ours.seconds);
        program.push_back(ours.seconds);
        viewer.push_back(peer.seconds);
    }
    if (program.empty()) return;
    state.counters["viewer_ms"] = median(viewer) * 1000;
    state.counters["ratio"] = median(program) / median(viewer);
}

// ---- a prototype of phone screens ----------------------------------------------------------------------------
// 200 screens in rows of 20, each filled by a picture of its own (1125 x 2436 pixels at three pixels a point, a file
// "...@3x.png" each: 2.2 GB of pixels in all, a few hundred kilobytes of PNG): the program launched with it until its
// pictures show, the document opened into a painted window, and the window's canvas zoomed to fit every screen until
// each shows its picture (from the pictures left encoded, the picture cache emptied first). "peak_mb" is the peak
// resident memory (VmHWM) of the launched program, or of this process during the timed work.

// The folder of the screens' document and pictures, removed when the program ends.
std::string& screensDocumentFolder() {
    static std::string folder;
    return folder;
}

const std::string& screensDocumentPath() {
    static std::string path = [] {
        registerModelArchiveClasses();
        const std::string folder = screensDocumentFolder() = files::createUniqueTemporaryDirectory();
        auto root = std::make_shared<FMPrototype>();
        for (int n = 0; n < 200; ++n) {
            Bitmap picture = Bitmap::makeUninitialised(1125, 2436);
            for (int y = 0; y < picture.height; ++y)
                for (int x = 0; x < picture.width; ++x) {
                    uint8_t* p = picture.pixel(x, y);
                    p[0] = p[1] = p[2] = y == n ? 255 : uint8_t(x * 255 / 1124);
                    p[3] = 255;
                }
            const std::string file = folder + "/Screen " + std::to_string(n + 1) + "@3x.png";
            const auto png = encodePNG(picture);
            if (!png || !files::writeFile(
                            file, std::string_view(reinterpret_cast<const char*>(png->data()), png->size()), false))
                std::abort();
            auto screen = std::make_shared<FMScreen>("Screen " + std::to_string(n + 1), CGSize{375, 812});
            screen->setPosition({double(n % 20) * 475, double(n / 20) * 912});
            screen->addSublayer(FMLayer::layerWithImage(FMImage::imageWithURL(file), file));
            root->addScreen(screen);
        }
        FMDocument document;
        document.setPrototype(root);
        std::string p = files::appendingPathComponent(folder, "Screens.fmd");
        Error error;
        if (!document.writeToURL(p, kFablemarkDocumentType, &error)) std::abort();
        picture_cache::clear();
        return p;
    }();
    return path;
}

void BM_LaunchUntilPicturesShowScreensOfPictures(benchmark::State& state) {
    runLaunches(state, {screensDocumentPath()});
}

void BM_OpenScreensOfPicturesToPaintedWindow(benchmark::State& state) {
    openToPaintedWindow(state, screensDocumentPath());
}

void BM_FitAllCanvasFrameOfScreensOfPictures(benchmark::State& state) {
    DocumentController::Options options;
    options.startPreviewClock = false;
    DocumentController documents(options);
    std::string error;
    if (!documents.openDocumentAtPath(screensDocumentPath(), &error)) std::abort();
    QApplication::processEvents();
    FMCanvasEditorView* canvas = documents.frontWindowController()->canvasView();
    const auto screens = documents.frontWindowController()->editor()->prototype()->screens();
    auto everyPictureShows = [&] {
        for (const auto& screen : screens) {
            const auto mirror = canvas->mirrorForPicture(screen->sublayers()[0].get());
            if (!mirror || !mirror->contents() || mirror->mipmapLevelNeedingRender() != -1) return false;
        }
        return true;
    };
    double peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        canvas->setZoomScale(1, {0, 0});
        QApplication::processEvents();
        picture_cache::clear();
        resetPeakMemory();
        state.ResumeTiming();
        canvas->centerAndZoomCanvas();
        while (!everyPictureShows()) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
        canvas->repaint();
        state.PauseTiming();
        peak = std::max(peak, statusMB(::getpid(), "VmHWM:"));
        state.ResumeTiming();
    }
    state.counters["peak_mb"] = peak;
    documents.closeAllWindows();
    QApplication::processEvents();
}

BENCHMARK(BM_ReadDocument)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadAndConvertDocument)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpenToPaintedWindow)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LaunchUntilPicturesShow)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_LaunchUntilPicturesShowEmpty)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_ViewerLaunchUntilPicturesShow)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_OpenToPaintedWindowAgainstReadAndConvert)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(9);
BENCHMARK(BM_LaunchUntilPicturesShowAgainstReadAndConvert)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(9);
BENCHMARK(BM_LaunchUntilPicturesShowEmptyAgainstViewer)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(9);
BENCHMARK(BM_LaunchUntilPicturesShowScreensOfPictures)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_OpenScreensOfPicturesToPaintedWindow)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FitAllCanvasFrameOfScreensOfPictures)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- Select All ------------------------------------------------------------------------------------------------
// Select All in an open window on a flat document of N layers (ten screens of N / 10 layers, each a direct child
// of its screen), from the screens selected (what a first Select All leaves) to every layer selected, then Select
// All once more over them all; timed until the window has repainted (canvas borders, layer list, inspector).
//
// BM_SelectAll times each size on its own; BM_SelectAll40000Against10000 opens both documents in two windows and
// selects all in each, one after the other in every iteration (which goes first alternates), so that both meet the
// same load: its time is the 40,000 layers' wall clock, "ratio" the median of the 40,000 layers' main-thread CPU
// time over the 10,000 layers' (the CPU column's measure), "time_ratio" the same of the wall clock.

const std::string& flatDocumentPath(int layers) {
    static std::map<int, std::string> paths;
    auto found = paths.find(layers);
    if (found != paths.end()) return found->second;
    registerModelArchiveClasses();
    auto root = std::make_shared<FMPrototype>();
    for (int s = 0; s < 10; ++s) {
        auto screen = std::make_shared<FMScreen>("Screen " + std::to_string(s + 1), CGSize{375, 667});
        for (int i = 0; i < layers / 10; ++i)
            screen->addSublayer(
                testing::makeLayer("Layer " + std::to_string(i), {double(i % 300), double(i % 600)}, {30, 20}));
        root->addScreen(screen);
    }
    FMDocument document;
    document.setPrototype(root);
    std::string p = files::appendingPathComponent(files::createUniqueTemporaryDirectory(), "Flat.fmd");
    Error error;
    if (!document.writeToURL(p, kFablemarkDocumentType, &error)) std::abort();
    return paths[layers] = p;
}

// A window on a flat document, opened by `documents`.
class SelectAllWindow {
public:
    SelectAllWindow(DocumentController& documents, int layers) {
        std::string error;
        if (!documents.openDocumentAtPath(flatDocumentPath(layers), &error)) std::abort();
        QApplication::processEvents();
        controller_ = documents.frontWindowController();
        const auto screens = controller_->editor()->prototype()->screens();
        screens_.assign(screens.begin(), screens.end());
    }
    // The screens selected and the window painted (untimed).
    void prepare() {
        controller_->editor()->setSelection(screens_);
        QApplication::processEvents();
        controller_->window()->repaint();
    }
    // What is timed: both Select Alls, each until the window has repainted; answers how many layers the first
    // selected.
    size_t selectAll() {
        controller_->perform("selectAll:");
        QApplication::processEvents();
        controller_->window()->repaint();
        const size_t selected = controller_->editor()->selection().size();
        controller_->perform("selectAll:");
        QApplication::processEvents();
        controller_->window()->repaint();
        return selected;
    }
    void deselect() { controller_->editor()->setSelection({}); }

private:
    std::shared_ptr<FMWindowController> controller_;
    FMLayerList screens_;
};

void BM_SelectAll(benchmark::State& state) {
    const int layers = static_cast<int>(state.range(0));
    DocumentController documents(withoutPreviewClock());
    SelectAllWindow window(documents, layers);
    size_t selected = 0;
    for (auto _ : state) {
        state.PauseTiming();
        window.prepare();
        state.ResumeTiming();
        selected = window.selectAll();
    }
    if (selected != static_cast<size_t>(layers)) state.SkipWithError("not every layer was selected");
    state.counters["selected"] = static_cast<double>(selected);
    window.deselect();
    documents.closeAllWindows();
    QApplication::processEvents();
}
BENCHMARK(BM_SelectAll)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SelectAll40000Against10000(benchmark::State& state) {
    DocumentController documents(withoutPreviewClock());
    SelectAllWindow small(documents, 10000), large(documents, 40000);
    struct Sample {
        double seconds, cpuSeconds;
    };
    auto timed = [](SelectAllWindow& window, size_t expected) {
        window.prepare();
        const double cpu = threadCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        const size_t selected = window.selectAll();
        const Sample sample{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                            threadCpuSeconds() - cpu};
        return selected == expected ? sample : Sample{-1, -1};
    };
    std::vector<double> smallTime, largeTime, smallCpu, largeCpu;
    bool largeFirst = true;
    for (auto _ : state) {
        Sample l{}, s{};
        if (largeFirst) l = timed(large, 40000);
        s = timed(small, 10000);
        if (!largeFirst) l = timed(large, 40000);
        largeFirst = !largeFirst;
        if (l.seconds < 0 || s.seconds < 0) {
            state.SkipWithError("not every layer was selected");
            break;
        }
        state.SetIterationTime(l.seconds);
        largeTime.push_back(l.seconds), largeCpu.push_back(l.cpuSeconds);
        smallTime.push_back(s.seconds), smallCpu.push_back(s.cpuSeconds);
    }
    if (!largeTime.empty()) {
        state.counters["small_ms"] = median(smallTime) * 1000;
        state.counters["small_cpu_ms"] = median(smallCpu) * 1000;
        state.counters["large_cpu_ms"] = median(largeCpu) * 1000;
        state.counters["ratio"] = median(largeCpu) / median(smallCpu);
        state.counters["time_ratio"] = median(largeTime) / median(smallTime);
    }
    small.deselect();
    large.deselect();
    documents.closeAllWindows();
    QApplication::processEvents();
}
BENCHMARK(BM_SelectAll40000Against10000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(9);

// ---- pictures as phones take them ------------------------------------------------------------------------------
// Photo-like pictures (photo_like.h), each distinct.

// Files of photo-like pictures made side by side, one a thread.
std::vector<std::string> writePhotoLikeFiles(const std::string& folder, const std::string& stem, int count, int width,
                                             int height) {
    std::vector<std::string> paths(static_cast<size_t>(count));
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t)
        threads.emplace_back([&] {
            for (int n; (n = next++) < count;) {
                const auto png = bench::photoLikePNG(width, height, uint32_t(n + 1));
                const std::string file = folder + "/" + stem + " " + std::to_string(n + 1) + "@3x.png";
                if (!files::writeFile(file, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()),
                                      false))
                    std::abort();
                paths[size_t(n)] = file;
            }
        });
    for (auto& thread : threads) thread.join();
    return paths;
}

std::string& photosFolder() {
    static std::string folder;
    return folder;
}

// 200 screens in rows of 20, each filled by a photo-like picture of its own (1125 x 2436 pixels at three pixels a
// point).
const std::vector<std::string>& photoFiles() {
    static std::vector<std::string> paths = [] {
        if (photosFolder().empty()) photosFolder() = files::createUniqueTemporaryDirectory();
        return writePhotoLikeFiles(photosFolder(), "Photo", 200, 1125, 2436);
    }();
    return paths;
}

// The prototype saved as `name` in the photos' folder, the pictures' decoded pixels dropped after.
std::string savedInPhotosFolder(const FMPrototypePtr& root, const std::string& name) {
    FMDocument document;
    document.setPrototype(root);
    std::string p = files::appendingPathComponent(photosFolder(), name);
    Error error;
    if (!document.writeToURL(p, kFablemarkDocumentType, &error)) std::abort();
    picture_cache::clear();
    return p;
}

const std::string& photosDocumentPath() {
    static std::string path = [] {
        registerModelArchiveClasses();
        auto root = std::make_shared<FMPrototype>();
        int n = 0;
        for (const std::string& file : photoFiles()) {
            auto screen = std::make_shared<FMScreen>("Screen " + std::to_string(n + 1), CGSize{375, 812});
            screen->setPosition({double(n % 20) * 475, double(n / 20) * 912});
            screen->addSublayer(FMLayer::layerWithImage(FMImage::imageWithURL(file), file));
            root->addScreen(screen);
            ++n;
        }
        return savedInPhotosFolder(root, "Photos.fmd");
    }();
    return path;
}

// The program launched with the 200 photos until its pictures show (the window opens fitting every screen: every
// picture drawn, each a few dozen pixels wide, and the preview's), beside decoding all 200 files with QImageReader on
// this thread in the same run: "paint_ms" the time until the first paint, "cpu_s" the launch's CPU (all its threads)
// by its pictures' showing, "decode_cpu_s" the decoding's, "ratio" the one over the other; "document_cpu_s" and
// "document_ratio" the same less a launch with a new document in the same iteration (what the program's own start
// costs); "peak_mb" the program's peak resident memory by its pictures' showing.
void BM_LaunchUntilPicturesShowOfPhotosAgainstDecodingThem(benchmark::State& state) {
    const std::string& document = photosDocumentPath();
    const double before = threadCpuSeconds();
    for (const std::string& file : photoFiles())
        if (QImageReader(QString::fromStdString(file)).read().isNull()) {
            state.SkipWithError("QImageReader did not decode a picture");
            return;
        }
    const double decoding = threadCpuSeconds() - before;
    const std::string& display = PrivateDisplay::shared().name();
    if (display.empty()) {
        state.SkipWithError("Xvfb could not be started");
        return;
    }
    LaunchHome home(display);
    launchUntilPicturesShow(home, FABLEMARK_APP_PATH, {document});  // a user's next launch, not a first run
    double cpu = 0, empty = 0, peak = 0, paint = 0;
    for (auto _ : state) {
        const Launch photos = launchUntilPicturesShow(home, FABLEMARK_APP_PATH, {document});
        const Launch blank = launchUntilPicturesShow(home, FABLEMARK_APP_PATH, {});
        if (!photos.failure.empty() || !blank.failure.empty()) {
            state.SkipWithError((photos.failure + blank.failure).c_str());
            break;
        }
        state.SetIterationTime(photos.seconds);
        paint += photos.paintSeconds * 1000;
        cpu += photos.cpuSeconds;
        empty += blank.cpuSeconds;
        peak = std::max(peak, photos.peakMB);
    }
    const double n = double(state.iterations());
    state.counters["paint_ms"] = paint / n;
    state.counters["cpu_s"] = cpu / n;
    state.counters["document_cpu_s"] = (cpu - empty) / n;
    state.counters["decode_cpu_s"] = decoding;
    state.counters["ratio"] = cpu / n / decoding;
    state.counters["document_ratio"] = (cpu - empty) / n / decoding;
    state.counters["peak_mb"] = peak;
    if (const auto stamp = files::fileStamp(document)) state.counters["document_mb"] = double(stamp->size) / (1 << 20);
}
BENCHMARK(BM_LaunchUntilPicturesShowOfPhotosAgainstDecodingThem)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

// ---- the photos opened until they show ----
// The 200-photo document opened into a window in this process (the preview's clock running, as in the program), the
// pictures' decoded pixels dropped before each opening, beside QImageReader decoding all 200 files on this thread in
// the same run. Timed from the opening until the canvas shows every picture in its view at the level drawn and the
// preview shows the picture of its screen, and on until no thread but the main one has used the processor for 50 ms
// (the window is quiet: work moved past the pictures' showing is counted). "cpu_s" is the process's CPU time over
// that (every thread), "paint_cpu_s" the part until the window's first paint, "decode_cpu_s" QImageReader's, "ratio"
// cpu_s over decode_cpu_s; "preview_ms" the time from the
// window's first paint until the preview shows its picture, "shown_ms" until the pictures in view show; "growth_mb"
// how much this process's peak resident memory meanwhile passed what it held before the opening.
//   OneScreen: the canvas zooms into the first screen as soon as the window has painted.
//   FitAll: the window as it opens, every screen in view (each a few dozen pixels wide).

// QImageReader's CPU time decoding all 200 photo files on this thread; negative when one did not decode.
double decodingAllPhotosCpuSeconds() {
    const double before = threadCpuSeconds();
    for (const std::string& file : photoFiles())
        if (QImageReader(QString::fromStdString(file)).read().isNull()) return -1;
    return threadCpuSeconds() - before;
}

// Whether a widget has been painted, from its first Paint event on.
class PaintSeen : public QObject {
public:
    explicit PaintSeen(QWidget* widget) : widget_(widget) { widget->installEventFilter(this); }
    ~PaintSeen() override {
        if (widget_) widget_->removeEventFilter(this);
    }
    bool painted = false;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) painted = true;
        return false;
    }

private:
    QPointer<QWidget> widget_;
};

// Whether the canvas shows every picture in its view at the level for the size it is drawn.
bool canvasShowsPicturesInView(FMWindowController& window) {
    FMCanvasEditorView* canvas = window.canvasView();
    const double scale = canvas->zoomScale() * (canvas->window() ? canvas->window()->devicePixelRatioF() : 1);
    for (const auto& screen : window.editor()->prototype()->screens()) {
        if (!CGRectIntersectsRect(screen->extents(), canvas->bounds())) continue;
        const FMLayerPtr layer = screen->sublayers()[0];
        const auto mirror = canvas->mirrorForPicture(layer.get());
        if (!mirror || !mirror->contents() || mirror->mipmapLevelNeedingRender() != -1) return false;
        const FMImagePtr image = layer->image();
        const int level = image->mipmapLevelForSize({layer->size().width * scale, layer->size().height * scale});
        if (mirror->contents()->width != int(image->pictureSizeAtLevel(level).width)) return false;
    }
    return true;
}

// Whether the preview shows a photo at its centre (its screen's white, or black, until the picture is drawn).
bool previewShowsAPhoto(FMWindowController& window) {
    const QImage& image = window.playbackView()->glLayer().image();
    if (image.isNull()) return false;
    const QColor c = image.pixelColor(image.width() / 2, image.height() / 2);
    const bool plain = c.red() == c.green() && c.green() == c.blue() && (c.red() == 255 || c.red() == 0);
    return !plain;
}

void openPhotosUntilTheyShow(benchmark::State& state, bool oneScreen) {
    const std::string& path = photosDocumentPath();
    const double decoding = decodingAllPhotosCpuSeconds();
    if (decoding <= 0) {
        state.SkipWithError("QImageReader did not decode a picture");
        return;
    }
    using Clock = std::chrono::steady_clock;
    auto since = [](Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); };
    std::vector<double> cpu, paintCpu, preview, shown;
    double growth = 0;
    for (auto _ : state) {
        picture_cache::clear();
        waitUntilQuiet();
        resetPeakMemory();
        const double residentBefore = statusMB(::getpid(), "VmRSS:");
        const double cpuBefore = processCpuSeconds();
        const auto start = Clock::now();
        auto documents = std::make_unique<DocumentController>();
        std::string error;
        if (!documents->openDocumentAtPath(path, &error)) std::abort();
        const auto window = documents->frontWindowController();
        PaintSeen canvasPainted(window->canvasView());
        while (!canvasPainted.painted) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const auto painted = Clock::now();
        paintCpu.push_back(processCpuSeconds() - cpuBefore);
        if (oneScreen)
            window->canvasView()->centerRectInFreeArea(window->editor()->prototype()->screens()[0]->extents(), true);
        double previewAt = -1, shownAt = -1;
        while (previewAt < 0 || shownAt < 0) {
            QApplication::processEvents(QEventLoop::WaitForMoreEvents);
            if (previewAt < 0 && previewShowsAPhoto(*window)) previewAt = since(painted);
            if (shownAt < 0 && canvasShowsPicturesInView(*window)) shownAt = since(start);
        }
        waitUntilQuiet();
        state.SetIterationTime(since(start));
        cpu.push_back(processCpuSeconds() - cpuBefore);
        preview.push_back(previewAt);
        shown.push_back(shownAt);
        growth = std::max(growth, statusMB(::getpid(), "VmHWM:") - residentBefore);
        closeWindows(*documents);
    }
    if (cpu.empty()) return;
    state.counters["cpu_s"] = median(cpu);
    state.counters["paint_cpu_s"] = median(paintCpu);
    state.counters["decode_cpu_s"] = decoding;
    state.counters["ratio"] = median(cpu) / decoding;
    state.counters["preview_ms"] = median(preview) * 1000;
    state.counters["shown_ms"] = median(shown) * 1000;
    state.counters["growth_mb"] = growth;
}

void BM_OpenPhotosZoomedIntoOneScreenUntilQuietAgainstDecodingThem(benchmark::State& state) {
    openPhotosUntilTheyShow(state, true);
}
void BM_OpenPhotosAtFitAllUntilEveryPictureShowsAgainstDecodingThem(benchmark::State& state) {
    openPhotosUntilTheyShow(state, false);
}
BENCHMARK(BM_OpenPhotosZoomedIntoOneScreenUntilQuietAgainstDecodingThem)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK(BM_OpenPhotosAtFitAllUntilEveryPictureShowsAgainstDecodingThem)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

// A document whose entry screen shows two photo-like 7800 x 7800 pictures, open in its window with its pictures shown,
// saved as autosave saves it after an edit: "main_cpu_s" the main thread's CPU time a save takes.
void BM_SaveWithTwoLargePicturesOnTheEntryScreen(benchmark::State& state) {
    static const std::string path = [] {
        registerModelArchiveClasses();
        if (photosFolder().empty()) photosFolder() = files::createUniqueTemporaryDirectory();
        const auto pictures = writePhotoLikeFiles(photosFolder(), "Large", 2, 7800, 7800);
        auto root = std::make_shared<FMPrototype>();
        auto screen = std::make_shared<FMScreen>("Entry", CGSize{375, 812});
        for (const std::string& file : pictures)
            screen->addSublayer(FMLayer::layerWithImage(FMImage::imageWithURL(file), file));
        root->addScreen(screen);
        return savedInPhotosFolder(root, "Large.fmd");
    }();
    DocumentController::Options options;
    options.startPreviewClock = false;
    DocumentController documents(options);
    std::string error;
    if (!documents.openDocumentAtPath(path, &error)) std::abort();
    const auto controller = documents.frontWindowController();
    FMCanvasEditorView* canvas = controller->canvasView();
    const auto screen = controller->editor()->prototype()->screens()[0];
    auto shown = [&] {
        for (const auto& layer : screen->sublayers()) {
            const auto mirror = canvas->mirrorForPicture(layer.get());
            if (!mirror || !mirror->contents() || mirror->mipmapLevelNeedingRender() != -1) return false;
        }
        return true;
    };
    while (!shown()) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    FMDocument& document = *documents.frontDocument();
    double mainCpu = 0;
    int saves = 0;
    for (auto _ : state) {
        state.PauseTiming();
        screen->setName("Entry " + std::to_string(++saves));
        state.ResumeTiming();
        const double before = threadCpuSeconds();
        if (!documents.saveDocument(document)) {
            state.SkipWithError("the save failed");
            break;
        }
        mainCpu += threadCpuSeconds() - before;
    }
    state.counters["main_cpu_s"] = benchmark::Counter(mainCpu, benchmark::Counter::kAvgIterations);
    documents.closeAllWindows();
    QApplication::processEvents();
}
BENCHMARK(BM_SaveWithTwoLargePicturesOnTheEntryScreen)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        static const char kSave[] = "--save_document=";
        if (std::strncmp(argv[i], kSave, sizeof kSave - 1) != 0) continue;
        // The large document written to the path given (to launch the program with it, under perf), and the end.
        registerModelArchiveClasses();
        FMDocument document;
        document.setPrototype(bench::makeLargeDocumentWithPictures());
        Error error;
        return document.writeToURL(argv[i] + sizeof kSave - 1, kFablemarkDocumentType, &error) ? 0 : 1;
    }
    return runWindowBenchmarks(argc, argv, [] {
        std::vector<std::string> folders{documentFolder(), screensDocumentFolder(), viewerBinaryFolder()};
        if (!std::getenv("KEEP_PHOTOS")) folders.push_back(photosFolder());
        return folders;
    });
}
