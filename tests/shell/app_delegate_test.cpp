// The application delegate: start-up in order (fakes) and its clean-up of interrupted writes, the crash attachment,
// the secret from its setting, mirror levels from two windows, "fablemark" links against python3's http.server on
// 127.0.0.1 (downloads stream to disk and never replace a file, names are checked decoded, paths go out as given,
// failures alert with their cause and open nothing, cancelling is silent), the hardware address against
// `ip -o link`, and the components menu.
#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QUrl>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fstream>
#include <map>

#include "crash_reporting/TLErrorLogs.h"
#include "document/FMDocument.h"
#include "importers/import_services_double.h"
#include "mirror/FMUSBHub.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Files.h"
#include "platform/net/URL.h"
#include "platform/ui/Alert.h"
#include "platform/ui/ProgressPanel.h"
#include "shell/DocumentHost.h"
#include "shell/FMAppDesktopDelegate.h"
#include "sidebar/sidebar_test_support.h"
#include "support/http_test_server.h"
#include "support/prototype_fixtures.h"
#include "telemetry/TLTelemetry.h"
#include "telemetry/TLTelemetryUserDefaults.h"
#include "telemetry/TLUtility.h"

using namespace fm;
using namespace fm::testing;

namespace {

// Stands in for the document host. It records each path it opens, returns `document` as the front
// document, and fails every open with `refusal` whenever that is non-empty, copying the text into
// the caller's error string if one was passed. Its other members do nothing.
struct FakeHost : DocumentHost {
    std::vector<std::string> opened;
    std::shared_ptr<FMDocument> document;
    std::string refusal;  // when set, opening fails with it
    bool openDocumentAtPath(const std::string& path, std::string* error) override {
        if (!refusal.empty()) {
            if (error) *error = refusal;
            return false;
        }
        // Only opens that succeed are recorded, so an empty `opened` shows that a failed or
        // refused link led to no document.
        opened.push_back(path);
        return true;
    }
    void newUntitledDocument() override {}
    FMDocument* frontDocument() const override { return document.get(); }
    QWidget* frontWindow() const override { return nullptr; }
    std::vector<FMDocument*> documents() const override { return {}; }
    void reopenAutosavedDocuments() override {}
    bool saveAllDocuments() override { return true; }
};

// Records start-up in order; the mirror is real but finds no daemon.
struct FakeServices : FMAppStartupServices {
    // The names of the start-up calls, in the order the delegate made them; StartUpRunsOnceInOrder
    // compares the whole list.
    std::vector<std::string> steps;
    std::string secret;
    // The delegate receives this same double from importServices(), so tests can read the calls it
    // made on it, such as "refresh" or "open <link>".
    std::shared_ptr<test::ImportServicesDouble> imports = std::make_shared<test::ImportServicesDouble>();
    // Keeps the delegate the crash service was given, so a test can ask it for its attachments.
    std::shared_ptr<TLCrashesDelegate> crashes;
    void registerCrashOnExceptions() override { steps.push_back("crash on exceptions"); }
    void setCrashesDelegate(const std::shared_ptr<TLCrashesDelegate>& delegate) override {
        crashes = delegate;
        steps.push_back("crash delegate");
    }
    void startTelemetry(const std::string& appSecret) override {
        secret = appSecret;
        steps.push_back("telemetry");
    }
    std::shared_ptr<FMAppMirrorDelegate> makeMirrorConnection() override {
        steps.push_back("mirror");
        return FMAppMirrorDelegate::make();
    }
    std::shared_ptr<ImportServices> importServices() override {
        steps.push_back("importers");
        return imports;
    }
    // A hook that runs inside seedRandom, while start-up is still going on. It lets a test store
    // settings in the middle of start-up and inspect the file before launch returns.
    std::function<void()> atRandomSeed;
    void seedRandom(long) override {
        steps.push_back("random seed");
        if (atRandomSeed) atRandomSeed();
    }
    void checkForUpdates() override { steps.push_back("update check"); }
};

// Answers every alert with the first button at once and records it as "title: body", so tests can
// compare whole alert texts. A sheet goes through runModal and then has its completion called with
// that same answer.
struct AlertRecorder : AlertPresenter {
    std::vector<std::string> lines;  // "title: body"
    int runModal(const Alert& alert) override {
        lines.push_back(alert.messageText + ": " + alert.informativeText);
        return AlertFirstButtonReturn;
    }
    void beginSheet(const Alert& alert, QWidget*, std::function<void(int)> completion) override {
        runModal(alert);
        if (completion) completion(AlertFirstButtonReturn);
    }
};

class AppDelegateTest : public ::testing::Test {
protected:
    // The USB hub is reset and pointed at a socket path that nothing serves, so the real mirror
    // finds no daemon. The alert presenter is swapped for the recorder, and the old one is kept
    // for restoring. The delegate is made last, so it starts with both changes in place.
    void SetUp() override {
        app();
        FMUSBHub::reset();
        FMUSBHub::setSocketPath(files::appendingPathComponent(files::temporaryDirectory(), "no-usbmuxd"));
        alerts = std::make_shared<AlertRecorder>();
        previousAlerts = setAlertPresenter(alerts);
        delegate = FMAppDesktopDelegate::make(&host, services);
    }
    // Undoes SetUp in reverse order. The delegate goes first, while the recorder and the test hub
    // socket are still installed. Then the presenter and the default socket path come back.
    // Draining the main queue runs any work this test left queued before the next test starts.
    void TearDown() override {
        delegate.reset();
        setAlertPresenter(previousAlerts);
        FMUSBHub::reset();
        FMUSBHub::setSocketPath(kDefaultUSBMuxSocketPath);
        drainMainQueue();
    }

    // The delegate is given this member's address, so the delegate must go before it. TearDown
    // resets the delegate before the members are destroyed.
    FakeHost host;
    std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
    std::shared_ptr<AlertRecorder> alerts;
    std::shared_ptr<AlertPresenter> previousAlerts;
    std::shared_ptr<FMAppDesktopDelegate> delegate;
};

// Launching twice checks that start-up runs only once: each service step appears a single time, in
// the order listed.
TEST_F(AppDelegateTest, StartUpRunsOnceInOrder) {
    delegate->applicationDidFinishLaunching();
    delegate->applicationDidFinishLaunching();
    EXPECT_EQ(services->steps, (std::vector<std::string>{"crash on exceptions", "crash delegate", "telemetry", "mirror",
                                                         "importers", "random seed", "update check"}));
    // Start-up asks the importers to refresh and then to check compatibility, and it makes no
    // other import calls.
    EXPECT_EQ(services->imports->calls, (std::vector<std::string>{"refresh", "compatibility"}));
    EXPECT_EQ(services->secret, TLTelemetry::kDefaultAppSecret);  // the setting's value when none is stored
    ASSERT_TRUE(delegate->wrapper());

    // The crash service's delegate sends the source revision along.
    ASSERT_EQ(services->crashes, delegate->crashesDelegate());
    auto attachments = services->crashes->attachmentsWithCrashes(*TLCrashes::sharedInstance(), nullptr);
    ASSERT_TRUE(attachments && attachments->size() == 1);
    EXPECT_EQ(attachments->front()->filename, "commitID.txt");
    // The expected bytes are read from the application info at run time, so the check holds for
    // any build. The non-empty check stops an empty attachment from matching an empty entry.
    const std::string commit = applicationInfoDictionary().get("CommitID").asString();
    EXPECT_FALSE(commit.empty());
    EXPECT_EQ(attachments->front()->data, Value::Bytes(commit.begin(), commit.end()));
}

// Interrupted writes leave hidden temporaries named ".<name>.fablemark-<suffix>". Start-up must
// delete the ones in the config folder, in the data folder's keys and Autosave folders, and in the
// folder named by the bundle identifier. It must keep a finished document and any temporary whose
// writer still holds an exclusive lock.
TEST_F(AppDelegateTest, StartUpRemovesWhatInterruptedWritesLeftInTheProgramsFolders) {
    const std::string data = files::appendingPathComponent(files::dataHome(), "fablemark");
    const std::string stale[] = {
        files::appendingPathComponent(files::configHome(), "fablemark/.settings.json.fablemark-k1LLed"),
        data + "/keys/.keys.json.fablemark-k1LLed", data + "/Autosave/.A1.fmd.fablemark-k1LLed",
        files::dataHome() + "/" + TLUtility::bundleIdentifier() + "/.queue.db.fablemark-k1LLed"};
    const std::string kept[] = {data + "/Autosave/A1.fmd", data + "/Autosave/.A2.fmd.fablemark-runn1n"};
    for (const auto& path : stale)  // private folders, as the program makes them
        ASSERT_TRUE(files::createDirectory(files::deletingLastPathComponent(path), true, nullptr, 0700));
    // All six files get the same content, so only their names and the lock tell the stale ones
    // apart from the kept ones.
    for (const auto& path : {stale[0], stale[1], stale[2], stale[3], kept[0], kept[1]})
        ASSERT_TRUE(files::writeFile(path, "partial", false));
    // The descriptor stays open under LOCK_EX until after launch. Closing it earlier would make
    // the in-progress temporary look abandoned, and start-up would then be expected to delete it.
    const int running = ::open(kept[1].c_str(), O_RDONLY);  // a write still under way holds its temporary
    ASSERT_EQ(flock(running, LOCK_EX), 0);
    delegate->applicationDidFinishLaunching();
    for (const auto& path : stale) EXPECT_FALSE(files::fileExists(path)) << path;
    for (const auto& path : kept) EXPECT_TRUE(files::fileExists(path)) << path;
    ::close(running);
    // The kept files are removed by hand, because start-up deliberately leaves them, and they
    // would otherwise remain for later runs.
    for (const auto& path : kept) files::removeItem(path);
}

// The value stored under kAppSecretKey is passed unchanged to startTelemetry. The key is removed
// afterwards so that other tests see the default secret again.
TEST_F(AppDelegateTest, TheSecretComesFromTheSetting) {
    // (The telemetry layer masks it in every line it logs; the delegate logs nothing of it.)
    TLTelemetryUserDefaults::shared().setObject(Value("0123abcd-secret-from-setting"), TLTelemetry::kAppSecretKey);
    delegate->applicationDidFinishLaunching();
    EXPECT_EQ(services->secret, "0123abcd-secret-from-setting");
    TLTelemetryUserDefaults::shared().removeObjectForKey(TLTelemetry::kAppSecretKey);
}

// The settings start-up stores go to the file together, once, before it returns.
TEST_F(AppDelegateTest, StartUpWritesItsSettingsOnceBeforeItReturns) {
    auto& defaults = UserDefaults::standardUserDefaults();
    // Reads a fresh UserDefaults from the same file path, so it sees only what is already on disk
    // and not the values `defaults` holds in memory.
    auto inFile = [&](const char* key) { return UserDefaults(defaults.filePath()).objectForKey(key); };
    Value meanwhile;
    // The hook runs during the random-seed step. At that point the file must not yet have the key,
    // and after launch returns both keys must be there. This shows that start-up writes its
    // settings together, once, at the end.
    services->atRandomSeed = [&] {
        defaults.setInteger(2, "StartUpTestA");
        defaults.setInteger(3, "StartUpTestB");
        meanwhile = inFile("StartUpTestA");
    };
    delegate->applicationDidFinishLaunching();
    EXPECT_TRUE(meanwhile.isNull()) << "written while start-up ran";
    EXPECT_EQ(inFile("StartUpTestA"), Value(2));
    EXPECT_EQ(inFile("StartUpTestB"), Value(3));
    for (const char* key : {"StartUpTestA", "StartUpTestB"}) defaults.removeObjectForKey(key);
}

// A minimal mirror window with no prototype, a fixed title and screen 0. Two instances differ only
// in identity, which is what the frontmost comparison checks.
struct Window : FMMirrorWindow {
    FMPrototypePtr mirroredPrototype() const override { return nullptr; }
    std::string windowTitle() const override { return "A.fmd"; }
    int64_t currentScreenIndex() const override { return 0; }
};

TEST_F(AppDelegateTest, MirrorLevelsFromTwoWindows) {
    ScopedVirtualClock clock;
    delegate->applicationDidFinishLaunching();
    auto first = std::make_shared<Window>(), second = std::make_shared<Window>();
    const auto& mirror = delegate->wrapper();
    // Each step sets a frontmost window with a requested level, then checks which window the
    // mirror holds and the level still pending. Worked through: the first window with Nothing
    // leaves Prototype pending. The same window asking for ScreenIndex keeps Prototype. The second
    // window resets the pending level to Prototype. No window clears it to Nothing.
    struct Step {
        std::shared_ptr<Window> window;
        unsigned level;
        std::shared_ptr<Window> front;
        unsigned pending;
    } steps[] = {
        {first, FMMirrorNothing, first, FMMirrorPrototype},        // becoming main: everything
        {first, FMMirrorScreenIndex, first, FMMirrorPrototype},    // never lowered
        {second, FMMirrorScreenIndex, second, FMMirrorPrototype},  // another window: everything again
        {nullptr, FMMirrorScreenIndex, nullptr, FMMirrorNothing},  // no window: nothing
    };
    for (const auto& s : steps) {
        delegate->setFrontmostWindowController(s.window, s.level);
        EXPECT_EQ(mirror->frontmostWindowController(), s.front);
        EXPECT_EQ(mirror->needsToMirror(), s.pending);
    }
}

// A web server of documents on 127.0.0.1 (plain, or https with a self-signed certificate). A path is decoded and
// its dot segments resolved, as a static file server finds its files; "/slow/..." sends a few bytes and then
// nothing until the client has gone; "/large/..." and "/stream/..." answer a million bytes, with and without their
// length.
class LinkServer : public test::HTTPTestServer {
public:
    // With tls set, the server uses the untrusted mode, which the comment above describes as a
    // self-signed certificate; otherwise it serves plain HTTP.
    explicit LinkServer(bool tls = false) : HTTPTestServer(tls ? UntrustedTLS : Plain) {
        // The catch-all route percent-decodes the path and resolves it before the lookup. For
        // example, "/docs/..%2F..%2Fdocs/demo.fmd" decodes to "/docs/../../docs/demo.fmd" and
        // resolves to "/docs/demo.fmd", which is found. Any other path gets a 404.
        route("/", [](const test::SeenRequest& request) {
            static const std::map<std::string, std::string> documents = {
                {"/docs/demo.fmd", "first document bytes"},
                {"/docs/My Doc.fmd", "first document bytes"},
                {"/docs/readme.txt", "text"},
                {"/docs/evil\u202Edmf.exe.fmd", "first document bytes"},
            };
            // Because the lookup uses decoded text, "/docs/My%20Doc.fmd" finds the entry with a
            // space, and the percent-encoded override sequence finds the fourth entry.
            auto found = documents.find(resolved(percentDecodeLenient(request.path)));
            return found == documents.end() ? test::Reply{404, "not found"} : test::Reply{200, found->second};
        });
        // Both prefixes send a header and then up to 100 chunks of 10000 bytes, one million in
        // total. "/large/" announces that length; "/stream/" does not and ends the body by closing
        // the connection. The size limit therefore has to hold whether or not the length is known
        // in advance.
        for (const char* prefix : {"/large/", "/stream/"}) {
            const bool announced = prefix == std::string("/large/");
            routeStream(prefix, [announced](const test::SeenRequest&, Connection& client) {
                if (!client.send(std::string("HTTP/1.1 200 OK\r\n") + (announced ? "Content-Length: 1000000\r\n" : "") +
                                 "Connection: close\r\n\r\n"))
                    return;
                // The loop stops at the first failed send, which happens once the client has given
                // up and closed its end.
                for (int i = 0; i < 100 && client.send(std::string(10000, 'x')); ++i) {}
            });
        }
        // "/slow/" promises a million bytes but sends only 1000 and then waits on a condition that
        // is never true. The client keeps waiting for more, which leaves a partial file on disk
        // for the cancel and shutdown tests.
        routeStream("/slow/", [](const test::SeenRequest&, Connection& client) {
            if (client.send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\nConnection: close\r\n\r\n" +
                            std::string(1000, 'x')))
                client.waitUntil([] { return false; });
        });
    }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port()); }
    // Every request's target as it arrived, a line each.
    std::string requestedTargets() const {
        std::string lines;
        // `target` is the request target exactly as it arrived, before the decoding the route
        // uses. This lets tests check what the delegate actually sent.
        for (const auto& request : requests()) lines += request.target + "\n";
        return lines;
    }

private:
    // "/a/../b/./c" as "/b/c"; nothing climbs above the root.
    static std::string resolved(const std::string& path) {
        std::vector<std::string> segments;
        for (size_t at = 1; at <= path.size();) {
            size_t end = path.find('/', at);
            if (end == std::string::npos) end = path.size();
            const std::string segment = path.substr(at, end - at);
            if (segment == "..") {
                if (!segments.empty()) segments.pop_back();
            } else if (!segment.empty() && segment != ".") {
                segments.push_back(segment);
            }
            // Moving past the slash; after the last segment `at` ends up beyond the path's size,
            // and the loop stops.
            at = end + 1;
        }
        std::string out;
        for (const auto& segment : segments) out += "/" + segment;
        return out.empty() ? "/" : out;
    }
};

// Returns the whole file as text, or an empty string if the file cannot be opened, because the
// stream then yields no characters.
std::string fileText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The downloads folder already holds the user's own "demo.fmd". Each successful download of
// demo.fmd therefore takes the next free numbered name, " 2" through " 5" in case order, and never
// replaces an existing file.
TEST_F(AppDelegateTest, LinksDownloadIntoNewFilesAndOpenThem) {
    LinkServer server;
    const std::string downloads = files::createUniqueTemporaryDirectory();
    delegate->setDownloadsFolder(downloads);
    std::ofstream(downloads + "/demo.fmd") << "the user's own file";

    struct Case {
        std::string link;
        std::string saved;  // file name in the downloads folder; empty: nothing opened
        std::string alert;
        std::string title = {};  // of the progress panel; empty: the link's last segment, decoded
    } cases[] = {
        {"fablemark://http//" + server.hostPort() + "/docs/demo.fmd", "demo 2.fmd", ""},
        // No scheme after the slashes: http.
        {"FABLEMARK://" + server.hostPort() + "/docs/demo.fmd", "demo 3.fmd", ""},
        {"fablemark://http//" + server.hostPort() + "/docs/readme.txt", "",
         "Couldn't Open: Unable to open 'http://" + server.hostPort() +
             "/docs/readme.txt'. Can only open files with '.fmd' extension"},
        {"fablemark://http//" + server.hostPort() + "/docs/missing.fmd", "",
         "Couldn't Open: Unable to open 'http://" + server.hostPort() + "/docs/missing.fmd'"},
        {"fablemark:file:///etc/hostname.fmd", "", "Couldn't Open: Unable to open 'file:///etc/hostname.fmd'"},
        {"https://" + server.hostPort() + "/docs/demo.fmd", "", ""},  // not our scheme: ignored
        // The name is the decoded last segment; one a file name cannot hold is refused before anything is sent.
        {"fablemark://http//" + server.hostPort() + "/docs/My%20Doc.fmd", "My Doc.fmd", ""},
        {"fablemark://http//" + server.hostPort() + "/docs/evil.desktop%00.fmd", "",
         "Couldn't Open: Unable to open 'http://" + server.hostPort() + "/docs/evil.desktop%00.fmd'"},
        {"fablemark://http//" + server.hostPort() + "/docs/two%0Alines.fmd", "",
         "Couldn't Open: Unable to open 'http://" + server.hostPort() + "/docs/two%0Alines.fmd'"},
        {"fablemark://http//" + server.hostPort() + "/docs/..%2F..%2Fevil.fmd", "",
         "Couldn't Open: Unable to open 'http://" + server.hostPort() + "/docs/..%2F..%2Fevil.fmd'"},
        // The path goes out as the link gives it (see the server's log below); what it names is the server's call.
        {"fablemark://http//" + server.hostPort() + "/docs/..%2F..%2Fdocs/demo.fmd", "demo 4.fmd", ""},
        // Dot segments go out as written too.
        {"fablemark://" + server.hostPort() + "/a/../../../docs/demo.fmd", "demo 5.fmd", ""},
        // A right-to-left override would make the name read "evil" followed by ".exe.fmd" mirrored.
        {"fablemark://http//" + server.hostPort() + "/docs/evil%E2%80%AEdmf.exe.fmd", "evil_dmf.exe.fmd", "",
         "evil_dmf.exe.fmd"},
    };
    for (const auto& c : cases) {
        host.opened.clear();
        alerts->lines.clear();
        delegate->applicationOpenURLs({c.link, "fablemark://ignored"});
        // Only a download that actually started has a panel. Its title is the link's last segment,
        // percent-decoded (for example "My%20Doc.fmd" becomes "My Doc.fmd"), unless the case gives
        // a title. Cases that are refused or ignored never have a panel, so there is nothing to
        // wait for.
        if (ProgressPanel* panel = delegate->downloadPanel()) {
            EXPECT_EQ(panel->windowTitle(),
                      c.title.empty()
                          ? QUrl::fromPercentEncoding(QByteArray::fromStdString(c.link.substr(c.link.rfind('/') + 1)))
                          : QString::fromStdString(c.title));
            EXPECT_TRUE(runMainLoopUntil([&] { return delegate->downloadPanel() == nullptr; }, 60)) << c.link;
        }
        if (c.saved.empty()) {
            EXPECT_TRUE(host.opened.empty()) << c.link;
        } else {
            EXPECT_EQ(host.opened, std::vector<std::string>{downloads + "/" + c.saved}) << c.link;
            EXPECT_EQ(fileText(downloads + "/" + c.saved), "first document bytes");
            struct stat st {};
            ASSERT_EQ(::stat((downloads + "/" + c.saved).c_str(), &st), 0);
            // The document's mode is 0644 with the umask removed; for example, umask 022 gives
            // 0644 and umask 077 gives 0600. Matching this shows the download does not keep the
            // temporary's 0600 mode.
            EXPECT_EQ(st.st_mode & 0777, 0644 & ~files::fileCreationMask());  // not the temporary's 0600
        }
        EXPECT_EQ(alerts->lines, c.alert.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.alert})
            << c.link;
    }
    EXPECT_EQ(fileText(downloads + "/demo.fmd"), "the user's own file");
    // Seven entries: the user's demo.fmd, demo 2 to 5, "My Doc.fmd" and "evil_dmf.exe.fmd". Any
    // partial or leftover file from a failed case would raise the count.
    EXPECT_EQ(files::contentsOfDirectory(downloads)->size(), 7u);  // nothing from the failures
    files::removeItem(downloads);
    // The server's log shows that the encoded slashes and the unresolved dot segments went out
    // exactly as written. It also shows that the names holding a NUL or a newline never produced a
    // request.
    const std::string requests = server.requestedTargets();
    EXPECT_NE(requests.find("/docs/..%2F..%2Fdocs/demo.fmd\n"), std::string::npos) << requests;
    EXPECT_NE(requests.find("\n/a/../../../docs/demo.fmd\n"), std::string::npos) << requests;
    EXPECT_EQ(requests.find("evil.desktop"), std::string::npos) << requests;
    EXPECT_EQ(requests.find("lines"), std::string::npos) << requests;
}

// The default limit is kLargestDocumentBytes. Lowering it to 100000 makes the million-byte replies
// too large, and the alert shows that limit as "100 KB".
TEST_F(AppDelegateTest, ALinkedDocumentLargerThanTheLargestDocumentStopsWithoutLeavingAFile) {
    LinkServer server;
    EXPECT_EQ(delegate->largestDownload(), kLargestDocumentBytes);
    const std::string downloads = files::createUniqueTemporaryDirectory();
    delegate->setDownloadsFolder(downloads);
    delegate->setLargestDownload(100000);
    // Both the announced length and the streamed body must stop the download with the same alert,
    // open nothing and leave the folder empty.
    for (const std::string path : {"/large/big.fmd", "/stream/big.fmd"}) {
        alerts->lines.clear();
        delegate->applicationOpenURLs({"fablemark://http//" + server.hostPort() + path});
        EXPECT_TRUE(runMainLoopUntil([&] { return delegate->downloadPanel() == nullptr; }, 60)) << path;
        EXPECT_EQ(alerts->lines,
                  std::vector<std::string>{"Couldn't Open: Unable to open 'http://" + server.hostPort() + path +
                                           "': The document is larger than 100 KB, the largest "
                                           "document Fablemark opens."})
            << path;
        EXPECT_TRUE(host.opened.empty()) << path;
        EXPECT_TRUE(files::contentsOfDirectory(downloads)->empty()) << path << ": the partial file is removed";
    }
    files::removeItem(downloads);
}

TEST_F(AppDelegateTest, ALinkedFileThatDoesNotOpenIsRemovedAndTheUsersOwnFileStays) {
    LinkServer server;
    const std::string downloads = files::createUniqueTemporaryDirectory();
    delegate->setDownloadsFolder(downloads);
    std::ofstream(downloads + "/demo.fmd") << "the user's own file";
    // Any non-empty text makes every open fail. The alert must carry this text after the link,
    // separated by ": ".
    host.refusal = "The data is not a valid binary property list: the header is missing.";
    delegate->applicationOpenURLs({"fablemark://http//" + server.hostPort() + "/docs/demo.fmd"});
    EXPECT_TRUE(runMainLoopUntil([&] { return delegate->downloadPanel() == nullptr; }, 60));
    EXPECT_EQ(alerts->lines, std::vector<std::string>{"Couldn't Open: Unable to open 'http://" + server.hostPort() +
                                                      "/docs/demo.fmd': " + host.refusal});
    // The folder ends up holding only the user's own file, with its content unchanged, so the
    // download that failed to open was removed.
    EXPECT_EQ(files::contentsOfDirectory(downloads), std::optional<std::vector<std::string>>({"demo.fmd"}));
    EXPECT_EQ(fileText(downloads + "/demo.fmd"), "the user's own file");
    files::removeItem(downloads);
}

TEST_F(AppDelegateTest, TheProgramEndingDuringADownloadRemovesItsPartialFile) {
    LinkServer server;
    const std::string downloads = files::createUniqueTemporaryDirectory();
    delegate->setDownloadsFolder(downloads);
    delegate->applicationOpenURLs({"fablemark://http//" + server.hostPort() + "/slow/big.fmd"});
    // Waits until the folder holds a single file with some bytes in it, while the slow reply is
    // still pending.
    ASSERT_TRUE(runMainLoopUntil(
        [&] {
            const auto names = files::contentsOfDirectory(downloads);
            struct stat st {};
            return names && names->size() == 1 && ::stat((downloads + "/" + names->front()).c_str(), &st) == 0 &&
                   st.st_size > 0;
        },
        60));
    // Destroying the delegate has to remove the unfinished file itself, because the server never
    // finishes the reply.
    delegate.reset();  // as at the end of main
    EXPECT_TRUE(files::contentsOfDirectory(downloads)->empty());
    files::removeItem(downloads);
}

TEST_F(AppDelegateTest, ALinkToAServerWithABadCertificateSaysSo) {
    LinkServer server(true);
    const std::string downloads = files::createUniqueTemporaryDirectory();
    delegate->setDownloadsFolder(downloads);
    const std::string url = "https://" + server.hostPort() + "/docs/demo.fmd";
    delegate->applicationOpenURLs({"fablemark://https//" + server.hostPort() + "/docs/demo.fmd"});
    EXPECT_TRUE(runMainLoopUntil([&] { return delegate->downloadPanel() == nullptr; }, 60));
    ASSERT_EQ(alerts->lines.size(), 1u);
    // rfind with position 0 is a starts-with check. Only the start of the message is fixed;
    // whatever follows "SSL certificate problem: " is not compared.
    EXPECT_EQ(alerts->lines[0].rfind("Couldn't Open: Unable to open '" + url +
                                         "': The certificate for this server is invalid. (SSL certificate problem: ",
                                     0),
              0u)
        << alerts->lines[0];
    EXPECT_TRUE(host.opened.empty());
    EXPECT_TRUE(files::contentsOfDirectory(downloads)->empty());
    files::removeItem(downloads);
}

TEST_F(AppDelegateTest, CancellingADownloadIsSilentAndSignInLinksGoToTheImporters) {
    LinkServer server;
    const std::string downloads = files::createUniqueTemporaryDirectory();
    delegate->setDownloadsFolder(downloads);
    delegate->applicationOpenURLs({"fablemark://http//" + server.hostPort() + "/slow/big.fmd"});
    ProgressPanel* panel = delegate->downloadPanel();
    ASSERT_TRUE(panel);
    // Some bytes arrive before the user gives up. They are on disk already, in a hidden file beside the
    // document-to-be, not held in memory.
    ASSERT_TRUE(runMainLoopUntil([&] { return panel->progress() > 0; }, 60));
    EXPECT_TRUE(runMainLoopUntil(
        [&] {
            const auto names = files::contentsOfDirectory(downloads);
            struct stat st {};
            return names && names->size() == 1 && names->front().rfind(".big.fmd.", 0) == 0 &&
                   ::stat((downloads + "/" + names->front()).c_str(), &st) == 0 && st.st_size > 0;
        },
        60));
    // Clicking Cancel must close the panel without an alert, open nothing and remove the hidden
    // partial file.
    panel->cancelButton()->click();
    EXPECT_TRUE(runMainLoopUntil([&] { return delegate->downloadPanel() == nullptr; }, 60));
    EXPECT_TRUE(alerts->lines.empty());
    EXPECT_TRUE(host.opened.empty());
    EXPECT_TRUE(files::contentsOfDirectory(downloads)->empty());
    files::removeItem(downloads);

    // An "oauth" link is not downloaded. It is passed whole to the importers, which record it as
    // "open <link>", and no panel appears.
    delegate->applicationOpenURLs({"fablemark://oauth?code=the-code&state=the-state"});
    EXPECT_EQ(services->imports->calls,
              std::vector<std::string>{"open fablemark://oauth?code=the-code&state=the-state"});
    EXPECT_EQ(delegate->downloadPanel(), nullptr);
}

// The expected value is the first "link/ether" address in `ip -o link` that is not all zeros.
// Lines without that form, such as link/loopback, are skipped, and the pattern accepts only 17
// lowercase hex digits and colons.
TEST(MacAddress, IsTheFirstHardwareAddressOfIpLink) {
    const std::string links = commandOutput("ip -o link");
    ASSERT_FALSE(links.empty());
    std::optional<std::string> expected;
    const QRegularExpression ether("link/ether ([0-9a-f:]{17})");
    for (const QString& line : QString::fromStdString(links).split('\n')) {
        auto match = ether.match(line);
        if (match.hasMatch() && match.captured(1) != "00:00:00:00:00:00") {
            expected = match.captured(1).toStdString();
            break;
        }
    }
    EXPECT_EQ(macAddress(), expected) << links;
    // The updater feed has one parameter when an address exists and none otherwise; the
    // parameter's displayValue is that address.
    const Value::Array parameters = feedParametersForUpdater();
    EXPECT_EQ(parameters.size(), expected ? 1u : 0u);
    if (expected) {
        EXPECT_EQ(parameters[0].asDictionary().get("displayValue").asString(), *expected);
    }
}

// With no front document, the menu has one disabled item. With a document, it has one item per
// master component, titled with that component's first screen name, or empty if the screen has no
// name. Triggering an item passes its component to the handler.
TEST_F(AppDelegateTest, ComponentsMenuRendersThumbnailsAfreshEachTime) {
    QMenu menu;
    delegate->attachComponentsMenu(&menu);
    auto titles = [&] {
        std::vector<std::string> out;
        for (QAction* action : menu.actions()) out.push_back(action->text().toStdString());
        return out;
    };
    // Without a document: the one inert item.
    delegate->menuNeedsUpdate(&menu);
    EXPECT_EQ(titles(), std::vector<std::string>{"No Components in Prototype"});
    EXPECT_FALSE(menu.actions()[0]->isEnabled());
    delegate->menuDidClose(&menu);

    auto document = std::make_shared<FMDocument>();
    auto rich = makeRichPrototype();
    document->setPrototype(rich.root);
    host.document = document;
    std::vector<std::string> expected;
    for (const auto& component : rich.root->masterComponents())
        expected.push_back(component->screens().front()->name().value_or(""));
    ASSERT_FALSE(expected.empty());
    FMPrototypePtr chosen;
    delegate->setComponentItemHandler([&](const FMPrototypePtr& component) { chosen = component; });
    // The menu is opened twice, and each time the rendered-thumbnail count must reach the item
    // count again. That shows the thumbnails are counted, and rendered, per opening.
    for (int opening = 0; opening < 2; ++opening) {
        delegate->menuNeedsUpdate(&menu);
        EXPECT_EQ(titles(), expected);
        ASSERT_TRUE(
            runMainLoopUntil([&] { return delegate->renderedThumbnails() == static_cast<int>(expected.size()); }, 60));
        // An icon counts as painted if any pixel of its 40x40 pixmap has non-zero alpha. The scan
        // stops at the first such pixel.
        for (QAction* action : menu.actions()) {
            const QImage icon = action->icon().pixmap(40, 40).toImage();
            bool painted = false;
            for (int y = 0; y < icon.height() && !painted; ++y)
                for (int x = 0; x < icon.width() && !painted; ++x) painted = qAlpha(icon.pixel(x, y)) != 0;
            EXPECT_TRUE(painted) << action->text().toStdString();
        }
        // Each menuNeedsUpdate is paired with menuDidClose, as for a real menu that closes before
        // it opens again.
        delegate->menuDidClose(&menu);
    }
    menu.actions()[0]->trigger();
    EXPECT_EQ(chosen, rich.root->masterComponents()[0]);
}

}  // namespace
