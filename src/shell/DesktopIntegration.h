#pragma once
// The application's place on the desktop: the desktop entry (which also makes it the handler of "fablemark"
// links), the document type for *.fmd files, and the checks that a display can be reached at all and answers.
//
// `fablemark --install-desktop-files` writes, for the current user:
//   $XDG_DATA_HOME/applications/fablemark.desktop   Exec= this executable's absolute path
//   $XDG_DATA_HOME/mime/packages/fablemark.xml       application/x-fablemark for *.fmd
// then refreshes the MIME database (update-mime-database) and the desktop database (update-desktop-database)
// when those tools are installed, and adds the entry as the default for both types in
// $XDG_CONFIG_HOME/mimeapps.list unless a default is set already.
#include <functional>
#include <optional>
#include <string>

namespace fm {

inline constexpr const char* kInstallDesktopFilesOption = "--install-desktop-files";
inline constexpr const char* kFablemarkMimeType = "application/x-fablemark";
inline constexpr const char* kFablemarkSchemeType = "x-scheme-handler/fablemark";

// The desktop entry as shipped (resources/fablemark.desktop) and as installed for `executable`.
std::string desktopEntryTemplate();
std::string desktopEntryForExecutable(const std::string& executable);
// The shared-mime-info description of the document type (resources/fablemark-mime.xml).
std::string mimeTypeDescription();

struct DesktopInstallResult {
    bool ok = false;
    std::string desktopFile, mimeFile;
    std::string report;  // what was done, one line a step (and what failed)
};
// Installs the files for `executable` (empty: this process's executable).
DesktopInstallResult installDesktopFiles(const std::string& executable = {});

// `fablemark --install-desktop-files`: installs, prints the report (standard output; failures standard error) and
// answers the exit code (0 done, 1 failed). Makes a core application object when there is none yet.
int installDesktopFilesCommand();

// When no display is named (platform/ui's `displayNamed`, the rule the viewer application follows too): the message
// saying so and how to run the application; none otherwise. `getenv` reads the environment (tests give theirs).
std::optional<std::string> noDisplayMessage(const std::function<const char*(const char*)>& getenv = {});

}  // namespace fm
