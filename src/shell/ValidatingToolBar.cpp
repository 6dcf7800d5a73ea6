/*
 * Keeps the enabled state of toolbar buttons in step with a validator function that answers for
 * each item's action name. An application-wide event filter, the show event and setValidator all
 * call setNeedsValidation. setNeedsValidation folds any number of requests into a single queued
 * call to validateVisibleItems on a later pass of the event loop. addItem records each button's
 * identifier, action name and QAction in items_. validateVisibleItems reads items_ to set each
 * button's state, and clearTargets reads it to strip each button's action and connections.
 */
#include "shell/ValidatingToolBar.h"

#include <QAction>
#include <QCoreApplication>
#include <QEvent>
#include <QSizePolicy>
#include <QToolButton>

#include "platform/foundation/Strings.h"

namespace fm {

ValidatingToolBar::ValidatingToolBar(QWidget* parent) : QToolBar(parent) {
    setMovable(false);
    setFloatable(false);
    setContextMenuPolicy(Qt::PreventContextMenu);
    setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    // The filter sits on the application, so input aimed at any window of the program schedules a
    // validation. If no QCoreApplication exists yet, nothing is installed, and only explicit
    // requests validate.
    if (auto* application = QCoreApplication::instance()) application->installEventFilter(this);
}

ValidatingToolBar::~ValidatingToolBar() = default;

void ValidatingToolBar::setNeedsValidation() {
    // The flag stays set until the queued lambda runs, so ten calls during one event still give
    // one validation.
    if (validationQueued_) return;
    validationQueued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // The flag is cleared before validating, so a request made while validating queues one
            // more pass instead of being lost.
            validationQueued_ = false;
            validateVisibleItems();
        },
        Qt::QueuedConnection);
}

bool ValidatingToolBar::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::Drop: setNeedsValidation(); break;
    default: break;
    }
    // This override only schedules work and stops no event itself; the result is whatever the base
    // filter answers.
    return QToolBar::eventFilter(watched, event);
}

void ValidatingToolBar::showEvent(QShowEvent* event) {
    QToolBar::showEvent(event);
    setNeedsValidation();  // changes while hidden were not validated
}

QAction* ValidatingToolBar::addItem(const std::string& identifier, const std::string& label, const std::string& action,
                                    std::function<void(QWidget* sender)> trigger) {
    QAction* qaction = addAction(QString::fromStdString(label));
    qaction->setObjectName(QString::fromStdString(identifier));
    QWidget* button = widgetForAction(qaction);
    connect(qaction, &QAction::triggered, this, [this, qaction, trigger] {
        if (trigger) trigger(widgetForAction(qaction));
    });
    (void)button;
    items_.push_back({identifier, action, qaction, true});
    return qaction;
}

void ValidatingToolBar::addSpace(bool flexible) {
    auto* spacer = new QWidget(this);
    if (flexible)
        spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    else
        spacer->setFixedWidth(12);
    addWidget(spacer);
}

QAction* ValidatingToolBar::itemWithIdentifier(const std::string& identifier) const {
    for (const auto& item : items_)
        if (item.identifier == identifier) return item.qaction;
    return nullptr;
}

void ValidatingToolBar::validateVisibleItems() {
    if (!validator_ || !isVisible()) return;
    for (auto& item : items_) {
        // Items are skipped when they opt out, carry no action (as after clearTargets), or are
        // hidden; their enabled state is left as it was.
        if (!item.autovalidates || item.action.empty() || !item.qaction->isVisible()) continue;
        item.qaction->setEnabled(validator_(item.action));
    }
}

void ValidatingToolBar::clearTargets() {
    validator_ = {};
    for (auto& item : items_) {
        item.action.clear();
        // A null receiver and slot remove every connection to triggered, so the button does
        // nothing afterwards.
        QObject::disconnect(item.qaction, &QAction::triggered, nullptr, nullptr);
    }
}

}  // namespace fm
