/*
 * Keeps clicks and a lone Alt from taking the keyboard: an application event filter looks at each
 * widget as Qt polishes it, removes click focus from buttons, sliders and non-editable combo
 * boxes, and gives menu bars a proxy style that turns off Alt-key navigation. installViewKeyboard
 * makes the filter once, and only under a QApplication. The proxy style is shared by all menu
 * bars, made on first use and owned by the application object.
 */
#include "platform/ui/ViewKeyboard.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QApplication>
#include <QComboBox>
#include <QMenuBar>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleFactory>

namespace fm {

namespace {

// The application's style, without the menu bar's keyboard mode on a lone Alt.
class MenuBarStyle : public QProxyStyle {
public:
    // Wraps a new instance of the application's current style, found by name, so that menu bars
    // look the same as everything else.
    MenuBarStyle() : QProxyStyle(QStyleFactory::create(QApplication::style()->name())) {}
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_MenuBar_AltKeyNavigation) return 0;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

QStyle* menuBarStyle() {
    // Parented to the application; the QPointer goes null if the style is destroyed, and the next
    // call makes a new one.
    static QPointer<MenuBarStyle> style;
    if (!style) {
        style = new MenuBarStyle;
        style->setParent(QCoreApplication::instance());
    }
    return style;
}

bool isControl(QWidget* widget) {
    if (qobject_cast<QAbstractButton*>(widget) || qobject_cast<QAbstractSlider*>(widget)) return true;
    auto* combo = qobject_cast<QComboBox*>(widget);
    return combo && !combo->isEditable();
}

void keepKeyboardFromClicks(QWidget* widget) {
    if (isControl(widget)) {
        const Qt::FocusPolicy policy = widget->focusPolicy();
        // Click focus is removed and tab focus kept. A strong or wheel policy becomes TabFocus;
        // ClickFocus alone becomes NoFocus.
        if (policy & Qt::ClickFocus) widget->setFocusPolicy((policy & Qt::TabFocus) ? Qt::TabFocus : Qt::NoFocus);
    } else if (auto* bar = qobject_cast<QMenuBar*>(widget); bar && bar->style() != menuBarStyle()) {
        bar->setStyle(menuBarStyle());
    }
}

class ViewKeyboardFilter : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Returns false so that Qt still polishes and delivers the event as usual.
        if (event->type() == QEvent::Polish && watched->isWidgetType())
            keepKeyboardFromClicks(static_cast<QWidget*>(watched));
        return false;
    }
};

}  // namespace

void installViewKeyboard() {
    static QPointer<ViewKeyboardFilter> installed;
    QCoreApplication* app = QCoreApplication::instance();
    // A second call does nothing while the first filter exists; a QCoreApplication or
    // QGuiApplication has no widgets to watch.
    if (installed || !qobject_cast<QApplication*>(app)) return;
    installed = new ViewKeyboardFilter;
    installed->setParent(app);
    app->installEventFilter(installed);
}

}  // namespace fm
