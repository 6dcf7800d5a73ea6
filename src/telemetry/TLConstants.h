#pragma once
// Names, error codes and texts shared across the telemetry SDK.
#include <cstdint>
#include <string>

#include "platform/foundation/Error.h"

namespace fm {

inline constexpr const char* kTLErrorDomain = "com.tarnwick.Telemetry.ErrorDomain";
inline constexpr int64_t kTLLogInvalidContainerErrorCode = 1;
inline constexpr int64_t kTLCanceledErrorCode = 2;
inline constexpr int64_t kTLDisabledErrorCode = 3;
inline constexpr int64_t kTLConnectionPausedErrorCode = 100;

// The error of the telemetry domain for one of the codes above, with its message as description.
Error makeTLError(int64_t code);

inline constexpr const char* kTLLogTag = "Telemetry";
inline constexpr const char* kTLChannelGroupQueueName = "com.tarnwick.telemetry.ChannelGroupQueue";
inline constexpr const char* kTLReachabilityChangedNotification = "kTMNetworkReachabilityChangedNotification";
inline constexpr const char* kTLEventCollectorGroupIdSuffix = "/one";
inline constexpr const char* kTLUserDefaultsPrefix = "TMTelemetry";
inline constexpr const char* kTLDirectoryName = "com.tarnwick.telemetry";
inline constexpr const char* kTLBundleIdentifier = "com.tarnwick.fablemark";

// Flags of an enqueued log: the low byte is the storage priority.
inline constexpr uint32_t TLFlagsNormal = 1;
inline constexpr uint32_t TLFlagsCritical = 2;
inline constexpr uint32_t TLFlagsPersistenceMask = 0xFF;

}  // namespace fm
