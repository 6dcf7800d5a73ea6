// The export menu, the recording toggle and the export sheet, offscreen, over a host of the test's own: the
// output sizes, the presets and format words, the stored preferences, the proposed file name, a render that is
// cancelled and one that is refused or fails, and the blinking record button on virtual time.
#include "shell/ExportSheet.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include "document/FMDocument.h"
#include "export/sharing_support.h"
#include "model/FMLayer.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/net/URL.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Workspace.h"
#include "preview/FMPlaybackView.h"
#include "preview/Recording.h"
#include "shell/ExportMenu.h"
#include "sidebar/ColorPicker.h"
#include "sidebar/sidebar_test_support.h"

namespace fm {
namespace {

using testing::app;

// The format control's segments, read from the format rows.
constexpr int kMP4 = recordingFormatSegment(RecordingFormatMP4);
// The segments are looked up from the format table rather than written as numbers, so every test
// below follows the rows wherever they stand. kMP4 above is found the same way.
constexpr int kGIF = recordingFormatSegment(RecordingFormatGIF);
constexpr int kMOV = recordingFormatSegment(RecordingFormatMOV);

// Every case is sized against a 375 by 667 source. A width alone keeps the aspect ratio, so 320w
// gives 667 × 320 / 375 = 569.17, which is expected as 569, and 1080h gives 375 × 1080 / 667 =
// 607.2, expected as 607. Only a text with both a w and an h is expected to letterbox. The words
// are matched in any case. Max limits the source already fits in leave it unchanged, and texts
// with zero or no numbers fall back to the source size.
TEST(SizeFromString, TheExamplesAndTheLimitsOfTheText) {
    struct Case {
        std::string text;
        double w, h;
        bool letterboxed;
    };
    for (const Case& c : std::vector<Case>{{"100%", 375, 667, false},
                                           {"200%", 750, 1334, false},
                                           {"320w", 320, 569, false},
                                           {"1080h", 607, 1080, false},
                                           {"Dribbble 800w 600h Gif", 800, 600, true},
                                           {"dribbble 800W 600H gif", 800, 600, true},
                                           {"Twitter 1280maxw 1024maxh Video", 375, 667, false},
                                           {"Instagram 1080w 1920maxh Video", 1079, 1919, false},
                                           {"0% 0w", 375, 667, false},
                                           {"no numbers at all", 375, 667, false}}) {
        SCOPED_TRACE(c.text);
        // The flag starts as the opposite of the expected answer, so the check proves that
        // sizeFromString writes it in every case rather than leaving it as it was.
        bool letterboxed = !c.letterboxed;
        const CGSize size = sizeFromString(c.text, &letterboxed, 375, 667);
        EXPECT_EQ(size.width, c.w);
        EXPECT_EQ(size.height, c.h);
        EXPECT_EQ(letterboxed, c.letterboxed);
    }
    // A zero or negative source dimension yields 0 by 0. The flag starts true and must still be
    // true afterwards, which shows these inputs leave it unwritten.
    for (CGSize source : {CGSize{0, 667}, CGSize{375, 0}, CGSize{-1, 10}}) {
        bool letterboxed = true;
        const CGSize size = sizeFromString("200%", &letterboxed, source.width, source.height);
        EXPECT_EQ(size.width, 0);
        EXPECT_EQ(size.height, 0);
        EXPECT_TRUE(letterboxed);  // not written
    }
}

// The menu is read back as one string per action, the text and the object name joined by a space,
// with "-" for a separator. This pins both the order and the action each item is wired to.
TEST(ExportMenu, ItemsInOrderWithTheirActions) {
    app();
    std::unique_ptr<QMenu> menu(makeExportMenu());
    EXPECT_EQ(menu->title(), "Export");
    QStringList items;
    for (QAction* a : menu->actions()) items << (a->isSeparator() ? "-" : a->text() + " " + a->objectName());
    EXPECT_EQ(items, (QStringList{"Share Version to Web shareToWeb2:", "Export Local HTML file exportWebViewer:",
                                  "Mirror to iOS mirrorClicked:", "-", "Export Selection as Images exportLayers:", "-",
                                  "Record Animated Gif recordGif:", "Record Video recordVideo:"}));
    // No export item may carry a keyboard shortcut.
    for (QAction* a : menu->actions()) EXPECT_TRUE(a->shortcut().isEmpty());
}

// ---- the sheet over a host double ----

class TestHost : public ExportHost {
public:
    // The document window is shown in the constructor so the window-modal sheet has a visible
    // parent.
    QWidget window;
    std::shared_ptr<FMDocument> doc;
    std::vector<std::shared_ptr<FMLayer>> selection;
    // This is the backing scale factor handed to the controller. It decides whether the first size
    // item reads 200% or 100%.
    double scale = 1;
    // These flags only record what the controller asked of the host, so tests can check that the
    // calls happened.
    bool recording = false, paused = false, detached = false, previewShown = false, previewHidden = false;
    bool previewTookKeyboard = false;
    std::shared_ptr<Recording> currentTape;
    // This stays empty until the controller sets it, so a test can tell "never set" apart from
    // false.
    std::optional<bool> prefersMouseCursor;
    // The host owns the record button it hands out through recordButton. The controller swaps its
    // image while recording.
    QPushButton record;
    int mirrors = 0;

    // The render: records each call and, when `hold` is set, waits until the test lets it go or the progress
    // callback answers false.
    struct Call {
        // A raw pointer is kept only to compare identities across two exports. It does not own the
        // recording.
        const Recording* recording;
        unsigned format;
        bool audio;
        int width, height, cursor;
        std::string path;
    };
    // The mutex guards calls, hold, release and renderRunning. The render runs while the test
    // thread keeps pumping the run loop and clicking, so both sides touch these fields.
    std::mutex m;
    std::condition_variable cv;
    std::vector<Call> calls;
    bool hold = false, release = false, renderRunning = false;
    // This status is returned when the render finishes on its own. A false answer from the
    // progress callback overrides it with Cancelled.
    RecordingRenderResult::Status answer = RecordingRenderResult::Status::Done;
    // A weak pointer watches whether anything still owns the rendered recording, without keeping
    // it alive itself.
    std::weak_ptr<Recording> heldDuringRender;

    // The one 375 by 667 screen matches previewScreenSize, so the sheet's sizes are derived from
    // 375 by 667.
    TestHost() {
        window.resize(800, 600);
        window.show();
        doc = std::make_shared<FMDocument>();
        auto prototype = std::make_shared<FMPrototype>();
        prototype->setScreens({std::make_shared<FMScreen>("Home", CGSize{375, 667})});
        doc->setPrototype(prototype);
    }
    QWidget* documentWindow() override { return &window; }
    std::shared_ptr<FMDocument> document() override { return doc; }
    std::vector<std::shared_ptr<FMLayer>> selectedLayers() override { return selection; }
    double backingScaleFactor() override { return scale; }
    void mirrorClicked() override { ++mirrors; }
    void setPrefersMouseCursor(bool prefers) override { prefersMouseCursor = prefers; }
    bool isRecording() override { return recording; }
    void startRecording() override {
        recording = true;
        paused = false;
        currentTape = std::make_shared<Recording>();
    }
    void stopRecording() override { recording = false; }
    void setPaused(bool p) override { paused = p; }
    std::shared_ptr<Recording> tape() override { return currentTape; }
    void setTape(std::shared_ptr<Recording> t) override { currentTape = std::move(t); }
    // This is the source size every size text is resolved against. For example, 320w resolves to
    // 320 by 569.
    CGSize previewScreenSize() override { return {375, 667}; }
    void showPreviewWindow(bool takeKeyboard) override {
        previewShown = true;
        previewTookKeyboard = takeKeyboard;
    }
    bool previewIsDetached() override { return detached; }
    void hidePreviewWindow() override { previewHidden = true; }
    QAbstractButton* recordButton() override { return &record; }
    // Each call is recorded and renderRunning is raised under the lock before any waiting, so a
    // test polling renderRunning knows that calls already holds this call.
    RecordingRenderResult renderRecording(const std::shared_ptr<Recording>& recording, unsigned format, bool audio,
                                          int width, int height, const CGColorRef&, int cursor, const std::string& path,
                                          const RecordingRenderProgress& progress) override {
        std::unique_lock<std::mutex> lock(m);
        calls.push_back({recording.get(), format, audio, width, height, cursor, path});
        // Keeping a weak reference lets a test check that the recording outlives the preview
        // dropping it.
        heldDuringRender = recording;
        renderRunning = true;
        cv.notify_all();
        RecordingRenderResult result;
        result.status = answer;
        // Only a failing render carries a reason. The sheet shows it as the alert's informative
        // text.
        result.reason = answer == RecordingRenderResult::Status::Failed ? "the encoder refused the frame" : "";
        // While held, the loop polls progress with the lock released, so the callback never runs
        // under the host's mutex. A false answer ends the loop as a cancel.
        while (hold && !release) {
            lock.unlock();
            const bool goOn = progress(0.5);
            lock.lock();
            if (!goOn) {
                result.status = RecordingRenderResult::Status::Cancelled;
                break;
            }
            // A short timed wait, rather than a plain wait, lets the loop both see release
            // promptly and poll progress again.
            cv.wait_for(lock, std::chrono::milliseconds(5));
        }
        // Progress 1.0 is reported on every exit, including after a cancel. renderRunning drops
        // just before returning.
        progress(1.0);
        renderRunning = false;
        return result;
    }
};

// Each test gets a fresh host and controller, alerts recorded instead of shown, a workspace opener
// that only logs URLs, and a temporary folder.
class ExportSheetTest : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        alerts = std::make_shared<testing::RecordingAlerts>();
        // The recorded alerts answer with their fourth button. For the viewer-app question that
        // button is Cancel, so the question leads nowhere.
        alerts->answer = AlertFirstButtonReturn + 3;
        // The previous presenter and opener are kept so TearDown can put them back.
        previousAlerts = setAlertPresenter(alerts);
        previousOpener = setWorkspaceOpener([this](const std::string& url) {
            opened.push_back(url);
            return true;
        });
        auto& defaults = UserDefaults::standardUserDefaults();
        // Clearing the three stored preferences makes every sheet open on its defaults unless a
        // test stores values first.
        for (const char* key : {kExportPreferenceKey, kPrefersHiddenCursorKey, kResolutionPreferenceKey})
            defaults.removeObjectForKey(key);
        host = std::make_unique<TestHost>();
        controller = std::make_unique<ExportController>(*host);
        // The save panel records each request and completes at once with savePath. Left empty,
        // savePath acts as a cancelled panel and no render is started.
        controller->savePanel = [this](QWidget*, const SavePanelRequest& request,
                                       std::function<void(std::optional<std::string>)> completion) {
            requests.push_back(request);
            completion(savePath);
        };
        folder = files::createUniqueTemporaryDirectory();
    }
    // The controller is destroyed first, then queued run-loop work is drained, and only then is
    // the host destroyed. The controller was built on a reference to the host, so the host must
    // outlive it and anything it queued.
    void TearDown() override {
        controller.reset();
        RunLoop::runUntilIdle();
        host.reset();
        setAlertPresenter(previousAlerts);
        setWorkspaceOpener(previousOpener);
        files::removeItem(folder);
    }
    // Records a run and stops it: the sheet opens.
    void recordAndStop() {
        // The first toggle starts recording and the second stops it. Stopping is what opens the
        // sheet.
        controller->_toggleRecording();
        ASSERT_TRUE(host->recording);
        controller->_toggleRecording();
        ASSERT_NE(controller->sheet(), nullptr);
    }
    void typeSize(const std::string& text) {
        // Setting the edit text directly is followed by an explicit resolutionChanged call, so the
        // controller reacts as it would to typing.
        controller->sizeBox()->setEditText(QString::fromStdString(text));
        controller->resolutionChanged();
    }
    void pressExport() {
        controller->exportRecordingButtonPressed();
        // This waits until either a render has begun or an alert has appeared, since a refused
        // size stops before any render starts.
        ASSERT_TRUE(RunLoop::runUntil([&] { return controller->isExporting() || !alerts->alerts.empty(); }, 10));
    }
    bool waitForRenderEnd() {
        // This returns false if the export is still running after 20 seconds, and the callers
        // assert on that.
        return RunLoop::runUntil([&] { return !controller->isExporting(); }, 20);
    }

    std::shared_ptr<testing::RecordingAlerts> alerts;
    std::shared_ptr<AlertPresenter> previousAlerts;
    WorkspaceOpener previousOpener;
    std::vector<std::string> opened;
    std::unique_ptr<TestHost> host;
    std::unique_ptr<ExportController> controller;
    std::vector<SavePanelRequest> requests;
    std::optional<std::string> savePath;
    std::string folder;
};

TEST_F(ExportSheetTest, TheSheetHasItsTaggedControlsAndStartsWithTheScreensScale) {
    // The sheet is opened twice, once at 2x and once at 1x. The first size item follows the scale,
    // and the list holds one more item at 2x (7 against 6).
    for (double scale : {2.0, 1.0}) {
        host->scale = scale;
        recordAndStop();
        QComboBox* size = controller->sizeBox();
        EXPECT_EQ(size->itemText(0), scale == 2 ? "200%" : "100%");
        EXPECT_EQ(size->currentText(), size->itemText(0));
        EXPECT_EQ(size->count(), scale == 2 ? 7 : 6);
    }
    // Stopping the recording also paused playback.
    EXPECT_TRUE(host->paused);
    EXPECT_EQ(controller->sheet()->size(), QSize(370, 200));
    EXPECT_EQ(controller->sheet()->windowModality(), Qt::WindowModal);
    EXPECT_EQ(controller->viewWithTag(kSizeTag), controller->sizeBox());
    // These geometries and the 370 by 200 size fix the sheet's layout in pixels.
    EXPECT_EQ(controller->viewWithTag(kSizeTag)->geometry(), QRect(101, 74, 215, 26));
    EXPECT_EQ(controller->viewWithTag(kAudioTag)->geometry(), QRect(100, 102, 215, 22));
    EXPECT_EQ(static_cast<QLabel*>(controller->viewWithTag(kMarginLabelTag))->text(), "Margin Color:");
    for (int tag : {kMarginColorTag, kCursorTag, kFormatTag}) EXPECT_NE(controller->viewWithTag(tag), nullptr);
    // The sheet opens with Sound ticked under the default format.
    EXPECT_TRUE(controller->audioBox()->isChecked());
    EXPECT_EQ(controller->exportButton()->geometry(), QRect(278, 168, 90, 30));
    EXPECT_TRUE(controller->exportButton()->isDefault());
}

// The format starts on MOV. Texts without a format word keep whatever format is current: 320w
// keeps MOV, and 1080h keeps the GIF that the previous text chose. A text with both w and h shows
// the margin colour well. Sound is enabled exactly when the chosen row carries sound.
TEST_F(ExportSheetTest, FormatWordsInTheSizeTextChooseTheFormatAndLetterboxingShowsTheMarginColour) {
    recordAndStop();
    struct Case {
        std::string text;
        int format;
        bool margin;
    };
    controller->setFormatSegment(kMOV);
    for (const Case& c : std::vector<Case>{{"320w", kMOV, false},
                                           {"Instagram 1080w 1920maxh Video", kMP4, false},
                                           {"dribbble 800w 600h gif", kGIF, true},
                                           {"1080h", kGIF, false},
                                           {"Twitter 1280maxw 1024maxh Video", kMP4, false},
                                           {"My ProRes 500w 500h", kMOV, true}}) {
        SCOPED_TRACE(c.text);
        typeSize(c.text);
        EXPECT_EQ(controller->formatSegment(), c.format);
        EXPECT_EQ(controller->marginWell()->isVisibleTo(controller->sheet()), c.margin);
        EXPECT_EQ(controller->audioBox()->isEnabled(), bool(kRecordingFormats[c.format].carriesSound));
    }
    // Choosing a preset puts its text in the box first.
    controller->sizeBox()->setCurrentIndex(3);
    // The selection handler is called directly after setCurrentIndex. Picking preset index 3 first
    // copies its text into the box, and that text's gif word then selects GIF.
    controller->comboBoxSelectionDidChange();
    EXPECT_EQ(controller->sizeBox()->currentText(), "Dribbble 800w 600h Gif");
    EXPECT_EQ(controller->formatSegment(), kGIF);
}

// Switching to GIF both unticks and disables Sound. Switching back to MP4 restores the tick as
// well as the enabled state.
TEST_F(ExportSheetTest, GifUnticksAudioAndVideoTicksItAgain) {
    recordAndStop();
    controller->setFormatSegment(kGIF);
    controller->formatChanged();
    EXPECT_FALSE(controller->audioBox()->isChecked());
    EXPECT_FALSE(controller->audioBox()->isEnabled());
    controller->setFormatSegment(kMP4);
    controller->formatChanged();
    EXPECT_TRUE(controller->audioBox()->isChecked());
    EXPECT_TRUE(controller->audioBox()->isEnabled());
}

// A stored format past the last row clamps to the last row, and a negative one to the first. A
// stored hidden cursor gives cursor segment 2. Otherwise the prototype's mouse-cursor preference
// gives 1, and neither gives 0. Every case also stores the Twitter size text, whose Video word
// must not override the stored format.
TEST_F(ExportSheetTest, StoredPreferencesAreClampedAndChooseTheCursor) {
    auto& defaults = UserDefaults::standardUserDefaults();
    struct Case {
        int64_t format;
        int expected;
        bool hidden, prefersMouse;
        int cursor;
    };
    const int last = kRecordingFormatCount - 1;
    for (const Case& c :
         std::vector<Case>{{7, last, false, false, 0}, {-1, 0, false, true, 1}, {1, 1, true, true, 2}}) {
        SCOPED_TRACE(c.format);
        defaults.setInteger(c.format, kExportPreferenceKey);
        defaults.setBool(c.hidden, kPrefersHiddenCursorKey);
        defaults.setObject(Value("Twitter 1280maxw 1024maxh Video"), kResolutionPreferenceKey);
        host->doc->prototype()->setPrefersMouseCursor(c.prefersMouse);
        recordAndStop();
        EXPECT_EQ(controller->sizeBox()->currentText(), "Twitter 1280maxw 1024maxh Video");
        EXPECT_EQ(controller->formatSegment(), c.expected);  // the stored format wins over the word
        EXPECT_EQ(controller->cursorSegment(), c.cursor);
    }
}

// "PlayerViewController.exportPreference" keeps a user's format from one version to the next: 0 is Video, 1 Gif, 2
// ProRes, wherever their rows stand in the sheet. A stored value selects its format as the sheet opens, and an export
// stores its format's value.
TEST_F(ExportSheetTest, TheStoredFormatIs0Video1Gif2ProRes) {
    // Each row pairs a stored value with the title and format code it must select.
    auto& defaults = UserDefaults::standardUserDefaults();
    const struct {
        int64_t stored;
        const char* title;
        unsigned code;
    } formats[] = {{0, "Video", RecordingFormatMP4},
                   {1, "Gif 😭", RecordingFormatGIF},
                   {2, "ProRes", RecordingFormatMOV}};
    savePath = folder + "/out";
    for (const auto& f : formats) {
        SCOPED_TRACE(f.title);
        defaults.setInteger(f.stored, kExportPreferenceKey);
        recordAndStop();
        const RecordingFormatRow& row = kRecordingFormats[controller->formatSegment()];
        EXPECT_STREQ(row.title, f.title);
        EXPECT_EQ(row.code, f.code);
        // The stored value is overwritten with -1 before exporting, so the check afterwards proves
        // that the export itself wrote the row's value back.
        defaults.setInteger(-1, kExportPreferenceKey);
        pressExport();
        ASSERT_TRUE(waitForRenderEnd());
        EXPECT_EQ(host->calls.back().format, f.code);
        EXPECT_EQ(defaults.integerForKey(kExportPreferenceKey), f.stored);
        // Closing between rounds lets the next recordAndStop open a new sheet that reads the
        // stored value again.
        controller->closeButtonPressed();
    }
}

// The row a stored value names is found by the value, not by the row's place: a format added between others leaves
// every stored value naming its format. Past the rows' values a value names the nearest; between them, without a row
// of its own, the first row.
TEST(FormatPreference, AStoredValueNamesItsRowWhereverTheRowStands) {
    // A row with value 5 and code 9 is inserted at index 1, moving the table's other rows down by
    // one place.
    constexpr RecordingFormatRow rows[] = {kRecordingFormats[0],
                                           [] {
                                               RecordingFormatRow added = kRecordingFormats[0];
                                               added.code = 9;
                                               added.preference = 5;
                                               added.extension = "new";
                                               return added;
                                           }(),
                                           kRecordingFormats[1], kRecordingFormats[2]};
    // This checks at compile time that the altered table still passes the consistency rule.
    static_assert(recordingFormatsAreConsistent(rows));
    const struct {
        int64_t stored;
        // Value 3 lies between 2 and 5 and has no row, so it names the first row, MP4. Value -1
        // lies below every value and names the nearest, MP4 at 0. Value 7 lies above every value
        // and names the largest, the added row.
        unsigned code;
    } cases[] = {{0, RecordingFormatMP4},
                 {1, RecordingFormatGIF},
                 {2, RecordingFormatMOV},
                 {5, 9},
                 {3, RecordingFormatMP4},
                 {-1, RecordingFormatMP4},
                 {7, 9}};
    for (const auto& c : cases)
        EXPECT_EQ(rows[recordingFormatIndexOfPreference(rows, c.stored)].code, c.code) << c.stored;
    // The sheet's own rows, whichever they are: past every value, the row of the largest or the smallest.
    int most = 0, least = 0;
    // This scan finds the rows with the largest and the smallest stored value in the sheet's real
    // table, whatever their places.
    for (int i = 0; i < kRecordingFormatCount; ++i) {
        if (kRecordingFormats[i].preference > kRecordingFormats[most].preference) most = i;
        if (kRecordingFormats[i].preference < kRecordingFormats[least].preference) least = i;
    }
    EXPECT_EQ(recordingFormatSegmentOfPreference(kRecordingFormats[most].preference + 5), most);
    EXPECT_EQ(recordingFormatSegmentOfPreference(kRecordingFormats[least].preference - 1), least);
}

// The format control is the format table, row for row. A click on a row's segment offers the Sound box, ticked,
// exactly when its format carries sound, and Export then renders the row's format (with sound as the box says) to a
// file of its extension; the row's size word chooses it and offers the box likewise.
TEST_F(ExportSheetTest, EverySegmentOffersSoundAsItsFormatCarriesItAndExportsItsFormat) {
    // The format control must hold exactly one button per table row.
    recordAndStop();
    const auto buttons = controller->viewWithTag(kFormatTag)->findChildren<QAbstractButton*>();
    ASSERT_EQ(buttons.size(), kRecordingFormatCount);
    savePath = folder + "/out";
    std::set<unsigned> codes;
    std::set<std::string> extensions;
    // Every row after every other, so that the box is seen going both ways.
    for (int before = 0; before < kRecordingFormatCount; ++before) {
        for (int segment = 0; segment < kRecordingFormatCount; ++segment) {
            if (segment == before) continue;
            const RecordingFormatRow& row = kRecordingFormats[segment];
            SCOPED_TRACE(std::string(kRecordingFormats[before].title) + " then " + row.title);
            EXPECT_EQ(buttons[segment]->text().toStdString(), row.title);
            QTest::mouseClick(buttons[before], Qt::LeftButton);
            QTest::mouseClick(buttons[segment], Qt::LeftButton);
            EXPECT_EQ(controller->formatSegment(), segment);
            EXPECT_EQ(controller->audioBox()->isEnabled(), row.carriesSound);
            EXPECT_EQ(controller->audioBox()->isChecked(), row.carriesSound);
            pressExport();
            ASSERT_TRUE(waitForRenderEnd());
            const auto call = host->calls.back();
            EXPECT_EQ(call.format, row.code);
            EXPECT_EQ(call.audio, row.carriesSound);
            // The save panel's extension is compared with both the row and extensionForFormat of
            // the rendered code, so the request and the written format cannot disagree.
            EXPECT_EQ(requests.back().extension, row.extension) << "the save panel asks for what is written";
            EXPECT_EQ(requests.back().extension, extensionForFormat(call.format));
            codes.insert(call.format);
            extensions.insert(requests.back().extension);

            // Going back to the other row and typing only the row's size word checks that the word
            // alone reselects the segment and its Sound state.
            QTest::mouseClick(buttons[before], Qt::LeftButton);
            typeSize(std::string("A ") + row.sizeWord + " at 100%");
            EXPECT_EQ(controller->formatSegment(), segment) << "its word chooses it";
            EXPECT_EQ(controller->audioBox()->isEnabled(), row.carriesSound);
        }
    }
    // Collecting codes and extensions in sets shows that no two rows share either.
    EXPECT_EQ(codes.size(), size_t(kRecordingFormatCount)) << "every row has a code of its own";
    EXPECT_EQ(extensions.size(), size_t(kRecordingFormatCount)) << "every row has an extension of its own";
}

// Demo.mp4 and Demo 2.mp4 exist, so the MP4 proposal is Demo 3. Demo.gif does not affect the MOV
// proposal, which stays Demo. The folder proposed is the document's own.
TEST_F(ExportSheetTest, TheProposedNameIsTheFirstFreeOneInTheFolder) {
    Error error;
    ASSERT_TRUE(host->doc->writeToURL(folder + "/Demo.fmd", "", &error));
    host->doc->setFileURL(URL::fileURLWithPath(folder + "/Demo.fmd"));
    for (const char* taken : {"Demo.mp4", "Demo 2.mp4", "Demo.gif"})
        ASSERT_TRUE(files::writeFile(folder + "/" + taken, std::string_view("x"), false));
    recordAndStop();
    // The first press uses the default MP4 format. savePath is left empty, so both panels complete
    // as cancelled.
    controller->exportRecordingButtonPressed();
    controller->setFormatSegment(kMOV);
    controller->exportRecordingButtonPressed();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].proposedName, "Demo 3");
    EXPECT_EQ(requests[0].extension, "mp4");
    EXPECT_EQ(requests[0].directory, folder);
    EXPECT_EQ(requests[1].proposedName, "Demo");
    EXPECT_EQ(requests[1].extension, "mov");
    RunLoop::runUntilIdle();
    EXPECT_TRUE(host->calls.empty());  // the panel was cancelled both times
}

TEST_F(ExportSheetTest, CancelRestoresTheControlsAndASecondExportReusesTheRecording) {
    recordAndStop();
    typeSize("320w");
    // Cursor segment 1 is the arrow. It also sets the prototype's mouse-cursor preference to true,
    // as checked below.
    controller->setCursorSegment(1);
    controller->setFormatSegment(kMP4);
    savePath = folder + "/out.mp4";
    // With hold set, the render keeps polling progress until it is released or cancelled.
    host->hold = true;
    pressExport();
    // renderRunning is read under the host's mutex because it is written by the render.
    ASSERT_TRUE(RunLoop::runUntil(
        [&] {
            std::lock_guard<std::mutex> lock(host->m);
            return host->renderRunning;
        },
        10));
    // The progress view stands in for the controls.
    EXPECT_NE(controller->progressBar(), nullptr);
    EXPECT_FALSE(controller->sizeBox()->isVisible());
    // The global flag is raised for as long as a render is in progress.
    EXPECT_TRUE(g_render_in_process.load());
    const Recording* tape = host->calls.at(0).recording;
    // Cancel makes the progress callback answer false, which ends the held loop with a Cancelled
    // status.
    QTest::mouseClick(controller->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(waitForRenderEnd());
    EXPECT_FALSE(g_render_in_process.load());
    EXPECT_EQ(controller->progressBar(), nullptr);
    EXPECT_TRUE(controller->sizeBox()->isVisible());
    // After the cancel the size text and cursor segment are restored as they were, and no alert or
    // saved line appears.
    EXPECT_EQ(controller->sizeBox()->currentText(), "320w");
    EXPECT_EQ(controller->cursorSegment(), 1);
    EXPECT_TRUE(alerts->alerts.empty());  // a cancel is no failure
    EXPECT_EQ(controller->doneLabel()->text(), "") << "a cancelled export went nowhere";

    const auto call = host->calls.at(0);
    EXPECT_EQ(call.format, unsigned(RecordingFormatMP4));
    EXPECT_TRUE(call.audio);
    // The width and height come from 320w against 375 by 667, giving 320 by 569.
    EXPECT_EQ(call.width, 320);
    EXPECT_EQ(call.height, 569);
    EXPECT_EQ(call.cursor, int(RecordingCursorArrow));
    EXPECT_EQ(call.path, folder + "/out.mp4");
    EXPECT_EQ(host->prefersMouseCursor, std::optional<bool>(true));
    auto& defaults = UserDefaults::standardUserDefaults();
    // The preferences were written when the export began, even though that export was later
    // cancelled.
    EXPECT_EQ(defaults.integerForKey(kExportPreferenceKey), kMP4);
    EXPECT_FALSE(defaults.boolForKey(kPrefersHiddenCursorKey));
    EXPECT_EQ(defaults.stringForKey(kResolutionPreferenceKey), "320w");

    // The second export renders the same recording, which the render holds even when the preview drops it.
    controller->setFormatSegment(kGIF);
    controller->setCursorSegment(2);
    pressExport();
    ASSERT_TRUE(RunLoop::runUntil(
        [&] {
            std::lock_guard<std::mutex> lock(host->m);
            return host->renderRunning;
        },
        10));
    // The host drops its tape while the render is held. The recording still being alive shows that
    // the export holds its own reference.
    host->setTape(nullptr);
    EXPECT_FALSE(host->heldDuringRender.expired());
    {
        std::lock_guard<std::mutex> lock(host->m);
        // Release is set under the lock and the render is woken, so the held loop ends with the
        // answer status.
        host->release = true;
        host->cv.notify_all();
    }
    ASSERT_TRUE(waitForRenderEnd());
    // Released once the render's block has gone.
    EXPECT_TRUE(RunLoop::runUntil([&] { return host->heldDuringRender.expired(); }, 10));
    ASSERT_EQ(host->calls.size(), 2u);
    // A finished export says where the file went.
    EXPECT_TRUE(controller->doneLabel()->isVisible());
    // The saved line gives the file name and then its folder. savePath is still out.mp4 from the
    // first export.
    EXPECT_EQ(controller->doneLabel()->text().toStdString(), "Saved out.mp4 in " + folder);
    // Both calls rendered the very same recording, compared by pointer.
    EXPECT_EQ(host->calls[1].recording, tape);
    EXPECT_EQ(host->calls[1].format, unsigned(RecordingFormatGIF));
    EXPECT_EQ(host->calls[1].cursor, int(RecordingCursorNone));
    EXPECT_TRUE(defaults.boolForKey(kPrefersHiddenCursorKey));
}

// A word-wrapped line breaks a folder after any "/" where its room ends: the line is as wide as it is, and the sheet
// as wide as the line, the Export button at its bottom right.
TEST_F(ExportSheetTest, TheSavedLineKeepsAFolderThatFitsOnOneLine) {
    recordAndStop();
    // This render writes nothing, so the path need not exist. The long folder has to fit on one
    // line by widening the sheet.
    savePath = "/home/designer/Documents/Client Prototypes/Second Round/out.mp4";  // the render here writes nothing
    pressExport();
    ASSERT_TRUE(waitForRenderEnd());
    QLabel* line = controller->doneLabel();
    ASSERT_EQ(line->text().toStdString(), "Saved out.mp4 in /home/designer/Documents/Client Prototypes/Second Round");
    const QFontMetrics metrics(line->font());
    // The label is at least as wide as its text and shorter than two line spacings, so the text
    // sits on one line.
    EXPECT_GE(line->width(), metrics.horizontalAdvance(line->text()));
    EXPECT_LT(line->heightForWidth(line->width()), 2 * metrics.lineSpacing()) << "one line";
    QDialog* sheet = controller->sheet();
    EXPECT_GT(sheet->width(), 370);
    // The sheet grew past its 370-pixel width, the Export button stays 3 pixels from the right
    // edge, and the label sits between Close and Export.
    EXPECT_EQ(controller->exportButton()->geometry().right(), sheet->width() - 3);
    EXPECT_LE(line->geometry().right(), controller->exportButton()->geometry().left());
    EXPECT_GE(line->geometry().left(), controller->closeButton()->geometry().right());
}

TEST_F(ExportSheetTest, SizesTheRenderCannotTakeAndFailedRendersAreReported) {
    recordAndStop();
    savePath = folder + "/out.mp4";
    // These sizes are refused before any render: 10000% of 375 by 667 is 37500 by 66700. Each one
    // gives a single alert and leaves the controller not exporting.
    for (const char* text : {"10000%", "9000w 10h", "8000w 8000h"}) {
        SCOPED_TRACE(text);
        alerts->alerts.clear();
        typeSize(text);
        pressExport();
        ASSERT_EQ(alerts->alerts.size(), 1u);
        EXPECT_EQ(alerts->alerts[0].messageText, "The recording can't be exported");
        EXPECT_FALSE(controller->isExporting());
    }
    EXPECT_TRUE(host->calls.empty());
    // 8192 by 4320 is accepted. The host is then told to fail, so the render's own refusal is
    // reported.
    typeSize("8192w 4320h");  // the largest size accepted
    alerts->alerts.clear();
    host->answer = RecordingRenderResult::Status::Failed;
    pressExport();
    ASSERT_TRUE(waitForRenderEnd());
    ASSERT_EQ(host->calls.size(), 1u);
    ASSERT_EQ(alerts->alerts.size(), 1u);
    // A failed render uses a different message from a refused size, with the host's reason as the
    // informative text, and the controls come back.
    EXPECT_EQ(alerts->alerts[0].messageText, "The recording could not be exported");
    EXPECT_EQ(alerts->alerts[0].informativeText, "the encoder refused the frame");
    EXPECT_TRUE(controller->sizeBox()->isVisible());
}

TEST_F(ExportSheetTest, RecordingBlinksAndStoppingOpensTheSheetWithTheChosenFormat) {
    // A virtual clock makes runFor advance time instantly, so the 0.25-second blink steps are
    // checked without waiting.
    ScopedVirtualClock clock;
    controller->recordVideo();
    EXPECT_TRUE(host->recording);
    EXPECT_TRUE(host->previewShown);
    // Starting a video recording brings the preview forward with keyboard focus.
    EXPECT_TRUE(host->previewTookKeyboard) << "the preview comes forward to be played";
    EXPECT_EQ(controller->recordImageName(), "RecordOn");
    RunLoop::runFor(0.25);
    EXPECT_EQ(controller->recordImageName(), "RecordOff");
    RunLoop::runFor(0.25);
    EXPECT_EQ(controller->recordImageName(), "RecordOn");
    // Marking the preview detached makes stopping hide it, and closing the sheet later shows it
    // again.
    host->detached = true;
    // recordGif while recording stops the recording, pauses playback and opens the sheet on GIF.
    controller->recordGif();  // while recording: stops, and the sheet opens on Gif
    EXPECT_FALSE(host->recording);
    EXPECT_TRUE(host->paused);
    EXPECT_TRUE(host->previewHidden);
    EXPECT_EQ(controller->recordImageName(), "RecordOff");
    RunLoop::runFor(1);
    // After a further second of virtual time the image is still off, so the blink timer has
    // stopped.
    EXPECT_EQ(controller->recordImageName(), "RecordOff");  // no blinking after the stop
    ASSERT_NE(controller->sheet(), nullptr);
    EXPECT_EQ(controller->formatSegment(), kGIF);
    controller->stopRecording();  // not recording: nothing
    // Close drops the recording and brings the detached preview back 0.1 s later, the keyboard left with the
    // document window.
    host->previewShown = false;
    // Closing the sheet drops the recording at once. The preview returns after 0.1 seconds of
    // virtual time without taking the keyboard.
    controller->closeButtonPressed();
    EXPECT_EQ(host->tape(), nullptr);
    RunLoop::runFor(0.1);
    EXPECT_TRUE(host->previewShown);
    EXPECT_FALSE(host->previewTookKeyboard);
}

TEST_F(ExportSheetTest, TheMenuActionsReachTheirExports) {
    // Menu actions are dispatched by name. An unknown name such as cut: is refused with false.
    EXPECT_TRUE(controller->performMenuAction("mirrorClicked:"));
    EXPECT_EQ(host->mirrors, 1);
    EXPECT_FALSE(controller->performMenuAction("cut:"));
    // The viewer application asks first; Cancel does nothing.
    controller->exportMacApp();
    ASSERT_EQ(alerts->alerts.size(), 1u);
    EXPECT_EQ(alerts->alerts[0].messageText, "Just so you know...");
    EXPECT_EQ(alerts->alerts[0].buttons, (std::vector<std::string>{"Share Version Link", "Export Local HTML File",
                                                                   "Export Viewer App", "Cancel"}));
    // Images of the selected layers go beside the document.
    Error error;
    ASSERT_TRUE(host->doc->writeToURL(folder + "/Demo.fmd", "", &error));
    host->doc->setFileURL(URL::fileURLWithPath(folder + "/Demo.fmd"));
    // With no selection, exportLayers writes and opens nothing.
    controller->exportLayers();  // no selection: nothing
    EXPECT_TRUE(opened.empty());
    host->selection = {host->doc->prototype()->entryScreen()};
    controller->exportLayers();
    EXPECT_TRUE(files::fileExists(folder + "/Home.png"));
    // The opener was given the folder's file URL. It returns true, but that does not count as a
    // file manager showing the images, so an alert still follows.
    EXPECT_EQ(opened, std::vector<std::string>{URL::fileURLWithPath(folder)});
    // No file manager answered that it shows them (the opener opening their folder is no such answer): the user is
    // told where they went, and so where nothing opens either.
    ASSERT_EQ(alerts->alerts.size(), 2u);
    EXPECT_EQ(alerts->alerts[1].messageText, "Images Exported");
    EXPECT_EQ(alerts->alerts[1].informativeText, "The images were saved in " + folder);
    // An opener that fails leads to the same alert with the folder.
    setWorkspaceOpener([](const std::string&) { return false; });
    controller->exportLayers();
    ASSERT_EQ(alerts->alerts.size(), 3u);
    EXPECT_EQ(alerts->alerts[2].informativeText, "The images were saved in " + folder);
    // A file manager shows them all, selected, and nothing more is said.
    std::vector<std::string> shown;
    // With a file-viewer hook set, each written path is shown and no alert is raised. Home.png and
    // Home 2.png already exist from the two earlier exports, so this one writes Home 3.png.
    setFileViewerForTesting([&](const std::string& path) { shown.push_back(path); });
    auto menu = std::make_shared<FMScreen>("Menu", CGSize{20, 10});
    host->doc->prototype()->addScreen(menu);
    host->selection = {host->doc->prototype()->entryScreen(), menu};
    controller->exportLayers();
    // The hook is cleared before asserting, so a failed check cannot leave it set for later tests.
    setFileViewerForTesting({});
    EXPECT_EQ(alerts->alerts.size(), 3u);
    EXPECT_EQ(shown, (std::vector<std::string>{folder + "/Home 3.png", folder + "/Menu.png"}));
    // A layer that cannot be written is told, with why (before, only the log said so).
    menu->setName(std::string("///"));  // nothing left to name its file after
    host->selection = {menu};
    controller->exportLayers();
    ASSERT_EQ(alerts->alerts.size(), 4u);
    EXPECT_EQ(alerts->alerts[3].messageText, "Problem Exporting");
    EXPECT_EQ(alerts->alerts[3].informativeText,
              "The layer could not be saved as an image. The layer's name leaves nothing to name the file after.");
}

}  // namespace
}  // namespace fm

// ---- one real export ----

#include "engine/simulation_support.h"
#include "platform/gl/GLContext.h"
#include "support/media_fixtures.h"

namespace fm {
namespace {

// The host's render is the real one.
class RenderingHost : public TestHost {
public:
    // The preview size matches the 64 by 48 screen, so 100% renders at 64 by 48, as ffprobe checks
    // later.
    CGSize previewScreenSize() override { return {64, 48}; }
    RecordingRenderResult renderRecording(const std::shared_ptr<Recording>& recording, unsigned format, bool audio,
                                          int width, int height, const CGColorRef& margin, int cursor,
                                          const std::string& path, const RecordingRenderProgress& progress) override {
        // The real render is used here, with every argument including the margin colour passed
        // straight through.
        return renderToFormat(recording, format, audio, width, height, margin, cursor, path, progress);
    }
};

TEST_F(ExportSheetTest, ARecordingExportsAsAnMP4ThatFFprobeReads) {
    auto screen = std::make_shared<FMScreen>("Home", CGSize{64, 48});
    auto prototype = std::make_shared<FMPrototype>();
    prototype->addScreen(screen);
    simtest::Player player(prototype);
    // The prototype must convert to a player, or there is nothing to simulate.
    ASSERT_TRUE(player.converted);
    // The global GL context is obtained before the player starts.
    globalGLContext();
    player.start(screen);
    auto tape = std::make_shared<Recording>();
    // The tape starts from a copy of the running simulation's state.
    sim_copy(&tape->_sim, &player.sim);
    tape->setRecording(true);
    tape->addEvent(InputEvent{player.sim.timestamp, {0, 0}, {0, 0}, INPUT_MOVE});
    // The second event lies 0.25 seconds after the first, so the recording spans a quarter second,
    // with a scroll after a move.
    tape->addEvent(InputEvent{player.sim.timestamp + 0.25f, {-1000, -1000}, {0, 0}, INPUT_SCROLL});
    tape->setRecording(false);

    RenderingHost rendering;
    rendering.doc->setPrototype(prototype);
    ExportController exporter(rendering);
    exporter.savePanel = [&](QWidget*, const SavePanelRequest&, std::function<void(std::optional<std::string>)> done) {
        done(folder + "/Home.mp4");
    };
    // Recording is started through the host and the prepared tape then replaces the empty one it
    // made. Stopping through the controller opens the sheet on that tape.
    rendering.startRecording();
    rendering.currentTape = tape;
    exporter.stopRecording();
    exporter.sizeBox()->setEditText("100%");
    exporter.setFormatSegment(kMP4);
    exporter.formatChanged();
    exporter.exportRecordingButtonPressed();
    // The first wait is for the export to begin, and the second allows up to 60 seconds for the
    // real encode to finish.
    ASSERT_TRUE(RunLoop::runUntil([&] { return exporter.isExporting(); }, 10));
    ASSERT_TRUE(RunLoop::runUntil([&] { return !exporter.isExporting(); }, 60));
    EXPECT_TRUE(alerts->alerts.empty());
    // Both references to the tape are dropped once the export has finished.
    tape.reset();
    rendering.currentTape.reset();

    // ffprobe's report must contain at least one video stream, encoded as h264 at 64 by 48.
    const auto probe = testing::ffprobe(folder + "/Home.mp4");
    ASSERT_FALSE(probe.is_null());
    bool video = false;
    for (const auto& stream : probe["streams"])
        if (stream["codec_type"] == "video") {
            video = true;
            EXPECT_EQ(stream["codec_name"], "h264");
            EXPECT_EQ(stream["width"], 64);
            EXPECT_EQ(stream["height"], 48);
        }
    EXPECT_TRUE(video);
}

}  // namespace
}  // namespace fm
