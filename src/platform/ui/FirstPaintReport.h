#pragma once
// The moments a launch has shown its window, for launch benchmarks: when the environment names an open file descriptor
// in FABLEMARK_FIRST_PAINT_FD, the program writes one line "painted\n" to it once every watched widget has painted
// (flushed to the screen) with its content drawn, then "pictures\n" once every one has painted with its pictures
// shown, then closes it. Without the variable nothing is watched. Main thread.
#include <functional>
#include <vector>

class QWidget;

namespace fm {

inline constexpr const char* kFirstPaintFileDescriptorVariable = "FABLEMARK_FIRST_PAINT_FD";

struct FirstPaintWidget {
    QWidget* widget;
    // Whether a paint of the widget showed its content (none: any paint does).
    std::function<bool()> drawn;
    // Whether a paint of the widget showed every picture it draws (none: as `drawn`).
    std::function<bool()> pictured = {};
};

// The open file descriptor (3 or above) the environment names in `variable`, made close-on-exec, with the variable
// taken out of the environment (not for the programs this one starts); -1 without one.
int takeReportFileDescriptor(const char* variable);

// A round trip to the window system on the application's own connection: once it returns, the server has taken
// everything the program sent before it (a frame flushed to a window). Nothing where there is no such server (the
// offscreen platform). For reports of when frames reached the window system; it waits for the server.
void roundTripToWindowSystem();

// Watches the widgets' paints when the variable is set (once per process; later calls do nothing). With no widget,
// or a descriptor that is not open, the descriptor is closed and nothing is reported.
void reportFirstPaintOfWidgets(const std::vector<FirstPaintWidget>& widgets);

}  // namespace fm
