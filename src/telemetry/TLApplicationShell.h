#pragma once
// What the SDK needs of the application it runs in. The application shell implements this and installs it once
// at launch, before TLTelemetry::start: the information dictionary ("CFBundleShortVersionString",
// "CFBundleVersion", "CFBundleIdentifier", "CommitID", ...), whether the application is hidden, the main
// screen's size in points, and the attachments it adds to a crash report. It also posts, on the default
// notification centre, "NSApplicationDidResignActiveNotification" when it stops being the active application
// and "NSApplicationWillBecomeActiveNotification" when it is about to become active again.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"

namespace fm {

// A text file sent with a crash report.
struct TLTextAttachment {
    std::string filename;
    std::string text;
    bool operator==(const TLTextAttachment& other) const { return filename == other.filename && text == other.text; }
};

class TLApplicationShell {
public:
    static constexpr const char* kDidResignActiveNotification = "NSApplicationDidResignActiveNotification";
    static constexpr const char* kWillBecomeActiveNotification = "NSApplicationWillBecomeActiveNotification";

    virtual ~TLApplicationShell() = default;

    virtual Value::Dictionary infoDictionary() const = 0;
    virtual bool isHidden() const = 0;
    // None without a display.
    virtual std::optional<std::pair<int, int>> mainScreenSize() const = 0;
    // The attachments for a crash report about to be sent: one text attachment "commitID.txt" holding the
    // information dictionary's "CommitID" (the source revision the application was built from); none when the
    // dictionary has no such text.
    virtual std::vector<TLTextAttachment> attachmentsForErrorReport(const ObjectPtr& errorReport) const;

    // Hands the shell's answers to the SDK (bundle information, hidden state, screen size) and keeps it.
    static void install(std::shared_ptr<TLApplicationShell> shell);
    static std::shared_ptr<TLApplicationShell> installed();
};

}  // namespace fm
