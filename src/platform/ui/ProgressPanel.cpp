#include "platform/ui/ProgressPanel.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QWindow>

#include <algorithm>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Text.h"

namespace fm {

namespace {
constexpr int kWidth = 450;
constexpr int kHeight = 180;
constexpr int kBarSteps = 10000;

// The panel's frames are given from the bottom-left corner of its content; Qt places from the top-left.
QRect flipped(int x, int y, int w, int h) { return QRect(x, kHeight - y - h, w, h); }
}  // namespace

ProgressPanel::ProgressPanel() : QDialog(nullptr), self_(std::make_shared<ProgressPanel*>(this)) {
    // Titled only: no close or minimise button, so the panel's one way out is its button.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setFixedSize(kWidth, kHeight);

    indicator_ = new QProgressBar(this);
    indicator_->setRange(0, kBarSteps);
    indicator_->setValue(0);
    indicator_->setTextVisible(false);
    indicator_->setGeometry(flipped(20, 75, kWidth - 40, 15));

    field_ = new QLabel(QString(), this);
    field_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    field_->setWordWrap(true);
    field_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    field_->setGeometry(flipped(20, 34, 410, 76));
    // The status sits below the bar; the frames overlap in the original layout, so keep the bar on top.
    indicator_->raise();

    cancel_ = new QPushButton(QString::fromStdString(localized("Cancel")), this);
    cancel_->setGeometry(flipped(kWidth - 92, 4, 90, 30));
    cancel_->setAutoDefault(false);
    connect(cancel_, &QPushButton::clicked, this, [this] { closeClicked(); });
}

ProgressPanel::~ProgressPanel() { *self_ = nullptr; }

void ProgressPanel::presentWithTitle(const std::string& title) {
    setWindowTitle(QString::fromStdString(title));
    setWindowModality(Qt::NonModal);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        move(screen->availableGeometry().center() - QPoint(kWidth / 2, kHeight / 2));
    }
    show();
    raise();
    activateWindow();
}

void ProgressPanel::presentSheetFromWindow(QWidget* window) {
    parentWindow_ = window;
    setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    if (window) {
        // Window modality follows transient parents, so the document window is blocked without owning the panel.
        create();
        if (QWindow* handle = windowHandle()) handle->setTransientParent(window->window()->windowHandle());
        const QRect frame = window->window()->geometry();
        move(frame.center() - QPoint(kWidth / 2, kHeight / 2));
    }
    show();
    raise();
    activateWindow();
}

void ProgressPanel::setProgress(double progress) {
    const double value = std::clamp(progress, 0.0, 1.0);
    std::weak_ptr<ProgressPanel*> weak = self_;
    mainQueue().async([weak, value] {
        const auto self = weak.lock();
        if (!self || !*self) return;
        ProgressPanel* panel = *self;
        panel->progress_ = value;
        panel->indicator_->setValue(static_cast<int>(value * kBarSteps + 0.5));
    });
}

void ProgressPanel::setStatus(const std::string& status) {
    std::weak_ptr<ProgressPanel*> weak = self_;
    mainQueue().async([weak, status] {
        const auto self = weak.lock();
        if (self && *self) (*self)->field_->setText(QString::fromStdString(status));
    });
}

void ProgressPanel::endedUI(const std::string& message) {
    cancel_->setText(QString::fromStdString(localized("Close")));
    setStatus(message);
    indicator_->hide();
}

void ProgressPanel::errorUI(const std::string& message) {
    endedUI(message);
    QApplication::beep();
}

void ProgressPanel::close() {
    // A sheet and a free window end alike here: the panel hides and the window it blocked is free again.
    hide();
    setResult(QDialog::Rejected);
}

std::function<void()> ProgressPanel::closeAction() const {
    std::lock_guard<std::mutex> lock(actionMutex_);
    return closeAction_;
}

void ProgressPanel::setCloseAction(std::function<void()> action) {
    std::lock_guard<std::mutex> lock(actionMutex_);
    closeAction_ = std::move(action);
}

void ProgressPanel::closeClicked() {
    canceled_ = true;
    QPointer<ProgressPanel> guard(this);
    if (const auto action = closeAction()) action();
    if (guard) close();  // the action may have destroyed the panel
}

void ProgressPanel::reject() { closeClicked(); }

}  // namespace fm
