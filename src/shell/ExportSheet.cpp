/*
 * Runs a document window's exports: the Export pop-up's one-step actions, a record toggle with a
 * blinking record button and, once recording stops, a window-modal sheet where size, format,
 * cursor and audio are chosen before the recording is saved. ExportController reaches the window
 * only through ExportHost and keeps the sheet's controls as members, each also tagged for
 * viewWithTag. An export goes from the save panel through a short delayed call to _runExport,
 * which swaps the controls for a progress view and renders on a background queue; the render's end
 * comes back on the main queue to restore the controls. A shared alive flag and the render state's
 * mutex and condition tell callbacks and the destructor whether the controller still exists and
 * whether a render is still running.
 */
#include "shell/ExportSheet.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "document/FMDocument.h"
#include "export/ShareToWeb.h"
#include "export/WebViewerExport.h"
#include "model/FMColor.h"
#include "model/FMLayer.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "platform/dispatch/DelayedCall.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/JobFailure.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/graphics/Colour.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Helpers.h"
#include "preview/FMPlaybackView.h"
#include "rasterizer/LayerRasterizer.h"
#include "shell/Commands.h"
#include "shell/ExportMenu.h"
#include "sidebar/ColorPicker.h"

namespace fm {

namespace {

// The sheet's fixed size in pixels; the height is also frame()'s default, so controls are placed
// as measured from the bottom-left.
constexpr int kSheetWidth = 370, kSheetHeight = 200;

// A frame given with its origin at the bottom-left of the sheet's content, in Qt's top-down coordinates.
QRect frame(int x, int y, int w, int h, int height = kSheetHeight) { return QRect(x, height - y - h, w, h); }

// The tag is a dynamic Qt property, which viewWithTag later looks for among the sheet's
// descendants.
void setTag(QWidget* view, int tag) { view->setProperty("tag", tag); }

// The format segments are the rows of kRecordingFormats, in their order; the user defaults keep a row's stored
// preference, not its segment. A segment's number within them.
int clampedFormatSegment(int64_t segment) { return int(std::clamp<int64_t>(segment, 0, kRecordingFormatCount - 1)); }
// A segment outside the rows is clamped to the nearest one, so -1 (QButtonGroup's id when nothing
// is checked) gives row 0 and any number past the end gives the last row.
const RecordingFormatRow& formatOfSegment(int64_t segment) { return kRecordingFormats[clampedFormatSegment(segment)]; }
// Segment (0 Touch, 1 Arrow, 2 None) to the renderer's cursor code.
constexpr int kCursorCodes[3] = {RecordingCursorTouch, RecordingCursorArrow, RecordingCursorNone};

// Equal buttons of which one is selected.
class SegmentedControl : public QWidget {
public:
    // Each title becomes a checkable button whose group id is its index, so segment numbers are
    // positions in titles; the exclusive group allows one checked button at a time.
    SegmentedControl(const std::vector<std::string>& titles, QWidget* parent) : QWidget(parent) {
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        group_.setExclusive(true);
        for (size_t i = 0; i < titles.size(); ++i) {
            auto* button = new QPushButton(QString::fromStdString(titles[i]), this);
            button->setCheckable(true);
            button->setFocusPolicy(Qt::NoFocus);
            layout->addWidget(button, 1);
            group_.addButton(button, int(i));
        }
        // Segment 0 starts checked, so selectedSegment returns a button id from the start instead
        // of -1.
        group_.button(0)->setChecked(true);
        // Only user clicks emit idClicked; setSelectedSegment checks a button without calling
        // action, so selecting a segment in code does not run formatChanged.
        connect(&group_, &QButtonGroup::idClicked, this, [this](int) {
            if (action) action();
        });
    }
    int selectedSegment() const { return group_.checkedId(); }
    void setSelectedSegment(int segment) {
        // An id with no button leaves the current selection as it is.
        if (QAbstractButton* b = group_.button(segment)) b->setChecked(true);
    }
    QAbstractButton* segment(int i) const { return group_.button(i); }
    std::function<void()> action;

private:
    // Held by value; the buttons are children of this widget and are placed by its layout.
    QButtonGroup group_;
};

// Labels share a right-aligned column 100 pixels wide at the sheet's left, ending next to the
// controls that start around x 101.
QLabel* makeLabel(const std::string& text, int y, QWidget* parent) {
    auto* label = new QLabel(QString::fromStdString(text), parent);
    label->setGeometry(frame(0, y, 100, 22));
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

// The record button's two images: a filled red dot and an outlined one.
QIcon recordIcon(const std::string& name) {
    // Drawn anew on each call; only the exact name "RecordOn" gets the filled dot, and any other
    // name gets the outline.
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(220, 40, 40), 2));
    p.setBrush(name == "RecordOn" ? QColor(220, 40, 40) : QColor(Qt::transparent));
    p.drawEllipse(QRectF(7, 7, 18, 18));
    return QIcon(pixmap);
}

// The initial savePanel: a window-modal save dialog that deletes itself when closed and passes the
// chosen path to completion, or nothing when the dialog is cancelled.
void defaultSavePanel(QWidget* sheet, const SavePanelRequest& request,
                      std::function<void(std::optional<std::string>)> completion) {
    auto* dialog = new QFileDialog(sheet);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilter(QString::fromStdString("*." + request.extension));
    dialog->setDefaultSuffix(QString::fromStdString(request.extension));
    dialog->setDirectory(QString::fromStdString(request.directory));
    dialog->selectFile(QString::fromStdString(request.proposedName + "." + request.extension));
    dialog->setWindowModality(Qt::WindowModal);
    QObject::connect(dialog, &QFileDialog::finished, dialog,
                     [dialog, completion, extension = request.extension](int result) {
                         std::optional<std::string> path;
                         if (result == QDialog::Accepted && !dialog->selectedFiles().isEmpty()) {
                             std::string chosen = dialog->selectedFiles().front().toStdString();
                             // When files::pathExtension of the chosen path differs from the
                             // request's extension, the extension is appended, so the path handed
                             // on always ends with it.
                             if (files::pathExtension(chosen) != extension) chosen += "." + extension;
                             path = chosen;
                         }
                         completion(path);
                     });
    // open() returns at once; the path arrives later through finished, never from this call.
    dialog->open();
}

// Null for a null view or for one that is not a SegmentedControl; the segment accessors then read
// 0 or do nothing.
SegmentedControl* segmented(QWidget* view) { return dynamic_cast<SegmentedControl*>(view); }

}  // namespace

// savePanel is a member holding the QFileDialog version, so another panel can be assigned in its
// place.
ExportController::ExportController(ExportHost& host) : savePanel(defaultSavePanel), host_(host) {}

// The order matters: clearing the alive flag makes queued callbacks return early, clearing
// keepExporting makes the progress callback answer false, and the wait blocks until the render's
// end callback has set running false; only then are delayed calls cancelled and the sheet queued
// for deletion.
ExportController::~ExportController() {
    *alive_ = false;
    keepExporting = false;
    {
        std::unique_lock<std::mutex> lock(render_->mutex);
        render_->ended.wait(lock, [this] { return !render_->running; });
    }
    cancelAll(this);
    if (sheet_) sheet_->deleteLater();
}

// ---- menu and one-step exports ----

void ExportController::exportClicked(QAbstractButton* sender) {
    if (!sender) return;
    // A new menu each time, parented to the button and deleted when it closes; the actions are
    // wired here because each one calls into this controller.
    QMenu* menu = makeExportMenu(sender);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (QAction* item : menu->actions()) {
        if (item->isSeparator()) continue;
        // Export Selection as Images is disabled with no selected layers, the same case in which
        // exportLayers returns without doing anything.
        if (item->objectName() == command::exportLayers) item->setEnabled(!host_.selectedLayers().empty());
        // The command string is copied into the lambda when the menu is built, so the action's
        // objectName is not read again when it fires.
        connect(item, &QAction::triggered, this,
                [this, action = item->objectName().toStdString()] { performMenuAction(action); });
    }
    // The menu opens under the button, 3 pixels below its bottom edge.
    menu->popup(sender->mapToGlobal(QPoint(0, sender->height() + 3)));
}

// Sends a command string from the menu table to its handler and returns false for a string that
// matches none of them.
bool ExportController::performMenuAction(const std::string& action) {
    if (action == command::shareToWeb2)
        shareToWeb2();
    else if (action == command::exportWebViewer)
        exportWebViewer();
    else if (action == command::mirrorClicked)
        host_.mirrorClicked();
    else if (action == command::exportLayers)
        exportLayers();
    else if (action == command::recordGif)
        recordGif();
    else if (action == command::recordVideo)
        recordVideo();
    else
        return false;
    return true;
}

void ExportController::shareToWeb2() { shareToWeb(host_.document(), host_.documentWindow()); }

void ExportController::exportWebViewer() { exportWebViewerFromWindow(host_.document(), host_.documentWindow()); }

// Warns before the legacy app export and offers the other two exports instead; the fourth button,
// or any other return from the alert, does nothing.
void ExportController::exportMacApp() {
    Alert alert;
    alert.messageText = localized("Just so you know...");
    alert.informativeText = localized(
        "Exporting a viewer application is a legacy option that may not run on some computers, as it needs the same "
        "system libraries as this one. We recommend you instead Share a Version Link or export a Local HTML file.");
    alert.buttons = {localized("Share Version Link"), localized("Export Local HTML File"),
                     localized("Export Viewer App"), localized("Cancel")};
    switch (alert.runModal()) {
    case AlertFirstButtonReturn: shareToWeb2(); break;
    case AlertSecondButtonReturn: exportWebViewer(); break;
    // The fm:: qualifier reaches the free function, not this member of the same name.
    case AlertThirdButtonReturn: fm::exportMacApp(host_.document(), host_.documentWindow()); break;
    default: break;
    }
}

// Writes each selected layer into the document's export folder and goes on past failures, so one
// layer that fails does not stop the rest.
void ExportController::exportLayers() {
    const auto layers = host_.selectedLayers();
    auto document = host_.document();
    if (layers.empty() || !document) return;
    const std::string folder = exportDirectoryPath(*document);
    // An empty folder path ends the export with nothing written and no message.
    if (folder.empty()) return;
    std::vector<std::string> written;
    std::optional<Error> failed;  // the first layer that could not be written
    for (const auto& layer : layers) {
        Error error;
        if (auto path = renderToDirectory(*layer, folder, &error)) {
            written.push_back(*path);
        } else {
            logLine(format("Couldn't export layer image: %@", error.message()));
            // Every failure is logged, but only the first error is kept for the alert.
            if (!failed) failed = error;
        }
    }
    // All of them selected in the file browser; where none can show them, the user is told where they went.
    if (!written.empty())
        revealExport(written, localized("Images Exported"), format(localized("The images were saved in %@"), folder));
    // A layer left out is told, with why (memory short for its pictures among the reasons).
    if (failed)
        showAlertWithTitle(localized("Problem Exporting"), describeExportError(*failed), host_.documentWindow());
}

// ---- recording ----

void ExportController::recordVideo() {
    // The MP4 preference is stored before toggling, so when this call stops a recording,
    // buildSheet opens with MP4 selected.
    UserDefaults::standardUserDefaults().setInteger(recordingFormat(RecordingFormatMP4).preference,
                                                    kExportPreferenceKey);
    _toggleRecording();
}

// As recordVideo, storing GIF's preference instead.
void ExportController::recordGif() {
    UserDefaults::standardUserDefaults().setInteger(recordingFormat(RecordingFormatGIF).preference,
                                                    kExportPreferenceKey);
    _toggleRecording();
}

// A call while recording stops it and opens the sheet; otherwise it shows the preview, starts
// recording and starts the blink.
void ExportController::_toggleRecording() {
    if (host_.isRecording()) {
        stopRecording();
        return;
    }
    host_.showPreviewWindow(true);
    host_.startRecording();
    blinkRecord();
}

void ExportController::blinkRecord() {
    // Switches between the two icon names on each call, so with the 0.25 s delay below the dot
    // changes every quarter second.
    recordImage_ = recordImage_ == "RecordOff" ? "RecordOn" : "RecordOff";
    if (QAbstractButton* button = host_.recordButton()) button->setIcon(recordIcon(recordImage_));
    // Cancelling the pending call first keeps a single blink chain, even when blinkRecord is
    // called while a call is still queued.
    cancelPreviousPerformRequests(this, "blinkRecord");
    // Through the weak alive flag, a call that fires after the controller is destroyed does
    // nothing.
    std::weak_ptr<bool> alive = alive_;
    performAfter(
        this, "blinkRecord",
        [this, alive] {
            if (auto a = alive.lock(); a && *a) blinkRecord();
        },
        0.25, RunLoopMode::Common);
}

// Ends the chain by cancelling the queued call and puts the outlined icon back.
void ExportController::stopBlink() {
    cancelPreviousPerformRequests(this, "blinkRecord");
    recordImage_ = "RecordOff";
    if (QAbstractButton* button = host_.recordButton()) button->setIcon(recordIcon(recordImage_));
}

// Does nothing when not recording; otherwise pauses the preview, stops the blink, hides a detached
// preview and opens the export sheet.
void ExportController::stopRecording() {
    if (!host_.isRecording()) return;
    host_.stopRecording();
    host_.setPaused(true);
    stopBlink();
    if (host_.previewIsDetached()) host_.hidePreviewWindow();
    buildSheet();
}

// ---- the sheet ----

void ExportController::buildSheet() {
    // A sheet left from an earlier stop is deleted on a later turn of the event loop, not at once;
    // sheet_ then points to the new one.
    if (sheet_) sheet_->deleteLater();
    QWidget* window = host_.documentWindow();
    auto* sheet = new QDialog(window);
    sheet_ = sheet;
    sheet->setFixedSize(kSheetWidth, kSheetHeight);
    sheet->setWindowModality(Qt::WindowModal);
    auto document = host_.document();
    // Document, prototype and entry screen may each be missing; the margin color and cursor
    // defaults use them only when present.
    auto prototype = document ? document->prototype() : nullptr;
    auto entry = prototype ? prototype->entryScreen() : nullptr;

    marginWell_ = new SSColorWell(sheet);
    marginWell_->setGeometry(frame(102, 48, 36, 22));
    setTag(marginWell_, kMarginColorTag);
    marginWell_->setToolTip(QString::fromStdString(localized(
        "If the prototype must be letterboxed to fit in the desintation size, the letterboxed area will be this "
        "color.")));
    if (entry) marginWell_->setColor(PickerColor::fromFMColor(entry->backgroundColor()));
    marginLabel_ = makeLabel("Margin Color:", 48, sheet);
    setTag(marginLabel_, kMarginLabelTag);

    sizeBox_ = new QComboBox(sheet);
    sizeBox_->setEditable(true);
    sizeBox_->setGeometry(frame(101, 100, 215, 26));
    setTag(sizeBox_, kSizeTag);
    // At a scale of 2, "200%" is added first and selected, so the default export matches the
    // screen's pixels; at a scale of 1, "100%" comes first.
    const double scale = host_.backingScaleFactor();
    if (scale != 1) sizeBox_->addItem(QString::fromStdString(format("%i%%", int(scale * 100))));
    for (const char* preset : {"100%", "1080h", "320w", "Dribbble 800w 600h Gif", "Twitter 1280maxw 1024maxh Video",
                               "Instagram 1080w 1920maxh Video"})
        sizeBox_->addItem(preset);
    sizeBox_->setCurrentIndex(0);
    // Typed text is applied when editing finishes and a list choice through activated; both end in
    // resolutionChanged.
    connect(sizeBox_->lineEdit(), &QLineEdit::editingFinished, this, [this] { resolutionChanged(); });
    connect(sizeBox_, &QComboBox::activated, this, [this](int) { comboBoxSelectionDidChange(); });
    makeLabel("Size:", 100, sheet);

    std::vector<std::string> formatTitles;
    std::string formatTip = localized("The format of the resulting file.");
    // The format buttons follow kRecordingFormats' order, and the tooltip puts each row's
    // explanation on its own line.
    for (const RecordingFormatRow& row : kRecordingFormats) {
        formatTitles.push_back(localized(row.title));
        formatTip += "\n" + localized(row.explanation);
    }
    auto* format = new SegmentedControl(formatTitles, sheet);
    format->setGeometry(frame(101, 163, 215, 22));
    setTag(format, kFormatTag);
    format->setToolTip(QString::fromStdString(formatTip));
    // Only clicks call formatChanged, so the setFormatSegment calls in this method and in
    // resolutionChanged leave the audio box's check alone.
    format->action = [this] { formatChanged(); };
    formatControl_ = format;
    makeLabel("Format:", 163, sheet);

    auto* cursor = new SegmentedControl({localized("Touch"), localized("Arrow"), localized("None")}, sheet);
    cursor->setGeometry(frame(101, 132, 215, 22));
    setTag(cursor, kCursorTag);
    cursorControl_ = cursor;
    makeLabel(localized("Cursor:"), 132, sheet);

    audioBox_ = new QCheckBox(QString::fromStdString(localized("Export audio")), sheet);
    audioBox_->setGeometry(frame(100, 76, 215, 22));
    setTag(audioBox_, kAudioTag);
    audioBox_->setChecked(true);

    exportButton_ = new QPushButton(QString::fromStdString(localized("Export")), sheet);
    exportButton_->setGeometry(frame(kSheetWidth - 92, 2, 90, 30));
    // Default and auto-default make Return press Export.
    exportButton_->setDefault(true);
    exportButton_->setAutoDefault(true);
    connect(exportButton_, &QPushButton::clicked, this, [this] { exportRecordingButtonPressed(); });
    closeButton_ = new QPushButton(QString::fromStdString(localized("Close")), sheet);
    closeButton_->setGeometry(frame(2, 2, 90, 30));
    // Escape presses Close, which does nothing while an export runs.
    closeButton_->setShortcut(QKeySequence(Qt::Key_Escape));
    connect(closeButton_, &QPushButton::clicked, this, [this] { closeButtonPressed(); });
    // Between the buttons: where the last export went.
    doneLabel_ = new QLabel(sheet);
    doneLabel_->setGeometry(frame(94, 2, kSheetWidth - 188, 30));
    doneLabel_->setAlignment(Qt::AlignCenter);
    doneLabel_->setWordWrap(true);
    QFont small = doneLabel_->font();
    // Two points smaller than the label's font, but never under 7.
    small.setPointSizeF(std::max(7.0, small.pointSizeF() - 2));
    doneLabel_->setFont(small);
    exportButton_->setFocus();

    auto& defaults = UserDefaults::standardUserDefaults();
    const std::string stored = defaults.stringForKey(kResolutionPreferenceKey);
    // A stored size text replaces the first preset. resolutionChanged may then select a format
    // from a size word in that text, and the stored format preference on the next line overrides
    // that choice.
    if (!stored.empty()) sizeBox_->setEditText(QString::fromStdString(stored));
    resolutionChanged();
    setFormatSegment(recordingFormatSegmentOfPreference(defaults.integerForKey(kExportPreferenceKey)));
    // A stored preference for a hidden cursor wins; otherwise the prototype's mouse-cursor
    // preference picks Arrow, and Touch is chosen when there is no such preference or no
    // prototype.
    if (defaults.boolForKey(kPrefersHiddenCursorKey))
        setCursorSegment(2);
    else
        setCursorSegment(prototype && prototype->prefersMouseCursor() ? 1 : 0);

    std::weak_ptr<bool> alive = alive_;
    // When the sheet finishes, a detached preview is shown again a tenth of a second later; the
    // alive checks stop both the slot and the delayed call once the controller is destroyed.
    connect(sheet, &QDialog::finished, this, [this, alive] {
        if (auto a = alive.lock(); !a || !*a) return;
        if (host_.previewIsDetached())
            performAfter(
                this, "showPreviewWindow",
                [this, alive] {
                    if (auto a = alive.lock(); a && *a) host_.showPreviewWindow(false);
                },
                0.1);
    });
    // open() shows the sheet window-modally and returns at once.
    sheet->open();
}

// Looks through all descendants of the sheet, not only its direct children, and returns the first
// whose tag matches; with no sheet or no match it returns null.
QWidget* ExportController::viewWithTag(int tag) const {
    if (!sheet_) return nullptr;
    for (QWidget* w : sheet_->findChildren<QWidget*>())
        if (w->property("tag").isValid() && w->property("tag").toInt() == tag) return w;
    return nullptr;
}

int ExportController::formatSegment() const {
    auto* control = segmented(formatControl_);
    return control ? control->selectedSegment() : 0;
}
void ExportController::setFormatSegment(int segment) {
    if (auto* control = segmented(formatControl_)) control->setSelectedSegment(segment);
}
int ExportController::cursorSegment() const {
    auto* control = segmented(cursorControl_);
    return control ? control->selectedSegment() : 0;
}
void ExportController::setCursorSegment(int segment) {
    if (auto* control = segmented(cursorControl_)) control->setSelectedSegment(segment);
}

// The first format whose size word appears in the text, ignoring case, becomes the selected
// format, so a preset that names a format selects it.
void ExportController::resolutionChanged() {
    if (!sizeBox_) return;
    const QString text = sizeBox_->currentText();
    for (int segment = 0; segment < kRecordingFormatCount; ++segment)
        if (text.contains(QLatin1String(kRecordingFormats[segment].sizeWord), Qt::CaseInsensitive)) {
            setFormatSegment(segment);
            break;
        }
    // With no document, prototype or entry screen the source stays 0 x 0, so sizeFromString
    // returns at once, letterboxed stays false and the margin controls are hidden.
    CGSize source{};
    if (auto document = host_.document())
        if (auto prototype = document->prototype())
            if (auto entry = prototype->entryScreen()) source = entry->size();
    bool letterboxed = false;
    // Only the letterboxed flag is used here; the export size is computed again in _runExport from
    // the preview's screen size.
    sizeFromString(text.toStdString(), &letterboxed, source.width, source.height);
    marginWell_->setVisible(letterboxed);
    marginLabel_->setVisible(letterboxed);
    // Enables the audio box for formats that carry sound but leaves its check as it is, unlike
    // formatChanged.
    audioBox_->setEnabled(formatOfSegment(formatSegment()).carriesSound);
}

void ExportController::comboBoxSelectionDidChange() {
    if (!sizeBox_) return;
    const int index = sizeBox_->currentIndex();
    // The chosen item is copied into the edit field first, because resolutionChanged reads
    // currentText.
    if (index >= 0 && index < sizeBox_->count()) sizeBox_->setEditText(sizeBox_->itemText(index));
    resolutionChanged();
}

void ExportController::formatChanged() {
    const bool sound = formatOfSegment(formatSegment()).carriesSound;
    audioBox_->setEnabled(sound);
    // Choosing a format checks audio exactly when the format can carry sound, so switching to a
    // silent format and back turns audio on again.
    audioBox_->setChecked(sound);
}

// Ignored with no sheet or while exporting. The proposed name is the document's export name, or
// Untitled with no document, and it is replaced by a unique variant when a file of that name
// already exists in the directory.
void ExportController::exportRecordingButtonPressed() {
    if (!sheet_ || exporting_) return;
    auto document = host_.document();
    SavePanelRequest request;
    request.extension = formatOfSegment(formatSegment()).extension;
    request.directory = document ? exportDirectoryPath(*document) : files::desktopDirectory();
    request.proposedName = document ? exportName(*document) : localized("Untitled");
    const std::string candidate = files::appendingPathComponent(request.directory,
                                                                request.proposedName + "." + request.extension);
    if (files::fileExists(candidate))
        request.proposedName = files::deletingPathExtension(files::lastPathComponent(files::uniqueFilePath(candidate)));
    std::weak_ptr<bool> alive = alive_;
    // A QPointer becomes null if the sheet is deleted while the panel is open, so an answer that
    // arrives after that is dropped.
    QPointer<QDialog> sheet = sheet_;
    savePanel(sheet_, request, [this, alive, sheet](std::optional<std::string> path) {
        // Cancelling the panel gives no path, and nothing is done.
        if (auto a = alive.lock(); !a || !*a || !path || !sheet) return;
        // A turn of the loop lets the panel go before the work starts.
        performAfter(
            this, "_runExport",
            [this, alive, sheet, path = *path] {
                if (auto a = alive.lock(); a && *a && sheet) _runExport(path, sheet);
            },
            0.01);
    });
}

// Close does nothing while an export runs.
void ExportController::closeButtonPressed() {
    if (exporting_) return;
    if (sheet_) {
        sheet_->done(QDialog::Rejected);
        sheet_->deleteLater();
    }
    // The host is left with no tape once the sheet is closed.
    host_.setTape(nullptr);
}

// Reads every setting before the controls are hidden, stores them as preferences, checks the size,
// then puts a progress view in the sheet and hands the render to a background queue.
void ExportController::_runExport(const std::string& path, QWidget* sheetWindow) {
    if (!sheet_ || exporting_) return;
    const int segment = clampedFormatSegment(formatSegment());
    const unsigned formatCode = formatOfSegment(segment).code;
    const bool audio = audioBox_->isChecked();
    // Clamped to 0 through 2, so kCursorCodes is read within its three entries even when no cursor
    // segment is checked.
    const int cursor = std::clamp(cursorSegment(), 0, 2);
    const std::string sizeText = sizeBox_->currentText().toStdString();

    auto& defaults = UserDefaults::standardUserDefaults();
    defaults.setInteger(formatOfSegment(segment).preference, kExportPreferenceKey);
    defaults.setBool(kCursorCodes[cursor] == RecordingCursorNone, kPrefersHiddenCursorKey);
    defaults.setObject(Value(sizeText), kResolutionPreferenceKey);
    // With a hidden cursor the prototype's preference stays as it was; Touch or Arrow records
    // which of the two the prototype prefers.
    if (kCursorCodes[cursor] != RecordingCursorNone)
        host_.setPrefersMouseCursor(kCursorCodes[cursor] == RecordingCursorArrow);

    // The size comes from the preview's screen here, not from the entry screen that
    // resolutionChanged uses for the letterbox flag.
    const CGSize source = host_.previewScreenSize();
    const CGSize size = sizeFromString(sizeText, nullptr, source.width, source.height);
    const double w = std::floor(size.width), h = std::floor(size.height);
    std::shared_ptr<Recording> recording = host_.tape();
    // refuse shows an alert over the sheet; the export does not start and the controls stay as
    // they were.
    auto refuse = [&](const std::string& informative) {
        Alert alert;
        alert.messageText = localized("The recording can't be exported");
        alert.informativeText = informative;
        alert.beginSheetModalForWindow(sheetWindow, nullptr);
    };
    if (!recording) {
        refuse(localized("There is no recording: record the preview first."));
        return;
    }
    // Written as a negated conjunction, so a NaN side also fails; each side must be 1 to
    // kMaxExportSide and the area at most kMaxExportPixels.
    if (!(w >= 1 && h >= 1 && w <= kMaxExportSide && h <= kMaxExportSide && w * h <= double(kMaxExportPixels))) {
        refuse(format(localized("%@ gives %@ x %@ pixels. Choose a size of 1 to %i pixels a side and at most %@ "
                                "pixels in all."),
                      sizeText, format("%.0f", w), format("%.0f", h), kMaxExportSide,
                      std::to_string(kMaxExportPixels)));
        return;
    }
    const int width = int(w), height = int(h);
    const PickerColor margin = marginWell_->color();
    const CGColorRef marginColor = CGColorCreateSRGB(margin.red, margin.green, margin.blue, margin.alpha);

    // The progress view in place of the controls.
    keptControls_.clear();
    // Only direct children that are not windows are hidden and remembered, so dialogs owned by the
    // sheet are skipped; restoreControls shows these same views again and skips null entries.
    for (QObject* child : sheet_->children())
        if (auto* view = qobject_cast<QWidget*>(child); view && !view->isWindow()) {
            keptControls_.emplace_back(view);
            view->hide();
        }
    const int sheetWidth = sheet_->width();  // wider than at first where a "Saved ... in ..." line needed it
    auto* container = new QWidget(sheet_);
    // The progress view covers the whole sheet at its current width.
    container->setGeometry(0, 0, sheetWidth, kSheetHeight);
    progressBar_ = new QProgressBar(container);
    progressBar_->setGeometry(frame(20, 75, sheetWidth - 40, 15));
    // Progress is shown in thousandths, so a value of 0.4 from the render sets the bar to 400.
    progressBar_->setRange(0, 1000);
    progressBar_->setValue(0);
    progressBar_->setTextVisible(false);
    cancelButton_ = new QPushButton(QString::fromStdString(localized("Cancel")), container);
    cancelButton_->setGeometry(frame(sheetWidth - 92, 4, 90, 30));
    connect(cancelButton_, &QPushButton::clicked, this, [this] { cancelExport(); });
    auto* label = new QLabel(QString::fromStdString(localized("Exporting Recording...")), container);
    label->setGeometry(frame(20, 78, 200, 30));
    container->show();
    progressView_ = container;

    // keepExporting lets the render go on through the progress answer, exporting_ blocks Export,
    // Close and a second run, and g_render_in_process is cleared on the main queue when the render
    // ends.
    keepExporting = true;
    exporting_ = true;
    g_render_in_process = true;
    std::weak_ptr<bool> alive = alive_;
    QPointer<QProgressBar> bar = progressBar_;
    // Called on the render's thread: it posts the bar update to the main queue and answers whether
    // to go on, which is false once keepExporting is cleared or the controller is gone. A value
    // above 1 makes the bar indeterminate; for example 0.4567 shows 457 of 1000.
    RecordingRenderProgress progress = [this, alive, bar](double value) {
        mainQueue().async([bar, value] {
            if (!bar) return;
            if (value > 1) {
                bar->setRange(0, 0);  // indeterminate
            } else {
                bar->setRange(0, 1000);
                bar->setValue(int(std::lround(std::clamp(value, 0.0, 1.0) * 1000)));
            }
        });
        auto a = alive.lock();
        return a && *a && keepExporting.load();
    };
    ExportHost* host = &host_;
    // The render state is held by shared pointer, so the end callback can still signal it after
    // the controller is gone; running is set before the job is queued, so the destructor waits for
    // it.
    auto state = render_;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->running = true;
    }
    // The render's end, on whichever thread it ended: the sheet is told on the main queue.
    auto ended = [this, alive, state, path](const RecordingRenderResult& result) {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->running = false;
            state->ended.notify_all();
        }
        mainQueue().async([this, alive, result, path] {
            // Cleared even when the controller is already gone.
            g_render_in_process = false;
            if (auto a = alive.lock(); !a || !*a) return;
            exporting_ = false;
            restoreControls();
            // A status other than Done or Failed restores the controls and shows no message.
            if (result.status == RecordingRenderResult::Status::Done) showWhereSaved(path);
            if (result.status == RecordingRenderResult::Status::Failed) {
                logLine(format("Recording export failed: %@", result.reason));
                Alert alert;
                alert.messageText = localized("The recording could not be exported");
                alert.informativeText = result.reason;
                alert.beginSheetModalForWindow(sheet_, nullptr);
            }
        });
    };
    // Turns a job failure into a Failed result whose reason is worded for this export.
    auto failedWith = [](const JobFailure& failure) {
        RecordingRenderResult result;
        result.status = RecordingRenderResult::Status::Failed;
        result.reason = failure.reason(localized("export it"));
        return result;
    };
    globalQueue(QueuePriority::UserInitiated)
        .async(
            [host, recording, formatCode, audio, width, height, marginColor, cursor, path, progress, ended,
             failedWith] {
                // The recording is held here: the preview may start a new one meanwhile. (An exception out of the
                // render, memory that could not be had, fails it.)
                RecordingRenderResult result;
                // runJob returns a failure when the render cannot complete, and the result is then
                // replaced by a Failed one; on either path ended runs once, on this thread, with
                // the final result.
                if (const auto failed = runJob("rendering a recording", [&] {
                        result = host->renderRecording(recording, formatCode, audio, width, height, marginColor,
                                                       kCursorCodes[cursor], path, progress);
                    }))
                    result = failedWith(*failed);
                ended(result);
            },
            // No thread could be had for the render: it fails at once, with the reason.
            [ended, failedWith](const JobFailure& failure) { ended(failedWith(failure)); });
}

void ExportController::showWhereSaved(const std::string& path) {
    if (!sheet_ || !doneLabel_) return;
    doneLabel_->setText(QString::fromStdString(
        format(localized("Saved %@ in %@"), files::lastPathComponent(path), files::deletingLastPathComponent(path))));
    doneLabel_->setToolTip(QString::fromStdString(path));
    // The line between the buttons is as wide as it is (a folder that fits is not broken after a "/"): the sheet
    // grows to hold it, the Export button staying at its bottom right.
    const int width = std::max(kSheetWidth, widenToLongestLine(doneLabel_) + 188);
    sheet_->setFixedSize(width, kSheetHeight);
    doneLabel_->setGeometry(frame(94, 2, width - 188, 30));
    // The Close button keeps its place at the left edge and is not moved.
    if (exportButton_) exportButton_->setGeometry(frame(width - 92, 2, 90, 30));
}

// Undoes _runExport's swap: the progress view is queued for deletion, its pointers are cleared and
// the hidden controls are shown again.
void ExportController::restoreControls() {
    if (progressView_) progressView_->deleteLater();
    progressView_ = nullptr;
    progressBar_ = nullptr;
    cancelButton_ = nullptr;
    for (auto& view : keptControls_)
        if (view) view->show();
    keptControls_.clear();
    resolutionChanged();  // the margin well's visibility follows the size again
    // Return exports again: Export is the first responder as when the sheet opened (the keyboard was on Cancel).
    if (exportButton_) exportButton_->setFocus();
}

}  // namespace fm
