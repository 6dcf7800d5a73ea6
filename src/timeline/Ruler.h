#pragma once
// The horizontal ruler shared by the timeline and the driver editor: time/x conversion, ticks, zoom, pan and the
// vertical scroll clamp, on any view that adopts RulerView.
#include <QColor>
#include <string>

#include "platform/ui/Palette.h"
#include "platform/ui/UIEvent.h"
#include "platform/ui/View.h"

class QPainter;

namespace fm {

// Width of the left column of names; the ruler's time 0 lies `timelineOffset` points right of it.
extern const int kLeftColumnWidth;
// Height of every row and of the ruler header.
extern const int kRowHeight;

// The ruler's "TickColor" of the palette (platform/ui/Palette.h), in the application's appearance.
QColor tickColor();

class RulerView : public View {
public:
    using View::View;
    virtual double timelineOffset() const = 0;
    virtual void setTimelineOffset(double offset) = 0;
    // Points per unit of the ruler.
    virtual double timelineScale() const = 0;
    virtual void setTimelineScale(double scale) = 0;
    virtual int rowCount() const = 0;
    virtual void setRowCount(int count) = 0;
};

double timeForX(const RulerView& view, double x);
double xForTime(const RulerView& view, double t);
// Zooms by factor keeping the time under anchorX in place (unless the view clamps).
void scaleTimelineBy(RulerView& view, double factor, double anchorX);
void magnifyView(RulerView& view, const UIEvent& event);
void scrollView(RulerView& view, const UIEvent& event);
void panView(RulerView& view, double dx, double dy);
void clampScrollOffsetForView(RulerView& view);
// Ticks and labels into the header strip at y; minimumStep in tenths of a unit.
void drawTicks(const RulerView& view, QPainter& painter, double y, int minimumStep, const std::string& unit);

// The tick step in tenths of a unit at a scale (points per unit).
int tickStepForScale(double scale, int minimumStep);

}  // namespace fm
