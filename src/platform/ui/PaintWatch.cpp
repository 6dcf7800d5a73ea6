/*
 * Tracks, for each watched widget, whether a paint passing its check has happened, using an event
 * filter on each widget. Every paint queues a judgment behind it on the main queue; once all
 * entries count as painted, the action runs once, until again() resets that.
 */
#include "platform/ui/PaintWatch.h"

#include <QEvent>

#include "platform/dispatch/Dispatch.h"

namespace fm {

PaintWatch::PaintWatch(const std::vector<Watched>& widgets, std::function<void()> painted, QObject* parent)
    : QObject(parent), action_(std::move(painted)) {
    for (const Watched& watched : widgets) {
        // Queued judgments refer to entries by index, and entries are added only here.
        entries_.push_back({watched.widget, watched.shows, watched.hiddenCounts, false});
        if (watched.widget) watched.widget->installEventFilter(this);
    }
}

PaintWatch::~PaintWatch() {
    for (const Entry& entry : entries_)
        if (entry.widget) entry.widget->removeEventFilter(this);
}

bool PaintWatch::painted() const {
    for (const Entry& entry : entries_)
        if (!entry.painted && entry.widget && !(entry.hiddenCounts && !entry.widget->isVisible())) return false;
    return true;
}

void PaintWatch::again(QWidget* widget) {
    for (Entry& entry : entries_)
        if (entry.widget == widget) entry.painted = false;
    called_ = false;
}

bool PaintWatch::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Paint)
        for (size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i].widget == watched && !entries_[i].painted)
                mainQueue().async([watch = QPointer<PaintWatch>(this), i] {
                    // The watch may be deleted before the queued call runs; the QPointer then
                    // skips it.
                    if (watch) watch->judge(i);
                });
    return false;
}

void PaintWatch::judge(size_t index) {
    Entry& entry = entries_[index];
    // A paint whose shows() check fails leaves the entry waiting for a later paint.
    if (!entry.painted && (!entry.shows || entry.shows())) entry.painted = true;
    if (called_ || !painted()) return;
    called_ = true;
    if (action_) action_();
}

}  // namespace fm
