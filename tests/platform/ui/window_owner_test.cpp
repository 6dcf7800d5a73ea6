// Windows kept while shown: alive after their maker let go, released once hidden, and destroyed with their owner
// (which the program ends before the application object).
#include "platform/ui/WindowOwner.h"

#include <gtest/gtest.h>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

#include "platform/dispatch/RunLoop.h"
#include "ui_test_app.h"

namespace fm {
namespace {

// A shown window that only the owner holds.
QPointer<QWidget> keptWindow() {
    auto window = std::make_shared<QWidget>();
    window->show();
    QPointer<QWidget> watched = window.get();
    WindowOwner::keepWhileShown(std::move(window));
    return watched;
}

TEST(WindowOwner, KeepsAWindowWhileShownAndEndsWhatItStillKeeps) {
    testApplication();
    std::optional<WindowOwner> owner(std::in_place);
    QPointer<QWidget> closed = keptWindow(), open = keptWindow();
    RunLoop::runUntilIdle();
    ASSERT_TRUE(closed && open);
    EXPECT_EQ(WindowOwner::keptCount(), 2u);

    closed->hide();
    RunLoop::runUntilIdle();
    EXPECT_FALSE(closed);
    EXPECT_TRUE(open);

    owner.reset();
    EXPECT_FALSE(open);
    EXPECT_EQ(WindowOwner::keptCount(), 0u);  // the fallback keeps nothing yet
}

}  // namespace
}  // namespace fm
