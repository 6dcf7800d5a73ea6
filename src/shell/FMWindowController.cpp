#include "shell/FMWindowController.h"

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QVBoxLayout>

#include <cmath>

#include "canvas/FMCanvasEditorView.h"
#include "document/FMDocument.h"
#include "editing/EditNotifications.h"
#include "platform/dispatch/DelayedCall.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Helpers.h"
#include "shell/Commands.h"
#include "shell/ExportSheetWindowHost.h"
#include "shell/ResponderWindow.h"
#include "shell/TouchlessView.h"
#include "shell/ValidatingToolBar.h"
#include "sidebar/ColorPicker.h"
#include "sidebar/FMPropertiesView.h"
#include "util/Assert.h"

namespace fm {

namespace {

constexpr int kSidebarMinimumWidth = 221;
constexpr int kPanelHeight = 170;
constexpr int kPanelMinimumHeight = 100;
constexpr int kInspectorWidth = 232;
constexpr int kInspectorHeight = 520;
// How far the grab area of the divider above the timeline reaches into the timeline (its header row).
constexpr int kDividerGrabExtra = 21;

FMWindowController::MirrorRequest& mirrorRequestHandler() {
    static FMWindowController::MirrorRequest handler;
    return handler;
}

// Calls `changed` whenever the watched widget moves or resizes.
class FrameWatcher : public QObject {
public:
    FrameWatcher(QWidget* watched, std::function<void()> changed) : QObject(watched), changed_(std::move(changed)) {
        watched->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override {
        if ((event->type() == QEvent::Resize || event->type() == QEvent::Move) && changed_) changed_();
        return false;
    }
    std::function<void()> changed_;
};

// The canvas split: its dividers can be moved from outside their handles.
class CanvasSplitter : public QSplitter {
public:
    using QSplitter::QSplitter;
    // Moves the top of the divider at `index` to `position` (as near as the panes' minimums allow).
    void moveDivider(int position, int index) { moveSplitter(position, index); }
};

// The strip along the timeline's top (its header row) that drags the divider above it: the divider's grab area
// reaches kDividerGrabExtra points into the timeline. Transparent: the timeline draws under it.
class DividerGrabStrip : public QWidget {
public:
    DividerGrabStrip(CanvasSplitter* split, int index, QWidget* pane) : QWidget(pane), split_(split), index_(index) {
        setObjectName("timelineDividerGrab");
        setCursor(Qt::SplitVCursor);
        pane->installEventFilter(this);
        follow(pane);
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize) follow(static_cast<QWidget*>(watched));
        return false;
    }

protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton) return;
        // How far below the divider's top the press was (the divider is handleWidth above the pane): the divider
        // keeps that distance from the pointer.
        grabOffset_ = int(event->position().y()) + split_->handleWidth();
        dragging_ = true;
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (!dragging_) return;
        const int y = split_->mapFromGlobal(event->globalPosition().toPoint()).y();
        split_->moveDivider(y - grabOffset_, index_);
    }
    void mouseReleaseEvent(QMouseEvent*) override { dragging_ = false; }

private:
    void follow(QWidget* pane) {
        setGeometry(0, 0, pane->width(), kDividerGrabExtra);
        raise();
    }
    CanvasSplitter* split_;
    int index_;
    int grabOffset_ = 0;
    bool dragging_ = false;
};

FMLayerList screensAsLayers(const FMPrototypePtr& prototype) {
    FMLayerList layers;
    for (const auto& screen : prototype->screens()) layers.push_back(screen);
    return layers;
}

}  // namespace

bool isHighlightingOn() {
    const Value value = UserDefaults::standardUserDefaults().objectForKey("highlight_pref");
    if (value.isBool()) return value.asBool();
    if (value.isNumber()) return value.asReal() != 0;
    return false;
}

void FMWindowController::setMirrorRequestHandler(MirrorRequest handler) { mirrorRequestHandler() = std::move(handler); }

std::shared_ptr<FMWindowController> FMWindowController::make(const std::shared_ptr<FMDocument>& document,
                                                             Options options) {
    std::shared_ptr<FMWindowController> controller(new FMWindowController());
    controller->document_ = document;
    controller->awakeFromNib(options);
    controller->windowDidLoad();
    controller->exportController_ = attachExportSide(*controller);
    return controller;
}

// ---- composition ---------------------------------------------------------------------------------------------

void FMWindowController::awakeFromNib(const Options& options) {
    window_ = new ResponderWindow();
    window_->setAttribute(Qt::WA_DeleteOnClose, false);
    window_->resize(1280, 800);
    window_->setMinimumSize(640, 480);

    setEditor(std::make_shared<FMEditController>());
    // Edits the document cannot take are told on the window once the edit's event is over (it may be a drag), one
    // alert at a time.
    editor_->setRefusalHandler([window = window_, showing = std::make_shared<bool>(false)](
                                   const std::string& message, const std::string& information) {
        if (*showing) return;
        *showing = true;
        mainQueue().async([window, showing, message, information] {
            if (!window) {
                *showing = false;
                return;
            }
            Alert alert;
            alert.messageText = message;
            alert.informativeText = information;
            alert.beginSheetModalForWindow(window.data(), [showing](int) { *showing = false; });
        });
    });
    // A click on the canvas that changes the selection keeps the shared colour popover open.
    FMCanvasEditorView::setCancelPopoverCloseHook([] { SSColorWell::cancelPopoverClose(); });

    // The views of the window.
    canvasView_ = new FMCanvasEditorView();
    propertyView_ = new FMPropertiesView(nullptr, kInspectorWidth, kInspectorHeight);
    playbackView_ = new FMPlaybackView(nullptr, options.startPreviewClock);
    playbackContainer_ = new FMResizeView();
    // The document's pictures are decoded once the canvas and the preview have both painted their first frame.
    canvasView_->picturesAlsoWaitForPaintOf(playbackView_);
    playbackView_->picturesAlsoWaitForPaintOf(canvasView_);

    // The vertical split: sidebar on the left, canvas area on the right.
    verticalSplit_ = new QSplitter(Qt::Horizontal);
    verticalSplit_->setObjectName("verticalSplit");
    verticalSplit_->setChildrenCollapsible(false);
    verticalSplit_->setHandleWidth(1);
    window_->setCentralWidget(verticalSplit_);

    // The sidebar: the align bar and the inspector keep their size at the top, the layer list fills the rest.
    auto* sidebar = new QWidget();
    sidebar->setObjectName("sidebar");
    sidebar->setMinimumWidth(kSidebarMinimumWidth);
    auto* sidebarLayout = new QVBoxLayout(sidebar);
    sidebarLayout->setContentsMargins(0, 0, 0, 0);
    sidebarLayout->setSpacing(0);
    auto* alignBar = new QWidget(sidebar);
    auto* alignLayout = new QHBoxLayout(alignBar);
    alignLayout->setContentsMargins(4, 2, 4, 2);
    alignLayout->setSpacing(2);
    struct ButtonSpec {
        const char* title;
        const char* action;
        bool distribute;
        std::initializer_list<const char*> icons;  // freedesktop names, the first the theme has
    };
    static const ButtonSpec buttons[] = {
        {"Left", command::alignLeft, false, {"align-horizontal-left", "format-justify-left"}},
        {"Center", command::alignCenter, false, {"align-horizontal-center", "format-justify-center"}},
        {"Right", command::alignRight, false, {"align-horizontal-right", "format-justify-right"}},
        {"Top", command::alignTop, false, {"align-vertical-top", "go-top"}},
        {"Middle", command::alignMiddle, false, {"align-vertical-center", "format-justify-fill"}},
        {"Bottom", command::alignBottom, false, {"align-vertical-bottom", "go-bottom"}},
        {"Distribute Horizontally", command::distributeHorizontally, true, {"distribute-horizontal-x", "go-next"}},
        {"Distribute Vertically", command::distributeVertically, true, {"distribute-vertical-y", "go-down"}},
    };
    for (const auto& spec : buttons) {
        // The bar is too narrow for words: an icon (the initial where the theme has none) and the name as tip.
        const QString name = QString::fromStdString(localized(spec.title));
        const QIcon icon = themeIcon(spec.icons);
        auto* button = new QPushButton(icon.isNull() ? name.left(1) : QString(), alignBar);
        button->setIcon(icon);
        button->setAccessibleName(name);
        button->setToolTip(name);
        button->setObjectName(spec.action);
        button->setFixedSize(24, 22);
        button->setFocusPolicy(Qt::NoFocus);
        const std::string action = spec.action;
        QObject::connect(button, &QPushButton::clicked, button, [this, action, button] { perform(action, button); });
        alignLayout->addWidget(button);
        (spec.distribute ? distributeButtons_ : alignButtons_).push_back(button);
    }
    alignLayout->addStretch(1);
    sidebarLayout->addWidget(alignBar);
    propertyView_->setParent(sidebar);
    propertyView_->setFixedHeight(kInspectorHeight);
    sidebarLayout->addWidget(propertyView_);
    layerListController_ = new FMLayerListController(sidebar);
    sidebarLayout->addWidget(layerListController_->layerListView(), 1);
    verticalSplit_->addWidget(sidebar);

    // The canvas split: drivers panel, canvas container, timeline.
    auto* canvasSplit = new CanvasSplitter(Qt::Vertical);
    canvasSplit_ = canvasSplit;
    canvasSplit_->setObjectName("canvasSplit");
    canvasSplit_->setChildrenCollapsible(false);
    canvasSplit_->setHandleWidth(1);
    verticalSplit_->addWidget(canvasSplit_);
    verticalSplit_->setCollapsible(0, false);
    verticalSplit_->setCollapsible(1, true);
    verticalSplit_->setStretchFactor(0, 0);
    verticalSplit_->setStretchFactor(1, 1);

    // The drivers panel, the top pane, hidden until the user shows it.
    linkTimeline_ = new DriverView();
    linkTimeline_->setObjectName("linkTimeline");
    linkTimeline_->setMinimumHeight(kPanelMinimumHeight);
    linkTimeline_->resize(canvasSplit_->width(), kPanelHeight);
    canvasSplit_->addWidget(linkTimeline_);
    linkTimeline_->hide();

    // The canvas container with the canvas and the click-through overlay above it.
    canvasContainer_ = new QWidget();
    canvasContainer_->setObjectName("canvasContainer");
    canvasSplit_->addWidget(canvasContainer_);
    canvasView_->setParent(canvasContainer_);
    overlayView_ = new TouchlessView(canvasContainer_);
    overlayView_->setPassThroughTarget(canvasView_);
    canvasView_->setOverlayView(overlayView_);
    new FrameWatcher(canvasContainer_, [this] {
        const QRect r(QPoint(0, 0), canvasContainer_->size());
        canvasView_->setFrame({{0, 0}, {double(r.width()), double(r.height())}});
        overlayView_->setGeometry(r);
        if (showPreviewButton_) showPreviewButton_->move(r.width() - 150, 10);
    });

    // The back button (placed and shown by the canvas).
    backButton_ = new QPushButton(canvasContainer_);
    backButton_->setGeometry(0, 0, 0, 0);
    backButton_->hide();
    canvasView_->setBackButton(backButton_);

    // The show-preview button at the top right, shown while the preview is detached (it brings that window forward).
    showPreviewButton_ = new QPushButton(QString::fromStdString(localized("Show Preview")), canvasContainer_);
    showPreviewButton_->setGeometry(canvasContainer_->width() - 150, 10, 140, 40);
    showPreviewButton_->hide();

    // The preview host: the player below a small playback toolbar.
    auto* wrapper = new QWidget();
    auto* wrapperLayout = new QVBoxLayout(wrapper);
    wrapperLayout->setContentsMargins(0, 0, 0, 0);
    wrapperLayout->addWidget(playbackView_);
    auto* playbackToolbar = new QWidget();
    auto* toolbarLayout = new QHBoxLayout(playbackToolbar);
    toolbarLayout->setContentsMargins(6, 4, 6, 4);
    auto* restart = new QPushButton(QString::fromStdString(localized("Restart")), playbackToolbar);
    restart->setObjectName(command::restartPrototype);
    restart->setFocusPolicy(Qt::NoFocus);
    QObject::connect(restart, &QPushButton::clicked, restart,
                     [this, restart] { perform(command::restartPrototype, restart); });
    recordButton_ = new QPushButton(QString::fromStdString(localized("Record")), playbackToolbar);
    recordButton_->setObjectName(command::toggleRecording);
    recordButton_->setCheckable(true);
    recordButton_->setFocusPolicy(Qt::NoFocus);
    QObject::connect(recordButton_, &QPushButton::clicked, recordButton_,
                     [this] { perform(command::toggleRecording, recordButton_); });
    toolbarLayout->addWidget(restart);
    toolbarLayout->addStretch(1);
    toolbarLayout->addWidget(recordButton_);
    playbackContainer_->setContentWrapper(wrapper);
    playbackContainer_->setPlaybackToolbar(playbackToolbar);
    playbackContainer_->setDelegate(this);
    playbackContainer_->setShowPreviewButton(showPreviewButton_);
    QObject::connect(showPreviewButton_, &QPushButton::clicked, showPreviewButton_,
                     [this] { playbackContainer_->showPreviewButtonPressed(); });
    playbackContainer_->setView_to_attach_to(canvasView_);

    // The timeline, the third and bottom pane, hidden until an event is edited.
    animationTimeline_ = new AnimationView();
    animationTimeline_->setObjectName("animationTimeline");
    animationTimeline_->setMinimumHeight(kPanelMinimumHeight);
    animationTimeline_->resize(canvasSplit_->width(), kPanelHeight);
    canvasSplit_->addWidget(animationTimeline_);
    new DividerGrabStrip(canvasSplit, 2, animationTimeline_);
    animationTimeline_->hide();
    canvasSplit_->setStretchFactor(0, 0);
    canvasSplit_->setStretchFactor(1, 1);
    canvasSplit_->setStretchFactor(2, 0);
    for (int i = 0; i < 3; ++i) canvasSplit_->setCollapsible(i, false);

    // The player's background: a dark grey (white 0.06).
    QPalette palette = playbackView_->palette();
    palette.setColor(QPalette::Window, QColor::fromRgbF(0.06f, 0.06f, 0.06f, 1));
    playbackView_->setPalette(palette);
    playbackView_->setAutoFillBackground(true);

    // The layer list reports to the window.
    layerListController_->setDelegate(this);
    std::weak_ptr<FMWindowController> weak;  // filled in windowDidLoad, once the controller is shared
    (void)weak;

    canvasView_->setEditor(editor_);
    canvasView_->setAttachedPreviewHost(this);
    linkTimeline_->setEditor(editor_);
    animationTimeline_->setEditor(editor_);
    animationTimeline_->setPreview(this);
    propertyView_->setEditor(editor_);
    layerListController_->setEditor(editor_);
    playbackView_->setDelegate(this);

    buildToolbar();

    window_->setDefaultResponder(canvasView_);
    canvasView_->setFocusPolicy(Qt::StrongFocus);
    // The canvas has the keyboard when the window opens (not the first field of the inspector).
    canvasView_->setFocus(Qt::OtherFocusReason);
    if (options.showWindow) {
        window_->show();
        window_->raise();
    } else {
        verticalSplit_->resize(window_->size());
    }
    verticalSplit_->setSizes({kInspectorWidth, std::max(1, window_->width() - kInspectorWidth)});
}

// ---- wiring --------------------------------------------------------------------------------------------------

void FMWindowController::windowDidLoad() {
    auto document = document_.lock();
    std::weak_ptr<FMWindowController> weak = std::static_pointer_cast<FMWindowController>(shared_from_this());
    auto self = weak.lock();

    window_->didBecomeMain = [weak] {
        if (auto c = weak.lock()) c->windowDidBecomeMain();
    };
    window_->didResignMain = [weak] {
        if (auto c = weak.lock()) c->windowDidResignMain();
    };
    window_->keepsMainWhileActive = [weak](QWidget* window) {
        auto c = weak.lock();
        return c && c->keepsMainWhileActive(window);
    };
    window_->shouldClose = [weak] {
        auto c = weak.lock();
        return !c || !c->shouldClose || c->shouldClose();
    };
    window_->willClose = [weak] {
        if (auto c = weak.lock())
            if (c->didClose) c->didClose();
    };
    window_->keyDown = [weak](int key, Qt::KeyboardModifiers modifiers) {
        auto c = weak.lock();
        return c && c->keyDown(key, modifiers);
    };

    auto& center = NotificationCenter::defaultCenter();
    notificationTokens_.push_back(
        center.addObserver(ScreenAffectedNotification, nullptr, [weak](const Notification& n) {
            if (auto c = weak.lock()) c->artboardAffectedNotification(n);
        }));

    // The document's undo manager, and a mirror request for each of its undos, redos and closed groups.
    editor_->setUndoManager(document ? document->undoManager() : std::make_shared<UndoManager>());
    editor_->setEditorStateProvidor(self);
    const void* undo = editor_->undoManager().get();
    for (const char* name : {kUndoManagerDidUndoChangeNotification, kUndoManagerDidRedoChangeNotification,
                             kUndoManagerDidCloseUndoGroupNotification})
        notificationTokens_.push_back(center.addObserver(name, undo, [weak](const Notification&) {
            if (auto c = weak.lock()) {
                c->sendToDevice();
                c->toolbarNeedsValidation();
            }
        }));
    // The toolbar's validation reads the layers' order and nesting: any change of a layer list, also one without
    // an undo group of its own.
    notificationTokens_.push_back(
        center.addObserver(FMLayerListChangedNotification, nullptr, [weak](const Notification&) {
            if (auto c = weak.lock()) c->toolbarNeedsValidation();
        }));

    // The two observation controllers: one keeps what it observes alive (the document), one does not.
    observationController_ = std::make_shared<FMObservationController>(self, false);
    retainedObservationController_ = std::make_shared<FMObservationController>(self, true);

    // The document's prototype: centre the canvas on every screen, never zoomed in beyond 1.
    if (document)
        retainedObservationController_->observe(document, "prototype", KVOOptionInitial,
                                                [weak](const Value::Dictionary&, Observable* object) {
                                                    auto c = weak.lock();
                                                    auto* doc = dynamic_cast<FMDocument*>(object);
                                                    if (!c || !doc || !doc->prototype()) return;
                                                    auto prototype = doc->prototype();
                                                    c->centerOnScreens(prototype);
                                                    c->editor_->setBasePrototype(prototype);
                                                    c->tellUnreadablePictures();
                                                });

    // The edited prototype: the player shows its entry screen.
    observationController_->observe(editor_, "prototype", KVOOptionInitial,
                                    [weak](const Value::Dictionary&, Observable*) {
                                        auto c = weak.lock();
                                        if (!c) return;
                                        auto prototype = c->editor_->prototype();
                                        c->toolbarNeedsValidation();
                                        if (prototype && prototype->entryScreen())
                                            c->playbackView_->setScreen(prototype->entryScreen());
                                        if (c->window_ && c->window_->isActiveWindow())
                                            c->playbackContainer_->updateAttachedPosition();
                                        c->sendToDevice();
                                    });

    // The player's screen becomes the current screen.
    FM_ASSERT(playbackView_);
    playbackView_->screenChanged = [weak] {
        auto c = weak.lock();
        if (c && c->playbackView_->screen()) c->editor_->setCurrentScreen(c->playbackView_->screen());
    };

    // The current screen: the player and the canvas follow.
    observationController_->observe(editor_, "currentScreen", KVOOptionInitial,
                                    [weak](const Value::Dictionary&, Observable*) {
                                        auto c = weak.lock();
                                        if (!c) return;
                                        c->requestMirror(FMMirrorScreenIndex);
                                        c->toolbarNeedsValidation();
                                        auto current = c->editor_->currentScreen();
                                        bool changed = false;
                                        if (current && c->playbackView_->screen() != current) {
                                            c->playbackView_->setScreen(current);
                                            changed = true;
                                        }
                                        c->canvasView_->setCurrentScreen(current, changed);
                                        // The attached preview takes the shape of the screen it shows now.
                                        c->playbackContainer_->updateAttachedPosition();
                                    });

    // The canvas's frame changes re-place the attached preview.
    observeCanvasFrame(true);

    // The current event: the timeline shows exactly while there is one.
    observationController_->observe(editor_, "currentEvent", 0, [weak](const Value::Dictionary&, Observable*) {
        auto c = weak.lock();
        if (!c) return;
        c->toolbarNeedsValidation();
        if (auto event = c->editor_->currentEvent()) {
            c->animationTimeline_->setEvent(event);
            c->showAnimatePanel();
        } else {
            c->hideAnimatePanel();
            c->animationTimeline_->setEvent(nullptr);
        }
        c->updateLayout();
    });

    // The selection: the current event ends when the selection leaves its screens; the align buttons follow it.
    observationController_->observe(editor_, "selection", KVOOptionInitial,
                                    [weak](const Value::Dictionary&, Observable*) {
                                        if (auto c = weak.lock()) c->selectionChanged();
                                    });

    // The window's title, the cursor the prototype prefers, this window as the main one, and the canvas and the
    // attached preview in place.
    if (document) window_->setWindowTitle(QString::fromStdString(windowTitle()) + "[*]");
    if (auto base = editor_->basePrototype()) setPrefersMouseCursor(base->prefersMouseCursor());
    markAsMainController();
    canvasFrameChanged();
    if (window_->isVisible()) {
        playbackContainer_->updateToState(FMResizeView::Repin);
        // Now that the attached preview is in place, the screens are placed clear of it.
        if (document && document->prototype()) centerOnScreens(document->prototype());
    }
}

void FMWindowController::tellUnreadablePictures() {
    // A picture is found not to decode when it is first drawn (or when read, by what its chunks tell); the window says
    // once for its document that some do, once it has shown.
    std::weak_ptr<FMWindowController> weak = std::static_pointer_cast<FMWindowController>(shared_from_this());
    auto look = [weak] {
        if (auto c = weak.lock())
            c->canvasView_->askForPicture([weak] {
                if (auto c = weak.lock()) c->sayIfPicturesAreUnreadable();
            });
    };
    if (!unreadablePicturesObservation_) unreadablePicturesObservation_ = FMImage::observeUnreadablePictures(look);
    look();
}

void FMWindowController::sayIfPicturesAreUnreadable() {
    const auto document = this->document();
    const auto prototype = document ? document->prototype() : nullptr;
    if (toldOfUnreadablePictures_ || closing_ || !prototype) return;
    bool found = false;
    const auto screens = prototype->screens();
    enumerateLayerTrees(FMLayerList(screens.begin(), screens.end()), [&](const FMLayerPtr& layer, int64_t* directive) {
        found = layer->image() && layer->image()->pictureIsUnreadable();
        *directive = found ? LayerTreeDirective::Stop : LayerTreeDirective::DescendIntoComponent;
    });
    if (!found) return;
    toldOfUnreadablePictures_ = true;
    showAlertWithTitle(localized("Some Pictures Could Not Be Read"),
                       localized("Some of the document's pictures could not be read: they are shown grey. Their data "
                                 "is kept as it is and saved unchanged."),
                       window_);
}

void FMWindowController::centerOnScreens(const FMPrototypePtr& prototype) {
    if (!prototype || prototype->countOfScreens() == 0) return;
    CGRect r = extentsForLayers(screensAsLayers(prototype));
    r = CGRectInset(r, -50, -50);
    canvasView_->centerRectInFreeArea(r, true);
    const double zoom = canvasView_->zoomScale();
    if (zoom <= 1) return;
    // Back to 1 about the free area's centre, where the screens are centred.
    const CGRect free = canvasView_->freeArea(), bounds = canvasView_->bounds();
    canvasView_->setZoomScale(1, {bounds.origin.x + CGRectGetMidX(free) / zoom,
                                  bounds.origin.y + CGRectGetMidY(free) / zoom});
}

FMWindowController::~FMWindowController() {
    closing_ = true;
    if (toolbar_) toolbar_->clearTargets();
    auto& center = NotificationCenter::defaultCenter();
    for (auto token : notificationTokens_) center.removeObserver(token);
    if (animationEditedToken_) center.removeObserver(animationEditedToken_);
    cancelAll(this);
    if (unreadablePicturesObservation_) FMImage::endUnreadablePicturesObservation(unreadablePicturesObservation_);
    observationController_.reset();
    retainedObservationController_.reset();
    if (playbackView_) {
        playbackView_->screenChanged = nullptr;
        playbackView_->setDelegate(nullptr);
    }
    if (layerListController_) layerListController_->setDelegate(nullptr);
    if (canvasView_) canvasView_->setAttachedPreviewHost(nullptr);
    if (animationTimeline_) animationTimeline_->setPreview(nullptr);
    if (playbackContainer_) {
        playbackContainer_->setDelegate(nullptr);
        playbackContainer_->closeAllWindows();
        delete playbackContainer_;
    }
    if (window_) {
        window_->didBecomeMain = nullptr;
        window_->didResignMain = nullptr;
        window_->keepsMainWhileActive = nullptr;
        window_->shouldClose = nullptr;
        window_->willClose = nullptr;
        window_->keyDown = nullptr;
        delete window_.data();
    }
}

void FMWindowController::setEditor(const FMEditControllerPtr& editor) {
    auto& center = NotificationCenter::defaultCenter();
    if (animationEditedToken_) center.removeObserver(animationEditedToken_);
    animationEditedToken_ = 0;
    editor_ = editor;
    if (!editor) return;
    FMWindowController* self = this;
    animationEditedToken_ = center.addObserver(FMAnimationEditedNotification, editor.get(),
                                               [self](const Notification& n) { self->animationEditedNotification(n); });
}

// ---- services ------------------------------------------------------------------------------------------------

RuntimeDocument* FMWindowController::nullableDocument() {
    auto document = document_.lock();
    return document ? document->regeneratedDocument() : nullptr;
}

DocumentMappings* FMWindowController::nullableDocumentMappings() {
    auto document = document_.lock();
    return document ? document->documentMappings() : nullptr;
}

const void* FMWindowController::runtimeDocumentOwner() {
    // The whole document is converted, components included: its rebuild notices name the document's prototype.
    auto document = document_.lock();
    return document ? document->prototype().get() : nullptr;
}

std::string FMWindowController::unplayableReason() {
    auto document = document_.lock();
    if (!document || !document->documentIsUpToDate() || !document->conversionError()) return {};
    const Error& error = *document->conversionError();
    return error.failureReason.empty() ? error.description : error.description + " " + error.failureReason;
}

QSizeF FMWindowController::artboardSizeForPreview(FMResizeView*) {
    FMScreenPtr screen = editor_->currentScreen();
    if (!screen && editor_->basePrototype()) screen = editor_->basePrototype()->entryScreen();
    if (!screen) return {};
    const CGSize size = screen->size();
    return {size.width, size.height};
}

bool FMWindowController::isPreviewRecordingForContainer(FMResizeView*) { return playbackView_->isRecording(); }

void FMWindowController::previewContainerRequestRecording(FMResizeView*, bool recording) {
    if (recording) {
        if (playbackView_->isRecording()) return;
        playbackView_->restartPrototype();
        playbackView_->startRecording();
        recordButton_->setChecked(true);
    } else {
        if (!playbackView_->isRecording()) return;
        playbackView_->stopRecording();
        playbackView_->setPaused(true);
        recordButton_->setChecked(false);
    }
}

EditorStatePtr FMWindowController::editorState() {
    auto state = std::make_shared<EditorState>();
    // Attached, the size the panel is asked for: its frame is fitted to the screen shown now (inside a component,
    // a small one), and brought back elsewhere it would leave the preview small there.
    QWidget* previewWindow = playbackContainer_->window();
    QSizeF size;
    if (playbackContainer_->isDetached())
        size = previewWindow->frameGeometry().size();
    else if (previewWindow && previewWindow == playbackContainer_->attachedWindow())
        size = playbackContainer_->requestedAttachedSize();
    state->setPlaybackSize({size.width(), size.height()});
    state->setCanvasOrigin(canvasView_->bounds().origin);
    state->setCanvasZoom(canvasView_->zoomScale());
    return state;
}

void FMWindowController::applyEditorState(const EditorStatePtr& state) {
    if (!state) return;
    canvasView_->setZoomScale(state->canvasZoom());
    canvasView_->panTo(state->canvasOrigin());
    const CGSize size = state->playbackSize();
    if (!(size.width == 0 && size.height == 0))
        playbackContainer_->updateToState(FMResizeView::EditorKey, QSizeF(size.width, size.height));
}

void FMWindowController::setAttachedPreviewHidden(bool hidden) {
    QWidget* host = playbackContainer_->window();
    if (!host || host == playbackContainer_) return;
    host->setVisible(!(hidden && playbackContainer_->isDetached()));
    // Without a window manager nothing keeps the attached panel above the window that was just raised.
    if (host->isVisible() && !playbackContainer_->isDetached()) host->raise();
}

CGRect FMWindowController::attachedPreviewFrameInView(const QWidget* view) const {
    QWidget* host = playbackContainer_ ? playbackContainer_->window() : nullptr;
    if (!view || !host || host == playbackContainer_ || playbackContainer_->isDetached() || !host->isVisible())
        return CGRectNull;
    const QPoint topLeft = view->mapFromGlobal(host->geometry().topLeft());
    return {{double(topLeft.x()), double(topLeft.y())}, {double(host->width()), double(host->height())}};
}

int64_t FMWindowController::currentScreenIndex() const {
    auto screen = editor_->currentScreen();
    if (!screen) return 0;
    auto prototype = screen->prototype();
    if (!prototype) return 0;
    const auto screens = prototype->screens();
    for (size_t i = 0; i < screens.size(); ++i)
        if (screens[i] == screen) return static_cast<int64_t>(i);
    return 0;
}

FMPrototypePtr FMWindowController::mirroredPrototype() const {
    if (auto screen = editor_->currentScreen())
        if (auto prototype = screen->prototype()) return prototype;
    return editor_->prototype();
}

std::string FMWindowController::windowTitle() const {
    auto document = document_.lock();
    return document ? document->displayName() + ".fmd" : std::string("Untitled.fmd");
}

void FMWindowController::layerListChangedSelection() {
    const auto selection = editor_->selection();
    if (selection.size() != 1) return;
    const CGRect extents = extentsForLayers(selection);
    if (!CGRectIntersectsRect(extents, canvasView_->bounds())) canvasView_->centerSelection();
}

void FMWindowController::requestMirror(unsigned level) {
    if (closing_ || !mirrorRequestHandler()) return;
    mirrorRequestHandler()(std::static_pointer_cast<FMWindowController>(shared_from_this()), level);
}

void FMWindowController::sendToDevice() { requestMirror(FMMirrorPrototype); }

void FMWindowController::markAsMainController() { requestMirror(FMMirrorNothing); }

void FMWindowController::setPrefersMouseCursor(bool prefers) {
    playbackView_->setShowTouchCursor(!prefers);
    if (auto base = editor_->basePrototype()) base->setPrefersMouseCursor(prefers);
}

// ---- layout --------------------------------------------------------------------------------------------------

bool FMWindowController::animatePanelShown() const { return !animationTimeline_->isHidden(); }
bool FMWindowController::driversPanelShown() const { return !linkTimeline_->isHidden(); }

void FMWindowController::updateLayout() {
    // The splitter gives the canvas container what the shown panes leave.
    QList<int> sizes = canvasSplit_->sizes();
    const int total = canvasSplit_->height();
    const int drivers = driversPanelShown() ? std::max(sizes.value(0), kPanelMinimumHeight) : 0;
    const int timeline = animatePanelShown() ? std::max(sizes.value(2), kPanelMinimumHeight) : 0;
    canvasSplit_->setSizes({drivers, std::max(0, total - drivers - timeline), timeline});
}

void FMWindowController::observeCanvasFrame(bool on) {
    if (on == observingCanvasFrame_) return;
    observingCanvasFrame_ = on;
    if (on) {
        auto* watcher = new FrameWatcher(canvasView_, [this] { canvasFrameChanged(); });
        watcher->setObjectName("canvasFrameWatcher");
    } else {
        delete canvasView_->findChild<QObject*>("canvasFrameWatcher", Qt::FindDirectChildrenOnly);
    }
}

void FMWindowController::showAnimatePanel() {
    observeCanvasFrame(false);
    if (animationTimeline_->isHidden()) {
        animationTimeline_->show();
        QList<int> sizes = canvasSplit_->sizes();
        const int total = canvasSplit_->height();
        sizes[2] = kPanelHeight;
        sizes[1] = std::max(0, total - sizes[0] - sizes[2]);
        canvasSplit_->setSizes(sizes);
    }
    cleanupSplitChange();
}

void FMWindowController::hideAnimatePanel() {
    observeCanvasFrame(false);
    animationTimeline_->hide();
    cleanupSplitChange();
}

void FMWindowController::toggleLinks() {
    observeCanvasFrame(false);
    if (driversPanelShown()) {
        linkTimeline_->hide();
    } else {
        linkTimeline_->show();
        QList<int> sizes = canvasSplit_->sizes();
        sizes[0] = kPanelHeight;
        sizes[1] = std::max(0, canvasSplit_->height() - sizes[0] - sizes[2]);
        canvasSplit_->setSizes(sizes);
    }
    cleanupSplitChange();
}

void FMWindowController::cleanupSplitChange() {
    observeCanvasFrame(true);
    updateLayout();
    playbackContainer_->updateAttachedPosition();
}

void FMWindowController::canvasFrameChanged() { playbackContainer_->updateAttachedPosition(); }

// ---- notifications -------------------------------------------------------------------------------------------

void FMWindowController::artboardAffectedNotification(const Notification& note) {
    if (note.userInfo.get(EditorKey).asObject() != editor_) return;
    if (auto document = document_.lock()) document->screenEdited(note.object);
    playbackView_->delegateDocumentEdited();
    std::weak_ptr<FMWindowController> weak = std::static_pointer_cast<FMWindowController>(shared_from_this());
    const bool continuous = note.userInfo.get(ScreenContinuousUpdateKey).asBool();
    if (note.object && note.object == playbackView_->screen().get() && !continuous)
        cancelAndPerform(
            this, "updateScreen",
            [weak] {
                if (auto c = weak.lock()) c->updateScreen();
            },
            0.001);
    cancelAndPerform(
        this, "updatePreviewState",
        [weak] {
            if (auto c = weak.lock()) c->updatePreviewState();
        },
        0.001);
}

void FMWindowController::updateScreen() {
    if (!playbackView_->screen()) return;
    ++updateScreenCount_;
    playbackView_->setScreen(playbackView_->screen());
}

void FMWindowController::updatePreviewState() {
    ++updatePreviewStateCount_;
    playbackContainer_->updateToState(FMResizeView::EditorKey);
}

void FMWindowController::animationEditedNotification(const Notification& note) {
    if (auto document = document_.lock()) document->screenEdited();
    playbackView_->previewEvent(note.userInfo.get("event").asObject());
}

// ---- selection -----------------------------------------------------------------------------------------------

bool FMWindowController::picturesCanAlign(const FMLayerList& selection) {
    for (const auto& layer : selection)
        if (layer->superPicture()) return true;
    return false;
}

bool FMWindowController::picturesCanDistribute(const FMLayerList& selection) {
    int count = 0;
    for (const auto& layer : selection)
        if (layer->superPicture()) ++count;
    return count >= 3;
}

void FMWindowController::selectionChanged() {
    const auto selection = editor_->selection();
    if (auto event = editor_->currentEvent()) {
        FMScreenPtr source = event->source() ? event->source()->screen() : nullptr;
        FMScreenPtr destination = event->destination() ? event->destination()->screen() : nullptr;
        for (const auto& layer : selection) {
            auto screen = layer->screen();
            if (screen != source && screen != destination) {
                editor_->setCurrentEvent(nullptr);
                break;
            }
        }
    }
    const bool distribute = picturesCanDistribute(selection), align = picturesCanAlign(selection);
    for (auto* button : distributeButtons_) button->setEnabled(distribute);
    for (auto* button : alignButtons_) button->setEnabled(align);
    toolbarNeedsValidation();
}

void FMWindowController::toolbarNeedsValidation() {
    if (window_ && toolbar_) toolbar_->setNeedsValidation();
}

// ---- window delegate -----------------------------------------------------------------------------------------

void FMWindowController::windowDidBecomeMain() {
    // A detached preview comes forward with its document window (the sheets, alerts and notices of both go up with
    // them: platform/ui's DialogStacking.h).
    if (playbackContainer_->isDetached()) {
        if (QWidget* preview = playbackContainer_->window(); preview && !preview->isMinimized()) preview->raise();
        window_->raise();
    }
    markAsMainController();
}

bool FMWindowController::isDetachedPreviewWindow(QWidget* window) const {
    return window && playbackContainer_->isDetached() && window == playbackContainer_->window();
}

bool FMWindowController::keepsMainWhileActive(QWidget* window) const {
    // The detached preview is this window's panel (a recording shows it, the user plays it), and so is whatever it or
    // the window own. An alert or dialog of no window (the preview's "Recording Restarting") is one of the program's
    // panels, shown over whichever window is main; a window of another document, or one of its sheets, is not.
    for (int depth = 0; window && depth < 8; ++depth) {
        if (window == window_ || isDetachedPreviewWindow(window)) return true;
        QWidget* parent = window->parentWidget();
        if (!parent) return qobject_cast<QDialog*>(window) != nullptr;
        window = parent->window();
    }
    return false;
}

void FMWindowController::previewContainerWindowDidResignKey(FMResizeView*) {
    // The activation leaving the detached preview counts as leaving the window (while the window follows the
    // activation through its panels, it sees this itself).
    if (window_ && !window_->followsActivation()) window_->activationLeft();
}

void FMWindowController::windowDidResignMain() {
    if (exportController_) exportController_->stopRecording();
    playbackView_->returnAllPlayersToPool();
}

}  // namespace fm
