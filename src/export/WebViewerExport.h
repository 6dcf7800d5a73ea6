#pragma once
// The two offline exports of a document, saved beside its file (else on the desktop) and revealed, selected, in the
// file browser:
// - the web viewer page: the page template (web_fablemark.html, built from resources/web_template; it ends inside
//   an open script element) followed by "WA.embeded_document='<Base64 of the viewer binary>';" and the closing
//   tags;
// - the viewer application: the template archive "ref.boop" (a zip whose every byte has its top bit inverted,
//   made at build time from the viewer program), unpacked with unzip into a folder named after the document, with
//   the document's viewer binary in its "Resources" folder and a desktop entry "<name>.desktop" that starts the
//   program beside it (the folder may be moved).
//
// Every export works in a private temporary folder of its own (exports from two windows never share a file) and
// removes it when it ends. Failures are told to the user (panel error or alert) with their cause; nothing is
// revealed that was not written. Both show a progress panel with Cancel: the checks run on the main thread, the
// rest (viewer binary, Base64, unpacking, moves) on the default global queue.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "export/ViewerBinary.h"
#include "platform/foundation/Error.h"

class QWidget;

namespace fm {

class FMDocument;
class ProgressPanel;

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks) of `length` bytes, in a new NUL-terminated
// buffer that the caller frees with free(); the text length (without the NUL) goes to *outLength when given (set
// to 0 first). Null when the buffer size (length x 4 / 3 + 5) wraps or the allocation fails.
char* base64_encode(const unsigned char* bytes, size_t length, size_t* outLength);

// An error as one line for the user: its description, then its failure reason when it adds one.
std::string describeExportError(const Error& error);

// A progress panel for an export whose steps may let go of it on any thread: it is destroyed on the main thread.
std::shared_ptr<ProgressPanel> makeExportProgressPanel();

// Writes the document's viewer binary at `path` with the export resources' options, showing its steps in `panel`
// (on the main queue, while the panel is not cancelled). Any thread; answers exportBinaryV2's result.
bool exportBinaryShowingProgress(FMDocument& document, const std::string& path, const std::atomic<bool>* cancel,
                                 const std::shared_ptr<ProgressPanel>& panel, Error* error);

// Appends the page's tail to an open page template: "WA.embeded_document='", the Base64 text of the bytes, "';"
// and "</script></body></html>". False when a write fails (errno says why).
bool appendEmbeddedDocument(std::FILE* page, const uint8_t* bytes, size_t length);

// The folder exports go to: the folder of the document's file; for a document never saved, the user's desktop
// folder (XDG_DESKTOP_DIR, made when missing), else the home folder.
std::string exportDirectoryPath(const FMDocument& document);
// Whether files can be saved in the folder: false with an error of the POSIX domain naming the folder and the cause
// (it is missing, not a folder, or not writable).
bool usableExportFolder(const std::string& folder, Error* error);
// `path` when nothing is there, else "<path> 2", "<path> 3", ... (a folder's name has no extension).
std::string uniqueFolderPath(const std::string& path);
// The name exports are saved under: the document file's name, or the display name, without the extension.
std::string exportName(const FMDocument& document);

// The page export: checks, copies the template and presents a progress panel on `window` at once; the rest runs
// in the background.
void exportWebViewerFromWindow(const std::shared_ptr<FMDocument>& document, QWidget* window);
// The viewer application export: checks and presents a progress panel (a sheet on `window`, or a window of its own)
// at once; unpacking the template, writing the viewer binary (the long part: media are converted) and moving the
// folder into place run in the background. Cancel leaves nothing behind; a failure ends with an alert.
void exportMacApp(const std::shared_ptr<FMDocument>& document, QWidget* window = nullptr);
// The desktop entry under the name given that starts the viewer program beside the entry's own file (a launcher
// passes it for %k), else `program` (the program's place when exported, for launchers that pass none).
std::string viewerDesktopEntry(const std::string& name, const std::string& program);

// Where the exports find their resources and tools; tests point them elsewhere.
struct ViewerExportResources {
    std::string pageTemplate;   // "web_fablemark.html"
    std::string viewerArchive;  // "ref.boop"
    std::string unzipTool = "/usr/bin/unzip";
    // Passed to the viewer binary writer by the page export and the share (tests act at its check points).
    ViewerBinaryOptions binaryOptions = {};
};
const ViewerExportResources& viewerExportResources();
void setViewerExportResources(ViewerExportResources resources);

// Shows written files selected in the desktop's file viewer (revealInFileViewer); unless a file viewer answered
// that it shows them, a notice titled `title` that blocks nothing says `whereSaved` at once. Main thread.
void revealExport(const std::vector<std::string>& paths, const std::string& title, const std::string& whereSaved);
inline void revealExport(const std::string& path, const std::string& title, const std::string& whereSaved) {
    revealExport(std::vector<std::string>{path}, title, whereSaved);
}

}  // namespace fm
