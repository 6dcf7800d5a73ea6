#include "platform/ui/Workspace.h"

#include <QDesktopServices>
#include <QUrl>

namespace fm {

namespace {
WorkspaceOpener& installedOpener() {
    static WorkspaceOpener opener;
    return opener;
}
}  // namespace

bool openURLWithWorkspace(const std::string& url) {
    if (const auto& opener = installedOpener()) return opener(url);
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    return parsed.isValid() && QDesktopServices::openUrl(parsed);
}

WorkspaceOpener setWorkspaceOpener(WorkspaceOpener opener) {
    WorkspaceOpener previous = std::move(installedOpener());
    installedOpener() = std::move(opener);
    return previous;
}

}  // namespace fm
