#pragma once
// Placing top-level windows by their whole frame, decorations included, as the platform's window frames are.
//
// Qt places a window by its inside (its client area); the window manager adds its decorations around it and
// reports their sizes (_NET_FRAME_EXTENTS), which Qt gives as the window's frame margins. Without a window
// manager there are none. A window the window manager has not framed yet (just shown) reports none either: it is
// placed with the decorations expected of it (another window's) and placed again once its own are known.
//
// Main thread only.
#include <QMargins>
#include <QRect>

class QWidget;

namespace fm {

// The decorations around a top-level window as the window manager reports them (none when it reports none).
QMargins windowDecorations(const QWidget* window);

// Places a top-level window so that its whole frame is `frame` (screen coordinates): its inside is `frame` less
// its decorations, or less `expected` while it has none yet (then it is placed again, once, when its own are
// known). The inside is never smaller than the window's minimum size.
void placeWindowFrame(QWidget* window, const QRect& frame, const QMargins& expected = {});

}  // namespace fm
