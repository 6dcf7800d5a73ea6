/*
 * Maps ruler time to view x and back, zooms and pans a RulerView, and draws its tick strip. Time t
 * sits at x = kLeftColumnWidth + timelineOffset + timelineScale × t. Every zoom or pan therefore
 * only rewrites the offset, the scale or the bounds origin through the view's setters, and magnify
 * and scroll events all end in scaleTimelineBy or panView.
 */
#include "timeline/Ruler.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

#include "platform/ui/Helpers.h"

namespace fm {

const int kLeftColumnWidth = 250;
const int kRowHeight = 21;

QColor tickColor() { return namedColor("TickColor"); }

// Example: offset 10, scale 50, x 310 gives (310 − 250 − 10) / 50 = 1.
double timeForX(const RulerView& view, double x) {
    return (x - kLeftColumnWidth - view.timelineOffset()) / view.timelineScale();
}

double xForTime(const RulerView& view, double t) {
    return view.timelineOffset() + view.timelineScale() * t + kLeftColumnWidth;
}

void scaleTimelineBy(RulerView& view, double factor, double anchorX) {
    double t = timeForX(view, anchorX);
    view.setTimelineScale(view.timelineScale() * factor);
    // Reading the scale back solves the offset for the scale the view actually kept, so t stays
    // under anchorX.
    double scale = view.timelineScale();
    view.setTimelineOffset((anchorX - kLeftColumnWidth) - scale * t);
}

void magnifyView(RulerView& view, const UIEvent& event) {
    double anchorX = view.mouseLocationOutsideOfEventStream().x;
    scaleTimelineBy(view, 1 + event.magnification, anchorX);
}

void scrollView(RulerView& view, const UIEvent& event) {
    // Option zooms in as deltaY grows and Command zooms out, so a deltaY of 10 gives 1.1 or 0.9;
    // without either, deltas that are not precise pan 20 points per unit.
    if (event.modifierFlags & ModifierFlagOption) {
        scaleTimelineBy(view, 1 + event.scrollingDeltaY / 100, view.mouseLocationOutsideOfEventStream().x);
    } else if (event.modifierFlags & ModifierFlagCommand) {
        scaleTimelineBy(view, 1 - event.scrollingDeltaY / 100, view.mouseLocationOutsideOfEventStream().x);
    } else {
        double m = event.hasPreciseScrollingDeltas ? 1 : 20;
        panView(view, event.scrollingDeltaX * m, event.scrollingDeltaY * m);
    }
}

void panView(RulerView& view, double dx, double dy) {
    CGRect bounds = view.bounds();
    double y = std::round(bounds.origin.y - dy);  // std::round: halves away from zero
    // The top stops half a row before the rows' end (kRowHeight / 2 is integer 10, so 5 rows cap
    // at 95); the clamp afterwards lifts negative origins to 0.
    y = std::min(y, double(view.rowCount() * kRowHeight - kRowHeight / 2));
    view.setBoundsOrigin({bounds.origin.x, y});
    view.setTimelineOffset(view.timelineOffset() + dx);
    clampScrollOffsetForView(view);
}

void clampScrollOffsetForView(RulerView& view) {
    CGRect bounds = view.bounds();
    if (bounds.origin.y < 0) view.setBoundsOrigin({bounds.origin.x, 0});
}

int tickStepForScale(double scale, int minimumStep) {
    // At 50 points per unit, 1/scale is 0.02, which rounds up to 0.1, giving 10 tenths (one unit);
    // at 5 points per unit it gives 100 tenths.
    double e = std::pow(10.0, std::ceil(std::log10(1 / scale)));
    return static_cast<int>(std::max(e * 100, double(minimumStep)));
}

void drawTicks(const RulerView& view, QPainter& painter, double y, int minimumStep, const std::string& unit) {
    painter.save();
    CGRect bounds = view.bounds();
    painter.setClipRect(QRectF(kLeftColumnWidth, y, bounds.size.width, kRowHeight), Qt::IntersectClip);
    int step = tickStepForScale(view.timelineScale(), minimumStep);
    double t0 = timeForX(view, kLeftColumnWidth);
    // v and m count tenths of a unit: v starts at a multiple of step at or before the left edge,
    // and m lies one unit past the right edge.
    long long v = static_cast<long long>(std::floor(t0 / step + 0.05) * step) * 10;
    long long m = static_cast<long long>(timeForX(view, bounds.size.width) * 10 + 10);
    QColor colour = tickColor();
    QFontMetricsF metrics(painter.font());
    for (; v < m; v += step) {
        int x = static_cast<int>(xForTime(view, v / 10.0));
        double height = 2;
        // Ticks where v is a multiple of step × 10 are tall and labelled in whole units; the rest
        // are 2 points high.
        if (v % (static_cast<long long>(step) * 10) == 0) {
            height = kRowHeight - 6;
            QString label = QString::number(static_cast<long long>(v / 10)) + QString::fromStdString(unit);
            painter.setPen(colour);
            double top = y + (kRowHeight - metrics.height()) * 0.5;
            painter.drawText(QPointF(x + 3, top + metrics.ascent()), label);
        }
        painter.fillRect(QRectF(x, y + kRowHeight - height, 1, height), colour);
    }
    painter.restore();
}

}  // namespace fm
