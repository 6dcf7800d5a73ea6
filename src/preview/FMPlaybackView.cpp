#include "preview/FMPlaybackView.h"

#include <epoxy/gl.h>

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QWheelEvent>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/Player.h"
#include "engine/RenderDraw.h"
#include "model/FMEvent.h"
#include "model/FMImage.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/gl/GLContext.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Helpers.h"
#include "preview/PlayerInput.h"
#include "util/Assert.h"
#include "util/StretchyBuffer.h"

namespace fm {

std::atomic<bool> g_render_in_process{false};

namespace {

bool wasShiftPressed = false;

// The preview's media callbacks with the shared GL context pushed (the players' textures): steps that meet no
// media take no context.
MediaInterface glScopedMediaInterface(MediaHost* host) {
    return MediaInterface{[](Layer* layer, Simulation* sim, void* context) {
                              GLContextScope scope;
                              preview_mediaLayerAdded(layer, sim, context);
                          },
                          [](Layer* layer, Simulation* sim, void* context) {
                              GLContextScope scope;
                              return preview_mediaLayerUpdate(layer, sim, context);
                          },
                          [](Layer* layer, Simulation* sim, void* context) {
                              GLContextScope scope;
                              preview_mediaLayerRemoved(layer, sim, context);
                          },
                          host};
}

}  // namespace

// --- GLPlaybackLayer -----------------------------------------------------------------------------------------------

GLPlaybackLayer::~GLPlaybackLayer() {
    GLContextScope scope;
    context_destroy(&context);
    if (buffer_.framebuffer) OffscreenBuffer_destroy(&buffer_);
}

QSize GLPlaybackLayer::pixelSize() const {
    return QSize(int(host_->width() * contentsScale_), int(host_->height() * contentsScale_));
}

void GLPlaybackLayer::setContentsScale(double scale) {
    scale = scale > 0 ? scale : 1;
    if (scale == contentsScale_) return;
    contentsScale_ = scale;
    setNeedsDisplay();
}

void GLPlaybackLayer::setNeedsDisplay() {
    if (!needsDisplay_) markedAt_ = clock().now();
    needsDisplay_ = true;
    host_->update();
}

bool GLPlaybackLayer::framePending() const {
    if (!needsDisplay_ || g_render_in_process || !host_->isVisible() || host_->window()->isMinimized()) return false;
    // A window the window system does not show (on another desktop) is not painted: a frame not painted within a
    // second is taken for one that will not be soon.
    return !pixelSize().isEmpty() && clock().now() - markedAt_ < 1;
}

void GLPlaybackLayer::displayIfNeeded() {
    if (needsDisplay_) display();
}

void GLPlaybackLayer::display() {
    needsDisplay_ = false;
    if (g_render_in_process) return;
    const double now = clock().now();
    float delta = lastLayerTime_ < 0 ? 0.0f : float(now - lastLayerTime_);
    lastLayerTime_ = now;
    const QSize size = pixelSize();
    if (size.width() <= 0 || size.height() <= 0) return;
    const auto w = uint32_t(size.width()), h = uint32_t(size.height());
    delta = std::max(delta, 0.0f);
    contextSetSize(&context, w, h);
    context.modelView = kMat23Identity;
    // Where OpenGL is a software rasteriser, frames it can draw go to cairo straight into the image, which needs no
    // GL context.
    static const bool softwareGL = [] {
        GLContextScope scope;
        const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        const std::string name = renderer ? renderer : "";
        return name.find("llvmpipe") != std::string::npos || name.find("softpipe") != std::string::npos;
    }();
    if (softwareGL && delegate_) {
        if (softwareImage_.size() != size) softwareImage_ = QImage(size, QImage::Format_ARGB32_Premultiplied);
        if (delegate_->drawInImage(this, delta, &softwareImage_)) {
            softwareShown_ = true;
            return;
        }
    }
    GLContextScope scope;
    if (glImage_.size() != size) glImage_ = QImage(size, QImage::Format_RGBA8888_Premultiplied);
    softwareShown_ = false;
    if (!buffer_.framebuffer)
        OffscreenBuffer_init(&buffer_, w, h);
    else if (buffer_.width != w || buffer_.height != h)
        OffscreenBuffer_resize(&buffer_, w, h);
    save_glBindFramebuffer(buffer_.framebuffer);
    const uint32_t oldFbo = context.fbo;
    context.fbo = buffer_.framebuffer;
    if (delegate_) delegate_->drawInGLLayer(this, delta);
    context.fbo = oldFbo;
    // Rows come back top first: the renderer puts layer y 0 on the first row read.
    save_glBindFramebuffer(buffer_.framebuffer);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, 0, GLsizei(w), GLsizei(h), GL_RGBA, GL_UNSIGNED_BYTE, glImage_.bits());
}

// --- FMPlaybackView ------------------------------------------------------------------------------------------------

FMPlaybackView::FMPlaybackView(QWidget* parent, bool startClock) : QWidget(parent), glLayer_(this) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMouseTracking(true);
    setFocusPolicy(Qt::ClickFocus);
    documentObserver_ = NotificationCenter::defaultCenter().addObserver(
        kDocumentWillMutateNotification, nullptr, [this](const Notification& n) { documentWillChange(n); });
    displayLink_ = FMDisplayLink::make([this] { displayLinkFired(); });
    glLayer_.setDraw_delegate(this);
    if (startClock) displayLink_->setPaused(false);
    qApp->installEventFilter(this);
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        QObject::connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) return;
            // The application deactivated ends a tracked press as its mouse-up would.
            if (tracking_) mouseUp(lastTrackedLocation_, inputMoment(nullptr));
            windowLostKey();
        });
    }
}

FMPlaybackView::~FMPlaybackView() {
    displayLink_->setPaused(true);
    qApp->removeEventFilter(this);
    NotificationCenter::defaultCenter().removeObserver(documentObserver_);
    {
        GLContextScope scope;
        if (visible_video_layers) {
            set_destroy(visible_video_layers);
            delete visible_video_layers;
        }
        sim_destroy(&_USE_ACCESSOR_sim);  // its removal callbacks give every player back
        returnAllPlayersToPool();
        map_destroy(&_layer_to_avplayer);
        _tape.reset();
    }
    sb_free(eventQueue_sb);
}

// ---- screens and the simulation ----

void FMPlaybackView::setScreen(const std::shared_ptr<FMScreen>& screen) {
    FM_ASSERT(screen);
    _currentScreen = screen;
    _prototype = screen->prototype();
    drawnReusable_ = false;
    {
        GLContextScope scope;
        sim_remove_all(&_USE_ACCESSOR_sim);
    }
    treeChanged();
    displayLink_->wake();  // the new screen's simulation is stepped from its start
    if (isRecording()) {
        // The tape starts again from the new screen at once, so that a recording stopped before the alert comes
        // holds nothing of the old one.
        startRecording();
        warnOfRestart();
    }
    if (!g_render_in_process) glLayer_.setNeedsDisplay();
}

void FMPlaybackView::warnOfRestart() {
    // Once the input that changed the screen is over (a click on the canvas), one alert for any number of changes,
    // and the tape starts again after it: the time the alert was up is not recorded.
    if (restartWarningPending_) return;
    restartWarningPending_ = true;
    QPointer<FMPlaybackView> view(this);
    afterInput([view] {
        if (!view) return;
        view->restartWarningPending_ = false;
        if (!view->isRecording()) return;
        QApplication::beep();
        showAlertWithTitle(localized("Recording Restarting"),
                           localized("Just a heads up: recording restarts when you manually change screens"));
        if (view && view->isRecording()) view->startRecording();
    });
}

void FMPlaybackView::setPrototype(const std::shared_ptr<FMPrototype>& prototype) {
    if (prototype && prototype->entryScreen()) setScreen(prototype->entryScreen());
}

void FMPlaybackView::restartPrototype() {
    if (!_currentScreen) return;
    auto prototype = _currentScreen->prototype();
    auto entry = prototype ? prototype->entryScreen() : nullptr;
    setScreen(entry ? entry : _currentScreen);
}

Simulation* FMPlaybackView::nullableSimulation() {
    if (!delegate_ || !_currentScreen) return nullptr;
    RuntimeDocument* doc = delegate_->nullableDocument();
    DocumentMappings* mappings = delegate_->nullableDocumentMappings();
    if (!doc || !mappings) return nullptr;
    Simulation* sim = &_USE_ACCESSOR_sim;
    if (sim->runtime_root) return sim;
    Layer* design = map_get_ptr<Layer>(&mappings->FMLayerToLayer, _currentScreen.get());
    if (!design) return nullptr;
    GLContextScope scope;
    sim_init(sim, doc, glScopedMediaInterface(this));
    sim_transition_to(sim, sim->runtime_root, design, false);
    treeChanged();
    return sim;
}

void FMPlaybackView::relinquishReferencesToDocument() {
    GLContextScope scope;
    sim_remove_all(&_USE_ACCESSOR_sim);
    drawnReusable_ = false;  // a new tree may reuse the old one's memory
    treeChanged();
    retained_frame_forget(&glLayer_.softwareFrame());  // the next frame is drawn whole
    if (visible_video_layers) {                        // layers of the old tree
        set_destroy(visible_video_layers);
        delete visible_video_layers;
        visible_video_layers = nullptr;
    }
    displayLink_->wake();  // the next tick builds the simulation again on the rebuilt document
}

const void* FMPlaybackView::runtimeDocumentOwner() const {
    const void* owner = delegate_ ? delegate_->runtimeDocumentOwner() : nullptr;
    return owner ? owner : _prototype.get();
}

void FMPlaybackView::documentWillChange(const Notification& notification) {
    // The simulation points into the runtime document of whatever owns the screen shown: a component's screen
    // is converted with the document it belongs to.
    if (!notification.object) return;
    if (notification.object == runtimeDocumentOwner() || notification.object == _prototype.get())
        relinquishReferencesToDocument();
}

void FMPlaybackView::returnAllPlayersToPool() {
    std::vector<VideoSource*> players;
    map_for_each(&_layer_to_avplayer, [&](uint64_t, uint64_t value) {
        players.push_back(reinterpret_cast<VideoSource*>(uintptr_t(value)));
    });
    for (VideoSource* p : players) {
        if (auto* pooled = dynamic_cast<SmoothSeekPlayer*>(p)) PlayerPool::pool().unusePlayer(pooled);
    }
    map_remove_all(&_layer_to_avplayer);
}

// ---- stepping ----

bool FMPlaybackView::updateBy(double seconds, const InputEvent* events, uint32_t count) {
    return _updateBy(std::max(seconds, 0.0), events, count);
}

void FMPlaybackView::stepSimTo(float seconds) {
    Simulation* sim = nullableSimulation();
    if (!sim) return;
    _updateBy(double(seconds - sim->timestamp), nullptr, 0);
    displayLink_->wake();  // a seek the step asked of a player shows once it has completed
}

bool FMPlaybackView::_updateBy(double seconds, const InputEvent* events, uint32_t count) {
    DocumentMappings* mappings = delegate_ ? delegate_->nullableDocumentMappings() : nullptr;
    Simulation* sim = mappings ? nullableSimulation() : nullptr;
    if (!mappings || !sim) {
        if (!g_render_in_process && !unchangedSinceDrawn()) glLayer_.setNeedsDisplay();  // black, once
        return false;
    }
    if (_tape) _tape->addEvents(events, count);
    // What the step can do to the tree: nothing, when no input comes and nothing moves or falls due within it (a
    // still simulation stepped with an event array stays as it is); change it, while animations or a kinetic scroll
    // run; otherwise (input, a long press or media falling due) only digests of the tree tell, which are taken only
    // while the frame drawn could be kept (a frame with a video or a highlight is drawn again anyway).
    const bool quiet = events && count == 0 && player_still_for(sim) > seconds;
    const bool moving = sb_count(sim->eased_animations_sb) > 0 || sb_count(sim->spring_animations_sb) > 0 ||
                        sim->scrollState.layer;
    const bool digest = !quiet && !moving && drawnReusable_;
    if (digest && treeAsDrawn_ && !drawnPrintKnown_ && sim->runtime_root == drawnRoot_) {
        bool video = false;
        drawnPrint_ = hierarchy_fingerprint(sim->runtime_root, sim->document, &video);
        drawnPrintKnown_ = !video;
    }
    // The media callbacks take the GL context themselves (glScopedMediaInterface): a step that meets no media
    // needs none.
    const uint32_t result = sim_step(sim, count, events, float(seconds));
    if (digest) {
        bool video = false;
        stepPrint_ = hierarchy_fingerprint(sim->runtime_root, sim->document, &video);
        stepPrintRoot_ = sim->runtime_root;
        stepPrintValid_ = !video;
        treeAsDrawn_ = stepPrintValid_ && drawnPrintKnown_ && sim->runtime_root == drawnRoot_ &&
                       stepPrint_ == drawnPrint_;
    } else if (!quiet) {
        treeChanged();
    }
    if (result & SIM_STEP_BEHAVIOR_TRIGGERED) _interactionTriggeredBehavior = true;
    Layer* design = sim_design_layer(sim, sim->runtime_root);
    FM_ASSERT(design && "the simulation's root has a design layer");
    if (auto* screen = map_get_ptr<FMScreen>(&mappings->root_layers_to_FMScreen_map, design)) {
        if (screen != _currentScreen.get())
            _currentScreen = std::static_pointer_cast<FMScreen>(screen->shared_from_this());
    }
    if (!g_render_in_process && !unchangedSinceDrawn()) glLayer_.setNeedsDisplay();
    return result & SIM_STEP_ROOT_TRANSITION_FINISHED;
}

void FMPlaybackView::displayLinkFired() {
    if (isHidden()) {
        restWhileStill();
        return;
    }
    if (!_paused) {
        const double now = clock().now();
        // In play-one-transition mode the input is dropped.
        const bool input = !_pauseAfterRootAnimationsComplete && queuedEventCount() > 0;
        const uint32_t count = input ? uint32_t(queuedEventCount()) : 0;
        // The input at the moments it was made, now that all of it has come (the last of it fixes the offset to the
        // window system's clock for all). The first tick after a pause change steps by 0 seconds, or from the first
        // input made since, which keeps its pace.
        Simulation* sim = nullableSimulation();
        const double elapsed = playerStampInput(eventQueue_sb, eventMoments_.data(), sim ? count : 0, lastTime,
                                                sim ? sim->timestamp : 0, now);
        lastTime = now;
        const bool shift = modifierHeldNow(ModifierFlagShift);
        const float factor = shift ? float(kPlayerSlowMotion) : 1.0f;
        if (shift != wasShiftPressed) {
            map_for_each(&_layer_to_avplayer, [&](uint64_t, uint64_t value) {
                if (auto* p = dynamic_cast<SmoothSeekPlayer*>(reinterpret_cast<VideoSource*>(uintptr_t(value))))
                    p->setPreferredRate(factor);
            });
            wasShiftPressed = shift;
        }
        const auto before = _currentScreen;
        // As a clock that ticks every refresh would have stepped (after a rest, or a late tick, the time before the
        // input first, without it), each step through updateBy (the tape, what is drawn), always with an event array:
        // a null one would step as the timeline scrubs (finished animations kept, no long press, no "Auto"), and the
        // simulation would never come to rest.
        const PlayerStepFunction step = [](void* view, Simulation*, const InputEvent* events, uint32_t n, double dt) {
            return static_cast<FMPlaybackView*>(view)->updateBy(dt, events, n)
                       ? uint32_t(SIM_STEP_ROOT_TRANSITION_FINISHED)
                       : 0u;
        };
        // A frame stepped since the one on screen, still to be painted: an animation that began at or after the one
        // on screen is held at its start until a frame shows it.
        const double shown = glLayer_.framePending() ? drawnTime_ : std::numeric_limits<double>::quiet_NaN();
        uint32_t taken = 0;
        const bool done = player_step(sim, input ? eventQueue_sb : nullptr, count, elapsed, factor, step, this, &pace_,
                                      shown, &taken) &
                          SIM_STEP_ROOT_TRANSITION_FINISHED;
        if (!isRecording() && _pauseAfterRootAnimationsComplete && done) setPaused(true);
        if (_currentScreen != before && screenChanged) screenChanged();
        // Input an animation's beginning held back waits for the next tick (a pause has emptied the queue already).
        if (input && queuedEventCount() >= int32_t(count))
            takeFromEventQueue(taken);
        else
            emptyEventQueue();
        if (flashIfNotInteracted && !_interactionTriggeredBehavior) {
            Value pref = UserDefaults::standardUserDefaults().objectForKey("highlight_pref");
            if (pref.isNumber() && pref.asBool()) flashInteractiveAreas();
        }
        flashIfNotInteracted = false;
    }
    // The step has marked the layer when the tree changed; a fading highlight or a completed seek draw again
    // besides.
    if (!g_render_in_process && (highlight_alpha > 0 || g_smoothSeekPlayer_completed_seek)) {
        g_smoothSeekPlayer_completed_seek = false;
        glLayer_.setNeedsDisplay();
    }
    restWhileStill();
}

double FMPlaybackView::stillFor() {
    constexpr double kForever = std::numeric_limits<double>::infinity();
    if (isHidden()) return kForever;
    if (highlight_alpha > 0 || g_smoothSeekPlayer_completed_seek) return 0;
    bool seeking = false;
    map_for_each(&_layer_to_avplayer, [&](uint64_t, uint64_t value) {
        if (auto* p = dynamic_cast<SmoothSeekPlayer*>(reinterpret_cast<VideoSource*>(uintptr_t(value))))
            seeking = seeking || p->isSeekInProgress();
    });
    if (seeking) return 0;
    if (_paused) return kForever;
    // A recording's simulation keeps time with the clock: its last event is stamped with the simulation's time.
    if (isRecording() || queuedEventCount() > 0 || flashIfNotInteracted) return 0;
    const Simulation* sim = &_USE_ACCESSOR_sim;
    if (!sim->runtime_root) return kForever;  // nothing to step until a screen or a document comes
    // Simulation seconds; Shift held slows them.
    return player_still_for(sim) / (wasShiftPressed ? kPlayerSlowMotion : 1.0);
}

void FMPlaybackView::restWhileStill() {
    const double still = stillFor();
    if (still > FMDisplayLink::kInterval) displayLink_->restFor(still);
}

void FMPlaybackView::flashInteractiveAreas() {
    highlight_alpha = 1;
    highlightFlashed_ = true;
    displayLink_->wake();  // the fade is drawn frame by frame
}

// The highlight fades by 0.8 a second of frames: from the frame before, or from the moment the flash was first
// shown when that came later; the flash's first frame shows it whole.
float FMPlaybackView::fadedHighlight(float delta) const {
    if (highlightFlashed_) return highlight_alpha;
    if (highlightShownAt_ >= 0) delta = std::min(delta, float(clock().now() - highlightShownAt_));
    return std::clamp(highlight_alpha - 0.8f * delta, 0.0f, 1.0f);
}

void FMPlaybackView::highlightDrawn() {
    highlightShownAt_ = highlightFlashed_ && highlight_alpha > 0 ? clock().now() : -1;
    highlightFlashed_ = false;
}

void FMPlaybackView::treeChanged() {
    treeAsDrawn_ = false;
    stepPrintValid_ = false;
}

bool FMPlaybackView::unchangedSinceDrawn() {
    if (!drawnReusable_ || glLayer_.pixelSize() != drawnSize_) return false;
    const Simulation* sim = &_USE_ACCESSOR_sim;
    if (!sim->runtime_root) return drawnRoot_ == nullptr;  // the black frame of no simulation
    return sim->runtime_root == drawnRoot_ && treeAsDrawn_;
}

// ---- scrubbing ----

void FMPlaybackView::runEvent(const std::shared_ptr<FMEvent>& event, double toTime) {
    Simulation* sim = nullableSimulation();
    DocumentMappings* mappings = delegate_ ? delegate_->nullableDocumentMappings() : nullptr;
    if (!sim || !mappings || !event) return;
    setPaused(true);
    auto* transition = map_get_ptr<Transition>(&mappings->FMEventToTransition, event.get());
    if (!transition || !transition->source || !transition->destination || transition->sent_message != 0) return;
    {
        GLContextScope scope;
        Layer* sourceRoot = transition->source;
        while (sourceRoot->parent) sourceRoot = sourceRoot->parent;
        sim->timestamp = 0;
        sim_transition_to(sim, sim->runtime_root, sourceRoot, false);
        sim_transition_to(sim, sim->runtime_root, transition->destination, true);
        sim_step(sim, 0, nullptr, float(toTime));
    }
    treeChanged();
    if (!g_render_in_process) glLayer_.setNeedsDisplay();
    displayLink_->wake();  // a seek the step asked of a player shows once it has completed
}

void FMPlaybackView::previewEvent(const std::shared_ptr<Object>& object) {
    auto event = std::dynamic_pointer_cast<FMEvent>(object);
    if (!event) return;
    runEvent(event, 0);
    _pauseAfterRootAnimationsComplete = true;
    setPaused(false);
}

// ---- recording ----

void FMPlaybackView::startRecording() {
    DocumentMappings* mappings = delegate_ ? delegate_->nullableDocumentMappings() : nullptr;
    Simulation* sim = mappings ? nullableSimulation() : nullptr;
    if (!sim) return;
    {
        GLContextScope scope;
        _tape.reset();
        _tape = std::make_unique<Recording>(runtimeDocumentOwner());
        sim_copy(&_tape->_sim, sim);
        _tape->_retained_FMImages_sb = mappings->retained_FMImages_sb;
    }
    _tape->setRecording(true);
    _tape->addEvent(InputEvent{sim->timestamp, sim->pointer_pos, Vec2{0, 0}, INPUT_MOVE});
    _pauseAfterRootAnimationsComplete = false;
    setPaused(false);
    displayLink_->wake();  // a recording keeps the clock going
}

void FMPlaybackView::stopRecording() {
    if (!_tape) return;
    const float t = _USE_ACCESSOR_sim.runtime_root ? _USE_ACCESSOR_sim.timestamp : 0.0f;
    _tape->addEvent(InputEvent{t, Vec2{-1000, -1000}, Vec2{0, 0}, INPUT_SCROLL});
    _tape->setRecording(false);
}

// ---- pausing ----

void FMPlaybackView::setPaused(bool paused) {
    if (paused == _paused) return;
    if (paused) {
        _pauseAfterRootAnimationsComplete = false;
        // Input not yet stepped belongs to the run that pauses: its times count from the last tick, which may lie
        // long ago on a resting clock, and stepped after the pause they would fall out of order with the input
        // that follows (a recording would replay them late, past the tap that came after).
        emptyEventQueue();
    }
    lastTime = 0;
    pace_ = PlayerPace{};
    updateVideoPaused(paused);
    _paused = paused;
    displayLink_->wake();  // the tick after the change decides whether the clock rests
}

void FMPlaybackView::updateVideoPaused(bool paused) {
    map_for_each(&_layer_to_avplayer, [&](uint64_t key, uint64_t value) {
        auto* p = dynamic_cast<SmoothSeekPlayer*>(reinterpret_cast<VideoSource*>(uintptr_t(value)));
        if (!p) return;
        const auto* layer = reinterpret_cast<const Layer*>(uintptr_t(key));
        if (!paused && layer->media_playing)
            p->play();
        else
            p->pause();
    });
}

void FMPlaybackView::windowLostKey() {
    if (!isRecording()) setPaused(true);
}

void FMPlaybackView::picturesAlsoWaitForPaintOf(QWidget* other) {
    backgroundPictures().holdRequests();
    delete picturesWatch_;
    // The preview has shown a frame once its layer has an image.
    picturesWatch_ = new PaintWatch(
        {{this, [this] { return !glLayer_.image().isNull(); }}, {other, nullptr, true}},
        [pictures = std::weak_ptr<PictureRequests>(pictures_)] {
            if (const auto held = pictures.lock()) held->letGoOfRequests();
        },
        this);
}

bool FMPlaybackView::picturesShown() const { return !glLayer_.image().isNull() && !drawnLacked_; }

bool FMPlaybackView::eventFilter(QObject* watched, QEvent* event) {
    // While a press is tracked, a key pressed beeps and reaches nothing else, wherever the keyboard is (the attached
    // preview's panel never has it): its first receiver takes it, and its shortcut override before it (taken, so
    // that no shortcut acts and the press comes here). Modifier keys pass: they make no key-down.
    if (tracking_ && (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) &&
        !isModifierKey(static_cast<QKeyEvent*>(event)->key())) {
        if (event->type() == QEvent::ShortcutOverride)
            event->accept();
        else
            QApplication::beep();
        return true;
    }
    // A left, right or other mouse-down anywhere in the application outside the view pauses it. A press is seen
    // once for each widget it propagates through; pausing again changes nothing.
    if (event->type() == QEvent::MouseButtonPress && !_paused && !isRecording()) {
        if (auto* widget = qobject_cast<QWidget*>(watched)) {
            auto* mouse = static_cast<QMouseEvent*>(event);
            const bool sameWindow = widget->window() == window();
            const QPointF inView = mapFromGlobal(mouse->globalPosition());
            if (!sameWindow || !rect().contains(inView.toPoint())) setPaused(true);
        }
    }
    return false;  // the event passes on unchanged
}

bool FMPlaybackView::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::WindowDeactivate: windowLostKey(); break;
    case QEvent::ParentAboutToChange: setPaused(true); break;
    case QEvent::Hide:
        // A press tracked while the view goes from the screen gets no release: it ends here.
        if (tracking_) mouseUp(lastTrackedLocation_, inputMoment(nullptr));
        break;
    case QEvent::ScreenChangeInternal: updateContentsScale(); break;
    case QEvent::Show:
        updateContentsScale();
        displayLink_->wake();  // a hidden view's clock rests
        break;
    default: break;
    }
    return QWidget::event(event);
}

// ---- input ----

QPointF FMPlaybackView::convertFromWindowToPrototype(QPointF p) const {
    CGSize size{1, 1};
    if (_prototype && _prototype->entryScreen())
        size = _prototype->entryScreen()->size();
    else if (_currentScreen)
        size = _currentScreen->size();
    return playerPointInScreen(QSizeF(width(), height()), QSizeF(size.width, size.height), p);
}

int32_t FMPlaybackView::queuedEventCount() const { return eventQueue_sb ? sb_count(eventQueue_sb) : 0; }

void FMPlaybackView::emptyEventQueue() {
    if (eventQueue_sb) sb_set_count(eventQueue_sb, 0);
    eventMoments_.clear();
}

void FMPlaybackView::takeFromEventQueue(uint32_t count) {
    const auto left = uint32_t(queuedEventCount()) - count;
    std::copy(eventQueue_sb + count, eventQueue_sb + count + left, eventQueue_sb);
    sb_set_count(eventQueue_sb, int32_t(left));
    eventMoments_.erase(eventMoments_.begin(), eventMoments_.begin() + count);
}

void FMPlaybackView::enqueueEventType(int32_t type, QPointF location, QPointF scrollOffset, double time) {
    enqueueEventType(type, location, scrollOffset, InputMoment{std::numeric_limits<double>::quiet_NaN(), time});
}

void FMPlaybackView::enqueueEventType(int32_t type, QPointF location, QPointF scrollOffset, const InputMoment& time) {
    if (_paused) return;
    Simulation* sim = nullableSimulation();
    if (!sim) return;
    location -= QPointF(sim->runtime_root->width / 2, sim->runtime_root->height / 2);
    // As far as the moment is known now; the tick stamps the queue again once all of it has come.
    const double simTime = player_event_time(eventClock().timeOf(time), lastTime, sim->timestamp);
    sb_push(eventQueue_sb, InputEvent{float(simTime), Vec2{float(location.x()), float(location.y())},
                                      Vec2{float(scrollOffset.x()), float(scrollOffset.y())}, type});
    eventMoments_.push_back(time);
    displayLink_->wake();
}

void FMPlaybackView::applyCursor(bool down) {
    if (!_showTouchCursor) {
        unsetCursor();
        return;
    }
    setCursor(down ? Qt::ClosedHandCursor : Qt::PointingHandCursor);
}

void FMPlaybackView::setShowTouchCursor(bool show) {
    _showTouchCursor = show;
    applyCursor(false);
}

void FMPlaybackView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    setPaused(false);
    if (_showTouchCursor) applyCursor(true);
    _interactionTriggeredBehavior = false;
    tracking_ = true;
    lastTrackedLocation_ = event->position();
    enqueueEventType(INPUT_DOWN, convertFromWindowToPrototype(event->position()), {}, inputMoment(event));
}

void FMPlaybackView::mouseMoveEvent(QMouseEvent* event) {
    lastTrackedLocation_ = event->position();
    const int32_t type = tracking_ ? INPUT_DRAG : INPUT_MOVE;
    enqueueEventType(type, convertFromWindowToPrototype(event->position()), {}, inputMoment(event));
}

void FMPlaybackView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !tracking_) return;
    mouseUp(event->position(), inputMoment(event));
}

void FMPlaybackView::mouseUp(QPointF location, const InputMoment& time) {
    tracking_ = false;
    enqueueEventType(INPUT_UP, convertFromWindowToPrototype(location), {}, time);
    if (_showTouchCursor) applyCursor(false);
    flashIfNotInteracted = true;
}

void FMPlaybackView::wheelEvent(QWheelEvent* event) {
    enqueueEventType(INPUT_SCROLL, convertFromWindowToPrototype(event->position()), playerWheelOffset(event),
                     inputMoment(event));
}

void FMPlaybackView::enterEvent(QEnterEvent* event) {
    QWidget* w = window();
    const bool sheet = w && QApplication::activeModalWidget() && QApplication::activeModalWidget() != w &&
                       QApplication::activeModalWidget()->parentWidget() &&
                       QApplication::activeModalWidget()->parentWidget()->window() == w;
    if (sheet) return;
    _pauseAfterRootAnimationsComplete = false;
    setPaused(false);
    enqueueEventType(INPUT_MOVE, convertFromWindowToPrototype(event->position()), {}, inputMoment(event));
}

void FMPlaybackView::leaveEvent(QEvent*) {
    if (tracking_) return;
    enqueueEventType(INPUT_MOVE, convertFromWindowToPrototype(QPointF(-1000, -1000)), {}, inputMoment(nullptr));
}

// ---- drawing ----

double FMPlaybackView::windowScaleFactor() const { return devicePixelRatioF(); }

void FMPlaybackView::updateContentsScale() { glLayer_.setContentsScale(windowScaleFactor()); }

void FMPlaybackView::resizeEvent(QResizeEvent*) {
    updateContentsScale();
    glLayer_.setNeedsDisplay();
}

void GLPlaybackLayer::paint() {
    const bool marked = needsDisplay_;
    const double began = framePainted ? clock().now() : 0;
    displayIfNeeded();
    {
        QPainter painter(host_);
        if (image().isNull())
            painter.fillRect(host_->rect(), Qt::black);
        else
            painter.drawImage(QRectF(QPointF(0, 0), QSizeF(host_->width(), host_->height())), image());
    }
    if (marked && framePainted) framePainted(began);
}

void FMPlaybackView::noteDrawn(const Simulation* sim, bool video) {
    // The frame is the tree as it is; its digest is known when the step before took one of this tree.
    drawnRoot_ = sim ? sim->runtime_root : nullptr;
    drawnTime_ = sim ? double(sim->timestamp) : std::numeric_limits<double>::quiet_NaN();
    // How far into the transition it shows the frame is: when its animation that began last began.
    drawnBegan_ = player_latest_beginning(sim);
    drawnPrintKnown_ = sim && stepPrintValid_ && stepPrintRoot_ == drawnRoot_;
    if (drawnPrintKnown_) drawnPrint_ = stepPrint_;
    treeAsDrawn_ = true;
    drawnSize_ = glLayer_.pixelSize();
    drawnLacked_ = backgroundPictures().lacked();
    drawnReusable_ = !video && !(highlight_alpha > 0) && !drawnLacked_;
    backgroundPictures().frameDrawn();
}

PictureRequests& FMPlaybackView::backgroundPictures() {
    if (!pictures_) {
        pictures_ = std::make_shared<PictureRequests>(previewPictures(), [self = QPointer<FMPlaybackView>(this)] {
            if (!self) return;
            self->drawnReusable_ = false;  // the frame lacked the picture
            self->glLayer_.setNeedsDisplay();
        });
    }
    return *pictures_;
}

bool FMPlaybackView::drawInImage(GLPlaybackLayer* layer, float delta, QImage* image) {
    Simulation* sim = nullableSimulation();
    DocumentMappings* mappings = delegate_ ? delegate_->nullableDocumentMappings() : nullptr;
    if (!sim || !mappings || !sim->runtime_root) return false;
    const float highlight = fadedHighlight(delta);
    if (highlight > 0) return false;  // the highlight is drawn by the GL renderer
    const PlayerFrameFit fit = player_frame_fit(float(layer->context.width), float(layer->context.height),
                                                float(layer->contentsScale()), sim->runtime_root);
    const Rect2 clip = fit.clips ? rectOuterIntegral(rectApplyTransform(fit.screen, fit.modelView))
                                 : rect2(0, 0, float(image->width()), float(image->height()));
    // The pictures are the images' (one per runtime asset), at the size they are drawn; those not at hand are made
    // in the background, the frame drawn without them meanwhile.
    struct Pictures {
        DocumentMappings* mappings;
        PictureRequests* background;
    } pictures{mappings, &backgroundPictures()};
    GetPictureFunction picture = [](void* context, const Layer* l, float width, float height) -> CGImageRef {
        auto* p = static_cast<Pictures*>(context);
        return pictureOfAsset(p->mappings->retained_FMImages_sb, l, width, height, p->background);
    };
    // Only what changed since the frame the image holds is drawn again.
    if (!drawHierarchySoftware(&layer->context, sim->runtime_root, sim->document, fit.modelView, clip, image->bits(),
                               image->width(), image->height(), size_t(image->bytesPerLine()), PixelOrder::CairoARGB32,
                               &pictures, picture, 0xFF000000u, &layer->softwareFrame()))
        return false;
    highlight_alpha = highlight;
    highlightDrawn();
    if (visible_video_layers) {  // no video was drawn
        set_destroy(visible_video_layers);
        delete visible_video_layers;
        visible_video_layers = nullptr;
    }
    noteDrawn(sim, false);
    return true;
}

void FMPlaybackView::paintEvent(QPaintEvent*) {
    glLayer_.paint();
    // A prototype the engine cannot hold plays as a black frame: the reason is shown on it, not only logged.
    const std::string reason = delegate_ ? delegate_->unplayableReason() : std::string();
    if (reason != shownUnplayableReason_) {
        shownUnplayableReason_ = reason;
        setToolTip(QString::fromStdString(reason));
    }
    if (reason.empty()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setPen(QColor(235, 235, 235));
    const int margin = std::min(16, std::max(2, width() / 10));
    painter.drawText(rect().adjusted(margin, margin, -margin, -margin), Qt::AlignCenter | Qt::TextWordWrap,
                     QString::fromStdString(reason));
}

void FMPlaybackView::drawInGLLayer(GLPlaybackLayer* layer, float delta) {
    player_clear_target(&layer->context);
    Simulation* sim = nullableSimulation();
    DocumentMappings* mappings = delegate_ ? delegate_->nullableDocumentMappings() : nullptr;
    drawnReusable_ = false;
    if (!sim || !mappings || !sim->runtime_root) {
        noteDrawn(nullptr, false);
        return;
    }
    Set* thisFrame = new Set{};
    MediaContext media{sim, &_layer_to_avplayer, visible_video_layers, thisFrame, &mappings->retained_FMImages_sb};
    media.background = &backgroundPictures();
    highlight_alpha = fadedHighlight(delta);
    // drawInImage has already tried cairo for this frame where the GL renderer is a software one.
    layer->context.route = RenderRoute::GL;
    player_draw_fitted(&layer->context, float(layer->contentsScale()), sim, &media, &preview_textureForLayer,
                       uint8_t(highlight_alpha * 255));
    highlightDrawn();
    // A frame that shows a video changes by itself.
    noteDrawn(sim, set_count(thisFrame) > 0);
    if (visible_video_layers) {
        set_destroy(visible_video_layers);
        delete visible_video_layers;
    }
    visible_video_layers = thisFrame;
}

}  // namespace fm
