/*
 * Tests a progress panel shown as a window-modal sheet or as a titled window. Its close button
 * runs the close action once, both when canceling and when pressed after an error. Updates sent
 * from a worker thread take effect only once the main queue is drained, and the last value wins. A
 * fixture swaps the workspace opener for one that records each URL, so tests of a text field with
 * links can check where the hand cursor shows and which clicks open a link, including a link
 * wrapped over lines. A table-driven test checks how custom-scheme links turn into the URL they
 * name, or into nothing.
 */
#include "platform/ui/ProgressPanel.h"

#include <gtest/gtest.h>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include <thread>

#include "platform/dispatch/RunLoop.h"
#include "platform/ui/HyperlinkTextField.h"
#include "platform/ui/Workspace.h"
#include "ui_test_app.h"

namespace fm {
namespace {

TEST(ProgressPanel, ASheetClosedByItsButtonEndsAndRunsTheCloseActionOnce) {
    testApplication();
    QWidget window;
    window.resize(600, 400);
    window.show();
    ProgressPanel panel;
    int actions = 0;
    panel.setCloseAction([&] { ++actions; });
    // Presenting as a sheet makes the window the panel's parent with window modality, as the next
    // checks require.
    panel.presentSheetFromWindow(&window);
    EXPECT_EQ(panel.parentWindow(), &window);
    EXPECT_TRUE(panel.isVisible());
    EXPECT_EQ(panel.windowModality(), Qt::WindowModal);
    EXPECT_EQ(panel.cancelButton()->text(), "Cancel");
    EXPECT_FALSE(panel.canceled());

    // One click must run the close action once, set canceled and hide the panel, yet leave the
    // parent window shown.
    QTest::mouseClick(panel.cancelButton(), Qt::LeftButton);
    EXPECT_EQ(actions, 1);
    EXPECT_TRUE(panel.canceled());
    EXPECT_FALSE(panel.isVisible());
    EXPECT_TRUE(window.isVisible());  // the panel never owned or closed the document window
}

TEST(ProgressPanel, AfterAnErrorTheButtonClosesAndStillRunsTheAction) {
    testApplication();
    ProgressPanel panel;
    int actions = 0;
    panel.setCloseAction([&] { ++actions; });
    panel.presentWithTitle("Exporting");
    EXPECT_EQ(panel.windowTitle(), "Exporting");
    panel.errorUI("The export failed.");
    // The drain lets any work errorUI queued on the main queue run before the indicator, button
    // and field are checked.
    drainMainQueue();
    EXPECT_TRUE(panel.indicator()->isHidden());
    EXPECT_EQ(panel.cancelButton()->text(), "Close");
    EXPECT_EQ(panel.field()->text(), "The export failed.");
    QTest::keyClick(&panel, Qt::Key_Escape);  // Escape presses the button too
    EXPECT_EQ(actions, 1);
    EXPECT_FALSE(panel.isVisible());
}

TEST(ProgressPanel, UpdatesFromAnotherThreadLandOnTheMainQueueInOrder) {
    testApplication();
    ProgressPanel panel;
    std::thread worker([&] {
        for (int i = 1; i <= 100; ++i) {
            // Each call from the worker thread is queued for the main queue; after 100 steps the
            // last value set is 7.0, which must end as 1.0, the indicator at its maximum.
            panel.setProgress(i / 100.0);
            panel.setStatus("step " + std::to_string(i));
        }
        panel.setProgress(7.0);  // out of range: clamped
    });
    // Joining first means every update has been queued, yet none may have run before the drain
    // below.
    worker.join();
    EXPECT_EQ(panel.progress(), 0.0);  // nothing happens before the main queue runs
    drainMainQueue();
    EXPECT_EQ(panel.progress(), 1.0);
    EXPECT_EQ(panel.indicator()->value(), panel.indicator()->maximum());
    EXPECT_EQ(panel.field()->text(), "step 100");
}

TEST(ProgressPanel, UpdatesQueuedForADestroyedPanelAreDropped) {
    testApplication();
    // Both updates are queued while the panel lives and must find it gone when the queue drains;
    // the test passes if nothing crashes.
    auto panel = std::make_unique<ProgressPanel>();
    panel->setProgress(0.5);
    panel->setStatus("late");
    panel.reset();
    drainMainQueue();  // must not touch the gone panel
}

TEST(ProgressPanel, ACloseActionMayDestroyThePanel) {
    testApplication();
    auto* panel = new ProgressPanel;
    // The action deletes the panel from inside closeClicked, so closeClicked must not use the
    // panel after running it; nothing else frees the pointer.
    panel->setCloseAction([panel] { delete panel; });
    panel->presentWithTitle("Uploading");
    panel->closeClicked();
}

class HyperlinkTextFieldTest : public ::testing::Test {
protected:
    void SetUp() override {
        testApplication();
        // The replacement records each URL instead of opening it and reports success; the previous
        // opener is kept for TearDown to restore.
        previous_ = setWorkspaceOpener([this](const std::string& url) {
            opened.push_back(url);
            return true;
        });
    }
    void TearDown() override { setWorkspaceOpener(previous_); }
    std::vector<std::string> opened;

private:
    WorkspaceOpener previous_;
};

TEST_F(HyperlinkTextFieldTest, HandAndClicksOnlyOverTheLinks) {
    HyperlinkTextField field(
        R"(See <a href="https://a.example/">first</a> and then <a href="https://b.example/">second</a>.)");
    field.resize(400, 40);
    field.show();
    // The field takes clicks on links only: its text can be neither edited nor selected with the
    // mouse.
    EXPECT_FALSE(field.textInteractionFlags() & (Qt::TextEditable | Qt::TextSelectableByMouse));

    const auto infos = field.hyperlinkInfos();
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0].url, "https://a.example/");
    EXPECT_EQ(infos[1].url, "https://b.example/");
    // Length 5 is the character count of the link text "first".
    EXPECT_EQ(infos[0].length, 5);
    const QRectF first = infos[0].rect, second = infos[1].rect;
    ASSERT_LT(first.right(), second.left());
    // A point midway between the two link rectangles, on the first one's line, lies over the plain
    // text between them.
    const QPointF between((first.right() + second.left()) / 2, first.center().y());

    EXPECT_TRUE(field.showsHandAt(first.center()));
    EXPECT_TRUE(field.showsHandAt(second.center()));
    EXPECT_FALSE(field.showsHandAt(between));
    // Five pixels left of the first link is still plain text.
    EXPECT_FALSE(field.showsHandAt(QPointF(first.left() - 5, first.center().y())));

    QTest::mouseMove(&field, first.center().toPoint());
    EXPECT_EQ(field.cursor().shape(), Qt::PointingHandCursor);
    QTest::mouseMove(&field, between.toPoint());
    EXPECT_NE(field.cursor().shape(), Qt::PointingHandCursor);

    // A click between the links opens nothing; a click on the second opens only its URL.
    QTest::mouseClick(&field, Qt::LeftButton, {}, between.toPoint());
    EXPECT_TRUE(opened.empty());
    QTest::mouseClick(&field, Qt::LeftButton, {}, second.center().toPoint());
    EXPECT_EQ(opened, std::vector<std::string>{"https://b.example/"});
}

TEST_F(HyperlinkTextFieldTest, AWrappedLinkHasARectanglePerLineAndOpensOnce) {
    HyperlinkTextField field(
        R"(<a href="https://long.example/">a rather long link that has to wrap onto more lines</a>)");
    field.setWordWrap(true);
    field.resize(90, 200);
    field.show();
    const auto infos = field.hyperlinkInfos();
    // A link wrapped onto several lines gives one info per line, each with the same URL; clicking
    // the second line's rectangle opens it once.
    ASSERT_GE(infos.size(), 2u);
    for (const auto& info : infos) EXPECT_EQ(info.url, "https://long.example/");
    QTest::mouseClick(&field, Qt::LeftButton, {}, infos[1].rect.center().toPoint());
    EXPECT_EQ(opened.size(), 1u);
    // Text without anchors yields no infos.
    HyperlinkTextField plain("no links here");
    EXPECT_TRUE(plain.hyperlinkInfos().empty());
}

TEST(SanitizedURL, CustomSchemeLinksBecomeTheURLTheyName) {
    // Going by the expected values, the scheme is matched in any case and dropped with its
    // slashes. A leading "https//" or "http//" gets its colon back, a space is percent-encoded,
    // and existing escapes are kept. An empty remainder or a link without the scheme gives
    // nullopt.
    const struct {
        const char* link;
        std::optional<std::string> expected;
    } cases[] = {
        {"fablemark://https//example.com/files/demo.fmd", "https://example.com/files/demo.fmd"},
        {"fablemark:http//host:8080/a//b.fmd?x=1", "http://host:8080/a//b.fmd?x=1"},
        {"fablemark://https//example.com/My%20Doc.fmd", "https://example.com/My%20Doc.fmd"},
        {"fablemark:///home/me/demo.fmd", "home/me/demo.fmd"},
        {"FABLEMARK://localhost:8000/a%20b.fmd", "localhost:8000/a%20b.fmd"},  // no scheme left
        // The link's encoding is kept: an encoded slash is no separator, and what it hides no dot segment.
        {"fablemark://https//example.com/a/..%2F..%2Fb/c.fmd", "https://example.com/a/..%2F..%2Fb/c.fmd"},
        {"fablemark://example.com/a/..%2F..%2Fb/c.fmd", "example.com/a/..%2F..%2Fb/c.fmd"},
        {"fablemark://https//example.com/evil.desktop%00.fmd", "https://example.com/evil.desktop%00.fmd"},
        {"fablemark://https//example.com/My Doc.fmd", "https://example.com/My%20Doc.fmd"},
        {"fablemark://", std::nullopt},
        {"no scheme at all", std::nullopt},
    };
    // Each failure message names the link being checked.
    for (const auto& c : cases) EXPECT_EQ(sanitizedURLByRemovingScheme(c.link), c.expected) << c.link;
}

}  // namespace
}  // namespace fm
