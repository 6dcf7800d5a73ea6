// The offline exports: Base64 against python3, the page's own script run by headless chromium, names beside the
// document and on the Desktop, cancelling, and the viewer application from a scrambled archive.
#include "export/WebViewerExport.h"

#include <QTest>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <regex>

#include "engine/ViewerBinaryReader.h"
#include "export/sharing_support.h"
#include "platform/dispatch/Dispatch.h"
#include "support/media_fixtures.h"
#include "support/prototype_fixtures.h"
#include "support/viewer_binary_peer.h"

namespace fm {
namespace {

using testing::SharingUITest;
using testing::waitUntil;

std::string encode(const std::vector<uint8_t>& bytes) {
    size_t length = 99;
    char* text = base64_encode(bytes.data(), bytes.size(), &length);
    std::string out(text, length);
    EXPECT_EQ(std::strlen(text), length);
    std::free(text);
    return out;
}

std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) b = uint8_t(rng());
    return bytes;
}

std::string readText(const std::string& path) {
    auto bytes = testing::readFileBytes(path);
    return {bytes.begin(), bytes.end()};
}

TEST(Base64, MatchesPythonForEveryLengthModuloThree) {
    std::string script = "import base64, sys\nfor h in sys.argv[1:]:\n    print(base64.b64encode(bytes.fromhex(h)).decode())\n";
    std::vector<std::vector<uint8_t>> inputs;
    for (size_t n : {0, 1, 2, 3, 4, 5, 6, 7, 1000, 1001, 1002}) inputs.push_back(randomBytes(n, unsigned(n)));
    std::vector<std::string> args;
    for (const auto& in : inputs) {
        std::string hex;
        for (uint8_t b : in) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
        args.push_back(hex.empty() ? "" : hex);
    }
    std::string out;
    ASSERT_EQ(testing::runPython(script, args, &out), 0);
    std::vector<std::string> expected;
    size_t at = 0;
    for (size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) expected.push_back(out.substr(at, end - at));
    ASSERT_EQ(expected.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(encode(inputs[i]), expected[i]) << "length " << inputs[i].size();
    EXPECT_EQ(encode({}), "");
}

TEST(Base64, ASizeThatWouldWrapIsRefused) {
    size_t length = 7;
    const unsigned char byte = 0;
    EXPECT_EQ(base64_encode(&byte, SIZE_MAX - 2, &length), nullptr);
    EXPECT_EQ(length, 0u);
}

// ---- the page, opened by the browser ----

// FNV-1a over the bytes, as the page's script computes it.
std::string checksum(const std::vector<uint8_t>& bytes) {
    uint32_t h = 0x811c9dc5u;
    for (uint8_t b : bytes) h = (h ^ b) * 0x01000193u;
    char text[9];
    std::snprintf(text, sizeof text, "%08x", h);
    return text;
}

struct BrowserView {
    std::map<std::string, std::string> fields;  // the page's <dd id=...> texts
    std::string console;                          // console lines chromium logged
};

BrowserView openInChromium(const std::string& page) {
    const std::string profile = files::createUniqueTemporaryDirectory();
    const std::string out = profile + "/dom.html", err = profile + "/log.txt";
    const std::string command = "HOME='" + profile + "' timeout 90 chromium --headless --disable-gpu --no-sandbox "
                                "--no-first-run --user-data-dir='" + profile + "/p' --enable-logging=stderr --v=0 "
                                "--dump-dom 'file://" + page + "' >'" + out + "' 2>'" + err + "'";
    BrowserView view;
    if (std::system(command.c_str()) != 0) return view;
    const std::string dom = readText(out);
    static const std::regex field("<dd id=\"([a-z]+)\">([^<]*)</dd>");
    for (std::sregex_iterator it(dom.begin(), dom.end(), field), end; it != end; ++it) view.fields[(*it)[1]] = (*it)[2];
    std::string log = readText(err);
    for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1)
        if (log.substr(at, end - at).find("CONSOLE") != std::string::npos) view.console += log.substr(at, end - at) + "\n";
    files::removeItem(profile);
    return view;
}

TEST(WebViewerPage, TheBrowserDecodesTheDocumentForEveryLengthModuloThree) {
    if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "chromium is not installed";
    const std::string folder = files::createUniqueTemporaryDirectory();
    const std::string templ = readText(viewerExportResources().pageTemplate);
    ASSERT_FALSE(templ.empty());
    // A viewer header (magic, version 8, build 4660) followed by bytes that fill every Base64 tail.
    std::vector<uint8_t> header{0x89, 'F', 'a', 'b', 'l', 'e', 'm', 'a', 'r', 'k', 8, 0, 0, 0, 0x34, 0x12, 0, 0};
    std::vector<std::vector<uint8_t>> documents{{}};
    for (size_t extra : {0, 1, 2}) {  // 18 + 3n + extra
        auto d = header;
        auto tail = randomBytes(300 + extra, unsigned(extra));
        d.insert(d.end(), tail.begin(), tail.end());
        documents.push_back(d);
    }
    std::vector<std::string> pages;
    for (size_t i = 0; i < documents.size(); ++i) {
        const std::string page = folder + "/page" + std::to_string(i) + ".html";
        std::FILE* f = std::fopen(page.c_str(), "wb");
        ASSERT_TRUE(f);
        std::fwrite(templ.data(), 1, templ.size(), f);
        ASSERT_TRUE(appendEmbeddedDocument(f, documents[i].data(), documents[i].size()));
        std::fclose(f);
        pages.push_back(page);
    }
    EXPECT_TRUE(readText(pages[0]).ends_with("WA.embeded_document='';</script></body></html>"));

    std::vector<std::future<BrowserView>> views;
    for (const auto& page : pages) views.push_back(std::async(std::launch::async, openInChromium, page));
    for (size_t i = 0; i < documents.size(); ++i) {
        SCOPED_TRACE("length " + std::to_string(documents[i].size()));
        BrowserView view = views[i].get();
        EXPECT_EQ(view.console, "");
        EXPECT_EQ(view.fields["length"], std::to_string(documents[i].size()));
        EXPECT_EQ(view.fields["checksum"], checksum(documents[i]));
        if (documents[i].empty()) {
            EXPECT_EQ(view.fields["status"], "empty");
        } else {
            EXPECT_EQ(view.fields["status"], "viewer document");
            EXPECT_EQ(view.fields["magic"], "894661626c656d61726b");
            EXPECT_EQ(view.fields["version"], "8");
            EXPECT_EQ(view.fields["build"], "4660");
        }
    }
    files::removeItem(folder);
}

// ---- the page export ----

class WebViewerExportTest : public SharingUITest {
protected:
    void SetUp() override {
        SharingUITest::SetUp();
        saved = viewerExportResources();
    }
    void TearDown() override {
        setViewerExportResources(saved);
        SharingUITest::TearDown();
    }
    // Runs the page export and waits until it ends (the panel closed, or ended with a text, which is answered).
    std::string exportPage(const std::shared_ptr<FMDocument>& document) {
        exportWebViewerFromWindow(document, window.get());
        waitUntil([&] {
            for (auto* panel : panels())
                if (panel->isVisible() && panel->cancelButton()->text() == "Close") return true;
            return noPanelShown();
        });
        RunLoop::runUntilIdle();  // the panel's status follows through the main queue
        for (auto* panel : panels())
            if (panel->isVisible()) return panel->field()->text().toStdString();
        return "";
    }
    ViewerExportResources saved;
};

TEST_F(WebViewerExportTest, PagesGoBesideTheDocumentWithNumberedNamesAndHoldItsViewerBinary) {
    const std::string folder = home + "/docs";
    std::filesystem::create_directories(folder);
    auto document = makeDocument({375, 667}, folder, "Demo.fmd");
    for (const char* name : {"Demo.html", "Demo 2.html", "Demo 3.html"}) {
        EXPECT_EQ(exportPage(document), "");
        const std::string page = folder + "/" + name;
        ASSERT_TRUE(files::fileExists(page)) << name;
        ASSERT_FALSE(opened.empty());
        EXPECT_EQ(opened.back(), FMImage::fileURLWithPath(folder));
        // The template, then the document: decode what the page embeds and compare with a fresh export.
        const std::string text = readText(page);
        const std::string templ = readText(saved.pageTemplate);
        ASSERT_TRUE(text.starts_with(templ));
        const std::string head = "WA.embeded_document='", tail = "';</script></body></html>";
        ASSERT_TRUE(text.ends_with(tail));
        const std::string encoded = text.substr(templ.size() + head.size(), text.size() - templ.size() - head.size() - tail.size());
        const std::string reference = folder + "/reference.fmv";
        ASSERT_TRUE(exportBinaryV2(*document, reference, nullptr, {}));
        EXPECT_EQ(encoded, encode(testing::readFileBytes(reference)));
        files::removeItem(reference);
    }
    EXPECT_EQ(settledLeftoverFiles(), std::vector<std::string>{});
    EXPECT_TRUE(alerts->alerts.empty());
}

TEST_F(WebViewerExportTest, AnUnsavedDocumentExportsToTheDesktopUnderItsDisplayName) {
    auto document = makeDocument();
    EXPECT_EQ(exportPage(document), "");
    EXPECT_TRUE(files::fileExists(desktop + "/Untitled.html"));
    EXPECT_EQ(exportDirectoryPath(*document), desktop);
}

TEST_F(WebViewerExportTest, CancellingDuringTheBinaryLeavesNothing) {
    ViewerExportResources r = saved;
    r.binaryOptions.checkpoint = [this](ExportCheckpoint point) {
        if (point != ExportCheckpoint::AfterLayerEaseTable) return;
        mainQueue().sync([this] {
            for (auto* panel : panels())
                if (panel->isVisible()) QTest::mouseClick(panel->cancelButton(), Qt::LeftButton);
        });
    };
    setViewerExportResources(r);
    auto document = makeDocument();
    EXPECT_EQ(exportPage(document), "");
    EXPECT_EQ(settledLeftoverFiles(), std::vector<std::string>{});
    EXPECT_FALSE(files::fileExists(desktop + "/Untitled.html"));
    EXPECT_TRUE(opened.empty());
}

TEST_F(WebViewerExportTest, AFailedBinaryOrAFailedMoveIsShownAndNothingIsRevealed) {
    auto document = makeDocument();
    // The binary cannot be written: the format's string table is made too small for the document.
    ViewerExportResources r = saved;
    r.binaryOptions.limits.maxStringIndex = 0;
    setViewerExportResources(r);
    EXPECT_NE(exportPage(document).find("could not be exported"), std::string::npos);
    EXPECT_TRUE(opened.empty());
    for (auto* panel : panels()) panel->close();

    // The page cannot be moved: the Desktop is a file.
    setViewerExportResources(saved);
    files::removeItem(desktop);
    ASSERT_TRUE(files::writeFile(desktop, std::string_view("not a folder"), false));
    EXPECT_NE(exportPage(document).find("could not be saved"), std::string::npos);
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(settledLeftoverFiles(), std::vector<std::string>{});
}

TEST_F(WebViewerExportTest, MissingTemplatesAreReportedAndNothingIsWritten) {
    ViewerExportResources r = saved;
    r.pageTemplate = home + "/missing.html";
    r.viewerArchive = home + "/missing.boop";
    setViewerExportResources(r);
    auto document = makeDocument();
    exportWebViewerFromWindow(document, window.get());
    exportMacApp(document);
    ASSERT_EQ(alerts->alerts.size(), 2u);
    EXPECT_EQ(alerts->alerts[0].messageText, "Web viewer not in bundle");
    EXPECT_EQ(alerts->alerts[0].informativeText, "We weren't able to export to HTML");
    EXPECT_EQ(alerts->alerts[1].messageText, "Viewer not in bundle");
    EXPECT_TRUE(noPanelShown());
    EXPECT_TRUE(std::filesystem::is_empty(desktop));
}

// ---- the viewer application ----

class ViewerAppExportTest : public WebViewerExportTest {
protected:
    // A scrambled zip holding "Fablemark Viewer/fablemark-viewer", a shell script that notes its start in
    // "ran.txt" beside it, and "Fablemark Viewer/Resources/marker.txt".
    std::string scrambledTestArchive() {
        const std::string path = home + "/test.boop";
        const std::string script =
            "import io, sys, zipfile\nb = io.BytesIO()\nwith zipfile.ZipFile(b, 'w') as z:\n"
            "    z.writestr('Fablemark Viewer/Resources/marker.txt', 'test viewer')\n"
            "    i = zipfile.ZipInfo('Fablemark Viewer/fablemark-viewer')\n"
            "    i.external_attr = 0o100755 << 16\n"
            "    z.writestr(i, '#!/bin/sh\\necho ran > \"$(dirname \"$0\")/ran.txt\"\\n')\n"
            "open(sys.argv[1], 'wb').write(bytes(x ^ 0x80 for x in b.getvalue()))\n";
        EXPECT_EQ(testing::runPython(script, {path}), 0);
        return path;
    }
    // Screen One (red, a blue button in the middle) and screen Two (green); a tap on the button leads to Two.
    static std::shared_ptr<FMDocument> makeTwoScreenDocument(const std::string& folder, const std::string& fileName) {
        std::filesystem::create_directories(folder);
        auto document = std::make_shared<FMDocument>();
        auto prototype = std::make_shared<FMPrototype>();
        auto one = std::make_shared<FMScreen>("One", CGSize{300, 200});
        auto two = std::make_shared<FMScreen>("Two", CGSize{300, 200});
        one->setBackgroundColor(makeFMColor(255, 0, 0, 255));
        two->setBackgroundColor(makeFMColor(0, 255, 0, 255));
        auto button = testing::makeLayer("Button", {150, 100}, {100, 60});
        button->setBackgroundColor(makeFMColor(0, 0, 255, 255));
        one->addSublayer(button);
        prototype->setScreens({one, two});
        testing::appendTransition(prototype, testing::makeEvent(0, button, two));
        document->setPrototype(prototype);
        Error error;
        EXPECT_TRUE(document->saveToURL(FMImage::fileURLWithPath(folder + "/" + fileName), "", &error)) << error.message();
        return document;
    }
};

// The desktop entry starts the program wherever the folder is, whatever characters its path holds: checked with
// desktop-file-validate and by starting it with gio.
TEST_F(ViewerAppExportTest, TheScrambledArchiveIsUnpackedWithTheViewerDocumentAndALauncherInside) {
    ViewerExportResources r = saved;
    r.viewerArchive = scrambledTestArchive();
    setViewerExportResources(r);
    const std::string folder = home + "/docs $HOME \"quoted\" `x` 100% back\\slash";
    std::filesystem::create_directories(folder);
    auto document = makeDocument({320, 480}, folder, "Demo.fmd");
    exportMacApp(document);
    exportMacApp(document);
    EXPECT_TRUE(alerts->alerts.empty());
    for (const char* name : {"Demo", "Demo 2"}) {
        SCOPED_TRACE(name);
        const std::string app = folder + "/" + name;
        EXPECT_EQ(readText(app + "/Resources/marker.txt"), "test viewer");
        const auto bytes = testing::readFileBytes(app + "/Resources/Demo.fablemark");
        ViewerDocument copy;
        std::string reason;
        ASSERT_TRUE(readViewerBinary(bytes.data(), bytes.size(), &copy, &reason)) << reason;
        EXPECT_EQ(copy.entryScreen->width, 320);
        const std::string launcher = app + "/Demo.desktop";
        std::string out;
        EXPECT_EQ(testing::runProgram({"desktop-file-validate", launcher}, &out), 0) << out;
        EXPECT_EQ(testing::runProgram({"gio", "launch", launcher}, &out), 0) << out;
        waitUntil([&] { return files::fileExists(app + "/ran.txt"); });
        EXPECT_EQ(readText(app + "/ran.txt"), "ran\n");
    }
    EXPECT_EQ(opened.size(), 2u);
    EXPECT_EQ(settledLeftoverFiles(), std::vector<std::string>{});
}

TEST_F(ViewerAppExportTest, TheBuiltTemplateUnpacksAndAMissingUnzipIsReported) {
    auto document = makeDocument();
    exportMacApp(document);  // the template made at build time
    EXPECT_TRUE(alerts->alerts.empty());
    EXPECT_EQ(::access((desktop + "/Untitled/fablemark-viewer").c_str(), X_OK), 0);
    EXPECT_TRUE(files::fileExists(desktop + "/Untitled/Resources/Untitled.fablemark"));
    EXPECT_TRUE(files::fileExists(desktop + "/Untitled/Untitled.desktop"));

    ViewerExportResources r = saved;
    r.unzipTool = home + "/no-such-unzip";
    setViewerExportResources(r);
    exportMacApp(document);
    ASSERT_EQ(alerts->alerts.size(), 1u);
    EXPECT_EQ(alerts->alerts[0].messageText, "Problem Exporting");
    EXPECT_EQ(alerts->alerts[0].informativeText, "Fablemark export requires unzip to be installed at /usr/bin");
    EXPECT_FALSE(files::fileExists(desktop + "/Untitled 2"));
    EXPECT_EQ(settledLeftoverFiles(), std::vector<std::string>{});
}

// The exported application on a real X server: it opens showing screen 1, and a tap (real X input) plays the
// transition to screen 2. viewer_app_x11.py drives it and reads the screen's pixels.
TEST_F(ViewerAppExportTest, TheExportedViewerShowsTheFirstScreenAndPlaysATapOnARealDisplay) {
    for (const char* tool : {"xvfb-run", "xdotool", "import"})
        if (std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) != 0)
            GTEST_SKIP() << tool << " is not installed";
    auto document = makeTwoScreenDocument(home + "/docs", "Tap.fmd");
    exportMacApp(document);
    ASSERT_TRUE(alerts->alerts.empty());
    std::string out;
    const int status = testing::runProgram(
        {"xvfb-run", "-a", "-s", "-screen 0 640x480x24", testing::systemPython(),
         std::string(FABLEMARK_SOURCE_DIR) + "/tests/export/viewer_app_x11.py", home + "/docs/Tap"},
        &out);
    EXPECT_EQ(status, 0) << out;
}

}  // namespace
}  // namespace fm
