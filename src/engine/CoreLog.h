#pragma once
// The log the engine's core writes to (`logLine`, its texts made with `format`): the program's log
// (platform/foundation) in the desktop program, the browser's console in the web page (the web player's stand-in).
#if defined(__EMSCRIPTEN__)
#include "web/standin/WebLog.h"
#else
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#endif
