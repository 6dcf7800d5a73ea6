#pragma once
// The live preview: a widget that owns one running simulation of the prototype, steps it on every tick of its
// frame clock with the input given since the previous tick, and draws it with the renderer into a framebuffer of
// the shared GL context; the frame is read back and painted as an image (GLPlaybackLayer). The view never reads
// the document model itself: its delegate hands it the runtime document and mappings. It feeds a Recording with
// its input, lets the timeline scrub one event's transition, and holds the media players of its layers.
#include <QImage>
#include <QPointer>
#include <QWheelEvent>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/Player.h"
#include "engine/Render.h"
#include "engine/RenderDraw.h"
#include "engine/RuntimeDocument.h"
#include "engine/Simulation.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/EventClock.h"
#include "platform/ui/EveryMotionKept.h"
#include "platform/ui/PaintWatch.h"
#include "preview/FMDisplayLink.h"
#include "preview/PreviewMedia.h"
#include "preview/Recording.h"
#include "util/Map.h"

namespace fm {

class FMEvent;
class FMPrototype;
class FMScreen;
class FMPlaybackView;

// Set by the export run while a recording is rendered to a file: every preview redraw is skipped.
extern std::atomic<bool> g_render_in_process;

class FMSimulatorDelegate {
public:
    virtual ~FMSimulatorDelegate() = default;
    virtual RuntimeDocument* nullableDocument() = 0;
    virtual DocumentMappings* nullableDocumentMappings() = 0;
    // The object "kDocumentWillMutateNotification" names before the runtime document handed out is rebuilt: the
    // document's own prototype, also while the preview plays a component's screen (whose prototype is the
    // component's). None: the prototype of the screen shown.
    virtual const void* runtimeDocumentOwner() { return nullptr; }
    // Why the runtime document handed out cannot be played (it went over the engine's limits), for the user; empty
    // when it can. Asked when the preview paints, after it has drawn.
    virtual std::string unplayableReason() { return {}; }
};

class GLLayerDelegate {
public:
    virtual ~GLLayerDelegate() = default;
    virtual void drawInGLLayer(class GLPlaybackLayer* layer, float delta) = 0;
    // Where OpenGL is a software rasteriser, the layer first offers the frame to be drawn into its image without
    // GL (an image of QImage::Format_ARGB32_Premultiplied at the layer's pixel size); false leaves it to
    // drawInGLLayer (with the same `delta`).
    virtual bool drawInImage(class GLPlaybackLayer*, float, QImage*) { return false; }
};

// The drawing layer: renders into a framebuffer of the shared context when marked for display and keeps the
// read-back frame.
class GLPlaybackLayer {
public:
    explicit GLPlaybackLayer(QWidget* host) : host_(host) {}
    ~GLPlaybackLayer();
    GLLayerDelegate* draw_delegate() const { return delegate_; }
    void setDraw_delegate(GLLayerDelegate* delegate) { delegate_ = delegate; }
    void setNeedsDisplay();
    bool needsDisplay() const { return needsDisplay_; }
    // Marked for display, and a paint of the host will draw it (the host is shown, its window not minimized, the
    // layer of some size, no recording being rendered, marked less than a second ago): a frame waits to be painted.
    bool framePending() const;
    // Draws now when marked (the widget's paint does this; tests call it).
    void displayIfNeeded();
    void display();
    // The host widget's paint: draws when marked, then paints the frame over the whole widget (black before the
    // first frame).
    void paint();
    double contentsScale() const { return contentsScale_; }
    // A new scale marks the layer for display: its frame has another pixel size.
    void setContentsScale(double scale);
    QSize pixelSize() const;
    // The last frame drawn.
    const QImage& image() const { return softwareShown_ ? softwareImage_ : glImage_; }
    // What the image of frames drawn without GL holds of the last one.
    RetainedFrame& softwareFrame() { return softwareRetained_; }

    RenderContext context{};
    // Told at the end of a paint of the host that showed a new frame, with the moment the paint began (the process's
    // clock); none: nothing is told.
    std::function<void(double began)> framePainted;

private:
    QWidget* host_;
    GLLayerDelegate* delegate_ = nullptr;
    bool needsDisplay_ = false;
    double markedAt_ = 0;  // when it was marked for display since it last drew (the process's clock)
    double contentsScale_ = 1;
    double lastLayerTime_ = -1;  // this layer's own, so two previews fade their highlights apart
    OffscreenBuffer buffer_{};
    // Frames drawn without GL (cairo's pixel order) and read back from GL: one image each, so a frame that changes
    // path allocates nothing.
    QImage softwareImage_, glImage_;
    RetainedFrame softwareRetained_;
    bool softwareShown_ = false;
};

class FMPlaybackView : public QWidget, public GLLayerDelegate, public MediaHost {
public:
    // `startClock` false leaves the frame clock stopped (tests fire its ticks).
    explicit FMPlaybackView(QWidget* parent = nullptr, bool startClock = true);
    ~FMPlaybackView() override;

    // The pictures the preview lacks are asked for once its first frame has shown and `other` has painted (while it
    // is shown): their decodes do not compete with the window's first paint.
    void picturesAlsoWaitForPaintOf(QWidget* other);
    // Whether the frame shown lacks none of its pictures.
    bool picturesShown() const;

    FMSimulatorDelegate* delegate() const { return delegate_; }
    void setDelegate(FMSimulatorDelegate* delegate) {
        delegate_ = delegate;
        displayLink_->wake();
    }

    std::shared_ptr<FMScreen> screen() const { return _currentScreen; }
    void setScreen(const std::shared_ptr<FMScreen>& screen);
    void setPrototype(const std::shared_ptr<FMPrototype>& prototype);
    void restartPrototype();

    bool paused() const { return _paused; }
    void setPaused(bool paused);
    bool videoPlayingEnabled() const { return !_paused; }
    bool pauseAfterRootAnimationsComplete() const { return _pauseAfterRootAnimationsComplete; }

    bool isRecording() const { return _tape && _tape->recording(); }
    void startRecording();
    void stopRecording();
    Recording* tape() const { return _tape.get(); }
    void setTape(std::unique_ptr<Recording> tape) { _tape = std::move(tape); }
    std::unique_ptr<Recording> takeTape() { return std::move(_tape); }

    void previewEvent(const std::shared_ptr<Object>& object);
    void runEvent(const std::shared_ptr<FMEvent>& event, double toTime);
    void stepSimTo(float seconds);
    bool updateBy(double seconds, const InputEvent* events, uint32_t count);

    Simulation* nullableSimulation();
    void relinquishReferencesToDocument();
    // The delegate's document was edited: its runtime document is rebuilt when next asked for. A running preview's
    // next tick asks for it (and steps a simulation of the rebuilt one), so a resting frame clock wakes.
    void delegateDocumentEdited() { displayLink_->wake(); }
    void returnAllPlayersToPool();

    bool showTouchCursor() const { return _showTouchCursor; }
    void setShowTouchCursor(bool show);
    void flashInteractiveAreas();
    float highlightAlpha() const { return highlight_alpha; }

    // A point of the widget to the prototype's coordinates (points from the screen's top-left).
    QPointF convertFromWindowToPrototype(QPointF viewPoint) const;
    // Queues input at `location` (prototype points) made at the moment `time` (inputMoment of the Qt event).
    void enqueueEventType(int32_t type, QPointF location, QPointF scrollOffset, const InputMoment& time);
    // Input with no time of its own, handed over at `time` (the process's clock).
    void enqueueEventType(int32_t type, QPointF location, QPointF scrollOffset, double time);
    const InputEvent* queuedEvents() const { return eventQueue_sb; }
    int32_t queuedEventCount() const;

    void updateVideoPaused(bool paused);
    double windowScaleFactor() const;
    void updateContentsScale();
    void drawInGLLayer(GLPlaybackLayer* layer, float delta) override;
    bool drawInImage(GLPlaybackLayer* layer, float delta, QImage* image) override;

    // The simulation time of the frame drawn last (NaN for one without a simulation, or before the first).
    double drawnSimulationTime() const { return drawnTime_; }
    // The simulation time at which the animation of that frame that began last began (NaN when none ran): how far
    // the frame is into the transition it shows.
    double drawnAnimationBegan() const { return drawnBegan_; }

    // What the last paint showed over the frame: the delegate's reason why the prototype cannot be played (also the
    // widget's tool tip), or empty.
    const std::string& shownUnplayableReason() const { return shownUnplayableReason_; }

    // Told when a step changed the screen shown ("screen" observers).
    std::function<void()> screenChanged;

    // The tick of the frame clock: steps a running simulation with the input since the last tick, marks the layer
    // for display when that changed what was drawn, and lets the clock rest while nothing moves.
    void displayLinkFired();
    FMDisplayLink& displayLink() { return *displayLink_; }
    GLPlaybackLayer& glLayer() { return glLayer_; }

    // MediaHost
    Map* layerToPlayerMap() override { return &_layer_to_avplayer; }
    bool isPaused() const override { return _paused; }
    DocumentMappings* mediaMappings() override { return delegate_ ? delegate_->nullableDocumentMappings() : nullptr; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool _updateBy(double seconds, const InputEvent* events, uint32_t count);
    void documentWillChange(const Notification& notification);
    // What the runtime document's rebuild notices name (FMSimulatorDelegate::runtimeDocumentOwner).
    const void* runtimeDocumentOwner() const;
    void windowLostKey();
    // The "Recording Restarting" alert and the restart after it, after the input under way.
    void warnOfRestart();
    // Ends the tracking of a press with the event that ends it, made at `time`.
    void mouseUp(QPointF location, const InputMoment& time);
    void emptyEventQueue();
    // Drops the first `count` events queued (stepped), keeping the rest in order.
    void takeFromEventQueue(uint32_t count);
    void applyCursor(bool down);

    std::shared_ptr<FMDisplayLink> displayLink_;
    double lastTime = 0;
    PlayerPace pace_;  // what the ticks carry from one to the next (engine/Player.h); afresh with lastTime
    InputEvent* eventQueue_sb = nullptr;
    std::vector<InputMoment> eventMoments_;  // when each queued event was made
    EveryMotionKept everyMotion_{this};      // while the pointer is over the view
    GLPlaybackLayer glLayer_;
    bool flashIfNotInteracted = false;
    bool _pauseAfterRootAnimationsComplete = false;
    bool _paused = true;
    float highlight_alpha = 0;
    // The frame that first shows a flash shows it whole, and the fade counts from the moment that frame was done:
    // not from the click, nor from a frame a still preview drew long before, nor across a first frame that took long
    // to draw (the first frame of a run drawn with OpenGL may take a second on a busy machine). `highlightFlashed_`:
    // flashed, and no frame has shown it yet; `highlightShownAt_`: when the frame that first showed it was done, until
    // the next frame is drawn (-1 otherwise).
    bool highlightFlashed_ = false;
    double highlightShownAt_ = -1;
    float fadedHighlight(float delta) const;
    void highlightDrawn();
    std::unique_ptr<Recording> _tape;
    FMSimulatorDelegate* delegate_ = nullptr;
    std::shared_ptr<FMPrototype> _prototype;
    Map _layer_to_avplayer{};
    std::shared_ptr<FMScreen> _currentScreen;
    Set* visible_video_layers = nullptr;
    // What the last frame drew: a tick that leaves the tree as it was (no video, no highlight) at the same pixel
    // size draws nothing. Whether the tree is still that frame's is known from the steps since (a still one changes
    // nothing, a moving one changes it); only a step with input or something falling due while nothing moves takes
    // digests of the tree (`hierarchy_fingerprint`) to tell.
    const Layer* drawnRoot_ = nullptr;
    QSize drawnSize_;  // pixels
    bool drawnReusable_ = false;
    double drawnTime_ = std::numeric_limits<double>::quiet_NaN();
    double drawnBegan_ = std::numeric_limits<double>::quiet_NaN();
    bool treeAsDrawn_ = false;  // nothing has changed the tree since the frame was drawn
    uint64_t drawnPrint_ = 0;   // the drawn tree's digest, once a step has needed it
    bool drawnPrintKnown_ = false;
    // The tree's digest as the last step found it, while nothing has changed the simulation since: the frame drawn
    // next is that tree.
    uint64_t stepPrint_ = 0;
    const Layer* stepPrintRoot_ = nullptr;
    bool stepPrintValid_ = false;
    void treeChanged();
    bool unchangedSinceDrawn();
    void noteDrawn(const Simulation* sim, bool video);
    // After a tick: how long nothing will change by itself (real seconds; 0 while something moves or is drawn
    // frame by frame, infinity until input or a change), and the frame clock's rest for that long.
    double stillFor();
    void restWhileStill();
    // Pictures not at hand are made in the background, the frame drawn again as each comes (made on first use).
    std::shared_ptr<PictureRequests> pictures_;
    bool drawnLacked_ = false;             // the last frame drawn lacked pictures
    PaintWatch* picturesWatch_ = nullptr;  // picturesAlsoWaitForPaintOf's
    PictureRequests& backgroundPictures();
    Simulation _USE_ACCESSOR_sim{};
    bool _interactionTriggeredBehavior = false;
    bool _showTouchCursor = false;
    bool tracking_ = false;  // a mouse-down is being tracked
    bool restartWarningPending_ = false;
    QPointF lastTrackedLocation_;
    NotificationCenter::Token documentObserver_ = 0;
    std::string shownUnplayableReason_;
};

}  // namespace fm
