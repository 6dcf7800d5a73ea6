#pragma once
// The application delegate's side of the mirror link: it owns the connection (`wrapper`), learns the companion
// app's version from its device-information frame, chooses between the old message format (type 102) and the
// new one (type 103), and sends the frontmost document window's prototype, or only its current screen index,
// whenever a window asks for it. Requests are coalesced: the send runs 0.1 s after the last one.
//
// Frames (tag 0):
//   100  device -> desktop  a property-list dictionary; "bundleVersion" (string) is the app's version
//   103  desktop -> device  for app versions "24" and above: screen index (signed 32-bit little-endian, values
//                           below 1 sent as 0), the document name in 64 zero-filled bytes (at most 63 bytes of
//                           UTF-8, cut at a character boundary), then the prototype's bytes (when it is sent)
//   102  desktop -> device  for older apps: a 32-bit big-endian length, then a keyed archive of a dictionary
//                           with "screenIndex" (when not 0), "object" (the prototype's bytes) and "fileName"
//
// Main thread only (the old format is archived on a global queue and sent from the main queue).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mirror/FMConnection.h"
#include "model/FMPrototype.h"

namespace fm {

// What a document window controller offers to the mirror.
class FMMirrorWindow {
public:
    virtual ~FMMirrorWindow() = default;
    // The prototype of the editor's current screen (while a component is edited, the component's); may be none.
    virtual FMPrototypePtr mirroredPrototype() const = 0;
    // The window's title (the document's name with its extension).
    virtual std::string windowTitle() const = 0;
    virtual int64_t currentScreenIndex() const = 0;
};

// What is pending: nothing, the current screen index, or the whole prototype.
enum FMMirrorContents : unsigned { FMMirrorNothing = 0, FMMirrorScreenIndex = 1, FMMirrorPrototype = 2 };

inline constexpr uint32_t kFMMirrorDeviceInfoType = 100;
inline constexpr uint32_t kFMMirrorOldFormatType = 102;
inline constexpr uint32_t kFMMirrorNewFormatType = 103;
inline constexpr std::size_t kFMMirrorNameFieldSize = 64;
inline constexpr std::size_t kFMMirrorHeaderSize = 4 + kFMMirrorNameFieldSize;

class FMAppMirrorDelegate : public FMConnectionDelegate, public std::enable_shared_from_this<FMAppMirrorDelegate> {
public:
    // The file bytes of a prototype (the document's keyed archive).
    using PrototypeDataWriter = std::function<Expected<std::vector<uint8_t>>(const FMPrototypePtr& prototype)>;

    // Makes the delegate and its connection.
    static std::shared_ptr<FMAppMirrorDelegate> make();
    ~FMAppMirrorDelegate() override;

    // The same controller as before raises the pending contents (never lowers them); another controller (or
    // none) becomes the frontmost one with the whole prototype pending (nothing for none). While something is
    // pending, the send is (re)scheduled 0.1 s later.
    void setFrontmostWindowController(const std::shared_ptr<FMMirrorWindow>& controller, unsigned mirrorContents);
    std::shared_ptr<FMMirrorWindow> frontmostWindowController() const { return frontmost_.lock(); }
    void sendFrontmostPrototypeIfNeeded();
    void defaultToOldMirrorProtocol();

    const std::optional<std::string>& mirror_app_version() const { return mirrorAppVersion_; }
    unsigned needsToMirror() const { return needs_to_mirror_; }
    const std::shared_ptr<FMConnection>& wrapper() const { return wrapper_; }
    // Replaces the prototype writer (by default the prototype under "root" with the document format version).
    void setPrototypeDataWriter(PrototypeDataWriter writer) { writer_ = std::move(writer); }

    // FMConnectionDelegate
    void connectionSentComplete() override;
    void connectionAttemptSucceeded() override;
    void connectionTerminated() override;
    void connectionIsAtProgress(double progress) override;
    bool connectionShouldRecieveDataOfType(uint32_t type) override;
    void connectionReceivedData(const FMData& data, uint32_t type) override;

private:
    FMAppMirrorDelegate() = default;
    std::optional<std::vector<uint8_t>> prototypeData(const FMPrototypePtr& prototype) const;

    std::optional<std::string> mirrorAppVersion_;
    unsigned needs_to_mirror_ = FMMirrorNothing;
    std::weak_ptr<FMMirrorWindow> frontmost_;
    std::shared_ptr<FMConnection> wrapper_;
    PrototypeDataWriter writer_;
};

// a >= b for dotted version strings: components compared as integers, position by position, a missing one
// counting as 0. A missing `a` is never greater or equal.
bool firstVersionStringGreaterThanOrEqual(const std::optional<std::string>& a, const std::string& b);

// The window title without its path extension.
std::string mirrorDocumentName(const std::string& windowTitle);

// The 68-byte header of a type-103 frame.
std::vector<uint8_t> mirrorNewFormatHeader(int64_t screenIndex, const std::string& documentName);

}  // namespace fm
