// The preview host: the attached panel's frame in tables, and its states (attached, hidden under a sheet,
// detached, attached again) under the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>

#include "platform/dispatch/RunLoop.h"
#include "platform/ui/Alert.h"
#include "preview/FMResizeView.h"
#include "preview_support.h"

namespace fm {
namespace {

// Each case gives the editor's area, the artboard, the requested size and whether a live resize is
// under way, and expects the panel frame. The x of a pinned frame is the area's right edge less 16
// less the width, e.g. 1000 - 16 - 225 = 759. With an empty area the last case's x is 0 - 150 =
// -150 and its y is 0.
TEST(PreviewHost, PanelFrame) {
    struct Case {
        const char* what;
        QRectF area;
        QSizeF artboard;
        QSizeF requested;
        bool resizing;
        QRectF expected;
    };
    const Case cases[] = {
        {"fits the artboard's aspect, pinned 16 points inside the top-right corner",
         {0, 0, 1000, 800},
         {375, 667},
         {300, 441},
         false,
         {759, 16, 225, 441}},
        {"never larger than the artboard", {0, 0, 1000, 800}, {375, 667}, {1000, 2000}, false, {609, 16, 375, 708}},
        {"scaled down into a small canvas, not below the minimum width",
         {0, 0, 300, 300},
         {375, 667},
         {375, 708},
         false,
         {134, 16, 150, 268}},
        {"an area that is not on whole points is made integral first",
         {0.4, 0.6, 999.2, 799.1},
         {375, 667},
         {300, 441},
         false,
         {759, 16, 225, 441}},
        {"resizing projects onto the aspect line",
         {0, 0, 1000, 800},
         {100, 200},
         {400, 441},
         true,
         {744, 16, 240, 521}},
        {"resizing keeps the minimum", {0, 0, 1000, 800}, {100, 200}, {10, 50}, true, {834, 16, 150, 120}},
        {"no editor view and no artboard: the minimum size", {}, {}, {300, 300}, false, {-150, 0, 150, 120}},
    };
    for (const Case& c : cases) {
        // The frame is streamed out by hand, so a failing case names itself and prints the frame
        // it got.
        const QRectF got = previewPanelFrame(c.area, c.artboard, kPlaybackToolbarHeight, c.requested, c.resizing);
        EXPECT_EQ(got, c.expected) << c.what << ": got " << got.x() << "," << got.y() << " " << got.width() << "x"
                                   << got.height();
    }
}

// Reports a 100 x 200 artboard. Every recording request is kept in order, so the test can see a
// stop followed by a restart.
struct Delegate : PreviewContainerDelegate {
    bool recording = false;
    std::vector<bool> requests;
    QSizeF artboardSizeForPreview(FMResizeView*) override { return {100, 200}; }
    bool isPreviewRecordingForContainer(FMResizeView*) override { return recording; }
    void previewContainerRequestRecording(FMResizeView*, bool r) override {
        requests.push_back(r);
        recording = r;
    }
};

// Keeps the text of every alert and answers with the first button at once, both modal and as a
// sheet, so the detach's warning completes without a user.
struct SheetPresenter : AlertPresenter {
    std::vector<std::string> shown;
    int runModal(const Alert& a) override {
        shown.push_back(a.messageText);
        return AlertFirstButtonReturn;
    }
    void beginSheet(const Alert& a, QWidget*, std::function<void(int)> done) override {
        shown.push_back(a.messageText);
        if (done) done(AlertFirstButtonReturn);
    }
};

TEST(PreviewHost, AttachesHidesUnderASheetDetachesAndReattaches) {
    // The application object must exist before any widget is made.
    previewtest::app();
    auto presenter = std::make_shared<SheetPresenter>();
    // The previous presenter is kept so the end of the test can put it back for other tests.
    auto previousPresenter = setAlertPresenter(presenter);
    QWidget editor;
    editor.resize(1000, 800);
    auto* canvas = new QWidget(&editor);
    canvas->setGeometry(0, 0, 1000, 800);
    editor.show();
    Delegate delegate;
    FMResizeView host;
    auto* wrapper = new QWidget();
    auto* toolbar = new QWidget();
    auto* button = new QWidget(&editor);
    host.setContentWrapper(wrapper);
    host.setPlaybackToolbar(toolbar);
    host.setDelegate(&delegate);
    host.setView_to_attach_to(canvas);
    host.setShowPreviewButton(button);

    // EditorKey attaches the panel to the canvas and hides the show-preview button while attached.
    host.updateToState(FMResizeView::EditorKey);
    ASSERT_TRUE(host.attachedWindow());
    EXPECT_EQ(host.window(), host.attachedWindow());
    EXPECT_FALSE(host.isDetached());
    EXPECT_FALSE(button->isVisibleTo(&editor));
    EXPECT_EQ(host.attachedWindow()->windowOpacity(), 1.0);
    // Attached: toolbar on top, the preview below it.
    EXPECT_EQ(toolbar->geometry(), QRect(0, 0, host.width(), 41));
    // The toolbar's 41 points come first, and the wrapper takes the rest of the host's height.
    EXPECT_EQ(wrapper->geometry(), QRect(0, 41, host.width(), host.height() - 41));
    // The attached window sits exactly where windowFrameForSize pins a panel of its own size.
    const QRect pinned = host.attachedWindow()->geometry();
    const QRectF expected = host.windowFrameForSize(QSizeF(pinned.size()), false);
    EXPECT_EQ(QRectF(pinned), expected);

    // The attached window is hidden with opacity 0, not closed, so ending the sheet only has to
    // restore 1.0.
    host.windowWillBeginSheet();
    EXPECT_EQ(host.attachedWindow()->windowOpacity(), 0.0) << "hidden under the sheet";
    host.windowDidEndSheet();
    EXPECT_EQ(host.attachedWindow()->windowOpacity(), 1.0);

    // Letting go of a small resize snaps back; a large one detaches, stopping the recording and starting it again.
    host.attachedWindow()->resize(200, 300);
    // A 200 x 300 drag is small enough to snap back into the pinned frame for that size.
    host.windowDidEndLiveResize();
    EXPECT_FALSE(host.isDetached());
    EXPECT_EQ(QRectF(host.attachedWindow()->geometry()), host.windowFrameForSize(QSizeF(200, 300), false));
    // With recording on, detaching must ask to stop and then start again, and warn once.
    delegate.recording = true;
    host.attachedWindow()->resize(990, 500);
    // A 990 x 500 drag is large enough to detach.
    host.windowDidEndLiveResize();
    ASSERT_TRUE(host.isDetached());
    EXPECT_TRUE(host.detachedWindow()->isVisible());
    EXPECT_FALSE(host.attachedWindow()->isVisible());
    EXPECT_TRUE(button->isVisibleTo(&editor));
    EXPECT_EQ(delegate.requests, (std::vector<bool>{false, true}));
    EXPECT_EQ(presenter->shown, std::vector<std::string>{"Recording will restart"});
    EXPECT_EQ(wrapper->geometry(), host.rect()) << "detached, the preview fills the host";

    // A sheet on the editor leaves the detached window alone; closing it attaches the preview again.
    host.updateToState(FMResizeView::SheetBegan);
    EXPECT_TRUE(host.isDetached());
    host.updateToState(FMResizeView::EditorKey);
    host.detachedWindow()->close();
    // Reattaching after close is not immediate, so events are pumped until the host reports it is
    // attached.
    ASSERT_TRUE(runMainLoopUntil([&] {
        QApplication::processEvents();
        return !host.isDetached();
    }));
    EXPECT_EQ(host.window(), host.attachedWindow());
    EXPECT_TRUE(host.attachedWindow()->isVisible());
    // Closing every window drops the attached window as well.
    host.closeAllWindows();
    EXPECT_FALSE(host.attachedWindow());
    setAlertPresenter(previousPresenter);
}

}  // namespace
}  // namespace fm
