/*
 * Turns a telemetry error code into an error of the telemetry domain, with that code's fixed
 * message as its description.
 */
#include "telemetry/TLConstants.h"

namespace fm {

Error makeTLError(int64_t code) {
    const char* message = "";
    switch (code) {
    case kTLLogInvalidContainerErrorCode: message = "Invalid log container."; break;
    case kTLCanceledErrorCode: message = "The operation was canceled."; break;
    case kTLDisabledErrorCode: message = "The service is disabled."; break;
    case kTLConnectionPausedErrorCode: message = "Canceled, connection paused with log deletion."; break;
    // Any other code still yields an error of the domain, with an empty message.
    default: break;
    }
    return Error(kTLErrorDomain, code, message);
}

}  // namespace fm
