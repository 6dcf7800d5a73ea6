// What a window asks stays above it: raising or showing a window raises after it its own dialogs (a sheet, a dialog
// on that sheet, a panel transient for it without a parent) and those of the whole program (a notice), in the order
// they were shown, and no other window's. (What the user sees on a real display: tests/e2e's detached_notice flow.)
#include "platform/ui/DialogStacking.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDialog>
#include <QEvent>
#include <QWidget>
#include <QWindow>

#include <string>
#include <utility>
#include <vector>

#include "ui_test_app.h"

namespace fm {
namespace {

// Notes the windows raised, by name.
class RaiseLog : public QObject {
public:
    std::vector<std::string> raised;
    void watch(QWidget& window, const char* name) {
        window.setObjectName(name);
        window.installEventFilter(this);
    }
    std::vector<std::string> take() { return std::exchange(raised, {}); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::ZOrderChange) raised.push_back(watched->objectName().toStdString());
        return false;
    }
};

TEST(DialogStacking, ARaisedWindowTakesItsOwnDialogsAndTheProgramsAlongInTheOrderShown) {
    testApplication();
    QWidget a, b;
    a.show();
    b.show();
    QDialog sheetOnA(&a), onTheSheet(&sheetOnA), panelForA, notice, sheetOnB(&b);
    (void)panelForA.winId();  // its window, to be made transient for A before it is shown
    panelForA.windowHandle()->setTransientParent(a.windowHandle());
    QWidget toolOfA(&a, Qt::Tool);  // a panel of the window, as the attached preview
    RaiseLog log;
    for (auto [dialog, name] : {std::pair<QWidget*, const char*>{&notice, "notice"},
                                {&sheetOnA, "sheet on A"},
                                {&onTheSheet, "dialog on the sheet"},
                                {&panelForA, "panel for A"},
                                {&sheetOnB, "sheet on B"}}) {
        dialog->show();
        log.watch(*dialog, name);
    }
    EXPECT_EQ(dialogOwner(&onTheSheet), &a);
    EXPECT_EQ(dialogOwner(&panelForA), &a);
    EXPECT_EQ(dialogOwner(&notice), nullptr);
    QCoreApplication::processEvents();
    log.take();

    a.raise();
    EXPECT_EQ(log.take(), (std::vector<std::string>{"notice", "sheet on A", "dialog on the sheet", "panel for A"}));
    toolOfA.show();
    QCoreApplication::processEvents();
    log.take();
    toolOfA.raise();
    EXPECT_EQ(log.take(), (std::vector<std::string>{"notice", "sheet on A", "dialog on the sheet", "panel for A"}));
    // A notice shown again goes last; a hidden dialog stays where it is.
    notice.hide();
    notice.show();
    sheetOnA.hide();
    b.raise();
    EXPECT_EQ(log.take(), (std::vector<std::string>{"sheet on B", "notice"}));
    // A window shown takes them along once it is on the screen.
    QWidget c;
    c.show();
    EXPECT_TRUE(log.take().empty());
    QCoreApplication::processEvents();
    EXPECT_EQ(log.take(), (std::vector<std::string>{"notice"}));
}

}  // namespace
}  // namespace fm
