/*
 * Runs one share as a chain of callbacks around a ShareJob that each step holds. A POST asks the
 * service for an upload slot. shareReplyReceived checks the reply and starts the viewer-binary
 * export on the default global queue. exported returns to the main thread, upload checks the size
 * and PUTs the bytes to the signed https URL, and uploadCompleted stores the link, copies it and
 * shows it with a QR code. Each step first returns if the progress panel was cancelled. The
 * panel's close action holds the job weakly and cancels the request in flight; once the export is
 * back, it also deletes the temporary folder.
 */
#include "export/ShareToWeb.h"

#include <qrencode.h>

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDialog>
#include <QPointer>
#include <QVBoxLayout>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "document/FMDocument.h"
#include "export/SharedLinks.h"
#include "export/ViewerBinary.h"
#include "export/WebViewerExport.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "platform/crypto/KeyStore.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/JobFailure.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Strings.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/net/HTTPRequest.h"
#include "platform/ui/Alert.h"
#include "platform/ui/PresentationLayer.h"
#include "platform/ui/ProgressPanel.h"
#include "rasterizer/LayerRasterizer.h"

namespace fm {

namespace {

bool isHTTPSURL(const std::string& url) { return url.size() > 8 && url.compare(0, 8, "https://") == 0; }

// One share: everything its chain of callbacks owns. The private folder goes with it.
struct ShareJob {
    std::shared_ptr<FMDocument> document;
    QPointer<QWidget> window;
    // The share id to update, or empty for a new link; it also picks the title of the finished
    // alert.
    std::string replacing;
    std::shared_ptr<ProgressPanel> panel;
    std::shared_ptr<URLSession> session;  // the request in flight (main thread)
    std::atomic<bool> cancel{false};      // set by every close action; polled by the binary writer
    // The viewer binary's build number, sent as the share request's version and in the oversize
    // report.
    int64_t build = 0;
    // folder is the job's private temporary directory: empty until the service answers, and
    // cleared once removed. binary is the file inside it that the export writes.
    std::string folder, binary;
    // Filled from the service's reply. signedURL takes the PUT of the bytes, shareURL is the
    // public link that is stored and shown, and shareCode becomes the stored link's share id.
    std::string signedURL, shareURL, shareCode;
    // The largest binary the service accepts. It stays at the maximum, which means no limit, when
    // the reply gives none.
    uint64_t maxFileSize = std::numeric_limits<uint64_t>::max();
    // Point size of the entry screen, sent rounded to the service and stored with the link for its
    // embed code.
    CGSize screenSize{};
    std::string title;

    // Whatever path ends the share, dropping the last reference deletes the folder, so an
    // abandoned job leaves no file behind.
    ~ShareJob() {
        if (!folder.empty()) files::removeItem(folder);
    }
    // Clearing the path keeps a second call, and the destructor, from removing it again.
    void removeTemporaryFile() {
        if (!folder.empty()) files::removeItem(folder);
        folder.clear();
    }
    // The flag is set first so a running binary export stops even when no request is in flight.
    // The session is then invalidated, so no further callback of its tasks is expected.
    void cancelSession() {
        cancel = true;
        if (!session) return;
        for (auto& task : session->allTasks()) task->cancel();
        session->invalidateAndCancel();
    }
};
using ShareJobPtr = std::shared_ptr<ShareJob>;

// Main thread, after the PUT. A transport error or a non-2xx status ends the share with the
// panel's error, logging only the status and the error's domain and code. On success the folder
// goes, the link is stored in the shared-links list and it is copied to the clipboard.
void uploadCompleted(const ShareJobPtr& job, int64_t status, const std::optional<Error>& error) {
    if (job->panel->canceled()) return;
    if (error || status < 200 || status > 299) {
        logLine(format("http status: %li\n%@", long(status),
                       error ? format("%@ %li", error->domain, long(error->code)) : std::string("(null)")));
        job->panel->errorUI(localized("Upload failed"));
        job->removeTemporaryFile();
        return;
    }
    job->panel->close();
    job->removeTemporaryFile();
    QImage thumbnail;
    if (auto prototype = job->document->prototype())
        if (auto screen = prototype->entryScreen()) {
            // Its pictures are decoded for it: where memory is short for one, the link goes without a thumbnail.
            FMLayerImage image;
            // runJob catches a failed decode and leaves image empty. 53 points at scale 2 gives
            // the 106-pixel thumbnail the stored links expect.
            runJob("drawing a shared link's thumbnail", [&] {
                image = imageWithPointSize(*screen, CGSize{53, 53}, 2, true);
            });
            if (image.bitmap) thumbnail = qImageFromBitmap(image.bitmap);
        }
    // Seconds relative to the reference date the stored links use: Unix milliseconds become
    // seconds and are shifted by kReferenceDateUnixTime.
    const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 - kReferenceDateUnixTime;
    SharedLinksViewController::addSharedLink(job->shareURL, job->title, now, thumbnail, job->shareCode,
                                             job->screenSize);

    Alert alert;
    alert.messageText = localized(job->replacing.empty() ? "Version Created!" : "Version Updated");
    alert.informativeText = localized(
        "The link is on the clipboard: send it to anyone you want to view the prototype in a browser.");
    // The QR icon is drawn in device pixels: 100 points on a scale-2 window is a 200-pixel code. A
    // window already gone counts as scale 1.
    const double scale = job->window ? job->window->devicePixelRatioF() : 1.0;
    alert.icon = QRCodeOfString(job->shareURL, int(100 * scale));
    alert.buttons = {localized("Open In Browser"), localized("Close")};
    QApplication::clipboard()->clear();
    QApplication::clipboard()->setText(QString::fromStdString(job->shareURL));
    // Copied out so the sheet's callback holds only the link, not the whole job.
    const std::string link = job->shareURL;
    alert.beginSheetModalForWindow(job->window, [link](int answer) {
        if (answer == AlertFirstButtonReturn) openLinkInBrowser(link);
    });
}

// Main thread, with the binary read: checks the size and uploads.
void upload(const ShareJobPtr& job, std::vector<uint8_t> bytes) {
    if (job->panel->canceled()) return;
    // Checked before any upload, so an oversized binary is never sent. The limit shown is capped
    // at INT64_MAX because byteCountString takes a signed count.
    if (uint64_t(bytes.size()) > job->maxFileSize) {
        job->panel->endedUI(format(localized("Document is too large to share. Trying to share %@, max allowed is %@."),
                                   byteCountString(int64_t(bytes.size())),
                                   byteCountString(int64_t(std::min<uint64_t>(job->maxFileSize, INT64_MAX)))));
        job->removeTemporaryFile();
        // A small JSON report goes to the service with the build and the byte count (in its
        // stackTrace field). Its reply is not awaited and has no handler.
        Value::Dictionary report;
        report.set("userAgent", Value("Fablemark mac"));
        report.set("fablemarkWebVersion", Value(job->build));
        report.set("uptime", Value(int64_t(1)));
        report.set("stackTrace", Value(int64_t(bytes.size())));
        report.set("message", Value("sharing size too big"));
        auto json = toJSON(Value(report));
        sendHTTPRequestData("POST", sharingServiceBaseURL() + "/v1/crashreport",
                            json ? std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(json->begin(), json->end()))
                                 : std::nullopt,
                            nullptr);
        return;
    }
    job->panel->setStatus(localized("Uploading..."));
    // The bytes read back move into the request. The signed URL is used as given, with no account
    // key added.
    URLRequest request = buildHTTPRequest("PUT", job->signedURL, std::move(bytes));
    // Progress holds the job weakly, while the completion handler holds it strongly, so the job
    // lives until the upload answers.
    std::weak_ptr<ShareJob> weak = job;
    job->session = sendHTTPRequestEx(
        request,
        [weak](bool sending, double fraction, int64_t sent) {
            auto job = weak.lock();
            // Only sending progress counts; a cancelled panel is no longer updated.
            if (!job || !sending || job->panel->canceled()) return;
            job->panel->setProgress(fraction);
            // The total is estimated from what has been sent so far: 2 MB sent at fraction 0.25
            // shows as 2 MB of 8 MB. Fraction zero is skipped so nothing is divided by it.
            if (fraction > 0)
                job->panel->setStatus(format(localized("Uploaded %@ of %@..."), byteCountString(sent),
                                             byteCountString(int64_t(double(sent) / fraction))));
        },
        [job](std::optional<std::vector<uint8_t>>, int64_t status, std::optional<Error> error) {
            uploadCompleted(job, status, error);
        });
}

// What the export wrote, or why it failed, to the main thread: the upload, or the panel's error.
void exported(const ShareJobPtr& job, bool written, std::optional<Value::Bytes> bytes, const Error& error) {
    // The export ran on a background queue, but the panel, session and upload are used only on the
    // main thread, so the outcome moves there with the bytes.
    mainQueue().async([job, written, bytes = std::move(bytes), error]() mutable {
        // The panel was closed during the export. Its earlier close action only cancelled the
        // session, so the file written meanwhile is removed here.
        if (job->panel->canceled()) {
            job->removeTemporaryFile();
            return;
        }
        // From here on, closing the panel also removes the temporary file.
        std::weak_ptr<ShareJob> weak = job;
        // Weak capture: the job owns the panel, so a strong capture would make the job and its
        // panel own each other.
        job->panel->setCloseAction([weak] {
            if (auto job = weak.lock()) {
                job->cancelSession();
                job->removeTemporaryFile();
            }
        });
        // An export that wrote nothing and a file that could not be read back both end here, with
        // the export error described.
        if (!written || !bytes) {
            logLine(format("Couldn't write the viewer document: %@", error.message()));
            job->panel->errorUI(
                format(localized("The document could not be exported: %@"), describeExportError(error)));
            job->removeTemporaryFile();
            return;
        }
        upload(job, std::move(*bytes));
    });
}

// Background: writes the viewer binary and reads it back.
void exportAndUpload(const ShareJobPtr& job) {
    auto panel = job->panel;
    Error error;
    bool written = false;
    std::optional<Value::Bytes> bytes;
    // An exception out of the export (memory that could not be had) fails it as its other failures do.
    if (const auto failed = runJob("exporting a document to share", [&] {
            // The binary writer polls job->cancel. The file is read back into memory only when it
            // was written and the panel is still open.
            written = exportBinaryShowingProgress(*job->document, job->binary, &job->cancel, panel, &error);
            if (written && !panel->canceled()) bytes = files::readFile(job->binary, &error);
        })) {
        // A thrown failure discards any partial result and is reported as error -2 with the job's
        // reason.
        written = false;
        bytes.reset();
        error = Error(errors::kFablemarkDomain, -2, failed->reason(localized("export it")));
    }
    exported(job, written, std::move(bytes), error);
}

// Main thread, with the answer to the share request. A transport error, a non-2xx status, a body
// that is not a JSON object, or a missing string field each end the share on the panel's error. On
// success the slot and link go into the job, the temporary folder is made and the export starts.
void shareReplyReceived(const ShareJobPtr& job, const std::optional<std::vector<uint8_t>>& body, int64_t status,
                        const std::optional<Error>& error) {
    if (job->panel->canceled()) return;
    if (error) {
        // The request's URL carries the account key: only the error's domain and code are logged.
        logLine(format("error: %@ %li", error->domain, long(error->code)));
        job->panel->errorUI(localized("Connection Error"));
        return;
    }
    Value reply;
    if (body) {
        auto parsed = parseJSON(*body);
        if (parsed && parsed->kind() == Value::Kind::Dictionary) reply = *parsed;
    }
    if (status < 200 || status > 299) {
        logLine(format("http code: %li", long(status)));
        // The service's own message is preferred; otherwise the status and the body, made into
        // valid UTF-8, are shown.
        std::string text;
        if (reply.kind() == Value::Kind::Dictionary) {
            const Value message = reply.asDictionary().get("message");
            if (message.isString() && !message.asString().empty()) text = message.asString();
        }
        if (text.empty())
            text = format(localized("HTTP Error %li: %@"), long(status),
                          sanitizedUTF8(body ? std::string(body->begin(), body->end()) : std::string()));
        job->panel->errorUI(text);
        return;
    }
    if (reply.kind() != Value::Kind::Dictionary) {
        job->panel->errorUI(localized("Bad response format"));
        return;
    }
    const auto& dictionary = reply.asDictionary();
    const Value signedURL = dictionary.get("signedURL"), shareURL = dictionary.get("shareURL"),
                shareCode = dictionary.get("share_code");
    // The upload carries the document: only to an https address.
    if (!signedURL.isString() || !shareURL.isString() || !shareCode.isString() || !isHTTPSURL(signedURL.asString())) {
        job->panel->errorUI(localized("Bad response format"));
        return;
    }
    job->signedURL = signedURL.asString();
    job->shareURL = shareURL.asString();
    job->shareCode = shareCode.asString();
    const Value limit = dictionary.get("max_file_size");
    // Booleans are excluded even where the JSON value counts them as numbers. A negative integer
    // gives 0. Reals are clamped: -3 gives 0, 1.5e6 gives 1500000 and 2e20 gives the maximum. NaN
    // or an infinite value keeps the default.
    if (limit.isNumber() && !limit.isBool()) {
        if (limit.isInteger())
            job->maxFileSize = limit.asInteger() < 0 ? 0 : uint64_t(limit.asInteger());
        else if (std::isfinite(limit.asReal()))
            job->maxFileSize = limit.asReal() <= 0                        ? 0
                               : limit.asReal() >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max()
                                                                          : uint64_t(limit.asReal());
    }
    job->panel->setStatus(localized("Preparing Document"));
    // Made only now, when there is something to write; the job owns it from here.
    job->folder = files::createUniqueTemporaryDirectory();
    job->binary = files::appendingPathComponent(job->folder, "tmp.fablemark");
    // (No thread to be had for the export fails it at once, as its other failures.)
    globalQueue(QueuePriority::Default)
        .async([job] { exportAndUpload(job); },
               [job](const JobFailure& failure) {
                   // The failure handler runs when no thread can be had, and reaches the main
                   // thread through exported like any other failed export.
                   exported(job, false, std::nullopt,
                            Error(errors::kFablemarkDomain, -2, failure.reason(localized("export it"))));
               });
}

// The sheet's delegate: the document.
class DocumentShareDelegate : public SharedLinksViewControllerDelegate {
public:
    // Holds the document weakly, so an open sheet does not keep a closed document alive; a press
    // after the document is gone does nothing.
    explicit DocumentShareDelegate(std::weak_ptr<FMDocument> document) : document_(std::move(document)) {}
    // Called for Create New Version (empty share id) and for Update (that link's share id). The
    // progress panel opens on the sheet's window.
    void newLinkPressedReplacing(SharedLinksViewController* controller, const std::string& replacing) override {
        if (auto document = document_.lock()) shareToWebReplacing(document, controller->window(), replacing);
    }

private:
    std::weak_ptr<FMDocument> document_;
};

}  // namespace

std::string sharingServiceBaseURL() {
    std::string url = UserDefaults::standardUserDefaults().stringForKey(kSharingServiceBaseURLKey);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return isHTTPSURL(url) ? url : std::string();
}

// Any key store result other than success gives the empty string, which is then sent as it is.
std::string sharingAccountKey() {
    std::string key;
    if (KeyStore::defaultStore().copyMatching(kSharingKeyStoreService, kSharingKeyStoreAccount, &key) !=
        KeyStore::kSuccess)
        key.clear();
    return key;
}

void shareToWeb(const std::shared_ptr<FMDocument>& document, QWidget* window) {
    if (!document) return;
    // Parented to window so it goes with it. WA_DeleteOnClose frees the sheet, and the controller
    // inside it, once closed.
    auto* sheet = new QDialog(window);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    // Without a window the sheet blocks the whole application instead of one window.
    sheet->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* controller = new SharedLinksViewController(sheet);
    layout->addWidget(controller);
    // Fixed at the controller's size, because the controller lays its children out once, for 375 x
    // 430.
    sheet->setFixedSize(controller->size());
    auto* delegate = new DocumentShareDelegate(document);
    controller->delegate = delegate;
    // The controller holds the delegate as a raw pointer. It is freed only when the sheet is
    // destroyed, which ties its life to the sheet's.
    QObject::connect(sheet, &QObject::destroyed, [delegate] { delete delegate; });
    sheet->setObjectName("SharedVersionsSheet");
    sheet->show();
}

void shareToWebReplacing(const std::shared_ptr<FMDocument>& document, QWidget* window, const std::string& replacing) {
    if (!document) return;
    // From here the job is kept alive by the request's completion handler; the panel's close
    // action holds it only weakly.
    auto job = std::make_shared<ShareJob>();
    job->document = document;
    job->window = window;
    job->replacing = replacing;
    job->build = int64_t(viewerBinaryBuildNumber());
    job->title = document->displayName();
    // A document with no prototype or entry screen shares with a zero size.
    if (auto prototype = document->prototype())
        if (auto screen = prototype->entryScreen()) job->screenSize = screen->size();
    job->panel = makeExportProgressPanel();
    job->panel->setStatus(localized("Getting Share URL"));
    job->panel->presentSheetFromWindow(window);

    const std::string base = sharingServiceBaseURL();
    // The panel is already showing, so the missing setup is reported there and nothing is sent.
    if (base.empty()) {
        job->panel->errorUI(
            localized("No sharing service is set up: set its https address as \"sharingServiceBaseURL\"."));
        return;
    }
    // Each query value is URL-encoded. Sizes round to the nearest point: 375.4 gives 375 and 375.5
    // gives 376. An empty replacing asks for a new link.
    const std::string url = base + format("/v1/share?key=%@&version=%li&title=%@&width=%i&height=%i&replacing=%@",
                                          urlEncoded(sharingAccountKey()), long(job->build), urlEncoded(job->title),
                                          int(job->screenSize.width + 0.5), int(job->screenSize.height + 0.5),
                                          urlEncoded(replacing));
    std::weak_ptr<ShareJob> weak = job;
    // Before the export starts, closing only cancels the request and stops a later export; there
    // is no folder yet.
    job->panel->setCloseAction([weak] {
        if (auto job = weak.lock()) job->cancelSession();
    });
    // No progress handler, as the request has no body.
    job->session = sendHTTPRequestEx(buildHTTPRequest("POST", url, std::nullopt), nullptr,
                                     [job](std::optional<std::vector<uint8_t>> body, int64_t status,
                                           std::optional<Error> error) {
                                         shareReplyReceived(job, body, status, error);
                                     });
}

// Nearest-neighbour scaling maps each pixel p to module int(p x modules / side) minus the quiet
// zone. With a 25-module code and side 200 there are 33 modules across: pixel 0 lands at -4, in
// the quiet zone, and pixel 25 lands on module 0. Sides that are not a multiple of the module
// count make some modules a pixel wider than others.
QImage QRCodeOfString(const std::string& text, int side) {
    if (side <= 0 || text.empty()) return {};
    // Encoded as 8-bit data with automatic version (0), so the bytes pass through as they are. A
    // null result, for example text too long for a level-H code, gives a null image.
    QRcode* code = QRcode_encodeData(int(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                                     QR_ECLEVEL_H);
    if (!code) return {};
    constexpr int kQuiet = 4;
    const int modules = code->width + 2 * kQuiet;
    QImage image(side, side, QImage::Format_RGBA8888_Premultiplied);
    for (int y = 0; y < side; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(image.scanLine(y));
        // The 64-bit product keeps large sides from overflowing.
        const int my = int(int64_t(y) * modules / side) - kQuiet;
        for (int x = 0; x < side; ++x) {
            const int mx = int(int64_t(x) * modules / side) - kQuiet;
            // Only bit 0 of each libqrencode module byte marks it dark; anything outside the
            // symbol stays white.
            const bool dark = mx >= 0 && my >= 0 && mx < code->width && my < code->width &&
                              (code->data[my * code->width + mx] & 1);
            const uint8_t v = dark ? 0 : 255;
            // The bytes are written as R, G, B, A in memory, which matches RGBA8888 whatever the
            // byte order.
            const uint8_t px[4] = {v, v, v, 255};
            std::memcpy(&row[x], px, 4);
        }
    }
    QRcode_free(code);
    return image;
}

}  // namespace fm
