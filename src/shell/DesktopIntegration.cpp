/*
 * Installs the desktop entry and the shared-mime-info package for the current user and reports
 * each step as a line. The entry text comes from built-in resources with its Exec line rewritten
 * to name this executable; both files are written under the data home. Then the MIME and desktop
 * database tools run when PATH has them, and mimeapps.list gets the entry as default for the
 * document type and the URL scheme only where no default is set. installDesktopFilesCommand wraps
 * this for the command line, making a core application object when none exists.
 */
#include "shell/DesktopIntegration.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "DesktopResources.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Text.h"
#include "platform/ui/DisplayConnection.h"

namespace fm {

namespace {

std::string thisExecutable() {
    // readlink does not add a terminator: the length it returns marks the end, and one byte is
    // held back from the buffer.
    char buffer[4096];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length > 0) return std::string(buffer, static_cast<size_t>(length));
    // Used when /proc cannot be read or the link does not resolve.
    return QCoreApplication::applicationFilePath().toStdString();
}

// The executable as one argument of an Exec line: quoted when it holds anything but plain path characters, a
// percent sign doubled (a single one starts a field code).
std::string execArgument(const std::string& path) {
    // Plain means non-empty and made only of letters, digits and "/._-+"; "/usr/bin/fablemark" is
    // returned as it stands, while an empty path becomes a pair of quotes.
    bool plain = !path.empty();
    for (char c : path) plain &= std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-+", c) != nullptr;
    if (plain) return path;
    std::string quoted = "\"";
    for (char c : path) {
        // Inside the quotes a backslash goes before each quote, backtick, dollar and backslash,
        // and a percent sign is doubled: "/opt/A B%/fm" becomes "\"/opt/A B%%/fm\"".
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // In a desktop file a backslash is itself escaped once more.
    std::string escaped;
    // Each backslash is then doubled: a "$" that became "\$" in the quoted form is written "\\$"
    // in the file.
    for (char c : quoted) {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// Runs a tool with fixed arguments when it is installed; answers a report line.
std::string runTool(const char* tool, const QStringList& arguments) {
    // Looked up on PATH; QProcess::execute blocks until the tool ends and gives a negative code
    // when it could not start or crashed, both reported as failed.
    const QString path = QStandardPaths::findExecutable(tool);
    if (path.isEmpty()) return format("%@ is not installed: skipped", tool);
    const int code = QProcess::execute(path, arguments);
    return code == 0 ? format("ran %@", tool) : format("%@ failed (exit %i)", tool, code);
}

// Adds "type=entry" under [Default Applications] for each type that has no default yet.
bool addDefaults(const std::string& path, const std::string& entry, std::initializer_list<const char*> types,
                 std::string* report) {
    // A missing or unreadable file counts as empty, so the section is created.
    std::string text = files::readTextFile(path).value_or("");
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Only a line equal to the header, with nothing around it, counts as the section.
    auto section = std::find(lines.begin(), lines.end(), "[Default Applications]");
    if (section == lines.end()) {
        // A blank line goes before a new section unless the file already ends in one.
        if (!lines.empty() && !lines.back().empty()) lines.push_back("");
        lines.push_back("[Default Applications]");
        section = lines.end() - 1;
    }
    auto end = section + 1;
    while (end != lines.end() && (end->empty() || end->front() != '[')) ++end;
    std::vector<std::string> added;
    for (const char* type : types) {
        const std::string key = std::string(type) + "=";
        // A type counts as set when any line of the section starts with "type=", whatever handler
        // it names.
        if (std::none_of(section + 1, end, [&](const std::string& line) { return line.starts_with(key); }))
            added.push_back(key + entry + ";");
    }
    // Nothing to add: the file is left untouched and this is a success.
    if (added.empty()) {
        *report += "defaults already set in " + path + "\n";
        return true;
    }
    // Inserted at the section's end, before the next section header if there is one.
    lines.insert(end, added.begin(), added.end());
    std::string out;
    // Every line is written back with a newline, so a file without a final newline gains one.
    for (const auto& line : lines) out += line + "\n";
    Error error;
    if (!files::writeFile(path, out, true, &error)) {
        *report += "cannot write " + path + ": " + error.failureReason + "\n";
        return false;
    }
    *report += "set the default handler in " + path + "\n";
    return true;
}

}  // namespace

std::string desktopEntryTemplate() { return resources::kDesktopEntry; }

std::string mimeTypeDescription() { return resources::kMimeDescription; }

std::string desktopEntryForExecutable(const std::string& executable) {
    std::string entry = desktopEntryTemplate();
    // Only the first "Exec=fablemark " is rewritten: "Exec=fablemark <rest>" becomes "Exec=<quoted
    // path> <rest>"; a template without that text is returned as shipped.
    const std::string from = "Exec=fablemark ";
    if (auto at = entry.find(from); at != std::string::npos)
        entry.replace(at, from.size(), "Exec=" + execArgument(executable) + " ");
    return entry;
}

DesktopInstallResult installDesktopFiles(const std::string& executable) {
    DesktopInstallResult result;
    const std::string program = executable.empty() ? thisExecutable() : executable;
    const std::string applications = files::appendingPathComponent(files::dataHome(), "applications");
    const std::string mimeRoot = files::appendingPathComponent(files::dataHome(), "mime");
    const std::string packages = files::appendingPathComponent(mimeRoot, "packages");
    result.desktopFile = files::appendingPathComponent(applications, "fablemark.desktop");
    result.mimeFile = files::appendingPathComponent(packages, "fablemark.xml");

    Error error;
    // The chain stops at the first failing step, and the error holds that step's reason.
    if (!files::createDirectory(applications, true, &error) || !files::createDirectory(packages, true, &error) ||
        !files::writeFile(result.desktopFile, desktopEntryForExecutable(program), true, &error) ||
        !files::writeFile(result.mimeFile, mimeTypeDescription(), true, &error)) {
        result.report = "cannot install the desktop files: " + error.failureReason + "\n";
        return result;
    }
    result.report = "wrote " + result.desktopFile + "\nwrote " + result.mimeFile + "\n";
    // The tools' outcomes are only reported; they do not change the result.
    result.report += runTool("update-mime-database", {QString::fromStdString(mimeRoot)}) + "\n";
    result.report += runTool("update-desktop-database", {QString::fromStdString(applications)}) + "\n";
    // The config home is made before mimeapps.list is written; if that fails, ok stays false.
    if (!files::createDirectory(files::configHome(), true, &error)) {
        result.report += "cannot make " + files::configHome() + ": " + error.failureReason + "\n";
        return result;
    }
    // Once the files are written, success rests on mimeapps.list alone.
    result.ok = addDefaults(files::appendingPathComponent(files::configHome(), "mimeapps.list"), "fablemark.desktop",
                            {kFablemarkMimeType, kFablemarkSchemeType}, &result.report);
    return result;
}

int installDesktopFilesCommand() {
    std::unique_ptr<QCoreApplication> application;
    // argc and argv are static because a Qt application object keeps referring to them while it
    // lives.
    static int argc = 1;
    static char name[] = "fablemark";
    static char* argv[] = {name, nullptr};
    // Made only when none exists, and destroyed on return; the path lookup and the processes above
    // run with it in place.
    if (!QCoreApplication::instance()) application = std::make_unique<QCoreApplication>(argc, argv);
    const DesktopInstallResult result = installDesktopFiles();
    // The whole report goes to one stream, chosen by the outcome.
    std::fputs(result.report.c_str(), result.ok ? stdout : stderr);
    return result.ok ? 0 : 1;
}

std::optional<std::string> noDisplayMessage(const std::function<const char*(const char*)>& getenv) {
    if (displayNamed(getenv)) return std::nullopt;
    return std::string(
        "fablemark: no display to open windows on (neither DISPLAY nor WAYLAND_DISPLAY names one, and QT_QPA_PLATFORM "
        "is not set).\n"
        "Run it on a virtual X display:\n"
        "    xvfb-run -a scripts/run\n"
        "or without any display (no windows are shown): QT_QPA_PLATFORM=offscreen scripts/run\n");
}

}  // namespace fm
