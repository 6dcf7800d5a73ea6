#pragma once
// Whether an X display answers, asked before the window system starts: a display that refuses the connection, or
// never answers it, is then told plainly (which display, and why), instead of Qt's advice to reinstall the program
// (or a launch that waits without end).
#include <QString>
#include <QtGlobal>

#include <functional>
#include <optional>
#include <string>

namespace fm {

// Whether a display to open windows on is named: QT_QPA_PLATFORM, DISPLAY or WAYLAND_DISPLAY holds a value (one set
// but empty names none). The programs' first check: without one, each says so and how it is run, before Qt. `getenv`
// reads the environment (tests give theirs).
bool displayNamed(const std::function<const char*(const char*)>& getenv = {});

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

// When the window system will connect to an X display (QT_QPA_PLATFORM names xcb, or is unset outside a Wayland
// session) that does not take the connection (no server there, a refusal, no answer within `patienceSeconds`): the
// line naming `program`, the display and the reason (print it to standard error and exit 1); none otherwise. `getenv`
// reads the environment (tests give theirs).
std::optional<std::string> displayConnectionMessage(const std::string& program,
                                                    const std::function<const char*(const char*)>& getenv = {},
                                                    double patienceSeconds = kDisplayPatienceSeconds);
// The line for the display named by DISPLAY and the reason it did not take `program`'s connection.
std::string displayFailureMessage(const std::string& program, const std::string& display, const std::string& reason);

// For a program's Qt message handler, with each message: a display that answered the check and refused the window
// system's own connection a moment later (Qt's warning that it could not connect, then its fatal message advising to
// reinstall the program) ends the program with status 1 and the line above.
void endIfDisplayRefused(const std::string& program, QtMsgType type, const QString& text);

}  // namespace fm
