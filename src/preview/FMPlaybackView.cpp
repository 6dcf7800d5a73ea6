#include "preview/FMPlaybackView.h"

#include <epoxy/gl.h>

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QWheelEvent>
#include <QWindow>

#include <algorithm>
#include <cmath>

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
#include "util/Assert.h"
#include "util/StretchyBuffer.h"

namespace fm {

std::atomic<bool> g_render_in_process{false};

namespace {
bool wasShiftPressed = false;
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
    needsDisplay_ = true;
    host_->update();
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
    if (!buffer_.framebuffer) OffscreenBuffer_init(&buffer_, w, h);
    else if (buffer_.width != w || buffer_.height != h) OffscreenBuffer_resize(&buffer_, w, h);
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
            if (state != Qt::ApplicationActive) windowLostKey();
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
    stepPrintValid_ = false;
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
    sim_init(sim, doc, previewMediaInterface(this));
    sim_transition_to(sim, sim->runtime_root, design, false);
    stepPrintValid_ = false;
    return sim;
}

void FMPlaybackView::relinquishReferencesToDocument() {
    GLContextScope scope;
    sim_remove_all(&_USE_ACCESSOR_sim);
    drawnReusable_ = false;  // a new tree may reuse the old one's memory
    stepPrintValid_ = false;
    retained_frame_forget(&glLayer_.softwareFrame());  // the next frame is drawn whole
    if (visible_video_layers) {  // layers of the old tree
        set_destroy(visible_video_layers);
        delete visible_video_layers;
        visible_video_layers = nullptr;
    }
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
}

bool FMPlaybackView::_updateBy(double seconds, const InputEvent* events, uint32_t count) {
    DocumentMappings* mappings = delegate_ ? delegate_->nullableDocumentMappings() : nullptr;
    Simulation* sim = mappings ? nullableSimulation() : nullptr;
    stepCompared_ = false;
    if (!mappings || !sim) return false;
    GLContextScope scope;
    if (_tape) _tape->addEvents(events, count);
    const uint32_t result = sim_step(sim, count, events, float(seconds));
    stepPrintValid_ = false;
    if (result & SIM_STEP_BEHAVIOR_TRIGGERED) _interactionTriggeredBehavior = true;
    Layer* design = sim_design_layer(sim, sim->runtime_root);
    FM_ASSERT(design && "the simulation's root has a design layer");
    if (auto* screen = map_get_ptr<FMScreen>(&mappings->root_layers_to_FMScreen_map, design)) {
        if (screen != _currentScreen.get())
            _currentScreen = std::static_pointer_cast<FMScreen>(screen->shared_from_this());
    }
    if (!g_render_in_process) {
        if (!unchangedSinceDrawn()) glLayer_.setNeedsDisplay();
        stepCompared_ = true;
    }
    return result & SIM_STEP_ROOT_TRANSITION_FINISHED;
}

void FMPlaybackView::displayLinkFired() {
    if (isHidden()) return;
    if (!_paused) {
        const double now = clock().now();
        const double dt0 = lastTime == 0 ? 0 : now - lastTime;
        lastTime = now;
        const bool shift = modifierPressedWhileActive(ModifierFlagShift);
        const float factor = shift ? 0.125f : 1.0f;
        if (shift != wasShiftPressed) {
            map_for_each(&_layer_to_avplayer, [&](uint64_t, uint64_t value) {
                if (auto* p = dynamic_cast<SmoothSeekPlayer*>(reinterpret_cast<VideoSource*>(uintptr_t(value))))
                    p->setPreferredRate(factor);
            });
            wasShiftPressed = shift;
        }
        const double dt = dt0 * factor;
        GLContextScope scope;
        const auto before = _currentScreen;
        bool done;
        if (_pauseAfterRootAnimationsComplete) {
            // No input is passed, but an empty event array, so that the step reports the finished transition.
            static const InputEvent none{};
            done = updateBy(dt, &none, 0);
        } else {
            done = updateBy(dt, eventQueue_sb, uint32_t(sb_count(eventQueue_sb)));
        }
        if (!isRecording() && _pauseAfterRootAnimationsComplete && done) setPaused(true);
        if (_currentScreen != before && screenChanged) screenChanged();
        if (eventQueue_sb) sb_set_count(eventQueue_sb, 0);
        if (flashIfNotInteracted && !_interactionTriggeredBehavior) {
            Value pref = UserDefaults::standardUserDefaults().objectForKey("highlight_pref");
            if (pref.isNumber() && pref.asBool()) flashInteractiveAreas();
        }
        flashIfNotInteracted = false;
    }
    if (_paused && !(highlight_alpha > 0 || g_smoothSeekPlayer_completed_seek)) return;
    if (!g_render_in_process) {
        const bool seeked = g_smoothSeekPlayer_completed_seek;
        g_smoothSeekPlayer_completed_seek = false;
        // The step above has compared the tree with the frame drawn (and marked the layer when they differ).
        const bool compared = !_paused && stepCompared_;
        if (!seeked && !(highlight_alpha > 0) && (compared || unchangedSinceDrawn())) return;
        glLayer_.setNeedsDisplay();
    }
}

void FMPlaybackView::flashInteractiveAreas() {
    highlight_alpha = 1;
    highlightFlashedAt_ = clock().now();
}

// The highlight fades by 0.8 a second of frames: from the frame before, or from the flash when that came later.
float FMPlaybackView::fadedHighlight(float delta) const {
    if (highlightFlashedAt_ >= 0) delta = std::min(delta, float(clock().now() - highlightFlashedAt_));
    return std::clamp(highlight_alpha - 0.8f * delta, 0.0f, 1.0f);
}

bool FMPlaybackView::unchangedSinceDrawn() {
    Simulation* sim = nullableSimulation();
    if (!drawnReusable_ || !sim || sim->runtime_root != drawnRoot_ || glLayer_.pixelSize() != drawnSize_) return false;
    bool video = false;
    const uint64_t print = hierarchy_fingerprint(sim->runtime_root, sim->document, &video);
    // What the tree looks like now: the next frame drawn before anything else changes it draws this.
    stepPrint_ = print;
    stepPrintRoot_ = sim->runtime_root;
    stepPrintValid_ = !video;
    return print == drawnPrint_ && !video;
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
    stepPrintValid_ = false;
    if (!g_render_in_process) glLayer_.setNeedsDisplay();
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
    if (paused) _pauseAfterRootAnimationsComplete = false;
    lastTime = 0;
    updateVideoPaused(paused);
    _paused = paused;
}

void FMPlaybackView::updateVideoPaused(bool paused) {
    map_for_each(&_layer_to_avplayer, [&](uint64_t key, uint64_t value) {
        auto* p = dynamic_cast<SmoothSeekPlayer*>(reinterpret_cast<VideoSource*>(uintptr_t(value)));
        if (!p) return;
        const auto* layer = reinterpret_cast<const Layer*>(uintptr_t(key));
        if (!paused && layer->media_playing) p->play();
        else p->pause();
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
    case QEvent::WindowDeactivate:
        windowLostKey();
        break;
    case QEvent::ParentAboutToChange:
        setPaused(true);
        break;
    case QEvent::ScreenChangeInternal:
        updateContentsScale();
        break;
    case QEvent::Show:
        updateContentsScale();
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

// ---- input ----

QPointF previewPointInScreen(QSizeF view, QSizeF size, QPointF p) {
    const Vec2 q = player_point_in_screen(Vec2{float(view.width()), float(view.height())},
                                          Vec2{float(size.width()), float(size.height())}, Vec2{float(p.x()), float(p.y())});
    return QPointF(q.x, q.y);
}

QPointF previewWheelOffset(const QWheelEvent* event) {
    const bool precise = !event->pixelDelta().isNull();
    const QPoint d = precise ? event->pixelDelta() : event->angleDelta();
    const Vec2 offset = player_wheel_offset(precise, Vec2{float(d.x()), float(d.y())});
    return QPointF(offset.x, offset.y);
}

QPointF FMPlaybackView::convertFromWindowToPrototype(QPointF p) const {
    CGSize size{1, 1};
    if (_prototype && _prototype->entryScreen()) size = _prototype->entryScreen()->size();
    else if (_currentScreen) size = _currentScreen->size();
    return previewPointInScreen(QSizeF(width(), height()), QSizeF(size.width, size.height), p);
}

int32_t FMPlaybackView::queuedEventCount() const { return eventQueue_sb ? sb_count(eventQueue_sb) : 0; }

void FMPlaybackView::enqueueEventType(int32_t type, QPointF location, QPointF scrollOffset, double time) {
    if (_paused) return;
    Simulation* sim = nullableSimulation();
    if (!sim) return;
    location -= QPointF(sim->runtime_root->width / 2, sim->runtime_root->height / 2);
    const double simTime = player_event_time(time, lastTime, sim->timestamp);
    sb_push(eventQueue_sb, InputEvent{float(simTime), Vec2{float(location.x()), float(location.y())},
                                      Vec2{float(scrollOffset.x()), float(scrollOffset.y())}, type});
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
    enqueueEventType(INPUT_DOWN, convertFromWindowToPrototype(event->position()), {}, clock().now());
}

void FMPlaybackView::mouseMoveEvent(QMouseEvent* event) {
    lastTrackedLocation_ = event->position();
    const int32_t type = tracking_ ? INPUT_DRAG : INPUT_MOVE;
    enqueueEventType(type, convertFromWindowToPrototype(event->position()), {}, clock().now());
}

void FMPlaybackView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !tracking_) return;
    mouseUp(event->position());
}

void FMPlaybackView::mouseUp(QPointF location) {
    tracking_ = false;
    enqueueEventType(INPUT_UP, convertFromWindowToPrototype(location), {}, clock().now());
    if (_showTouchCursor) applyCursor(false);
    flashIfNotInteracted = true;
}

void FMPlaybackView::keyPressEvent(QKeyEvent* event) {
    if (tracking_) {
        QApplication::beep();
        return;
    }
    QWidget::keyPressEvent(event);
}

void FMPlaybackView::wheelEvent(QWheelEvent* event) {
    enqueueEventType(INPUT_SCROLL, convertFromWindowToPrototype(event->position()), previewWheelOffset(event),
                     clock().now());
}

void FMPlaybackView::enterEvent(QEnterEvent* event) {
    QWidget* w = window();
    const bool sheet = w && QApplication::activeModalWidget() && QApplication::activeModalWidget() != w &&
                       QApplication::activeModalWidget()->parentWidget() &&
                       QApplication::activeModalWidget()->parentWidget()->window() == w;
    if (sheet) return;
    _pauseAfterRootAnimationsComplete = false;
    setPaused(false);
    enqueueEventType(INPUT_MOVE, convertFromWindowToPrototype(event->position()), {}, clock().now());
}

void FMPlaybackView::leaveEvent(QEvent*) {
    if (tracking_) return;
    enqueueEventType(INPUT_MOVE, convertFromWindowToPrototype(QPointF(-1000, -1000)), {}, clock().now());
}

// ---- drawing ----

double FMPlaybackView::windowScaleFactor() const { return devicePixelRatioF(); }

void FMPlaybackView::updateContentsScale() { glLayer_.setContentsScale(windowScaleFactor()); }

void FMPlaybackView::resizeEvent(QResizeEvent*) {
    updateContentsScale();
    glLayer_.setNeedsDisplay();
}

void GLPlaybackLayer::paint() {
    displayIfNeeded();
    QPainter painter(host_);
    if (image().isNull()) {
        painter.fillRect(host_->rect(), Qt::black);
        return;
    }
    painter.drawImage(QRectF(QPointF(0, 0), QSizeF(host_->width(), host_->height())), image());
}

void FMPlaybackView::noteDrawn(Simulation* sim) {
    bool video = false;
    if (stepPrintValid_ && stepPrintRoot_ == sim->runtime_root)
        drawnPrint_ = stepPrint_;
    else
        drawnPrint_ = hierarchy_fingerprint(sim->runtime_root, sim->document, &video);
    stepPrintValid_ = false;
    drawnRoot_ = sim->runtime_root;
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
    highlightFlashedAt_ = -1;
    if (visible_video_layers) {  // no video was drawn
        set_destroy(visible_video_layers);
        delete visible_video_layers;
        visible_video_layers = nullptr;
    }
    noteDrawn(sim);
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
    if (!sim || !mappings || !sim->runtime_root) return;
    Set* thisFrame = new Set{};
    MediaContext media{sim, &_layer_to_avplayer, visible_video_layers, thisFrame, &mappings->retained_FMImages_sb};
    media.background = &backgroundPictures();
    highlight_alpha = fadedHighlight(delta);
    highlightFlashedAt_ = -1;
    // drawInImage has already tried cairo for this frame where the GL renderer is a software one.
    layer->context.route = RenderRoute::GL;
    player_draw_fitted(&layer->context, float(layer->contentsScale()), sim, &media, &preview_textureForLayer,
                       uint8_t(highlight_alpha * 255));
    noteDrawn(sim);
    if (visible_video_layers) {
        set_destroy(visible_video_layers);
        delete visible_video_layers;
    }
    visible_video_layers = thisFrame;
}

}  // namespace fm
