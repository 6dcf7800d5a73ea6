#include "shell/FMAppDesktopDelegate.h"

#include <QAction>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QScreen>

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "crash_reporting/TLCrashesCXXException.h"
#include "crash_reporting/TLErrorLogs.h"
#include "document/DocumentFile.h"
#include "document/FMDocument.h"
#include "importers/ImportSupport.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/net/HTTPRequest.h"
#include "platform/net/URL.h"
#include "platform/ui/Alert.h"
#include "platform/ui/HyperlinkTextField.h"
#include "platform/ui/PresentationLayer.h"
#include "platform/ui/ProgressPanel.h"
#include "platform/ui/Workspace.h"
#include "rasterizer/LayerRasterizer.h"
#include "shell/Autosave.h"
#include "shell/DocumentHost.h"
#include "telemetry/TLAnalytics.h"
#include "telemetry/TLApplicationShell.h"
#include "telemetry/TLTelemetry.h"

#ifndef FABLEMARK_COMMIT_ID
#define FABLEMARK_COMMIT_ID "unknown"
#endif

namespace fm {

// ---- application object ----

FMApplication::FMApplication(int& argc, char** argv) : Application(argc, argv) {}

bool FMApplication::notify(QObject* receiver, QEvent* event) {
    return TLApplicationForwarder::sendEvent([&] { return Application::notify(receiver, event); });
}

Value::Dictionary applicationInfoDictionary() {
    return Value::Dictionary{{"CFBundleName", "Fablemark"},
                             {"CFBundleIdentifier", "com.tarnwick.fablemark"},
                             {"CFBundleShortVersionString", "1.0"},
                             {"CFBundleVersion", "1"},
                             {"CommitID", FABLEMARK_COMMIT_ID}};
}

// ---- hardware address ----

std::optional<std::string> macAddress() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        std::printf("GetMACAddress returned 0x%08x\n", static_cast<unsigned>(errno));
        return std::nullopt;
    }
    std::map<unsigned, std::string> byIndex;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET || (entry->ifa_flags & IFF_LOOPBACK)) continue;
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        if (link->sll_halen != 6) continue;
        bool zero = true;
        for (int i = 0; i < 6; ++i) zero &= link->sll_addr[i] == 0;
        if (zero) continue;
        char text[18];
        std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", link->sll_addr[0], link->sll_addr[1],
                      link->sll_addr[2], link->sll_addr[3], link->sll_addr[4], link->sll_addr[5]);
        byIndex.emplace(static_cast<unsigned>(link->sll_ifindex), text);
    }
    freeifaddrs(list);
    if (byIndex.empty()) {
        std::printf("GetMACAddress returned 0x%08x\n", 5u);
        return std::nullopt;
    }
    return byIndex.begin()->second;
}

// ---- update framework answers ----

bool updaterMayPerformUpdateCheck() { return true; }
bool updaterShouldProceedWithUpdate() { return true; }

bool updaterWillInstallUpdateOnQuit() {
    logLine("updaterWillInstallUpdateOnQuit: installing on quit");
    return false;
}

Value::Array feedParametersForUpdater() {
    const auto address = macAddress();
    if (!address) return {};
    return {Value(
        Value::Dictionary{{"key", "MAC"}, {"value", *address}, {"displayKey", "MAC"}, {"displayValue", *address}})};
}

void checkForUpdatesInBackground() { logLine("checkForUpdatesInBackground: no update framework here; skipped"); }

// ---- start-up services ----

namespace {

// What telemetry asks of the application.
class FMTelemetryShell : public TLApplicationShell {
public:
    FMTelemetryShell() {
        if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
            QObject::connect(application, &QGuiApplication::applicationStateChanged, application,
                             [](Qt::ApplicationState state) {
                                 auto& center = NotificationCenter::defaultCenter();
                                 if (state == Qt::ApplicationActive)
                                     center.post(kWillBecomeActiveNotification);
                                 else
                                     center.post(kDidResignActiveNotification);
                             });
        }
    }
    Value::Dictionary infoDictionary() const override { return applicationInfoDictionary(); }
    bool isHidden() const override { return QGuiApplication::applicationState() == Qt::ApplicationHidden; }
    std::optional<std::pair<int, int>> mainScreenSize() const override {
        const QScreen* screen = QGuiApplication::primaryScreen();
        if (!screen) return std::nullopt;
        return std::make_pair(screen->size().width(), screen->size().height());
    }
};

}  // namespace

void FMAppStartupServices::registerCrashOnExceptions() {
    UserDefaults::standardUserDefaults().registerDefaults({{TLApplicationForwarder::kCrashOnExceptionsKey, true}});
}

void FMAppStartupServices::setCrashesDelegate(const std::shared_ptr<TLCrashesDelegate>& delegate) {
    TLCrashes::setDelegate(delegate);
}

void FMAppStartupServices::startTelemetry(const std::string& appSecret) {
    TLApplicationShell::install(std::make_shared<FMTelemetryShell>());
    TLTelemetry::start(appSecret,
                       {[] { return std::static_pointer_cast<TLServiceAbstract>(TLAnalytics::sharedInstance()); },
                        [] { return std::static_pointer_cast<TLServiceAbstract>(TLCrashes::sharedInstance()); }});
}

std::shared_ptr<FMAppMirrorDelegate> FMAppStartupServices::makeMirrorConnection() {
    auto mirror = FMAppMirrorDelegate::make();
    mirror->setPrototypeDataWriter([](const FMPrototypePtr& prototype) -> Expected<std::vector<uint8_t>> {
        Error error;
        auto data = dataFromPrototype(prototype, &error);
        if (!data) return error;
        return std::move(*data);
    });
    return mirror;
}

std::shared_ptr<ImportServices> FMAppStartupServices::importServices() {
    setImportBundleInfo(applicationInfoDictionary());
    return makeImportServices();
}

void FMAppStartupServices::seedRandom(long seed) { srand48(seed); }

void FMAppStartupServices::checkForUpdates() { checkForUpdatesInBackground(); }

std::optional<std::vector<TLErrorAttachmentLogPtr>> FMCrashesDelegate::attachmentsWithCrashes(TLCrashes&,
                                                                                              const TLErrorReportPtr&) {
    const Value commit = applicationInfoDictionary().get("CommitID");
    return std::vector<TLErrorAttachmentLogPtr>{
        TLErrorAttachmentLog::attachmentWithText(commit.isString() ? commit.asString() : "", "commitID.txt")};
}

// ---- the delegate ----

namespace {

// One download of a linked document: its panel, its URL session, and what removes its partial file at once.
struct Download {
    std::unique_ptr<ProgressPanel> panel;
    std::shared_ptr<URLSession> session;
    std::function<void()> removePartialFile;
};

std::map<const FMAppDesktopDelegate*, std::map<uint64_t, Download>>& downloadsByDelegate() {
    static std::map<const FMAppDesktopDelegate*, std::map<uint64_t, Download>> table;
    return table;
}

uint64_t nextDownloadId() {
    static uint64_t next = 0;
    return ++next;
}

void couldNotOpen(const std::string& body) { showAlertWithTitle("Couldn't Open", body); }

// The file name a linked document is saved under: the last segment of the URL's path as the link gives it,
// percent-decoded. None when that holds what no file name may: a NUL or another control character, or a "/".
// Format characters (bidirectional controls such as a right-to-left override, zero-width characters) and line
// and paragraph separators become "_": they would make the name, and the title showing it, read otherwise than
// it is ("evil<U+202E>dmf.exe.fmd" reads as a name ending in ".exe").
std::optional<std::string> linkedFileName(const URL& url) {
    const std::string& path = url.path();
    const std::string decoded = percentDecodeLenient(std::string_view(path).substr(path.rfind('/') + 1));
    QString name;
    for (const char32_t c : QString::fromStdString(decoded).toUcs4()) {
        if (c == '/') return std::nullopt;
        switch (QChar::category(c)) {
        case QChar::Other_Control: return std::nullopt;
        case QChar::Other_Format:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph: name += QLatin1Char('_'); break;
        default: name += QString::fromUcs4(&c, 1);
        }
    }
    return name.toStdString();
}

}  // namespace

// The hidden temporary in the target folder that a linked document streams into. Removed, unless it was given its
// name, once the transfer has ended (also when the download is dropped unfinished: when the last holder lets go).
struct FMAppDesktopDelegate::DownloadFile {
    std::string folder;
    std::string name;  // the name the document is to have
    std::string temporary;
    int fd = -1;
    bool kept = false;

    ~DownloadFile() { discard(); }

    // Closes the file, and removes it unless it was kept. Only once the transfer has ended: it writes into it.
    void discard() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        abandon();
    }

    // Removes the partial file now, while the transfer may still be writing into it (the program is ending); the
    // descriptor stays open until discard().
    void abandon() {
        if (!kept && !temporary.empty()) ::unlink(temporary.c_str());
        temporary.clear();
    }

    // Removes the file keep() named `path`, unless another file has taken that name since.
    void removeKept(const std::string& path) {
        struct stat ours {
        }, named{};
        if (kept && fd >= 0 && ::fstat(fd, &ours) == 0 && ::lstat(path.c_str(), &named) == 0 &&
            ours.st_dev == named.st_dev && ours.st_ino == named.st_ino)
            ::unlink(path.c_str());
    }

    // Gives the complete file the name, else "name 2.fmd", "name 3.fmd", ...: never an existing file's. Answers the
    // path, or none with the reason.
    std::optional<std::string> keep(std::string* reason) {
        if (::fsync(fd) != 0 || ::fchmod(fd, 0644 & ~files::fileCreationMask()) != 0) {
            *reason = std::strerror(errno);
            return std::nullopt;
        }
        const std::string base = files::deletingPathExtension(name);
        for (long n = 1; n < 10000; ++n) {
            const std::string path = files::appendingPathComponent(folder,
                                                                   n == 1 ? name : format("%@ %li.fmd", base, n));
            Error error;
            if (files::moveItem(temporary, path, &error)) {
                kept = true;
                return path;
            }
            if (error.code != EEXIST) {
                *reason = std::strerror(static_cast<int>(error.code));
                return std::nullopt;
            }
        }
        *reason = "no free file name";
        return std::nullopt;
    }
};

std::shared_ptr<FMAppDesktopDelegate> FMAppDesktopDelegate::make(DocumentHost* host,
                                                                 std::shared_ptr<FMAppStartupServices> services) {
    if (!services) services = std::make_shared<FMAppStartupServices>();
    return std::shared_ptr<FMAppDesktopDelegate>(new FMAppDesktopDelegate(host, std::move(services)));
}

FMAppDesktopDelegate::FMAppDesktopDelegate(DocumentHost* host, std::shared_ptr<FMAppStartupServices> services)
    : host_(host), services_(std::move(services)), crashesDelegate_(std::make_shared<FMCrashesDelegate>()) {}

FMAppDesktopDelegate::~FMAppDesktopDelegate() {
    ++*iconGeneration_;
    waitForIcons();
    auto& table = downloadsByDelegate();
    if (auto found = table.find(this); found != table.end()) {
        for (auto& [id, download] : found->second) {
            if (download.session) download.session->invalidateAndCancel();
            // The program is ending: its completion may never come.
            if (download.removePartialFile) download.removePartialFile();
        }
        table.erase(found);
    }
}

void FMAppDesktopDelegate::applicationDidFinishLaunching() {
    if (launched_) return;
    launched_ = true;
    // The services store their settings one after another (telemetry's histories, install id, migrations): the
    // file is written once, when start-up ends, not once for each.
    UserDefaults::CoalescedWrites settingsWrittenOnce(UserDefaults::standardUserDefaults());
    autosave::removeStaleTemporaryFiles();
    services_->registerCrashOnExceptions();
    services_->setCrashesDelegate(crashesDelegate_);
    services_->startTelemetry(TLTelemetry::appSecretSetting());
    wrapper_ = services_->makeMirrorConnection();
    importServices_ = services_->importServices();
    if (importServices_) {
        importServices_->refreshFigmaAccessToken();
        importServices_->updateSketchCompatibility();
    }
    // Colour panels here always offer opacity; nothing to turn on.
    services_->seedRandom(static_cast<long>(std::time(nullptr)));
    services_->checkForUpdates();
}

void FMAppDesktopDelegate::applicationWillTerminate() { UserDefaults::standardUserDefaults().synchronize(); }

void FMAppDesktopDelegate::setFrontmostWindowController(const std::shared_ptr<FMMirrorWindow>& controller,
                                                        unsigned mirrorContents) {
    if (wrapper_) wrapper_->setFrontmostWindowController(controller, mirrorContents);
}

// ---- links ----

void FMAppDesktopDelegate::applicationOpenURLs(const std::vector<std::string>& urls) {
    if (urls.empty()) return;
    const std::string& link = urls.front();
    if (URL::schemeOf(link) != "fablemark") return;

    if (const auto url = URL::parse(link); url && url->host() == "oauth") {
        // The sign-in redirect: the code and the state it must match go to the importers.
        if (!importServices_) importServices_ = services_->importServices();
        if (importServices_) importServices_->openURL(link);
        return;
    }

    const auto cleaned = sanitizedURLByRemovingScheme(link);
    if (!cleaned) {
        couldNotOpen(format("Unable to open '%@'", link));
        return;
    }
    const std::string withScheme = urlStringHasScheme(*cleaned) ? *cleaned : "http://" + *cleaned;
    const auto document = URL::parse(withScheme);
    const std::string absolute = document ? document->string() : withScheme;
    if (!document || (document->scheme() != "http" && document->scheme() != "https") || document->host().empty()) {
        couldNotOpen(format("Unable to open '%@'", absolute));
        return;
    }
    // The name is checked, and saved, as it reads once decoded: "%00" or "%0A" would end or break it.
    const std::optional<std::string> name = linkedFileName(*document);
    if (!name) {
        couldNotOpen(format("Unable to open '%@'", absolute));
        return;
    }
    std::string extension = files::pathExtension(*name);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension != "fmd") {
        couldNotOpen(format("Unable to open '%@'. Can only open files with '.fmd' extension", absolute));
        return;
    }
    // A hidden name would hide the document; "doc.FMD" is saved as "doc.fmd".
    download(absolute, name->front() == '.' ? "Document.fmd" : files::deletingPathExtension(*name) + ".fmd");
}

namespace {

// The document path a launch argument names: none for an option or a "fablemark" link.
std::optional<std::string> documentPathOfArgument(const std::string& argument) {
    if (argument.empty() || argument.front() == '-') return std::nullopt;
    const std::string scheme = URL::schemeOf(argument);
    if (scheme == "fablemark") return std::nullopt;
    if (scheme == "file")
        if (const auto url = URL::parse(argument); url && !url->filePath().empty()) return url->filePath();
    return argument;
}

}  // namespace

std::vector<std::string> FMAppDesktopDelegate::launchDocumentPaths(const std::vector<std::string>& arguments) {
    std::vector<std::string> paths;
    for (const auto& argument : arguments)
        if (auto path = documentPathOfArgument(argument)) paths.push_back(std::move(*path));
    return paths;
}

void FMAppDesktopDelegate::handleLaunchArguments(const std::vector<std::string>& arguments) {
    for (const auto& argument : arguments) {
        if (argument.empty() || argument.front() == '-') continue;
        const auto path = documentPathOfArgument(argument);
        if (!path) {
            applicationOpenURLs({argument});
            continue;
        }
        std::string error;
        if (host_ && !host_->openDocumentAtPath(*path, &error))
            couldNotOpen(format("Unable to open '%@': %@", *path, error));
    }
}

std::string FMAppDesktopDelegate::downloadsFolder() const {
    if (!downloadsFolder_.empty()) return downloadsFolder_;
    bool isDirectory = false;
    const std::string downloads = files::downloadsDirectory();
    if (files::fileExists(downloads, &isDirectory) && isDirectory) return downloads;
    return files::temporaryDirectory();
}

ProgressPanel* FMAppDesktopDelegate::downloadPanel() const {
    const auto& table = downloadsByDelegate();
    auto found = table.find(this);
    if (found == table.end() || found->second.empty()) return nullptr;
    return found->second.rbegin()->second.panel.get();
}

void FMAppDesktopDelegate::download(const std::string& cleanedURL, const std::string& name) {
    // The document streams into a temporary in the target folder, named when it is complete.
    auto file = std::make_shared<DownloadFile>();
    file->folder = downloadsFolder();
    file->name = name;
    Error error;
    file->fd = files::openTemporaryFileFor(files::appendingPathComponent(file->folder, name), &file->temporary, &error);
    if (file->fd < 0) {
        couldNotOpen(format("Unable to save '%@' in '%@': %@", name, file->folder, error.failureReason));
        return;
    }

    const uint64_t id = nextDownloadId();
    Download& entry = downloadsByDelegate()[this][id];
    entry.panel = std::make_unique<ProgressPanel>();
    entry.removePartialFile = [file] { file->abandon(); };
    ProgressPanel* panel = entry.panel.get();
    panel->setStatus(localized("Downloading Document..."));
    panel->presentWithTitle(name);

    std::weak_ptr<FMAppDesktopDelegate> weak = weak_from_this();
    const FMAppDesktopDelegate* self = this;
    auto progress = [weak, self, id](bool sending, double fraction, int64_t) {
        if (sending || fraction < 0) return;
        mainQueue().async([weak, self, id, fraction] {
            if (!weak.lock()) return;
            auto& table = downloadsByDelegate()[self];
            if (auto found = table.find(id); found != table.end()) found->second.panel->setProgress(fraction);
        });
    };
    auto completion = [weak, id, cleanedURL, file](std::optional<std::vector<uint8_t>>, int64_t status,
                                                   std::optional<Error> error) {
        auto delegate = weak.lock();
        if (!delegate) return;
        auto& table = downloadsByDelegate()[delegate.get()];
        auto found = table.find(id);
        if (found == table.end()) return;
        Download finished = std::move(found->second);
        table.erase(found);
        finished.panel->close();
        delegate->downloadFinished(cleanedURL, *file, status, error);
        file->discard();
    };
    // A document larger than the program opens is not taken: the transfer stops there.
    entry.session = sendHTTPRequestToFile(buildHTTPRequest("GET", cleanedURL, std::nullopt), file->fd, progress,
                                          completion, static_cast<int64_t>(largestDownload_));
    std::weak_ptr<URLSession> session = entry.session;
    panel->setCloseAction([session] {
        auto running = session.lock();
        if (!running) return;
        for (const auto& task : running->allTasks()) task->cancel();
        running->invalidateAndCancel();
    });
}

void FMAppDesktopDelegate::downloadFinished(const std::string& cleanedURL, DownloadFile& file, int64_t status,
                                            const std::optional<Error>& error) {
    if (error && error->code == NSURLErrorCancelled) return;
    if (error && error->domain == errors::kURLDomain && error->code == NSURLErrorDataLengthExceedsMaximum) {
        couldNotOpen(format("Unable to open '%@': %@", cleanedURL,
                            format(localized("The document is larger than %@, the largest document Fablemark opens."),
                                   byteCountString(static_cast<int64_t>(largestDownload_)))));
        return;
    }
    // The cause a transfer failed for ("SSL certificate problem: ...") is shown; an error page is no document.
    if (error && error->domain == errors::kPOSIXDomain) {  // writing the file failed (a full disk)
        couldNotOpen(format("Unable to save '%@' in '%@': %@", file.name, file.folder, error->failureReason));
        return;
    }
    if (error) {
        std::string cause = error->description;
        if (!error->failureReason.empty() && error->failureReason != cause) cause += " (" + error->failureReason + ")";
        couldNotOpen(format("Unable to open '%@': %@", cleanedURL, cause));
        return;
    }
    if (status < 200 || status > 299) {
        couldNotOpen(format("Unable to open '%@'", cleanedURL));
        return;
    }
    std::string reason;
    const auto path = file.keep(&reason);
    if (!path) {
        couldNotOpen(format("Unable to save '%@' in '%@': %@", file.name, file.folder, reason));
        return;
    }
    std::string openError;
    const bool opened = host_ && host_->openDocumentAtPath(*path, &openError);
    logLine(format("complete: %@", opened ? std::string("(null)") : openError));
    if (!opened) {
        // What came is no document the program opens: it does not stay in the folder.
        file.removeKept(*path);
        couldNotOpen(format("Unable to open '%@': %@", cleanedURL, openError));
    }
}

// ---- components menu ----

void FMAppDesktopDelegate::attachComponentsMenu(QMenu* menu) {
    std::weak_ptr<FMAppDesktopDelegate> weak = weak_from_this();
    QObject::connect(menu, &QMenu::aboutToShow, menu, [weak, menu] {
        if (auto self = weak.lock()) self->menuNeedsUpdate(menu);
    });
    QObject::connect(menu, &QMenu::aboutToHide, menu, [weak, menu] {
        if (auto self = weak.lock()) self->menuDidClose(menu);
    });
}

void FMAppDesktopDelegate::menuNeedsUpdate(QMenu* menu) {
    menu->clear();
    if (!iconQueue_) iconQueue_ = makeSerialQueue("com.tarnwick.fablemark.componentIcons");
    const uint64_t generation = ++*iconGeneration_;
    renderedThumbnails_ = 0;
    const QScreen* screen = QGuiApplication::primaryScreen();
    const double scale = screen ? screen->devicePixelRatio() : 1.0;

    FMDocument* document = host_ ? host_->frontDocument() : nullptr;
    FMPrototypePtr base = document ? document->prototype() : nullptr;
    QPixmap blank(40, 40);
    blank.fill(Qt::transparent);
    std::weak_ptr<FMAppDesktopDelegate> weak = weak_from_this();
    for (const auto& component : base ? base->masterComponents() : std::vector<FMPrototypePtr>{}) {
        const auto screens = component ? component->screens() : std::vector<FMScreenPtr>{};
        if (screens.empty()) continue;
        const FMScreenPtr& entry = screens.front();
        QAction* action = menu->addAction(QIcon(blank), QString::fromStdString(entry->name().value_or("")));
        std::weak_ptr<FMPrototype> chosen = component;
        QObject::connect(action, &QAction::triggered, menu, [weak, chosen] {
            auto self = weak.lock();
            auto picked = chosen.lock();
            if (self && picked && self->componentItemHandler_) self->componentItemHandler_(picked);
        });
        // The queue renders a copy made here, on the main thread, never the live model.
        std::shared_ptr<const FMLayer> copy = entry->copy();
        QPointer<QAction> target(action);
        auto generations = iconGeneration_;
        iconQueue_->async([copy, scale, generation, generations, target, weak] {
            if (generations->load() != generation) return;
            const FMLayerImage image = imageWithPointSize(*copy, CGSize{40, 40}, scale, true);
            if (!image.bitmap) return;
            QImage picture = qImageFromBitmap(image.bitmap);
            picture.setDevicePixelRatio(scale);
            mainQueue().async([picture, generation, generations, target, weak] {
                if (generations->load() != generation || !target) return;
                target->setIcon(QIcon(QPixmap::fromImage(picture)));
                if (auto self = weak.lock()) ++self->renderedThumbnails_;
            });
        });
    }
    if (menu->isEmpty()) {
        QAction* none = menu->addAction(QString::fromStdString(localized("No Components in Prototype")));
        none->setEnabled(false);
    }
}

void FMAppDesktopDelegate::menuDidClose(QMenu*) {
    ++*iconGeneration_;
    waitForIcons();  // a thumbnail being drawn finishes before the model may change again
    iconQueue_.reset();
}

void FMAppDesktopDelegate::waitForIcons() {
    // (Where no thread could be had for the queue, no thumbnail is being drawn: the queue's blocks wait unrun, and
    // find their generation passed when they run.)
    if (iconQueue_) runJob("waiting for the component icons", [this] { iconQueue_->sync([] {}); });
}

// ---- help ----

std::string FMAppDesktopDelegate::helpURL(const std::string& path) {
    return importSetting(ImportSettingKey::MakerWebHost) + path;
}

void FMAppDesktopDelegate::changelogClicked() { openWebPageOrShowAddress(helpURL("/changelog")); }
void FMAppDesktopDelegate::resources() { openWebPageOrShowAddress(helpURL("/resources")); }
void FMAppDesktopDelegate::documentation() { openWebPageOrShowAddress(helpURL("/docs")); }
void FMAppDesktopDelegate::tutorialsClicked() { openWebPageOrShowAddress(helpURL("/tutorials")); }
void FMAppDesktopDelegate::forumClicked() { openWebPageOrShowAddress(helpURL("/forum")); }

}  // namespace fm
