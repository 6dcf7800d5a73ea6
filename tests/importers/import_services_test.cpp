// The importers' face to the application shell: the real services take the sign-in link and nothing else; the
// double the shell's tests use behaves the same way.
#include <gtest/gtest.h>

#include "import_services_double.h"
#include "importers/FigmaAccount.h"
#include "importers_support.h"
#include "platform/foundation/NotificationCenter.h"

namespace fm {
namespace {

TEST(ImportServices, TheSignInLinkAndOthers) {
    test::privateRoot();
    auto services = makeImportServices();
    std::vector<std::string> opened;
    setURLOpener([&](const std::string& url) {
        opened.push_back(url);
        return true;
    });
    // Only "fablemark://oauth" links with a code are taken; a wrong state is taken and ignored.
    EXPECT_FALSE(services->openURL("https://example.com/oauth?code=1"));
    EXPECT_FALSE(services->openURL("fablemark://oauth"));
    EXPECT_FALSE(services->openURL("not a url"));
    int handshakes = 0;
    auto token = NotificationCenter::defaultCenter().addObserver(FigmaHandshakeNotification, nullptr,
                                                                 [&](const Notification&) { ++handshakes; });
    EXPECT_TRUE(services->openURL("fablemark://oauth?code=1&state=nope"));
    EXPECT_EQ(handshakes, 0);
    services->showFigmaOAuth();
    EXPECT_EQ(opened.size(), 1u);
    NotificationCenter::defaultCenter().removeObserver(token);
    setURLOpener(nullptr);

    services->setFigmaAccessToken(std::string(), std::nullopt);
    EXPECT_FALSE(services->figmaAccessToken());

    test::ImportServicesDouble fake;
    std::shared_ptr<ImportServices> shell = std::make_shared<test::ImportServicesDouble>(fake);
    EXPECT_TRUE(shell->openURL("fablemark://oauth?code=1"));
    EXPECT_EQ(shell->showImportSheetFromWindow(nullptr, nullptr, 1), nullptr);
    EXPECT_EQ(shell->lastImportSource(), 1);
}

}  // namespace
}  // namespace fm
