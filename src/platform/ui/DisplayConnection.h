#pragma once
// Whether an X display answers, asked before the window system starts: a display that refuses the connection, or
// never answers it, is then told plainly (which display, and why), instead of Qt's advice to reinstall the program
// (or a launch that waits without end).
#include <optional>
#include <string>

namespace fm {

// How long a display may take to answer a connection before it counts as not answering.
inline constexpr double kDisplayPatienceSeconds = 15;

// Connects to the X display `display` as the window system will (libxcb, with the user's authorisation), waiting at
// most `patienceSeconds` for its answer; a connection that answered stays open until closeDisplayCheckConnection
// (the server would take the window system's own connection tens of milliseconds late right after one left it). None
// when it answered; else why not, in the user's words ("no X server is running there", "it refused the connection:
// Maximum number of clients reached", ...). An attempt that never ends is left to itself on a thread of its own.
std::optional<std::string> xDisplayConnectionFailure(const std::string& display,
                                                     double patienceSeconds = kDisplayPatienceSeconds);

// Closes the connection the last check kept open (call it once the window system has connected).
void closeDisplayCheckConnection();

}  // namespace fm
