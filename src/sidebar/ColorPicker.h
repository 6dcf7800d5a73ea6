#pragma once
// Colours in the sidebar: SSColorWell, a colour well that opens one small popover picker shared by every well
// of the process (SSColorPickerViewController: saturation / brightness area, hue and opacity sliders, swatch,
// eyedropper, R G B A fields and a hex field), the sliders' control ColorArea, and the eyedropper
// (pickColorWithEyedropper). Alt-clicking a well opens the standard colour dialog instead. Main thread.
#include <QColor>
#include <QImage>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "model/FMColor.h"

class QColorDialog;

namespace fm {

class IncrementingTextField;
class FMScrubbableTextField;

// A colour of the picker: sRGB components and alpha, 0..1.
struct PickerColor {
    double red = 1, green = 1, blue = 1, alpha = 1;
    static PickerColor fromHSB(double hue, double saturation, double brightness, double alpha);
    static PickerColor fromFMColor(FMColor color);
    // Hue, saturation and brightness (hue 0 for greys).
    void toHSB(double* hue, double* saturation, double* brightness) const;
    FMColor fmColor() const { return FMColorFromComponents(red, green, blue, alpha); }
    QColor qColor() const { return QColor::fromRgbF(red, green, blue, alpha); }
    bool operator==(const PickerColor&) const = default;
};

// The draggable area of the picker's sliders and swatches: a point in 0..1 x 0..1 (y grows upward), a 7 x 7
// handle, a drawing function and a change function called after each change the mouse makes.
class ColorArea : public QWidget {
public:
    explicit ColorArea(QWidget* parent = nullptr);
    QPointF point() const { return point_; }
    // Clamps both coordinates to 0..1 (NaN becomes 0) and moves the handle.
    void setPoint(QPointF point);
    QWidget* handle() const { return handle_; }
    std::function<void(ColorArea*)> changeBlock;
    std::function<void(ColorArea*, QPainter&)> drawingOperation;
    // Ends the mouse tracking after the current event.
    void stopMouseTracking() { continueLooping_ = false; }
    bool isTracking() const { return continueLooping_; }

protected:
    // Runs the drag's tracking loop (EventTracker.h) until mouse-up, the application's deactivation or
    // stopMouseTracking; keys beep meanwhile.
    void mousePressEvent(QMouseEvent*) override;
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    void track(QPointF local);
    QPointF point_;
    QWidget* handle_;
    bool continueLooping_ = false;
};

class SSColorPickerViewController;

class ColorPickerDelegate {
public:
    virtual ~ColorPickerDelegate() = default;
    virtual void pickerChangedColor(SSColorPickerViewController* picker) = 0;
    virtual void pickerWillEyedrop(SSColorPickerViewController* picker) = 0;
    virtual void pickerDidEyedrop(SSColorPickerViewController* picker) = 0;
};

// The picker's view, 223 x 194.
class SSColorPickerViewController : public QWidget {
public:
    explicit SSColorPickerViewController(QWidget* parent = nullptr);
    PickerColor color() const { return color_; }
    // Stores the colour and refreshes every control.
    void setColor(const PickerColor& color);
    ColorPickerDelegate* delegate() const { return delegate_; }
    void setDelegate(ColorPickerDelegate* delegate) { delegate_ = delegate; }

    ColorArea* areaSlider() const { return areaSlider_; }
    ColorArea* hueSlider() const { return hueSlider_; }
    ColorArea* alphaSlider() const { return alphaSlider_; }
    ColorArea* colorPreview() const { return colorPreview_; }
    ColorArea* eyedropButton() const { return eyedropButton_; }
    IncrementingTextField* redValue() const { return fields_[0]; }
    IncrementingTextField* greenValue() const { return fields_[1]; }
    IncrementingTextField* blueValue() const { return fields_[2]; }
    IncrementingTextField* opacityValue() const { return fields_[3]; }
    QLineEdit* hexField() const { return hexValue_; }

    void updateUI();
    // The R, G, B, A fields' action; the hex field's action.
    void textFieldChanged();
    void hexValueChanged();
    // "#fa0" -> "ffaa00" ("#" removed, three digits doubled), six stay, other lengths give nothing.
    static std::optional<QString> sanitizeHexString(const QString& text);

private:
    void takeColor(const PickerColor& color);  // setColor, then the delegate hears of it
    void areaChanged();
    void commonChange();
    void eyedrop();
    void textEdited(QLineEdit* field);
    PickerColor color_;
    ColorPickerDelegate* delegate_ = nullptr;
    ColorArea *areaSlider_, *hueSlider_, *alphaSlider_, *colorPreview_, *eyedropButton_;
    IncrementingTextField* fields_[4];
    FMScrubbableTextField* labels_[4];
    QLineEdit* hexValue_;
    uint64_t typingKey_ = 0;  // undo coalescing of the field being typed in (0: none)
};

// The shared popover window holding the picker.
class ColorPopover : public QWidget {
public:
    ColorPopover();
    SSColorPickerViewController* picker() const { return picker_; }
    // Transient: a close asked by the window system (a click outside) is put to the owning well, which defers
    // it. Application-defined: it never closes by itself (while the eyedropper runs).
    bool transient = true;
    bool isShown() const { return isVisible(); }
    // Closes it for good.
    void closeNow();

protected:
    void closeEvent(QCloseEvent*) override;

private:
    SSColorPickerViewController* picker_;
    bool closing_ = false;
};

class SSColorWell : public QWidget, public ColorPickerDelegate {
public:
    explicit SSColorWell(QWidget* parent = nullptr);
    ~SSColorWell() override;

    static ColorPopover* sharedColorPopover();
    // Keeps a deferred close of the shared popover from happening.
    static void cancelPopoverClose();
    // The shared popover while this well owns it, else null.
    ColorPopover* popover() const;
    SSColorPickerViewController* colorPicker() const;

    PickerColor color() const { return color_; }
    FMColor fmColor() const { return color_.fmColor(); }
    // Ignores a colour equal to the current one; updates the picker while this well owns it.
    void setColor(const PickerColor& color);
    void wellPressed();
    void closePopover();
    void deactivate();
    // A close asked by the window system: refused now, done 0.01 s later unless cancelPopoverClose comes first.
    bool popoverShouldClose();
    bool closePending() const { return closeTimer_.isActive(); }

    // The well's action, sent when the user changes its colour.
    void setAction(std::function<void(SSColorWell*)> action) { action_ = std::move(action); }
    // The standard colour dialog opened by an Alt-click (null when none is open).
    QColorDialog* colorPanel() const;

    void pickerChangedColor(SSColorPickerViewController* picker) override;
    void pickerWillEyedrop(SSColorPickerViewController* picker) override;
    void pickerDidEyedrop(SSColorPickerViewController* picker) override;

protected:
    void mousePressEvent(QMouseEvent*) override;
    void paintEvent(QPaintEvent*) override;
    // Disabling closes the popover the well owns.
    void changeEvent(QEvent*) override;

private:
    void openColorPanel();
    PickerColor color_;
    std::function<void(SSColorWell*)> action_;
    QTimer closeTimer_;
    QPointer<QColorDialog> panel_;
};

// ---- The eyedropper ---------------------------------------------------------------------------------------------

// Where the eyedropper reads the screen. The real one grabs the root window of the X display; tests script one.
class ScreenSource {
public:
    virtual ~ScreenSource() = default;
    // Whether pixels of the screen can be read at all (not on Wayland or the offscreen platform).
    virtual bool canReadScreen() = 0;
    virtual QPoint cursorPosition() = 0;
    // The pixels of a rectangle in global coordinates, at nominal resolution.
    virtual QImage grab(const QRect& rect) = 0;
};
// Installs a source (nullptr: the real one); answers the previous one (nullptr when it was the real one).
std::shared_ptr<ScreenSource> setScreenSource(std::shared_ptr<ScreenSource> source);

// Shows a 90 x 90 loupe following the pointer and answers the colour of the pixel under it when the left
// button goes down; a key or the application's deactivation cancels (none). Where the screen cannot be read the
// answer is none at once, with a log line. Returns after the pick.
void pickColorWithEyedropper(const std::function<void(std::optional<PickerColor>)>& block);

// The loupe's view: the captured 9 x 9 pixels, each a 10 x 10 block, in a round frame.
class EyedropView : public QWidget {
public:
    explicit EyedropView(QWidget* parent = nullptr);
    const QImage& image() const { return image_; }
    void setImage(const QImage& image) {
        image_ = image;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QImage image_;
};

}  // namespace fm
