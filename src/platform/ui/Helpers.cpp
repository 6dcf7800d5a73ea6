/*
 * Reads the held modifier keys either from a test source, set and read under a mutex, or live from
 * Qt. For callers that ask often, it keeps the X server's last answer and relies on a native event
 * filter to mark that answer stale on key and focus events. Work is deferred until input is over
 * by re-queuing from the end of the outermost loop turn while any mouse button is held. Files are
 * revealed through the test viewer when one is set; otherwise the desktop file manager is asked
 * over D-Bus, with the first file's folder opened when it does not answer.
 */
#include "platform/ui/Helpers.h"

#include <xcb/xcb.h>

#include <QtGui/qguiapplication_platform.h>
#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QPalette>
#include <QScreen>
#include <QStandardPaths>
#include <QUrl>
#include <QWidget>

#include <algorithm>
#include <mutex>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/RunLoopTurn.h"
#include "platform/ui/Workspace.h"

namespace fm {

namespace {

// Function-local static, made on its first call, so it exists whenever a caller first locks it.
std::mutex& sourceMutex() {
    static std::mutex mutex;
    return mutex;
}

// An empty function, the default, means the live reading is used.
std::function<unsigned()>& testSource() {
    static std::function<unsigned()> source;
    return source;
}

}  // namespace

// Meta is not mapped; for example Ctrl+Alt gives 0x100000 | 0x80000 = 0x180000.
unsigned modifierFlagsFromQt(Qt::KeyboardModifiers modifiers) {
    unsigned flags = 0;
    if (modifiers & Qt::ShiftModifier) flags |= ModifierFlagShift;
    if (modifiers & Qt::AltModifier) flags |= ModifierFlagOption;
    if (modifiers & Qt::ControlModifier) flags |= ModifierFlagCommand;
    return flags;
}

bool isModifierKey(int qtKey) {
    switch (qtKey) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_Meta:
    case Qt::Key_AltGr:
    case Qt::Key_CapsLock: return true;
    default: return false;
    }
}

unsigned currentModifierFlags() {
    {
        // The lock covers only checking and calling the test source; the live query below runs
        // unlocked.
        std::lock_guard<std::mutex> lock(sourceMutex());
        if (testSource()) return testSource()();
    }
    // Without a Qt application there is nothing to ask, so no keys count as held.
    if (!QGuiApplication::instance()) return 0;
    return modifierFlagsFromQt(QGuiApplication::queryKeyboardModifiers());
}

bool modifierPressed(unsigned mask) { return (currentModifierFlags() & mask) != 0; }

namespace {

// Whether the keys held may have changed since the X server was last asked: the key and focus events of the
// program's windows, seen as Qt reads them from its connection (before it hands them on). Qt's own modifier state
// comes from each event's state, which is the keys as they were before it: a Shift press carries no Shift, its
// release does.
class KeyboardChanges : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        // Bit 0x80 of response_type marks an event sent by another client; masking it off makes
        // such events count the same.
        switch (static_cast<const xcb_generic_event_t*>(message)->response_type & 0x7f) {
        case XCB_KEY_PRESS:
        case XCB_KEY_RELEASE:
        case XCB_FOCUS_IN:
        case XCB_FOCUS_OUT:
        case XCB_KEYMAP_NOTIFY: changed = true; break;
        default: break;
        }
        return false;  // Qt handles every event as it would
    }

    bool changed = true;  // the server is to be asked
    unsigned held = 0;    // its last answer
};

// The filter of the running application where its display is X11 (none elsewhere); made on first use and never
// destroyed (the application holds it until its end).
KeyboardChanges* keyboardChanges() {
    static const QCoreApplication* application = nullptr;
    static KeyboardChanges* changes = nullptr;
    // A new application instance means a new check: the filter is installed on it only when its
    // display is X11, else this answers null.
    if (application != QCoreApplication::instance()) {
        application = QCoreApplication::instance();
        changes = nullptr;
        auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        if (x11 && x11->connection()) {
            changes = new KeyboardChanges;
            QCoreApplication::instance()->installNativeEventFilter(changes);
        }
    }
    return changes;
}

}  // namespace

bool modifierHeldNow(unsigned mask) {
    {
        std::lock_guard<std::mutex> lock(sourceMutex());
        if (testSource()) return (testSource()() & mask) != 0;
    }
    if (!QGuiApplication::instance()) return false;
    KeyboardChanges* changes = keyboardChanges();
    // Not X11: every call queries live.
    if (!changes) return modifierPressed(mask);
    // The server is asked again after a key or focus event, while the last answer had any modifier
    // held, or while the program is inactive. For example, after a Shift press held is 0x20000, so
    // each call asks again until a reading gives 0; from then on the cache answers.
    if (changes->changed || changes->held != 0 || QGuiApplication::applicationState() != Qt::ApplicationActive) {
        // Cleared first, so only a key or focus event that comes later marks the answer stale
        // again.
        changes->changed = false;
        changes->held = currentModifierFlags();
    }
    return (changes->held & mask) != 0;
}

void setModifierFlagsSourceForTesting(std::function<unsigned()> source) {
    std::lock_guard<std::mutex> lock(sourceMutex());
    testSource() = std::move(source);
}

void afterInput(std::function<void()> call) {
    // While a button is down the check waits for another outermost turn, so the call runs only
    // after the release has been handled. It then goes to the main queue rather than running
    // inside the turn's end.
    atEndOfOutermostTurn([call = std::move(call)]() mutable {
        // A button still held: the release comes as an input event of a later turn.
        if (QGuiApplication::mouseButtons() != Qt::NoButton)
            afterInput(std::move(call));
        else
            mainQueue().async(std::move(call));
    });
}

QLabel* makeField(const std::string& text, int y) {
    auto* label = new QLabel(QString::fromStdString(text));
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    label->setFrameShape(QFrame::NoFrame);
    label->setAutoFillBackground(false);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // A fixed 139×22 frame at x 0: the caller chooses only the row.
    label->setGeometry(0, y, 139, 22);
    return label;
}

QIcon themeIcon(std::initializer_list<const char*> names) {
    // The search paths and theme names are set once per process, on the first call, before any
    // lookup.
    static const bool themed = [] {
        // Platforms without a desktop theme (offscreen) search nowhere: add the freedesktop folders.
        QStringList paths = QIcon::themeSearchPaths();
        for (const QString& data : QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation))
            if (!paths.contains(data + "/icons")) paths << data + "/icons";
        QIcon::setThemeSearchPaths(paths);
        // With no theme set, hicolor, the freedesktop base theme, is searched.
        if (QIcon::themeName().isEmpty()) QIcon::setThemeName("hicolor");
        // An unset or hicolor fallback becomes Tango; any other fallback the desktop set is kept.
        if (QIcon::fallbackThemeName().isEmpty() || QIcon::fallbackThemeName() == "hicolor")
            QIcon::setFallbackThemeName("Tango");
        return true;
    }();
    (void)themed;
    // Names are tried in the given order; the first one the theme has wins.
    for (const char* name : names)
        if (QIcon::hasThemeIcon(name)) return QIcon::fromTheme(name);
    return QIcon();
}

QWidget* widgetForWindow(const QWindow* window) {
    if (!window) return nullptr;
    // Linear search over the top-level widgets; a window that no top-level widget owns gives null.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->windowHandle() == window) return widget;
    return nullptr;
}

int widenToLongestLine(QLabel* label) {
    const QFontMetrics metrics(label->font());
    int widest = 0;
    for (const QString& line : label->text().split(QLatin1Char('\n')))
        widest = std::max(widest, metrics.horizontalAdvance(line) + 2);
    const QScreen* screen = QGuiApplication::primaryScreen();
    const int screenWidth = screen ? screen->availableGeometry().width() : 1024;
    // With no screen, 1024 is assumed. Screens up to 1024 wide allow their whole width, wider ones
    // their width minus 480, capped at 1000. For example, 1920 gives min(1440, 1000) = 1000, so at
    // most 750; 800 gives at most 600.
    const int boxLimit = screenWidth <= 1024 ? screenWidth : std::min(screenWidth - 480, 1000);
    const int width = std::min(widest, boxLimit * 3 / 4);
    label->setMinimumWidth(width);
    return width;
}

bool isDark(const QWidget* widget) {
    const QPalette palette = widget ? widget->palette() : QGuiApplication::palette();
    // Lightness runs 0–255; below 128 counts as dark.
    return palette.color(QPalette::Window).lightness() < 128;
}

bool isMojaveOrLater() { return true; }

namespace {
// Guards g_fileViewer between its setter and its copy in revealInFileViewer.
std::mutex g_fileViewerMutex;
std::function<void(const std::string&)> g_fileViewer;
}  // namespace

void setFileViewerForTesting(std::function<void(const std::string& path)> viewer) {
    std::lock_guard<std::mutex> lock(g_fileViewerMutex);
    g_fileViewer = std::move(viewer);
}

void revealInFileViewer(const std::vector<std::string>& paths, std::function<void(bool shown)> shown) {
    if (paths.empty()) return;
    std::function<void(const std::string&)> viewer;
    {
        std::lock_guard<std::mutex> lock(g_fileViewerMutex);
        viewer = g_fileViewer;
    }
    // Test viewer: one call per path, after which shown hears true.
    if (viewer) {
        for (const std::string& path : paths) viewer(path);
        if (shown) shown(true);
        return;
    }
    QStringList items;
    // Each path is made absolute and turned into a fully encoded file URL, since ShowItems takes a
    // list of URIs.
    for (const std::string& path : paths)
        items << QUrl::fromLocalFile(QFileInfo(QString::fromStdString(path)).absoluteFilePath())
                     .toString(QUrl::FullyEncoded);
    // The fallback opens only the first path's folder, whichever folders the other paths are in.
    const QFileInfo first(QString::fromStdString(paths.front()));
    const std::string folder = QUrl::fromLocalFile(first.absolutePath()).toString(QUrl::FullyEncoded).toStdString();
    auto openFolder = [folder, shown] {
        openURLWithWorkspace(folder);
        if (shown) shown(false);
    };
    QDBusConnection bus = QDBusConnection::sessionBus();
    // No session bus: the folder opens at once and shown hears false.
    if (!bus.isConnected()) {
        openFolder();
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                       "org.freedesktop.FileManager1", "ShowItems");
    // ShowItems takes the URI list and a startup id, passed empty here.
    call << items << QString();
    // The call is asynchronous, so this function returns before the viewer answers; the watcher
    // deletes itself once finished.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [openFolder, shown](QDBusPendingCallWatcher* w) {
        // Any D-Bus error, such as no service owning the name, falls back to opening the folder,
        // which reports false.
        if (w->isError())
            openFolder();
        else if (shown)
            shown(true);
        w->deleteLater();
    });
}

}  // namespace fm
