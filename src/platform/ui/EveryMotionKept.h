#pragma once
// Every move the window system reports, kept while a player of prototypes has the pointer.
class QWidget;

namespace fm {

// While a player has the pointer, Qt hands over every move the window system reports, not only the last of those
// queued together (its compression of high-frequency events): after a busy moment a drag's last two moves, which
// measure its speed at the release, are both there. A player has the pointer while the pointer is over it (the rest
// of its window folds moves as before: a drag on the canvas beside the attached preview), and from a press there to
// its release. That is learnt from the window system's crossing, motion and button events as Qt reads them (a native
// event filter), not from the enter events Qt hands over: Qt reads all that is
// queued, folding moves as it reads, before it hands any of it over, so an entry handed over together with a gesture
// made after it (the pointer moved onto the player while the main thread was busy, or the process stopped) came too
// late to keep the gesture's moves. The window system reports an entry and a press before the moves that follow
// them. A player counts while it is shown; the application's setting comes back when no player keeps the moves.
// Main thread.
class EveryMotionKept {
public:
    explicit EveryMotionKept(const QWidget* player);
    EveryMotionKept(const EveryMotionKept&) = delete;
    EveryMotionKept& operator=(const EveryMotionKept&) = delete;
    ~EveryMotionKept();

    // Whether Qt hands over every move now (the pointer over a shown player, or a press there held).
    static bool keptNow();

private:
    const QWidget* player_;
};

}  // namespace fm
