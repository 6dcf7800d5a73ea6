/*
 * Maps window-system input timestamps onto the process's clock: note() unwraps each 32-bit stamp
 * and updates one offset, and timeOf and timesOf read that offset later, so a batch maps best
 * after its last event is noted. eventClock() keeps one instance per installed clock, and
 * inputMoment() feeds it.
 */
#include "platform/ui/EventClock.h"

#include <QInputEvent>

#include <algorithm>
#include <cmath>
#include <memory>

#include "platform/dispatch/Clock.h"

namespace fm {

InputMoment EventClock::note(uint64_t timestamp, double handedOver) {
    InputMoment moment;
    moment.handedOver = handedOver;
    const auto raw = uint32_t(timestamp);
    // A stamp of 0 leaves `made` NaN and the offset untouched, so such an event maps to the moment
    // it was handed over.
    if (raw == 0) return moment;
    // Unwrapped by the shortest way from the last timestamp: a wrap goes on, an event a little older goes back.
    lastMs_ = known_ ? lastMs_ + int32_t(raw - lastRaw_) : int64_t(raw);
    lastRaw_ = raw;
    moment.made = double(lastMs_) / 1000;
    const double observed = handedOver - moment.made;
    // Example: offset 0.010, next event 2 s later observed at 0.020: the offset becomes min(0.010
    // + 0.002, 0.020) = 0.012; an observed 61 would restart it at 61.
    if (!known_ || observed > offset_ + kAfresh) {
        offset_ = observed;
    } else {
        offset_ = std::min(offset_ + kDrift * std::max(0.0, handedOver - notedAt_), observed);
    }
    notedAt_ = handedOver;
    known_ = true;
    return moment;
}

double EventClock::timeOf(const InputMoment& moment) const {
    if (std::isnan(moment.made) || !known_) return moment.handedOver;
    return std::min(moment.made + offset_, moment.handedOver);
}

void EventClock::timesOf(const InputMoment* moments, size_t count, double* times) const {
    double next = std::numeric_limits<double>::infinity();
    // Walks backwards so `next` holds the mapped time of the following stamped event: an unstamped
    // event handed over at 5.0 before one mapped to 4.9 gets 4.9.
    for (size_t i = count; i-- > 0;) {
        if (std::isnan(moments[i].made)) {
            times[i] = std::min(moments[i].handedOver, next);
        } else {
            times[i] = timeOf(moments[i]);
            next = times[i];
        }
    }
}

EventClock& eventClock() {
    static const fm::Clock* learntOn = nullptr;
    static std::unique_ptr<EventClock> shared;
    // The clock's address identifies it, so installing another clock (a test's virtual one)
    // replaces what was learnt.
    if (!shared || learntOn != &clock()) {
        shared = std::make_unique<EventClock>();
        learntOn = &clock();
    }
    return *shared;
}

InputMoment inputMoment(const QInputEvent* event) {
    return eventClock().note(event ? event->timestamp() : 0, clock().now());
}

}  // namespace fm
