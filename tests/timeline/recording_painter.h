/*
 * QPainter reports each change of transform, brush, pen or composition mode to the engine through
 * updateState. The engine caches these values and stamps them onto every later draw call. Each
 * rectangle, text item or image is mapped through the cached transform and appended to a public
 * list. Tests paint onto a RecordingDevice and then inspect `device.engine`, either directly or
 * through the text lookups. Pixmaps, paths and polygons are accepted and dropped, so nothing is
 * recorded for them.
 */
#pragma once
// A paint device whose engine records what is drawn on it instead of drawing: filled rectangles with their brush
// and composition mode, texts with their baseline origin and colour, and images with their target rectangle.
// Coordinates are those after the painter's transform.
#include <QImage>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QTextItem>

#include <string>
#include <vector>

namespace fm::testing {

// Holds the brush and composition mode that were in effect when the rectangle was drawn, not those
// at the time of reading.
struct RecordedFill {
    QRectF rect;
    QBrush brush;
    QPainter::CompositionMode mode;
};
struct RecordedText {
    std::string text;
    QPointF origin;  // the baseline's left end
    QColor colour;
};
// The image is kept only by its QImage cacheKey. A test compares that key with the cacheKey of the
// image it expects to see drawn.
struct RecordedImage {
    QRectF rect;
    qint64 cacheKey;
};

class RecordingEngine final : public QPaintEngine {
public:
    // Declaring every feature stops QPainter from emulating operations on the engine's behalf, so
    // transforms, rectangles and images reach these overrides directly.
    RecordingEngine() : QPaintEngine(QPaintEngine::AllFeatures) {}
    // Returning true makes QPainter active on the device, and no setup is needed.
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    Type type() const override { return QPaintEngine::User; }
    // Only flagged fields are replaced and the rest persist between calls. For example, a brush
    // change alone leaves the transform and pen as they were.
    void updateState(const QPaintEngineState& state) override {
        if (state.state() & DirtyTransform) transform_ = state.transform();
        if (state.state() & DirtyBrush) brush_ = state.brush();
        if (state.state() & DirtyPen) pen_ = state.pen();
        if (state.state() & DirtyCompositionMode) mode_ = state.compositionMode();
    }
    // QTransform::mapRect returns the bounding box of the mapped rectangle, so a rotated rectangle
    // is recorded as axis-aligned.
    void drawRects(const QRectF* rects, int count) override {
        for (int i = 0; i < count; ++i) fills.push_back({transform_.mapRect(rects[i]), brush_, mode_});
    }
    // The integer overload converts to QRectF, so both overloads record in the same form.
    void drawRects(const QRect* rects, int count) override {
        for (int i = 0; i < count; ++i) fills.push_back({transform_.mapRect(QRectF(rects[i])), brush_, mode_});
    }
    // QPainter draws text with the pen, so the pen's colour is the text's colour. The origin `p`
    // is mapped like all other geometry.
    void drawTextItem(const QPointF& p, const QTextItem& item) override {
        texts.push_back({item.text().toStdString(), transform_.map(p), pen_.color()});
    }
    // Only the target rectangle and the image's key are kept. The source rectangle and the
    // conversion flags are ignored.
    void drawImage(const QRectF& r, const QImage& image, const QRectF&, Qt::ImageConversionFlags) override {
        images.push_back({transform_.mapRect(r), image.cacheKey()});
    }
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
    void drawPath(const QPainterPath&) override {}
    void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}

    std::vector<RecordedFill> fills;
    std::vector<RecordedText> texts;
    std::vector<RecordedImage> images;

    // The first text equal to `text`, or null.
    const RecordedText* text(const std::string& wanted) const {
        for (const auto& t : texts)
            if (t.text == wanted) return &t;
        return nullptr;
    }
    // Counts exact, whole-string matches only.
    size_t countTexts(const std::string& wanted) const {
        size_t n = 0;
        for (const auto& t : texts) n += t.text == wanted;
        return n;
    }

private:
    QTransform transform_;
    QBrush brush_;
    QPen pen_;
    // Starts at QPainter's own default, so fills made before any mode change record SourceOver.
    QPainter::CompositionMode mode_ = QPainter::CompositionMode_SourceOver;
};

class RecordingDevice final : public QPaintDevice {
public:
    // Width and height are in device pixels, and all other metrics are derived from them.
    RecordingDevice(int width, int height) : width_(width), height_(height) {}
    ~RecordingDevice() override = default;
    // `engine` is mutable because paintEngine is const. The same engine is returned every time, so
    // successive painters on one device add to one record.
    QPaintEngine* paintEngine() const override { return &engine; }
    mutable RecordingEngine engine;

protected:
    // The device claims 96 dpi, so sizes in millimetres are pixels × 25.4 / 96, computed in
    // integers. For example, 100 px gives 25400 / 960, which truncates to 26 mm.
    int metric(PaintDeviceMetric metric) const override {
        switch (metric) {
        case PdmWidth: return width_;
        case PdmHeight: return height_;
        case PdmWidthMM: return width_ * 254 / 960;
        case PdmHeightMM: return height_ * 254 / 960;
        case PdmNumColors: return 0x7fffffff;
        case PdmDepth: return 32;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY: return 96;
        case PdmDevicePixelRatio: return 1;
        case PdmDevicePixelRatioScaled: return int(QPaintDevice::devicePixelRatioFScale());
        default: return 0;
        }
    }

private:
    int width_, height_;
};

}  // namespace fm::testing
