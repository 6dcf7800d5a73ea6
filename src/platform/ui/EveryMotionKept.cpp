#include "platform/ui/EveryMotionKept.h"

#include <xcb/xcb.h>

#include <QtGui/qguiapplication_platform.h>
#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace fm {

namespace {

// Sets Qt's folding of queued moves as the players' keeping asks.
void applyKept();
// Whether a point of the screen (the window system's pixels) lies in a shown player, in the program's window `window`
// (0: in any of them).
bool inPlayer(uint32_t window, int x, int y);

// Where the pointer is among the players, from the window system's crossing, motion and button events as Qt reads
// them (before it folds the moves that follow), and whether Qt keeps every move accordingly. Only a player's own
// area counts, not the rest of its window: a drag on the canvas beside the attached preview is folded as before.
class PointerWhereabouts : public QAbstractNativeEventFilter {
public:
    explicit PointerWhereabouts(xcb_connection_t* connection) {
        // The input extension's events (Qt takes the pointer's through it where the server has it) carry its opcode.
        static constexpr char kName[] = "XInputExtension";
        xcb_query_extension_reply_t* reply = xcb_query_extension_reply(
            connection, xcb_query_extension(connection, sizeof kName - 1, kName), nullptr);
        if (reply && reply->present) inputOpcode_ = reply->major_opcode;
        std::free(reply);
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* bytes = static_cast<const uint8_t*>(message);
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        switch (event->response_type & 0x7f) {
        case XCB_ENTER_NOTIFY:
        case XCB_LEAVE_NOTIFY: {
            const auto* crossing = static_cast<const xcb_enter_notify_event_t*>(message);
            crossed((crossing->response_type & 0x7f) == XCB_ENTER_NOTIFY, crossing->event, crossing->detail,
                    crossing->root_x, crossing->root_y);
            break;
        }
        case XCB_MOTION_NOTIFY: {
            const auto* motion = static_cast<const xcb_motion_notify_event_t*>(message);
            moved(motion->event, motion->root_x, motion->root_y);
            break;
        }
        case XCB_BUTTON_PRESS:
        case XCB_BUTTON_RELEASE: {
            const auto* button = static_cast<const xcb_button_press_event_t*>(message);
            pushed((event->response_type & 0x7f) == XCB_BUTTON_PRESS, button->detail, button->event, button->root_x,
                   button->root_y);
            break;
        }
        case XCB_GE_GENERIC: {
            if (inputOpcode_ < 0 || static_cast<const xcb_ge_generic_event_t*>(message)->extension != inputOpcode_)
                break;
            // The extension's device and crossing events as xcb lays them out: the event's type at byte 8, a button's
            // number at 16, a crossing's detail at 19, the window at 24, then xcb's full sequence number (32) and the
            // point on the screen at 36 and 40 (16.16 fixed point).
            uint16_t kind = 0;
            uint32_t number = 0, window = 0;
            int32_t rootX = 0, rootY = 0;
            std::memcpy(&kind, bytes + 8, sizeof kind);
            std::memcpy(&number, bytes + 16, sizeof number);
            std::memcpy(&window, bytes + 24, sizeof window);
            std::memcpy(&rootX, bytes + 36, sizeof rootX);
            std::memcpy(&rootY, bytes + 40, sizeof rootY);
            const int x = rootX >> 16, y = rootY >> 16;
            if (kind == kInputEnter || kind == kInputLeave)
                crossed(kind == kInputEnter, window, bytes[19], x, y);
            else if (kind == kInputMotion)
                moved(window, x, y);
            else if (kind == kInputButtonPress || kind == kInputButtonRelease)
                pushed(kind == kInputButtonPress, number, window, x, y);
            break;
        }
        default: break;
        }
        return false;  // Qt handles every event as it would
    }

    bool pointerIn = false;  // the pointer is over a shown player
    bool pressIn = false;    // the button held was pressed over one

private:
    static constexpr uint16_t kInputButtonPress = 4, kInputButtonRelease = 5, kInputMotion = 6, kInputEnter = 7,
                              kInputLeave = 8;
    static constexpr uint8_t kDetailInferior = 2;

    void crossed(bool entered, uint32_t window, uint8_t detail, int x, int y) {
        // Into or out of a window inside this one: the pointer is still in it.
        if (detail == kDetailInferior) return;
        // Qt takes an entry queued behind a leave out of its queue as it hands the leave over, so the entry never
        // reaches the filter: where the pointer went is read from where it left, in any of the program's windows.
        set(pointerIn, inPlayer(entered ? window : 0, x, y));
    }
    void moved(uint32_t window, int x, int y) { set(pointerIn, inPlayer(window, x, y)); }
    void pushed(bool down, uint32_t number, uint32_t window, int x, int y) {
        if (number >= 4 && number <= 7) return;  // a wheel's turn
        pointerIn = inPlayer(window, x, y);
        set(pressIn, down && pointerIn);
    }
    static void set(bool& flag, bool value) {
        flag = value;
        applyKept();
    }
    int inputOpcode_ = -1;
};

struct Keepers {
    std::vector<const QWidget*> players;
    bool compressed = true;  // the application's setting while no player keeps every move
    std::unique_ptr<PointerWhereabouts> whereabouts;
};

// Never destroyed: its filter must not be let go after the application and its event dispatcher.
Keepers& keepers() {
    static auto* k = new Keepers;
    return *k;
}

bool inPlayer(uint32_t window, int x, int y) {
    for (const QWidget* player : keepers().players) {
        if (!player->isVisible()) continue;
        const QWidget* top = player->window();
        if (window && uint32_t(top->internalWinId()) != window) continue;
        const double scale = top->devicePixelRatioF();
        const QRectF area(QPointF(player->mapToGlobal(QPoint(0, 0))) * scale, QSizeF(player->size()) * scale);
        if (area.contains(x, y)) return true;
    }
    return false;
}

void applyKept() {
    const bool compress = keepers().compressed && !EveryMotionKept::keptNow();
    if (QCoreApplication::testAttribute(Qt::AA_CompressHighFrequencyEvents) != compress)
        QCoreApplication::setAttribute(Qt::AA_CompressHighFrequencyEvents, compress);
}

}  // namespace

bool EveryMotionKept::keptNow() {
    const Keepers& k = keepers();
    return k.whereabouts && (k.whereabouts->pointerIn || k.whereabouts->pressIn);
}

EveryMotionKept::EveryMotionKept(const QWidget* player) : player_(player) {
    Keepers& k = keepers();
    if (k.players.empty()) {
        k.compressed = QCoreApplication::testAttribute(Qt::AA_CompressHighFrequencyEvents);
        auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        if (x11 && x11->connection()) {
            k.whereabouts = std::make_unique<PointerWhereabouts>(x11->connection());
            QCoreApplication::instance()->installNativeEventFilter(k.whereabouts.get());
        }
    }
    k.players.push_back(player);
    applyKept();  // the pointer may be in its window already
}

EveryMotionKept::~EveryMotionKept() {
    Keepers& k = keepers();
    k.players.erase(std::find(k.players.begin(), k.players.end(), player_));
    if (!k.players.empty()) {
        applyKept();
        return;
    }
    if (k.whereabouts) {
        if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(k.whereabouts.get());
        k.whereabouts.reset();
    }
    QCoreApplication::setAttribute(Qt::AA_CompressHighFrequencyEvents, k.compressed);
}

}  // namespace fm
