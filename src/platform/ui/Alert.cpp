#include "platform/ui/Alert.h"

#include <QAbstractButton>
#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QVariant>

#include "platform/foundation/Text.h"
#include "platform/ui/Helpers.h"
#include "platform/ui/WindowOwner.h"

namespace fm {

namespace {

const char* const kIndexProperty = "fmAlertButtonIndex";

bool isCancelTitle(const std::string& title) { return title == "Cancel" || title == localized("Cancel"); }

// Qt message boxes, application-modal or window-modal.
class QtAlertPresenter final : public AlertPresenter {
public:
    int runModal(const Alert& alert) override {
        QMessageBox* box = makeAlertMessageBox(alert, nullptr);
        box->setWindowModality(Qt::ApplicationModal);
        box->exec();
        const int answer = alertAnswer(*box);
        delete box;
        return answer;
    }

    void beginSheet(const Alert& alert, QWidget* window, std::function<void(int)> completion) override {
        if (!window) {
            const int answer = runModal(alert);
            if (completion) completion(answer);
            return;
        }
        QMessageBox* box = makeAlertMessageBox(alert, window);
        box->setWindowModality(Qt::WindowModal);
        box->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(box, &QMessageBox::finished, box, [box, completion = std::move(completion)](int) {
            if (completion) completion(alertAnswer(*box));
        });
        box->open();
    }

    void showNotice(const Alert& alert) override {
        // Kept by the window owner while shown: it outlives whoever asked for it, never the application. It takes
        // the keyboard as a dialog would (without a window manager nothing else hands it over), so Return closes it.
        std::shared_ptr<QWidget> box(makeAlertMessageBox(alert, nullptr));
        box->setWindowModality(Qt::NonModal);
        box->show();
        box->raise();
        box->activateWindow();
        WindowOwner::keepWhileShown(std::move(box));
    }
};

std::shared_ptr<AlertPresenter>& installedPresenter() {
    static std::shared_ptr<AlertPresenter> presenter;
    return presenter;
}

// Held for the call, so that a presenter replaced while its alert runs stays alive until it returns.
std::shared_ptr<AlertPresenter> presenter() {
    if (std::shared_ptr<AlertPresenter> installed = installedPresenter()) return installed;
    static const auto real = std::make_shared<QtAlertPresenter>();
    return real;
}

}  // namespace

QMessageBox* makeAlertMessageBox(const Alert& alert, QWidget* parent) {
    auto* box = new QMessageBox(parent);
    // Texts often carry outside input (paths, server replies): never read them as rich text.
    box->setTextFormat(Qt::PlainText);
    box->setText(QString::fromStdString(alert.messageText));
    box->setInformativeText(QString::fromStdString(alert.informativeText));
    if (auto* informative = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        informative->setTextFormat(Qt::PlainText);
        // The box is as wide as its longest line: a path that fits is not broken after a "/".
        widenToLongestLine(informative);
    }
    if (!alert.icon.isNull()) {
        box->setIconPixmap(QPixmap::fromImage(alert.icon));
    } else if (!QApplication::windowIcon().isNull()) {
        box->setIconPixmap(QApplication::windowIcon().pixmap(64, 64));
    }

    std::vector<std::string> titles = alert.buttons;
    if (titles.empty()) titles.push_back(localized("OK"));
    QPushButton* cancel = nullptr;
    for (std::size_t i = 0; i < titles.size(); ++i) {
        // Every button has the same role, so that the box keeps the alert's order; Cancel is marked by role and
        // as the Escape button.
        const bool isCancel = cancel == nullptr && isCancelTitle(titles[i]);
        QPushButton* button = box->addButton(QString::fromStdString(titles[i]),
                                             isCancel ? QMessageBox::RejectRole : QMessageBox::ActionRole);
        button->setProperty(kIndexProperty, static_cast<int>(i));
        if (i == 0) box->setDefaultButton(button);
        if (isCancel) cancel = button;
    }
    if (cancel) box->setEscapeButton(cancel);
    return box;
}

int alertAnswer(const QMessageBox& box) {
    const QAbstractButton* chosen = box.clickedButton();
    if (!chosen) chosen = box.escapeButton();
    if (!chosen) return AlertFirstButtonReturn;
    const QVariant index = chosen->property(kIndexProperty);
    return AlertFirstButtonReturn + (index.isValid() ? index.toInt() : 0);
}

int Alert::runModal() const { return presenter()->runModal(*this); }

void Alert::beginSheetModalForWindow(QWidget* window, std::function<void(int)> completion) const {
    presenter()->beginSheet(*this, window, std::move(completion));
}

std::shared_ptr<AlertPresenter> setAlertPresenter(std::shared_ptr<AlertPresenter> presenter) {
    std::shared_ptr<AlertPresenter> previous = std::move(installedPresenter());
    installedPresenter() = std::move(presenter);
    return previous;
}

namespace {

Alert okAlert(const std::string& title, const std::string& body) {
    Alert alert;
    alert.messageText = title;
    alert.informativeText = body;
    alert.addButtonWithTitle(localized("Ok"));
    return alert;
}

}  // namespace

void showNoticeWithTitle(const std::string& title, const std::string& body) {
    presenter()->showNotice(okAlert(title, body));
}

void showAlertWithTitle(const std::string& title, const std::string& body, QWidget* window) {
    const Alert alert = okAlert(title, body);
    if (window) {
        alert.beginSheetModalForWindow(window, nullptr);
    } else {
        alert.runModal();
    }
}

}  // namespace fm
