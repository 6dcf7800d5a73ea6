#pragma once
// The event types, one row each: the only place where a type's numbers are written. The model's `EventType`
// constants, names and touch flag (model/FMEvent.h), the runtime's trigger of each type (engine/Conversion.cpp),
// whether a trigger makes its source touchable (engine/RuntimeDocument.cpp) and the viewer binary's transition
// types both ways (engine/ViewerBinaryFormat.h) are made from these rows, so a row with a column missing does not
// compile, and neither do two rows of one type, trigger or transition type. Types without a row (2, 5, and any
// other) are unnamed and convert to nothing. Macros only: the engine's core includes this header without the rest
// of the model.
//
// FM_EVENT_TYPE(name, type, title, touch, trigger, transition):
//   name        `EventType::name`
//   type        the model's type, in documents
//   title       the English name, the localisation key of `stringForEventType`
//   touch       true for a touch event: its source takes touches in the runtime
//   trigger     the runtime's trigger (engine/RuntimeDocument.h); TRIGGER_MESSAGE when the event's trigger message
//               is the trigger
//   transition  the viewer binary's transition type (engine/ViewerBinaryFormat.h)
#define FM_EVENT_TYPES(FM_EVENT_TYPE)                                                                               \
    FM_EVENT_TYPE(Tap, 0, "Tap", true, TRIGGER_TAP, VIEWER_TRANSITION_TAP)                                          \
    FM_EVENT_TYPE(DragBegins, 1, "Drag Begins", true, TRIGGER_DRAG_START, VIEWER_TRANSITION_DRAG_BEGINS)            \
    FM_EVENT_TYPE(DragEnds, 3, "Drag Ends", true, TRIGGER_DRAG_END, VIEWER_TRANSITION_DRAG_ENDS)                    \
    FM_EVENT_TYPE(ScrollBegins, 4, "Scroll Begins", true, TRIGGER_SCROLL_START, VIEWER_TRANSITION_SCROLL_BEGINS)    \
    FM_EVENT_TYPE(ScrollEnds, 6, "Scroll Ends", true, TRIGGER_SCROLL_END, VIEWER_TRANSITION_SCROLL_ENDS)            \
    FM_EVENT_TYPE(Auto, 7, "Auto", false, TRIGGER_AUTO, VIEWER_TRANSITION_AUTO)                                     \
    FM_EVENT_TYPE(ScrollReleased, 8, "Scroll Released", true, TRIGGER_SCROLL_RELEASED,                              \
                  VIEWER_TRANSITION_SCROLL_RELEASED)                                                                \
    FM_EVENT_TYPE(TouchBegins, 9, "Touch Begins", true, TRIGGER_TOUCH_DOWN, VIEWER_TRANSITION_TOUCH_BEGINS)         \
    FM_EVENT_TYPE(TouchEnds, 10, "Touch Ends", true, TRIGGER_TOUCH_UP, VIEWER_TRANSITION_TOUCH_ENDS)                \
    FM_EVENT_TYPE(LongPress, 11, "Long Press", true, TRIGGER_LONG_PRESS, VIEWER_TRANSITION_LONG_PRESS)              \
    FM_EVENT_TYPE(HoverInside, 12, "Hover Inside", false, TRIGGER_HOVER_INSIDE, VIEWER_TRANSITION_HOVER_INSIDE)     \
    FM_EVENT_TYPE(HoverOutside, 13, "Hover Outside", false, TRIGGER_HOVER_OUTSIDE, VIEWER_TRANSITION_HOVER_OUTSIDE) \
    FM_EVENT_TYPE(ComponentEvent, 14, "Component Event", false, TRIGGER_MESSAGE, VIEWER_TRANSITION_COMPONENT_EVENT)
