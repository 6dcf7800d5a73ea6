#pragma once
// Cursors: the standard shapes, cursors from images with a hot spot, and a stack of pushed cursors that override
// every view's own cursor until popped (Qt's override-cursor stack). Main thread.
#include <QCursor>
#include <QImage>

#include "platform/graphics/Geometry.h"

namespace fm {

enum class StandardCursor { Arrow, IBeam, Crosshair, ClosedHand, PointingHand };

QCursor standardCursor(StandardCursor kind);
// A cursor showing the image, its hot spot in image points from the top-left corner.
QCursor cursorWithImage(const QImage& image, CGPoint hotSpot);

// Pushes a cursor that shows until it is popped; pushes nest. Nothing happens without a GUI application.
void pushCursor(const QCursor& cursor);
void popCursor();
// The cursor pushed last, if any (for tests).
const QCursor* pushedCursor();

}  // namespace fm
