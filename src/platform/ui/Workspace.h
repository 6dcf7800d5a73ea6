#pragma once
// Opening URLs and files with the desktop's default handler (the browser, the file's application), with a
// replaceable opener so that tests see what would be opened instead of starting programs. Main thread.
//
// The desktop's opener is `xdg-open` (found on PATH), started in a session of its own with its output going to
// the program's log, not the terminal. Its answer is its exit status: an opener that ends with 0 opened the
// URL, one that fails (no handler, the handler failing) did not; one still running after a few seconds is
// counted as opened (it waits for a handler that shows the URL).
#include <functional>
#include <string>

namespace fm {

using WorkspaceOpener = std::function<bool(const std::string& url)>;

// Asks for the URL to be opened (a file URL opens the file). Answers whether the opener could be asked at all;
// `opened`, when given, later hears on the main thread whether it was opened (an installed opener answers at
// once).
bool openURLWithWorkspace(const std::string& url, std::function<void(bool opened)> opened = {});
// Opens a web page in the browser; where nothing could open it, an alert gives the address to open by hand.
void openWebPageOrShowAddress(const std::string& url);
// Installs `opener` in place of the desktop (empty: back to the desktop) and answers the previous one.
WorkspaceOpener setWorkspaceOpener(WorkspaceOpener opener);

// How long the desktop's opener may run before it counts as having opened the URL (clock seconds).
inline constexpr double kWorkspaceOpenerAnswerTime = 5;

}  // namespace fm
