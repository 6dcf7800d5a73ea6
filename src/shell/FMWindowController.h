#pragma once
// FMWindowController: the controller of one document window. It builds the window (a ResponderWindow) in code:
// a horizontal splitter with the sidebar (inspector above the layer list, at least 221 points wide) and, on the
// right, a vertical splitter of the drivers panel (hidden at first, at least 100 points), the canvas container
// (canvas, click-through overlay, back button, show-preview button) and the timeline (shown exactly while the
// edit controller has a current event, at least 100 points). It wires the edit controller to the document, the
// preview, the canvas and the sidebar by observation and notifications, is the preview's simulator delegate and
// host delegate, the edit controller's editor-state provider and the layer list's delegate, and asks the
// application to mirror its prototype (levels: 0 becoming main, 1 current screen changed, 2 every undo, redo,
// closed undo group and change of the edited prototype).
//
// Its actions, toolbar and menu validation are in WindowActions.cpp. Main thread only.
#include <QMargins>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "canvas/CanvasLinking.h"
#include "editing/EditorState.h"
#include "editing/FMEditController.h"
#include "mirror/FMAppMirrorDelegate.h"
#include "platform/foundation/FMObservationController.h"
#include "platform/foundation/NotificationCenter.h"
#include "preview/FMPlaybackView.h"
#include "preview/FMResizeView.h"
#include "sidebar/FMLayerListController.h"
#include "timeline/AnimationView.h"
#include "timeline/DriverView.h"
#include "timeline/PreviewControl.h"

class QAction;
class QMenu;

namespace fm {

class ExportController;
class FMCanvasEditorView;
class FMDocument;
class FMPropertiesView;
class ResponderWindow;
class TouchlessView;
class ValidatingToolBar;

// The user default "highlight_pref" holds a number whose boolean value is YES.
bool isHighlightingOn();

class FMWindowController : public Object,
                           public FMSimulatorDelegate,
                           public PreviewContainerDelegate,
                           public LayerListDelegate,
                           public EditorStateProvidor,
                           public FMMirrorWindow,
                           public PreviewControl,
                           public AttachedPreviewHost {
public:
    struct Options {
        bool startPreviewClock = true;  // false: the preview's frame clock stays stopped (tests)
        bool showWindow = true;
    };
    // Makes the window for the document (awakeFromNib, then windowDidLoad).
    static std::shared_ptr<FMWindowController> make(const std::shared_ptr<FMDocument>& document, Options options);
    static std::shared_ptr<FMWindowController> make(const std::shared_ptr<FMDocument>& document) {
        return make(document, Options{});
    }
    ~FMWindowController() override;
    std::string className() const override { return "FMWindowController"; }

    // How a window asks the application to mirror it (installed by the application; empty: nobody listens).
    using MirrorRequest = std::function<void(const std::shared_ptr<FMMirrorWindow>& window, unsigned level)>;
    static void setMirrorRequestHandler(MirrorRequest handler);

    // ---- parts of the window ----
    ResponderWindow* window() const { return window_; }
    std::shared_ptr<FMDocument> document() const { return document_.lock(); }
    const FMEditControllerPtr& editor() const { return editor_; }
    void setEditor(const FMEditControllerPtr& editor);
    FMCanvasEditorView* canvasView() const { return canvasView_; }
    FMPlaybackView* playbackView() const { return playbackView_; }
    FMResizeView* playbackContainer() const { return playbackContainer_; }
    FMLayerListController* layerListController() const { return layerListController_; }
    FMPropertiesView* propertyView() const { return propertyView_; }
    QSplitter* verticalSplit() const { return verticalSplit_; }
    QSplitter* canvasSplit() const { return canvasSplit_; }
    QWidget* canvasContainer() const { return canvasContainer_; }
    TouchlessView* overlayView() const { return overlayView_; }
    // The drivers panel and the timeline.
    DriverView* linkTimeline() const { return linkTimeline_; }
    AnimationView* animationTimeline() const { return animationTimeline_; }
    // The event the timeline shows.
    const FMEventPtr& timelineEvent() const { return animationTimeline_->event(); }
    QPushButton* recordButton() const { return recordButton_; }
    QPushButton* showPreviewButton() const { return showPreviewButton_; }
    const std::vector<QPushButton*>& alignButtons() const { return alignButtons_; }
    const std::vector<QPushButton*>& distributeButtons() const { return distributeButtons_; }
    ValidatingToolBar* toolbar() const { return toolbar_; }
    // The export side (Export toolbar item, export and recording actions, the record button).
    ExportController* exportController() const { return exportController_; }

    // ---- services ----
    RuntimeDocument* nullableDocument() override;
    std::string unplayableReason() override;
    DocumentMappings* nullableDocumentMappings() override;
    const void* runtimeDocumentOwner() override;
    QSizeF artboardSizeForPreview(FMResizeView* host) override;
    bool isPreviewRecordingForContainer(FMResizeView* host) override;
    void previewContainerRequestRecording(FMResizeView* host, bool recording) override;
    void previewContainerWindowDidResignKey(FMResizeView* host) override;
    EditorStatePtr editorState() override;
    void applyEditorState(const EditorStatePtr& state) override;
    // The canvas hides a detached preview while a link is dragged.
    void setAttachedPreviewHidden(bool hidden) override;
    CGRect attachedPreviewFrameInView(const QWidget* view) const override;
    int64_t currentScreenIndex() const override;
    FMPrototypePtr mirroredPrototype() const override;
    std::string windowTitle() const override;
    void layerListChangedSelection() override;
    // PreviewControl: the timeline's hover preview drives the player.
    bool isRecording() const override { return playbackView_->isRecording(); }
    void setScreen(const std::shared_ptr<FMScreen>& screen) override { playbackView_->setScreen(screen); }
    void runEvent(const std::shared_ptr<FMEvent>& event, double time) override { playbackView_->runEvent(event, time); }
    void stepSimTo(float time) override { playbackView_->stepSimTo(time); }
    void sendToDevice();
    void markAsMainController();
    void updateLayout();
    void showAnimatePanel();
    void hideAnimatePanel();
    bool animatePanelShown() const;
    bool driversPanelShown() const;
    void setPrefersMouseCursor(bool prefers);
    void selectionChanged();
    // Something the toolbar's validation reads has changed.
    void toolbarNeedsValidation();
    // Shows or hides the drivers panel.
    void toggleLinks();
    // The document window and its preview detached beside it, filling the screen.
    void sideBySide();
    // Counts of preview refreshes made after screen edits (updateScreen, updatePreviewState).
    int updateScreenCount() const { return updateScreenCount_; }
    int updatePreviewStateCount() const { return updatePreviewStateCount_; }

    // ---- window delegate ----
    void windowDidBecomeMain();
    // The window resigns main: a running recording stops (its export sheet opens).
    void windowDidResignMain();
    // The preview's own window, while it is detached.
    bool isDetachedPreviewWindow(QWidget* window) const;
    // Whether the activation on `window` leaves the document window main: the window's own panels, that is its
    // detached preview, the windows it or the preview own (the export sheet, a save panel on the sheet, alerts and
    // sheets on them), and alerts and dialogs that belong to no window.
    bool keepsMainWhileActive(QWidget* window) const;
    // Asked before the window closes; false keeps it open. Set by the document controller.
    std::function<bool()> shouldClose;
    std::function<void()> didClose;
    // Told before a command that carries much work runs: such a command may keep the main thread busy for seconds.
    // Set by the document controller, which saves the document's changes first. The work is judged by what the
    // command carries: at least kManyLayers layers (sublayers counted), or pictures of at least kManyPictureBytes
    // (4 bytes for each pixel a picture claims, whether decoded yet or not; layers that show one picture count it
    // once), or, for a paste, at least kManyPastedBytes to read from the clipboard or pictures claiming at least
    // kManyPictureBytes in their headers, judged before anything is read or decoded.
    static constexpr size_t kManyLayers = 1000;
    static constexpr uint64_t kManyPictureBytes = uint64_t(64) << 20;
    static constexpr uint64_t kManyPastedBytes = uint64_t(16) << 20;
    std::function<void()> willRunLongCommand;
    // Tells willRunLongCommand when the command works on that many layers or pictures.
    void aboutToWorkOnLayers(const FMLayerList& layers);
    // Tells willRunLongCommand when a paste is to read that many bytes of the clipboard, or pictures claiming that
    // many.
    void aboutToReadPastedBytes(uint64_t bytes, uint64_t pictureBytes);

    // ---- actions (WindowActions.cpp) ----
    // Every action the menus, the toolbar, the window's buttons and the keyboard send, by name (shell/Commands.h).
    // A value still being typed into a field is taken first (commitTyping).
    void perform(const std::string& action, QObject* sender = nullptr);
    // Before a command acts on the document: a value still being typed into a field of the window (the inspector's
    // number fields, the colour picker's) is taken as Return takes it, on the layers it was typed for, and is an undo
    // step of its own, so that the command saves, shows or copies it. The menus' commands, the window's actions, its
    // close and the program's quit call it; the keys the field takes itself (its own copy, paste, undo) never reach it.
    void commitTyping();
    bool validateAction(const std::string& action) const;
    // Retitles or checks a menu item for its action, then answers validateAction.
    bool validateMenuItem(QAction* item);
    bool validateToolbarItem(const std::string& action) const { return validateAction(action); }
    // Whether the window controller answers the action (the others belong to the application or the document).
    static bool handlesAction(const std::string& action);
    // Arrow keys and forward delete (answers whether the key was handled).
    bool keyDown(int key, Qt::KeyboardModifiers modifiers);
    static bool picturesCanAlign(const FMLayerList& selection);
    static bool picturesCanDistribute(const FMLayerList& selection);
    // Inserts an instance of the component's entry screen where the selection says (the components menu).
    void insertComponent(const FMPrototypePtr& component);
    // The "Layer Select" menu of the insert button (built on demand).
    QMenu* insertMenu();
    // The side-by-side frames for a visible screen area and an artboard width: document window, preview window,
    // each the window's whole frame, decorations included. The preview's inside is the artboard's width (at least
    // 50, at most a third of the area) plus its chrome, never below `previewMinimum`, with its decorations around
    // it, at the area's right, the area's height; the document window has the rest.
    struct SideBySide {
        QRect documentFrame, previewFrame;
    };
    static SideBySide sideBySideFrames(QRect visible, double artboardWidth, QSize previewChrome,
                                       QMargins previewDecorations = {}, QSize previewMinimum = {});

private:
    FMWindowController() = default;
    void awakeFromNib(const Options& options);
    void windowDidLoad();
    void buildToolbar();
    void artboardAffectedNotification(const Notification& note);
    void animationEditedNotification(const Notification& note);
    void updateScreen();
    void updatePreviewState();
    void canvasFrameChanged();
    void cleanupSplitChange();
    void observeCanvasFrame(bool on);
    void requestMirror(unsigned level);
    // Centres the canvas on every screen (50 points around them) where the attached preview leaves it free,
    // zoomed to fit but never in beyond 1.
    void centerOnScreens(const FMPrototypePtr& prototype);
    // Says once, on the window, that some of its document's pictures do not decode, as soon as one is known not to
    // (pictures are found so as they are drawn) and the window has shown.
    void tellUnreadablePictures();
    void sayIfPicturesAreUnreadable();
    uint64_t unreadablePicturesObservation_ = 0;
    bool toldOfUnreadablePictures_ = false;

    std::weak_ptr<FMDocument> document_;
    std::shared_ptr<FMObservationController> observationController_;
    std::shared_ptr<FMObservationController> retainedObservationController_;
    QPointer<ResponderWindow> window_;
    QSplitter* verticalSplit_ = nullptr;
    QSplitter* canvasSplit_ = nullptr;
    TouchlessView* overlayView_ = nullptr;
    QWidget* canvasContainer_ = nullptr;
    QPushButton* showPreviewButton_ = nullptr;
    QPushButton* backButton_ = nullptr;
    FMEditControllerPtr editor_;
    FMLayerListController* layerListController_ = nullptr;
    FMPlaybackView* playbackView_ = nullptr;
    FMResizeView* playbackContainer_ = nullptr;
    AnimationView* animationTimeline_ = nullptr;
    DriverView* linkTimeline_ = nullptr;
    FMPropertiesView* propertyView_ = nullptr;
    FMCanvasEditorView* canvasView_ = nullptr;
    QPushButton* recordButton_ = nullptr;
    std::vector<QPushButton*> alignButtons_, distributeButtons_;
    ValidatingToolBar* toolbar_ = nullptr;
    QMenu* insertMenu_ = nullptr;
    ExportController* exportController_ = nullptr;  // a child of the window
    std::vector<NotificationCenter::Token> notificationTokens_;
    NotificationCenter::Token animationEditedToken_ = 0;
    QMetaObject::Connection canvasFrameConnection_;
    bool observingCanvasFrame_ = false;
    int updateScreenCount_ = 0, updatePreviewStateCount_ = 0;
    bool closing_ = false;
};

}  // namespace fm
