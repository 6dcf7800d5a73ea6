// The layer clipboard over the editing tests' document: copy and paste with events re-attached (and never to a
// layer named by a foreign or stale id), artboards replacing a blank one, text and rich text (RTF written by a
// word processor, HTML), refused and malformed pastes. python3's plistlib reads and rewrites the bytes.
#include <QApplication>
#include <QClipboard>
#include <QDeadlineTimer>
#include <QFile>
#include <QMimeData>

#include "editing/LayerEditing.h"
#include "editing/edit_harness.h"
#include "model/ModelArchive.h"
#include "platform/foundation/KeyedArchive.h"
#include "platform/foundation/Text.h"
#include "platform/graphics/Png.h"
#include "platform/text/TextLayout.h"
#include "platform/ui/Alert.h"
#include "rasterizer/LayerRasterizer.h"
#include "shell/LayerClipboard.h"
#include "shell/RichText.h"
#include "sidebar/sidebar_test_support.h"
#include "support/layer_python.h"
#include "support/png_chunks.h"

using namespace fm;
using namespace fm::testing;

namespace {

std::unique_ptr<QMimeData> mimeWith(const char* type, const QByteArray& bytes) {
    auto data = std::make_unique<QMimeData>();
    data->setData(type, bytes);
    return data;
}

QByteArray qbytes(const std::vector<uint8_t>& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

class LayerClipboardTest : public EditTest {
protected:
    void SetUp() override {
        app();
        EditTest::SetUp();
        alerts = std::make_shared<AlertTitleRecorder>();
        previous = setAlertPresenter(alerts);
    }
    void TearDown() override {
        setAlertPresenter(previous);
        EditTest::TearDown();
    }

    // Copies the layers through the application's clipboard and answers what it holds.
    QByteArray copied(const FMLayerList& layers) {
        EXPECT_TRUE(copyRaw(*editor, layers));
        endTurn();
        return QGuiApplication::clipboard()->mimeData()->data(FMLayerPBoardType);
    }
    // Pastes `data` as the program pastes its own clipboard: put on the application's clipboard, read by the one
    // paste reader (a picture checked on its thread), then pasted.
    PasteOutcome pasteClipboard(const QMimeData& data) {
        auto* copy = new QMimeData;
        for (const QString& format : data.formats()) copy->setData(format, data.data(format));
        QGuiApplication::clipboard()->setMimeData(copy);
        std::optional<ClipboardContent> read;
        readClipboardForPaste(layerPasteKinds(), nullptr,
                              [&read](ClipboardContent content) { read = std::move(content); });
        QDeadlineTimer deadline(60000);
        while (!read && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
        EXPECT_TRUE(read.has_value()) << "the clipboard was not read";
        if (!read) return {};
        PasteOutcome outcome = paste(*editor, std::move(read->items));
        endTurn();
        return outcome;
    }
    PasteOutcome pasteBytes(const QByteArray& bytes) { return pasteClipboard(*mimeWith(FMLayerPBoardType, bytes)); }
    static FMScreenPtr pastedScreen(const PasteOutcome& outcome) {
        for (const auto& layer : outcome.layers)
            if (auto screen = std::dynamic_pointer_cast<FMScreen>(layer)) return screen;
        return nullptr;
    }

    std::shared_ptr<AlertTitleRecorder> alerts;
    std::shared_ptr<AlertPresenter> previous;
};

TEST_F(LayerClipboardTest, TheArchiveIsAKeyedArchiveOfTheFiveEntries) {
    const QByteArray bytes = copied({d.slider, d.badge, d.button});
    auto result = runLayerPython(R"PY(
from layer_keyed_archive import Reader, read_input
r = Reader(read_input('clip'))
root = r.dictionary(r.plist['$top']['root'])
assert sorted(root) == ['artboardPositions', 'event_pointers', 'events', 'layers', 'masters'], sorted(root)
layers = r.array(root['layers'])
print([r.resolve(l['name']) for l in layers])
assert [r.classname(e) for e in r.array(root['events'])] == ['FMEvent', 'FMEvent', 'FMEvent']
pointers = r.array(root['event_pointers'])
assert all(isinstance(p, int) and p != 0 for p in pointers), pointers
assert len(set(pointers)) == 3
assert [r.classname(m) for m in r.array(root['masters'])] == ['FMPrototype']
points = [r.resolve(p['NS.pointval']) for p in r.array(root['artboardPositions'])]
print(points)
)PY",
                                 {{"clip", std::vector<uint8_t>(bytes.begin(), bytes.end())}});
    ASSERT_EQ(result.status, 0) << result.output;
    // Depth order: Badge (inside Header) first, then Slider and Button as they lie on Home.
    EXPECT_NE(result.output.find("['Badge', 'Slider', 'Button']"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("'{340, 40}'"), std::string::npos) << result.output;
}

TEST_F(LayerClipboardTest, PastedEventsFindTheirDestinations) {
    // A tap to another screen keeps its screen.
    editor->setSelection({});
    editor->setCurrentScreen(d.home);
    auto outcome = pasteBytes(copied({d.badge}));
    ASSERT_EQ(outcome.result, AddResult::Added);
    ASSERT_EQ(outcome.events.size(), 1u);
    ASSERT_EQ(outcome.layers.size(), 1u);
    EXPECT_EQ(outcome.events[0]->source(), outcome.layers[0]);
    EXPECT_EQ(outcome.events[0]->destination(), d.detail);
    EXPECT_EQ(outcome.events[0]->prototype(), d.root);

    // A layer copied with the screen it leads to leads to the pasted copy of that screen.
    const QByteArray both = copied({d.back, d.home});
    outcome = pasteBytes(both);
    auto pastedHome = pastedScreen(outcome);
    ASSERT_TRUE(pastedHome);
    ASSERT_NE(pastedHome, d.home);
    // Back's tap, and the four events inside Home (the badge pasted above included).
    ASSERT_EQ(outcome.events.size(), 5u);
    for (const auto& event : outcome.events) {
        EXPECT_NE(event->destination(), d.home);    // copied along: the copy is the destination
        EXPECT_NE(event->destination(), d.button);  // so is the instance inside it
        if (event->source()->screen() != pastedHome) EXPECT_EQ(event->destination(), pastedHome);
    }

    // A message into an instance on the same artboard finds that instance; on another artboard it is dropped.
    const QByteArray slider = copied({d.slider});
    editor->setSelection({d.knob});
    outcome = pasteBytes(slider);
    ASSERT_EQ(outcome.events.size(), 1u);
    EXPECT_EQ(outcome.events[0]->destination(), d.button);
    EXPECT_EQ(outcome.events[0]->sentMessage(), "toggle");
    editor->setSelection({d.row});
    outcome = pasteBytes(slider);
    ASSERT_EQ(outcome.layers.size(), 1u);
    EXPECT_EQ(outcome.layers[0]->screen(), d.detail);
    EXPECT_TRUE(outcome.events.empty());
}

TEST_F(LayerClipboardTest, ForeignAndStaleIdsRePointNothing) {
    editor->setSelection({d.back});
    const QByteArray bytes = copied({d.slider});
    // What another process would write: the destination's address, and a number that is no id of ours.
    const auto address = static_cast<long long>(reinterpret_cast<uintptr_t>(d.button.get()));
    for (long long foreign : {address, 12345LL}) {
        auto rewritten = runLayerPython(R"PY(
import plistlib
from layer_keyed_archive import read_input, write_output
p = plistlib.loads(read_input('clip'))
objects = p['$objects']
root = objects[p['$top']['root'].data]
keys = [objects[k.data] for k in root['NS.keys']]
pointers = objects[root['NS.objects'][keys.index('event_pointers')].data]
for i, ref in enumerate(pointers['NS.objects']):
    objects.append(int(read_input('value').decode()))
    pointers['NS.objects'][i] = plistlib.UID(len(objects) - 1)
write_output('clip', plistlib.dumps(p, fmt=plistlib.FMT_BINARY))
)PY",
                                        {{"clip", std::vector<uint8_t>(bytes.begin(), bytes.end())},
                                         {"value", [&] {
                                              const std::string text = std::to_string(foreign);
                                              return std::vector<uint8_t>(text.begin(), text.end());
                                          }()}});
        ASSERT_EQ(rewritten.status, 0) << rewritten.output;
        editor->setSelection({d.knob});
        const auto outcome = pasteBytes(qbytes(rewritten.files.at("clip")));
        EXPECT_EQ(outcome.layers.size(), 1u);
        EXPECT_TRUE(outcome.events.empty()) << foreign;
    }

    // An id of a layer that is gone names nothing, even when a new layer takes its place in memory.
    auto gone = makeLayer("Gone");
    const uint64_t id = weakReferenceIdForLayer(gone);
    EXPECT_EQ(layerForWeakReferenceId(id), gone);
    EXPECT_EQ(weakReferenceIdForLayer(gone), id);
    gone.reset();
    EXPECT_EQ(layerForWeakReferenceId(id), nullptr);
    EXPECT_EQ(layerForWeakReferenceId(0), nullptr);
}

TEST_F(LayerClipboardTest, ArtboardsReplaceTheBlankArtboardOfANewDocument) {
    const QByteArray detail = copied({d.detail});
    for (bool blank : {true, false}) {
        EditDocument fresh;
        auto root = fresh.root = std::make_shared<FMPrototype>();
        auto only = std::make_shared<FMScreen>("Artboard 1", CGSize{300, 300});
        if (!blank) only->addSublayer(makeLayer("Kept"));
        root->addScreen(only);
        open(std::move(fresh));
        const auto outcome = pasteBytes(detail);
        ASSERT_EQ(outcome.result, AddResult::Added);
        const auto screens = root->screens();
        ASSERT_EQ(screens.size(), blank ? 1u : 2u) << blank;
        EXPECT_EQ(screens.back()->name(), "Detail");
        // Screens share one size: the pasted one's only in a document that was blank.
        for (const auto& screen : screens)
            EXPECT_EQ(screen->size(), blank ? (CGSize{375, 667}) : (CGSize{300, 300})) << blank;
        undo->undo();
        EXPECT_EQ(root->screens(), FMScreenList{only});
        EXPECT_EQ(only->size(), (CGSize{300, 300}));
    }
}

TEST_F(LayerClipboardTest, TextBecomesATextLayer) {
    QMimeData plain;
    plain.setText("Hello there");
    editor->setSelection({d.knob});
    auto outcome = pasteClipboard(plain);
    ASSERT_EQ(outcome.layers.size(), 1u);
    const FMLayerPtr& text = outcome.layers[0];
    EXPECT_EQ(text->text(), "Hello there");
    EXPECT_EQ(text->size(), (CGSize{200, 100}));
    EXPECT_EQ(text->superPicture(), d.home);

    // Rich text keeps the first character's colour, font, size and alignment.
    QFile libreOffice(FABLEMARK_SOURCE_DIR "/tests/shell/fixtures/libreoffice.rtf");
    ASSERT_TRUE(libreOffice.open(QIODevice::ReadOnly));
    struct Case {
        const char* name;
        const char* type;
        QByteArray bytes;
        std::string text, family;
        double size;
        FMColor color;
        int64_t alignment;  // the document's values: 0 left, 1 centre, 2 right
    } cases[] = {
        {"LibreOffice RTF", "text/rtf", libreOffice.readAll(), "Red title\nsecond line", "DejaVu Sans", 24,
         makeFMColor(255, 0, 0, 255), 1},
        {"HTML", "text/html",
         R"(<p style="text-align:right"><span style="color:#0000ff; font-family:'DejaVu Serif'; font-size:18pt">Blue</span> rest</p>)",
         "Blue rest", "DejaVu Serif", 18, makeFMColor(0, 0, 255, 255), 2},
    };
    for (const auto& c : cases) {
        auto data = mimeWith(c.type, c.bytes);
        outcome = pasteClipboard(*data);
        ASSERT_EQ(outcome.layers.size(), 1u) << c.name;
        const FMLayerPtr& layer = outcome.layers[0];
        EXPECT_EQ(layer->text(), c.text) << c.name;
        EXPECT_EQ(layer->fontFamily(), c.family) << c.name;
        EXPECT_EQ(layer->fontSize(), c.size) << c.name;
        EXPECT_EQ(layer->backgroundColor(), c.color) << c.name;
        EXPECT_EQ(layer->textAlignment(), c.alignment) << c.name;
        EXPECT_GT(layer->width(), c.size) << c.name;
        EXPECT_GT(layer->height(), c.size) << c.name;
    }
}

TEST_F(LayerClipboardTest, NothingSelectedMeansNothingCopiedOrCut) {
    QGuiApplication::clipboard()->setText("kept");
    auto before = snapshot();
    EXPECT_FALSE(copyRaw(*editor, {}));
    cutLayers(*editor, {});
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "kept");
    expectDocument(before, "cut with nothing selected");

    // Cut is copy then delete, as one undo step.
    cutLayers(*editor, {d.knob});
    endTurn();
    EXPECT_EQ(d.knob->superPicture(), nullptr);
    EXPECT_TRUE(QGuiApplication::clipboard()->mimeData()->hasFormat(FMLayerPBoardType));
    undo->undo();
    expectDocument(before, "undoing the cut");
}

TEST_F(LayerClipboardTest, MalformedOrRefusedPastesChangeNothing) {
    const auto before = snapshot();
    Value::Array notADictionary{Value("layers")};
    for (const QByteArray& bad :
         {QByteArray("not an archive"), QByteArray(), qbytes(KeyedArchiver::archivedData(Value(notADictionary)))}) {
        const auto outcome = pasteBytes(bad);
        EXPECT_TRUE(outcome.layers.empty());
    }
    expectDocument(before, "malformed pastes");

    // An instance of Toggle pasted into Toggle's own screen would make the component contain itself.
    const QByteArray button = copied({d.button});
    editor->pushComponent(d.button);
    BeepCounter beeps;
    const auto refused = pasteBytes(button);
    EXPECT_EQ(refused.result, AddResult::ComponentCycle);
    EXPECT_EQ(beeps.count, 1);
    EXPECT_EQ(alerts->titles, std::vector<std::string>{"Component Cannot be Pasted Inside Itself"});
    editor->popComponent();
    expectDocument(before, "a refused paste");
}

// The start of a JPEG: its frame header (width x height, 8 bits, 3 components) and, after it, `rest`.
QByteArray jpegHeaderOf(uint16_t width, uint16_t height, const QByteArray& rest = {}) {
    const char frame[] = {char(0xFF),
                          char(0xD8),
                          char(0xFF),
                          char(0xC0),
                          0,
                          17,
                          8,
                          char(height >> 8),
                          char(height),
                          char(width >> 8),
                          char(width),
                          3,
                          1,
                          0x22,
                          0,
                          2,
                          0x11,
                          1,
                          3,
                          0x11,
                          1};
    return QByteArray(frame, sizeof frame) + rest;
}

// A PNG whose header says width x height 8-bit grey pixels and whose image data holds its first row alone: a picture
// that does not decode.
QByteArray cutShortPNG(uint32_t width, uint32_t height) {
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    fm::testing::put32(header, width);
    fm::testing::put32(header, height);
    header.insert(header.end(), {8, 0, 0, 0, 0});
    fm::testing::pngChunk(png, "IHDR", header);
    const std::vector<uint8_t> row(width + 1, 0);
    std::vector<uint8_t> data(compressBound(uLong(row.size())));
    uLongf length = uLongf(data.size());
    compress(data.data(), &length, row.data(), uLong(row.size()));
    data.resize(length);
    fm::testing::pngChunk(png, "IDAT", data);
    fm::testing::pngChunk(png, "IEND", {});
    return QByteArray(reinterpret_cast<const char*>(png.data()), qsizetype(png.size()));
}

// Another program's picture that a document cannot take is refused with the reason, and nothing changes; the other
// representations of its item still paste.
TEST_F(LayerClipboardTest, APictureThatCannotBeTakenIsToldWhy) {
    const QByteArray garbage(4096, char(0x5A));
    const struct {
        const char* name;
        std::vector<std::pair<const char*, QByteArray>> offered;
        std::vector<std::string> told;
        size_t pasted;
    } cases[] = {
        {"a JPEG larger than a document takes, by its frame header",
         {{"image/jpeg", jpegHeaderOf(20000, 20000)}},
         {"The Picture Is Too Large"},
         0},
        {"a damaged JPEG", {{"image/jpeg", jpegHeaderOf(10, 10, garbage)}}, {"The picture could not be read"}, 0},
        {"bytes that are no picture", {{"image/png", garbage}}, {"The picture could not be read"}, 0},
        {"a damaged picture beside text",
         {{"image/jpeg", jpegHeaderOf(10, 10, garbage)}, {"text/plain", "Text"}},
         {},
         1},
        // A PNG is taken by its header only once it decodes: not a grey picture of the size it claims.
        {"a PNG that does not decode",
         {{"image/png", cutShortPNG(10000, 10000)}},
         {"The picture could not be read"},
         0},
        {"a PNG that does not decode beside text",
         {{"image/png", cutShortPNG(10000, 10000)}, {"text/plain", "Text"}},
         {},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = snapshot();
        alerts->titles.clear();
        QMimeData data;
        for (const auto& [type, bytes] : c.offered) data.setData(type, bytes);
        const auto outcome = pasteClipboard(data);
        EXPECT_EQ(alerts->titles, c.told);
        EXPECT_EQ(outcome.layers.size(), c.pasted);
        if (!c.pasted) expectDocument(before, c.name);
    }
}

// A picture whose data was more than a paste reads comes with no bytes, marked too large: it is refused with the size
// alert, and the text beside it pastes.
TEST_F(LayerClipboardTest, APictureLargerThanAPasteReadsIsRefusedAndTheTextBesideItPastes) {
    PasteboardItem item;
    item.setDataTooLarge("public.png");
    item.setData("text/plain", {'T', 'e', 'x', 't'});
    std::vector<PasteboardItem> items;
    items.push_back(std::move(item));
    alerts->titles.clear();
    const auto outcome = paste(*editor, std::move(items));
    endTurn();
    EXPECT_EQ(alerts->titles, std::vector<std::string>{"The Picture Is Too Large"});
    ASSERT_EQ(outcome.layers.size(), 1u);
    EXPECT_EQ(outcome.layers.front()->text(), std::optional<std::string>("Text"));
}

// Data over what a paste takes is refused in words that name it, its size and the limit: a picture by its bytes (not
// the pixels a document takes), text by its own cap; a kind that fits still pastes in the fall-back order.
TEST_F(LayerClipboardTest, WhatIsOverAPastesMostIsToldByItsSize) {
    const uint64_t text = [] {
        for (const auto& [kind, most] : layerPasteKinds().others)
            if (kind == "text/plain") return most;
        return uint64_t(0);
    }();
    struct TooLarge {
        std::string kind;
        uint64_t claimed;
        bool moreThanClaimed = false;  // given up where what came passed the most
    };
    const struct {
        const char* name;
        std::vector<TooLarge> tooLarge;
        std::vector<std::pair<std::string, std::string>> fitting;
        const char* title;
        std::string body;
        size_t pasted;
    } cases[] = {
        {"a 1000 x 1000 picture of 600 MB",
         {{"public.png", 600'000'000}},
         {},
         "The Picture Is Too Large",
         "The picture on the clipboard has 600 MB. Fablemark pastes pictures of at most " +
             byteCountString(int64_t(mostPastedMediaBytes())) + ".",
         0},
        {"text over its cap",
         {{"text/plain", text + 1000}},
         {},
         "The Text Is Too Large",
         "The text on the clipboard has " + byteCountString(int64_t(text + 1000)) +
             ". Fablemark pastes text of at most " + byteCountString(int64_t(text)) + ".",
         0},
        {"a picture stream cut where it passed the most",
         {{"public.png", 537'100'000, true}},
         {},
         "The Picture Is Too Large",
         "The picture on the clipboard has more than 537.1 MB. Fablemark pastes pictures of at most " +
             byteCountString(int64_t(mostPastedMediaBytes())) + ".",
         0},
        {"a text stream cut where it passed its cap",
         {{"text/plain", text + 4096, true}},
         {},
         "The Text Is Too Large",
         "The text on the clipboard has more than " + byteCountString(int64_t(text + 4096)) +
             ". Fablemark pastes text of at most " + byteCountString(int64_t(text)) + ".",
         0},
        {"text sent without end",
         {{"text/plain", 0}},
         {},
         "The Text Is Too Large",
         "The text on the clipboard has more than " + byteCountString(int64_t(text)) + ", the most Fablemark pastes.",
         0},
        {"plain text over its cap beside HTML that fits",
         {{"text/plain", text + 1}},
         {{"text/html", "<p>Fits</p>"}},
         nullptr,
         "",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        alerts->titles.clear();
        alerts->bodies.clear();
        const auto before = snapshot();
        PasteboardItem item;
        for (const auto& [kind, claimed, moreThanClaimed] : c.tooLarge)
            item.setDataTooLarge(kind, claimed, moreThanClaimed);
        for (const auto& [kind, bytes] : c.fitting)
            item.setData(kind, std::vector<uint8_t>(bytes.begin(), bytes.end()));
        std::vector<PasteboardItem> items;
        items.push_back(std::move(item));
        const auto outcome = paste(*editor, std::move(items));
        endTurn();
        EXPECT_EQ(outcome.layers.size(), c.pasted);
        if (c.title) {
            EXPECT_EQ(alerts->titles, std::vector<std::string>{c.title});
            EXPECT_EQ(alerts->bodies, std::vector<std::string>{c.body});
            expectDocument(before, c.name);
        } else {
            EXPECT_TRUE(alerts->titles.empty());
        }
    }
}

// A text longer than a text layer takes is refused, the alert naming its size and the limit, and nothing changes;
// of RTF, HTML and plain text the first that fits pastes; a text of exactly the limit pastes whole.
TEST_F(LayerClipboardTest, ATextLongerThanALayerTakesIsRefusedWithItsSizeAndTheLimit) {
    const size_t most = mostLaidOutTextBytes();
    const std::string atMost(most, 'a'), longer = std::string(most, 'a') + "b";
    const std::string longerHTML = "<p>" + longer + "</p>", longerRTF = "{\\rtf1 " + longer + "}";
    const struct {
        const char* name;
        std::vector<std::pair<const char*, std::string>> kinds;
        std::optional<std::string> pasted;  // none: refused
        size_t toldSize;
    } cases[] = {
        {"plain text of the limit", {{"text/plain", atMost}}, atMost, 0},
        {"plain text past it", {{"text/plain", longer}}, std::nullopt, longer.size()},
        {"RTF and HTML past it beside plain text",
         {{"text/rtf", longerRTF}, {"text/html", longerHTML}, {"text/plain", "Short"}},
         "Short",
         0},
        {"RTF and HTML past it, the shorter told",
         {{"text/rtf", longerRTF}, {"text/html", longerHTML}},
         std::nullopt,
         longerHTML.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PasteboardItem item;
        for (const auto& [kind, text] : c.kinds) item.setData(kind, std::vector<uint8_t>(text.begin(), text.end()));
        std::vector<PasteboardItem> items;
        items.push_back(std::move(item));
        alerts->titles.clear();
        alerts->bodies.clear();
        const auto before = snapshot();
        const auto outcome = paste(*editor, std::move(items));
        endTurn();
        if (c.pasted) {
            EXPECT_TRUE(alerts->titles.empty());
            ASSERT_EQ(outcome.layers.size(), 1u);
            EXPECT_EQ(outcome.layers.front()->text(), c.pasted);
            undo->undo();
            endTurn();
        } else {
            EXPECT_TRUE(outcome.layers.empty());
            ASSERT_EQ(alerts->titles, std::vector<std::string>{"The Text Is Too Large"});
            EXPECT_EQ(alerts->bodies.front(), "The text on the clipboard has " + byteCountString(int64_t(c.toldSize)) +
                                                  ". Fablemark pastes text of at most " +
                                                  byteCountString(int64_t(most)) + ".");
            expectDocument(before, c.name);
        }
    }
}

// Another program's PNG is decoded once, by the check before the paste lands: the pasted layer's picture has every
// level at hand at once (the canvas and the preview draw it whatever its size on screen), its own pixels.
TEST_F(LayerClipboardTest, APastedPictureHasItsLevelsAtHandFromThePastesOwnDecode) {
    Bitmap picture = Bitmap::make(96, 64);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 96; ++x) {
            uint8_t* p = picture.pixel(x, y);
            p[0] = uint8_t(x * 2), p[1] = uint8_t(y * 3), p[2] = 90, p[3] = 255;
        }
    const auto png = encodePNG(picture);
    ASSERT_TRUE(png);
    auto data = mimeWith("image/png", qbytes(*png));
    const auto outcome = pasteClipboard(*data);
    ASSERT_EQ(outcome.layers.size(), 1u);
    const FMImagePtr image = outcome.layers.front()->image();
    ASSERT_TRUE(image);
    const CGImageRef whole = image->pictureAtHandForSize({96, 64});
    ASSERT_TRUE(whole) << "the picture itself decoded again, or not handed over";
    EXPECT_TRUE(whole->samePixels(picture));
    for (const CGSize size : {CGSize{48, 32}, CGSize{12, 8}, CGSize{3, 2}})
        EXPECT_TRUE(image->pictureAtHandForSize(size)) << size.width << " x " << size.height;
    endTurn();
}

TEST_F(LayerClipboardTest, DuplicatesBecomeTheSelection) {
    const auto duplicates = duplicateLayers(*editor, {d.badge});
    ASSERT_EQ(duplicates.size(), 1u);
    EXPECT_EQ(editor->selection(), duplicates);
    EXPECT_TRUE(duplicateLayers(*editor, {}).empty());
}

}  // namespace
