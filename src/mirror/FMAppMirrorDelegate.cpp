/*
 * Keeps the companion mirror app showing the frontmost document's prototype. Window requests only
 * record what is pending (nothing, screen index or whole prototype) and schedule
 * sendFrontmostPrototypeIfNeeded 0.1 s later; sent-complete, device-information and timeout
 * callbacks call it again. After each connection the app's version is unknown, and nothing is sent
 * until a device-information frame supplies "bundleVersion" or a 1 s timer falls back to "1".
 * Versions of "24" or above get the binary header frame (type 103). Older ones get a
 * length-prefixed keyed archive built on a global queue and sent from the main queue.
 */
#include "mirror/FMAppMirrorDelegate.h"

#include <cctype>
#include <climits>
#include <cstring>

#include "mirror/PropertyList.h"
#include "model/ModelArchive.h"
#include "platform/dispatch/DelayedCall.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/JobFailure.h"
#include "platform/foundation/KeyedArchive.h"
#include "platform/foundation/Log.h"

namespace fm {

namespace {

const char* const kSendSelector = "sendFrontmostPrototypeIfNeeded";
const char* const kDefaultSelector = "defaultToOldMirrorProtocol";

// The document's saved form of a prototype.
Expected<std::vector<uint8_t>> archivePrototype(const FMPrototypePtr& prototype) {
    registerModelArchiveClasses();
    KeyedArchiver archiver;
    archiver.encodeObject(Value(prototype), "root");
    archiver.encodeInt64(FMPrototype::kArchiveVersion, "fablemarkDocumentFormatVersion");
    std::vector<uint8_t> bytes = archiver.finishEncoding();
    if (archiver.error()) return *archiver.error();
    return bytes;
}

// The integer value of a version component: leading white space, a sign and digits; 0 without digits; clamped
// to the 64-bit range.
long long componentValue(const std::string& text) {
    // Example: "  -12abc" gives -12 and "abc" gives 0.
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        const int digit = text[i] - '0';
        // Checks before multiplying, so a long digit run returns the clamped limit instead of
        // overflowing.
        if (value > (LLONG_MAX - digit) / 10) return negative ? LLONG_MIN : LLONG_MAX;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

// Splits on every dot and keeps empty pieces: "1..2" gives "1", "" and "2", and "" gives one empty
// piece, which compares as 0.
std::vector<std::string> components(const std::string& version) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = version.find('.', start);
        parts.push_back(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) return parts;
        start = dot + 1;
    }
}

}  // namespace

bool firstVersionStringGreaterThanOrEqual(const std::optional<std::string>& a, const std::string& b) {
    if (!a) return false;
    const std::vector<std::string> left = components(*a);
    const std::vector<std::string> right = components(b);
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        const long long l = i < left.size() ? componentValue(left[i]) : 0;
        const long long r = i < right.size() ? componentValue(right[i]) : 0;
        // Example: "24.1" against "24" compares 24 with 24, then 1 with the padded 0, giving true.
        // "3" against "24" gives false at the first component.
        if (l != r) return l > r;
    }
    // All components equal, including "24.0" against "24", counts as greater or equal.
    return true;
}

std::string mirrorDocumentName(const std::string& windowTitle) {
    const std::size_t slash = windowTitle.rfind('/');
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = windowTitle.rfind('.');
    // A dot inside the directory part or at the name's start is not an extension: "a.b/c" and
    // ".hidden" come back unchanged. A kept path prefix stays in the result.
    if (dot == std::string::npos || dot <= start) return windowTitle;
    return windowTitle.substr(0, dot);
}

std::vector<uint8_t> mirrorNewFormatHeader(int64_t screenIndex, const std::string& documentName) {
    std::vector<uint8_t> header(kFMMirrorHeaderSize, 0);
    // Little-endian. Example: index 300 gives bytes 0x2C 0x01 0x00 0x00.
    const uint32_t index = screenIndex < 1 ? 0 : static_cast<uint32_t>(std::min<int64_t>(screenIndex, INT32_MAX));
    header[0] = uint8_t(index);
    header[1] = uint8_t(index >> 8);
    header[2] = uint8_t(index >> 16);
    header[3] = uint8_t(index >> 24);
    // At most 63 bytes (the field ends with a zero), never ending inside a UTF-8 sequence.
    std::size_t cut = std::min(documentName.size(), kFMMirrorNameFieldSize - 1);
    // Steps back over UTF-8 continuation bytes (10xxxxxx), so the cut lands on a lead byte or
    // ASCII. The zero-filled rest of the field supplies the terminator.
    while (cut > 0 && cut < documentName.size() && (static_cast<unsigned char>(documentName[cut]) & 0xC0) == 0x80)
        --cut;
    std::memcpy(header.data() + 4, documentName.data(), cut);
    return header;
}

std::shared_ptr<FMAppMirrorDelegate> FMAppMirrorDelegate::make() {
    // The constructor is private, so make_shared cannot reach it. The delegate must already be
    // owned by a shared_ptr before the connection is given it.
    std::shared_ptr<FMAppMirrorDelegate> delegate(new FMAppMirrorDelegate);
    delegate->writer_ = archivePrototype;
    delegate->wrapper_ = FMConnection::initWithDelegate(delegate);
    return delegate;
}

// Drops any scheduled send or protocol-default call keyed on this object.
FMAppMirrorDelegate::~FMAppMirrorDelegate() { cancelAll(this); }

void FMAppMirrorDelegate::setFrontmostWindowController(const std::shared_ptr<FMMirrorWindow>& controller,
                                                       unsigned mirrorContents) {
    // An expired frontmost window compared with a null controller counts as the same controller,
    // so only the pending level is raised.
    if (controller == frontmost_.lock()) {
        needs_to_mirror_ = std::max(needs_to_mirror_, mirrorContents);
    } else {
        frontmost_ = controller;
        needs_to_mirror_ = controller ? FMMirrorPrototype : FMMirrorNothing;
    }
    if (needs_to_mirror_ == FMMirrorNothing) return;
    std::weak_ptr<FMAppMirrorDelegate> weak = weak_from_this();
    cancelAndPerform(
        this, kSendSelector,
        [weak] {
            if (auto self = weak.lock()) self->sendFrontmostPrototypeIfNeeded();
        },
        0.1);
}

std::optional<std::vector<uint8_t>> FMAppMirrorDelegate::prototypeData(const FMPrototypePtr& prototype) const {
    if (!prototype || !writer_) return std::nullopt;
    // Runs on the main thread: a picture's PNG made for the archive may find too little memory, which fails this
    // send alone (as an archive that cannot be made does); the next change sends again.
    std::optional<Expected<std::vector<uint8_t>>> made;
    // A failed job returns none before `made` is dereferenced.
    if (runJob("archiving the prototype for the mirror", [&] { made = writer_(prototype); })) return std::nullopt;
    Expected<std::vector<uint8_t>>& data = *made;
    if (!data) {
        logLine("Could not archive the prototype for the mirror: " + data.error().message());
        return std::nullopt;
    }
    return std::move(*data);
}

void FMAppMirrorDelegate::sendFrontmostPrototypeIfNeeded() {
    const bool newFormat = firstVersionStringGreaterThanOrEqual(mirrorAppVersion_, "24");
    // Only a new-format link drops a transfer. The old format waits for connectionSentComplete
    // instead.
    if (needs_to_mirror_ == FMMirrorPrototype && wrapper_->isTransmitting() && newFormat) {
        // The transfer in flight is stale: drop it; the reconnect brings a full send.
        wrapper_->terminate();
        return;
    }
    if (needs_to_mirror_ == FMMirrorNothing) return;
    std::shared_ptr<FMMirrorWindow> controller = frontmost_.lock();
    // An unknown version means neither device information nor the 1 s default has arrived yet. The
    // pending state stays for a later call.
    if (!controller || !mirrorAppVersion_ || !wrapper_->isConnected() || wrapper_->isTransmitting()) return;

    FMPrototypePtr prototype;
    std::string name;
    const bool whole = needs_to_mirror_ == FMMirrorPrototype;
    if (whole) {
        prototype = controller->mirroredPrototype();
        name = mirrorDocumentName(controller->windowTitle());
    }
    const int64_t index = controller->currentScreenIndex();
    // Cleared before sending, so a request made while the data is built is not lost.
    needs_to_mirror_ = FMMirrorNothing;

    std::optional<std::vector<uint8_t>> data = prototypeData(prototype);
    if (newFormat) {
        // For a screen-index-only update, the prototype is none and the frame is just the 68-byte
        // header.
        auto frame = std::make_shared<std::vector<uint8_t>>(mirrorNewFormatHeader(index, name));
        if (data) frame->insert(frame->end(), data->begin(), data->end());
        wrapper_->sendData(frame, kFMMirrorNewFormatType);
        return;
    }

    Value::Dictionary message;
    if (index != 0) message.set("screenIndex", Value(static_cast<long long>(index)));
    if (data) message.set("object", Value::data(std::move(*data)));
    if (whole) message.set("fileName", name);
    // Example: screen index 0 with no prototype pending leaves the dictionary empty, so nothing is
    // sent.
    if (message.empty()) return;
    // The archive is built on the global queue. The weak reference lets a connection destroyed
    // meanwhile drop the frame.
    std::weak_ptr<FMConnection> connection = wrapper_;
    globalQueue().async([connection, message = std::move(message)] {
        // (A send that cannot be made, for want of memory, is not made: the next change sends again.)
        runJob("sending the prototype to the mirror", [&] {
            std::vector<uint8_t> archive = KeyedArchiver::archivedData(Value(message));
            auto frame = std::make_shared<std::vector<uint8_t>>(4 + archive.size());
            // The length is big-endian here, unlike the new format's index.
            const uint32_t length = static_cast<uint32_t>(archive.size());
            (*frame)[0] = uint8_t(length >> 24);
            (*frame)[1] = uint8_t(length >> 16);
            (*frame)[2] = uint8_t(length >> 8);
            (*frame)[3] = uint8_t(length);
            std::memcpy(frame->data() + 4, archive.data(), archive.size());
            mainQueue().async([connection, frame] {
                if (auto live = connection.lock()) live->sendData(frame, kFMMirrorOldFormatType);
            });
        });
    });
}

void FMAppMirrorDelegate::defaultToOldMirrorProtocol() {
    // "1" is below "24", which selects the old format, and the send is tried at once.
    mirrorAppVersion_ = "1";
    sendFrontmostPrototypeIfNeeded();
}

void FMAppMirrorDelegate::connectionSentComplete() { sendFrontmostPrototypeIfNeeded(); }

void FMAppMirrorDelegate::connectionAttemptSucceeded() {
    // Each new connection renegotiates the version and resends the whole prototype. The 1 s timer
    // covers apps that never send device information.
    mirrorAppVersion_.reset();
    needs_to_mirror_ = FMMirrorPrototype;
    std::weak_ptr<FMAppMirrorDelegate> weak = weak_from_this();
    performAfter(
        this, kDefaultSelector,
        [weak] {
            if (auto self = weak.lock()) self->defaultToOldMirrorProtocol();
        },
        1.0);
}

void FMAppMirrorDelegate::connectionTerminated() {
    // The next connection starts again from an unknown version with the whole prototype pending.
    mirrorAppVersion_.reset();
    needs_to_mirror_ = FMMirrorPrototype;
}

void FMAppMirrorDelegate::connectionIsAtProgress(double) {}

bool FMAppMirrorDelegate::connectionShouldRecieveDataOfType(uint32_t type) {
    // Only device-information frames are accepted; any other type is logged and refused.
    if (type == kFMMirrorDeviceInfoType) return true;
    logLine("Unexpected data of type " + std::to_string(type));
    return false;
}

void FMAppMirrorDelegate::connectionReceivedData(const FMData& data, uint32_t type) {
    if (type != kFMMirrorDeviceInfoType) return;
    // Device information arrived, so the pending old-protocol default is cancelled.
    cancelPreviousPerformRequests(this, kDefaultSelector);
    // Falls back to "1" when the payload is unreadable, not a dictionary, or lacks a string
    // "bundleVersion".
    mirrorAppVersion_ = "1";
    Expected<Value> info = data ? propertyListFromData(data->data(), data->size())
                                : Expected<Value>(Error(errors::kCocoaDomain, 3840, "No device information"));
    logLine("got device info packet: " + (info ? info->description() : std::string("(null)")));
    if (info && info->isDictionary()) {
        const Value& version = info->asDictionary().get("bundleVersion");
        if (version.isString()) mirrorAppVersion_ = version.asString();
    }
    sendFrontmostPrototypeIfNeeded();
}

}  // namespace fm
