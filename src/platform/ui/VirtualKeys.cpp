/*
 * Turns key events and characters into virtual key codes and tracks which keys are held, using two
 * process-wide tables: the learnt character map and the held set. KeyWatcher, installed once on
 * the application, sends each press, shortcut override and release to noteKeyEvent. noteKeyEvent
 * finds the code with keyCodeForKeyEvent, updates the held set and, on presses, learns the typed
 * text; deactivating the application empties the held set. keyCodeForKeyEvent tries named Qt keys
 * first, then the native scan code through the evdev table, then the US table. isKeyCodeHeld asks
 * the X server's key map first and falls back to the held set.
 */
#include "platform/ui/VirtualKeys.h"

#include <xcb/xcb.h>

#include <QtGui/qguiapplication_platform.h>
#include <QApplication>
#include <QKeyEvent>

#include <cstdlib>
#include <set>

namespace fm {

namespace {

// Character to code, filled by learn and emptied by onInputChange.
std::map<std::string, uint16_t>& learnt() {
    static std::map<std::string, uint16_t> map;
    return map;
}

// Codes held according to the key events seen and to setKeyCodeHeld.
std::set<int>& held() {
    static std::set<int> keys;
    return keys;
}

// Linux input (evdev) key numbers to the platform's virtual key codes of the keys at the same place.
const std::map<int, int>& evdevTable() {
    static const std::map<int, int> table = {
        {1, 53},    {2, 18},    {3, 19},    {4, 20},  {5, 21},   {6, 23},  {7, 22},  {8, 26},  {9, 28},    {10, 25},
        {11, 29},   {12, 27},   {13, 24},   {14, 51}, {15, 48},  {16, 12}, {17, 13}, {18, 14}, {19, 15},   {20, 17},
        {21, 16},   {22, 32},   {23, 34},   {24, 31}, {25, 35},  {26, 33}, {27, 30}, {28, 36}, {30, 0},    {31, 1},
        {32, 2},    {33, 3},    {34, 5},    {35, 4},  {36, 38},  {37, 40}, {38, 37}, {39, 41}, {40, 39},   {41, 50},
        {43, 42},   {44, 6},    {45, 7},    {46, 8},  {47, 9},   {48, 11}, {49, 45}, {50, 46}, {51, 43},   {52, 47},
        {53, 44},   {55, 67},   {57, 49},   {74, 78}, {78, 69},  {86, 10}, {96, 76}, {98, 75}, {103, 126}, {105, 123},
        {106, 124}, {108, 125}, {111, 117}, {71, 89}, {72, 91},  {73, 92}, {75, 86}, {76, 87}, {77, 88},   {79, 83},
        {80, 84},   {81, 85},   {82, 82},   {83, 65}, {117, 81},
    };
    return table;
}

int keyCodeForEvdev(int evdev) {
    auto it = evdevTable().find(evdev);
    // Answers -1 for evdev numbers the table lacks.
    return it == evdevTable().end() ? -1 : it->second;
}

int evdevForKeyCode(int keyCode) {
    // Linear search over the values, the reverse of keyCodeForEvdev; -1 when no entry has the
    // code.
    for (const auto& [evdev, code] : evdevTable())
        if (code == keyCode) return evdev;
    return -1;
}

// Whether the X server holds the key down now: its key map, one bit per X key code (the evdev number plus 8). None
// where the display is not X11 or the server does not answer.
std::optional<bool> serverHoldsKey(int keyCode) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection) return std::nullopt;
    // The request is blocking and asks for no error object; the reply is allocated by xcb, so it
    // is released with free below.
    xcb_query_keymap_reply_t* reply = xcb_query_keymap_reply(connection, xcb_query_keymap(connection), nullptr);
    if (!reply) return std::nullopt;
    const int evdev = evdevForKeyCode(keyCode);
    const int x = evdev + 8;
    // The map is one bit per X key code, eight codes per byte. For example, evdev 30 gives X code
    // 38, which is bit 6 of byte 4. A code missing from the table answers false, not none.
    const bool down = evdev >= 0 && x < 256 && (reply->keys[x / 8] & (1 << (x % 8))) != 0;
    std::free(reply);
    return down;
}

// Every key event that passes, at each of its receivers (a press seen twice is held once). A press that a shortcut
// takes is delivered only as its shortcut override, which counts as the press.
class KeyWatcher : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* object, QEvent* event) override {
        switch (event->type()) {
        case QEvent::KeyPress:
        // Since held is a set, a press that arrives both as an override and as a KeyPress is held
        // only once, and learning the same text twice just overwrites the entry.
        case QEvent::ShortcutOverride: VirtualKeys::noteKeyEvent(*static_cast<QKeyEvent*>(event), true); break;
        case QEvent::KeyRelease: VirtualKeys::noteKeyEvent(*static_cast<QKeyEvent*>(event), false); break;
        // Releases that happen while another application is active are never delivered here, so
        // every held key is forgotten.
        case QEvent::ApplicationDeactivate: held().clear(); break;
        default: break;
        }
        // Never consumes the event; each receiver still gets it.
        return QObject::eventFilter(object, event);
    }
};

}  // namespace

const std::map<std::string, uint16_t>& VirtualKeys::defaultUSMap() {
    static const std::map<std::string, uint16_t> table = [] {
        std::map<std::string, uint16_t> t = {
            {"a", 0},  {"s", 1},         {"d", 2},  {"f", 3},   {"h", 4},  {"g", 5},  {"z", 6},   {"x", 7},   {"c", 8},
            {"v", 9},  {"\xC2\xA7", 10}, {"b", 11}, {"q", 12},  {"w", 13}, {"e", 14}, {"r", 15},  {"y", 16},  {"t", 17},
            {"]", 30}, {"o", 31},        {"u", 32}, {"[", 33},  {"i", 34}, {"p", 35}, {"\r", 36}, {"l", 37},  {"j", 38},
            {"'", 39}, {"k", 40},        {";", 41}, {"\\", 42}, {",", 43}, {"n", 45}, {"m", 46},  {"\t", 48}, {" ", 49},
            {"`", 50}, {".", 65},        {"*", 67}, {"+", 69},  {"/", 75}, {"-", 78}, {"=", 81},
        };
        // Digits 0 to 7 take codes 82 to 89 (for example "5" becomes 87), and 8 and 9 take 91 and
        // 92.
        for (int d = 0; d <= 7; ++d) t[std::string(1, static_cast<char>('0' + d))] = static_cast<uint16_t>(82 + d);
        t["8"] = 91;
        t["9"] = 92;
        return t;
    }();
    return table;
}

const std::map<std::string, uint16_t>& VirtualKeys::keyMapping() { return learnt(); }

void VirtualKeys::onInputChange() { learnt().clear(); }

void VirtualKeys::learn(const std::string& characters, uint16_t keyCode) {
    // Empty text is ignored; a later press with the same text replaces the earlier code.
    if (!characters.empty()) learnt()[characters] = keyCode;
}

uint16_t VirtualKeys::keyCodeForCharacter(const std::optional<std::string>& character) {
    if (!character) return 0;
    auto it = learnt().find(*character);
    // A learnt code of 0 is treated as unknown and falls through to the US table.
    if (it != learnt().end() && it->second != 0) return it->second;
    auto us = defaultUSMap().find(*character);
    return us == defaultUSMap().end() ? 0 : us->second;
}

std::optional<int> VirtualKeys::keyCodeForQtKey(int qtKey) {
    switch (qtKey) {
    case Qt::Key_Return: return kReturnKeyCode;
    case Qt::Key_Enter: return kEnterKeyCode;
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return kTabKeyCode;  // Backtab is the Tab key with Shift
    case Qt::Key_Space: return kSpaceBarCode;
    case Qt::Key_Backspace: return kDeleteKeyCode;
    case Qt::Key_Escape: return kEscapeKeyCode;
    case Qt::Key_Delete: return kForwardDeleteKeyCode;
    case Qt::Key_Left: return kLeftArrowKeyCode;
    case Qt::Key_Right: return kRightArrowKeyCode;
    case Qt::Key_Down: return kDownArrowKeyCode;
    case Qt::Key_Up: return kUpArrowKeyCode;
    default: return std::nullopt;
    }
}

int VirtualKeys::keyCodeForKeyEvent(const QKeyEvent& event) {
    if (const auto named = keyCodeForQtKey(event.key())) return *named;
    // X11 key codes are the evdev numbers plus 8.
    const int evdev = static_cast<int>(event.nativeScanCode()) - 8;
    // A scan code of 0 (as on events with no native key) skips the table, which would otherwise be
    // searched for -8.
    if (event.nativeScanCode() != 0) {
        const int code = keyCodeForEvdev(evdev);
        if (code >= 0) return code;
    }
    // The lowercased text is used, so Shift+A ("A") finds "a" and answers 0.
    const std::string text = event.text().toLower().toStdString();
    auto us = defaultUSMap().find(text);
    return us == defaultUSMap().end() ? 0 : us->second;
}

void VirtualKeys::noteKeyEvent(const QKeyEvent& event, bool pressed) {
    const int code = keyCodeForKeyEvent(event);
    if (pressed) {
        held().insert(code);
        const std::string text = event.text().toStdString();
        // Learning needs a physical key (a scan code) and text that begins with a printable byte;
        // text under 0x20, such as a control character, is not learnt.
        if (!text.empty() && event.nativeScanCode() != 0 && static_cast<unsigned char>(text[0]) >= 0x20)
            learn(text, static_cast<uint16_t>(code));
    } else if (!event.isAutoRepeat()) {
        held().erase(code);
    }
}

bool VirtualKeys::isKeyCodeHeld(int keyCode) {
    // Where the server answers, the held set is not consulted at all.
    if (const auto down = serverHoldsKey(keyCode)) return *down;
    return held().count(keyCode) != 0;
}

void VirtualKeys::setKeyCodeHeld(int keyCode, bool isHeld) {
    if (isHeld)
        held().insert(keyCode);
    else
        held().erase(keyCode);
}

void VirtualKeys::installKeyWatcher() {
    static KeyWatcher* watcher = nullptr;
    // Once made, the watcher stays (it is parented to the application), so later calls return;
    // without an application, nothing is installed.
    if (watcher || !QCoreApplication::instance()) return;
    watcher = new KeyWatcher(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(watcher);
}

}  // namespace fm
