/*
 * Maps the standard shapes to Qt cursors, builds image cursors, and drives Qt's override-cursor
 * stack, doing nothing without a GUI application.
 */
#include "platform/ui/Cursors.h"

#include <QGuiApplication>
#include <QPixmap>

#include <cmath>

namespace fm {

QCursor standardCursor(StandardCursor kind) {
    switch (kind) {
    case StandardCursor::IBeam: return QCursor(Qt::IBeamCursor);
    case StandardCursor::Crosshair: return QCursor(Qt::CrossCursor);
    case StandardCursor::ClosedHand: return QCursor(Qt::ClosedHandCursor);
    case StandardCursor::PointingHand: return QCursor(Qt::PointingHandCursor);
    // Arrow falls through to the default after the switch.
    case StandardCursor::Arrow: break;
    }
    return QCursor(Qt::ArrowCursor);
}

QCursor cursorWithImage(const QImage& image, CGPoint hotSpot) {
    // The hot spot is rounded to the nearest pixel, halves away from zero: (2.5, 2.4) becomes (3,
    // 2).
    return QCursor(QPixmap::fromImage(image), static_cast<int>(std::lround(hotSpot.x)),
                   static_cast<int>(std::lround(hotSpot.y)));
}

void pushCursor(const QCursor& cursor) {
    // The cast is null for a core-only application or none at all, so nothing is pushed then.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) QGuiApplication::setOverrideCursor(cursor);
}

void popCursor() {
    // Popping only when something is pushed makes an unmatched pop do nothing.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) && QGuiApplication::overrideCursor())
        QGuiApplication::restoreOverrideCursor();
}

const QCursor* pushedCursor() {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return nullptr;
    return QGuiApplication::overrideCursor();
}

}  // namespace fm
