// New content on the canvas: drops of real files (made by ffmpeg and by the document writer), promised files,
// paste placement, in-place text and message fields typed with QTest, entering layers, drawing new layers.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QDropEvent>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMimeData>
#include <QTest>
#include <QTextCursor>
#include <QTextEdit>
#include <QUrl>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "canvas_fixture.h"
#include "document/DocumentFile.h"
#include "model/FMScreen.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Text.h"
#include "platform/net/URL.h"
#include "platform/text/TextFont.h"
#include "platform/text/TextLayout.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Cursors.h"
#include "platform/ui/Helpers.h"
#include "support/media_fixtures.h"
#include "support/peak_memory.h"
#include "support/user_fonts.h"

namespace fm::testing {

namespace {

CGPoint midOf(CGRect r) { return {CGRectGetMidX(r), CGRectGetMidY(r)}; }

// The duration ffprobe reports for a file (0 when it reports none).
double probedDuration(const std::string& path) {
    const auto report = ffprobe(path);
    if (!report.is_object() || !report.contains("format") || !report["format"].contains("duration")) return 0;
    return std::stod(report["format"]["duration"].get<std::string>());
}

class RecordingAlerts : public AlertPresenter {
public:
    int runModal(const Alert& alert) override {
        shown.push_back(alert);
        return AlertFirstButtonReturn;
    }
    void beginSheet(const Alert& alert, QWidget*, std::function<void(int)> completion) override {
        shown.push_back(alert);
        if (completion) completion(AlertFirstButtonReturn);
    }
    std::vector<Alert> shown;
};

// Standard error goes to a file while it lives, so a test can wait for a logged line.
class StderrCapture {
public:
    StderrCapture() {
        path_ = files::temporaryDirectory() + "/stderr-" + std::to_string(::getpid());
        std::fflush(stderr);
        saved_ = ::dup(2);
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        ::unlink(path_.c_str());
    }
    std::string text() const {
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    std::string path_;
    int saved_ = -1;
};

// A promised file appears whole at `path` (written beside it, then renamed), as a careful source writes it.
bool arrive(const std::string& source, const std::string& path) {
    const std::string partial = files::temporaryDirectory() + "/partial-" + files::lastPathComponent(path);
    return files::copyItem(source, partial) && files::moveItem(partial, path);
}

// A drag source that promises files: it answers `names` and writes nothing itself (the test does, when it likes).
class FakePromises : public FilePromiseSource {
public:
    explicit FakePromises(std::vector<std::string> names) : names(std::move(names)) {}
    std::vector<std::string> namesOfPromisedFilesDroppedAtDestination(const std::string& destination) override {
        folder = destination;
        return names;
    }
    std::vector<std::string> names;
    std::string folder;
};

class ContentTest : public DocumentCanvasTest {
protected:
    void SetUp() override {
        DocumentCanvasTest::SetUp();
        previousAlerts = setAlertPresenter(alerts);
    }
    void TearDown() override {
        setAlertPresenter(previousAlerts);
        CanvasTest::TearDown();
    }

    // A fixture copied under a plain name into a folder of this test program.
    static std::string named(const std::string& source, const std::string& name) {
        const std::string path = mediaFixtureDir() + "/" + name;
        if (!files::fileExists(path)) files::copyItem(source, path);
        return path;
    }
    static PasteboardItem fileItem(const std::string& path) {
        PasteboardItem item;
        const std::string url = URL::fileURLWithPath(path);
        item.setData(kPasteboardTypeFileURL, std::vector<uint8_t>(url.begin(), url.end()));
        return item;
    }
    DraggingInfo dropAt(CGPoint canvasPoint, std::vector<PasteboardItem> items) const {
        DraggingInfo info;
        info.items = std::move(items);
        info.draggingLocation = inWindow(canvasPoint);
        return info;
    }
    // The layers a screen holds that the document did not hold at the start.
    FMLayerList added(const FMScreenPtr& screen) const {
        FMLayerList out;
        for (const auto& layer : screen->sublayers())
            if (!original.count(layer.get())) out.push_back(layer);
        return out;
    }
    void rememberOriginal() {
        for (const auto& screen : d.root->screens())
            for (const auto& layer : screen->sublayers()) original.insert(layer.get());
    }

    std::shared_ptr<RecordingAlerts> alerts = std::make_shared<RecordingAlerts>();
    std::shared_ptr<AlertPresenter> previousAlerts;
    std::set<const FMLayer*> original;
};

// ---- Drops ---------------------------------------------------------------------------------------------------------

TEST_F(ContentTest, DraggedContentIsAcceptedByKind) {
    const std::string png = named(stillFixture("accept.png"), "photo.png");
    const std::string text = mediaFixtureDir() + "/notes.txt";
    ASSERT_TRUE(files::writeFile(text, std::string_view("hello"), false));
    PasteboardItem pngData;
    pngData.setData("public.png", readFileBytes(png));
    struct Case {
        const char* what;
        std::vector<PasteboardItem> items;
        bool promised;
        DragOperation expected;
    };
    const std::vector<Case> cases = {
        {"png file", {fileItem(png)}, false, DragOperation::Copy},
        {"png data", {pngData}, false, DragOperation::Copy},
        {"movie by extension", {fileItem("/nowhere/a.MOV")}, false, DragOperation::Copy},
        {"audio by extension", {fileItem("/nowhere/a.wav")}, false, DragOperation::Copy},
        {"document", {fileItem("/nowhere/Card.FMD")}, false, DragOperation::Copy},
        {"text alone", {fileItem(text)}, false, DragOperation::None},
        {"text with an image", {fileItem(text), fileItem(png)}, false, DragOperation::Copy},
        {"promised files", {}, true, DragOperation::Copy},
        {"nothing", {}, false, DragOperation::None},
    };
    for (const auto& c : cases) {
        DraggingInfo info = dropAt({100, 100}, c.items);
        if (c.promised) info.promises = std::make_shared<FakePromises>(std::vector<std::string>{});
        EXPECT_EQ(canvas->draggingEntered(info), c.expected) << c.what;
    }
}

TEST_F(ContentTest, TwoImagesDroppedOnAScreenAreCentredOnThePointInOneStep) {
    const std::string png = named(stillFixture("drop.png", "64x48"), "photo.png");
    const std::string retina = named(stillFixture("drop.png", "64x48"), "icon@2x.png");
    rememberOriginal();
    const CGPoint point = FMconvertPoint(d.detail.get(), nullptr, {100.4, 200.6});  // rounded to (100, 201)
    const auto before = archivePrototype(d.root);

    ASSERT_TRUE(canvas->performDragOperation(dropAt(point, {fileItem(png), fileItem(retina)})));
    settle();
    const FMLayerList layers = added(d.detail);
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(layers[0]->name(), "photo");
    EXPECT_EQ(layers[1]->name(), "icon");
    EXPECT_EQ(layers[0]->size(), (CGSize{64, 48}));
    EXPECT_EQ(layers[1]->size(), (CGSize{32, 24}));
    for (const auto& layer : layers) {
        EXPECT_EQ(layer->convertNormalizedPositionToParent({0.5, 0.5}), (CGPoint{100, 201})) << *layer->name();
        EXPECT_TRUE(layer->lockAspectRatio());
    }
    EXPECT_EQ(editor->currentScreen(), d.detail);
    EXPECT_TRUE(alerts->shown.empty());

    undo->undo();
    EXPECT_TRUE(added(d.detail).empty());
    EXPECT_EQ(archivePrototype(d.root), before);
}

TEST_F(ContentTest, MediaAndDocumentDropsMakeNamedLayers) {
    const std::string movie = named(videoFixture(false), "clip.mp4");
    const std::string tone = named(audioFixture("tone.wav"), "tone.wav");
    ASSERT_NEAR(probedDuration(movie), 1.0, 0.1);
    ASSERT_NEAR(probedDuration(tone), 1.5, 0.05);
    // A document whose entry screen becomes the component of the dropped instance.
    auto card = std::make_shared<FMPrototype>();
    auto face = std::make_shared<FMScreen>("Face", CGSize{120, 80});
    face->addSublayer(makeLayer("Logo"));
    card->addScreen(face);
    const std::string fmd = mediaFixtureDir() + "/Card.fmd";
    ASSERT_TRUE(files::writeFile(fmd, *dataFromPrototype(card, nullptr), false));
    const std::string broken = mediaFixtureDir() + "/Broken.fmd";
    ASSERT_TRUE(files::writeFile(broken, std::string_view("not a document"), false));
    rememberOriginal();

    struct Case {
        std::string path, name;
        bool instance;
        double duration;
    };
    const std::vector<Case> cases = {
        {movie, "clip", false, 1.0},
        {tone, "tone", false, 1.5},
        {fmd, "Card", true, 0},
    };
    const CGPoint point = centreOf(d.settings);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(canvas->performDragOperation(dropAt(point, {fileItem(c.path)})));
        settle();
        const FMLayerList layers = added(d.settings);
        ASSERT_EQ(layers.size(), 1u);
        const FMLayerPtr& layer = layers[0];
        EXPECT_EQ(layer->name(), c.name);
        EXPECT_EQ(layer->isComponentInstance(), c.instance);
        if (c.instance) {
            EXPECT_EQ(layer->size(), (CGSize{120, 80}));
            // The component joined the document.
            EXPECT_TRUE(d.root->masterComponents().size() == 2u);
        } else {
            ASSERT_TRUE(layer->image());
            EXPECT_TRUE(layer->image()->isVideoOrAudio());
            EXPECT_NEAR(layer->image()->duration(), c.duration, 0.1);
        }
        undo->undo();
        EXPECT_TRUE(added(d.settings).empty());
    }
    // A document that does not read: nothing, silently.
    EXPECT_FALSE(canvas->performDragOperation(dropAt(point, {fileItem(broken)})));
    EXPECT_TRUE(alerts->shown.empty());
    // One whose picture (17,000 x 17,000 pixels, from a few kilobytes) is larger than any the program decodes: the
    // same, and refused before the picture is decoded.
    const std::string large = mediaFixtureDir() + "/Large.fmd";
    std::string output;
    ASSERT_EQ(runProgram({"python3", std::string(FABLEMARK_SOURCE_DIR) + "/tests/support/fmd_fixtures.py", "pictures",
                          large, "17000x17000"},
                         &output),
              0)
        << output;
    bool dropped = true;
    const double growth = peakGrowthMB(
        [&] { dropped = canvas->performDragOperation(dropAt(point, {fileItem(large)})); });
    EXPECT_FALSE(dropped);
    if (growth >= 0) EXPECT_LT(growth, 64) << "the picture was decoded";
}

TEST_F(ContentTest, UnreadableAndUnsupportedFilesAlertWhileTheRestIsAdded) {
    const std::string png = named(stillFixture("drop.png", "64x48"), "photo.png");
    const std::string text = mediaFixtureDir() + "/notes.txt";
    ASSERT_TRUE(files::writeFile(text, std::string_view("hello"), false));
    const std::string missing = mediaFixtureDir() + "/gone.png";
    rememberOriginal();

    ASSERT_TRUE(
        canvas->performDragOperation(dropAt(centreOf(d.home), {fileItem(text), fileItem(png), fileItem(missing)})));
    ASSERT_EQ(added(d.home).size(), 1u);
    ASSERT_EQ(alerts->shown.size(), 2u);
    EXPECT_EQ(alerts->shown[0].messageText, "Unsupported Video Type");
    EXPECT_EQ(alerts->shown[0].informativeText,
              "The video \"notes.txt\" is an unsupported type \"public.plain-text\".\n\nQuicktime Movies, AVI, "
              "mpeg-4, 3gpp and 3gpp2 are supported.");
    EXPECT_EQ(alerts->shown[1].messageText, "File Cannot be Read");
    EXPECT_EQ(alerts->shown[1].informativeText, "No file exists at the path \"" + missing + "\".");

    // Nothing usable: the drop is not taken.
    alerts->shown.clear();
    EXPECT_FALSE(canvas->performDragOperation(dropAt(centreOf(d.home), {fileItem(text)})));
    EXPECT_EQ(alerts->shown.size(), 1u);
}

TEST_F(ContentTest, ADropOnEmptyCanvasMakesAScreenUnlessRefused) {
    const std::string png = named(stillFixture("drop.png", "64x48"), "photo.png");
    editor->setCurrentScreen(d.home);
    const CGPoint empty{-40, -150};
    ASSERT_FALSE(canvas->screenAtPoint(empty));
    const auto before = archivePrototype(d.root);

    ASSERT_TRUE(canvas->performDragOperation(dropAt(empty, {fileItem(png)})));
    settle();
    ASSERT_EQ(d.root->screens().size(), 4u);
    const FMScreenPtr made = d.root->screens()[1];  // after the current screen
    EXPECT_EQ(editor->currentScreen(), made);
    ASSERT_EQ(made->sublayers().size(), 1u);
    EXPECT_EQ(made->sublayers()[0]->extentsInSuperLayer().origin, (CGPoint{0, 0}));
    undo->undo();  // screen and layer in one step
    settle();      // the screens laid out again
    EXPECT_EQ(archivePrototype(d.root), before);

    // A document without screens refuses the new screen: the drop answers NO and adds nothing.
    auto bare = std::make_shared<FMPrototype>();
    auto bareEditor = std::make_shared<FMEditController>();
    bareEditor->setUndoManager(std::make_shared<UndoManager>());
    bareEditor->setBasePrototype(bare);
    canvas->setEditor(bareEditor);
    settle();
    EXPECT_FALSE(canvas->performDragOperation(dropAt(empty, {fileItem(png)})));
    EXPECT_TRUE(bare->screens().empty());
    canvas->setEditor(editor);
}

TEST_F(ContentTest, QtDropsReachTheCanvasAtTheirPlace) {
    const std::string png = named(stillFixture("drop.png", "64x48"), "photo.png");
    const std::string text = mediaFixtureDir() + "/notes.txt";
    ASSERT_TRUE(files::writeFile(text, std::string_view("hello"), false));
    rememberOriginal();
    const CGPoint inHome{120, 240};
    const CGPoint local = inWindow(FMconvertPoint(d.home.get(), nullptr, inHome));  // the canvas fills the window
    const QPointF at(local.x, local.y);

    QMimeData textOnly;
    textOnly.setUrls({QUrl::fromLocalFile(QString::fromStdString(text))});
    QDragEnterEvent refused(at.toPoint(), Qt::CopyAction, &textOnly, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(canvas, &refused);
    EXPECT_FALSE(refused.isAccepted());

    QMimeData image;
    image.setUrls({QUrl::fromLocalFile(QString::fromStdString(png))});
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &image, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(canvas, &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_EQ(enter.dropAction(), Qt::CopyAction);
    QDropEvent drop(at, Qt::CopyAction, &image, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(canvas, &drop);
    EXPECT_TRUE(drop.isAccepted());
    const FMLayerList layers = added(d.home);
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_EQ(layers[0]->convertNormalizedPositionToParent({0.5, 0.5}), inHome);
}

TEST_F(ContentTest, OwnDragsAreRefused) {
    const std::string png = named(stillFixture("drop.png", "64x48"), "photo.png");
    DraggingInfo info = dropAt(centreOf(d.home), {fileItem(png)});
    info.sourceIsCanvas = true;
    const size_t count = d.home->sublayers().size();
    EXPECT_FALSE(canvas->performDragOperation(info));
    EXPECT_EQ(d.home->sublayers().size(), count);
}

TEST_F(ContentTest, PromisedFilesArriveLateOrNeverAndStayInTheirFolder) {
    const std::string png = stillFixture("drop.png", "64x48");
    rememberOriginal();
    StderrCapture log;
    // A file just outside the folder that a hostile name points at.
    const std::string outside = files::temporaryDirectory() + "/x";
    ASSERT_TRUE(files::writeFile(outside, std::string_view("keep me"), false));

    auto promises = std::make_shared<FakePromises>(std::vector<std::string>{"../x", "late.png", "never.png"});
    DraggingInfo info = dropAt(centreOf(d.detail), {});
    info.promises = promises;
    ASSERT_TRUE(canvas->performDragOperation(info));
    ASSERT_FALSE(promises->folder.empty());
    EXPECT_EQ(files::lastPathComponent(files::deletingLastPathComponent(promises->folder)),
              files::lastPathComponent(files::temporaryDirectory()));
    EXPECT_TRUE(added(d.detail).empty());

    // The file shows up after a few polls: it becomes a layer centred on the drop point, and its file is gone.
    RunLoop::runFor(0.35);
    const std::string late = promises->folder + "/late.png";
    ASSERT_TRUE(arrive(png, late));
    ASSERT_TRUE(RunLoop::runUntil([&] { return !added(d.detail).empty(); }, 30));
    const FMLayerList layers = added(d.detail);
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_EQ(layers[0]->name(), "late");
    EXPECT_EQ(centreOf(layers[0]), (CGPoint{std::round(centreOf(d.detail).x), std::round(centreOf(d.detail).y)}));
    EXPECT_FALSE(files::fileExists(late));

    // The other never comes: one log line after 20 tries, nothing added.
    ASSERT_TRUE(RunLoop::runUntil(
        [&] { return log.text().find("The source app took too long to provide a dragged file") != std::string::npos; },
        30));
    settle();
    EXPECT_EQ(added(d.detail).size(), 1u);
    // The hostile name touched nothing outside the folder.
    EXPECT_EQ(files::readTextFile(outside), std::optional<std::string>("keep me"));

    // Its own undo step: the arrival.
    undo->undo();
    EXPECT_TRUE(added(d.detail).empty());
}

TEST_F(ContentTest, APromisedLayerWhoseScreenLeftGoesToTheCurrentScreen) {
    const std::string png = stillFixture("drop.png", "64x48");
    rememberOriginal();
    auto promises = std::make_shared<FakePromises>(std::vector<std::string>{"late.png"});
    DraggingInfo info = dropAt(centreOf(d.settings), {});
    info.promises = promises;
    ASSERT_TRUE(canvas->performDragOperation(info));
    settle();
    editor->removeLayers({d.settings});
    editor->setCurrentScreen(d.detail);
    settle();
    ASSERT_TRUE(arrive(png, promises->folder + "/late.png"));
    ASSERT_TRUE(RunLoop::runUntil([&] { return !added(d.detail).empty(); }, 30));
    EXPECT_TRUE(added(d.settings).empty());
}

TEST_F(ContentTest, APromisedFileArrivingAfterTheCanvasClosedIsDropped) {
    const std::string png = stillFixture("drop.png", "64x48");
    auto promises = std::make_shared<FakePromises>(std::vector<std::string>{"late.png"});
    DraggingInfo info = dropAt(centreOf(d.home), {});
    info.promises = promises;
    ASSERT_TRUE(canvas->performDragOperation(info));
    const size_t count = d.home->sublayers().size();
    canvas->setEditor(nullptr);
    delete canvas;
    canvas = nullptr;
    const std::string late = promises->folder + "/late.png";
    ASSERT_TRUE(arrive(png, late));
    // The file is taken (and deleted) by the poll; nothing reaches the document.
    ASSERT_TRUE(RunLoop::runUntil([&] { return !files::fileExists(late); }, 30));
    settle();
    EXPECT_EQ(d.home->sublayers().size(), count);
    canvas = new FMCanvasEditorView(window.get());  // for TearDown
}

// ---- Paste placement -----------------------------------------------------------------------------------------------

TEST_F(ContentTest, PastedLayersLandWhereTheyShow) {
    struct Case {
        const char* what;
        CGPoint viewOrigin;
        std::function<FMLayerList()> selection;
        bool option;
        CGPoint copiedPosition;  // of the first pasted layer, in its copied parent
        std::function<FMLayerPtr()> parent;
        int64_t index;       // expected insertion index (-1: on top)
        bool keepsPosition;  // else its centre is at the centre of the visible part of the parent
    };
    const std::vector<Case> cases = {
        {"visible copy keeps its place",
         {-50, -200},
         [] { return FMLayerList{}; },
         false,
         {60, 60},
         [&] { return d.home; },
         5,
         true},
        {"screen partly scrolled away",
         {300, -200},
         [] { return FMLayerList{}; },
         false,
         {60, 60},
         [&] { return d.home; },
         5,
         false},
        {"nothing visible: screen nearest the view's centre",
         {5000, 3000},
         [] { return FMLayerList{}; },
         false,
         {60, 60},
         [&] { return d.settings; },
         -1,
         false},
        {"option puts inside the selected layer",
         {-50, -200},
         [&] { return FMLayerList{d.panel}; },
         true,
         {10, 10},
         [&] { return d.panel; },
         1,
         true},
        {"option beside a component instance",
         {-50, -200},
         [&] { return FMLayerList{d.button}; },
         true,
         {60, 60},
         [&] { return d.home; },
         5,
         true},
        {"hidden parent climbs to its screen",
         {400, -650},
         [&] { return FMLayerList{d.row}; },
         false,
         {10, 300},
         [&] { return d.detail; },
         -1,
         false},
    };
    if (!source) source = ScriptedEventSource::install(window.get());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setZoom(1, c.viewOrigin);
        editor->setCurrentScreen(d.home);
        editor->setSelection(c.selection());
        editor->setCurrentScreen(c.selection().empty() ? d.home : c.selection()[0]->screen());
        source->setModifiers(c.option ? ModifierFlagOption : 0);
        settle();
        auto first = makeLayer("Pasted", c.copiedPosition, {40, 30});
        auto second = makeLayer("Second", {c.copiedPosition.x + 100, c.copiedPosition.y}, {20, 20});
        const FMLayerPtr parent = c.parent();
        const size_t count = parent->sublayers().size();
        ASSERT_EQ(canvas->_addPastedLayers({first, second}), AddResult::Added);
        ASSERT_EQ(first->superPicture(), parent);
        const int64_t at = c.index < 0 ? static_cast<int64_t>(count) : c.index;
        EXPECT_EQ(first->indexInSuperlayer(), at);
        const FMScreenPtr screen = parent->screen();
        if (c.keepsPosition) {
            const CGPoint kept = FMconvertPoint(parent.get(), screen.get(), first->position());
            EXPECT_NEAR(kept.x, c.copiedPosition.x, 0.5);
            EXPECT_NEAR(kept.y, c.copiedPosition.y, 0.5);
        } else {
            CGRect visible = CGRectIntersection(parent->extents(), canvas->bounds());
            if (CGRectIsEmpty(visible)) visible = canvas->bounds();
            const CGPoint expected = midOf(visible), got = centreOf(first);
            EXPECT_NEAR(got.x, expected.x, 0.5);
            EXPECT_NEAR(got.y, expected.y, 0.5);
        }
        // The group moves as a whole.
        EXPECT_NEAR(second->position().x - first->position().x, 100, 1);  // each is pixel-aligned
        settle();
        undo->undo();
        EXPECT_FALSE(first->superPicture());
    }
    source->setModifiers(0);
}

// Where a paste goes is taken when it is asked for: the selection and Option of then, whatever they are when its
// content comes; a selected layer that has left the document meanwhile leaves the paste to the top of the screen that
// was current.
TEST_F(ContentTest, APasteGoesWhereTheSelectionAndOptionWereWhenItWasAsked) {
    if (!source) source = ScriptedEventSource::install(window.get());
    setZoom(1, {-50, -200});
    for (const bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "the selected layer removed meanwhile" : "the selection and Option changed meanwhile");
        editor->setSelection({d.panel});
        source->setModifiers(ModifierFlagOption);
        settle();
        const auto anchor = canvas->pasteAnchorNow();
        source->setModifiers(0);
        editor->setSelection({d.button});
        if (removed) editor->removeLayers({d.panel});
        settle();
        ASSERT_EQ(d.panel->superPicture() == nullptr, removed);
        const size_t count = anchor.screen->sublayers().size();
        auto pasted = makeLayer("Pasted", {10, 10}, {40, 30});
        ASSERT_EQ(canvas->_addPastedLayers({pasted}, anchor), AddResult::Added);
        EXPECT_EQ(pasted->superPicture(), removed ? FMLayerPtr(anchor.screen) : FMLayerPtr(d.panel));
        if (removed) EXPECT_EQ(pasted->indexInSuperlayer(), static_cast<int64_t>(count));
        settle();
        undo->undo();
        if (removed) undo->undo();
        EXPECT_TRUE(d.panel->superPicture());
    }
}

// ---- In-place text and message fields ------------------------------------------------------------------------------

TEST_F(ContentTest, TypedTextIsCommittedAsOneStepAndEscapeCommits) {
    ASSERT_TRUE(canvas->editLayer(d.title));
    QTextEdit* view = canvas->editorTextField();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->toPlainText(), "Type Something");
    EXPECT_EQ(view->textCursor().selectedText(), "Type Something");
    EXPECT_EQ(canvas->textLayerBeingEdited(), d.title);
    EXPECT_TRUE(canvas->mirrorForPicture(d.title.get())->hidden());
    EXPECT_EQ(editor->selection(), FMLayerList{d.title});
    EXPECT_TRUE(canvas->selectionHandles().empty());
    // Black text: selected text is drawn in white.
    EXPECT_EQ(view->palette().color(QPalette::HighlightedText), QColor(Qt::white));

    QTest::keyClicks(view, "Hi");
    QTest::keyClick(view, Qt::Key_Return);
    QTest::keyClick(view, Qt::Key_Tab);
    QTest::keyClicks(view, "there");
    EXPECT_EQ(view->toPlainText(), "Hi\n\tthere");
    // Keystrokes stay out of the document's history; the view undoes its own typing.
    EXPECT_FALSE(undo->canUndo());
    QTest::keyClick(view, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_NE(view->toPlainText(), "Hi\n\tthere");
    EXPECT_FALSE(undo->canUndo());
    QTest::keyClicks(view, "!");
    const std::string typed = view->toPlainText().toStdString();

    QTest::keyClick(view, Qt::Key_Escape);
    EXPECT_FALSE(canvas->editorTextField());
    EXPECT_FALSE(canvas->textLayerBeingEdited());
    EXPECT_EQ(d.title->text(), typed);
    EXPECT_FALSE(canvas->mirrorForPicture(d.title.get())->hidden());
    settle();
    EXPECT_EQ(undo->undoActionName(), "Text Change");
    undo->undo();
    EXPECT_EQ(d.title->text(), "Type Something");
    EXPECT_FALSE(undo->canUndo());
}

// An edit of a text layer that ends with its text as it was (Escape at once, or a letter typed and taken back) commits
// the text all the same: one "Text Change" step, which fits the box to the text; undo puts the box back.
TEST_F(ContentTest, AnEditThatLeavesTheTextAsItWasIsOneTextChange) {
    d.title->setSize({300, 30});
    const CGPoint position = d.title->position();
    const TextSize fitted = measureText("Type Something", TextFont::withName("Helvetica", 17));
    const struct {
        const char* how;
        std::function<void(QTextEdit*)> type;
    } cases[] = {
        {"nothing typed", [](QTextEdit*) {}},
        {"a letter typed and deleted",
         [](QTextEdit* view) {
             view->moveCursor(QTextCursor::End);
             QTest::keyClicks(view, "x");
             QTest::keyClick(view, Qt::Key_Backspace);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        editor->setSelection({d.title});
        settle();
        click({100, 40}, 0, 2);  // a double click
        QTextEdit* view = canvas->editorTextField();
        ASSERT_TRUE(view);
        ASSERT_EQ(canvas->textLayerBeingEdited(), d.title);
        c.type(view);
        QTest::keyClick(view, Qt::Key_Escape);
        settle();
        EXPECT_FALSE(canvas->editorTextField());
        EXPECT_FALSE(canvas->mirrorForPicture(d.title.get())->hidden());
        EXPECT_EQ(d.title->text(), "Type Something");
        EXPECT_EQ(d.title->size(), (CGSize{std::ceil(fitted.width), std::ceil(fitted.height)}));
        EXPECT_EQ(undo->undoActionName(), "Text Change");
        undo->undo();
        settle();
        EXPECT_FALSE(undo->canUndo());
        EXPECT_EQ(d.title->size(), (CGSize{300, 30}));
        EXPECT_EQ(d.title->position(), position);
    }
}

// While its text is typed in place the layer's text shows in the face and at the size the canvas draws it with
// (its default family, served by fontconfig's alias, included), its lines where the canvas will draw them:
// ending the edit with Escape moves no line, at any zoom. The text view is Qt's, which sets letters by their own
// advances (Qt leaves out the kerning of an OpenType face with CFF outlines, such as the default family's): a line may
// end further right while typed than the canvas draws it, by its kerning and no more.
TEST_F(ContentTest, TheInPlaceEditorShowsTheTextAsTheCanvasDrawsIt) {
    auto inkOf = [this](const FMLayerPtr& layer) {
        const CGRect r = canvas->convertRectToView(CGRectInset(layer->extents(), -20, -20), nullptr);
        const QImage shot = window->grab().toImage();
        QRect ink;
        for (int y = std::max(0, int(r.origin.y)); y < std::min(shot.height(), int(CGRectGetMaxY(r))); ++y)
            for (int x = std::max(0, int(r.origin.x)); x < std::min(shot.width(), int(CGRectGetMaxX(r))); ++x)
                if (qGray(shot.pixel(x, y)) < 128) ink |= QRect(x, y, 1, 1);
        return ink;
    };
    struct Case {
        std::optional<std::string> family;  // none: the default
        const char* text;
        double size, width;
        std::vector<double> zooms;
    } cases[] = {{std::nullopt, "Type Something", 24, 300, {1, 2}},
                 {"Helvetica", "Two\nlines", 24, 300, {1, 2}},
                 {"DejaVu Serif", "Two\nlines", 24, 300, {1, 2}},
                 // Past the largest size the canvas draws (4,096 points), shown at a tenth.
                 {"DejaVu Serif", "Hi", 5000, 6000, {0.1}}};
    editor->setCurrentScreen(d.title->screen());  // the canvas stays where it is while the text is edited
    settle();
    for (const Case& c : cases) {
        for (double zoom : c.zooms) {
            SCOPED_TRACE(c.family.value_or("the default family") + " at " + std::to_string(c.size) + " points, zoom " +
                         std::to_string(zoom));
            d.title->setFontFamily(c.family);
            d.title->setText(std::string(c.text));
            d.title->setFontSize(c.size);
            d.title->setSize({c.width, 30});
            editor->recalculateHeightForTextLayer(d.title);  // its box as tall as its text (with a family)
            d.title->positionAnchor({0, 0}, {20, 20}, true);
            setZoom(zoom);
            settle();
            ASSERT_TRUE(canvas->editLayer(d.title));
            QTextEdit* view = canvas->editorTextField();
            ASSERT_TRUE(view);
            EXPECT_EQ(view->font().family().toStdString(),
                      TextFont::withName(c.family.value_or("Helvetica"), c.size)->familyName());
            view->setCursorWidth(0);
            view->moveCursor(QTextCursor::End);  // nothing selected
            settle();
            const QRect typing = inkOf(d.title);
            QTest::keyClick(view, Qt::Key_Escape);
            editor->setSelection({});  // no handles around it
            settle();
            const QRect drawn = inkOf(d.title);
            ASSERT_FALSE(drawn.isEmpty());
            // What Qt sets wider than platform/text: the kerning Qt leaves out (a few per cent of a line at most).
            double qtWidth = 0, ownWidth = 0;
            const TextFontRef font = TextFont::forTextLayer(c.family.value_or("Helvetica"), c.size);
            for (const QString& line : QString(c.text).split('\n')) {
                qtWidth = std::max(qtWidth, QFontMetricsF(view->font()).horizontalAdvance(line));
                ownWidth = std::max(ownWidth, measureText(line.toStdString(), font).width * zoom);
            }
            const double kerning = std::max(0.0, qtWidth - ownWidth);
            EXPECT_LE(kerning, 0.03 * ownWidth);
            // Within a point of the layer's: the canvas rasterises the glyphs of the layer's size magnified.
            const int near = std::max(1, static_cast<int>(zoom));
            EXPECT_LE(std::abs(typing.left() - drawn.left()), near) << typing.left() << " " << drawn.left();
            EXPECT_LE(drawn.right() - typing.right(), near) << typing.right() << " " << drawn.right();
            EXPECT_LE(typing.right() - drawn.right(), near + kerning) << typing.right() << " " << drawn.right();
            EXPECT_LE(std::abs(typing.top() - drawn.top()), near) << typing.top() << " " << drawn.top();
            EXPECT_LE(std::abs(typing.bottom() - drawn.bottom()), near) << typing.bottom() << " " << drawn.bottom();
        }
    }
}

// Whether the process maps the file at `path` into its memory.
bool mapped(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.size() > path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) return true;
    return false;
}

// Qt reads fontconfig's list of fonts when it first needs a font, and a font installed later is unknown to it until
// it reads the list again: adding a font of its own and removing it has it do that, as a start of the program after
// the font was installed does.
void rereadQtFontList() {
    QFile file(QString::fromStdString(TextFont::withName("DejaVu Sans", 12)->filePath()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const int id = QFontDatabase::addApplicationFontFromData(file.readAll());
    ASSERT_GE(id, 0);
    ASSERT_TRUE(QFontDatabase::removeApplicationFont(id));
}

// Text in a font of the user's own folders typed in place while another program cuts the font's file short (a copy
// over it, 4 KB written so far): the text view reads the face from the bytes the canvas draws it from, not from the
// file (Qt's own entry for the file has the same family name), and the typing goes on to its commit. A font file of
// one face, and a collection whose second face is the family's.
TEST_F(ContentTest, TextInAUserFontIsTypedInPlaceWhileItsFileIsCutShort) {
    const struct {
        std::string family, file;
        int index;
    } fonts[] = {{"Typed Faces", "TypedFaces.ttf", 0}, {"Collected Faces", "CollectedFaces.ttc", 1}};
    std::vector<std::string> paths;
    for (const auto& font : fonts) paths.push_back(installUserFont(font.family, font.file));
    rereadQtFontList();
    for (size_t i = 0; i < std::size(fonts); ++i) {
        SCOPED_TRACE(fonts[i].file);
        const std::string& family = fonts[i].family;
        ASSERT_TRUE(QFontDatabase::families().contains(QString::fromStdString(family)));
        d.title->setFontFamily(family);
        d.title->setFontSize(24);
        settle();
        const TextFontRef face = TextFont::forTextLayer(family, 24);  // the canvas's
        ASSERT_EQ(face->filePath(), paths[i]);
        ASSERT_EQ(face->faceIndex(), fonts[i].index);

        ASSERT_TRUE(canvas->editLayer(d.title));
        QTextEdit* view = canvas->editorTextField();
        ASSERT_TRUE(view);
        QTest::keyClicks(view, "Typed");
        window->grab();
        EXPECT_TRUE(QFontInfo(view->font()).family().startsWith(QString::fromStdString(family)))
            << QFontInfo(view->font()).family().toStdString();
        ASSERT_FALSE(mapped(paths[i])) << "Qt opened the font's file itself";

        ASSERT_EQ(truncate(paths[i].c_str(), 4096), 0);
        QTest::keyClicks(view, " QXZ 2048!");  // letters never drawn before
        window->grab();
        QTest::keyClick(view, Qt::Key_Escape);
        EXPECT_EQ(d.title->text(), "Typed QXZ 2048!");
    }

    // Another edit in the same face takes the same font: its bytes went to Qt once.
    const QStringList families = QFontDatabase::families();
    ASSERT_TRUE(canvas->editLayer(d.title));
    EXPECT_EQ(QFontDatabase::families(), families);
    QTest::keyClick(canvas->editorTextField(), Qt::Key_Escape);
}

TEST_F(ContentTest, AnEmptyTextDeletesItsLayerAndANewEditEndsTheRunningOne) {
    ASSERT_TRUE(canvas->editLayer(d.title));
    QTest::keyClick(canvas->editorTextField(), Qt::Key_Backspace);
    auto second = FMLayer::textLayer();
    editor->addLayer(second, d.detail, -1);
    settle();
    canvas->editTextLayer(second);  // ends the first edit: its empty text deletes it
    EXPECT_FALSE(d.title->superPicture());
    EXPECT_EQ(canvas->textLayerBeingEdited(), second);
    canvas->endEditing();
    EXPECT_EQ(second->text(), "Type Something");
    settle();
    undo->undo();
    EXPECT_EQ(d.title->superPicture(), d.header);

    // Another view taking the focus ends the edit too.
    canvas->editTextLayer(second);
    ASSERT_TRUE(canvas->editorTextField());
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    canvas->editorTextField()->setFocus(Qt::OtherFocusReason);
    canvas->setFocus(Qt::MouseFocusReason);
    EXPECT_FALSE(canvas->editorTextField());
    EXPECT_FALSE(canvas->textLayerBeingEdited());

    // Only text layers that lie in a screen are edited.
    canvas->editTextLayer(d.badge);
    canvas->editTextLayer(FMLayer::textLayer());
    EXPECT_FALSE(canvas->editorTextField());
}

// A text longer than a text layer lays out is not edited in place, told with its size and the limit, and kept whole;
// in an edit, a paste that would pass the limit is refused and told, one that reaches it pastes; a long run without
// white space does not hold the editor (wrapped anywhere).
TEST_F(ContentTest, InPlaceEditingKeepsToTheLengthATextLayerLaysOut) {
    const uint64_t most = mostLaidOutTextBytes();
    // Words and line breaks, as a text is (`n` bytes).
    const auto prose = [](uint64_t n) {
        std::string text;
        for (uint64_t i = 0; text.size() < n; ++i) text += i % 12 == 11 ? "paragraph\n" : "word ";
        text.resize(n);
        return QString::fromStdString(text);
    };
    const std::string longText = prose(most + 1).toStdString();
    editor->setText(longText, d.title);
    settle();
    const auto before = archivePrototype(d.root);
    canvas->editTextLayer(d.title);
    EXPECT_FALSE(canvas->editorTextField());
    EXPECT_FALSE(canvas->textLayerBeingEdited());
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].messageText, "The Text Is Too Long to Edit");
    EXPECT_EQ(alerts->shown[0].informativeText,
              "The layer's text is " + byteCountString(int64_t(longText.size())) + ", more than the " +
                  byteCountString(int64_t(most)) +
                  " Fablemark shows and edits. The canvas shows its beginning; the document keeps all of it.");
    EXPECT_EQ(archivePrototype(d.root), before);

    editor->setText("abc", d.title);
    settle();
    alerts->shown.clear();
    const struct {
        const char* name;
        uint64_t pasted;  // bytes pasted over "b" of "abc"
        bool refused;
    } pastes[] = {{"past the limit", most - 1, true}, {"up to the limit", most - 2, false}};
    for (const auto& p : pastes) {
        SCOPED_TRACE(p.name);
        canvas->editTextLayer(d.title);
        QTextEdit* view = canvas->editorTextField();
        ASSERT_TRUE(view);
        QTextCursor cursor(view->document());
        cursor.setPosition(1);
        cursor.setPosition(2, QTextCursor::KeepAnchor);
        view->setTextCursor(cursor);
        QGuiApplication::clipboard()->setText(prose(p.pasted));
        view->paste();
        EXPECT_EQ(alerts->shown.size(), p.refused ? 1u : 0u);
        EXPECT_EQ(uint64_t(view->toPlainText().size()), p.refused ? 3 : most);
        canvas->endEditing();
        settle();
        alerts->shown.clear();
    }
    EXPECT_EQ(d.title->text()->size(), most);

    // A run of characters without white space (Qt wraps one at words in quadratic time) is wrapped anywhere, where
    // the canvas breaks it too; in an edit, and as the text an edit starts with.
    const QString run(qsizetype(most / 2), 'x');
    for (const char* when : {"pasted", "edited"}) {
        SCOPED_TRACE(when);
        canvas->editTextLayer(d.title);
        QTextEdit* view = canvas->editorTextField();
        ASSERT_TRUE(view);
        EXPECT_EQ(view->wordWrapMode(), std::string_view(when) == "pasted" ? QTextOption::WrapAtWordBoundaryOrAnywhere
                                                                           : QTextOption::WrapAnywhere);
        if (std::string_view(when) == "pasted") {
            QGuiApplication::clipboard()->setText(run);
            view->paste();
            EXPECT_EQ(view->wordWrapMode(), QTextOption::WrapAnywhere);
        }
        canvas->endEditing();
        settle();
    }
    EXPECT_EQ(d.title->text(), run.toStdString());
    QGuiApplication::clipboard()->clear();
}

// An edit started while more than the text layer is selected (Return on a selection led by a text layer, a double
// click on a selected text layer among others), in an active window where a change of the selection hands the
// keyboard to the canvas: the editor stays up with the keyboard, the typed text is committed and no layer is lost,
// also when the next edit starts.
TEST_F(ContentTest, AnEditStartedFromAWiderSelectionKeepsItsEditorAndEveryLayer) {
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    const struct {
        const char* how;
        std::function<void()> start;
    } starts[] = {
        {"Return", [&] { canvas->keyDown(keyEvent(kReturnKeyCode)); }},
        {"double click",
         [&] {
             click({100, 40}, 0, 2);
         }},
    };
    int typed = 0;
    for (const auto& start : starts) {
        SCOPED_TRACE(start.how);
        editor->setSelection({d.title, d.badge, d.card});
        settle();
        start.start();
        QTextEdit* view = canvas->editorTextField();
        ASSERT_TRUE(view);
        EXPECT_TRUE(view->isVisible());
        EXPECT_TRUE(view->hasFocus());
        EXPECT_EQ(canvas->textLayerBeingEdited(), d.title);
        EXPECT_EQ(editor->selection(), FMLayerList{d.title});
        const std::string text = "Edit " + std::to_string(++typed);
        QTest::keyClicks(view, QString::fromStdString(text));
        QTest::keyClick(view, Qt::Key_Escape);
        settle();
        EXPECT_EQ(d.title->text(), text);
        EXPECT_EQ(undo->undoActionName(), "Text Change");
    }
    canvas->editTextLayer(d.title);
    canvas->endEditing();
    settle();
    EXPECT_EQ(undo->undoActionName(), "Text Change");
    for (const auto& layer : {d.title, d.badge, d.card}) EXPECT_TRUE(layer->superPicture()) << *layer->name();
}

TEST_F(ContentTest, MessageFieldsRenameOnReturnAndKeepTheMessageOnEscape) {
    FMEventPtr sends;
    for (const auto& e : d.root->transitions())
        if (e->sentMessage() == std::optional<std::string>("toggle")) sends = e;
    ASSERT_TRUE(sends);
    editor->setCurrentEvent(sends);
    auto openField = [&](const std::string& text) {
        auto* field = new QLineEdit(overlay);
        field->setObjectName("destinationMessageField");
        field->setText(QString::fromStdString(text));
        field->show();
        canvas->connectMessageField(field);
        return QPointer<QLineEdit>(field);
    };

    QPointer<QLineEdit> field = openField("toggle");
    QTest::keyClicks(field, "d");
    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_EQ(sends->sentMessage(), "toggle");
    RunLoop::runUntilIdle();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(field);  // removed

    field = openField("");
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(sends->sentMessage(), "toggle");  // empty: unchanged

    field = openField("flip");
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(sends->sentMessage(), "flip");
    settle();
    EXPECT_EQ(undo->undoActionName(), "Rename Sent Message");

    // The trigger field renames the trigger message of the current event.
    FMEventPtr listens;
    for (const auto& e : d.root->transitions())
        if (e->triggerMessage() == std::optional<std::string>("changed")) listens = e;
    ASSERT_TRUE(listens);
    editor->setCurrentEvent(listens);
    field = openField("switched");
    field->setObjectName("trigger");
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(listens->triggerMessage(), "switched");
    settle();
    EXPECT_EQ(undo->undoActionName(), "Rename Trigger Message");
}

// ---- Entering layers -----------------------------------------------------------------------------------------------

TEST_F(ContentTest, EnteringAnInstanceShowsItsComponentWhereTheInstanceWas) {
    EXPECT_FALSE(canvas->editLayer(d.badge));
    d.button->setScale(2);
    struct Case {
        double zoom;
        double expectedZoom;
    };
    for (const Case& c : {Case{1, 2}, Case{0.04, 0.04}}) {  // 0.04 x 2 = 0.08: pan only
        SCOPED_TRACE(c.zoom);
        setZoom(c.zoom, {-50, -200});
        settle();
        const CGPoint instanceInView = canvas->convertPointToView(centreOf(d.button), nullptr);
        ASSERT_TRUE(canvas->editLayer(d.button));
        EXPECT_EQ(editor->componentStack().size(), 1u);
        EXPECT_NEAR(canvas->zoomScale(), c.expectedZoom, 1e-9);
        const CGPoint screenInView = canvas->convertPointToView(centreOf(d.off), nullptr);
        EXPECT_NEAR(screenInView.x, instanceInView.x, 1);
        EXPECT_NEAR(screenInView.y, instanceInView.y, 1);
        EXPECT_EQ(editor->selection(), FMLayerList{d.dot});
        editor->popComponent();
        settle();
    }
    // The menu command enters the last instance of the selection.
    editor->setSelection({d.badge, d.button});
    canvas->editComponentClicked();
    EXPECT_EQ(editor->componentStack().size(), 1u);
}

// ---- Drawing new layers --------------------------------------------------------------------------------------------

class DrawTest : public ContentTest {
protected:
    UIEvent mouseDownAt(CGPoint canvasPoint) const {
        UIEvent e = mouseEvent(canvasPoint);
        e.type = UIEventType::LeftMouseDown;
        return e;
    }
    // Runs the drawing with whatever the script holds.
    void draw(const FMLayerPtr& layer) {
        mainQueue().async([&] { canvas->drawNewLayer(layer); });
        RunLoop::runUntilIdle();
        runEndOfTurnCallbacks();
        EXPECT_FALSE(pushedCursor());
    }
    void script(unsigned flags = 0) {
        if (!source) source = ScriptedEventSource::install(window.get());
        source->setModifiers(flags);
    }
};

TEST_F(DrawTest, AClickPlacesA44PointLayerInTheParentTheSelectionGives) {
    struct Case {
        const char* what;
        FMLayerList selection;
        unsigned flags;
        FMScreenPtr screen;
        FMLayerPtr parent;
    };
    const std::vector<Case> cases = {
        {"no selection: the screen", {}, 0, d.settings, d.settings},
        {"a selected layer on that screen: its sibling", {d.panel}, 0, d.detail, d.detail},
        {"with Option: inside it", {d.panel}, ModifierFlagOption, d.detail, d.panel},
        {"a selected screen: inside it", {d.detail}, 0, d.detail, d.detail},
        {"a selection on another screen: the clicked one", {d.panel}, 0, d.settings, d.settings},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        editor->setSelection(c.selection);
        settle();
        const CGPoint inScreen{40, 250};
        const CGPoint point = FMconvertPoint(c.screen.get(), nullptr, inScreen);
        script(c.flags);
        source->post(mouseDownAt(point));
        source->leftMouseUp(inWindow(point));
        auto layer = makeLayer("Rectangle", {0, 0}, {100, 100});
        draw(layer);
        ASSERT_EQ(layer->superPicture(), c.parent);
        EXPECT_EQ(layer->size(), (CGSize{44, 44}));
        const CGPoint origin = layer->extentsInLayer(c.screen.get()).origin;
        EXPECT_NEAR(origin.x, inScreen.x, 0.5);
        EXPECT_NEAR(origin.y, inScreen.y, 0.5);
        EXPECT_EQ(c.parent->sublayers().back(), layer);
        EXPECT_EQ(editor->selection(), FMLayerList{layer});
        undo->undo();
        EXPECT_FALSE(layer->superPicture());
    }
}

TEST_F(DrawTest, ADragSizesTheLayerAndTextTakesTheScreensWidth) {
    const CGPoint start = FMconvertPoint(d.settings.get(), nullptr, {40, 100});
    script();
    source->post(mouseDownAt(start));
    source->leftMouseDragged(inWindow({start.x + 1, start.y + 1}));
    source->leftMouseDragged(inWindow({start.x + 100, start.y + 60}));
    source->leftMouseUp(inWindow({start.x + 100, start.y + 60}));
    auto rectangle = makeLayer("Rectangle", {0, 0}, {100, 100});
    draw(rectangle);
    EXPECT_EQ(rectangle->size(), (CGSize{100, 60}));
    EXPECT_EQ(rectangle->extentsInLayer(d.settings.get()).origin, (CGPoint{40, 100}));
    settle();
    undo->undo();  // the addition and the drag, one step
    EXPECT_FALSE(rectangle->superPicture());

    editor->setCurrentScreen(d.home);
    const CGPoint click = FMconvertPoint(d.home.get(), nullptr, {30, 200});
    source->post(mouseDownAt(click));
    auto text = FMLayer::textLayer();
    draw(text);
    ASSERT_EQ(text->superPicture(), d.home);
    EXPECT_EQ(text->size(), (CGSize{375, 21}));
    EXPECT_EQ(text->convertNormalizedPositionToParent({0, 0.5}).x, 30);
    EXPECT_EQ(canvas->textLayerBeingEdited(), text);
    // Left as it came, a new text is committed all the same: its box fits its text.
    canvas->endEditing();
    settle();
    EXPECT_EQ(text->text(), "Type Something");
    EXPECT_LT(text->width(), 375);
    EXPECT_EQ(undo->undoActionName(), "Text Change");
}

// A drawn layer spans exactly from the click to the release, whatever the motion events between: the first (a
// step of a coarse drag away from the click) counts, a release past the last one counts, and so do drags up or to
// the left.
TEST_F(DrawTest, ADrawnLayerSpansTheWholeDrag) {
    struct Case {
        const char* what;
        CGPoint moves;  // the motion events go evenly from the click to here (screen points from the click)
        int steps;
        CGPoint release;  // from the click
        CGRect drawn;     // in the screen
    };
    const CGPoint click{40, 100};
    const std::vector<Case> cases = {
        {"180 x 80 in 12 events", {180, 80}, 12, {180, 80}, {{40, 100}, {180, 80}}},
        {"180 x 80 in 36 events", {180, 80}, 36, {180, 80}, {{40, 100}, {180, 80}}},
        {"released past the last event", {60, 20}, 3, {90, 50}, {{40, 100}, {90, 50}}},
        {"up and to the left", {-30, -60}, 6, {-30, -60}, {{10, 40}, {30, 60}}},
        {"up and to the left in one event", {-30, -60}, 1, {-30, -60}, {{10, 40}, {30, 60}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CGPoint start = FMconvertPoint(d.settings.get(), nullptr, click);
        script();
        source->post(mouseDownAt(start));
        for (int i = 1; i <= c.steps; ++i)
            source->leftMouseDragged(inWindow({start.x + c.moves.x * i / c.steps, start.y + c.moves.y * i / c.steps}));
        source->leftMouseUp(inWindow({start.x + c.release.x, start.y + c.release.y}));
        auto rectangle = makeLayer("Rectangle", {0, 0}, {100, 100});
        draw(rectangle);
        ASSERT_EQ(rectangle->superPicture(), d.settings);
        EXPECT_EQ(rectangle->extentsInLayer(d.settings.get()), c.drawn);
        settle();
        undo->undo();
    }
}

TEST_F(DrawTest, AnyKeyOrLeavingCancelsAndOtherKeysStillWork) {
    struct Case {
        const char* what;
        std::function<void(ScriptedEventSource&)> steps;
        bool keyPassedOn;
    };
    const std::vector<Case> cases = {
        {"a letter", [](ScriptedEventSource& s) { s.keyDown(0, "a"); }, true},
        {"Escape", [](ScriptedEventSource& s) { s.keyDown(kEscapeKeyCode); }, false},
        {"deactivation", [](ScriptedEventSource& s) { s.deactivate(); }, false},
        {"no more events", [](ScriptedEventSource&) {}, false},
        {"a click outside the canvas",
         [this](ScriptedEventSource& s) {
             s.post(mouseDownAt({-5000, -5000}));
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        script();
        source->flagsChanged(0);  // ignored
        c.steps(*source);
        const size_t sentBefore = source->sentToApplication().size();
        auto layer = makeLayer("Rectangle");
        draw(layer);
        EXPECT_FALSE(layer->superPicture());
        const size_t keys = source->sentToApplication().size() - sentBefore;
        EXPECT_EQ(keys, c.keyPassedOn ? 1u : 0u);
        EXPECT_FALSE(undo->canUndo());
    }
}

}  // namespace
}  // namespace fm::testing
