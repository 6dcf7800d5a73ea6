/*
 * Hosts the preview and its playback toolbar in one of two top-level windows: an attached
 * frameless tool window placed over the editor view, or a detached ordinary window. Editor
 * activation, editor moves, sheets, the end of a live resize, an edge drag and closing the
 * detached window all reach updateToState, which picks attachWithSize or detach and sets the
 * panel's opacity. Each move between windows reparents this widget and the toolbar, then calls
 * layoutHost to lay out the toolbar strip and the content wrapper. previewPanelFrame does the
 * attached placement from inputs gathered by windowFrameForSize.
 */
#include "preview/FMResizeView.h"

#include <QApplication>
#include <QMouseEvent>
#include <QWindow>

#include <algorithm>
#include <cmath>

#include "platform/foundation/Text.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Helpers.h"
#include "platform/ui/WindowShortcuts.h"

namespace fm {

namespace {
// NaN, infinities, zero and negatives all give the fallback, so a ratio taken with a zero height
// cannot reach the frame.
double finiteOr(double v, double fallback) { return std::isfinite(v) && v > 0 ? v : fallback; }
// Rounds to the nearest whole point, halves away from zero.
double roundPoint(double v) { return std::round(v); }
}  // namespace

QRectF previewPanelFrame(QRectF area, QSizeF artboard, double t, QSizeF requested, bool userIsResizing) {
    // The area: integral, then 16 points in from every side.
    if (area.isValid()) {
        // Floor the near edges and ceil the far ones, so the area only grows: left 10.4 and right
        // 200.6 give left 10 and width 191, then 26 and 159 after the inset.
        const double left = std::floor(area.left()), top = std::floor(area.top());
        area = QRectF(left, top, std::ceil(area.right()) - left, std::ceil(area.bottom()) - top);
        area.adjust(16, 16, -16, -16);
    }
    const double aw = artboard.width(), ah = artboard.height();
    // ch is the requested content height with the toolbar excluded: 400x341 with t 41 gives
    // 400x300.
    const double w = requested.width(), ch = requested.height() - t;
    double cw = 0, chh = 0;
    if (aw > 0 && ah > 0) {
        // A user's resize is scaled onto the aspect line and is clamped neither to the artboard
        // nor to the area.
        if (userIsResizing) {
            // Onto the artboard's aspect line.
            const double k = (w * aw + ch * ah) / (aw * aw + ah * ah);
            cw = aw * k;
            chh = ah * k;
        } else {
            // First fit the artboard's aspect inside the request, never above the artboard's own
            // size: artboard 1000x500 (r 2) and request 600x400 give 600x300.
            const double r = aw / ah;
            if (r >= w / ch) {
                cw = std::min(w, aw);
                chh = cw / r;
            } else {
                chh = std::min(ch, ah);
                cw = r * chh;
            }
            // Then fit the same aspect inside the area minus the toolbar: an area 500x441 turns
            // 600x300 into 500x250, and the panel becomes 500x291. With an empty area this gives
            // 0, so the minimum size is used.
            const double r2 = cw / chh;
            const double areaW = area.width(), areaH = area.height() - t;
            if (r2 >= areaW / areaH) {
                cw = std::min(areaW, cw);
                chh = cw / r2;
            } else {
                chh = std::min(areaH, chh);
                cw = r2 * chh;
            }
        }
    }
    // With no artboard, cw and chh stay 0 and the panel takes the minimum size; the toolbar height
    // is added back to the height only.
    const double width = roundPoint(std::max(finiteOr(cw, 0), preview_minimum_size.width()));
    const double height = roundPoint(std::max(finiteOr(chh, 0) + t, preview_minimum_size.height()));
    // Pinned to the area's top-right corner.
    return QRectF(area.right() - width, area.top(), width, height);
}

FMResizeView::FMResizeView(QWidget* parent) : QWidget(parent) {
    setAutoFillBackground(true);
    // Tracking gives the widget moves without a button held; mouseMoveEvent only acts when the
    // left button is down.
    setMouseTracking(true);
    QPalette p = palette();
    p.setColor(QPalette::Window,
               isDark(this) ? QColor::fromRgbF(0.24f, 0.24f, 0.24f) : QColor::fromRgbF(0.96f, 0.96f, 0.96f));
    setPalette(p);
}

FMResizeView::~FMResizeView() {
    // The editor window's filter goes first, so it cannot call back into a half-destroyed host.
    if (observedWindow_) observedWindow_->removeEventFilter(this);
    closingAll_ = true;
    // The window that currently contains this widget is skipped: deleting it here would delete
    // this widget a second time.
    if (detachedWindow_ && detachedWindow_ != window()) delete detachedWindow_.data();
    if (attachedWindow_ && attachedWindow_ != window()) delete attachedWindow_.data();
}

void FMResizeView::setView_to_attach_to(QWidget* view) {
    // The filter moves from the old editor window to the new one, so only one window is watched at
    // a time.
    if (observedWindow_) observedWindow_->removeEventFilter(this);
    viewToAttachTo_ = view;
    observedWindow_ = view ? view->window() : nullptr;
    if (observedWindow_) observedWindow_->installEventFilter(this);
}

void FMResizeView::setContentWrapper(QWidget* wrapper) {
    contentWrapper_ = wrapper;
    // Both the wrapper and the toolbar become children of the host and are placed at once by
    // layoutHost.
    if (wrapper) wrapper->setParent(this);
    layoutHost();
}

void FMResizeView::setPlaybackToolbar(QWidget* toolbar) {
    playbackToolbar_ = toolbar;
    if (toolbar) toolbar->setParent(this);
    layoutHost();
}

void FMResizeView::setShowPreviewButton(QWidget* button) {
    showPreviewButton_ = button;
    // The button is only shown while the preview is detached; updateToState keeps it that way.
    if (button) button->setVisible(isDetached());
}

void FMResizeView::showPreviewButtonPressed() {
    if (!isDetached()) return;
    detachedWindow_->raise();
    detachedWindow_->activateWindow();
}

QRectF FMResizeView::windowFrameForSize(QSizeF size, bool userIsResizing) const {
    QRectF area;
    // No view gives an empty area and no delegate gives an empty artboard; either way
    // previewPanelFrame falls back to the minimum size.
    if (viewToAttachTo_) area = QRectF(viewToAttachTo_->mapToGlobal(QPoint(0, 0)), QSizeF(viewToAttachTo_->size()));
    const QSizeF artboard = delegate_ ? delegate_->artboardSizeForPreview(const_cast<FMResizeView*>(this)) : QSizeF();
    const double t = playbackToolbar_ ? kPlaybackToolbarHeight : 0;
    return previewPanelFrame(area, artboard, t, size, userIsResizing);
}

bool FMResizeView::editorHasSheet() const { return sheetOnEditor_; }

void FMResizeView::setWindowAlpha(QWidget* w, double alpha) {
    if (w) w->setWindowOpacity(alpha);
}

void FMResizeView::updateToState(int state, QSizeF attachedSize) {
    if (state == SheetBegan) sheetOnEditor_ = true;
    if (state == EditorKey) sheetOnEditor_ = false;
    bool attach = true;
    // Activation and sheets keep whichever side the preview is on. Repin and ResizeEnded always
    // attach, and Detach never does.
    if (state == EditorKey || state == SheetBegan) attach = !isDetached();
    if (state == Detach) attach = false;
    // While a sheet is on the editor, the attached panel is made invisible rather than hidden; a
    // detached window always stays opaque.
    const double alpha = state == SheetBegan || editorHasSheet() ? 0 : 1;
    if (attach)
        attachWithSize(attachedSize, state == ResizeEnded);
    else if (state == Detach)
        detach();
    setWindowAlpha(window(), isDetached() ? 1 : alpha);
    if (showPreviewButton_) showPreviewButton_->setVisible(isDetached());
}

void FMResizeView::updateAttachedPosition() {
    // A detached preview ignores editor moves; only the attached panel follows them.
    if (attachedWindow_ && window() == attachedWindow_) updateToState(Repin);
}

void FMResizeView::attachWithSize(QSizeF s, bool forceAnimation) {
    (void)forceAnimation;  // frames change at once: the offscreen and X11 platforms animate nothing of a tool window
    QWidget* editorWindow = viewToAttachTo_ ? viewToAttachTo_->window() : nullptr;
    // Kept before reparenting, because isDetached turns false once this widget leaves the detached
    // window.
    QPointer<QWidget> fromDetached = isDetached() ? detachedWindow_ : nullptr;
    if (fromDetached) fromDetached->removeEventFilter(this);
    if (!attachedWindow_) {
        // A frameless tool window that never takes keyboard focus, floating over the editor window.
        attachedWindow_ = new QWidget(editorWindow, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
        attachedWindow_->setAttribute(Qt::WA_ShowWithoutActivating);
        attachedWindow_->setAttribute(Qt::WA_TranslucentBackground);
        const double ew = viewToAttachTo_ ? viewToAttachTo_->width() : 0;
        const double eh = viewToAttachTo_ ? viewToAttachTo_->height() : 0;
        // The first size is half the view less margins and toolbar: a 1000x800 view gives 492x344,
        // with 150x120 as the floor.
        attachedWindow_->resize(int(std::max(150.0, (ew - 15) / 2)), int(std::max(120.0, eh / 2 - 15 - 41)));
        attachedWindow_->installEventFilter(this);
        requestedSize_ = QSizeF(attachedWindow_->size());
    }
    QRect detachedContent;
    if (fromDetached) {
        detachedContent = QRect(fromDetached->geometry());
        detachedContent.setHeight(detachedContent.height() + int(kPlaybackToolbarHeight));
        // A missing or non-positive size falls back to the detached window's size.
        if (s.width() <= 0 || s.height() <= 0) s = detachedContent.size();
    }
    // The host is reparented only when it is not already inside the attached window.
    if (window() != attachedWindow_) {
        setParent(attachedWindow_);
        if (playbackToolbar_) playbackToolbar_->setParent(this);
        setGeometry(attachedWindow_->rect());
        show();
        if (playbackToolbar_) playbackToolbar_->show();
        layoutHost();
    }
    // A size given becomes the one asked for from now on; without one the panel is placed for the size asked for
    // last, not for its present frame, which is fitted to the screen shown before.
    if (s.width() > 0 && s.height() > 0)
        requestedSize_ = s;
    else
        s = requestedSize_;
    const QRectF frame = windowFrameForSize(s, false);
    // The geometry is set only when it changes, so a repin that leaves the panel in place sends no
    // resize.
    if (frame.isValid() && frame.toRect() != attachedWindow_->geometry()) attachedWindow_->setGeometry(frame.toRect());
    if (!attachedWindow_->isVisible() && (!editorWindow || editorWindow->isVisible())) attachedWindow_->show();
    // The detached window is deleted only after the host has moved out of it; otherwise
    // deleteLater would destroy the preview as well.
    if (fromDetached) {
        fromDetached->hide();
        fromDetached->deleteLater();
        detachedWindow_ = nullptr;
    }
}

void FMResizeView::detach(bool takeKeyboard) {
    if (isDetached()) return;
    bool wasRecording = false;
    // Recording is stopped before the reparent and asked for again only when the alert is
    // answered.
    if (delegate_ && delegate_->isPreviewRecordingForContainer(this)) {
        delegate_->previewContainerRequestRecording(this, false);
        wasRecording = true;
    }
    const QRect content(contentWrapper_ ? contentWrapper_->mapToGlobal(QPoint(0, 0)) : mapToGlobal(QPoint(0, 0)),
                        contentWrapper_ ? contentWrapper_->size() : size());
    auto* w = new QWidget(nullptr, Qt::Window);
    // Closing keeps the window, and so the host inside it, alive for the queued Repin that moves
    // the host back.
    w->setAttribute(Qt::WA_DeleteOnClose, false);
    w->setWindowTitle(QApplication::applicationDisplayName());
    w->setMinimumSize(int(preview_minimum_size.width()), int(preview_minimum_size.height()));
    // No title-bar accessories on this platform: the toolbar is the window's top strip.
    w->setGeometry(content.adjusted(0, 0, 0, playbackToolbar_ ? int(kPlaybackToolbarHeight) : 0));
    detachedWindow_ = w;
    // The editor window's menu shortcuts work in the preview's own window and act on its document.
    setShortcutOwner(w, viewToAttachTo_);
    // The attached window is hidden, not deleted, and is reused on the next attach.
    if (attachedWindow_) attachedWindow_->hide();
    setParent(w);
    if (playbackToolbar_) playbackToolbar_->setParent(w);
    show();
    if (playbackToolbar_) playbackToolbar_->show();
    w->installEventFilter(this);
    w->setAttribute(Qt::WA_ShowWithoutActivating, !takeKeyboard);
    w->show();
    w->raise();
    if (takeKeyboard) w->activateWindow();
    layoutHost();
    if (wasRecording) {
        Alert alert;
        alert.messageText = localized("Recording will restart");
        alert.informativeText = localized("Detaching the preview window restarts the recording");
        alert.addButtonWithTitle(localized("Ok"));
        // The guard keeps the reply from reaching a host destroyed while the alert was open.
        QPointer<FMResizeView> self(this);
        alert.beginSheetModalForWindow(w, [self](int) {
            if (self && self->delegate_) self->delegate_->previewContainerRequestRecording(self, true);
        });
    }
}

void FMResizeView::closeAllWindows() {
    // Raised so that eventFilter does not queue a Repin while the windows are torn down.
    closingAll_ = true;
    for (QPointer<QWidget>* p : {&detachedWindow_, &attachedWindow_}) {
        if (!*p) continue;
        (*p)->removeEventFilter(this);
        // The host leaves a window before that window's deleteLater, so it survives it, and the
        // toolbar returns to the host.
        if (window() == *p) setParent(nullptr);
        if (playbackToolbar_ && playbackToolbar_->window() == *p) playbackToolbar_->setParent(this);
        (*p)->hide();
        (*p)->deleteLater();
        *p = nullptr;
    }
    closingAll_ = false;
}

void FMResizeView::layoutHost() {
    const int t = int(kPlaybackToolbarHeight);
    // Detached: the toolbar is a child of the window on its top strip and the host fills the rest,
    // so a 400x341 window gives a 400x41 toolbar and a 400x300 host.
    if (isDetached()) {
        QWidget* w = detachedWindow_;
        const int top = playbackToolbar_ && playbackToolbar_->parentWidget() == w ? t : 0;
        if (top) playbackToolbar_->setGeometry(0, 0, w->width(), t);
        setGeometry(0, top, w->width(), w->height() - top);
        if (contentWrapper_) contentWrapper_->setGeometry(rect());
        return;
    }
    if (window() == attachedWindow_ && attachedWindow_) setGeometry(attachedWindow_->rect());
    // Attached: the toolbar is the top strip (y grows downwards here), the wrapper below it.
    const bool hasToolbar = playbackToolbar_ && playbackToolbar_->parentWidget() == this;
    if (hasToolbar) playbackToolbar_->setGeometry(0, 0, width(), t);
    if (contentWrapper_) contentWrapper_->setGeometry(0, hasToolbar ? t : 0, width(), height() - (hasToolbar ? t : 0));
}

void FMResizeView::resizeEvent(QResizeEvent*) { layoutHost(); }

void FMResizeView::windowDidEndLiveResize() {
    if (!attachedWindow_ || window() != attachedWindow_ || !viewToAttachTo_) return;
    // Growing past the view less 30 on either axis detaches: a view 800 wide allows a width of at
    // most 770.
    const QSize limit = viewToAttachTo_->size() - QSize(30, 30);
    if (width() > limit.width() || height() > limit.height())
        updateToState(Detach);
    else
        updateToState(ResizeEnded, QSizeF(attachedWindow_->size()));  // the user's size is the one asked for
}

void FMResizeView::mousePressEvent(QMouseEvent* event) {
    // Within 3 points of the attached panel's edge, the press belongs to the host: a drag detaches.
    const QRectF inner = QRectF(rect()).adjusted(3, 3, -3, -3);
    edgePressed_ = !isDetached() && !inner.contains(event->position());
    QWidget::mousePressEvent(event);
}

void FMResizeView::mouseMoveEvent(QMouseEvent* event) {
    if (edgePressed_ && (event->buttons() & Qt::LeftButton)) {
        edgePressed_ = false;
        updateToState(Detach);
        // Lets the new window appear before startSystemMove hands the rest of the drag to the
        // window system.
        QApplication::processEvents();
        if (detachedWindow_ && detachedWindow_->windowHandle()) detachedWindow_->windowHandle()->startSystemMove();
        return;
    }
    QWidget::mouseMoveEvent(event);
}

bool FMResizeView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == observedWindow_ && event->type() == QEvent::WindowActivate) updateToState(EditorKey);
    // The attached panel is a window of its own: it follows the editor's window wherever it is moved.
    if (watched == observedWindow_ && event->type() == QEvent::Move) updateAttachedPosition();
    if (watched == detachedWindow_ && !closingAll_) {
        if (event->type() == QEvent::Close) {
            // Closing the detached window attaches the preview again.
            QMetaObject::invokeMethod(
                this, [this] { updateToState(Repin); }, Qt::QueuedConnection);
        } else if (event->type() == QEvent::Resize) {
            layoutHost();
        } else if (event->type() == QEvent::WindowDeactivate && delegate_) {
            delegate_->previewContainerWindowDidResignKey(this);
        }
    }
    if (watched == attachedWindow_ && event->type() == QEvent::Resize) layoutHost();
    // Events are never consumed; the watched windows still handle each one themselves.
    return false;
}

}  // namespace fm
