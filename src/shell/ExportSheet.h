#pragma once
// The export side of a document window: the Export menu's actions (share link, local HTML page, viewer
// application, images of the selected layers), the recording toggle with its blinking record button, and the
// 370 x 200 export sheet that turns the preview's recording into an MP4, GIF or ProRes file.
//
// The window reaches it through ExportHost (its window, document, selection, preview and record button), so the
// controller is complete without the window and is tested offscreen with a host of the test's own. The render
// and the save panel are given by the host and replaceable, the render runs on the user-initiated global queue,
// holding the recording by shared ownership (the preview may start a new one meanwhile). Sizes the render's GL
// target or encoders cannot take (see kMaxExportSide) are refused with an alert, as is a failed render.
//
// The host must outlive the controller: a controller that goes while a render runs cancels it and waits for the
// render to return.
//
// User defaults: "PlayerViewController.exportPreference" (the chosen format row's stored preference: 0 Video, 1 Gif,
// 2 ProRes), "export.prefersHiddenCursor",
// "export.resolutionPreferenceString". Main thread.
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "export/RecordingRender.h"
#include "platform/graphics/Geometry.h"
#include "sidebar/ColorPicker.h"

class QAbstractButton;

namespace fm {

class FMDocument;
class FMLayer;
class Recording;

inline constexpr const char* kExportPreferenceKey = "PlayerViewController.exportPreference";
inline constexpr const char* kPrefersHiddenCursorKey = "export.prefersHiddenCursor";
inline constexpr const char* kResolutionPreferenceKey = "export.resolutionPreferenceString";

// View tags of the sheet's controls.
enum ExportSheetTag : int {
    kMarginColorTag = 5318008,
    kMarginLabelTag = 895432,
    kSizeTag = 84239,
    kCursorTag = 2619,
    kFormatTag = 83539,
    kAudioTag = 28346,
};

// The largest output: a side of 8192 pixels (what every GL target we render into takes) and 35,389,440 pixels in
// all (8192 x 4320, within the frame size of H.264's highest level); GIF's 16-bit sides are larger still.
inline constexpr int kMaxExportSide = 8192;
inline constexpr int64_t kMaxExportPixels = int64_t(8192) * 4320;

// What the export side needs of its document window.
class ExportHost {
public:
    virtual ~ExportHost() = default;
    virtual QWidget* documentWindow() = 0;
    virtual std::shared_ptr<FMDocument> document() = 0;
    // The edit controller's selection, in its order.
    virtual std::vector<std::shared_ptr<FMLayer>> selectedLayers() = 0;
    // The screen's backing scale factor (the size presets start with it when it is not 1).
    virtual double backingScaleFactor() = 0;
    virtual void mirrorClicked() = 0;
    // Part of the window's own actions: `setPrefersMouseCursor:` (undoable).
    virtual void setPrefersMouseCursor(bool prefers) = 0;

    // ---- the preview ----
    virtual bool isRecording() = 0;
    // Starts a new tape (and unpauses the preview).
    virtual void startRecording() = 0;
    virtual void stopRecording() = 0;
    virtual void setPaused(bool paused) = 0;
    // The finished tape (null when there is none); setting null drops it.
    virtual std::shared_ptr<Recording> tape() = 0;
    virtual void setTape(std::shared_ptr<Recording> tape) = 0;
    // The size of the screen the preview shows now, in points.
    virtual CGSize previewScreenSize() = 0;
    // The preview's window: brought to the front for recording (a detached one takes the keyboard); a detached one
    // is hidden while the sheet is open and comes back after it without the keyboard, which stays with the
    // document window.
    virtual void showPreviewWindow(bool takeKeyboard) = 0;
    virtual bool previewIsDetached() = 0;
    virtual void hidePreviewWindow() = 0;
    // The record button (may be null).
    virtual QAbstractButton* recordButton() = 0;

    // ---- the render ----
    // `renderToFormat` (RecordingRender.h); called on a global queue.
    virtual RecordingRenderResult renderRecording(const std::shared_ptr<Recording>& recording, unsigned format,
                                                  bool audioEnabled, int width, int height, const CGColorRef& margin,
                                                  int cursor, const std::string& path,
                                                  const RecordingRenderProgress& progress) = 0;
};

// The save panel's question: one allowed extension, the proposed name (without it) and the folder.
struct SavePanelRequest {
    std::string extension;
    std::string proposedName;
    std::string directory;
};
// Runs a save panel as a sheet on `sheet` and calls back with the chosen path, or none when cancelled.
using SavePanelRunner = std::function<void(QWidget* sheet, const SavePanelRequest& request,
                                           std::function<void(std::optional<std::string>)>)>;

class ExportController : public QObject {
public:
    explicit ExportController(ExportHost& host);
    ~ExportController() override;

    // ---- menu and one-step exports ----
    // Pops up the Export menu under the button.
    void exportClicked(QAbstractButton* sender);
    // Runs the action a menu item stands for (its objectName); false when it is not one of the menu's.
    bool performMenuAction(const std::string& action);
    void shareToWeb2();
    void exportWebViewer();
    void exportMacApp();
    void exportLayers();

    // ---- recording ----
    void recordVideo();
    void recordGif();
    void _toggleRecording();
    // Stops a running recording and opens the export sheet; nothing when the preview is not recording.
    void stopRecording();
    void blinkRecord();
    void stopBlink();
    // "RecordOn" or "RecordOff": the record button's image now.
    const std::string& recordImageName() const { return recordImage_; }

    // ---- the sheet ----
    QDialog* sheet() const { return sheet_; }
    QWidget* viewWithTag(int tag) const;
    QComboBox* sizeBox() const { return sizeBox_; }
    QCheckBox* audioBox() const { return audioBox_; }
    SSColorWell* marginWell() const { return marginWell_; }
    int formatSegment() const;
    void setFormatSegment(int segment);
    int cursorSegment() const;
    void setCursorSegment(int segment);
    QPushButton* exportButton() const { return exportButton_; }
    QPushButton* closeButton() const { return closeButton_; }
    // Says where the last finished export of this sheet went (empty before one).
    QLabel* doneLabel() const { return doneLabel_; }
    // The progress view while a render runs (null otherwise).
    QProgressBar* progressBar() const { return progressBar_; }
    QPushButton* cancelButton() const { return cancelButton_; }

    void resolutionChanged();
    void comboBoxSelectionDidChange();
    void formatChanged();
    void exportRecordingButtonPressed();
    void closeButtonPressed();
    void cancelExport() { keepExporting = false; }
    void _runExport(const std::string& path, QWidget* sheetWindow);

    // Replaces the save panel (tests answer it themselves).
    SavePanelRunner savePanel;
    // Whether a render is running.
    bool isExporting() const { return exporting_; }
    std::atomic<bool> keepExporting{false};

private:
    void buildSheet();
    void restoreControls();
    // Says in the sheet where the export went.
    void showWhereSaved(const std::string& path);

    ExportHost& host_;
    std::string recordImage_ = "RecordOff";
    QPointer<QDialog> sheet_;
    QPointer<QComboBox> sizeBox_;
    QPointer<QCheckBox> audioBox_;
    QPointer<SSColorWell> marginWell_;
    QPointer<QLabel> marginLabel_;
    QPointer<QWidget> formatControl_, cursorControl_;
    QPointer<QPushButton> exportButton_, closeButton_;
    QPointer<QLabel> doneLabel_;
    QPointer<QWidget> progressView_;
    QPointer<QProgressBar> progressBar_;
    QPointer<QPushButton> cancelButton_;
    std::vector<QPointer<QWidget>> keptControls_;
    bool exporting_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // Whether the render block is still using the host (the controller waits for it when it goes).
    struct RenderState {
        std::mutex mutex;
        std::condition_variable ended;
        bool running = false;
    };
    std::shared_ptr<RenderState> render_ = std::make_shared<RenderState>();
};

}  // namespace fm
