#pragma once
// Input events as the modal tracking loops see them. Types keep the platform's numbers, and a mask of types has
// bit (1 << type) set for each type it takes, so the masks the loops pass (0x3464, 0x12004, ...) read as written.
//
// Locations are in window coordinates: points from the top-left corner of the window's content, y down, the
// same as the views' (flipped) coordinates and Qt's.
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/graphics/Geometry.h"

class QEvent;

namespace fm {

enum class UIEventType : int {
    None = 0,
    LeftMouseDown = 1,
    LeftMouseUp = 2,
    MouseMoved = 5,
    LeftMouseDragged = 6,
    KeyDown = 10,
    FlagsChanged = 12,
    AppKitDefined = 13,  // also called application-defined; subtype 2: the application was deactivated
    Periodic = 16,
    ScrollWheel = 22,
    Magnify = 30,
};

// Subtype of an AppKit-defined event: the application was deactivated (the user switched away).
inline constexpr int kApplicationDeactivatedEventType = 2;

using EventMask = uint64_t;
constexpr EventMask eventMaskFromType(UIEventType type) { return EventMask{1} << static_cast<int>(type); }
inline constexpr EventMask kAnyEventMask = ~EventMask{0};
// The pointer's events: their locationInWindow is where each happened (other events carry the pointer's place).
inline constexpr EventMask kMouseEventMask = eventMaskFromType(UIEventType::LeftMouseDown) |
                                             eventMaskFromType(UIEventType::LeftMouseUp) |
                                             eventMaskFromType(UIEventType::LeftMouseDragged) |
                                             eventMaskFromType(UIEventType::MouseMoved);

struct UIEvent {
    UIEventType type = UIEventType::None;
    QPointer<QWidget> window;    // the window the event belongs to (null: none)
    CGPoint locationInWindow{};  // window coordinates
    // Pointer movement since the previous mouse event, in window points (dragged and moved events).
    double deltaX = 0;
    double deltaY = 0;
    // Scroll deltas: with precise deltas (a touchpad) in points, otherwise in lines.
    double scrollingDeltaX = 0;
    double scrollingDeltaY = 0;
    bool hasPreciseScrollingDeltas = false;
    double magnification = 0;
    unsigned modifierFlags = 0;  // ModifierFlag... masks of Helpers.h
    int keyCode = 0;             // virtual key code (VirtualKeyCode in VirtualKeys.h: Escape 53, ...)
    std::string characters;
    bool isARepeat = false;
    int clickCount = 0;
    int subtype = 0;
    double timestamp = 0;  // clock time (platform/dispatch Clock.h)

    // Set by the tracker: the event's place in the order of arrival.
    uint64_t serial = 0;
    // For events taken from Qt: the original event and its receiver, to hand it back to the application.
    std::shared_ptr<QEvent> qtEvent;
    QPointer<QObject> receiver;

    bool matches(EventMask mask) const { return (mask & eventMaskFromType(type)) != 0; }
};

}  // namespace fm
