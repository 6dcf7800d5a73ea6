#pragma once
// Popovers: a small window of content shown next to a rectangle of a view, on a preferred side.
//
// Behaviour decides who closes it: Transient closes when the user clicks outside it or presses Escape (in it or in
// the window it was shown from: the Escape then closes it and does nothing else);
// Semitransient like Transient, except that clicks in the view it is shown from do not close it; ApplicationDefined
// only closes when the application says so. A close the user asks for goes through the should-close hook first
// (performClose); close() closes without asking. Will-show and did-close hooks tell the owner.
//
// Edges are in Qt's coordinates (y grows downwards): MinY is above the rectangle, MaxY below it. When the
// preferred side has no room on the screen, the opposite side is used.
#include <QRect>
#include <QSize>

#include <functional>
#include <memory>

class QWidget;

namespace fm {

enum class PopoverBehavior { ApplicationDefined, Transient, Semitransient };
enum class RectEdge { MinX, MinY, MaxX, MaxY };

class PopoverWindow;

class Popover {
public:
    Popover();
    ~Popover();
    Popover(const Popover&) = delete;
    Popover& operator=(const Popover&) = delete;

    // The content, owned by the popover from now on (a previous content is deleted).
    void setContentWidget(QWidget* content);
    QWidget* contentWidget() const;
    // The size of the content; the content's own size hint when never set.
    void setContentSize(QSize size);
    QSize contentSize() const;

    void setBehavior(PopoverBehavior behavior) { behavior_ = behavior; }
    PopoverBehavior behavior() const { return behavior_; }

    // Hooks (each may be empty). shouldClose answers whether a close the user asked for may happen.
    std::function<bool()> shouldClose;
    std::function<void()> willShow;
    std::function<void()> didClose;

    // Shows the popover beside `rect` (in `view`'s coordinates) on `preferredEdge`; when shown already it moves.
    void showRelativeToRect(const QRect& rect, QWidget* view, RectEdge preferredEdge);
    bool isShown() const;
    // The side it was last shown on (after the fallback to the opposite side).
    RectEdge shownEdge() const { return shownEdge_; }
    // The view it was shown from while shown, else null.
    QWidget* positioningView() const;

    // Closes at once, without asking shouldClose; did-close follows. Nothing when not shown.
    void close();
    // A close asked by the user: asks shouldClose, closes when it answers true (or is empty). Answers whether it
    // closed.
    bool performClose();

    // The window holding the content (for tests: its geometry, key events); null before the first show.
    QWidget* window() const;

    // Where a popover of `size` beside `anchor` (global coordinates) goes on `preferred`, kept on `screen`: the
    // top-left corner and the edge used. Pure; the gap between anchor and popover is `gap` points.
    static std::pair<QPoint, RectEdge> placement(const QRect& anchor, QSize size, RectEdge preferred,
                                                 const QRect& screen, int gap = 4);

private:
    friend class PopoverWindow;
    void windowAskedToClose();  // a click outside or Escape
    bool clickClosesPopover(const QPoint& globalPos) const;
    void finishClose();

    PopoverBehavior behavior_ = PopoverBehavior::ApplicationDefined;
    RectEdge shownEdge_ = RectEdge::MaxY;
    QSize contentSize_;
    std::unique_ptr<PopoverWindow> window_;
    QWidget* content_ = nullptr;
    struct ViewGuard;
    std::unique_ptr<ViewGuard> view_;
    bool shown_ = false;
};

}  // namespace fm
