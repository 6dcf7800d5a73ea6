// The offline exports: Base64 against python3, the page's own script run by headless chromium, names beside the
// document and on the Desktop, cancelling, and the viewer application from a scrambled archive.
#include "export/WebViewerExport.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <QTest>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <regex>
#include <sstream>

#include "engine/Conversion.h"
#include "engine/Player.h"
#include "engine/Render.h"
#include "engine/ViewerBinaryReader.h"
#include "export/sharing_support.h"
#include "model/FMLayer.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/gl/GLContext.h"
#include "platform/graphics/Png.h"
#include "platform/net/URL.h"
#include "preview/PreviewMedia.h"
#include "support/media_fixtures.h"
#include "support/prototype_fixtures.h"
#include "support/viewer_binary_peer.h"
#include "support/wide_glyph_face.h"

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
    std::string script =
        "import base64, sys\nfor h in sys.argv[1:]:\n    print(base64.b64encode(bytes.fromhex(h)).decode())\n";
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
    for (size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        expected.push_back(out.substr(at, end - at));
    ASSERT_EQ(expected.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i)
        EXPECT_EQ(encode(inputs[i]), expected[i]) << "length " << inputs[i].size();
    EXPECT_EQ(encode({}), "");
}

TEST(Base64, ASizeThatWouldWrapIsRefused) {
    size_t length = 7;
    const unsigned char byte = 0;
    EXPECT_EQ(base64_encode(&byte, SIZE_MAX - 2, &length), nullptr);
    EXPECT_EQ(length, 0u);
}

// ---- the page, played by the browser ----

// Screen One (red, a blue button in the middle, a text at the top left) and screen Two (green, with a picture);
// a tap on the button leads to Two.
FMPrototypePtr twoScreenPrototype() {
    auto prototype = std::make_shared<FMPrototype>();
    auto one = std::make_shared<FMScreen>("One", CGSize{300, 200});
    auto two = std::make_shared<FMScreen>("Two", CGSize{300, 200});
    one->setBackgroundColor(makeFMColor(255, 0, 0, 255));
    two->setBackgroundColor(makeFMColor(0, 255, 0, 255));
    auto button = testing::makeLayer("Button", {150, 100}, {100, 60});
    button->setBackgroundColor(makeFMColor(0, 0, 255, 255));
    one->addSublayer(button);
    auto label = FMLayer::textLayer();
    label->setName(std::string("Label"));
    label->setText(std::string("Hello"));
    label->setFontFamily(std::string("Helvetica"));
    label->setFontSize(20);
    label->setPosition({60, 20});
    label->setSize({100, 30});
    label->setBackgroundColor(makeFMColor(0, 0, 0, 255));  // a text layer's colour is its text's
    one->addSublayer(label);
    Bitmap bitmap = Bitmap::make(40, 20);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 40; ++x) {
            uint8_t* px = bitmap.pixel(x, y);
            px[0] = uint8_t(x * 6), px[1] = uint8_t(y * 12), px[2] = 200, px[3] = 255;
        }
    auto picture = FMLayer::layerWithImage(FMImage::imageWithCGImage(makeImage(std::move(bitmap)), 1));
    picture->setPosition({60, 150});
    two->addSublayer(picture);
    prototype->setScreens({one, two});
    testing::appendTransition(prototype, testing::makeEvent(0, button, two));
    return prototype;
}

struct Frame {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;  // rows top first
};

// The preview's frames of the prototype in a view of the size given: the first screen, then the state 1.5 s after a
// tap at the middle of the view.
std::pair<Frame, Frame> previewFrames(const FMPrototypePtr& prototype, int width, int height) {
    RuntimeDocument doc{};
    DocumentMappings mappings;
    document_init(&doc);
    pushFablemarkGLContext();
    EXPECT_TRUE(createDocumentFromFMDocument(prototype, &doc, &mappings));
    Simulation sim{};
    sim_init(&sim, &doc, MediaInterface{});
    sim_transition_to(&sim, sim.runtime_root,
                      map_get_ptr<Layer>(&mappings.FMLayerToLayer, prototype->screens()[0].get()), false);
    Map players{};
    RenderContext ctx{};
    OffscreenBuffer buffer{};
    OffscreenBuffer_init(&buffer, uint32_t(width), uint32_t(height));
    auto draw = [&] {
        save_glBindFramebuffer(buffer.framebuffer);
        contextSetSize(&ctx, uint32_t(width), uint32_t(height));
        ctx.modelView = kMat23Identity;
        ctx.fbo = buffer.framebuffer;
        player_clear_target(&ctx);
        MediaContext media{&sim, &players, nullptr, nullptr, &mappings.retained_FMImages_sb};
        player_draw_fitted(&ctx, 1, &sim, &media, &preview_textureForLayer, 0);
        Frame f{width, height, std::vector<uint8_t>(size_t(width) * size_t(height) * 4)};
        save_glBindFramebuffer(buffer.framebuffer);
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, f.rgba.data());
        return f;
    };
    Frame first = draw();
    const InputEvent tap[] = {{0.01f, {0, 0}, {0, 0}, INPUT_DOWN}, {0.02f, {0, 0}, {0, 0}, INPUT_UP}};
    sim_step(&sim, 2, tap, 0.05f);
    for (int i = 0; i < 90; ++i) sim_step(&sim, 0, nullptr, 1.0f / 60);
    Frame second = draw();
    sim_destroy(&sim);
    context_destroy(&ctx);
    OffscreenBuffer_destroy(&buffer);
    map_destroy(&players);
    mappings_destroy(&mappings);
    document_destroy(&doc);
    popFablemarkGLContext();
    return {first, second};
}

// The page template with the document's viewer binary, as the page export writes it.
void writePage(FMDocument& document, const std::string& folder, const std::string& page) {
    const std::string binary = folder + "/tmp.fablemark";
    Error error;
    ASSERT_TRUE(exportBinaryV2(document, binary, nullptr, nullptr, &error)) << error.message();
    ASSERT_TRUE(files::copyItem(viewerExportResources().pageTemplate, page, &error)) << error.message();
    std::FILE* f = std::fopen(page.c_str(), "ab");
    ASSERT_TRUE(f);
    const auto bytes = testing::readFileBytes(binary);
    files::removeItem(binary);
    ASSERT_TRUE(appendEmbeddedDocument(f, bytes.data(), bytes.size()));
    std::fclose(f);
}

// The page's frames in headless chromium, driven by page_driver.py, as the screen shows them while the page rests:
// the first screen, then the screen after a tap at the middle of the canvas has played its transition; and how many
// frames the page drew at rest meanwhile the browser ran 30 animation frames (-1 when it was not told).
struct PageFrames {
    Frame first, second;
    int framesAtRest = -1;
};
// A frame as page_driver.py prints it: "<width> <height> <hex RGBA>" (std::regex recurses per character: too deep for
// lines this long).
Frame readFrame(std::istream& in) {
    Frame f;
    std::string hex;
    in >> f.width >> f.height >> hex;
    f.rgba.reserve(hex.size() / 2);
    for (size_t i = 0; i + 1 < hex.size(); i += 2) f.rgba.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return f;
}

// page_driver.py on the page in a 300 x 200 window (or `width` x `height`), with `mode` ("--gestures", "--no-webgl2")
// when given: its exit status, its output in `out`.
int drivePage(const std::string& page, std::string* out, const std::string& mode = "", int width = 300,
              int height = 200) {
    std::vector<std::string> command{testing::systemPython(),
                                     std::string(FABLEMARK_SOURCE_DIR) + "/tests/export/page_driver.py", page,
                                     std::to_string(width), std::to_string(height)};
    if (!mode.empty()) command.push_back(mode);
    return testing::runProgram(command, out);
}

PageFrames pageFrames(const std::string& page, int width, int height, std::string* out) {
    PageFrames frames;
    if (drivePage(page, out, "", width, height) != 0) return frames;
    std::istringstream lines(*out);
    frames.first = readFrame(lines);
    frames.second = readFrame(lines);
    std::string label;
    std::getline(lines >> std::ws, label, ':');
    if (label == "frames at rest") lines >> frames.framesAtRest;
    return frames;
}

// How far two frames are apart outside the rectangle left out: the largest channel difference of all but the worst
// 0.5% of the pixels.
int frameDistance(const Frame& a, const Frame& b, int skipX0 = 0, int skipY0 = 0, int skipX1 = 0, int skipY1 = 0) {
    if (a.width != b.width || a.height != b.height || a.rgba.size() != b.rgba.size() || a.rgba.empty()) return 256;
    std::vector<int> differences;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            if (x >= skipX0 && x < skipX1 && y >= skipY0 && y < skipY1) continue;
            int d = 0;
            for (int c = 0; c < 3; ++c) {
                const size_t i = (size_t(y) * size_t(a.width) + size_t(x)) * 4 + size_t(c);
                d = std::max(d, std::abs(int(a.rgba[i]) - int(b.rgba[i])));
            }
            differences.push_back(d);
        }
    std::sort(differences.begin(), differences.end());
    return differences[differences.size() * 995 / 1000];
}

TEST(WebViewerPage, ThePageShowsScreenOneAndATapPlaysTheTransitionAsThePreviewDoesAndRestsWhenStill) {
    if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "chromium is not installed";
    const std::string folder = files::createUniqueTemporaryDirectory();
    const auto prototype = twoScreenPrototype();
    FMDocument document;
    document.setPrototype(prototype);
    const std::string page = folder + "/page.html";
    ASSERT_NO_FATAL_FAILURE(writePage(document, folder, page));

    std::string out;
    const auto [first, second, framesAtRest] = pageFrames(page, 300, 200, &out);
    ASSERT_FALSE(first.rgba.empty()) << out;
    // At rest the page asks for no frame, and the screen keeps showing the last one (both frames are read from the
    // screen while the page rests).
    EXPECT_EQ(framesAtRest, 0) << out;
    const auto [previewFirst, previewSecond] = previewFrames(prototype, 300, 200);
    // FABLEMARK_GOLDEN_OUT=<folder> writes the four frames as PNGs, to look at.
    if (const char* folder = std::getenv("FABLEMARK_GOLDEN_OUT")) {
        const std::pair<const char*, const Frame*> named[] = {
            {"page-1", &first}, {"page-2", &second}, {"preview-1", &previewFirst}, {"preview-2", &previewSecond}};
        for (const auto& [name, frame] : named) {
            if (frame->rgba.empty()) continue;
            Bitmap bitmap = Bitmap::make(frame->width, frame->height);
            for (int y = 0; y < frame->height; ++y)
                for (int x = 0; x < frame->width; ++x)
                    std::memcpy(bitmap.pixel(x, y), &frame->rgba[(size_t(y) * size_t(frame->width) + size_t(x)) * 4],
                                4);
            if (auto png = encodePNG(bitmap)) testing::writeFileBytes(std::string(folder) + "/" + name + ".png", *png);
        }
    }
    // The text's glyphs are rasterised by the page itself: its box is compared apart.
    EXPECT_LE(frameDistance(first, previewFirst, 10, 5, 110, 35), 8);
    EXPECT_LE(frameDistance(second, previewSecond), 8);
    // The page drew the text: dark pixels inside its box on the red screen.
    int dark = 0;
    for (int y = 5; y < 35; ++y)
        for (int x = 10; x < 110; ++x) dark += first.rgba[(size_t(y) * 300 + size_t(x)) * 4] < 100;
    EXPECT_GT(dark, 30);
    files::removeItem(folder);
}

// The page's own input path (the browser's mouse and wheel events) on a clock the driver moves (page_driver.py
// --gestures): a horizontal pager dragged a third of a page, held still 1 s and released settles on a page, and one
// wheel turn after 3 s without input moves it to the next page, as on a clock that never rests; a flick of two fifths
// of a page back towards the previous one, made while the page is busy (the events handed to it together once it is
// free, each with its own time), settles on the previous page.
TEST(WebViewerPage, APagerHeldAndReleasedSettlesOnAPageAWheelTurnAfterARestPagesAndAFlickWhileBusyPages) {
    if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "chromium is not installed";
    const std::string folder = files::createUniqueTemporaryDirectory();
    auto prototype = std::make_shared<FMPrototype>();
    auto screen = std::make_shared<FMScreen>("Pager", CGSize{300, 200});
    auto pager = testing::makeLayer("Pager", {150, 100}, {300, 200});
    pager->setHorizontalBehavior(2);
    pager->setMasksToBounds(true);
    const FMColor pages[] = {makeFMColor(255, 0, 0, 255), makeFMColor(0, 255, 0, 255), makeFMColor(0, 0, 255, 255)};
    for (int i = 0; i < 3; ++i) {
        auto page = testing::makeLayer("Page", {150.0 + 300 * i, 100}, {300, 200});
        page->setBackgroundColor(pages[i]);
        pager->addSublayer(page);
    }
    screen->addSublayer(pager);
    prototype->addScreen(screen);
    FMDocument document;
    document.setPrototype(prototype);
    const std::string page = folder + "/pager.html";
    ASSERT_NO_FATAL_FAILURE(writePage(document, folder, page));

    std::string out;
    ASSERT_EQ(drivePage(page, &out, "--gestures"), 0) << out;
    // The page the frame shows across its whole width (its colour on the left and on the right), -1 for none.
    auto pageShown = [](const Frame& f) {
        int shown[2] = {-1, -1};
        for (int side = 0; side < 2; ++side) {
            const size_t at = (size_t(f.height / 2) * size_t(f.width) + size_t(side ? f.width - 3 : 2)) * 4;
            if (at + 2 >= f.rgba.size()) return -1;
            for (int c = 0; c < 3; ++c)
                if (f.rgba[at + size_t(c)] > 200 && f.rgba[at + size_t((c + 1) % 3)] < 60 &&
                    f.rgba[at + size_t((c + 2) % 3)] < 60)
                    shown[side] = c;
        }
        return shown[0] == shown[1] ? shown[0] : -1;
    };
    std::istringstream lines(out);
    std::string label;
    lines >> label;
    ASSERT_EQ(label, "hold") << out.substr(0, 200);
    const int held = pageShown(readFrame(lines));
    lines >> label;
    ASSERT_EQ(label, "wheel") << out.substr(0, 200);
    const int wheeled = pageShown(readFrame(lines));
    EXPECT_GE(held, 0) << "the pager stands between two pages after the hold";
    EXPECT_LT(held, 2);
    EXPECT_EQ(wheeled, held + 1) << "the wheel turn after the rest moved to the next page";
    lines >> label;
    ASSERT_EQ(label, "busy") << out.substr(0, 200);
    EXPECT_EQ(pageShown(readFrame(lines)), wheeled - 1) << "the flick made while the page was busy";
    files::removeItem(folder);
}

// Without WebGL 2 the page says so, on the screen rather than below the black canvas.
TEST(WebViewerPage, ABrowserWithoutWebGL2IsToldSoOnThePage) {
    if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "chromium is not installed";
    const std::string folder = files::createUniqueTemporaryDirectory();
    FMDocument document;
    document.setPrototype(twoScreenPrototype());
    const std::string page = folder + "/page.html";
    ASSERT_NO_FATAL_FAILURE(writePage(document, folder, page));
    std::string out;
    ASSERT_EQ(drivePage(page, &out, "--no-webgl2"), 0) << out;
    EXPECT_NE(out.find("This browser cannot show the prototype: it has no WebGL 2.\nvisible"), std::string::npos)
        << out;
    files::removeItem(folder);
}

// A white screen of the size given holding one text layer in black, as large as `box`, in its middle.
FMPrototypePtr oneTextPrototype(CGSize size, const std::string& text, const std::string& family, double fontSize,
                                CGSize box) {
    auto prototype = std::make_shared<FMPrototype>();
    auto screen = std::make_shared<FMScreen>("Screen", size);
    screen->setBackgroundColor(makeFMColor(255, 255, 255, 255));
    auto label = FMLayer::textLayer();
    label->setText(text);
    label->setFontFamily(family);
    label->setFontSize(fontSize);
    label->setPosition({size.width / 2, size.height / 2});
    label->setSize(box);
    label->setBackgroundColor(makeFMColor(0, 0, 0, 255));
    screen->addSublayer(label);
    prototype->setScreens({screen});
    return prototype;
}

// The first frame of the prototype's page, played in a window the size of its first screen, and the preview's (the
// driver's output in `out`).
void firstFrames(const FMPrototypePtr& prototype, Frame* pageFrame, Frame* preview, std::string* out) {
    const std::string folder = files::createUniqueTemporaryDirectory();
    FMDocument document;
    document.setPrototype(prototype);
    const std::string page = folder + "/page.html";
    ASSERT_NO_FATAL_FAILURE(writePage(document, folder, page));
    const CGSize size = prototype->screens()[0]->size();
    *pageFrame = pageFrames(page, int(size.width), int(size.height), out).first;
    files::removeItem(folder);
    ASSERT_FALSE(pageFrame->rgba.empty()) << *out;
    *preview = previewFrames(prototype, int(size.width), int(size.height)).first;
}

// A line holding an emoji stands lower than one set in the main font alone (the emoji's font reaches higher): the
// page puts both lines of "Hi 😀" / "Ho" on the baselines the preview gives them.
TEST(WebViewerPage, LinesWithAnEmojiSitOnThePreviewsBaselines) {
    if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "chromium is not installed";
    const auto prototype = oneTextPrototype({300, 200}, "Hi \U0001F600\nHo", "Helvetica", 40, {280, 180});
    std::string out;
    Frame pageFrame, preview;
    ASSERT_NO_FATAL_FAILURE(firstFrames(prototype, &pageFrame, &preview, &out));
    // The rows where each line's "H" ends (its foot is the baseline): columns of the H only, runs of inked rows.
    auto feet = [](const Frame& frame) {
        std::vector<int> bottoms;
        bool inked = false;
        for (int y = 0; y < frame.height; ++y) {
            bool row = false;
            for (int x = 14; x < 36; ++x)
                row = row || frame.rgba[(size_t(y) * size_t(frame.width) + size_t(x)) * 4] < 128;
            if (inked && !row) bottoms.push_back(y - 1);
            inked = row;
        }
        return bottoms;
    };
    const std::vector<int> expected = feet(preview), drawn = feet(pageFrame);
    ASSERT_EQ(expected.size(), 2u);
    ASSERT_EQ(drawn.size(), 2u) << out;
    EXPECT_NEAR(drawn[0], expected[0], 1) << "the line with the emoji";
    EXPECT_NEAR(drawn[1], expected[1], 1) << "the line after it";
}

// A glyph whose image would be larger than the page's glyph atlas takes (1,024 pixels across): a "W" about 3 em wide
// (a face made for the test) at 360 points, 1,100 pixels across, is drawn from a smaller image, enlarged, where the
// preview draws it.
TEST(WebViewerPage, AGlyphLargerThanAnAtlasImageIsDrawnWhereThePreviewDrawsIt) {
    if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "chromium is not installed";
    ASSERT_TRUE(testing::wideGlyphFaceInstalled());
    const auto prototype = oneTextPrototype({1200, 460}, "W", testing::kWideGlyphFamily, 360, {1180, 440});
    std::string out;
    Frame pageFrame, preview;
    ASSERT_NO_FATAL_FAILURE(firstFrames(prototype, &pageFrame, &preview, &out));
    // The first and last rows and columns with ink (darker than half).
    const auto ink = [](const Frame& frame) {
        std::array<int, 4> box{frame.width, frame.height, -1, -1};
        for (int y = 0; y < frame.height; ++y)
            for (int x = 0; x < frame.width; ++x)
                if (frame.rgba[(size_t(y) * size_t(frame.width) + size_t(x)) * 4] < 128)
                    box = {std::min(box[0], x), std::min(box[1], y), std::max(box[2], x), std::max(box[3], y)};
        return box;
    };
    const std::array<int, 4> expected = ink(preview), drawn = ink(pageFrame);
    ASSERT_GT(expected[2] - expected[0], 1024) << "wider than an image of the page's atlas";
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(drawn[i], expected[i], 3) << "side " << i << "\n" << out;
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
    // The user presses Cancel while the viewer binary is being written.
    void cancelDuringTheBinary() {
        ViewerExportResources r = saved;
        r.binaryOptions.checkpoint = [](ExportCheckpoint point) {
            if (point != ExportCheckpoint::AfterLayerEaseTable) return;
            mainQueue().sync([] {
                for (auto* panel : panels())
                    if (panel->isVisible()) QTest::mouseClick(panel->cancelButton(), Qt::LeftButton);
            });
        };
        setViewerExportResources(r);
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
        ASSERT_FALSE(revealed.empty());
        EXPECT_EQ(revealed.back(), page) << "shown selected in the file viewer";
        // The template, then the document: decode what the page embeds and compare with a fresh export.
        const std::string text = readText(page);
        const std::string templ = readText(saved.pageTemplate);
        ASSERT_TRUE(text.starts_with(templ));
        const std::string head = "WA.embeded_document='", tail = "';</script></body></html>";
        ASSERT_TRUE(text.ends_with(tail));
        const std::string encoded = text.substr(templ.size() + head.size(),
                                                text.size() - templ.size() - head.size() - tail.size());
        const std::string reference = folder + "/reference.fmv";
        ASSERT_TRUE(exportBinaryV2(*document, reference, nullptr, {}));
        EXPECT_EQ(encoded, encode(testing::readFileBytes(reference)));
        files::removeItem(reference);
    }
    EXPECT_EQ(settledLeftoverFiles(), std::vector<std::string>{});
    EXPECT_TRUE(alerts->alerts.empty());
}

// A never-saved document goes to the desktop folder under its display name; where the user has none it is made, and
// where it cannot be the page goes home.
TEST_F(WebViewerExportTest, AnUnsavedDocumentExportsToTheDesktopUnderItsDisplayName) {
    struct Case {
        const char* name;
        void (*prepare)(const std::string& desktop);
        bool onDesktop;
    };
    const Case cases[] = {
        {"a desktop folder", [](const std::string&) {}, true},
        {"no desktop folder", [](const std::string& desktop) { files::removeItem(desktop); }, true},
        {"a file in its place",
         [](const std::string& desktop) {
             files::removeItem(desktop);
             ASSERT_TRUE(files::writeFile(desktop, std::string_view("not a folder"), false));
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        files::removeItem(desktop);
        files::removeItem(home + "/Untitled.html");
        std::filesystem::create_directories(desktop);
        c.prepare(desktop);
        auto document = makeDocument();
        const std::string folder = c.onDesktop ? desktop : home;
        EXPECT_EQ(exportDirectoryPath(*document), folder);
        EXPECT_EQ(exportPage(document), "");
        EXPECT_TRUE(files::fileExists(folder + "/Untitled.html"));
        EXPECT_EQ(revealed.back(), folder + "/Untitled.html");
    }
    EXPECT_TRUE(alerts->alerts.empty());
}

TEST_F(WebViewerExportTest, CancellingDuringTheBinaryLeavesNothing) {
    cancelDuringTheBinary();
    auto document = makeDocument();
    EXPECT_EQ(exportPage(document), "");
    EXPECT_EQ(settledLeftoverFiles(), std::vector<std::string>{});
    EXPECT_FALSE(files::fileExists(desktop + "/Untitled.html"));
    EXPECT_TRUE(revealed.empty());
}

TEST_F(WebViewerExportTest, AFailedBinaryOrAFailedMoveIsShownAndNothingIsRevealed) {
    auto document = makeDocument();
    // The binary cannot be written: the format's string table is made too small for the document.
    ViewerExportResources r = saved;
    r.binaryOptions.limits.maxStringIndex = 0;
    setViewerExportResources(r);
    EXPECT_NE(exportPage(document).find("could not be exported"), std::string::npos);
    EXPECT_TRUE(revealed.empty());
    for (auto* panel : panels()) panel->close();

    // The page cannot be saved: the document's folder has gone. The message names it and the cause, once.
    setViewerExportResources(saved);
    const std::string folder = home + "/gone";
    std::filesystem::create_directories(folder);
    auto orphan = makeDocument({375, 667}, folder, "Gone.fmd");
    files::removeItem(folder);
    const std::string text = exportPage(orphan);
    EXPECT_EQ(text, "The web page could not be saved in " + folder + ": No such file or directory");
    EXPECT_TRUE(revealed.empty());
    EXPECT_EQ(settledLeftoverFiles(), std::vector<std::string>{});
}

// A process may write files only up to its file-size limit (`ulimit -f`); the program ignores SIGXFSZ, so a write
// past it fails with EFBIG. Whichever of the export's files meets the limit, the user is told so, and nothing is left.
TEST_F(WebViewerExportTest, AWritePastTheFileSizeLimitIsToldWithItsReason) {
    files::failWritesPastTheFileSizeLimit();
    // Noise does not compress: the viewer binary is larger than the page template, the page larger still.
    const std::string folder = home + "/docs";
    std::filesystem::create_directories(folder);
    auto document = makeDocument({600, 600}, folder, "Noise.fmd");
    Bitmap bitmap = Bitmap::make(1000, 1000);
    std::mt19937 random(5);
    for (int y = 0; y < bitmap.height; ++y)
        for (int x = 0; x < bitmap.width; ++x) {
            uint8_t* px = bitmap.pixel(x, y);
            px[0] = uint8_t(random()), px[1] = uint8_t(random()), px[2] = uint8_t(random()), px[3] = 255;
        }
    auto picture = FMLayer::layerWithImage(FMImage::imageWithCGImage(makeImage(std::move(bitmap)), 1));
    picture->setPosition({300, 300});
    picture->setSize({600, 600});
    document->prototype()->entryScreen()->addSublayer(picture);
    const uint64_t pageTemplate = std::filesystem::file_size(saved.pageTemplate);
    const std::string reference = home + "/reference.fmv";
    ASSERT_TRUE(exportBinaryV2(*document, reference, nullptr, {}));
    const uint64_t binary = std::filesystem::file_size(reference);
    files::removeItem(reference);
    ASSERT_GT(binary, pageTemplate + (1 << 20));
    const uint64_t page = pageTemplate + binary / 3 * 4;  // at least

    const std::string reason = "The file is larger than this process's file-size limit (ulimit -f).";
    const struct {
        const char* file;
        uint64_t limit;
        std::string told;  // the panel's text; empty: an alert's
        bool logsFailure;  // the page's failure: "Couldn't export web viewer"
    } cases[] = {
        {"the page's copy of the template", pageTemplate / 2, "", true},
        {"the viewer binary", (pageTemplate + binary) / 2,
         "The document could not be exported: The viewer file could not be written. " + reason, false},
        {"the page", binary + (page - binary) / 2, "The web page could not be written. " + reason, true},
    };
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_LE(c.limit, before.rlim_max);
        rlimit limited = before;
        limited.rlim_cur = c.limit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        const size_t alertsBefore = alerts->alerts.size();
        ::testing::internal::CaptureStderr();
        const std::string text = exportPage(document);
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
        if (c.logsFailure) {  // the failure's line as it stands, and the cause on a line of its own
            EXPECT_NE(("\n" + log).find("\nCouldn't export web viewer\n"), std::string::npos) << log;
            EXPECT_NE(("\n" + log).find("\nCause: " + reason + "\n"), std::string::npos) << log;
        }
        if (c.told.empty()) {
            EXPECT_EQ(text, "");
            ASSERT_EQ(alerts->alerts.size(), alertsBefore + 1);
            EXPECT_EQ(alerts->alerts.back().messageText, "Problem Exporting");
            EXPECT_EQ(alerts->alerts.back().informativeText, "The web page could not be written. " + reason);
        } else {
            EXPECT_EQ(text, c.told);
            EXPECT_EQ(alerts->alerts.size(), alertsBefore);
        }
        for (auto* panel : panels()) panel->close();
        EXPECT_TRUE(revealed.empty());
        EXPECT_FALSE(files::fileExists(folder + "/Noise.html"));
        EXPECT_EQ(settledLeftoverFiles(), std::vector<std::string>{});
    }
    // Within the limit the page is written.
    EXPECT_EQ(exportPage(document), "");
    EXPECT_TRUE(files::fileExists(folder + "/Noise.html"));
}

TEST_F(WebViewerExportTest, MissingTemplatesAreReportedAndNothingIsWritten) {
    ViewerExportResources r = saved;
    r.pageTemplate = home + "/missing.html";
    r.viewerArchive = home + "/missing.boop";
    setViewerExportResources(r);
    auto document = makeDocument();
    exportWebViewerFromWindow(document, window.get());
    exportMacApp(document, window.get());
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
    // Runs the viewer application export and waits until it ends: revealed, or an alert shown, or (cancelled) the
    // panel gone without either.
    void exportApp(const std::shared_ptr<FMDocument>& document) {
        const size_t before = revealed.size() + alerts->alerts.size();
        exportMacApp(document, window.get());
        waitUntil([&] {
            return revealed.size() + alerts->alerts.size() > before ||
                   (noPanelShown() && leftoverTemporaryFiles().empty());
        });
        RunLoop::runUntilIdle();
    }
    // twoScreenPrototype() in a document saved in the folder.
    static std::shared_ptr<FMDocument> makeTwoScreenDocument(const std::string& folder, const std::string& fileName) {
        std::filesystem::create_directories(folder);
        auto document = std::make_shared<FMDocument>();
        auto prototype = twoScreenPrototype();
        document->setPrototype(prototype);
        Error error;
        EXPECT_TRUE(document->writeToURL(folder + "/" + fileName, "", &error)) << error.message();
        document->setFileURL(URL::fileURLWithPath(folder + "/" + fileName));
        return document;
    }
};

// The folder is named after the document, dots and all. Its desktop entry, valid for desktop-file-validate,
// starts the program beside it whatever characters its path holds: where it was exported with gio (which passes
// no %k), and after the folder is moved as a file manager starts it (GLib's launch from the file, %k passed).
TEST_F(ViewerAppExportTest, TheScrambledArchiveIsUnpackedWithTheViewerDocumentAndALauncherInside) {
    ViewerExportResources r = saved;
    r.viewerArchive = scrambledTestArchive();
    setViewerExportResources(r);
    const std::string folder = home + "/docs $HOME \"quoted\" `x` 100% back\\slash";
    std::filesystem::create_directories(folder);
    auto document = makeDocument({320, 480}, folder, "v1.2 proto.fmd");
    exportApp(document);
    exportApp(document);
    EXPECT_TRUE(alerts->alerts.empty());
    EXPECT_EQ(revealed, (std::vector<std::string>{folder + "/v1.2 proto", folder + "/v1.2 proto 2"}));
    const std::string moved = home + "/moved elsewhere";
    ASSERT_EQ(::rename((folder + "/v1.2 proto 2").c_str(), moved.c_str()), 0);
    const std::string fileManager = std::string(FABLEMARK_SOURCE_DIR) + "/tests/support/launch_desktop_entry.py";
    for (const std::string& app : {folder + "/v1.2 proto", moved}) {
        SCOPED_TRACE(app);
        EXPECT_EQ(readText(app + "/Resources/marker.txt"), "test viewer");
        const auto bytes = testing::readFileBytes(app + "/Resources/v1.2 proto.fablemark");
        ViewerDocument copy;
        std::string reason;
        ASSERT_TRUE(readViewerBinary(bytes.data(), bytes.size(), &copy, &reason)) << reason;
        EXPECT_EQ(copy.entryScreen->width, 320);
        const std::string launcher = app + "/v1.2 proto.desktop";
        std::string out;
        EXPECT_EQ(testing::runProgram({"desktop-file-validate", launcher}, &out), 0) << out;
        const std::vector<std::string> launch = app == moved ? std::vector<std::string>{testing::systemPython(),
                                                                                        fileManager, launcher}
                                                             : std::vector<std::string>{"gio", "launch", launcher};
        EXPECT_EQ(testing::runProgram(launch, &out), 0) << out;
        waitUntil([&] { return files::fileExists(app + "/ran.txt"); });
        EXPECT_EQ(readText(app + "/ran.txt"), "ran\n");
    }
    EXPECT_EQ(settledLeftoverFiles(), std::vector<std::string>{});
}

TEST_F(ViewerAppExportTest, CancellingDuringTheBinaryLeavesNothing) {
    cancelDuringTheBinary();
    auto document = makeDocument();
    exportApp(document);
    EXPECT_TRUE(std::filesystem::is_empty(desktop));
    EXPECT_TRUE(revealed.empty());
    EXPECT_TRUE(alerts->alerts.empty());
}

TEST_F(ViewerAppExportTest, TheBuiltTemplateUnpacksAndAMissingUnzipIsReported) {
    auto document = makeDocument();
    exportApp(document);  // the template made at build time
    EXPECT_TRUE(alerts->alerts.empty());
    EXPECT_EQ(::access((desktop + "/Untitled/fablemark-viewer").c_str(), X_OK), 0);
    EXPECT_TRUE(files::fileExists(desktop + "/Untitled/Resources/Untitled.fablemark"));
    EXPECT_TRUE(files::fileExists(desktop + "/Untitled/Untitled.desktop"));

    ViewerExportResources r = saved;
    r.unzipTool = home + "/no-such-unzip";
    setViewerExportResources(r);
    exportApp(document);
    ASSERT_EQ(alerts->alerts.size(), 1u);
    EXPECT_EQ(alerts->alerts[0].messageText, "Problem Exporting");
    EXPECT_EQ(alerts->alerts[0].informativeText, "Fablemark export requires unzip to be installed at /usr/bin");
    EXPECT_FALSE(files::fileExists(desktop + "/Untitled 2"));
    EXPECT_EQ(settledLeftoverFiles(), std::vector<std::string>{});
}

// Where no file manager answers that it shows the export (none on D-Bus here; the opener opens the folder, or
// fails, or is still trying), a notice says where the page and the viewer went, at once.
TEST_F(ViewerAppExportTest, WithoutAFileManagerANoticeSaysWhereThePageAndTheViewerWent) {
    setFileViewerForTesting({});
    auto document = makeDocument();
    EXPECT_EQ(exportPage(document), "");
    exportApp(document);
    std::vector<std::pair<std::string, std::string>> told;
    for (const Alert& alert : alerts->alerts) told.emplace_back(alert.messageText, alert.informativeText);
    EXPECT_EQ(told, (std::vector<std::pair<std::string, std::string>>{
                        {"Web Page Exported", "It was saved in " + desktop + "/Untitled.html"},
                        {"Viewer Exported", "It was saved in " + desktop + "/Untitled"}}));
    EXPECT_EQ(opened, (std::vector<std::string>{URL::fileURLWithPath(desktop), URL::fileURLWithPath(desktop)}))
        << "the folder is opened all the same";
}

// The exported application on a real X server: it opens showing screen 1, and a tap (real X input) plays the
// transition to screen 2. viewer_app_x11.py drives it and reads the screen's pixels.
TEST_F(ViewerAppExportTest, TheExportedViewerShowsTheFirstScreenAndPlaysATapOnARealDisplay) {
    for (const char* tool : {"Xvfb", "xdotool", "import"})
        if (std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) != 0)
            GTEST_SKIP() << tool << " is not installed";
    auto document = makeTwoScreenDocument(home + "/docs", "Tap.fmd");
    exportApp(document);
    ASSERT_TRUE(alerts->alerts.empty());
    std::string out;
    const int status = testing::runProgram(
        {testing::systemPython(), std::string(FABLEMARK_SOURCE_DIR) + "/tests/support/xvfb_run.py", "-s",
         "-screen 0 640x480x24", testing::systemPython(),
         std::string(FABLEMARK_SOURCE_DIR) + "/tests/export/viewer_app_x11.py", home + "/docs/Tap"},
        &out);
    EXPECT_EQ(status, 0) << out;
}

}  // namespace
}  // namespace fm
