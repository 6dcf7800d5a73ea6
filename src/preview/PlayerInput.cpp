/*
 * Converts Qt points, sizes and wheel deltas to and from the engine's Vec2 player mapping, and
 * stamps a tick's queued input with simulation times using the process's event clock.
 */
#include "preview/PlayerInput.h"

#include <QWheelEvent>

#include <algorithm>
#include <vector>

#include "engine/Player.h"

namespace fm {

QPointF playerPointInScreen(QSizeF view, QSizeF size, QPointF p) {
    const Vec2 q = player_point_in_screen(Vec2{float(view.width()), float(view.height())},
                                          Vec2{float(size.width()), float(size.height())},
                                          Vec2{float(p.x()), float(p.y())});
    return QPointF(q.x, q.y);
}

QPointF playerWheelOffset(const QWheelEvent* event) {
    // A wheel that reports pixel deltas counts as precise and passes those; any other passes its
    // angle delta with precise false.
    const bool precise = !event->pixelDelta().isNull();
    const QPoint d = precise ? event->pixelDelta() : event->angleDelta();
    const Vec2 offset = player_wheel_offset(precise, Vec2{float(d.x()), float(d.y())});
    return QPointF(offset.x, offset.y);
}

double playerStampInput(InputEvent* events, const InputMoment* moments, uint32_t count, double lastTickTime,
                        double simulationTime, double now) {
    static std::vector<double> times;  // main thread; kept for the next tick
    // With no events the step is 0 before any tick, else the time since the last tick.
    if (count == 0) return lastTickTime == 0 ? 0 : now - lastTickTime;
    times.resize(count);
    eventClock().timesOf(moments, count, times.data());
    // For example, with no last tick and moments 5.00, 5.02 and 5.05, the reference is 5.00 and
    // the tick steps now − 5.00.
    const double reference = lastTickTime > 0 ? lastTickTime : *std::min_element(times.begin(), times.end());
    for (uint32_t i = 0; i < count; ++i) events[i].time = float(player_event_time(times[i], reference, simulationTime));
    return now - reference;
}

}  // namespace fm
