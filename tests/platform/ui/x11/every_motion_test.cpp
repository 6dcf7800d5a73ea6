// Qt's folding of queued moves around a player, on a private X server (Qt's xcb platform; ctest runs this under
// tests/support/xvfb_run.py, once with the input extension and once without it, QT_XCB_NO_XI2). Real X input made
// with xdotool while the main thread is busy (the tool runs to its end before the loop goes on), so that all of it
// reaches Qt together, as after a busy moment or a stop of the program: a gesture that enters a player's window in
// that batch comes to the player move for move; a drag held on another window is folded as Qt folds it.
#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QProcess>
#include <QTest>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>

#include "platform/ui/EveryMotionKept.h"
#include "platform/ui/ui_test_app.h"

namespace fm {
namespace {

// A top-level window that counts the moves it gets (with a button held: drags) and its releases.
class Pad : public QWidget {
public:
    Pad(QPoint at, const char* title) {
        setWindowTitle(title);
        setMouseTracking(true);
        setGeometry(QRect(at, QSize(200, 200)));
    }
    int drags = 0, moves = 0, releases = 0;
    QPoint lastAt;  // of the last move, on the screen

protected:
    void mouseMoveEvent(QMouseEvent* event) override {
        ++(event->buttons() ? drags : moves);
        lastAt = event->globalPosition().toPoint();
    }
    void mouseReleaseEvent(QMouseEvent*) override { ++releases; }
};

void xdotool(const QStringList& arguments) {
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), arguments), 0) << arguments.join(' ').toStdString();
}

// The pointer to `at` (screen coordinates), once Qt has handed the move over to `pad`.
void pointAt(Pad& pad, QPoint at) {
    const int before = pad.moves;
    xdotool({"mousemove", QString::number(at.x()), QString::number(at.y())});
    ASSERT_TRUE(QTest::qWaitFor([&] { return pad.moves > before; }, 10000)) << "the pointer reached the window";
}

// In one run of xdotool, while the main thread waits for it: the pointer to `from` (when given), a press when
// `pressed`, ten moves 10 ms apart from `start` to `to`, and the release; then the loop goes on until `pad` has the
// last of it (the release, or the last move: Qt hands input over in order).
void madeWhileBusy(std::optional<QPoint> from, bool pressed, QPoint start, QPoint to, Pad& pad) {
    QStringList steps;
    if (from) steps.append({"mousemove", QString::number(from->x()), QString::number(from->y())});
    if (pressed) steps.append({"mousedown", "1"});
    for (int i = 1; i <= 10; ++i) {
        const QPoint p = start + (to - start) * i / 10;
        steps.append({"sleep", "0.01", "mousemove", QString::number(p.x()), QString::number(p.y())});
    }
    if (pressed) steps.append({"mouseup", "1"});
    xdotool(steps);
    ASSERT_TRUE(QTest::qWaitFor([&] { return pressed ? pad.releases > 0 : pad.lastAt == to; }, 10000))
        << "the input came";
}

struct Windows {
    Pad other{{100, 100}, "other"}, player{{400, 100}, "player"};
    std::unique_ptr<EveryMotionKept> keeper;
    explicit Windows(bool keep) {
        if (keep) keeper = std::make_unique<EveryMotionKept>(&player);
        for (Pad* pad : {&other, &player}) {
            pad->show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(pad));
        }
    }
};

TEST(EveryMotionKept, InputThatEntersAPlayerInABusyMomentComesMoveForMove) {
    testApplication();
    ASSERT_TRUE(QCoreApplication::testAttribute(Qt::AA_CompressHighFrequencyEvents)) << "Qt folds moves on X";
    for (bool pressed : {true, false}) {
        for (bool keep : {true, false}) {
            SCOPED_TRACE(std::string(pressed ? "a drag" : "the pointer moved") +
                         (keep ? " into a player" : " into a window that is no player: Qt folds the moves"));
            Windows w(keep);
            pointAt(w.other, {200, 200});
            const int before = w.player.moves;
            madeWhileBusy(QPoint(450, 200), pressed, {450, 200}, {550, 200}, w.player);
            const int moves = pressed ? w.player.drags : w.player.moves - before;
            if (keep)
                EXPECT_EQ(moves, pressed ? 10 : 11) << "every move, the first into the window too";
            else
                EXPECT_LT(moves, 10);
        }
    }
    EXPECT_TRUE(QCoreApplication::testAttribute(Qt::AA_CompressHighFrequencyEvents)) << "the setting back";
}

TEST(EveryMotionKept, ADragHeldOnAnotherWindowIsFoldedAsBefore) {
    testApplication();
    Windows w(true);
    pointAt(w.player, {500, 200});  // the player has had the pointer
    pointAt(w.other, {120, 200});
    madeWhileBusy(std::nullopt, true, {120, 200}, {280, 200}, w.other);
    EXPECT_LT(w.other.drags, 10);
    EXPECT_TRUE(QCoreApplication::testAttribute(Qt::AA_CompressHighFrequencyEvents));
}

// A player that is a part of its window, as the preview attached to the document window: a drag on the rest of the
// window is folded as Qt folds it (the canvas's drag tools step once for what queued meanwhile), while a gesture
// moved onto the player within the window comes move for move.
TEST(EveryMotionKept, OnlyThePlayersPartOfItsWindowKeepsEveryMove) {
    testApplication();
    Pad window{{100, 300}, "window"};
    window.resize(400, 200);
    Pad player{{0, 0}, "part"};
    player.setParent(&window);
    player.setGeometry(200, 0, 200, 200);  // the window's right half: 300-500 on the screen
    EveryMotionKept keeper(&player);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    pointAt(window, {150, 400});
    madeWhileBusy(std::nullopt, true, {150, 400}, {280, 400}, window);
    EXPECT_LT(window.drags, 10) << "beside the player";
    EXPECT_TRUE(QCoreApplication::testAttribute(Qt::AA_CompressHighFrequencyEvents));
    madeWhileBusy(QPoint(350, 400), true, {350, 400}, {450, 400}, player);
    EXPECT_EQ(player.drags, 10) << "onto the player";
}

TEST(EveryMotionKept, APlayerWhoseWindowAppearedUnderThePointerKeepsEveryMove) {
    testApplication();
    xdotool({"mousemove", "500", "200"});
    Windows w(true);  // shown under the pointer, which has not moved since
    madeWhileBusy(std::nullopt, true, {500, 200}, {580, 200}, w.player);
    EXPECT_EQ(w.player.drags, 10);
}

}  // namespace
}  // namespace fm
