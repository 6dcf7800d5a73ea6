#pragma once
// The application's delegate: the start-up work, "fablemark" links, the components menu, the crash report's
// attachment, the help links and the answers an update framework would ask for (there is none here: they are
// plain functions and the background check is a logged no-op).
//
// It reaches documents and windows only through DocumentHost. What start-up touches outside the shell goes
// through FMAppStartupServices, so tests replace it with fakes.
//
// Usage (main): make an FMApplication, a DocumentHost, then
//   auto delegate = FMAppDesktopDelegate::make(host);
//   delegate->applicationDidFinishLaunching();
//   ... delegate->applicationOpenURLs({link}) for links given on the command line or by a second launch;
//   ... delegate->attachComponentsMenu(menu); at quit delegate->applicationWillTerminate().
//
// Main thread.
#include <QPointer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crash_reporting/TLCrashes.h"
#include "document/DocumentFile.h"
#include "importers/ImportServices.h"
#include "mirror/FMAppMirrorDelegate.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Value.h"
#include "platform/ui/Application.h"

class QMenu;

namespace fm {

class DocumentHost;
class FMAppDesktopDelegate;
class ProgressPanel;
class URLSession;

// The application object: Application's per-event undo grouping, with every event dispatched through the crash
// service's forwarder so that an exception escaping an event handler is reported (when forwarding is on).
class FMApplication : public Application {
public:
    FMApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

// The information the application reports about itself: "CFBundleShortVersionString", "CFBundleVersion",
// "CFBundleIdentifier", "CFBundleName" and "CommitID" (the source revision, "unknown" when not built from git).
Value::Dictionary applicationInfoDictionary();

// The hardware address of the first network interface (by interface index) that has a non-zero 6-byte address,
// "xx:xx:xx:xx:xx:xx" in lower case; loopback is never taken. None, with a line on standard output, when there is
// no such interface.
std::optional<std::string> macAddress();

// ---- update framework answers ----
bool updaterMayPerformUpdateCheck();
bool updaterShouldProceedWithUpdate();
// Logs; answers false (an update installs at quit as usual).
bool updaterWillInstallUpdateOnQuit();
// One dictionary {"key": "MAC", "value": address, "displayKey": "MAC", "displayValue": address}; empty when no
// address is found.
Value::Array feedParametersForUpdater();
// There is no update framework on this platform: logs that the check is skipped.
void checkForUpdatesInBackground();

// What start-up does outside the shell, in the order it is done. The defaults are the real services.
class FMAppStartupServices {
public:
    virtual ~FMAppStartupServices() = default;
    // Registers the setting "NSApplicationCrashOnExceptions" = YES.
    virtual void registerCrashOnExceptions();
    // Makes `delegate` the crash service's delegate.
    virtual void setCrashesDelegate(const std::shared_ptr<TLCrashesDelegate>& delegate);
    // Installs the telemetry shell and starts telemetry with the secret (a setting; never logged) and the
    // analytics and crashes services, in that order.
    virtual void startTelemetry(const std::string& appSecret);
    // The mirror connection, writing prototypes with the document format.
    virtual std::shared_ptr<FMAppMirrorDelegate> makeMirrorConnection();
    virtual std::shared_ptr<ImportServices> importServices();
    // Seeds the 48-bit random generator.
    virtual void seedRandom(long seed);
    virtual void checkForUpdates();
};

// The crash service's delegate: one attachment "commitID.txt" with the information's "CommitID".
class FMCrashesDelegate : public TLCrashesDelegate {
public:
    std::optional<std::vector<TLErrorAttachmentLogPtr>> attachmentsWithCrashes(TLCrashes& crashes,
                                                                               const TLErrorReportPtr& report) override;
};

class FMAppDesktopDelegate : public std::enable_shared_from_this<FMAppDesktopDelegate> {
public:
    static std::shared_ptr<FMAppDesktopDelegate> make(DocumentHost* host,
                                                      std::shared_ptr<FMAppStartupServices> services = nullptr);
    ~FMAppDesktopDelegate();

    // Start-up, once: crash-on-exceptions setting, crash delegate, telemetry, mirror connection, the importers'
    // start-up requests, the random seed, the (skipped) update check. The settings it changes are written to the
    // file together, once, before it returns.
    void applicationDidFinishLaunching();
    // Writes the settings to disk.
    void applicationWillTerminate();

    // Handles the first link: "fablemark://oauth?code=...&state=..." completes the Figma sign-in; any other
    // "fablemark" link names a web document ("fablemark://https//host/path/name.fmd"), which is downloaded
    // (http or https only, the path sent as the link gives it, dot segments included) into the Downloads folder,
    // never over an existing file, and opened. The file name is the link's last path segment, decoded with the
    // URL type; one holding a control character or a "/" is refused, and format characters (bidirectional
    // controls, zero-width characters) and line separators in it become "_". The document streams into a hidden
    // temporary there, named once it is complete; a document larger than the largest the program opens stops the
    // transfer with an alert, and the partial file is removed.
    void applicationOpenURLs(const std::vector<std::string>& urls);

    // Opens what a launch was given (the command line, or a later launch through SingleInstance): "fablemark"
    // links through applicationOpenURLs, documents (paths or file URLs) through the document host, an alert for a
    // document that cannot be opened; options (starting with "-") are skipped.
    void handleLaunchArguments(const std::vector<std::string>& arguments);
    // The documents among a launch's arguments (paths or file URLs), as handleLaunchArguments opens them: a launch
    // reads them while the program starts (DocumentReadAhead), and opening them takes up what was read.
    static std::vector<std::string> launchDocumentPaths(const std::vector<std::string>& arguments);

    // The components menu: filled each time it opens, thumbnails rendered afresh; cleared work when it closes.
    void attachComponentsMenu(QMenu* menu);
    void menuNeedsUpdate(QMenu* menu);
    void menuDidClose(QMenu* menu);
    // What choosing a component in the menu does (the front window controller inserts an instance).
    void setComponentItemHandler(std::function<void(const FMPrototypePtr& component)> handler) {
        componentItemHandler_ = std::move(handler);
    }

    // Help menu items.
    void changelogClicked();
    void resources();
    void documentation();
    void tutorialsClicked();
    void forumClicked();
    // The address of a help page: the web host setting followed by the path.
    static std::string helpURL(const std::string& path);

    // ---- mirror (the window controllers ask for their prototype to be sent) ----
    void setFrontmostWindowController(const std::shared_ptr<FMMirrorWindow>& controller, unsigned mirrorContents);
    const std::shared_ptr<FMAppMirrorDelegate>& wrapper() const { return wrapper_; }

    // ---- for tests ----
    // The folder downloads go to (default: ~/Downloads, else the temporary folder).
    void setDownloadsFolder(std::string folder) { downloadsFolder_ = std::move(folder); }
    // The largest linked document taken (default: kLargestDocumentBytes, what a document may be).
    void setLargestDownload(uint64_t bytes) { largestDownload_ = bytes; }
    uint64_t largestDownload() const { return largestDownload_; }
    std::string downloadsFolder() const;
    ProgressPanel* downloadPanel() const;
    const std::shared_ptr<TLCrashesDelegate>& crashesDelegate() const { return crashesDelegate_; }
    bool launched() const { return launched_; }
    // Thumbnails rendered since the menu last opened.
    int renderedThumbnails() const { return renderedThumbnails_.load(); }

private:
    FMAppDesktopDelegate(DocumentHost* host, std::shared_ptr<FMAppStartupServices> services);
    struct DownloadFile;
    void download(const std::string& cleanedURL, const std::string& name);
    void downloadFinished(const std::string& cleanedURL, DownloadFile& file, int64_t status,
                          const std::optional<Error>& error);

    DocumentHost* host_;
    std::shared_ptr<FMAppStartupServices> services_;
    std::shared_ptr<TLCrashesDelegate> crashesDelegate_;
    std::shared_ptr<FMAppMirrorDelegate> wrapper_;
    std::shared_ptr<ImportServices> importServices_;
    bool launched_ = false;
    std::string downloadsFolder_;
    uint64_t largestDownload_ = kLargestDocumentBytes;
    std::unique_ptr<ProgressPanel> panel_;
    std::shared_ptr<URLSession> downloadSession_;
    std::function<void(const FMPrototypePtr&)> componentItemHandler_;
    // The icon queue exists while the components menu is open; a new generation cancels what was queued.
    DispatchQueuePtr iconQueue_;
    // Waits for the thumbnail being drawn, if any.
    void waitForIcons();
    std::shared_ptr<std::atomic<uint64_t>> iconGeneration_ = std::make_shared<std::atomic<uint64_t>>(0);
    std::atomic<int> renderedThumbnails_{0};
};

}  // namespace fm
