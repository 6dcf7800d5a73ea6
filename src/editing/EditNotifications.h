#pragma once
// The change notifications of the edit controller (posted on the default notification centre, main thread),
// their user-info keys, and the hook through which refused edits sound the system beep.
#include <functional>

namespace fm {

// Object: the affected screen. User info: "isContinuous" (YES while a drag or scrub is in progress) and
// "editor"; screen size edits carry "screenSizeChanged" YES and "editor" instead.
inline constexpr const char* ScreenAffectedNotification = "com.tarnwick.fablemark.screenAffected";
// Object: nil, or the layer (parent) concerned.
inline constexpr const char* FMLayerListChangedNotification = "com.tarnwick.fablemark.layerListChanged";
// Object: the layer locked or unlocked (a lock changes nothing the canvas or the preview shows, so it is no screen
// change).
inline constexpr const char* LayerLockChangedNotification = "com.tarnwick.fablemark.layerLockChanged";
// Object: the edit controller. User info: "screens", the added screens.
inline constexpr const char* AddScreensNotification = "com.tarnwick.fablemark.screensAdded";
// Object: the edit controller.
inline constexpr const char* OptionalsChangedNotification = "com.tarnwick.fablemark.optionalsChanged";
inline constexpr const char* AnimationChangedNotification = "com.tarnwick.fablemark.animationChanged";

inline constexpr const char* ScreenContinuousUpdateKey = "isContinuous";
inline constexpr const char* ScreenSizeChangedKey = "screenSizeChanged";
inline constexpr const char* EditorKey = "editor";
inline constexpr const char* ScreensKey = "screens";

// The system beep of refused edits. The application installs the platform's beep; without a hook nothing
// sounds. Main thread.
void setSystemBeepHook(std::function<void()> hook);
void NSBeep();

}  // namespace fm
