/*
 * The inspector's number fields: a line edit with hover steppers, a label that scrubs its value by
 * horizontal drags, and ButtonBG, which puts an icon, a field and a scrub area together. Stepper
 * clicks, arrow keys, typing and drags all end in sendAction once the value is set. For a
 * ButtonBG's field, that action is the textChanged lambda, which runs the ButtonBG's own action.
 * Before each step or scrub move, the target may veto it, and a scrub is bracketed by
 * willPerformContinuousChange and didPerformContinuousChange. The steps of one press or drag share
 * one UndoCoalescing key, so they make one undo step.
 */
#include "sidebar/NumberFields.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "editing/EditNotifications.h"
#include "platform/foundation/UndoManager.h"
#include "platform/ui/EventTracker.h"
#include "platform/ui/Helpers.h"
#include "platform/ui/View.h"

namespace fm {

// ---- StepperButton ------------------------------------------------------------------------------------------------

StepperButton::StepperButton(QWidget* parent, bool orientationUp)
    : QAbstractButton(parent), orientationUp_(orientationUp) {
    // While held, the button emits clicked again and again, and each clicked runs one step in the
    // lambda set up by IncrementingTextField.
    setAutoRepeat(true);  // continuous: repeats its action while held
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::ArrowCursor);
}

void StepperButton::mousePressEvent(QMouseEvent* event) {
    // Each left press gets a fresh key; all the repeated clicks of that press share it, so the
    // lambda's UndoCoalescing folds them into one undo step.
    if (event->button() == Qt::LeftButton) pressKey_ = UndoCoalescing::newKey();
    QAbstractButton::mousePressEvent(event);
}

void StepperButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    bool dark = isDark(this);
    QColor triangle = dark ? Qt::white : Qt::black;
    // When drawDark() holds, the rect is filled and the triangle's colour inverted so it stays
    // visible on the fill.
    if (drawDark()) {
        p.fillRect(rect(), dark ? QColor::fromRgbF(1, 1, 1) : QColor::fromRgbF(0.8, 0.8, 0.8));
        triangle = dark ? Qt::black : Qt::white;
    }
    QPainterPath path;
    // The triangle points up around the origin, 4 wide and 3 high (y from -2 to 1), before being
    // moved to the centre.
    path.moveTo(-2, 1);
    path.lineTo(0, -2);
    path.lineTo(2, 1);
    path.closeSubpath();
    // Example: width 9, height 5 gives round(4.5) - 0.5 = 4.5 and round(2.5) = 3.
    p.translate(std::round(width() / 2.0) - 0.5, std::round(height() / 2.0));  // halves away from zero
    // A point's y becomes -y - 1, so the down triangle covers the same rows (-2 to 1) with its tip
    // at the bottom.
    if (!orientationUp_) {
        p.translate(0, -1);
        p.scale(1, -1);
    }
    p.fillPath(path, triangle);
}

// ---- IncrementingTextField ----------------------------------------------------------------------------------------

IncrementingTextField::IncrementingTextField(QWidget* parent) : QLineEdit(parent) {
    // The steppers are children of the line edit, laid over its right edge by layoutSteppers.
    addButton_ = new StepperButton(this, true);
    subtractButton_ = new StepperButton(this, false);
    // Holding a stepper button repeats its step; the steps of one press make one undo step.
    for (StepperButton* button : {addButton_, subtractButton_})
        connect(button, &QAbstractButton::clicked, this, [this, button] {
            UndoCoalescing gesture(button->pressKey());
            stepBy(button->orientationUp() ? increment_ : -increment_);
        });
    // Hidden until the pointer enters an enabled field that isn't being typed in.
    setStepperHidden(true);
    layoutSteppers();
    setAttribute(Qt::WA_Hover);
    // editingFinished comes on Return or on losing focus; commitTyping then takes what was typed.
    connect(this, &QLineEdit::editingFinished, this, &IncrementingTextField::commitTyping);
}

double IncrementingTextField::doubleValue() const {
    QString shown = text();
    // While the text is still what setDoubleValue wrote, the stored value is returned, not a
    // reparse of formatted text that may have dropped digits. After setObjectValue(nullopt),
    // value_ is empty, so the text is parsed instead.
    if (!shownText_.isNull() && shown == shownText_ && value_) return *value_;
    return formatter_.getObjectValue(shown.toStdString());
}

void IncrementingTextField::setDoubleValue(double value) {
    // Clamping before storing keeps value_ and the text in agreement; with a minimum of 0, a step
    // to -3 stores and shows 0.
    if (formatter_.minimum) value = std::max(value, *formatter_.minimum);
    if (formatter_.maximum) value = std::min(value, *formatter_.maximum);
    value_ = value;
    shownText_ = QString::fromStdString(formatter_.stringForValue(value));
    setText(shownText_);
}

void IncrementingTextField::setObjectValue(std::optional<double> value) {
    if (value) {
        setDoubleValue(*value);
        return;
    }
    // No value shows an empty field; because shownText_ is empty too, committing it untouched
    // changes nothing.
    value_.reset();
    shownText_ = QString("");
    setText(shownText_);
}

void IncrementingTextField::stepBy(double x) {
    // A vetoed step changes nothing and sends nothing.
    if (target_ && !target_->shouldTextFieldScrubByOffset(this, x)) return;
    setDoubleValue(doubleValue() + x);
    sendAction();
}

void IncrementingTextField::setStepperHidden(bool hidden) {
    addButton_->setVisible(!hidden);
    subtractButton_->setVisible(!hidden);
    if (!hidden) {
        addButton_->raise();
        subtractButton_->raise();
    }
}

bool IncrementingTextField::stepperHidden() const { return addButton_->isHidden(); }

void IncrementingTextField::abortEditing() {
    // Typed text is dropped in favour of the last value shown.
    setText(shownText_);
    if (hasFocus()) {
        // Losing focus fires editingFinished; aborting_ makes commitTyping ignore it.
        aborting_ = true;
        clearFocus();
        aborting_ = false;
    }
}

void IncrementingTextField::changeEvent(QEvent* event) {
    QLineEdit::changeEvent(event);
    if (event->type() != QEvent::EnabledChange) return;
    // A disabled field hides its steppers, and the toggle signal lets a scrubber update its
    // cursor.
    if (!isEnabled()) setStepperHidden(true);
    emit textfieldEnableToggle();
}

void IncrementingTextField::commitTyping() {
    // Only what the user typed is taken: leaving a field unchanged (an empty field showing "Multiple") changes
    // nothing.
    if (aborting_) return;
    if (text() == shownText_) {
        setModified(false);  // what the field shows is the value: nothing typed is left uncommitted
        return;
    }
    // The typed value is stored together with its reformatted text, so doubleValue returns it
    // exactly until the next edit.
    double value = formatter_.getObjectValue(text().toStdString());
    value_ = value;
    shownText_ = QString::fromStdString(formatter_.stringForValue(value));
    setText(shownText_);
    sendAction();
}

void IncrementingTextField::keyPressEvent(QKeyEvent* event) {
    unsigned flags = modifierFlagsFromQt(event->modifiers());
    bool shift = flags & ModifierFlagShift, option = flags & ModifierFlagOption;
    int key = event->key();
    if (key == Qt::Key_Up || key == Qt::Key_Down) {
        double sign = key == Qt::Key_Up ? 1 : -1;
        // Shift steps 10 times, Option a tenth, and Shift wins when both are held; with increment
        // 1, Shift+Down steps by -10.
        double factor = shift ? 10 : option ? 0.1 : 1;
        // A held key repeats the step; the steps of one press make one undo step.
        const bool repeat = event->isAutoRepeat() || heldKey_ == key ||
                            (releasedKey_ == key && event->timestamp() == releaseTime_);
        // A press counts as a repeat if it auto-repeats, if the key is still marked held, or if a
        // release of the same key carries this press's timestamp.
        if (!repeat || keyPressKey_ == 0) keyPressKey_ = UndoCoalescing::newKey();
        heldKey_ = key;
        UndoCoalescing gesture(keyPressKey_);
        stepBy(sign * factor * increment_);
        return;
    }
    if (key == Qt::Key_Escape) {
        // Escape and Return on selected text give up focus rather than going to QLineEdit.
        clearFocus();
        return;
    }
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && hasSelectedText()) {
        clearFocus();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void IncrementingTextField::keyReleaseEvent(QKeyEvent* event) {
    // Only a real release of the held arrow ends the hold; its key and timestamp are kept for the
    // repeat test in keyPressEvent.
    if (!event->isAutoRepeat() && event->key() == heldKey_) {
        heldKey_ = 0;
        releasedKey_ = event->key();
        releaseTime_ = event->timestamp();
    }
    QLineEdit::keyReleaseEvent(event);
}

void IncrementingTextField::focusInEvent(QFocusEvent* event) {
    heldKey_ = 0;  // a key let go of while another widget had the keyboard
    setStepperHidden(true);
    QLineEdit::focusInEvent(event);
    // The target learns the field took the keyboard; a ButtonBG passes this on with itself as
    // sender.
    if (target_) target_->textFieldDidBecomeFirstResponder(this);
}

void IncrementingTextField::enterEvent(QEnterEvent* event) {
    // Steppers show on hover only in an enabled field that isn't being typed in.
    setStepperHidden(!(isEnabled() && !hasFocus()));
    QLineEdit::enterEvent(event);
}

void IncrementingTextField::leaveEvent(QEvent* event) {
    setStepperHidden(true);
    QLineEdit::leaveEvent(event);
}

void IncrementingTextField::resizeEvent(QResizeEvent* event) {
    QLineEdit::resizeEvent(event);
    layoutSteppers();
}

void IncrementingTextField::layoutSteppers() {
    int w = width(), h = height();
    // Example: height 20 puts the up button at y 1 with height 10 and the down button at y 11 with
    // height 8. Both are 9 wide at w - 10, leaving a 1-point right margin.
    int upHeight = h / 2;
    addButton_->setGeometry(w - 10, 1, 9, upHeight);
    subtractButton_->setGeometry(w - 10, 1 + upHeight, 9, std::max(0, h - 1 - (1 + upHeight)));
}

// ---- FMScrubbableTextField ----------------------------------------------------------------------------------------

FMScrubbableTextField::FMScrubbableTextField(QWidget* parent) : QLabel(parent) {}

void FMScrubbableTextField::setScrubTarget(IncrementingTextField* target) {
    // Drops the old target's connection so its enable toggles no longer reach this label.
    if (toggleConnection_) QObject::disconnect(toggleConnection_);
    scrubTarget_ = target;
    if (target)
        toggleConnection_ = connect(target, &IncrementingTextField::textfieldEnableToggle, this,
                                    &FMScrubbableTextField::invalidateRects);
    invalidateRects();
}

void FMScrubbableTextField::invalidateRects() {
    // The resize cursor shows the label can scrub only while its field is enabled.
    if (scrubTarget_ && scrubTarget_->isEnabled())
        setCursor(Qt::SizeHorCursor);
    else
        unsetCursor();
}

void FMScrubbableTextField::mousePressEvent(QMouseEvent* event) {
    if (!scrubTarget_ || !scrubTarget_->isEnabled() || event->button() != Qt::LeftButton) {
        QLabel::mousePressEvent(event);
        return;
    }
    // The scrub pulls its own events until mouse-up, inside this press: the whole gesture is one turn of the
    // main loop, so its edits make one undo step.
    scrubbing_ = true;
    bool dragged = false;
    double lastX = convertPointToWindow(this, {event->position().x(), event->position().y()}).x;
    // The label may be deleted while the drag loop runs, so self is checked before members are
    // touched.
    QPointer<FMScrubbableTextField> self(this);
    trackMouseDrag(
        kControlDragMask,
        [&](const UIEvent& drag) {
            const double x = drag.locationInWindow.x;
            const double deltaX = x - lastX;
            lastX = x;
            IncrementingTextField* field = self ? self->scrubTarget_.data() : nullptr;
            if (!field) return;
            NumberFieldTarget* owner = field->target();
            // Only the first movement aborts typing and starts the continuous change; a click
            // without movement changes nothing.
            if (!dragged) {
                dragged = true;
                field->abortEditing();
                if (owner) owner->willPerformContinuousChange(field);
            }
            // Example: a 3-point move at resolution 1 with multiplier 100 gives an offset of 0.03.
            double offset = scrubResolution_ * deltaX;
            const EquationNumberFormatter& formatter = field->formatter();
            if (formatter.multiplier && *formatter.multiplier != 0) offset /= *formatter.multiplier;
            if (owner && !owner->shouldTextFieldScrubByOffset(field, offset)) return;
            // The value is worked out and stored at float precision, then clamped to the
            // formatter's bounds.
            double value = static_cast<float>(field->doubleValue()) + offset;
            if (formatter.maximum) value = std::min(*formatter.maximum, value);
            if (formatter.minimum) value = std::max(value, *formatter.minimum);
            field->setDoubleValue(static_cast<float>(value));
            field->sendAction();
        },
        NSBeep);
    // If the label is gone, this returns without touching members.
    if (!self) return;
    scrubbing_ = false;
    // didPerformContinuousChange is sent only when a drag began, matching
    // willPerformContinuousChange.
    if (dragged && scrubTarget_ && scrubTarget_->target())
        scrubTarget_->target()->didPerformContinuousChange(scrubTarget_);
}

// ---- ButtonBG -----------------------------------------------------------------------------------------------------

ButtonBG::ButtonBG(QWidget* parent) : QWidget(parent) {
    imageView_ = new QLabel(this);
    imageView_->setScaledContents(false);
    imageView_->setAlignment(Qt::AlignCenter);
    textField_ = new IncrementingTextField(this);
    textField_->setFrame(false);
    // Named by a selector, a style sheet styles the field alone: one without would style its children too, its
    // context menu among them (a transparent menu shows its black text on black).
    textField_->setStyleSheet("QLineEdit { background: transparent; }");
    QFont font = textField_->font();
    font.setPixelSize(12);
    textField_->setFont(font);
    // The ButtonBG is its field's target and forwards each call to its own target_ with itself as
    // sender.
    textField_->setTarget(this);
    textField_->setAction([this] { textChanged(); });
    textField_->formatter().allowsFloats = true;
    textField_->formatter().maximumFractionDigits = 2;
    // The scrubber is 22 wide over the 18-wide icon and the field's first 5 points, and raised
    // above both, so presses there scrub.
    scrubber_ = new FMScrubbableTextField(this);
    scrubber_->setText("");
    scrubber_->setScrubTarget(textField_);
    scrubber_->raise();
}

void ButtonBG::resizeEvent(QResizeEvent*) {
    int w = width(), h = height();
    imageView_->setGeometry(0, 0, 18, h);
    textField_->setGeometry(17, -1, std::max(0, w - 17), h);
    scrubber_->setGeometry(0, 0, 22, h);
}

void ButtonBG::setImage(const QPixmap& image) { imageView_->setPixmap(image); }

// Children are enabled explicitly, and isEnabled reads the field's state.
void ButtonBG::setEnabled(bool enabled) {
    QWidget::setEnabled(enabled);
    imageView_->setEnabled(enabled);
    textField_->setEnabled(enabled);
}

bool ButtonBG::isEnabled() const { return textField_->isEnabled(); }

void ButtonBG::textChanged() {
    if (action_) action_(this);
}

bool ButtonBG::shouldTextFieldScrubByOffset(QWidget*, double offset) {
    // With no target, every scrub offset is allowed.
    return target_ ? target_->shouldTextFieldScrubByOffset(this, offset) : true;
}
void ButtonBG::willPerformContinuousChange(QWidget*) {
    if (target_) target_->willPerformContinuousChange(this);
}
void ButtonBG::didPerformContinuousChange(QWidget*) {
    if (target_) target_->didPerformContinuousChange(this);
}
void ButtonBG::textFieldDidBecomeFirstResponder(QWidget*) {
    if (target_) target_->textFieldDidBecomeFirstResponder(this);
}

}  // namespace fm
