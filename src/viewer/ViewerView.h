#pragma once
// The stand-alone viewer's player: plays a viewer binary's prototype from its first screen, as the editor's preview
// plays it (the same frame clock, simulation, drawing and mouse and wheel mapping), with nothing of the editor. Like
// the preview, a tick draws a frame only when it changed what the window shows (or the window's pixel size changed),
// and the frame clock rests while nothing moves: it stops after a tick that left the simulation still, and starts
// again on input, or when a timer of the prototype (a long press held) falls due. Shift held slows it to an eighth, as
// it does the preview. Pictures and the still frames of videos are drawn from the file's PNGs; videos do not play and
// sounds are not heard. Main thread.
#include <QWidget>

#include <limits>
#include <memory>
#include <string>

#include "engine/Player.h"
#include "engine/Simulation.h"
#include "engine/ViewerBinaryReader.h"
#include "preview/FMPlaybackView.h"

namespace fm {

class ViewerView : public QWidget, public GLLayerDelegate {
public:
    // `startClock` false leaves the frame clock stopped (tests fire its ticks).
    explicit ViewerView(std::unique_ptr<ViewerDocument> document, QWidget* parent = nullptr, bool startClock = true);
    ~ViewerView() override;

    // The size of the first screen, points.
    QSize screenSize() const;
    Simulation* simulation() { return &sim_; }
    GLPlaybackLayer& glLayer() { return glLayer_; }
    // One tick of the frame clock: steps the simulation with the input since the last tick, marks the layer for
    // display when that changed what was drawn, and lets the clock rest when nothing moves.
    virtual void displayLinkFired();
    FMDisplayLink& displayLink() { return *displayLink_; }
    void drawInGLLayer(GLPlaybackLayer* layer, float delta) override;
    // The simulation time of the frame drawn last (NaN before the first), and when its animation that began last
    // began (NaN when none ran).
    double drawnSimulationTime() const { return drawn_ ? drawnTime_ : std::numeric_limits<double>::quiet_NaN(); }
    double drawnAnimationBegan() const { return drawnBegan_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    // Queues input at a point of the view, made at the moment `made`.
    void enqueue(int32_t type, QPointF viewPoint, const InputMoment& made, QPointF scrollOffset = {});
    // After a tick: the frame clock rests while the simulation stays still (until input, or until it changes next).
    void restWhileStill();
    bool unchangedSinceDrawn();

    std::unique_ptr<ViewerDocument> document_;
    Simulation sim_{};
    GLPlaybackLayer glLayer_;
    std::shared_ptr<FMDisplayLink> displayLink_;
    std::vector<InputEvent> queue_;
    std::vector<InputMoment> moments_;   // when each queued event was made
    EveryMotionKept everyMotion_{this};  // while the pointer is over the view
    std::vector<bool> undecodable_;      // per asset: its PNG could not be made a texture
    double lastTime_ = 0;
    PlayerPace pace_;    // what the ticks carry from one to the next (engine/Player.h)
    double factor_ = 1;  // the last tick's: simulation seconds a second of the clock (Shift held: slow motion)
    bool tracking_ = false;
    // What the last frame drew: the tree's root and fingerprint, and the pixel size. Videos show their still frames
    // here, so a tree with videos is as still as any other.
    bool drawn_ = false;
    const Layer* drawnRoot_ = nullptr;
    uint64_t drawnPrint_ = 0;
    QSize drawnSize_;
    double drawnTime_ = 0;  // the simulation time of the frame drawn last
    double drawnBegan_ = std::numeric_limits<double>::quiet_NaN();
};

// Reads the viewer binary at `path` into a document; null with the reason when it cannot be read or is refused.
std::unique_ptr<ViewerDocument> loadViewerDocument(const std::string& path, std::string* reason);

}  // namespace fm
