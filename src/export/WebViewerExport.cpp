#include "export/WebViewerExport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "document/FMDocument.h"
#include "export/ViewerBinary.h"
#include "model/FMImage.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/ui/Alert.h"
#include "platform/ui/ProgressPanel.h"
#include "platform/ui/WindowOwner.h"
#include "platform/ui/Workspace.h"

extern char** environ;

#ifndef FABLEMARK_BUILT_RESOURCE_DIR
#define FABLEMARK_BUILT_RESOURCE_DIR "resources"
#endif

namespace fm {

namespace {

std::mutex& resourcesMutex() {
    static std::mutex m;
    return m;
}
ViewerExportResources& resourcesSlot() {
    static ViewerExportResources r{FABLEMARK_BUILT_RESOURCE_DIR "/web_fablemark.html",
                                   FABLEMARK_BUILT_RESOURCE_DIR "/ref.boop", "/usr/bin/unzip"};
    return r;
}

bool isReadableFile(const std::string& path) {
    bool directory = false;
    return !path.empty() && files::fileExists(path, &directory) && !directory && ::access(path.c_str(), R_OK) == 0;
}

// Sets the modification (and access) time of the path to now. Linux keeps no settable creation date.
bool touchNow(const std::string& path, std::string* reason) {
    if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0) return true;
    if (reason) *reason = std::strerror(errno);
    return false;
}

bool writeAll(std::FILE* f, const void* bytes, size_t length) {
    return length == 0 || std::fwrite(bytes, 1, length, f) == length;
}

// The page export's state, shared by its steps.
struct PageExport {
    std::shared_ptr<FMDocument> document;
    std::shared_ptr<ProgressPanel> panel;
    std::atomic<bool> cancel{false};  // set by the panel's close action; polled by the binary writer
    std::string folder;  // private temporary folder
    std::string page, binary;
    std::FILE* file = nullptr;
    std::string destinationFolder, name;

    ~PageExport() {
        if (file) std::fclose(file);
        if (!folder.empty()) files::removeItem(folder);
    }
};

void finishWithError(const std::shared_ptr<PageExport>& job, const std::string& text) {
    mainQueue().async([job, text] {
        if (!job->panel->canceled()) job->panel->errorUI(text);
    });
}

void runPageExport(const std::shared_ptr<PageExport>& job) {
    auto panel = job->panel;
    Error error;
    const bool written = exportBinaryShowingProgress(*job->document, job->binary, &job->cancel, panel, &error);
    if (panel->canceled()) return;  // the job's destructor closes the page and removes the folder
    if (!written) {
        logLine(format("Couldn't write the viewer document: %@", describeExportError(error)));
        finishWithError(job, format(localized("The document could not be exported: %@"), describeExportError(error)));
        return;
    }
    mainQueue().async([panel] {
        if (panel->canceled()) return;
        panel->setStatus(localized("writing out HTML"));
        panel->setProgress(1.0);
    });

    auto bytes = files::readFile(job->binary, &error);
    bool ok = bytes.has_value();
    ok = ok && appendEmbeddedDocument(job->file, bytes->data(), bytes->size());
    ok = (std::fclose(job->file) == 0) && ok;
    job->file = nullptr;
    files::removeItem(job->binary);
    if (!ok) {
        logLine("Couldn't export web viewer");
        finishWithError(job, localized("The web page could not be written."));
        return;
    }

    if (job->destinationFolder.empty()) {
        logLine("Couldn't get path to file or desktop");
        finishWithError(job, localized("There is no folder to export to."));
        return;
    }
    const std::string destination =
        files::uniqueFilePath(files::appendingPathComponent(job->destinationFolder, job->name + ".html"));
    Error moveError;
    if (!files::moveItem(job->page, destination, &moveError)) {
        logLine(format("Couldn't move the web viewer to %@: %@", destination, describeExportError(moveError)));
        finishWithError(job, format(localized("The web page could not be saved to %@: %@"), destination,
                                    describeExportError(moveError)));
        return;
    }
    mainQueue().async([job, destination] {
        if (!job->panel->canceled()) job->panel->close();
        // Where no file browser can show it, the user is told where it went.
        if (!revealInFileBrowser(destination)) {
            logLine("Couldn't show the exported web page in a file browser");
            showAlertWithTitle(localized("Web Page Exported"), format(localized("It was saved in %@"), destination));
        }
    });
}

}  // namespace

std::shared_ptr<ProgressPanel> makeExportProgressPanel() {
    std::shared_ptr<ProgressPanel> panel(new ProgressPanel, [](ProgressPanel* p) {
        if (isMainThread())
            delete p;
        else
            mainQueue().async([p] { delete p; });
    });
    // Alive while shown, also after its export's chain has let go (an error stays readable until the user closes
    // it), and never after the application.
    WindowOwner::keepWhileShown(panel);
    return panel;
}

bool exportBinaryShowingProgress(FMDocument& document, const std::string& path, const std::atomic<bool>* cancel,
                                 const std::shared_ptr<ProgressPanel>& panel, Error* error) {
    return exportBinaryV2(
        document, path, cancel,
        [panel](const std::string& status, double fraction) {
            mainQueue().async([panel, status, fraction] {
                if (panel->canceled()) return;
                if (!status.empty()) panel->setStatus(status);
                if (fraction >= 0) panel->setProgress(fraction);
            });
        },
        error, viewerExportResources().binaryOptions);
}

bool appendEmbeddedDocument(std::FILE* page, const uint8_t* bytes, size_t length) {
    size_t textLength = 0;
    char* text = base64_encode(bytes, length, &textLength);
    if (!text) return false;
    static constexpr char kHead[] = "WA.embeded_document='";
    static constexpr char kTail[] = "';</script></body></html>";
    const bool ok = writeAll(page, kHead, sizeof kHead - 1) && writeAll(page, text, textLength) &&
                    writeAll(page, kTail, sizeof kTail - 1);
    std::free(text);
    return ok;
}

std::string describeExportError(const Error& error) {
    std::string text = error.description.empty() ? error.message() : error.description;
    if (!error.failureReason.empty() && error.failureReason != error.description) text += " " + error.failureReason;
    return text;
}

char* base64_encode(const unsigned char* bytes, size_t length, size_t* outLength) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (outLength) *outLength = 0;
    // length x 4 / 3 + 5, refused when it wraps.
    if (length > (SIZE_MAX - 5) / 4 * 3) return nullptr;
    const size_t size = length / 3 * 4 + (length % 3 ? 4 : 0) + 5;  // the same bound, without the overflow
    char* out = static_cast<char*>(std::malloc(size));
    if (!out) return nullptr;
    char* p = out;
    size_t i = 0;
    for (; i + 2 < length; i += 3) {
        const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        *p++ = kAlphabet[v >> 18];
        *p++ = kAlphabet[(v >> 12) & 63];
        *p++ = kAlphabet[(v >> 6) & 63];
        *p++ = kAlphabet[v & 63];
    }
    if (i < length) {
        const uint32_t v = uint32_t(bytes[i]) << 16 | (i + 1 < length ? uint32_t(bytes[i + 1]) << 8 : 0);
        *p++ = kAlphabet[v >> 18];
        *p++ = kAlphabet[(v >> 12) & 63];
        *p++ = i + 1 < length ? kAlphabet[(v >> 6) & 63] : '=';
        *p++ = '=';
    }
    *p = '\0';
    if (outLength) *outLength = size_t(p - out);
    return out;
}

std::string exportDirectoryPath(const FMDocument& document) {
    if (!document.fileURL().empty()) {
        const std::string path = FMImage::pathFromURL(document.fileURL());
        if (!path.empty()) return files::deletingLastPathComponent(path);
    }
    return files::desktopDirectory();
}

std::string exportName(const FMDocument& document) {
    if (!document.fileURL().empty()) {
        const std::string path = FMImage::pathFromURL(document.fileURL());
        if (!path.empty()) return files::deletingPathExtension(files::lastPathComponent(path));
    }
    return files::deletingPathExtension(document.displayName());
}

const ViewerExportResources& viewerExportResources() {
    std::lock_guard<std::mutex> lock(resourcesMutex());
    return resourcesSlot();
}

void setViewerExportResources(ViewerExportResources resources) {
    std::lock_guard<std::mutex> lock(resourcesMutex());
    resourcesSlot() = std::move(resources);
}

bool revealInFileBrowser(const std::string& path) {
    if (path.empty() || path.front() != '/') return false;
    return openURLWithWorkspace(FMImage::fileURLWithPath(files::deletingLastPathComponent(path)));
}

void exportWebViewerFromWindow(const std::shared_ptr<FMDocument>& document, QWidget* window) {
    if (!document) return;
    const ViewerExportResources resources = viewerExportResources();
    if (!isReadableFile(resources.pageTemplate)) {
        showAlertWithTitle(localized("Web viewer not in bundle"), localized("We weren't able to export to HTML"),
                           window);
        return;
    }
    auto job = std::make_shared<PageExport>();
    job->document = document;
    job->destinationFolder = exportDirectoryPath(*document);
    job->name = exportName(*document);
    job->folder = files::createUniqueTemporaryDirectory();
    job->page = files::appendingPathComponent(job->folder, "web_fablemark.html");
    job->binary = files::appendingPathComponent(job->folder, "tmp.fablemark");
    Error error;
    if (!files::fileExists(job->folder) || !files::copyItem(resources.pageTemplate, job->page, &error)) {
        logLine("Couldn't export web viewer");
        showAlertWithTitle(localized("Web viewer not in bundle"), localized("We weren't able to export to HTML"),
                           window);
        return;
    }
    std::string reason;
    if (!touchNow(job->page, &reason)) logLine(format("Couldn't update modification date: %@", reason));
    job->file = std::fopen(job->page.c_str(), "ab");
    if (!job->file) {
        logLine("Couldn't export web viewer");
        showAlertWithTitle(localized("Problem Exporting"), localized("We weren't able to export to HTML"), window);
        return;
    }
    job->panel = makeExportProgressPanel();
    job->panel->setStatus(localized("Preparing Document..."));
    std::weak_ptr<PageExport> weak = job;
    job->panel->setCloseAction([weak] {
        if (auto job = weak.lock()) job->cancel = true;
    });
    job->panel->presentSheetFromWindow(window);
    globalQueue(QueuePriority::Default).async([job] { runPageExport(job); });
}

// ---- the viewer application ----

namespace {

// Runs the tool with the arguments, output to /dev/null, and waits; true when it ran and exited with 0.
bool runTool(const std::string& tool, const std::vector<std::string>& arguments, std::string* reason) {
    std::vector<char*> argv;
    std::vector<std::string> all{tool};
    all.insert(all.end(), arguments.begin(), arguments.end());
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int started = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) {
        *reason = format("%@ could not be started: %@", tool, std::string(std::strerror(started)));
        return false;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) {
            *reason = std::strerror(errno);
            return false;
        }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    *reason = WIFEXITED(status) ? format("%@ exited with status %i", tool, WEXITSTATUS(status))
                                : format("%@ ended by signal %i", tool, WTERMSIG(status));
    return false;
}

constexpr const char* kViewerFolder = "Fablemark Viewer";

// A value of a desktop entry: the entry format's escapes for backslash and line breaks.
std::string desktopValue(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else out += c;
    }
    return out;
}

void problemExporting(const std::string& text) {
    showAlertWithTitle(localized("Problem Exporting"), text);
}

}  // namespace

std::string viewerDesktopEntry(const std::string& name, const std::string& program) {
    // Exec: a shell runs the program named by its first argument, the program's path as one quoted argument (quote,
    // backquote, dollar and backslash escaped inside the quotes, percent signs doubled), then the value escapes of
    // the entry format. The shell comes first because launchers look the first argument up before they undo the
    // percent escapes, and would not find a program whose path holds a percent sign.
    std::string quoted = "\"";
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += "\"";
    return "[Desktop Entry]\nType=Application\nName=" + desktopValue(name) + "\nExec=" +
           desktopValue("sh -c \"exec \\\"\\$0\\\"\" " + quoted) + "\nTerminal=false\nCategories=Graphics;\n";
}

void exportMacApp(const std::shared_ptr<FMDocument>& document) {
    if (!document) return;
    const ViewerExportResources resources = viewerExportResources();
    if (!isReadableFile(resources.viewerArchive)) {
        showAlertWithTitle(localized("Viewer not in bundle"), localized("We weren't able to export as a macOS app"));
        return;
    }
    // A private folder for the archive and the unpacked application, removed whatever happens.
    struct Folder {
        std::string path = files::createUniqueTemporaryDirectory();
        ~Folder() { files::removeItem(path); }
    } temporary;
    const std::string archive = files::appendingPathComponent(temporary.path, "Fablemark Viewer.zip");
    const std::string app = files::appendingPathComponent(temporary.path, kViewerFolder);

    Error error;
    auto bytes = files::readFile(resources.viewerArchive, &error);
    if (!bytes) {
        problemExporting(format(localized("The viewer template could not be read: %@"), describeExportError(error)));
        return;
    }
    for (auto& b : *bytes) b ^= 0x80;
    if (!files::writeFile(archive, *bytes, false, &error, 0600)) {
        problemExporting(format(localized("The viewer template could not be unpacked: %@"), describeExportError(error)));
        return;
    }
    std::string reason;
    if (!runTool(resources.unzipTool, {"-o", archive, "-d", temporary.path}, &reason)) {
        logLine(format("unzip failed: %@", reason));
        problemExporting(localized("Fablemark export requires unzip to be installed at /usr/bin"));
        return;
    }
    bool directory = false;
    if (!files::fileExists(app, &directory) || !directory) {
        problemExporting(localized("The viewer template holds no viewer application."));
        return;
    }
    // The viewer plays the document's viewer binary, placed in its resources.
    const std::string name = exportName(*document);
    const std::string resourcesFolder = files::appendingPathComponent(app, "Resources");
    files::createDirectory(resourcesFolder, true, nullptr, 0755);
    const std::string binaryPath = files::appendingPathComponent(resourcesFolder, name + ".fablemark");
    if (!exportBinaryV2(*document, binaryPath, nullptr, nullptr, &error, resources.binaryOptions)) {
        logLine("Couldn't write document to viewer");
        problemExporting(format(localized("The document could not be written into the viewer: %@"),
                                describeExportError(error)));
        return;
    }
    const std::string folder = exportDirectoryPath(*document);
    if (folder.empty()) {
        logLine("Couldn't get path to file or desktop");
        problemExporting(localized("There is no folder to export to."));
        return;
    }
    const std::string destination = files::uniqueFilePath(files::appendingPathComponent(folder, name));
    if (!files::moveItem(app, destination, &error)) {
        problemExporting(format(localized("The viewer could not be saved to %@: %@"), destination,
                                describeExportError(error)));
        return;
    }
    // The launcher names the program by its place, so it is written once the folder has its own.
    const std::string launcher = files::appendingPathComponent(destination, name + ".desktop");
    const std::string entry = viewerDesktopEntry(name, files::appendingPathComponent(destination, "fablemark-viewer"));
    if (!files::writeFile(launcher, std::vector<uint8_t>(entry.begin(), entry.end()), true, &error, 0755))
        logLine(format("Couldn't write the viewer's launcher: %@", describeExportError(error)));
    if (!touchNow(destination, &reason)) logLine(format("Couldn't update modification date: %@", reason));
    if (!revealInFileBrowser(destination)) {
        logLine("Couldn't show the exported viewer in a file browser");
        showAlertWithTitle(localized("Viewer Exported"), format(localized("It was saved in %@"), destination));
    }
}

}  // namespace fm
