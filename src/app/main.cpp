// The fablemark program: one running instance per user; it opens the documents and "fablemark" links given on
// its command line or by a later launch (and the documents left untitled by the last run) in document windows.
#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/VideoLayerFactory.h"
#include "document/FMDocument.h"
#include "editing/EditNotifications.h"
#include "engine/GlyphCache.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/JobFailure.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UninitialisedBytes.h"
#include "platform/gl/GLContext.h"
#include "platform/text/TextFont.h"
#include "platform/ui/Application.h"
#include "platform/ui/DisplayConnection.h"
#include "platform/ui/GlyphPainting.h"
#include "platform/ui/PasteReader.h"
#include "platform/ui/QtMainLoop.h"
#include "platform/ui/TerminationSignals.h"
#include "platform/ui/WindowOwner.h"
#include "shell/Commands.h"
#include "shell/DesktopIntegration.h"
#include "shell/DocumentController.h"
#include "shell/DocumentKeeping.h"
#include "shell/FMAppDesktopDelegate.h"
#include "shell/FMWindowController.h"
#include "shell/FirstPaintReport.h"
#include "shell/MainMenu.h"
#include "shell/ResponderWindow.h"
#include "shell/SingleInstance.h"
#include "shell/WindowActions.h"

using namespace fm;

namespace {

bool loggingToFile = false;

// Qt's own messages (a missing runtime folder, X errors, ...) go to the program's log too. Only those that end or
// cripple the program reach the terminal as well: the user must act on them.
void routeQtMessage(QtMsgType type, const QMessageLogContext&, const QString& text) {
    const std::string line = text.toStdString();
    logLine(line);
    endIfDisplayRefused("fablemark", type, text);
    if (loggingToFile && (type == QtCriticalMsg || type == QtFatalMsg)) std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // A save larger than the file-size limit fails like one on a full disk (the alert, the edit kept), instead of
    // killing the program with every unsaved edit; set before any thread starts.
    files::failWritesPastTheFileSizeLimit();
    // A large document and its window are tens of thousands of small objects: their pages are taken in a few
    // huge page faults rather than one fault each.
    placeHeapOnHugePages(size_t(64) << 20);
    std::vector<std::string> arguments(argv + 1, argv + argc);
    for (const auto& argument : arguments)
        if (argument == kInstallDesktopFilesOption) return installDesktopFilesCommand();
    // Without a display Qt would abort: say so, and how to run the program.
    if (auto message = noDisplayMessage()) {
        std::fprintf(stderr, "%s\n", message->c_str());
        return 1;
    }
    // A display that does not take the connection (no server there, a refusal, no answer): said plainly.
    if (auto message = displayConnectionMessage("fablemark")) {
        std::fputs(message->c_str(), stderr);
        return 1;
    }
    // The program's log is a file; the terminal gets only what the user must act on (the lines above and below).
    loggingToFile = logToFile(
        files::appendingPathComponent(files::appendingPathComponent(files::stateHome(), "fablemark"), "fablemark.log"));
    qInstallMessageHandler(routeQtMessage);
    // The documents given are read from here on, on threads of their own: the window system's start and the
    // services' below overlap the reading, so that a large document has been read by the time its window is made.
    // (A launch that hands its files to a running program waits for this reading before it ends.)
    DocumentReadAhead launchReading;
    launchReading.start(FMAppDesktopDelegate::launchDocumentPaths(arguments));

    // The application object ends the main loop's turn (and so the undo group) after each input event.
    FMApplication app(argc, argv);
    closeDisplayCheckConnection();  // the window system has its own connection now
    // Windows kept while shown (an export's error panel) go before the application.
    WindowOwner windows;
    QApplication::setApplicationName("Fablemark");
    QApplication::setDesktopFileName("fablemark");
    // SIGTERM, SIGHUP and SIGINT end the program in order from here on, before start-up opens files or shows
    // alerts: every changed document is saved without a question (what its place refuses goes to the autosave
    // folder), then the loops end, nested ones too (the windows close after the loop, below). Signals close behind
    // the first (a closing terminal's second hang-up) let the save finish. When the main thread is busy (a long
    // command) and does not take the signal up within seconds, or a signal comes again seconds after the first,
    // the watcher thread writes the state each document's last finished command left, then ends the process.
    DocumentController* live = nullptr;
    TerminationSignals::Options signalOptions;
    signalOptions.whileBusy = [](int) {
        keeping::writeEverything(true);
        return !keeping::tellLosses();
    };
    TerminationSignals::install(
        [&live](int) {
            if (live) live->saveAllDocumentsWithoutAsking();
            QCoreApplication::exit(0);
        },
        signalOptions);
    // A second launch hands its files and links to the first one and ends. The first listens from here on, before
    // anything can show an alert, and keeps what later launches send until it has started.
    SingleInstance instance;
    switch (instance.start(arguments)) {
    case SingleInstance::Role::Forwarded: return 0;
    case SingleInstance::Role::Unanswered:
        std::fprintf(stderr, "Fablemark is running but does not answer yet; it opens what you gave it once it does.\n");
        return 1;
    case SingleInstance::Role::Listening:
    case SingleInstance::Role::Unshared: break;
    }

    // The fonts' configuration is read meanwhile on a thread of its own (the window's first text needs it). It is
    // started first: a thread started while the GL driver loads waits for the dynamic loader.
    // (Where a thread cannot be started, or its work fails, the work is done where it is first needed.)
    std::jthread fontConfigurationReader, glContextMaker;
    runJob("starting the fonts' configuration", [&] {
        fontConfigurationReader = std::jthread(
            [] { runJob("reading the fonts' configuration", [] { loadFontConfiguration(); }); });
    });
    // The shared GL context is made meanwhile on a thread of its own: loading the GL driver takes a while.
    runJob("starting the GL context",
           [&] { glContextMaker = std::jthread([] { runJob("making the GL context", [] { globalGLContext(); }); }); });

    // The main queue, delayed calls and per-event undo grouping run on Qt's event loop.
    QtMainLoop::install();
    setSystemBeepHook([] { QApplication::beep(); });
    installCanvasVideoLayers();

    DocumentController documents;
    DocumentController::setShared(&documents);
    live = &documents;
    // The display going away (log-out, a crashed X server) ends the program at once: the documents are saved
    // first, without touching a window, then the socket goes (with its stand-in folder in /tmp), as on a quit.
    Application::setDisplayLostHandler([&documents, &instance] {
        documents.saveAllDocumentsWithoutAsking(false);
        keeping::tellLosses();  // (Qt's status, 1, says the program did not end in order)
        instance.close();
    });
    documents.terminate = [] { QApplication::quit(); };
    auto delegate = FMAppDesktopDelegate::make(&documents);
    std::weak_ptr<FMAppDesktopDelegate> weakDelegate = delegate;
    FMWindowController::setMirrorRequestHandler(
        [weakDelegate](const std::shared_ptr<FMMirrorWindow>& window, unsigned level) {
            if (auto d = weakDelegate.lock()) d->setFrontmostWindowController(window, level);
        });
    WindowActions::setApplicationActionHandler([weakDelegate](const std::string& action) {
        auto d = weakDelegate.lock();
        if (d && action == command::tutorialsClicked) d->tutorialsClicked();
    });
    WindowActions::setClipboardHandler(WindowActions::layerClipboardHandler());
    MainMenu::setComponentsMenuAttacher([weakDelegate](QMenu* menu) {
        if (auto d = weakDelegate.lock()) d->attachComponentsMenu(menu);
    });
    delegate->setComponentItemHandler([&documents](const FMPrototypePtr& component) {
        if (auto window = documents.frontWindowController()) window->insertComponent(component);
    });

    documents.adoptReadAhead(std::move(launchReading));
    // Start-up; a signal that arrives meanwhile ends it after the step (a step's alert takes it up at once).
    const std::function<void()> startUp[] = {
        [&] { delegate->applicationDidFinishLaunching(); },
        [&] { documents.reopenAutosavedDocuments(); },
        [&] { delegate->handleLaunchArguments(arguments); },
        [&] {
            if (documents.documents().empty()) documents.newUntitledDocument();
        },
    };
    for (const auto& step : startUp)
        if (!TerminationSignals::takeUp()) step();
    reportFirstPaintWhenAsked(documents.frontWindowController());
    instance.setArgumentsHandler([weakDelegate](const std::vector<std::string>& forwarded) {
        if (auto d = weakDelegate.lock()) d->handleLaunchArguments(forwarded);
    });

    // Closing the last window ends the program; whatever ends it, the documents are saved first.
    const auto terminating = [&documents, &instance, weakDelegate] {
        instance.close();  // a later launch starts its own program
        documents.saveAllDocuments();
        if (auto d = weakDelegate.lock()) d->applicationWillTerminate();
    };
    QObject::connect(&app, &QCoreApplication::aboutToQuit, terminating);
    int status = 0;
    if (TerminationSignals::takeUp())
        terminating();
    else
        status = app.exec();
    // A paste still waiting for another program's clipboard ends here: its thread is stopped and joined before
    // anything it could touch goes. (Ends that do not return here, as Qt's exit when the display goes, stop it at
    // exit.)
    stopClipboardReading();
    // Saves still under way (those of windows closed without waiting for them) end while the signals are still
    // answered by writing what the documents keep.
    documents.waitForSaves();
    TerminationSignals::uninstall();
    Application::setDisplayLostHandler({});
    live = nullptr;
    documents.closeAllWindows();
    // What the end could not write for want of memory is written once more now that the windows have gone, with
    // what they drew from (the preview's textures, the documents' runtime copies, decoded pictures, glyph images).
    // What is still lost is told on standard error, and the status says so.
    if (!keeping::losses().empty()) {
        forgetGlyphImages();
        if (glyph_cache_atlas_texture()) {
            GLContextScope context;
            releaseGlyphAtlas();
        }
        keeping::writeEverything(false);
    }
    if (keeping::tellLosses()) status = 1;
    FMWindowController::setMirrorRequestHandler({});
    WindowActions::setClipboardHandler({});
    WindowActions::setApplicationActionHandler({});
    MainMenu::setComponentsMenuAttacher({});
    DocumentController::setShared(nullptr);
    return status;
}
