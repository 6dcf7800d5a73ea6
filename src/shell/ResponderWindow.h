#pragma once
// ResponderWindow: the document window. Whenever the keyboard focus inside it is lost (the focused widget went
// away or was hidden) it gives the focus to its default responder. It reports activation, closing and keys no
// widget took to the window controller through its hooks. The activation passing to one of its own panels
// (keepsMainWhileActive) leaves it main: it resigns main only once the activation moves on from there to any other
// window or leaves the program.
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
    // Whether the activation on `window` (another window of the program) leaves this one main. Unset: none does.
    std::function<bool(QWidget* window)> keepsMainWhileActive;
    // The activation left this window or one of its panels (its deactivation calls this; the controller calls it for
    // its detached preview): didResignMain, unless the activation is on this window or one of its panels. Then the
    // window follows the activation and resigns once it is on any other window or has left the program.
    void activationLeft();
    // Whether the window follows the activation through its panels (it is still main).
    bool followsActivation() const { return following_; }
    // Answers false to keep the window open.
    std::function<bool()> shouldClose;
    std::function<void()> willClose;
    // A key no widget took (answers whether it was handled).
    std::function<bool(int key, Qt::KeyboardModifiers modifiers)> keyDown;

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void followActivation(bool follow);
    void focusChanged(QWidget* old, QWidget* now);
    void restoreFocusIfLost();
    QPointer<QWidget> defaultResponder_;
    QMetaObject::Connection focusConnection_, focusWindowConnection_;
    bool following_ = false;
};

}  // namespace fm
