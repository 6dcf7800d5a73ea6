#pragma once
// The number controls of the inspector and the colour picker:
// - IncrementingTextField: a line edit holding a number (read and shown through its EquationNumberFormatter),
//   stepped with two StepperButtons shown on hover and with the arrow keys; Up / Down step by the increment,
//   with Shift by ten increments, with Alt (Option) by a tenth.
// - FMScrubbableTextField: a label that changes its scrub target's value while dragged sideways.
// - ButtonBG: icon, field and scrubbing label in one control.
// The owner of a field (its target) takes part through NumberFieldTarget, whose defaults let the field do all.
// Main thread.
#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "sidebar/EquationNumberFormatter.h"

namespace fm {

class IncrementingTextField;

// The owner's part in scrubbing and stepping. `field` is the control the owner knows (a ButtonBG passes
// itself).
class NumberFieldTarget {
public:
    virtual ~NumberFieldTarget() = default;
    // Before every scrub step and every stepper or arrow-key step: YES lets the field apply the offset itself,
    // NO leaves the field's value alone (the owner may apply it in its own way).
    virtual bool shouldTextFieldScrubByOffset(QWidget* field, double offset) { return true; }
    // At the first drag of a scrub, and at the end of a scrub that had a drag.
    virtual void willPerformContinuousChange(QWidget* field) {}
    virtual void didPerformContinuousChange(QWidget* field) {}
    virtual void textFieldDidBecomeFirstResponder(QWidget* field) {}
};

class StepperButton : public QAbstractButton {
public:
    StepperButton(QWidget* parent, bool orientationUp);
    bool orientationUp() const { return orientationUp_; }
    bool drawDark() const { return isDown(); }
    // The undo-coalescing key of the current (or last) press.
    uint64_t pressKey() const { return pressKey_; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent*) override;

private:
    bool orientationUp_;
    uint64_t pressKey_ = 0;
};

class IncrementingTextField : public QLineEdit {
    Q_OBJECT
public:
    explicit IncrementingTextField(QWidget* parent = nullptr);

    double increment() const { return increment_; }
    void setIncrement(double increment) { increment_ = increment; }
    EquationNumberFormatter& formatter() { return formatter_; }
    const EquationNumberFormatter& formatter() const { return formatter_; }

    // The value: the formatter's reading of the text (an empty field reads 0).
    double doubleValue() const;
    // Clamps to the formatter's range (minimum first, then maximum) and shows the value.
    void setDoubleValue(double value);
    // No value: empty text (the placeholder shows).
    void setObjectValue(std::optional<double> value);
    void setPlaceholderString(const QString& text) { setPlaceholderText(text); }

    // Steps by x unless the target answers NO; then sends the action.
    void stepBy(double x);
    void setStepperHidden(bool hidden);
    bool stepperHidden() const;
    StepperButton* addButton() const { return addButton_; }
    StepperButton* subtractButton() const { return subtractButton_; }

    // The owner, and the action sent on every change the user makes (typing, stepping, scrubbing).
    void setTarget(NumberFieldTarget* target) { target_ = target; }
    NumberFieldTarget* target() const { return target_; }
    void setAction(std::function<void()> action) { action_ = std::move(action); }
    void sendAction() {
        if (action_) action_();
    }
    // Abandons typing in progress: the text shows the value again.
    void abortEditing();

signals:
    // Every setEnabled (the scrubbing label rebuilds its cursor).
    void textfieldEnableToggle();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    // Disabling hides the stepper; every change of the enabled state is announced (textfieldEnableToggle).
    void changeEvent(QEvent* event) override;

private:
    void commitTyping();
    void layoutSteppers();
    double increment_ = 1.0;
    EquationNumberFormatter formatter_;
    NumberFieldTarget* target_ = nullptr;
    std::function<void()> action_;
    StepperButton* addButton_;
    StepperButton* subtractButton_;
    uint64_t keyPressKey_ = 0;  // undo coalescing of the steps of one held arrow key
    // The arrow key held down (0 none), and the last release of one: X repeats a held key as presses, each after a
    // release of the same time, which Qt marks as repeats only when the pair reaches it together.
    int heldKey_ = 0, releasedKey_ = 0;
    quint64 releaseTime_ = 0;
    QString shownText_;            // the text last set from a value
    std::optional<double> value_;  // the value behind shownText_
    bool aborting_ = false;
};

class FMScrubbableTextField : public QLabel {
public:
    explicit FMScrubbableTextField(QWidget* parent = nullptr);
    IncrementingTextField* scrubTarget() const { return scrubTarget_; }
    void setScrubTarget(IncrementingTextField* target);
    double scrubResolution() const { return scrubResolution_; }
    void setScrubResolution(double resolution) { scrubResolution_ = resolution; }
    bool isScrubbing() const { return scrubbing_; }

protected:
    // Runs the scrub's tracking loop (EventTracker.h) until mouse-up or the application's deactivation; keys
    // beep meanwhile.
    void mousePressEvent(QMouseEvent* event) override;

private:
    void invalidateRects();
    QPointer<IncrementingTextField> scrubTarget_;
    QMetaObject::Connection toggleConnection_;
    double scrubResolution_ = 1.0;
    bool scrubbing_ = false;
};

// The owner of a ButtonBG gets the control itself as the field of every protocol call.
class ButtonBG : public QWidget, public NumberFieldTarget {
public:
    explicit ButtonBG(QWidget* parent = nullptr);
    IncrementingTextField* textField() const { return textField_; }
    FMScrubbableTextField* scrubber() const { return scrubber_; }
    QLabel* imageView() const { return imageView_; }
    void setImage(const QPixmap& image);
    void setEnabled(bool enabled);
    bool isEnabled() const;
    QString stringValue() const { return textField_->text(); }
    void setObjectValue(std::optional<double> value) { textField_->setObjectValue(value); }
    void setDoubleValue(double value) { textField_->setDoubleValue(value); }
    double doubleValue() const { return textField_->doubleValue(); }
    void becomeFirstResponder() { textField_->setFocus(Qt::OtherFocusReason); }

    void setTarget(NumberFieldTarget* target) { target_ = target; }
    void setAction(std::function<void(ButtonBG*)> action) { action_ = std::move(action); }
    // The field's action: the control's own action with the control.
    void textChanged();

    bool shouldTextFieldScrubByOffset(QWidget*, double offset) override;
    void willPerformContinuousChange(QWidget*) override;
    void didPerformContinuousChange(QWidget*) override;
    void textFieldDidBecomeFirstResponder(QWidget*) override;

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    QLabel* imageView_;
    IncrementingTextField* textField_;
    FMScrubbableTextField* scrubber_;
    NumberFieldTarget* target_ = nullptr;
    std::function<void(ButtonBG*)> action_;
};

}  // namespace fm
