// The fablemark program: opens the documents given on the command line (and those left untitled by the last
// run) in document windows.
#include <QApplication>

#include <string>

#include "app/VideoLayerFactory.h"
#include "editing/EditNotifications.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Text.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/QtMainLoop.h"
#include "shell/DocumentController.h"

int main(int argc, char** argv) {
    // The application object ends the main loop's turn (and so the undo group) after each input event.
    fm::Application app(argc, argv);
    QApplication::setApplicationName("Fablemark");
    QApplication::setDesktopFileName("fablemark");
    // The main queue, delayed calls and per-event undo grouping run on Qt's event loop.
    fm::QtMainLoop::install();
    fm::setSystemBeepHook([] { QApplication::beep(); });
    fm::installCanvasVideoLayers();

    fm::DocumentController documents;
    fm::DocumentController::setShared(&documents);
    documents.terminate = [] { QApplication::quit(); };

    documents.reopenAutosavedDocuments();
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.empty() || argument[0] == '-') continue;
        std::string error;
        if (!documents.openDocumentAtPath(argument, &error))
            fm::showAlertWithTitle(fm::format(fm::localized("The document “%@” could not be opened."),
                                              fm::files::lastPathComponent(argument)),
                                   error);
    }
    if (documents.documents().empty()) documents.newUntitledDocument();

    // Closing the last window ends the program; whatever ends it, the documents are saved first.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [&documents] { documents.saveAllDocuments(); });
    const int status = app.exec();
    documents.closeAllWindows();
    fm::DocumentController::setShared(nullptr);
    return status;
}
