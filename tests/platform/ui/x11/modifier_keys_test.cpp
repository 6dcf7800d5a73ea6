// The modifier keys held now (modifierHeldNow) and the other keys held now (VirtualKeys), with real key events on a
// private X server (Qt's xcb platform; ctest runs this under tests/support/xvfb_run.py): XTEST presses and releases
// through xdotool, and the keyboard's focus moved to a window of another client (a connection of the test's own) and
// back.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <QKeyEvent>
#include <QProcess>
#include <QTest>
#include <QWidget>

#include <cstdlib>

#include "platform/ui/Helpers.h"
#include "platform/ui/VirtualKeys.h"
#include "platform/ui/ui_test_app.h"

namespace fm {
namespace {

// A window that counts the presses and releases of the modifier keys it gets.
class Keys : public QWidget {
public:
    Keys() {
        setGeometry(100, 100, 200, 200);
        setFocusPolicy(Qt::StrongFocus);
    }
    int presses = 0, releases = 0;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Shift) ++presses;
    }
    void keyReleaseEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Shift) ++releases;
    }
};

void xdotool(const QStringList& arguments) {
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), arguments), 0) << arguments.join(' ').toStdString();
}

// A window of another client, on a connection of its own, that can take the keyboard's focus.
struct OtherClient {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    xcb_window_t window = 0;
    OtherClient() {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        window = xcb_generate_id(connection);
        const uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE};
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 500, 100, 200, 200, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                          values);
        xcb_map_window(connection, window);
        std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    }
    ~OtherClient() { xcb_disconnect(connection); }
    // The keyboard's focus to `to` (as a window manager or a click of the user's moves it).
    void focus(xcb_window_t to) {
        xcb_set_input_focus(connection, XCB_INPUT_FOCUS_PARENT, to, XCB_CURRENT_TIME);
        std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    }
};

bool shiftHeld() { return modifierHeldNow(ModifierFlagShift); }

struct Focused {
    Keys keys;
    Focused() {
        keys.show();
        keys.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&keys));
    }
    // The key events made, once the window has the last of them.
    void type(const QStringList& steps, int presses, int releases) {
        xdotool(steps);
        ASSERT_TRUE(QTest::qWaitFor([&] { return keys.presses >= presses && keys.releases >= releases; }, 10000))
            << steps.join(' ').toStdString();
    }
};

// Qt's own reading is the keys as the last event's state had them, before that event: a Shift press carries no
// Shift, its release does. Shift is held from its press to its release, also when it is pressed alone.
TEST(ModifierHeldNow, ShiftPressedAloneIsHeldUntilItsRelease) {
    testApplication();
    Focused f;
    EXPECT_FALSE(shiftHeld());
    f.type({"keydown", "Shift_L"}, 1, 0);
    EXPECT_TRUE(shiftHeld()) << "pressed";
    EXPECT_TRUE(shiftHeld()) << "still held, asked again";
    f.type({"keyup", "Shift_L"}, 1, 1);
    EXPECT_FALSE(shiftHeld()) << "released";
    // Both Shift keys: held until the second is let go.
    f.type({"keydown", "Shift_L", "keydown", "Shift_R", "keyup", "Shift_L"}, 3, 2);
    EXPECT_TRUE(shiftHeld()) << "one of two released";
    f.type({"keyup", "Shift_R"}, 3, 3);
    EXPECT_FALSE(shiftHeld()) << "both released";
}

// The keyboard's focus in another program's window: a release there, and a press there whose key is still held when
// the focus comes back, are seen all the same.
TEST(ModifierHeldNow, KeysPressedOrReleasedWhileAnotherProgramHasTheKeyboard) {
    testApplication();
    Focused f;
    OtherClient other;
    f.type({"keydown", "Shift_L"}, 1, 0);
    EXPECT_TRUE(shiftHeld());
    other.focus(other.window);
    ASSERT_TRUE(QTest::qWaitFor([] { return QGuiApplication::applicationState() != Qt::ApplicationActive; }, 10000));
    xdotool({"keyup", "Shift_L"});
    EXPECT_TRUE(QTest::qWaitFor([] { return !shiftHeld(); }, 10000)) << "released in the other window";
    xdotool({"keydown", "Shift_L"});
    other.focus(xcb_window_t(f.keys.winId()));
    ASSERT_TRUE(QTest::qWaitFor([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }, 10000));
    EXPECT_TRUE(shiftHeld()) << "pressed in the other window, held when the keyboard came back";
    f.type({"keyup", "Shift_L"}, 1, 1);
    EXPECT_FALSE(shiftHeld());
}

// A key is held as the keyboard holds it: whatever was pressed before it or let go after it, and while another
// program has the keyboard.
TEST(VirtualKeysHeld, AsTheKeyboardHoldsThem) {
    testApplication();
    Focused f;
    OtherClient other;
    const int z = VirtualKeys::keyCodeForCharacter(std::string("z"));
    const struct {
        QStringList keys;
        bool zHeld, spaceHeld;
        bool elsewhere = false;  // the other program's window has the keyboard
    } steps[] = {
        {{"keydown", "alt", "keydown", "z"}, true, false},
        {{"keyup", "alt"}, true, false},
        {{"keyup", "z"}, false, false},
        {{"keydown", "space", "keydown", "ctrl", "keyup", "ctrl"}, false, true},
        {{"keyup", "space"}, false, false},
        {{"keydown", "shift", "keydown", "space", "keydown", "z"}, true, true},
        {{"keyup", "shift", "keyup", "space", "keyup", "z"}, false, false},
        {{"keydown", "z"}, true, false, true},
        {{"keyup", "z"}, false, false, true},
    };
    for (const auto& step : steps) {
        other.focus(step.elsewhere ? other.window : xcb_window_t(f.keys.winId()));
        xdotool(step.keys);
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return VirtualKeys::isKeyCodeHeld(z) == step.zHeld &&
                       VirtualKeys::isKeyCodeHeld(kSpaceBarCode) == step.spaceHeld;
            },
            10000))
            << step.keys.join(' ').toStdString();
    }
}

}  // namespace
}  // namespace fm
