#include "viewer/ViewerView.h"

#include <epoxy/gl.h>

#include <QMouseEvent>
#include <QWheelEvent>

#include <cmath>
#include <limits>

#include "engine/Conversion.h"
#include "engine/Player.h"
#include "engine/Render.h"
#include "engine/RenderDraw.h"
#include "model/FMLayer.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/Files.h"
#include "platform/gl/GLContext.h"
#include "platform/graphics/Png.h"
#include "platform/ui/Helpers.h"
#include "preview/PlayerInput.h"

namespace fm {

namespace {

struct TextureContext {
    ViewerDocument* document;
    std::vector<bool>* undecodable;
};

// Pictures and video stills from the file's PNGs, uploaded the first time they are drawn.
LayerTexture viewer_textureForLayer(void* context, Layer* layer, float width, float height) {
    auto* c = static_cast<TextureContext*>(context);
    const LayerTexture none{0, 0, {1, 1}};
    const uint16_t index = layer->basic.asset_index;
    if (index == 0 || index > c->document->assets.size()) return none;
    Asset* asset = &c->document->doc.assets_sb[index - 1];
    const ViewerAsset& file = c->document->assets[index - 1];
    if (asset->kind == ASSET_AUDIO || file.png.empty() || (*c->undecodable)[index - 1]) return none;
    ImageRecord* r = &asset->image;
    if (r->texture == 0) {
        r->texture = textureFromCGImage(CGImageCreateFromPNGData(std::span<const uint8_t>(file.png)), false);
        if (r->texture == 0) {
            (*c->undecodable)[index - 1] = true;
            return none;
        }
        r->state = IMAGE_TEXTURE_UPLOADED;
    }
    const bool mipmaps = asset->kind == ASSET_IMAGE && (width < float(r->pixel_width) * r->texture_scale_x ||
                                                        height < float(r->pixel_height) * r->texture_scale_y);
    decode_image(r, mipmaps);
    return LayerTexture{r->texture, 0, {r->texture_scale_x, r->texture_scale_y}};
}

}  // namespace

std::unique_ptr<ViewerDocument> loadViewerDocument(const std::string& path, std::string* reason) {
    Error error;
    auto bytes = files::readFile(path, &error);
    if (!bytes) {
        *reason = error.failureReason.empty() ? error.message() : error.failureReason;
        return nullptr;
    }
    auto document = std::make_unique<ViewerDocument>();
    // The viewer draws and plays on its main thread: no deeper than that stack holds.
    if (!readViewerBinary(bytes->data(), bytes->size(), document.get(), reason, uint32_t(admittedLayerDepth())))
        return nullptr;
    return document;
}

ViewerView::ViewerView(std::unique_ptr<ViewerDocument> document, QWidget* parent, bool startClock)
    : QWidget(parent), document_(std::move(document)), glLayer_(this) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMouseTracking(true);
    undecodable_.assign(document_->assets.size(), false);
    sim_init(&sim_, &document_->doc, MediaInterface{});
    sim_transition_to(&sim_, sim_.runtime_root, document_->entryScreen, false);
    glLayer_.setDraw_delegate(this);
    displayLink_ = FMDisplayLink::make([this] { displayLinkFired(); });
    if (startClock) displayLink_->setPaused(false);
}

ViewerView::~ViewerView() {
    displayLink_->setPaused(true);
    GLContextScope scope;
    sim_destroy(&sim_);
    document_.reset();  // deletes the textures in the context
}

QSize ViewerView::screenSize() const {
    const Layer* screen = document_->entryScreen;
    return QSize(std::max(1, int(std::ceil(screen->width))), std::max(1, int(std::ceil(screen->height))));
}

void ViewerView::displayLinkFired() {
    const double now = clock().now();
    const auto count = uint32_t(queue_.size());
    // The input at the moments it was made, now that all of it has come; the first tick steps by 0 seconds, or from
    // the first input made before it.
    const double elapsed = playerStampInput(queue_.data(), moments_.data(), count, lastTime_, sim_.timestamp, now);
    lastTime_ = now;
    // Shift held slows the prototype to an eighth, as in the preview.
    factor_ = modifierHeldNow(ModifierFlagShift) ? kPlayerSlowMotion : 1.0;
    // An animation that began at or after the frame on screen, while a frame stepped since waits to be painted, is
    // held at its start until a frame shows it; the input after that waits for the next tick.
    uint32_t taken = 0;
    player_step(&sim_, queue_.data(), count, elapsed, factor_, nullptr, nullptr, &pace_,
                drawn_ && glLayer_.framePending() ? drawnTime_ : std::numeric_limits<double>::quiet_NaN(), &taken);
    queue_.erase(queue_.begin(), queue_.begin() + taken);
    moments_.erase(moments_.begin(), moments_.begin() + taken);
    if (!unchangedSinceDrawn()) glLayer_.setNeedsDisplay();
    restWhileStill();
}

void ViewerView::restWhileStill() {
    if (!queue_.empty()) return;  // input waits for the next tick
    // The simulation's time runs with the clock's from the last tick (lastTime_), as the next tick will step it;
    // Shift held slows it.
    const double still = player_still_for(&sim_) / factor_;
    if (still > FMDisplayLink::kInterval) displayLink_->restFor(still);
}

bool ViewerView::unchangedSinceDrawn() {
    if (!drawn_ || sim_.runtime_root != drawnRoot_ || glLayer_.pixelSize() != drawnSize_) return false;
    bool video = false;
    return hierarchy_fingerprint(sim_.runtime_root, sim_.document, &video) == drawnPrint_;
}

void ViewerView::enqueue(int32_t type, QPointF viewPoint, const InputMoment& made, QPointF scrollOffset) {
    const QSize screen = screenSize();
    QPointF location = playerPointInScreen(QSizeF(width(), height()), QSizeF(screen), viewPoint);
    location -= QPointF(sim_.runtime_root->width / 2, sim_.runtime_root->height / 2);
    const double time = player_event_time(eventClock().timeOf(made), lastTime_, sim_.timestamp);
    queue_.push_back(InputEvent{float(time), Vec2{float(location.x()), float(location.y())},
                                Vec2{float(scrollOffset.x()), float(scrollOffset.y())}, type});
    moments_.push_back(made);
    displayLink_->wake();
}

void ViewerView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    tracking_ = true;
    enqueue(INPUT_DOWN, event->position(), inputMoment(event));
}

void ViewerView::mouseMoveEvent(QMouseEvent* event) {
    enqueue(tracking_ ? INPUT_DRAG : INPUT_MOVE, event->position(), inputMoment(event));
}

void ViewerView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !tracking_) return;
    tracking_ = false;
    enqueue(INPUT_UP, event->position(), inputMoment(event));
}

void ViewerView::wheelEvent(QWheelEvent* event) {
    enqueue(INPUT_SCROLL, event->position(), inputMoment(event), playerWheelOffset(event));
}

void ViewerView::enterEvent(QEnterEvent* event) { enqueue(INPUT_MOVE, event->position(), inputMoment(event)); }

void ViewerView::leaveEvent(QEvent*) {
    if (!tracking_) enqueue(INPUT_MOVE, QPointF(-1000, -1000), inputMoment(nullptr));
}

void ViewerView::resizeEvent(QResizeEvent*) {
    glLayer_.setContentsScale(devicePixelRatioF());
    glLayer_.setNeedsDisplay();
}

void ViewerView::paintEvent(QPaintEvent*) { glLayer_.paint(); }

void ViewerView::drawInGLLayer(GLPlaybackLayer* layer, float) {
    player_clear_target(&layer->context);
    if (!sim_.runtime_root) return;
    TextureContext context{document_.get(), &undecodable_};
    player_draw_fitted(&layer->context, float(layer->contentsScale()), &sim_, &context, &viewer_textureForLayer, 0);
    bool video = false;
    drawnPrint_ = hierarchy_fingerprint(sim_.runtime_root, sim_.document, &video);
    drawnRoot_ = sim_.runtime_root;
    drawnSize_ = layer->pixelSize();
    drawnTime_ = sim_.timestamp;
    drawnBegan_ = player_latest_beginning(&sim_);
    drawn_ = true;
}

}  // namespace fm
