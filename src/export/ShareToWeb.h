#pragma once
// Share to web: the document is published to the sharing service. The service hands out an upload slot and a
// public link; the document is written as a viewer binary, uploaded, and the link is saved in the shared-links
// store (SharedLinks.h) and offered to the user (pasteboard, QR code, open in the browser). Sharing with a share
// id replaces that link's content in place.
//
// The service's base URL is the user default "sharingServiceBaseURL" (https only; there is no built-in one:
// without it the share says so and sends nothing). The account key lives in the key store under the service
// "com.tarnwick.fablemark.sharing", account "accountKey"; it is never logged. Each share writes its binary into a
// private temporary folder of its own, removed when the share ends. Main thread, except the binary export,
// which runs on the default global queue.
#include <QImage>

#include <cstdint>
#include <memory>
#include <string>

class QWidget;

namespace fm {

class FMDocument;

inline constexpr const char* kSharingServiceBaseURLKey = "sharingServiceBaseURL";
inline constexpr const char* kSharingKeyStoreService = "com.tarnwick.fablemark.sharing";
inline constexpr const char* kSharingKeyStoreAccount = "accountKey";

// The configured base URL without a trailing "/", or empty when none is set or it is not an https URL.
std::string sharingServiceBaseURL();
// The user's account key, or the empty string.
std::string sharingAccountKey();

// Opens the "Shared Versions" sheet on `window` with the document as its delegate.
void shareToWeb(const std::shared_ptr<FMDocument>& document, QWidget* window);
// Publishes the document (a new link when `replacing` is empty, else an update of that share id), with a
// progress panel as a sheet on `window`.
void shareToWebReplacing(const std::shared_ptr<FMDocument>& document, QWidget* window, const std::string& replacing);

// A QR code of the UTF-8 text (error correction level H, a quiet zone of four modules) drawn as a `side` x `side`
// opaque black-on-white image, modules scaled without smoothing. Null when no code can be made.
QImage QRCodeOfString(const std::string& text, int side);

}  // namespace fm
