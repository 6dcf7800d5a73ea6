// fablemark-viewer: plays an exported prototype in a window of its own. The file is the one given on the command
// line, else the viewer binary ("*.fablemark") in the Resources folder beside the program, where the viewer
// application export places it.
#include <QApplication>
#include <QMessageBox>
#include <QScreen>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/ui/DisplayConnection.h"
#include "platform/ui/FirstPaintReport.h"
#include "platform/ui/QtMainLoop.h"
#include "preview/FramesShownReport.h"
#include "viewer/ViewerView.h"

namespace {

constexpr const char* kProgram = "fablemark-viewer";

// Qt's messages as Qt would show them, but for a display that refuses the connection: said plainly.
QtMessageHandler g_qtMessages = nullptr;
void routeQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    fm::endIfDisplayRefused(kProgram, type, text);
    if (g_qtMessages) g_qtMessages(type, context, text);
}

std::string documentBesideProgram() {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    const auto resources = program.parent_path() / "Resources";
    for (const auto& entry : std::filesystem::directory_iterator(resources, error))
        if (entry.path().extension() == ".fablemark") return entry.path().string();
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (!fm::displayNamed()) {
        std::fprintf(stderr,
                     "fablemark-viewer needs a graphical display (neither DISPLAY nor WAYLAND_DISPLAY names "
                     "one).\n");
        return 1;
    }
    // A display that does not take the connection (no server there, a refusal, no answer): said plainly.
    if (const auto message = fm::displayConnectionMessage(kProgram)) {
        std::fputs(message->c_str(), stderr);
        return 1;
    }
    g_qtMessages = qInstallMessageHandler(routeQtMessage);
    QApplication app(argc, argv);
    fm::closeDisplayCheckConnection();  // the window system has its own connection now
    QApplication::setApplicationName("Fablemark Viewer");
    fm::QtMainLoop::install();
    const std::string path = argc > 1 ? argv[1] : documentBesideProgram();
    std::string reason = "No prototype was found beside the viewer.";
    auto document = path.empty() ? nullptr : fm::loadViewerDocument(path, &reason);
    if (!document) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), reason.c_str());
        QMessageBox::critical(nullptr, QObject::tr("The prototype could not be opened"),
                              QString::fromStdString(reason));
        return 1;
    }
    fm::ViewerView view(std::move(document));
    view.setWindowTitle(QString::fromStdString(std::filesystem::path(path).stem().string()));
    // The first screen at its size, made smaller to fit the display (the player scales it down).
    QSize size = view.screenSize();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QSize room = screen->availableSize() * 0.9;
        if (size.width() > room.width() || size.height() > room.height()) size.scale(room, Qt::KeepAspectRatio);
    }
    view.resize(size);
    view.show();
    // For launch benchmarks: the window has painted a frame of the prototype.
    fm::reportFirstPaintOfWidgets({{&view, [&view] { return !view.glLayer().image().isNull(); }}});
    // For tests: the frames it shows.
    fm::reportFramesShownWhenAsked(&view, &view.glLayer(), [&view] {
        return fm::FrameShown{view.drawnSimulationTime(), view.drawnAnimationBegan()};
    });
    return app.exec();
}
