// Share to web against a local HTTPS fake of the sharing service (trusted through the test authority): what is
// sent, the size limit, the service's errors, cancelling, updating a link, a failing export, and the QR code read
// back by zbarimg.
#include "export/ShareToWeb.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QClipboard>
#include <QTest>

#include "export/SharedLinks.h"
#include "export/ViewerBinary.h"
#include "export/WebViewerExport.h"
#include "export/sharing_support.h"
#include "platform/crypto/KeyStore.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/net/URLSession.h"
#include "support/http_test_server.h"
#include "support/media_fixtures.h"

namespace fm {
namespace {

using testing::SharingUITest;
using testing::waitUntil;

class ShareToWebTest : public SharingUITest {
protected:
    void SetUp() override {
        SharingUITest::SetUp();
        // URL sessions are pointed at the test authority's file before any request, so the fake
        // service's certificate is accepted.
        URLSessionConfiguration::setDefaultTrustedCAFile(test::TestCA::shared().file());
        server = std::make_unique<test::HTTPTestServer>(test::HTTPTestServer::TLS);
        // The export resources are saved so tests can swap in changed options; TearDown puts them
        // back.
        savedResources = viewerExportResources();
        auto& defaults = UserDefaults::standardUserDefaults();
        defaults.setObject(Value(server->origin()), kSharingServiceBaseURLKey);
        // Saved links are cleared and then reloaded, so each test starts with an empty link list.
        defaults.removeObjectForKey(kSharedLinksKey);
        SharedLinksViewController::reloadSharedLinksForTesting();
        // Any stored key is removed before the new one is added. The key is split into separate
        // literals because a hex escape would otherwise swallow a following hex digit such as "1".
        KeyStore::defaultStore().remove(kSharingKeyStoreService, kSharingKeyStoreAccount);
        KeyStore::defaultStore().add(kSharingKeyStoreService, kSharingKeyStoreAccount,
                                     "k\xE2\x80\x9C"
                                     "1\xE2\x80\x9D &x");
        // Default answer without max_file_size, so no size limit applies unless a test replaces
        // this route.
        answerShare(200, shareReply(""));
        // Uploads and crash reports succeed by default; individual cases replace these routes.
        server->route("/upload/", [](const test::SeenRequest&) { return test::Reply{200, ""}; });
        server->route("/v1/crashreport", [](const test::SeenRequest&) { return test::Reply{200, "{}"}; });
        folder = home + "/docs";
        std::filesystem::create_directories(folder);
        // A saved document whose name needs encoding, with an entry screen of 374.5 x 666.4 points.
        document = makeDocument({374.5, 666.4}, folder,
                                "My \xE2\x80\x9C"
                                "Demo\xE2\x80\x9D 1.fmd");
    }
    // The server is dropped only after the base teardown has run.
    void TearDown() override {
        setViewerExportResources(savedResources);
        UserDefaults::standardUserDefaults().removeObjectForKey(kSharingServiceBaseURLKey);
        SharingUITest::TearDown();
        server.reset();
    }

    // Builds the service's JSON answer. The signed upload URL reuses the fake server's port: for
    // an origin ending ":4433", rfind(':') + 1 yields "4433". The signedScheme argument lets a
    // case offer a plain http upload URL.
    std::string shareReply(const std::string& maxFileSize, const std::string& signedScheme = "https") const {
        std::string reply =
            "{\"signedURL\":\"" + signedScheme +
            "://127.0.0.1:" + server->origin().substr(server->origin().rfind(':') + 1) +
            "/upload/abc?sig=1\",\"shareURL\":\"https://view.example.test/s/abc\",\"share_code\":\"abc\"";
        // The limit is inserted raw, so passing "\"small\"" yields a JSON string rather than a
        // number.
        if (!maxFileSize.empty()) reply += ",\"max_file_size\":" + maxFileSize;
        return reply + "}";
    }
    void answerShare(int status, std::string body) {
        server->route("/v1/share", [status, body](const test::SeenRequest&) { return test::Reply{status, body}; });
    }
    // Counts the recorded requests with this method whose path starts with the prefix;
    // rfind(prefix, 0) == 0 is a starts-with test.
    size_t requests(const std::string& method, const std::string& prefix) {
        size_t n = 0;
        for (const auto& r : server->requests())
            if (r.method == method && r.path.rfind(prefix, 0) == 0) ++n;
        return n;
    }
    // Shares and waits for the end: the success alert, an ended panel, or no panel at all. Answers the panel's
    // final text ("" after a success or a cancel).
    std::string share(const std::string& replacing = "") {
        // The alert count is taken first, so only an alert raised by this share ends the wait.
        const size_t alertsBefore = alerts->alerts.size();
        shareToWebReplacing(document, window.get(), replacing);
        waitUntil([&] {
            if (alerts->alerts.size() > alertsBefore) return true;
            for (auto* panel : panels())
                if (panel->isVisible() && panel->cancelButton()->text() == "Close") return true;
            return noPanelShown();
        });
        // Lets pending events settle before the panel text is read.
        RunLoop::runUntilIdle();
        std::string text;
        for (auto* panel : panels())
            if (panel->isVisible()) text = panel->field()->text().toStdString();
        // Panels are closed so the next share in a loop starts without one.
        for (auto* panel : panels()) panel->close();
        RunLoop::runUntilIdle();
        return text;
    }
    // Measures a reference export of the same document, so the upload and the size limit can be
    // compared with the real byte count. The file is removed straight after measuring.
    uint64_t binarySize() {
        const std::string path = home + "/reference.fmv";
        EXPECT_TRUE(exportBinaryV2(*document, path, nullptr, {}));
        const uint64_t size = testing::readFileBytes(path).size();
        files::removeItem(path);
        return size;
    }

    std::unique_ptr<test::HTTPTestServer> server;
    ViewerExportResources savedResources;
    std::string folder;
    std::shared_ptr<FMDocument> document;
};

TEST_F(ShareToWebTest, ANewVersionIsRequestedUploadedSavedAndOfferedWithItsQRCode) {
    alerts->answer = AlertFirstButtonReturn;  // "Open In Browser"
    EXPECT_EQ(share(), "");
    const auto all = server->requests();
    // Exactly two requests: the share POST, then the PUT to the signed URL.
    ASSERT_EQ(all.size(), 2u);
    const auto& request = all[0];
    EXPECT_EQ(request.method, "POST");
    // Every parameter travels in the query and the body is empty (Content-Length 0). The entry
    // screen of 374.5 x 666.4 is rounded to width 375 and height 666.
    EXPECT_EQ(request.target, "/v1/share?key=k%221%22%20%26x&version=" + std::to_string(viewerBinaryBuildNumber()) +
                                  "&title=My%20%22Demo%22%201&width=375&height=666&replacing=");
    EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(request.header("Content-Transfer-Encoding"), "8bit");
    EXPECT_EQ(request.header("Content-Length"), "0");
    const auto& upload = all[1];
    EXPECT_EQ(upload.method, "PUT");
    EXPECT_EQ(upload.target, "/upload/abc?sig=1");
    EXPECT_EQ(upload.body.size(), binarySize());
    // The first ten bytes of the upload are the byte 0x89 followed by "Fablemark"; the literal is
    // split so the escape stays one byte.
    EXPECT_EQ(upload.body.substr(0, 10),
              "\x89"
              "Fablemark");

    ASSERT_EQ(alerts->alerts.size(), 1u);
    const Alert& alert = alerts->alerts[0];
    EXPECT_EQ(alert.messageText, "Version Created!");
    EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Open In Browser", "Close"}));
    EXPECT_EQ(opened, std::vector<std::string>{"https://view.example.test/s/abc"});
    EXPECT_EQ(QApplication::clipboard()->text(), "https://view.example.test/s/abc");
    // The icon is a QR code of the link.
    ASSERT_EQ(alert.icon.size(), QSize(100, 100));
    const std::string png = home + "/qr.png";
    ASSERT_TRUE(alert.icon.save(QString::fromStdString(png), "PNG"));
    std::string decoded;
    // zbarimg reads the saved icon back; --raw prints only the payload, followed by a newline.
    ASSERT_EQ(testing::runProgram({"zbarimg", "-q", "--raw", png}, &decoded), 0);
    EXPECT_EQ(decoded, "https://view.example.test/s/abc\n");

    const auto links = SharedLinksViewController::sharedLinks();
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0]->url, "https://view.example.test/s/abc");
    EXPECT_EQ(links[0]->share_id, "abc");
    EXPECT_EQ(links[0]->filename,
              "My \xE2\x80\x9C"
              "Demo\xE2\x80\x9D 1");
    // The saved link keeps the unrounded size, unlike the query.
    EXPECT_EQ(links[0]->size.width, 374.5);
    EXPECT_EQ(links[0]->size.height, 666.4);
    EXPECT_FALSE(links[0]->thumbnail.isNull());
    // The thumbnail's longer side is at most 106 pixels.
    EXPECT_LE(std::max(links[0]->thumbnail.width(), links[0]->thumbnail.height()), 106);
    EXPECT_EQ(settledLeftoverFiles(), std::vector<std::string>{});
}

TEST_F(ShareToWebTest, TheSizeLimitAcceptsTheLimitItselfAndReportsOneByteMore) {
    const uint64_t size = binarySize();
    struct Case {
        std::string limit;
        bool uploaded;
    };
    for (const Case& c : std::vector<Case>{
             {"", true}, {"\"small\"", true}, {std::to_string(size), true}, {std::to_string(size - 1), false}}) {
        SCOPED_TRACE("max_file_size " + c.limit);
        answerShare(200, shareReply(c.limit));
        const size_t puts = requests("PUT", "/upload/"), reports = requests("POST", "/v1/crashreport");
        const size_t linksBefore = SharedLinksViewController::sharedLinks().size();
        const std::string text = share();
        EXPECT_EQ(requests("PUT", "/upload/"), puts + (c.uploaded ? 1 : 0));
        if (c.uploaded) {
            EXPECT_EQ(text, "");
            continue;
        }
        EXPECT_EQ(text.rfind("Document is too large to share. Trying to share ", 0), 0u) << text;
        EXPECT_EQ(SharedLinksViewController::sharedLinks().size(), linksBefore);
        // The size report can arrive after the panel has ended, so the test waits for it. Once it
        // has arrived, it is the last request.
        ASSERT_TRUE(waitUntil([&] { return requests("POST", "/v1/crashreport") == reports + 1; }));
        auto body = parseJSON(server->requests().back().body);
        ASSERT_TRUE(body);
        const auto& report = body->asDictionary();
        // The report carries the byte size in its stackTrace field.
        EXPECT_EQ(report.get("stackTrace").asInteger(), int64_t(size));
        EXPECT_EQ(report.get("message").asString(), "sharing size too big");
        EXPECT_EQ(report.get("userAgent").asString(), "Fablemark mac");
        EXPECT_EQ(report.get("fablemarkWebVersion").asInteger(), int64_t(viewerBinaryBuildNumber()));
        EXPECT_EQ(report.get("uptime").asInteger(), 1);
    }
    EXPECT_EQ(settledLeftoverFiles(), std::vector<std::string>{});
}

TEST_F(ShareToWebTest, TheServicesErrorsAreShownAndNothingIsSaved) {
    struct Case {
        int status;
        std::string body;
        int uploadStatus;
        std::string shown;
    };
    const std::string good = shareReply("");
    // A JSON message from the service is shown as is. An empty message falls back to the status
    // plus the raw body, as do non-JSON error bodies. A 200 answer with bad JSON, an array, a
    // non-string shareURL or an http upload URL counts as a bad format. The last case fails only
    // at the upload.
    for (const Case& c : std::vector<Case>{
             {500, "{\"message\":\"Over quota\"}", 200, "Over quota"},
             {500, "{\"message\":\"\"}", 200, "HTTP Error 500: {\"message\":\"\"}"},
             {503, "busy <b>now</b>", 200, "HTTP Error 503: busy <b>now</b>"},
             {200, "not json", 200, "Bad response format"},
             {200, "[1, 2]", 200, "Bad response format"},
             {200, "{\"signedURL\":\"https://x.test/u\",\"shareURL\":7,\"share_code\":\"c\"}", 200,
              "Bad response format"},
             {200, shareReply("", "http"), 200, "Bad response format"},
             {200, good, 500, "Upload failed"},
         }) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        answerShare(c.status, c.body);
        server->route("/upload/", [s = c.uploadStatus](const test::SeenRequest&) { return test::Reply{s, ""}; });
        const size_t puts = requests("PUT", "/upload/");
        EXPECT_EQ(share(), c.shown);
        // A PUT happens only in the case whose share answer is good, which is the one with a
        // failing upload status.
        EXPECT_EQ(requests("PUT", "/upload/"), puts + (c.uploadStatus != 200 ? 1 : 0));
        EXPECT_TRUE(SharedLinksViewController::sharedLinks().empty());
        EXPECT_TRUE(alerts->alerts.empty());
    }
    EXPECT_EQ(settledLeftoverFiles(), std::vector<std::string>{});
}

TEST_F(ShareToWebTest, WithoutAServiceOrWithoutAConnectionNothingIsSent) {
    auto& defaults = UserDefaults::standardUserDefaults();
    // An empty base URL and a plain http one both count as no service being set up.
    for (const char* base : {"", "http://127.0.0.1:9"}) {  // unset, and not https: no service
        defaults.setObject(Value(base), kSharingServiceBaseURLKey);
        EXPECT_NE(share().find("No sharing service is set up"), std::string::npos) << base;
    }
    // Neither case reaches the fake server.
    EXPECT_TRUE(server->requests().empty());
    std::string origin;
    {
        // A server that exists only in this block yields an origin whose port is closed once it is
        // destroyed.
        test::HTTPTestServer gone(test::HTTPTestServer::TLS);
        origin = gone.origin();
    }  // its port is closed now
    defaults.setObject(Value(origin), kSharingServiceBaseURLKey);
    EXPECT_EQ(share(), "Connection Error");
}

TEST_F(ShareToWebTest, CancellingDuringTheExportUploadsNothingAndLeavesNoFile) {
    ViewerExportResources r = savedResources;
    // The export calls this hook at each checkpoint. At AfterLayerEaseTable it clicks Cancel on
    // every visible panel, running synchronously on the main queue, so the export goes on only
    // after the click.
    r.binaryOptions.checkpoint = [](ExportCheckpoint point) {
        if (point != ExportCheckpoint::AfterLayerEaseTable) return;
        mainQueue().sync([] {
            for (auto* panel : panels())
                if (panel->isVisible()) QTest::mouseClick(panel->cancelButton(), Qt::LeftButton);
        });
    };
    setViewerExportResources(r);
    // A cancel ends with no panel text, the same as a success.
    EXPECT_EQ(share(), "");
    EXPECT_EQ(settledLeftoverFiles(), std::vector<std::string>{});
    // The share request was already made before the export began; only the upload is skipped.
    EXPECT_EQ(requests("POST", "/v1/share"), 1u);
    EXPECT_EQ(requests("PUT", "/upload/"), 0u);
    EXPECT_TRUE(SharedLinksViewController::sharedLinks().empty());
    EXPECT_TRUE(alerts->alerts.empty());
}

TEST_F(ShareToWebTest, AFailingExportIsShownAndNothingIsUploaded) {
    ViewerExportResources r = savedResources;
    // A string index limit of 0 makes the export of this document fail.
    r.binaryOptions.limits.maxStringIndex = 0;
    setViewerExportResources(r);
    EXPECT_NE(share().find("could not be exported"), std::string::npos);
    EXPECT_EQ(requests("PUT", "/upload/"), 0u);
    EXPECT_TRUE(SharedLinksViewController::sharedLinks().empty());
    EXPECT_EQ(settledLeftoverFiles(), std::vector<std::string>{});
}

TEST_F(ShareToWebTest, AnUpdateNamesTheLinkAndMovesItToTheTop) {
    // Two existing links; "abc" is the one being replaced.
    SharedLinksViewController::addSharedLink("https://view.example.test/s/abc", "Old", 10, {}, "abc", {1, 1});
    SharedLinksViewController::addSharedLink("https://view.example.test/s/zzz", "Other", 20, {}, "zzz", {1, 1});
    EXPECT_EQ(share("abc"), "");
    EXPECT_NE(server->requests()[0].target.find("&replacing=abc"), std::string::npos);
    ASSERT_EQ(alerts->alerts.size(), 1u);
    EXPECT_EQ(alerts->alerts[0].messageText, "Version Updated");
    const auto links = SharedLinksViewController::sharedLinks();
    // Replacing updates the existing entry instead of adding a third.
    ASSERT_EQ(links.size(), 2u);
    // The updated link is the last in the list, which is its top, and it takes the current
    // document's name in place of "Old".
    EXPECT_EQ(links.back()->share_id, "abc");
    EXPECT_EQ(links.back()->filename,
              "My \xE2\x80\x9C"
              "Demo\xE2\x80\x9D 1");
}

TEST(QRCode, LevelHCodesScaleWithoutSmoothing) {
    const QImage code = QRCodeOfString("https://view.example.test/s/abc", 137);
    ASSERT_EQ(code.size(), QSize(137, 137));
    for (int y = 0; y < code.height(); ++y)
        for (int x = 0; x < code.width(); ++x) {
            const QRgb p = code.pixel(x, y);
            // Every pixel must be pure black or pure white; any grey would mean smoothing during
            // scaling.
            ASSERT_TRUE(p == qRgb(0, 0, 0) || p == qRgb(255, 255, 255)) << x << ", " << y;
        }
    // A size of 0 yields a null image.
    EXPECT_TRUE(QRCodeOfString("x", 0).isNull());
}

}  // namespace
}  // namespace fm
