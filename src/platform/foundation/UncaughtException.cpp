/*
 * Keeps the one handler in an atomic, so threads can set and read it without a lock.
 */
#include "platform/foundation/UncaughtException.h"

#include <atomic>

namespace fm {

namespace {
std::atomic<UncaughtExceptionHandler> g_handler{nullptr};
}

void setUncaughtExceptionHandler(UncaughtExceptionHandler handler) { g_handler.store(handler); }
UncaughtExceptionHandler uncaughtExceptionHandler() { return g_handler.load(); }

}  // namespace fm
