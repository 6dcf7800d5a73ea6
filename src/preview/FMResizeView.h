#pragma once
// The preview's host: holds the preview (inside its content wrapper) and the playback toolbar either attached,
// in a frameless tool window that never takes keyboard focus, pinned 16 points inside the top-right corner of the
// editor's canvas and sized to the shown screen's aspect ratio, or detached, in an ordinary window of its own.
// Dragging the attached panel by its edge, or growing it beyond the canvas, detaches it; closing the detached
// window attaches it again.
#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <QWidget>

namespace fm {

class FMResizeView;

class PreviewContainerDelegate {
public:
    virtual ~PreviewContainerDelegate() = default;
    virtual QSizeF artboardSizeForPreview(FMResizeView* host) = 0;
    virtual bool isPreviewRecordingForContainer(FMResizeView* host) = 0;
    virtual void previewContainerRequestRecording(FMResizeView* host, bool recording) = 0;
    // The detached window lost the activation (to another window, or the application lost it).
    virtual void previewContainerWindowDidResignKey(FMResizeView* host) {}
};

inline constexpr double kPreviewMinimumWidth = 150, kPreviewMinimumHeight = 120;
inline constexpr double kPlaybackToolbarHeight = 41;

// The panel's frame for a requested window size, in screen coordinates with y growing downwards: `area` is the
// editor view's bounds on screen (made integral and inset by 16 here), `artboard` the shown screen's size.
QRectF previewPanelFrame(QRectF area, QSizeF artboard, double toolbarHeight, QSizeF requested, bool userIsResizing);

class FMResizeView : public QWidget {
public:
    enum State { EditorKey = 0, Repin = 1, ResizeEnded = 2, Detach = 3, SheetBegan = 4 };

    explicit FMResizeView(QWidget* parent = nullptr);
    ~FMResizeView() override;

    void setDelegate(PreviewContainerDelegate* delegate) { delegate_ = delegate; }
    PreviewContainerDelegate* delegate() const { return delegate_; }
    void setView_to_attach_to(QWidget* view);
    QWidget* view_to_attach_to() const { return viewToAttachTo_; }
    void setContentWrapper(QWidget* wrapper);
    QWidget* contentWrapper() const { return contentWrapper_; }
    void setPlaybackToolbar(QWidget* toolbar);
    QWidget* playbackToolbar() const { return playbackToolbar_; }
    void setShowPreviewButton(QWidget* button);

    void updateToState(int state, QSizeF attachedSize = {});
    void updateAttachedPosition();
    void closeAllWindows();
    bool isDetached() const { return detachedWindow_ && window() == detachedWindow_; }
    QWidget* attachedWindow() const { return attachedWindow_; }
    QWidget* detachedWindow() const { return detachedWindow_; }

    void attachWithSize(QSizeF size, bool forceAnimation);
    // The size the attached panel is asked for (window size, toolbar included; empty until the panel is made):
    // every placement fits the shown screen into it and into the canvas. It is set when the panel is made (from
    // the canvas's size), by a size given to attachWithSize (a resize the user lets go of, the detached window's
    // size on attaching, a saved editor state) and never by a placement, so a small or narrow screen leaves no
    // small panel behind for the next one, and the panel grows back with the canvas.
    QSizeF requestedAttachedSize() const { return requestedSize_; }
    // Moves the preview into a window of its own; that window takes the keyboard unless `takeKeyboard` is false
    // (it then opens behind the active window's keyboard, as a window beside it).
    void detach(bool takeKeyboard = true);
    QRectF windowFrameForSize(QSizeF size, bool userIsResizing) const;

    // The window events the platform does not name: a resize of the panel by the user ended; a sheet began or
    // ended on the editor window.
    void windowDidEndLiveResize();
    void windowWillBeginSheet() { updateToState(SheetBegan); }
    void windowDidEndSheet() { updateToState(EditorKey); }
    void showPreviewButtonPressed();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void layoutHost();
    void setWindowAlpha(QWidget* window, double alpha);
    bool editorHasSheet() const;

    QPointer<QWidget> attachedWindow_;
    QPointer<QWidget> detachedWindow_;
    PreviewContainerDelegate* delegate_ = nullptr;
    QPointer<QWidget> viewToAttachTo_;
    QPointer<QWidget> observedWindow_;
    QPointer<QWidget> contentWrapper_;
    QPointer<QWidget> playbackToolbar_;
    QPointer<QWidget> showPreviewButton_;
    QSizeF requestedSize_;
    bool sheetOnEditor_ = false;
    bool edgePressed_ = false;
    bool closingAll_ = false;
};

}  // namespace fm
