#pragma once
// Opening URLs and files with the desktop's default handler (the browser, the file's application), with a
// replaceable opener so that tests see what would be opened instead of starting programs. Main thread.
#include <functional>
#include <string>

namespace fm {

using WorkspaceOpener = std::function<bool(const std::string& url)>;

// Opens the URL (a file URL opens the file); answers whether a handler took it.
bool openURLWithWorkspace(const std::string& url);
// Installs `opener` in place of the desktop (empty: back to the desktop) and answers the previous one.
WorkspaceOpener setWorkspaceOpener(WorkspaceOpener opener);

}  // namespace fm
