#pragma once
// A progress panel for long jobs (downloads, exports, uploads): a bar from 0 to 1, a status text and one button
// that reads "Cancel" while the job runs and "Close" once it has ended.
//
// The panel is a free window (presentWithTitle) or a sheet on a document window (presentSheetFromWindow): a
// window-modal dialog whose transient parent is that window. The panel is never owned by that window; whoever
// made it keeps it alive (a closed panel is only hidden and may be shown again).
//
// Pressing the button (or Escape) sets `canceled`, runs the close action when one is set, then closes the panel:
// the close action decides what cancelling means. Jobs on other threads read `canceled` between steps.
//
// setProgress and setStatus may be called from any thread: they take effect on the main queue, in call order.
// Everything else belongs to the main thread.
#include <QDialog>
#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class QLabel;
class QProgressBar;
class QPushButton;

namespace fm {

class ProgressPanel : public QDialog {
public:
    ProgressPanel();
    ~ProgressPanel() override;

    // Shows the panel as a free window with this title: centred, raised and made active.
    void presentWithTitle(const std::string& title);
    // Shows the panel as a sheet on `window` (window-modal, centred over it) and remembers it as parentWindow.
    void presentSheetFromWindow(QWidget* window);

    // 0 to 1 (clamped); asynchronous on the main queue.
    void setProgress(double progress);
    // Asynchronous on the main queue.
    void setStatus(const std::string& status);

    // The job has ended: the button reads "Close", the status becomes the message and the bar is hidden.
    void endedUI(const std::string& message);
    // endedUI with the message, then a beep.
    void errorUI(const std::string& message);

    // Ends the sheet or closes the free window (the panel is hidden, not destroyed).
    void close();

    std::function<void()> closeAction() const;
    void setCloseAction(std::function<void()> action);

    // Set once the user pressed the button; any thread may read it.
    bool canceled() const { return canceled_.load(); }

    // What the button does when pressed.
    void closeClicked();

    QWidget* parentWindow() const { return parentWindow_; }
    QWidget* panelWindow() { return this; }
    QProgressBar* indicator() const { return indicator_; }
    QLabel* field() const { return field_; }
    QPushButton* cancelButton() const { return cancel_; }
    // The bar's value, 0 to 1.
    double progress() const { return progress_; }

protected:
    void reject() override;  // Escape presses the button

private:
    QPointer<QWidget> parentWindow_;
    QProgressBar* indicator_ = nullptr;
    QLabel* field_ = nullptr;
    QPushButton* cancel_ = nullptr;
    std::atomic<bool> canceled_{false};
    mutable std::mutex actionMutex_;
    std::function<void()> closeAction_;
    double progress_ = 0;
    // Blocks queued from other threads check this on the main thread before touching the panel.
    std::shared_ptr<ProgressPanel*> self_;
};

}  // namespace fm
