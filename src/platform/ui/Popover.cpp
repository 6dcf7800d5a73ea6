#include "platform/ui/Popover.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include "platform/ui/KeyboardReturn.h"
#include "platform/ui/WindowShortcuts.h"

namespace fm {

struct Popover::ViewGuard {
    QPointer<QWidget> view;
};

// The popover's window: frameless, drawn as a rounded panel; while a popover the user may close is shown it watches
// the application's clicks, so that a click elsewhere closes it, and its keys, so that Escape does.
class PopoverWindow final : public QWidget {
public:
    explicit PopoverWindow(Popover* owner) : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint), owner_(owner) {
        setAttribute(Qt::WA_TranslucentBackground);
        setAttribute(Qt::WA_ShowWithoutActivating, false);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    }
    ~PopoverWindow() override { qApp->removeEventFilter(this); }

    static constexpr int kMargin = 6;

    void watchInput(bool on) {
        if (on)
            qApp->installEventFilter(this);
        else
            qApp->removeEventFilter(this);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(palette().color(QPalette::Mid), 1));
        p.setBrush(palette().color(QPalette::Window));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    }
    void closeEvent(QCloseEvent* event) override {
        // A close from the window system is a close the user asked for.
        if (owner_->isShown() && !closingByOwner) {
            event->ignore();
            owner_->windowAskedToClose();
            return;
        }
        QWidget::closeEvent(event);
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if ((event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) && owner_->isShown())
            return takesEscape(watched, static_cast<QKeyEvent*>(event));
        if (event->type() == QEvent::MouseButtonPress && owner_->isShown()) {
            auto* mouse = static_cast<QMouseEvent*>(event);
            auto* widget = qobject_cast<QWidget*>(watched);
            if (!widget) return false;  // the window-system window sees it first; the widgets come after
            // An unaccepted press travels up the parents as the same event: look only at the innermost widget.
            if (event == lastPressEvent_ && mouse->timestamp() == lastPressTime_) return false;
            lastPressEvent_ = event;
            lastPressTime_ = mouse->timestamp();
            if (widget == this || isAncestorOf(widget)) return false;
            if (owner_->clickClosesPopover(mouse->globalPosition().toPoint())) owner_->windowAskedToClose();
        }
        return false;
    }

public:
    bool closingByOwner = false;

private:
    // Escape pressed in the popover, or in the window it was shown from (which keeps the keyboard), closes it and
    // goes nowhere else: not to the focus widget there, nor to a shortcut (its override is taken, so that the press
    // comes here). Other windows' keys (a dialog, a menu) pass.
    bool takesEscape(QObject* watched, QKeyEvent* key) {
        if (key->key() != Qt::Key_Escape) return false;
        auto* widget = qobject_cast<QWidget*>(watched);
        QWidget* from = owner_->positioningView();
        if (!widget || (widget->window() != this && !(from && widget->window() == from->window()))) return false;
        if (key->type() == QEvent::ShortcutOverride) {
            key->accept();
            return true;
        }
        owner_->windowAskedToClose();
        return true;
    }

    Popover* owner_;
    const QEvent* lastPressEvent_ = nullptr;
    quint64 lastPressTime_ = 0;
};

Popover::Popover() : view_(std::make_unique<ViewGuard>()) {}

Popover::~Popover() {
    if (window_) {
        window_->watchInput(false);
        window_->closingByOwner = true;
    }
}

void Popover::setContentWidget(QWidget* content) {
    if (!window_) window_ = std::make_unique<PopoverWindow>(this);
    if (content_ && content_ != content) delete content_;
    content_ = content;
    if (content_) {
        content_->setParent(window_.get());
        window_->layout()->addWidget(content_);
    }
}

QWidget* Popover::contentWidget() const { return content_; }

void Popover::setContentSize(QSize size) {
    contentSize_ = size;
    if (window_ && shown_) window_->resize(size + QSize(2 * PopoverWindow::kMargin, 2 * PopoverWindow::kMargin));
}

QSize Popover::contentSize() const {
    if (contentSize_.isValid()) return contentSize_;
    return content_ ? content_->sizeHint() : QSize();
}

QWidget* Popover::window() const { return window_.get(); }

bool Popover::isShown() const { return shown_; }

QWidget* Popover::positioningView() const { return shown_ ? view_->view.data() : nullptr; }

static RectEdge opposite(RectEdge edge) {
    switch (edge) {
    case RectEdge::MinX: return RectEdge::MaxX;
    case RectEdge::MaxX: return RectEdge::MinX;
    case RectEdge::MinY: return RectEdge::MaxY;
    case RectEdge::MaxY: return RectEdge::MinY;
    }
    return edge;
}

static QPoint cornerOnEdge(const QRect& anchor, QSize size, RectEdge edge, int gap) {
    const QPointF c = QRectF(anchor).center();
    switch (edge) {
    case RectEdge::MinX: return {anchor.left() - gap - size.width(), int(c.y() - size.height() / 2.0)};
    case RectEdge::MaxX: return {anchor.left() + anchor.width() + gap, int(c.y() - size.height() / 2.0)};
    case RectEdge::MinY: return {int(c.x() - size.width() / 2.0), anchor.top() - gap - size.height()};
    case RectEdge::MaxY: return {int(c.x() - size.width() / 2.0), anchor.top() + anchor.height() + gap};
    }
    return {};
}

static bool fitsAcross(const QPoint& corner, QSize size, RectEdge edge, const QRect& screen) {
    if (edge == RectEdge::MinX || edge == RectEdge::MaxX)
        return corner.x() >= screen.left() && corner.x() + size.width() <= screen.left() + screen.width();
    return corner.y() >= screen.top() && corner.y() + size.height() <= screen.top() + screen.height();
}

std::pair<QPoint, RectEdge> Popover::placement(const QRect& anchor, QSize size, RectEdge preferred, const QRect& screen,
                                               int gap) {
    RectEdge edge = preferred;
    QPoint corner = cornerOnEdge(anchor, size, edge, gap);
    if (!screen.isEmpty() && !fitsAcross(corner, size, edge, screen)) {
        const QPoint other = cornerOnEdge(anchor, size, opposite(edge), gap);
        if (fitsAcross(other, size, opposite(edge), screen)) {
            edge = opposite(edge);
            corner = other;
        }
    }
    if (!screen.isEmpty()) {
        // Slide along the side to stay on the screen.
        corner.setX(std::max(screen.left(), std::min(corner.x(), screen.left() + screen.width() - size.width())));
        corner.setY(std::max(screen.top(), std::min(corner.y(), screen.top() + screen.height() - size.height())));
    }
    return {corner, edge};
}

void Popover::showRelativeToRect(const QRect& rect, QWidget* view, RectEdge preferredEdge) {
    if (!window_) window_ = std::make_unique<PopoverWindow>(this);
    const QSize size = contentSize() + QSize(2 * PopoverWindow::kMargin, 2 * PopoverWindow::kMargin);
    QRect anchor = rect;
    QRect screenRect;
    if (view) {
        anchor = QRect(view->mapToGlobal(rect.topLeft()), rect.size());
        if (QScreen* screen = view->screen()) screenRect = screen->availableGeometry();
    }
    const auto [corner, edge] = placement(anchor, size, preferredEdge, screenRect);
    shownEdge_ = edge;
    view_->view = view;
    // The window's menu shortcuts work in the popover shown from it.
    setShortcutOwner(window_.get(), view);
    window_->resize(size);
    window_->move(corner);
    if (!shown_) {
        if (willShow) willShow();
        shown_ = true;
        window_->closingByOwner = false;
        window_->show();
        window_->raise();
        window_->watchInput(behavior_ != PopoverBehavior::ApplicationDefined);
    }
}

bool Popover::clickClosesPopover(const QPoint& globalPos) const {
    switch (behavior_) {
    case PopoverBehavior::ApplicationDefined: return false;
    case PopoverBehavior::Transient: return true;
    case PopoverBehavior::Semitransient: {
        QWidget* view = view_->view.data();
        if (!view) return true;
        return !QRect(view->mapToGlobal(QPoint(0, 0)), view->size()).contains(globalPos);
    }
    }
    return true;
}

void Popover::windowAskedToClose() { performClose(); }

bool Popover::performClose() {
    if (!shown_) return false;
    if (shouldClose && !shouldClose()) return false;
    close();
    return true;
}

void Popover::close() {
    if (!shown_) return;
    finishClose();
}

void Popover::finishClose() {
    shown_ = false;
    // Keys go back to the window the popover was shown from (ending a tracking loop that runs, such as a drag
    // started in the popover, would otherwise follow from the deactivation).
    returnKeyboard(window_.get(), view_->view ? view_->view->window() : nullptr);
    view_->view = nullptr;
    window_->watchInput(false);
    window_->closingByOwner = true;
    window_->hide();
    if (didClose) didClose();
}

}  // namespace fm
