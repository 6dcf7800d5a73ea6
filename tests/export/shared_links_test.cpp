// The shared-links store and sheet: updates by share id, deletion by identity, what is stored and what is
// refused, the rows under the pointer, the embed snippet, and deleting on a local fake of the sharing service.
#include "export/SharedLinks.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QScrollArea>

#include "export/ShareToWeb.h"
#include "export/sharing_support.h"
#include "platform/crypto/KeyStore.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/net/URLSession.h"
#include "support/http_test_server.h"

namespace fm {
namespace {

using testing::SharingUITest;
using testing::waitUntil;

class SharedLinksTest : public SharingUITest {
protected:
    void SetUp() override {
        SharingUITest::SetUp();
        // The stored list is removed before the reload, so every test starts from an empty store
        // that matches what is saved.
        UserDefaults::standardUserDefaults().removeObjectForKey(kSharedLinksKey);
        SharedLinksViewController::reloadSharedLinksForTesting();
    }
    // Gives a solid 106x80 image, so reading one pixel after a reload shows which image was
    // stored.
    static QImage thumbnail(QColor colour) {
        QImage image(106, 80, QImage::Format_ARGB32_Premultiplied);
        image.fill(colour);
        return image;
    }
    // Reduces the store to its share ids, in the store's order, so ordering and in-place
    // replacement can be checked with one vector comparison.
    static std::vector<std::string> ids() {
        std::vector<std::string> out;
        for (const auto& link : SharedLinksViewController::sharedLinks()) out.push_back(link->share_id);
        return out;
    }
};

TEST_F(SharedLinksTest, LinksAreUpdatedByShareIdKeptInDateOrderAndSurviveAReload) {
    int notices = 0;
    // The observer counts change notifications by reference to a local, so it is removed further
    // down while that local is still alive.
    auto token = NotificationCenter::defaultCenter().addObserver(kSharedLinksChangeNotification, nullptr,
                                                                 [&](const Notification&) { ++notices; });
    SharedLinksViewController::addSharedLink("https://s.test/a", "A", 100, thumbnail(Qt::red), "a", {375, 667});
    SharedLinksViewController::addSharedLink("https://s.test/b", "B", 50, {}, "b", {10, 20});
    SharedLinksViewController::addSharedLink("https://s.test/n1", "N", 70, {}, "", {1, 1});
    SharedLinksViewController::addSharedLink("https://s.test/n2", "N", 80, {}, "", {1, 1});  // no id: never matches
    // The entries are ordered by ascending date: b (50), n1 (70), n2 (80), a (100). Entries
    // without an id are kept as separate entries.
    EXPECT_EQ(ids(), (std::vector<std::string>{"b", "", "", "a"}));
    // Same share id: the entry changes in place and moves by its new date.
    SharedLinksViewController::addSharedLink("https://s.test/b2", "B2", 200, thumbnail(Qt::blue), "b", {30, 40});
    // The entry is still b but now has date 200, so it moves after a (100). The count stays at
    // four because the id matched.
    EXPECT_EQ(ids(), (std::vector<std::string>{"", "", "a", "b"}));
    // Four adds and one update give five notices, so replacing an entry notifies as well.
    EXPECT_EQ(notices, 5);
    NotificationCenter::defaultCenter().removeObserver(token);

    // Reloading reads the list back from the defaults, so the checks below prove that each field,
    // the thumbnail included, survives storage.
    SharedLinksViewController::reloadSharedLinksForTesting();
    const auto links = SharedLinksViewController::sharedLinks();
    ASSERT_EQ(links.size(), 4u);
    const auto& b = *links[3];
    EXPECT_EQ(b.url, "https://s.test/b2");
    EXPECT_EQ(b.filename, "B2");
    EXPECT_EQ(b.created_at, 200);
    EXPECT_EQ(b.size.width, 30);
    EXPECT_EQ(b.size.height, 40);
    ASSERT_FALSE(b.thumbnail.isNull());
    EXPECT_EQ(b.thumbnail.size(), QSize(106, 80));
    // A blue pixel shows that the update's thumbnail replaced the entry's original missing one.
    EXPECT_EQ(QColor(b.thumbnail.pixel(5, 5)), QColor(Qt::blue));
    // Entry 0 is n1, whose null thumbnail and empty share id both stay that way after the reload.
    EXPECT_TRUE(links[0]->thumbnail.isNull());
    EXPECT_EQ(links[0]->share_id, "");
}

// Only the very pointer held by the store removes an entry. A twin with equal fields and a null
// pointer are both ignored, and the removal persists across a reload.
TEST_F(SharedLinksTest, DeletionIsByIdentity) {
    SharedLinksViewController::addSharedLink("https://s.test/a", "A", 1, {}, "a", {1, 1});
    // This refers to the object owned by the store's shared pointer and stays valid only while
    // that entry is in the store.
    const auto& original = *SharedLinksViewController::sharedLinks()[0];
    auto twin = std::make_shared<SharedLink>();
    twin->url = original.url;
    twin->filename = original.filename;
    twin->created_at = original.created_at;
    twin->share_id = original.share_id;
    twin->size = original.size;
    SharedLinksViewController::deleteLink(twin);
    SharedLinksViewController::deleteLink(nullptr);
    EXPECT_EQ(ids().size(), 1u);
    SharedLinksViewController::deleteLink(SharedLinksViewController::sharedLinks()[0]);
    EXPECT_TRUE(ids().empty());
    SharedLinksViewController::reloadSharedLinksForTesting();
    EXPECT_TRUE(ids().empty());
}

TEST_F(SharedLinksTest, StoredDataThatIsNotAListOfLinksIsDiscarded) {
    // An archivable object of a class that decoding the link list does not accept.
    auto urlObject = std::make_shared<ArchiveURL>();
    urlObject->relative = "https://s.test";
    const std::vector<std::pair<std::string, Value>> cases{
        {"not an archive", Value::data("garbage", 7)},
        {"not data", Value("text")},
        {"a dictionary root", Value::data(KeyedArchiver::archivedData(Value(Value::Dictionary{{"a", Value(1)}})))},
        {"a class outside the list", Value::data(KeyedArchiver::archivedData(Value(Value::Array{Value(urlObject)})))},
        {"an array of strings", Value::data(KeyedArchiver::archivedData(Value(Value::Array{Value("x")})))},
    };
    for (const auto& [name, stored] : cases) {
        SCOPED_TRACE(name);
        auto& defaults = UserDefaults::standardUserDefaults();
        defaults.setObject(stored, kSharedLinksKey);
        SharedLinksViewController::reloadSharedLinksForTesting();
        EXPECT_TRUE(SharedLinksViewController::sharedLinks().empty());
        // Bad stored data is erased from the defaults, not just skipped.
        EXPECT_TRUE(defaults.objectForKey(kSharedLinksKey).isNull());
    }
}

TEST_F(SharedLinksTest, ClicksPickTheRowUnderThePointerAndTheRightPartOpensTheMenu) {
    for (int i = 0; i < 3; ++i)
        SharedLinksViewController::addSharedLink("https://s.test/" + std::to_string(i), "L", i, {}, std::to_string(i),
                                                 {375, 667});
    SharedLinksViewController controller;
    DrawView* view = controller.drawView();
    // Three 70-pixel rows plus a 40-pixel footer give 250.
    EXPECT_EQ(view->height(), 3 * 70 + 40);
    EXPECT_FALSE(view->grab().isNull());  // draws every row
    const int w = view->width();
    struct Case {
        int x, y;
        std::string opened;  // empty: nothing
    };
    // Row 0 spans y 0 to 69 and row 1 starts at 70. The point (w - 70, 209) is the last pixel of
    // row 2 that still opens it. y 210 and 250 fall in the footer and open nothing.
    for (const Case& c : std::vector<Case>{{10, 0, "https://s.test/2"},
                                           {10, 69, "https://s.test/2"},
                                           {10, 70, "https://s.test/1"},
                                           {w - 70, 209, "https://s.test/0"},
                                           {10, 210, ""},
                                           {10, 250, ""}}) {
        SCOPED_TRACE(std::to_string(c.x) + ", " + std::to_string(c.y));
        opened.clear();
        controller.mouseDownInView(QPoint(c.x, c.y), view);
        EXPECT_EQ(opened, c.opened.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.opened});
    }
    opened.clear();
    // At x = w - 69 the click opens the menu for row 1 instead of the link, so the boundary lies
    // between w - 70 and w - 69.
    controller.mouseDownInView(QPoint(w - 69, 75), view);
    EXPECT_TRUE(opened.empty());
    QMenu* menu = controller.linkOptionsMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->title(), "Link Options");
    QStringList titles;
    for (QAction* a : menu->actions()) titles << a->text();
    EXPECT_EQ(titles, (QStringList{"Open in Browser", "Copy Link", "Copy Embed Code", "Update With Current Document...",
                                   "Delete..."}));
    // Copy Link acts on the row clicked last, row 1.
    menu->actions()[1]->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), "https://s.test/1");
    // Open in Browser goes through the workspace opener that the fixture records.
    menu->actions()[0]->trigger();
    EXPECT_EQ(opened, std::vector<std::string>{"https://s.test/1"});
}

TEST_F(SharedLinksTest, AnEmptyListFillsTheScrollViewAndShowsTheHint) {
    SharedLinksViewController controller;
    EXPECT_EQ(controller.drawView()->size(), controller.scrollView()->size());
    EXPECT_FALSE(controller.drawView()->grab().isNull());
    SharedLinksViewController::addSharedLink("https://s.test/a", "A", 1, {}, "a", {1, 1});
    // One 70-pixel row plus the 40-pixel footer give 110, and the already open controller picks
    // this up without being rebuilt.
    EXPECT_EQ(controller.drawView()->height(), 110);  // the open sheet follows the store
}

TEST_F(SharedLinksTest, TheEmbedCodeEscapesTheLinkAndOnlyWebLinksOpen) {
    SharedLink link;
    link.url = "https://s.test/x\" onload=\"alert(1)&a=<b>";
    link.size = {374.9, 666.6};
    // The sizes are truncated, 374.9 to 374 and 666.6 to 666. The quote, ampersand and angle
    // brackets of the link become entities.
    EXPECT_EQ(
        htmlEmbedCode(link),
        "<iframe width=\"374\" height=\"666\"src=\"https://s.test/x&quot; onload=&quot;alert(1)&amp;a=&lt;b&gt;\">"
        "</iframe>");
    // The refused cases are a script scheme, a file, a custom scheme, an empty string and https
    // with no host. None of them reaches the opener, as the check below shows.
    for (const char* refused : {"javascript:alert(1)", "file:///etc/passwd", "fablemark://x", "", "https://"})
        EXPECT_FALSE(openLinkInBrowser(refused)) << refused;
    EXPECT_TRUE(openLinkInBrowser("http://s.test/a"));
    EXPECT_EQ(opened, std::vector<std::string>{"http://s.test/a"});
}

TEST_F(SharedLinksTest, DeletingAsksAndOnlyAnAnswerOf200RemovesTheLink) {
    // The TLS test server's certificate must be trusted, and the base URL must point at it, before
    // any request is made.
    URLSessionConfiguration::setDefaultTrustedCAFile(test::TestCA::shared().file());
    test::HTTPTestServer server(test::HTTPTestServer::TLS);
    UserDefaults::standardUserDefaults().setObject(Value(server.origin()), kSharingServiceBaseURLKey);
    // The old entry is removed first so that adding does not meet an existing secret.
    KeyStore::defaultStore().remove(kSharingKeyStoreService, kSharingKeyStoreAccount);
    KeyStore::defaultStore().add(kSharingKeyStoreService, kSharingKeyStoreAccount, "secret");
    SharedLinksViewController controller;
    // The first button confirms the question, so each pass sends a DELETE.
    alerts->answer = AlertFirstButtonReturn;
    for (int status : {204, 200}) {
        SCOPED_TRACE(status);
        server.route("/v1/share/", [status](const test::SeenRequest&) { return test::Reply{status, "gone"}; });
        // The share id is the same on both passes, so on the 200 pass this replaces the entry that
        // the 204 pass kept, and there is still one link at index 0.
        SharedLinksViewController::addSharedLink("https://s.test/a", "A", 1, {}, "id/1", {1, 1});
        alerts->alerts.clear();
        const size_t before = server.requests().size();
        controller.deleteLinkAfterAsking(SharedLinksViewController::sharedLinks()[0]);
        ASSERT_TRUE(waitUntil([&] {
            // With 200 the link disappears. With 204 the second alert, the error, is what ends the
            // wait.
            return status == 200 ? SharedLinksViewController::sharedLinks().empty() : alerts->alerts.size() == 2;
        }));
        const auto request = server.requests().back();
        EXPECT_EQ(server.requests().size(), before + 1);
        EXPECT_EQ(request.method, "DELETE");
        // The slash in the share id is percent-encoded, so the id stays one path segment.
        EXPECT_EQ(request.target, "/v1/share/id%2F1");
        EXPECT_EQ(request.header("Authorization"), "Basic c2VjcmV0Og==");  // "secret:"
        EXPECT_EQ(alerts->alerts[0].messageText, "Really Delete This Version?");
        if (status == 204) {
            EXPECT_EQ(SharedLinksViewController::sharedLinks().size(), 1u);
            EXPECT_EQ(alerts->alerts[1].messageText, "There was a problem deleting the link");
            // The informative text opens with the status line followed by the connection error
            // heading.
            EXPECT_EQ(alerts->alerts[1].informativeText.rfind("http status: 204\nConnection Error:\n", 0), 0u);
            EXPECT_NE(alerts->alerts[1].informativeText.find("\nBody:\n"), std::string::npos);
        }
    }
    // Cancel in the question sends nothing.
    SharedLinksViewController::addSharedLink("https://s.test/a", "A", 1, {}, "a", {1, 1});
    // The second button cancels the question.
    alerts->answer = AlertSecondButtonReturn;
    const size_t before = server.requests().size();
    controller.deleteLinkAfterAsking(SharedLinksViewController::sharedLinks()[0]);
    // Lets any pending work run, so a request would have arrived before the count is compared.
    RunLoop::runUntilIdle();
    EXPECT_EQ(server.requests().size(), before);
    EXPECT_EQ(SharedLinksViewController::sharedLinks().size(), 1u);
    // Clears the base URL so that later tests do not send requests to this server's origin.
    UserDefaults::standardUserDefaults().removeObjectForKey(kSharingServiceBaseURLKey);
}

}  // namespace
}  // namespace fm
