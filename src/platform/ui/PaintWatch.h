#pragma once
// Whether widgets have painted yet: the one answer to "has that widget painted?" for work held until views show (a
// document window's pictures wait until its canvas and its preview have painted; a launch report waits for its
// window).
//
// A watch is over one or more widgets, each with what a paint of it must show (none: any paint). A paint counts once
// the event that caused it has been handled (the backing store is flushed within it), judged from a call queued
// behind it on the main queue. Once every widget has painted, the watch calls its action, once. A widget that has gone
// counts as painted, and so does a hidden one where its entry says so (a view the user closed holds nothing up).
//
// Main thread.
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <vector>

namespace fm {

class PaintWatch : public QObject {
public:
    struct Watched {
        QWidget* widget;
        // Whether the paint showed what the watch waits for (its content drawn); none: any paint does.
        std::function<bool()> shows;
        // A hidden widget counts as painted.
        bool hiddenCounts = false;
    };
    PaintWatch(const std::vector<Watched>& widgets, std::function<void()> painted, QObject* parent = nullptr);
    ~PaintWatch() override;

    // Whether every widget has painted (or counts as painted).
    bool painted() const;
    // Waits for the widget's next paint again (it has new content to show); the action is called again once every
    // widget has painted.
    void again(QWidget* widget);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Entry {
        QPointer<QWidget> widget;
        std::function<bool()> shows;
        bool hiddenCounts;
        bool painted;
    };
    void judge(size_t index);
    std::vector<Entry> entries_;
    std::function<void()> action_;
    bool called_ = false;
};

}  // namespace fm
