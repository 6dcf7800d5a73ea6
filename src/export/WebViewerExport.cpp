/*
 * Exports a document either as one web page or as a viewer application folder, each run as a job
 * on a background queue. Each export first builds a shared job struct on the main thread and
 * presents a progress panel. The panel's close action reaches the job only through a weak pointer
 * and sets its cancel flag, which the binary writer polls. The background steps post every panel
 * change and alert back to the main queue. The web page is the template with the viewer binary
 * appended as base64 text. The viewer application is unpacked from an archive, with the binary and
 * a desktop entry placed inside. Each job's destructor removes its private temporary folder, so
 * whichever holder lets go last does the cleanup. The resource paths are process-wide and guarded
 * by a mutex.
 */
#include "export/WebViewerExport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QPointer>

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
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/JobFailure.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/net/URL.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Helpers.h"
#include "platform/ui/ProgressPanel.h"
#include "platform/ui/WindowOwner.h"
#include "platform/ui/Workspace.h"

// The process environment, handed to posix_spawn so the tool runs with the application's
// variables.
extern char** environ;

#ifndef FABLEMARK_BUILT_RESOURCE_DIR
// The fallback when the build names no resource folder; it is relative, so it resolves against the
// working directory.
#define FABLEMARK_BUILT_RESOURCE_DIR "resources"
#endif

namespace fm {

namespace {

// A function-local static, so the mutex is built on first use whatever the order of static
// initialization.
std::mutex& resourcesMutex() {
    static std::mutex m;
    return m;
}
// The default page template, viewer archive and unzip tool; the folder macro and each file name
// join by literal concatenation at compile time.
ViewerExportResources& resourcesSlot() {
    static ViewerExportResources r{FABLEMARK_BUILT_RESOURCE_DIR "/web_fablemark.html",
                                   FABLEMARK_BUILT_RESOURCE_DIR "/ref.boop", "/usr/bin/unzip"};
    return r;
}

// True only for a non-empty path that exists, is not a directory, and passes access() for reading.
bool isReadableFile(const std::string& path) {
    bool directory = false;
    return !path.empty() && files::fileExists(path, &directory) && !directory && ::access(path.c_str(), R_OK) == 0;
}

// Sets the modification (and access) time of the path to now. Linux keeps no settable creation date.
bool touchNow(const std::string& path, std::string* reason) {
    // Null times ask utimensat for the current time on both stamps; flags 0 follows a symbolic
    // link to its target.
    if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0) return true;
    if (reason) *reason = std::strerror(errno);
    return false;
}

// An empty write is skipped and counts as success; a short fwrite returns false and leaves its
// errno.
bool writeAll(std::FILE* f, const void* bytes, size_t length) {
    return length == 0 || std::fwrite(bytes, 1, length, f) == length;
}

// The page export's state, shared by its steps.
struct PageExport {
    std::shared_ptr<FMDocument> document;
    std::shared_ptr<ProgressPanel> panel;
    // Flipping this flag only asks the writer to stop; the panel's canceled() state is what the
    // steps check.
    std::atomic<bool> cancel{false};  // set by the panel's close action; polled by the binary writer
    std::string folder;               // private temporary folder
    // The page being built and the temporary viewer binary, both inside folder.
    std::string page, binary;
    // Open from the template write in exportWebViewerFromWindow until runPageExport closes it.
    std::FILE* file = nullptr;
    // Where the page ends up and its base name, fixed when the export starts.
    std::string destinationFolder, name;

    // Runs when the last queued task drops its reference, so a cancel or failure at any step still
    // leaves no stream open and no temporary files.
    ~PageExport() {
        if (file) std::fclose(file);
        if (!folder.empty()) files::removeItem(folder);
    }
};

// The page export's failure line, and what caused it on a line of its own.
void logExportFailure(const std::string& cause) {
    // Two log lines, so the cause stands apart from the fixed failure line.
    logLine("Couldn't export web viewer");
    logLine("Cause: " + cause);
}

// Shown on the main thread, and only while the panel is open; a panel the user closed has already
// ended the export. The task holds the job, so cleanup waits until it runs.
void finishWithError(const std::shared_ptr<PageExport>& job, const std::string& text) {
    mainQueue().async([job, text] {
        if (!job->panel->canceled()) job->panel->errorUI(text);
    });
}

// Runs on a background queue: write the binary, append it to the page, close the page, check the
// destination, move the page there, then reveal it.
void runPageExport(const std::shared_ptr<PageExport>& job) {
    auto panel = job->panel;
    Error error;
    // Blocks until the binary is written; progress reaches the panel through main-queue tasks, and
    // the cancel flag is polled along the way.
    const bool written = exportBinaryShowingProgress(*job->document, job->binary, &job->cancel, panel, &error);
    // Checked before the write's result, so a write that stopped for a cancel is never reported as
    // an error.
    if (panel->canceled()) return;  // the job's destructor closes the page and removes the folder
    if (!written) {
        logLine(format("Couldn't write the viewer document: %@", describeExportError(error)));
        finishWithError(job, format(localized("The document could not be exported: %@"), describeExportError(error)));
        return;
    }
    // Captures only the panel; this status stays while the page is being filled.
    mainQueue().async([panel] {
        if (panel->canceled()) return;
        panel->setStatus(localized("writing out HTML"));
        panel->setProgress(1.0);
    });

    // The whole binary is held in memory, and its base64 text takes about a third more on top.
    auto bytes = files::readFile(job->binary, &error);
    bool ok = bytes.has_value();
    int failure = 0;  // the error number of the page's failed write
    if (ok && !appendEmbeddedDocument(job->file, bytes->data(), bytes->size())) {
        ok = false;
        // Taken at once; appendEmbeddedDocument restores the failed write's errno after freeing
        // its buffer.
        failure = errno;
    }
    // The page is closed even after a failed append. Its close error counts only when all before
    // succeeded, so the first failure's errno is kept.
    if (std::fclose(job->file) != 0 && ok) {
        ok = false;
        failure = errno;
    }
    // Cleared so the destructor does not close the stream a second time.
    job->file = nullptr;
    // The binary is removed whatever the outcome; only the page travels on.
    files::removeItem(job->binary);
    if (!ok) {
        // With no bytes the read failed and error tells why. Otherwise failure holds the write's
        // errno, for example ENOSPC when the disk filled during the append.
        const std::string reason = bytes ? writeFailureReason(failure) : describeExportError(error);
        logExportFailure(reason);
        finishWithError(job, localized("The web page could not be written.") + " " + reason);
        return;
    }

    // Checked only now, after the long write, so a folder removed or made read-only meanwhile is
    // caught before the move.
    if (!usableExportFolder(job->destinationFolder, &error)) {
        logExportFailure(error.message());
        finishWithError(job, format(localized("The web page could not be saved in %@: %@"), job->destinationFolder,
                                    error.failureReason));
        return;
    }
    // A name already taken yields a different free path rather than overwriting the existing page.
    const std::string destination = files::uniqueFilePath(
        files::appendingPathComponent(job->destinationFolder, job->name + ".html"));
    Error moveError;
    // Moving the page out of the temporary folder keeps the destructor's removal from deleting it.
    if (!files::moveItem(job->page, destination, &moveError)) {
        logLine(format("Couldn't move the web viewer to %@: %@", destination, describeExportError(moveError)));
        finishWithError(job, format(localized("The web page could not be saved to %@: %@"), destination,
                                    describeExportError(moveError)));
        return;
    }
    // Revealing runs even when the panel was closed, since by now the page is saved.
    mainQueue().async([job, destination] {
        if (!job->panel->canceled()) job->panel->close();
        revealExport(destination, localized("Web Page Exported"), format(localized("It was saved in %@"), destination));
    });
}

}  // namespace

// The panel is deleted only on the main thread; when its last reference drops on a background
// queue, the delete is posted there.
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
    // The progress callback turns each report into a main-queue task. An empty status keeps the
    // current text, a negative fraction keeps the current progress, and reports after a cancel are
    // dropped. The binary options come from the current resources.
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

// The whole buffer is encoded first, then written as head, text and tail. The tail closes a script
// element and the page, so the encoded document ends the file.
bool appendEmbeddedDocument(std::FILE* page, const uint8_t* bytes, size_t length) {
    size_t textLength = 0;
    char* text = base64_encode(bytes, length, &textLength);
    if (!text) return false;
    static constexpr char kHead[] = "WA.embeded_document='";
    static constexpr char kTail[] = "';</script></body></html>";
    // && stops at the first failed write, so errno is that write's.
    const bool ok = writeAll(page, kHead, sizeof kHead - 1) && writeAll(page, text, textLength) &&
                    writeAll(page, kTail, sizeof kTail - 1);
    // Saved so that free cannot disturb the errno the caller reads.
    const int failure = errno;
    std::free(text);
    errno = failure;  // a failed write's, for the caller
    return ok;
}

// Prefers the description, else the message, then appends the failure reason when the text lacks
// it. For example, "The file couldn't be saved." with "No space left on device" becomes "The file
// couldn't be saved. No space left on device."
std::string describeExportError(const Error& error) {
    std::string text = error.description.empty() ? error.message() : error.description;
    if (!error.failureReason.empty() && text.find(error.failureReason) == std::string::npos) {
        text += " " + error.failureReason;
        // (A library's reason, "No such file or directory", ends as a sentence.)
        if (std::string_view(".!?)").find(text.back()) == std::string_view::npos) text += '.';
    }
    return text;
}

// Checks run in order: empty gives ENOENT, a failed stat gives its errno, a non-directory gives
// ENOTDIR, and a folder not writable and searchable gives access()'s errno. Error must not be
// null.
bool usableExportFolder(const std::string& folder, Error* error) {
    struct stat st;
    if (folder.empty()) return *error = errors::posix(ENOENT), false;
    if (::stat(folder.c_str(), &st) != 0) return *error = errors::posix(errno, folder), false;
    if (!S_ISDIR(st.st_mode)) return *error = errors::posix(ENOTDIR, folder), false;
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return *error = errors::posix(errno, folder), false;
    return true;
}

// Returns a NUL-terminated buffer from malloc for the caller to free. On overflow or allocation
// failure it returns null and outLength stays 0.
char* base64_encode(const unsigned char* bytes, size_t length, size_t* outLength) {
    if (outLength) *outLength = 0;
    // length x 4 / 3 + 5, refused when it wraps.
    if (length > (SIZE_MAX - 5) / 4 * 3) return nullptr;
    const size_t size = base64EncodedLength(length) + 5;  // the same bound, without the overflow
    char* out = static_cast<char*>(std::malloc(size));
    if (!out) return nullptr;
    // The encoder returns the end of its output, where the terminator goes; the length excludes
    // it.
    char* end = base64EncodeTo(bytes, length, out);
    *end = '\0';
    if (outLength) *outLength = size_t(end - out);
    return out;
}

// For a saved document it is the folder holding the file, so /home/u/Stories/Tale.fm gives
// /home/u/Stories.
std::string exportDirectoryPath(const FMDocument& document) {
    if (!document.fileURL().empty()) {
        const std::string path = URL::filePathOf(document.fileURL());
        if (!path.empty()) return files::deletingLastPathComponent(path);
    }
    // A document never saved: the desktop folder, made when the user has none; where that cannot be, home.
    const std::string desktop = files::desktopDirectory();
    bool directory = false;
    // An existing desktop path is used only if it is a directory. A missing one is made with its
    // parents at 0755. A desktop path that is a file, or that cannot be made, falls back to home.
    if (files::fileExists(desktop, &directory) ? directory : files::createDirectory(desktop, true, nullptr, 0755))
        return desktop;
    return files::homeDirectory();
}

// The file name without folder or extension, so /a/Tale.fm gives "Tale"; an unsaved document uses
// its display name with any extension removed.
std::string exportName(const FMDocument& document) {
    if (!document.fileURL().empty()) {
        const std::string path = URL::filePathOf(document.fileURL());
        if (!path.empty()) return files::deletingPathExtension(files::lastPathComponent(path));
    }
    return files::deletingPathExtension(document.displayName());
}

// The lock covers only the fetch; both exports copy the value at once, so a later replacement
// cannot change an export under way.
const ViewerExportResources& viewerExportResources() {
    std::lock_guard<std::mutex> lock(resourcesMutex());
    return resourcesSlot();
}

// Replaces the template, archive and unzip tool as one value under the lock.
void setViewerExportResources(ViewerExportResources resources) {
    std::lock_guard<std::mutex> lock(resourcesMutex());
    resourcesSlot() = std::move(resources);
}

// Only when the file viewer could not show the paths does it log them, joined with ", ", and show
// a notice with where they were saved.
void revealExport(const std::vector<std::string>& paths, const std::string& title, const std::string& whereSaved) {
    revealInFileViewer(paths, [paths, title, whereSaved](bool shown) {
        if (shown) return;
        std::string names;
        for (const std::string& path : paths) names += (names.empty() ? "" : ", ") + path;
        logLine(format("Couldn't show %@ in a file browser", names));
        showNoticeWithTitle(title, whereSaved);
    });
}

// Runs on the main thread. Failures before the panel exists alert on the window; after that, they
// go through the panel.
void exportWebViewerFromWindow(const std::shared_ptr<FMDocument>& document, QWidget* window) {
    if (!document) return;
    // Copied, so the paths stay fixed for this export.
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
    // Read again despite the check above, since the file can vanish or become unreadable in
    // between.
    const auto pageTemplate = files::readFile(resources.pageTemplate, &error);
    if (!pageTemplate) {
        logExportFailure(error.message());
        showAlertWithTitle(localized("Web viewer not in bundle"), localized("We weren't able to export to HTML"),
                           window);
        return;
    }
    // The page starts as the template, written here (new, so dated now); the document is appended to it later.
    int failure = 0;  // the error number of the page's failed write
    // A temporary folder that could not be made reports as ENOENT rather than as a failed open
    // inside it.
    if (!files::fileExists(job->folder))
        failure = ENOENT;
    else if (!(job->file = std::fopen(job->page.c_str(), "wb")))
        failure = errno;
    else if (!writeAll(job->file, pageTemplate->data(), pageTemplate->size()) || std::fflush(job->file) != 0)
        failure = errno;
    if (failure) {
        const std::string reason = writeFailureReason(failure);
        logExportFailure(reason);
        showAlertWithTitle(localized("Problem Exporting"),
                           localized("The web page could not be written.") + " " + reason, window);
        return;
    }
    // Made only after the page file is written, so the early failures above need no panel.
    job->panel = makeExportProgressPanel();
    job->panel->setStatus(localized("Preparing Document..."));
    // Weak, because the panel is kept while shown and can outlive the job; closing it after the
    // job ended does nothing.
    std::weak_ptr<PageExport> weak = job;
    job->panel->setCloseAction([weak] {
        if (auto job = weak.lock()) job->cancel = true;
    });
    job->panel->presentSheetFromWindow(window);
    // An exception out of the export (memory that could not be had), or no thread to be had for it, fails it as its
    // other failures do.
    auto failed = [job](const JobFailure& failure) {
        finishWithError(job, localized("The document could not be exported.") + " " +
                                 failure.reason(localized("export it")));
    };
    // failed runs when runJob reports an exception, or, as the second argument, when no thread
    // could run the task.
    globalQueue(QueuePriority::Default)
        .async(
            [job, failed] {
                if (const auto failure = runJob("exporting a web page", [&job] { runPageExport(job); }))
                    failed(*failure);
            },
            failed);
}

// ---- the viewer application ----

namespace {

// Runs the tool with the arguments, output to /dev/null, and waits; true when it ran and exited with 0.
bool runTool(const std::string& tool, const std::vector<std::string>& arguments, std::string* reason) {
    // The char pointers point into all's strings, which stay alive and unchanged until posix_spawn
    // returns; the list ends with a null.
    std::vector<char*> argv;
    std::vector<std::string> all{tool};
    all.insert(all.end(), arguments.begin(), arguments.end());
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The three standard streams go to /dev/null, so the tool can neither read input nor write
    // into the application's output.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawn does no search path lookup, so tool must be a path. It returns its error number
    // rather than setting errno.
    const int started = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) {
        *reason = format("%@ could not be started: %@", tool, std::string(std::strerror(started)));
        return false;
    }
    int status = 0;
    // A wait broken by a signal is retried; any other error ends with that error as the reason.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) {
            *reason = std::strerror(errno);
            return false;
        }
    // An exit of 0 is success. An exit of 1 reads "exited with status 1", and a kill by signal 9
    // reads "ended by signal 9".
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    *reason = WIFEXITED(status) ? format("%@ exited with status %i", tool, WEXITSTATUS(status))
                                : format("%@ ended by signal %i", tool, WTERMSIG(status));
    return false;
}

// The folder, inside the unpacked archive, that holds the viewer application.
constexpr const char* kViewerFolder = "Fablemark Viewer";

// A value of a desktop entry: the entry format's escapes for backslash and line breaks.
std::string desktopValue(const std::string& text) {
    // For example, a name holding a backslash then a line break comes out as two backslashes then
    // backslash-n, which the entry format reads back as the original.
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else
            out += c;
    }
    return out;
}

}  // namespace

std::string viewerDesktopEntry(const std::string& name, const std::string& program) {
    // Exec: a shell runs the program in the folder of the entry's own file, which launchers pass for %k (a file
    // manager does), so the folder may be moved or renamed; where a launcher passes none (gio launch), the program
    // at its place when exported is the first argument instead. Each argument is quoted, with quote, backquote,
    // dollar and backslash escaped inside and percent signs doubled; then the value escapes of the entry format.
    auto quoted = [](const std::string& text) {
        // For example, a"b% becomes "a\"b%%", with the quotes included.
        std::string out = "\"";
        for (char c : text) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
            if (c == '%') out += '%';
            out += c;
        }
        return out + "\"";
    };
    // It tries $0 (the entry's file from %k) and then $1 (the exported program path). It resolves
    // each through readlink -f and runs fablemark-viewer beside it if that is executable, or exits
    // 127 when neither works.
    const std::string script =
        R"sh(for f in "$0" "$1"; do [ -n "$f" ] || continue; p="$(dirname "$(readlink -f "$f")")/fablemark-viewer"; )sh"
        R"sh([ -x "$p" ] && exec "$p"; done; exit 127)sh";
    return "[Desktop Entry]\nType=Application\nName=" + desktopValue(name) +
           "\nExec=" + desktopValue("sh -c " + quoted(script) + " %k " + quoted(program)) +
           "\nTerminal=false\nCategories=Graphics;\n";
}

// Appends " 2", " 3" and so on until a free path appears, so an existing /d/Tale gives /d/Tale 2;
// there is no upper bound.
std::string uniqueFolderPath(const std::string& path) {
    if (!files::fileExists(path)) return path;
    for (long n = 2;; ++n) {
        std::string candidate = path + " " + std::to_string(n);
        if (!files::fileExists(candidate)) return candidate;
    }
}

namespace {

// The viewer application export's state, shared by its steps.
struct ViewerAppExport {
    std::shared_ptr<FMDocument> document;
    std::shared_ptr<ProgressPanel> panel;
    // Reads as null once the window is destroyed, so a late alert never gets a window that is
    // gone.
    QPointer<QWidget> window;
    std::atomic<bool> cancel{false};  // set by the panel's close action; polled by the binary writer
    // A copy taken at start, so the archive and unzip paths stay fixed for this export.
    ViewerExportResources resources;
    // Made when the job is built; the destructor removes it with everything unpacked inside.
    std::string folder = files::createUniqueTemporaryDirectory();  // private temporary folder
    std::string destinationFolder, name;

    ~ViewerAppExport() { files::removeItem(folder); }
};

// Ends the export with an alert on the document window (the panel goes first).
void viewerAppFailed(const std::shared_ptr<ViewerAppExport>& job, const std::string& text) {
    mainQueue().async([job, text] {
        if (job->panel->canceled()) return;
        job->panel->close();
        showAlertWithTitle(localized("Problem Exporting"), text, job->window);
    });
}

// Runs on a background queue: unscramble the archive, unpack it, write the binary into the
// application, add a launcher, then move it into place and reveal it.
void runViewerAppExport(const std::shared_ptr<ViewerAppExport>& job) {
    const std::string archive = files::appendingPathComponent(job->folder, "Fablemark Viewer.zip");
    const std::string app = files::appendingPathComponent(job->folder, kViewerFolder);
    Error error;
    auto bytes = files::readFile(job->resources.viewerArchive, &error);
    if (!bytes) {
        viewerAppFailed(job,
                        format(localized("The viewer template could not be read: %@"), describeExportError(error)));
        return;
    }
    // Each byte is XORed with 0x80 before it is written out as the archive unzip reads.
    for (auto& b : *bytes) b ^= 0x80;
    const bool unscrambled = files::writeFile(archive, *bytes, false, &error, 0600);
    // The buffer is released before unzip runs, so the archive is not held in memory twice.
    bytes.reset();
    if (!unscrambled) {
        viewerAppFailed(job,
                        format(localized("The viewer template could not be unpacked: %@"), describeExportError(error)));
        return;
    }
    std::string reason;
    // -o overwrites without prompting and -d unpacks into the temporary folder. Any unzip failure
    // gets the same message; the exact reason is only logged.
    if (!runTool(job->resources.unzipTool, {"-o", archive, "-d", job->folder}, &reason)) {
        logLine(format("unzip failed: %@", reason));
        viewerAppFailed(job, localized("Fablemark export requires unzip to be installed at /usr/bin"));
        return;
    }
    bool directory = false;
    if (!files::fileExists(app, &directory) || !directory) {
        viewerAppFailed(job, localized("The viewer template holds no viewer application."));
        return;
    }
    // Checked after unpacking and before the long binary write.
    if (job->panel->canceled()) return;  // the job's destructor removes the temporary folder

    // The viewer plays the document's viewer binary, placed in its resources.
    const std::string resourcesFolder = files::appendingPathComponent(app, "Resources");
    // Its result is not checked; a folder that could not be made shows up as the binary write
    // failing.
    files::createDirectory(resourcesFolder, true, nullptr, 0755);
    const std::string binaryPath = files::appendingPathComponent(resourcesFolder, job->name + ".fablemark");
    const bool written = exportBinaryShowingProgress(*job->document, binaryPath, &job->cancel, job->panel, &error);
    if (job->panel->canceled()) return;
    if (!written) {
        logLine("Couldn't write document to viewer");
        viewerAppFailed(job, format(localized("The document could not be written into the viewer: %@"),
                                    describeExportError(error)));
        return;
    }
    if (!usableExportFolder(job->destinationFolder, &error)) {
        logLine("Couldn't get path to file or desktop");
        viewerAppFailed(job, format(localized("The viewer could not be saved: %@"), describeExportError(error)));
        return;
    }
    const std::string destination = uniqueFolderPath(files::appendingPathComponent(job->destinationFolder, job->name));
    // The entry names the program at its final place, the destination computed just above.
    const std::string entry = viewerDesktopEntry(job->name,
                                                 files::appendingPathComponent(destination, "fablemark-viewer"));
    // A launcher that could not be written is only logged; the export goes on without it.
    if (!files::writeFile(files::appendingPathComponent(app, job->name + ".desktop"), std::string_view(entry), false,
                          &error, 0755))
        logLine(format("Couldn't write the viewer's launcher: %@", describeExportError(error)));
    // Moved after the launcher is written, so the launcher goes with the folder.
    if (!files::moveItem(app, destination, &error)) {
        viewerAppFailed(job, format(localized("The viewer could not be saved to %@: %@"), destination,
                                    describeExportError(error)));
        return;
    }
    // unzip gives unpacked files the times stored in the archive, so this dates the exported
    // folder at the time of export.
    if (!touchNow(destination, &reason)) logLine(format("Couldn't update modification date: %@", reason));
    // The panel closes without a canceled check here; revealing follows either way.
    mainQueue().async([job, destination] {
        job->panel->close();
        revealExport(destination, localized("Viewer Exported"), format(localized("It was saved in %@"), destination));
    });
}

}  // namespace

// Runs on the main thread and, unlike the page export, needs no window: without one the panel
// opens on its own.
void exportMacApp(const std::shared_ptr<FMDocument>& document, QWidget* window) {
    if (!document) return;
    auto job = std::make_shared<ViewerAppExport>();
    job->resources = viewerExportResources();
    if (!isReadableFile(job->resources.viewerArchive)) {
        showAlertWithTitle(localized("Viewer not in bundle"),
                           localized("We weren't able to export the viewer application"), window);
        return;
    }
    job->document = document;
    job->window = window;
    job->destinationFolder = exportDirectoryPath(*document);
    job->name = exportName(*document);
    job->panel = makeExportProgressPanel();
    job->panel->setStatus(localized("Preparing Viewer..."));
    std::weak_ptr<ViewerAppExport> weak = job;
    job->panel->setCloseAction([weak] {
        if (auto job = weak.lock()) job->cancel = true;
    });
    if (window)
        job->panel->presentSheetFromWindow(window);
    else
        job->panel->presentWithTitle(localized("Export Viewer Application"));
    // An exception out of the export (memory that could not be had), or no thread to be had for it, fails it as its
    // other failures do.
    auto failed = [job](const JobFailure& failure) {
        viewerAppFailed(job, localized("The document could not be written into the viewer.") + " " +
                                 failure.reason(localized("export it")));
    };
    globalQueue(QueuePriority::Default)
        .async(
            [job, failed] {
                if (const auto failure = runJob("exporting a viewer application", [&job] { runViewerAppExport(job); }))
                    failed(*failure);
            },
            failed);
}

}  // namespace fm
