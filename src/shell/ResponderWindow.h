#pragma once
// ResponderWindow: the document window. Whenever the keyboard focus inside it is lost (the focused widget went
// away or was hidden) it gives the focus to its default responder. It reports activation, closing and keys no
// widget took to the window controller through its hooks.
#include <QMainWindow>
#include <QPointer>

#include <functional>

namespace fm {

class ResponderWindow : public QMainWindow {
public:
    explicit ResponderWindow(QWidget* parent = nullptr);
    ~ResponderWindow() override;

    QWidget* defaultResponder() const { return defaultResponder_; }
    // Clears the old value, then keeps the new one only when it is a widget.
    void setDefaultResponder(QObject* responder);

    std::function<void()> didBecomeMain, didResignMain;
    // Answers false to keep the window open.
    std::function<bool()> shouldClose;
    std::function<void()> willClose;
    // A key no widget took (answers whether it was handled).
    std::function<bool(int key, Qt::KeyboardModifiers modifiers)> keyDown;

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void focusChanged(QWidget* old, QWidget* now);
    void restoreFocusIfLost();
    QPointer<QWidget> defaultResponder_;
    QMetaObject::Connection focusConnection_;
};

}  // namespace fm
