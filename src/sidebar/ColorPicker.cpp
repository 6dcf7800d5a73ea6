/*
 * Holds the colour well, the popover picker that all wells share, and a screen eyedropper.
 * PickerColor keeps RGBA in 0..1 and converts to and from HSB. ColorArea is a clickable strip
 * whose point stays in 0..1 with y upward; a closure draws it and changeBlock reports each change.
 * The picker controller builds five of them (saturation/brightness square, hue, alpha, preview,
 * eyedropper button) plus RGBA and hex fields, and every edit goes through takeColor, which
 * redraws and tells the delegate. g_popoverOwner records the well the shared popover serves; a
 * close from outside becomes a delayed close through that well's timer. The eyedropper runs a
 * nested event loop with an application-wide filter and a loupe that reads the screen through a
 * replaceable ScreenSource.
 */
#include "sidebar/ColorPicker.h"

#include <QApplication>
#include <QBitmap>
#include <QCloseEvent>
#include <QColorDialog>
#include <QEventLoop>
#include <QGuiApplication>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QScreen>

#include <cmath>

#include "editing/EditNotifications.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UndoManager.h"
#include "platform/ui/EventTracker.h"
#include "platform/ui/Helpers.h"
#include "platform/ui/Popover.h"
#include "platform/ui/View.h"
#include "platform/ui/WindowShortcuts.h"
#include "sidebar/NumberFields.h"

namespace fm {

namespace {

// NaN becomes 0, so a bad field value cannot reach the colour; 1.3 becomes 1.
double clamp01(double v) { return std::isnan(v) ? 0 : std::clamp(v, 0.0, 1.0); }
// std::lround rounds halves away from zero: 127.5 gives 128.
int roundAway(double v) { return static_cast<int>(std::lround(v)); }

// An inner shadow along the edges.
void drawShadow(QWidget* view, QPainter& p) {
    // Three nested 1-pixel rectangles, each a pixel further in, fade inward: alphas 255 x 0.31 /
    // 1.5, / 2.5 and / 3.5, truncated to 52, 31 and 22.
    QRectF bounds = view->rect();
    for (int i = 0; i < 3; ++i) {
        QColor shade(0, 0, 0, static_cast<int>(255 * 0.31 / (i + 1.5)));
        p.setPen(QPen(shade, 1));
        p.drawRect(bounds.adjusted(0.5 + i, 0.5 + i, -0.5 - i, -0.5 - i));
    }
}

// A 60% black rounded outline, inset half a pixel so the 1-pixel stroke lands on pixel centres.
void drawStroke(QWidget* view, QPainter& p) {
    QPainterPath path;
    path.addRoundedRect(QRectF(view->rect()).adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
    p.strokePath(path, QPen(QColor::fromRgbF(0, 0, 0, 0.6), 1));
}

// A 14 x 14 glyph: a diagonal stem with a round bulb at its upper right.
QPixmap eyedropperImage() {
    QPixmap pixmap(14, 14);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::black, 1.5));
    p.drawLine(QPointF(2.5, 11.5), QPointF(9, 5));
    p.setBrush(Qt::black);
    p.drawEllipse(QPointF(10.5, 3.5), 2.2, 2.2);
    return pixmap;
}

}  // namespace

// ---- PickerColor --------------------------------------------------------------------------------------------------

PickerColor PickerColor::fromHSB(double h, double s, double v, double a) {
    // The hue is split into six sectors: i is the sector and f the place within it. Zero
    // saturation gives the grey v whatever the hue. The double modulo turns i = 6 (hue 1) back
    // into sector 0. Example h 0.5, s 1, v 1: i 3, f 0, p 0, q 1, t 0, so case 3 gives (0, 1, 1),
    // cyan.
    PickerColor c;
    c.alpha = a;
    if (s == 0) {
        c.red = c.green = c.blue = v;
        return c;
    }
    int i = static_cast<int>(h * 6.0);
    double f = h * 6.0 - i;
    double p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
    switch (((i % 6) + 6) % 6) {
    case 0: c.red = v, c.green = t, c.blue = p; break;
    case 1: c.red = q, c.green = v, c.blue = p; break;
    case 2: c.red = p, c.green = v, c.blue = t; break;
    case 3: c.red = p, c.green = q, c.blue = v; break;
    case 4: c.red = t, c.green = p, c.blue = v; break;
    default: c.red = v, c.green = p, c.blue = q; break;
    }
    return c;
}

// Brightness is the largest channel. A grey gives hue 0 and saturation 0, which updateUI treats as
// "keep the handle where it is". Example blue (0, 0, 1): rc 1, gc 1, bc 0, h = 4 + 1 - 1 = 4, and
// 4 / 6 gives hue 0.667; red gives bc - gc = 0.
void PickerColor::toHSB(double* hue, double* saturation, double* brightness) const {
    double maxc = std::max({red, green, blue}), minc = std::min({red, green, blue});
    *brightness = maxc;
    if (minc == maxc) {
        *hue = 0;
        *saturation = 0;
        return;
    }
    *saturation = (maxc - minc) / maxc;
    double rc = (maxc - red) / (maxc - minc), gc = (maxc - green) / (maxc - minc), bc = (maxc - blue) / (maxc - minc);
    double h;
    if (red == maxc)
        h = bc - gc;
    else if (green == maxc)
        h = 2.0 + rc - bc;
    else
        h = 4.0 + gc - rc;
    h = std::fmod(h / 6.0, 1.0);
    if (h < 0) h += 1.0;
    *hue = h;
}

// Each 8-bit channel is divided by 255: 128 gives 0.502.
PickerColor PickerColor::fromFMColor(FMColor color) {
    return {FMColorRed(color) / 255.0, FMColorGreen(color) / 255.0, FMColorBlue(color) / 255.0,
            FMColorAlpha(color) / 255.0};
}

// ---- ColorArea ----------------------------------------------------------------------------------------------------

namespace {
// A 7 x 7 white rounded square with a dark outline. ColorArea makes it transparent to the mouse,
// so presses on it reach the area.
class Handle : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor::fromRgbF(0, 0, 0, 0.61), 1));
        p.setBrush(Qt::white);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 3.5, 3.5);
    }
};
}  // namespace

ColorArea::ColorArea(QWidget* parent) : QWidget(parent) {
    handle_ = new Handle(this);
    handle_->resize(7, 7);
    handle_->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ColorArea::setPoint(QPointF point) {
    point_ = QPointF(clamp01(point.x()), clamp01(point.y()));
    int hw = handle_->width(), hh = handle_->height();
    int x = roundAway(point_.x() * (width() - hw - 2)) + 1;
    int yUp = roundAway(point_.y() * (height() - hh - 2)) + 1;
    handle_->move(x, height() - yUp - hh);
    update();
}

// A resize keeps the handle at the same relative point.
void ColorArea::resizeEvent(QResizeEvent*) { setPoint(point_); }

// The reverse of setPoint's mapping, measured to the handle's centre, so the handle lands centred
// under the pointer: x 104.5 with handle 7 in width 209 gives (104.5 - 1 - 3.5) / 200 = 0.5.
// Points outside the area are clamped by setPoint.
void ColorArea::track(QPointF local) {
    double x = local.x(), yUp = height() - local.y();
    double hw = handle_->width(), hh = handle_->height();
    setPoint(QPointF((x - 1 - hw / 2) / (width() - hw - 2), (yUp - 1 - hh / 2) / (height() - hh - 2)));
    if (changeBlock) changeBlock(this);
}

void ColorArea::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    // The drag pulls its own events until mouse-up, inside this press: the whole gesture is one turn of the main
    // loop, so the colour changes it makes are one undo step.
    continueLooping_ = true;
    // The first change block may end the gesture by clearing continueLooping_ (the preview and
    // eyedropper areas do); then no drag loop starts.
    track(event->position());
    if (!continueLooping_) return;
    QPointer<ColorArea> self(this);
    // The loop stops once the area is destroyed or the flag is cleared; the lambdas capture by
    // reference and check the QPointer first.
    trackMouseDrag(
        kControlDragMask,
        [&](const UIEvent& drag) {
            if (!self) return;
            const CGPoint local = convertPointFromWindow(this, drag.locationInWindow);
            track(QPointF(local.x, local.y));
        },
        NSBeep, [&] { return self && continueLooping_; });
    // The flag is reset only if the area still exists.
    if (self) continueLooping_ = false;
}

// An area with no drawing closure stays blank. The 3-point rounded clip gives every strip the same
// corners.
void ColorArea::paintEvent(QPaintEvent*) {
    if (!drawingOperation) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), 3, 3);
    p.setClipPath(clip);
    drawingOperation(this, p);
}

// ---- SSColorPickerViewController ---------------------------------------------------------------------------------

SSColorPickerViewController::SSColorPickerViewController(QWidget* parent) : QWidget(parent) {
    // A fixed 223 x 194 layout: the square is 209 x 114, the hue and alpha strips 139 x 9, and the
    // preview and eyedropper button 30 x 23 with their handles hidden.
    setFixedSize(223, 194);
    const int w = 223;
    areaSlider_ = new ColorArea(this);
    areaSlider_->setGeometry(7, 7, w - 14, 114);
    hueSlider_ = new ColorArea(this);
    hueSlider_->setGeometry(7, 126, 139, 9);
    alphaSlider_ = new ColorArea(this);
    alphaSlider_->setGeometry(7, 140, 139, 9);
    colorPreview_ = new ColorArea(this);
    colorPreview_->setGeometry(151, 126, 30, 23);
    colorPreview_->handle()->hide();
    eyedropButton_ = new ColorArea(this);
    eyedropButton_->setGeometry(186, 126, 30, 23);
    eyedropButton_->handle()->hide();

    // White to the full hue across, then black fading to clear upward: x is saturation and y
    // brightness, as commonChange reads them.
    areaSlider_->drawingOperation = [this](ColorArea* area, QPainter& p) {
        QRectF r = area->rect();
        QLinearGradient across(r.topLeft(), r.topRight());
        across.setColorAt(0, Qt::white);
        across.setColorAt(1, PickerColor::fromHSB(hueSlider_->point().x(), 1, 1, 1).qColor());
        p.fillRect(r, across);
        QLinearGradient up(r.bottomLeft(), r.topLeft());
        up.setColorAt(0, QColor(0, 0, 0, 255));
        up.setColorAt(1, QColor(0, 0, 0, 0));
        p.fillRect(r, up);
        drawShadow(area, p);
    };
    hueSlider_->drawingOperation = [](ColorArea* area, QPainter& p) {
        QRectF r = area->rect();
        QLinearGradient g(r.topLeft(), r.topRight());
        // The stops sit at sixths of the strip, with red at both ends, so hue 0 and hue 1 look
        // alike.
        const std::pair<double, QColor> stops[] = {{0, Qt::red},    {0.166, Qt::yellow}, {0.33, Qt::green},
                                                   {0.5, Qt::cyan}, {0.66666, Qt::blue}, {0.8333, Qt::magenta},
                                                   {1.0, Qt::red}};
        for (const auto& [at, colour] : stops) g.setColorAt(at, colour);
        p.fillRect(r, g);
        drawShadow(area, p);
    };
    alphaSlider_->drawingOperation = [this](ColorArea* area, QPainter& p) {
        QRectF r = area->rect();
        p.fillRect(r, Qt::white);
        // Two rows of checks with side a + 1, where a is half the height: a 9-high strip gives a =
        // 4 and side 5, with rows at -1 and 4 offset by one square. The current colour is then
        // laid over them, from clear to opaque.
        int a = area->height() / 2, side = a + 1;
        QColor check = QColor::fromRgbF(0.82, 0.82, 0.82);
        for (int x = 0; x < area->width(); x += 2 * side) {
            p.fillRect(QRect(x, -1, side, side), check);
            p.fillRect(QRect(x + side, a, side, side), check);
        }
        QLinearGradient g(r.topLeft(), r.topRight());
        PickerColor c = color_;
        c.alpha = 0;
        g.setColorAt(0, c.qColor());
        c.alpha = 1;
        g.setColorAt(1, c.qColor());
        p.fillRect(r, g);
        drawShadow(area, p);
    };
    // White with a black upper-left triangle, covered by the colour, so a translucent colour shows
    // as two tones.
    colorPreview_->drawingOperation = [this](ColorArea* area, QPainter& p) {
        QRectF r = area->rect();
        p.fillRect(r, Qt::white);
        QPainterPath triangle;
        triangle.moveTo(0, r.height());
        triangle.lineTo(0, 0);
        triangle.lineTo(r.width(), 0);
        triangle.closeSubpath();
        p.fillPath(triangle, Qt::black);
        p.fillRect(r, color_.qColor());
    };
    eyedropButton_->drawingOperation = [](ColorArea* area, QPainter& p) {
        p.fillRect(area->rect(), Qt::white);
        // Never destroyed: no pixmap may outlive the application object.
        static const QPixmap& image = *new QPixmap(eyedropperImage());
        p.drawPixmap(roundAway((area->width() - image.width()) / 2.0),
                     roundAway((area->height() - image.height()) / 2.0), image);
        drawStroke(area, p);
    };

    areaSlider_->changeBlock = [this](ColorArea*) { areaChanged(); };
    hueSlider_->changeBlock = [this](ColorArea*) {
        QPointF area = areaSlider_->point();
        // A hue picked while the square sits at zero saturation or brightness (black, white or
        // grey) moves the square to 0.56, 0.68, the same values as Default_Saturation and
        // Default_Brightness, so the new hue shows.
        if (area.x() < 0.001) area.setX(0.56);
        if (area.y() < 0.001) area.setY(0.68);
        areaSlider_->setPoint(area);
        areaChanged();
    };
    alphaSlider_->changeBlock = [this](ColorArea*) { commonChange(); };
    // A press on the preview or the eyedropper button ends the drag at once and starts the
    // eyedropper; both areas share this closure.
    colorPreview_->changeBlock = [this](ColorArea* area) {
        area->stopMouseTracking();
        eyedrop();
    };
    eyedropButton_->changeBlock = colorPreview_->changeBlock;

    const char* titles[] = {"R", "G", "B", "A"};
    for (int i = 0; i < 4; ++i) {
        int x = 7 + i * 36;
        auto* field = new IncrementingTextField(this);
        field->setGeometry(x, 155, 34, 19);
        QFont small = field->font();
        small.setPixelSize(11);
        field->setFont(small);
        // R, G and B run 0..255 and A is a percent (updateUI writes alpha x 100, textFieldChanged
        // divides by 100), so an A above 100 is clamped to 1.
        field->formatter().minimum = 0;
        field->formatter().maximum = 255;
        // A committed value runs under the current typing key, so it joins the undo step of the
        // typing before it; editingFinished clears the key so that the next typing starts a new
        // step.
        field->setAction([this] {
            UndoCoalescing typing(typingKey_);
            textFieldChanged();
        });
        connect(field, &QLineEdit::textEdited, this, [this, field] { textEdited(field); });
        connect(field, &QLineEdit::editingFinished, this, [this] { typingKey_ = 0; });
        fields_[i] = field;
        auto* label = new FMScrubbableTextField(this);
        label->setGeometry(x, 175, 34, 20);
        label->setText(QString::fromUtf8(titles[i]));
        label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        QFont labelFont = label->font();
        labelFont.setPixelSize(10);
        label->setFont(labelFont);
        // Dragging the label changes its field.
        label->setScrubTarget(field);
        labels_[i] = label;
    }
    hexValue_ = new QLineEdit(this);
    hexValue_->setGeometry(151, 155, 65, 19);
    connect(hexValue_, &QLineEdit::textEdited, this, [this] { textEdited(hexValue_); });
    // The commit runs inside the coalescing scope, and the key is cleared only after that scope
    // ends, so the commit joins the typing's undo step.
    connect(hexValue_, &QLineEdit::editingFinished, this, [this] {
        {
            UndoCoalescing typing(typingKey_);
            hexValueChanged();
        }
        typingKey_ = 0;
    });
    auto* hexLabel = new QLabel("Hex", this);
    hexLabel->setGeometry(151, 175, 65, 20);
    hexLabel->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    QFont hexFont = hexLabel->font();
    hexFont.setPixelSize(10);
    hexLabel->setFont(hexFont);
    // The key-view loop: R, G, B, A, hex, R.
    for (int i = 0; i < 3; ++i) setTabOrder(fields_[i], fields_[i + 1]);
    setTabOrder(fields_[3], hexValue_);
    updateUI();
}

// setColor only redraws; takeColor also tells the delegate.
void SSColorPickerViewController::setColor(const PickerColor& color) {
    color_ = color;
    updateUI();
}

void SSColorPickerViewController::takeColor(const PickerColor& color) {
    setColor(color);
    if (delegate_) delegate_->pickerChangedColor(this);
}

// Every field and handle is rewritten from color_. Black keeps the square's x, since it has no
// saturation, and a grey keeps the hue handle, so handles do not jump to 0: black (0, 0, 0) gives
// b 0 and s 0, so only the square's y moves, to 0. Alpha runs along x; y stays at 0.5.
void SSColorPickerViewController::updateUI() {
    const PickerColor& c = color_;
    fields_[0]->setDoubleValue(roundAway(c.red * 255));
    fields_[1]->setDoubleValue(roundAway(c.green * 255));
    fields_[2]->setDoubleValue(roundAway(c.blue * 255));
    fields_[3]->setDoubleValue(roundAway(c.alpha * 100));
    hexValue_->setText(
        QString::asprintf("%02X%02X%02X", roundAway(c.red * 255), roundAway(c.green * 255), roundAway(c.blue * 255)));
    double h, s, b;
    c.toHSB(&h, &s, &b);
    areaSlider_->setPoint(QPointF(b == 0 ? areaSlider_->point().x() : s, b));
    alphaSlider_->setPoint(QPointF(c.alpha, 0.5));
    hueSlider_->setPoint(QPointF(s == 0 ? hueSlider_->point().x() : h, 0.5));
    alphaSlider_->update();
    areaSlider_->update();
    colorPreview_->update();
}

// The colour is rebuilt from the handles: hue from the hue strip, saturation and brightness from
// the square, alpha from the alpha strip's x.
void SSColorPickerViewController::commonChange() {
    takeColor(PickerColor::fromHSB(std::max(0.0001, hueSlider_->point().x()), areaSlider_->point().x(),
                                   areaSlider_->point().y(), alphaSlider_->point().x()));
}

void SSColorPickerViewController::areaChanged() {
    // A fully clear alpha is made opaque when the square moves, so the picked colour can be seen.
    if (alphaSlider_->point().x() < 0.001) alphaSlider_->setPoint(QPointF(1, 0));
    commonChange();
}

// The delegate first hears pickerWillEyedrop (the well makes the popover non-transient, so it
// stays open under the loupe). pickColorWithEyedropper returns only after its loop ends. The
// picked colour is stored directly and the delegate told; with a well as delegate, its setColor
// pushes the new colour back here, which redraws the controls.
void SSColorPickerViewController::eyedrop() {
    if (delegate_) {
        delegate_->pickerWillEyedrop(this);
        delegate_->pickerChangedColor(this);
    }
    QPointer<SSColorPickerViewController> self(this);
    pickColorWithEyedropper([self](std::optional<PickerColor> picked) {
        if (!self) return;
        if (picked) {
            self->color_ = *picked;
            if (self->delegate_) self->delegate_->pickerChangedColor(self);
        }
        if (self->delegate_) self->delegate_->pickerDidEyedrop(self);
    });
}

// All four fields are read at once and clamped: R 300 gives 300 / 255, then 1.
void SSColorPickerViewController::textFieldChanged() {
    PickerColor c;
    c.red = clamp01(fields_[0]->doubleValue() / 255);
    c.green = clamp01(fields_[1]->doubleValue() / 255);
    c.blue = clamp01(fields_[2]->doubleValue() / 255);
    c.alpha = clamp01(fields_[3]->doubleValue() / 100);
    takeColor(c);
}

// Every '#' is removed; three digits are doubled ("f0a" becomes "ff00aa"), six are kept, and any
// other length is refused. Hex digits are checked later, by toUInt.
std::optional<QString> SSColorPickerViewController::sanitizeHexString(const QString& text) {
    QString hex = text;
    hex.remove('#');
    if (hex.size() == 3) {
        QString six;
        for (QChar c : hex) six += QString(2, c);
        return six;
    }
    if (hex.size() == 6) return hex;
    return std::nullopt;
}

// The comparison ignores case, so a hex equal to the current colour sends nothing. toUInt in base
// 16 refuses non-hex text, and the sign check refuses text such as "+12345" that it would read.
// Alpha is kept, with clear turned to opaque. "FF8000" gives (1, 0.502, 0).
void SSColorPickerViewController::hexValueChanged() {
    auto hex = sanitizeHexString(hexValue_->text());
    if (!hex) return;
    QString current = QString::asprintf("%02X%02X%02X", roundAway(color_.red * 255), roundAway(color_.green * 255),
                                        roundAway(color_.blue * 255));
    if (current.toLower() == hex->toLower()) return;
    bool ok = false;
    unsigned n = hex->toUInt(&ok, 16);
    if (!ok || hex->startsWith('+') || hex->startsWith('-')) return;
    double alpha = color_.alpha == 0 ? 1 : color_.alpha;
    takeColor({((n >> 16) & 0xFF) / 255.0, ((n >> 8) & 0xFF) / 255.0, (n & 0xFF) / 255.0, alpha});
}

void SSColorPickerViewController::textEdited(QLineEdit* field) {
    // The colour follows the typing while the text stays as typed; the changes of one field's typing, until its
    // editing ends, make one undo step.
    if (typingKey_ == 0) typingKey_ = UndoCoalescing::newKey();
    UndoCoalescing typing(typingKey_);
    // takeColor ends in updateUI, which rewrites every field; the text and cursor are put back
    // afterwards, so the typing is not reformatted under the user.
    QString typed = field->text();
    int cursor = field->cursorPosition();
    if (field == hexValue_)
        hexValueChanged();
    else
        textFieldChanged();
    field->setText(typed);
    field->setCursorPosition(cursor);
}

// ---- The shared popover and the well ----------------------------------------------------------------------------

namespace {
// The well the shared popover serves now, or null: set by wellPressed and cleared by the owner's
// destructor.
SSColorWell* g_popoverOwner = nullptr;
}

// A top-level popup with no parent, sized to its picker.
ColorPopover::ColorPopover() : QWidget(nullptr, Qt::Popup) {
    picker_ = new SSColorPickerViewController(this);
    setFixedSize(picker_->size());
}

// closing_ marks this close as the popover's own, so closeEvent lets it through.
void ColorPopover::closeNow() {
    closing_ = true;
    close();
    closing_ = false;
}

// Any other close (a click outside, Escape) is refused. While the popover is transient, its owner
// is asked to close it, which starts the owner's 10 ms timer; during eyedropping transient is
// false and the popover stays.
void ColorPopover::closeEvent(QCloseEvent* event) {
    if (closing_) {
        event->accept();
        return;
    }
    event->ignore();
    if (transient && g_popoverOwner) g_popoverOwner->popoverShouldClose();
}

// Made on first use and never deleted; every well shares it.
ColorPopover* SSColorWell::sharedColorPopover() {
    static ColorPopover* popover = new ColorPopover();
    return popover;
}

// Stops a close the owner has scheduled.
void SSColorWell::cancelPopoverClose() {
    if (g_popoverOwner) g_popoverOwner->closeTimer_.stop();
}

SSColorWell::SSColorWell(QWidget* parent) : QWidget(parent) {
    // A single 10 ms shot: popoverShouldClose starts it, and closePopover runs when it fires
    // unless cancelPopoverClose stops it first.
    closeTimer_.setSingleShot(true);
    closeTimer_.setInterval(10);
    QObject::connect(&closeTimer_, &QTimer::timeout, this, [this] { closePopover(); });
}

SSColorWell::~SSColorWell() {
    closeTimer_.stop();
    // The delegate and the owner are cleared before the popover closes, so the close cannot call
    // back into this well as it is destroyed.
    if (g_popoverOwner == this) {
        auto* popover = sharedColorPopover();
        popover->picker()->setDelegate(nullptr);
        g_popoverOwner = nullptr;
        popover->closeNow();
    }
}

// Only the owning well gets the popover; any other gets null.
ColorPopover* SSColorWell::popover() const { return g_popoverOwner == this ? sharedColorPopover() : nullptr; }

SSColorPickerViewController* SSColorWell::colorPicker() const { return popover() ? popover()->picker() : nullptr; }

// An equal colour does nothing. The picker follows only when this well owns the popover; no action
// is sent.
void SSColorWell::setColor(const PickerColor& color) {
    if (color == color_) return;
    color_ = color;
    update();
    if (auto* picker = colorPicker()) picker->setColor(color);
}

void SSColorWell::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // A well that is disabled closes its own popover.
    if (event->type() == QEvent::EnabledChange && !isEnabled() && popover()) closePopover();
}

void SSColorWell::deactivate() {
    if (popover() && popover()->isShown()) closePopover();
}

// A press on the well that shows the popover closes it. Otherwise the popover is taken from its
// last owner: that well's pending close is stopped, the popover closes, and owner, delegate and
// colour are set before it is placed and shown.
void SSColorWell::wellPressed() {
    ColorPopover* shared = sharedColorPopover();
    if (popover() && shared->isShown()) {
        closePopover();
        return;
    }
    if (g_popoverOwner) g_popoverOwner->closeTimer_.stop();
    shared->closeNow();
    g_popoverOwner = this;
    shared->picker()->setDelegate(this);
    shared->picker()->setColor(color_);
    // Below the well, centred on it, kept on the well's screen.
    const QRect anchor(mapToGlobal(QPoint(0, 0)), size());
    const QRect screen = this->screen() ? this->screen()->availableGeometry() : QRect();
    shared->move(Popover::placement(anchor, shared->size(), RectEdge::MaxY, screen, 0).first);
    setShortcutOwner(shared, window());  // the well's window's menu shortcuts work in the popover
    shared->show();
    // The hex field takes the keyboard with its text selected, so what the user types replaces the shown value.
    QLineEdit* hex = shared->picker()->hexField();
    hex->setFocus(Qt::PopupFocusReason);
    hex->selectAll();
}

void SSColorWell::closePopover() {
    closeTimer_.stop();
    // A timer firing after another well took the popover leaves it alone.
    if (g_popoverOwner != this) return;
    sharedColorPopover()->closeNow();
}

// The close waits for the timer, and false is returned at once; cancelPopoverClose can stop it
// within the 10 ms.
bool SSColorWell::popoverShouldClose() {
    closeTimer_.start();
    return false;
}

void SSColorWell::mousePressEvent(QMouseEvent* event) {
    if (!isEnabled() || event->button() != Qt::LeftButton) return;
    // The Option modifier opens the full colour dialog instead of the popover.
    if (modifierFlagsFromQt(event->modifiers()) & ModifierFlagOption)
        openColorPanel();
    else
        wellPressed();
}

QColorDialog* SSColorWell::colorPanel() const { return panel_.data(); }

void SSColorWell::openColorPanel() {
    // Made on first use; it deletes itself when closed.
    if (!panel_) {
        panel_ = new QColorDialog(this);
        panel_->setOptions(QColorDialog::ShowAlphaChannel | QColorDialog::DontUseNativeDialog);
        panel_->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(panel_, &QColorDialog::currentColorChanged, this, [this](const QColor& c) {
            PickerColor picked{c.redF(), c.greenF(), c.blueF(), c.alphaF()};
            // An equal colour is ignored, so setCurrentColor with the well's own colour below
            // sends no action.
            if (picked == color_) return;
            setColor(picked);
            if (action_) action_(this);
        });
    }
    panel_->setCurrentColor(color_.qColor());
    panel_->show();
}

// The well follows each change of the picker and sends its action every time.
void SSColorWell::pickerChangedColor(SSColorPickerViewController* picker) {
    setColor(picker->color());
    if (action_) action_(this);
}

// Turns the popover's transient flag off for the eyedropper and back on after it.
void SSColorWell::pickerWillEyedrop(SSColorPickerViewController*) { sharedColorPopover()->transient = false; }
void SSColorWell::pickerDidEyedrop(SSColorPickerViewController*) { sharedColorPopover()->transient = true; }

void SSColorWell::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF bounds = rect();
    QPainterPath rounded;
    rounded.addRoundedRect(bounds.adjusted(0.5, 0.5, -0.5, -0.5), 2, 2);
    p.save();
    p.setClipPath(rounded);
    p.fillRect(bounds, Qt::white);
    QPainterPath triangle;  // (0, h), (0, 0), (w, h) with y upward: the lower left half
    triangle.moveTo(0, 0);
    triangle.lineTo(0, bounds.height());
    triangle.lineTo(bounds.width(), 0);
    triangle.closeSubpath();
    p.fillPath(triangle, Qt::black);
    p.fillRect(bounds, color_.qColor());
    // A disabled well is washed half white.
    if (!isEnabled()) p.fillRect(bounds, QColor::fromRgbF(1, 1, 1, 0.5));
    p.restore();
    bool dark = isDark(this);
    double grey = isEnabled() ? (dark ? 0.85 : 0.4) : (dark ? 0.3 : 0.9);
    p.strokePath(rounded, QPen(QColor::fromRgbF(grey, grey, grey, 0.8), 1));
}

// ---- Eyedropper -------------------------------------------------------------------------------------------------

namespace {

// The screen is read only on the X11 ("xcb") platform. The grab is made in the screen's own
// coordinates and scaled to the rectangle's size, so a 9 x 9 request gives a 9 x 9 image.
class RootWindowSource : public ScreenSource {
public:
    bool canReadScreen() override { return QGuiApplication::platformName() == "xcb"; }
    QPoint cursorPosition() override { return QCursor::pos(); }
    QImage grab(const QRect& rect) override {
        QScreen* screen = QGuiApplication::screenAt(rect.center());
        if (!screen) screen = QGuiApplication::primaryScreen();
        if (!screen) return {};
        QRect geometry = screen->geometry();
        return screen->grabWindow(0, rect.x() - geometry.x(), rect.y() - geometry.y(), rect.width(), rect.height())
            .toImage()
            .scaled(rect.size());
    }
};

// The source set by setScreenSource; screenSource prefers it to the real one.
std::shared_ptr<ScreenSource>& installedSource() {
    static std::shared_ptr<ScreenSource> source;
    return source;
}

ScreenSource& screenSource() {
    static RootWindowSource real;
    return installedSource() ? *installedSource() : real;
}

// The loupe's loop: follows the pointer, samples on a left press, cancels on a key or deactivation.
class LoupeLoop : public QObject {
public:
    LoupeLoop(EyedropView* view, QEventLoop* loop) : view_(view), loop_(loop) {}
    std::optional<PickerColor> picked;

    // The loupe is centred on the pointer, and the 9 x 9 capture matches the hole cut in its mask,
    // so the grab sees the screen beneath. Pointer at x 100: the loupe starts at 55, its hole
    // covers 95 to 103, and the capture starts at floor(95.5) = 95.
    void turn() {
        ScreenSource& source = screenSource();
        QPoint mouse = source.cursorPosition();
        view_->move(mouse.x() - view_->width() / 2, mouse.y() - view_->height() / 2);
        QRect capture(static_cast<int>(std::floor(mouse.x() - 4.5)), static_cast<int>(std::floor(mouse.y() - 4.5)), 9,
                      9);
        view_->setImage(source.grab(capture));
    }

protected:
    // Installed on the application, the filter sees every event. A left press samples the centre
    // pixel of the 9 x 9 image and quits the loop; other buttons are swallowed. Any key or
    // deactivation cancels and leaves picked empty. Moves and releases refresh the loupe, and key
    // releases and shortcut overrides are swallowed, so no shortcut fires while it is up.
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() != Qt::LeftButton) return true;
            const QImage& image = view_->image();
            if (!image.isNull()) {
                QColor c = image.pixelColor(image.width() / 2, image.height() / 2);
                picked = PickerColor{c.redF(), c.greenF(), c.blueF(), c.alphaF()};
            }
            loop_->quit();
            return true;
        }
        case QEvent::KeyPress:
        case QEvent::ApplicationDeactivate: loop_->quit(); return true;
        case QEvent::MouseMove:
        case QEvent::MouseButtonRelease: turn(); return true;
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride: return true;
        default: return false;
        }
    }

private:
    EyedropView* view_;
    QEventLoop* loop_;
};

}  // namespace

// The previous source is returned so a caller can put it back.
std::shared_ptr<ScreenSource> setScreenSource(std::shared_ptr<ScreenSource> source) {
    return std::exchange(installedSource(), std::move(source));
}

EyedropView::EyedropView(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(90, 90);
    // The window is the loupe's circle: without a compositor nothing shows through its transparent corners, which
    // would stay black. The circle takes the pixels whose centres lie half a pixel inside the ring's outer edge, so
    // none of its faint outer fringe (black without a compositor) is left. The 9 x 9 square under the pointer is
    // left out too, so that a grab of the root window sees what lies below the loupe there.
    QBitmap circle(size());
    circle.fill(Qt::color0);
    QPainter painter(&circle);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::color1);
    painter.drawEllipse(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5));
    painter.end();
    // The hole at 40, 40, 9 x 9, is the loupe's centre, which sits on the pointer.
    setMask(QRegion(circle).subtracted(QRegion(40, 40, 9, 9)));
}

void EyedropView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QRectF bounds = rect();
    QPainterPath clip;
    clip.addEllipse(bounds.adjusted(4, 4, -4, -4));  // up to the ring: no transparent seam between them
    p.save();
    p.setClipPath(clip);
    if (!image_.isNull()) p.drawImage(bounds, image_);  // no smoothing: each pixel a 10 x 10 block
    // (90 - 5) / 2 puts the 5 x 5 square at 42, inside the centre pixel's 10 x 10 block;
    // difference mode keeps it visible over any colour.
    QRect square(static_cast<int>((width() - 5) / 2), static_cast<int>((height() - 5) / 2), 5, 5);
    p.setCompositionMode(QPainter::CompositionMode_Difference);
    p.setPen(Qt::white);
    p.drawRect(square);
    p.restore();
    p.setRenderHint(QPainter::Antialiasing);
    // Odd-even fill paints only the band between the two ellipses.
    QPainterPath ring;
    ring.addEllipse(bounds.adjusted(1, 1, -1, -1));
    ring.addEllipse(bounds.adjusted(4, 4, -4, -4));
    ring.setFillRule(Qt::OddEvenFill);
    p.fillPath(ring, QColor::fromRgbF(1, 1, 1, 0.8));
    p.strokePath(ring, QPen(QColor::fromRgbF(0.4, 0.4, 0.4, 0.7), 1));
}

void pickColorWithEyedropper(const std::function<void(std::optional<PickerColor>)>& block) {
    ScreenSource& source = screenSource();
    // When the screen cannot be read, the block gets no colour at once.
    if (!source.canReadScreen()) {
        logLine("eyedropper: the screen cannot be read on the \"" + QGuiApplication::platformName().toStdString() +
                "\" platform; no colour picked");
        if (block) block(std::nullopt);
        return;
    }
    auto* view = new EyedropView();
    QEventLoop loop;
    LoupeLoop tracker(view, &loop);
    // The first turn runs before show, so the loupe appears at the pointer with a fresh image. The
    // grabs, blank cursor and filter send all input to the loupe.
    tracker.turn();
    view->show();
    view->raise();
    view->grabMouse();
    view->grabKeyboard();
    QApplication::setOverrideCursor(Qt::BlankCursor);
    qApp->installEventFilter(&tracker);
    // The call blocks here until the filter quits the loop; the block is called only after
    // teardown, which undoes setup in reverse order.
    loop.exec();
    qApp->removeEventFilter(&tracker);
    QApplication::restoreOverrideCursor();
    view->releaseKeyboard();
    view->releaseMouse();
    view->close();
    // deleteLater rather than delete, so events still queued for the view are handled first.
    view->deleteLater();
    if (block) block(tracker.picked);
}

}  // namespace fm
