#pragma once
// Alerts: a message, an informative text, buttons in order and an optional icon, run modally or as a sheet on a
// window. The answer is AlertFirstButtonReturn + the index of the button chosen. The first button is the default
// (Return); a button titled "Cancel" answers Escape.
//
// Alerts go through a presenter that tests replace (setAlertPresenter), so no test shows a real dialog.
#include <QImage>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QMessageBox;
class QWidget;

namespace fm {

constexpr int AlertFirstButtonReturn = 1000;
constexpr int AlertSecondButtonReturn = 1001;
constexpr int AlertThirdButtonReturn = 1002;

struct Alert {
    std::string messageText;
    std::string informativeText;
    std::vector<std::string> buttons;  // in order; none means one localized "OK"
    QImage icon;                       // null: the application's icon

    void addButtonWithTitle(const std::string& title) { buttons.push_back(title); }
    // Runs the alert application-modally and answers the button chosen.
    int runModal() const;
    // Shows the alert as a sheet (window-modal) on `window` and returns at once; `completion` (may be empty) gets
    // the answer. Without a window the alert runs modally and then calls `completion`.
    void beginSheetModalForWindow(QWidget* window, std::function<void(int)> completion) const;
};

class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    virtual int runModal(const Alert& alert) = 0;
    virtual void beginSheet(const Alert& alert, QWidget* window, std::function<void(int)> completion) = 0;
    // A notice that blocks nothing: shown and left, the program going on; the user closes it. By default (test
    // presenters) a sheet whose answer nobody hears.
    virtual void showNotice(const Alert& alert) { beginSheet(alert, nullptr, {}); }
};

// Installs `presenter` (nullptr: the real one, with Qt message boxes) and answers the previous one (nullptr when
// it was the real one). Main thread.
std::shared_ptr<AlertPresenter> setAlertPresenter(std::shared_ptr<AlertPresenter> presenter);

// An alert with the title as message, the body as informative text and one button, the localized "Ok": a sheet
// on `window` (nobody hears the answer) when one is given, otherwise run modally.
void showAlertWithTitle(const std::string& title, const std::string& body, QWidget* window = nullptr);
// The same alert as a notice that blocks neither a window nor the program (AlertPresenter::showNotice): a window of
// its own with one button, the localized "Ok", that closes it. Returns at once.
void showNoticeWithTitle(const std::string& title, const std::string& body);

// The real presenter's pieces, for its tests: the message box it would show (not shown yet; texts are plain
// text, buttons in the alert's order) and the answer for the button clicked in it.
QMessageBox* makeAlertMessageBox(const Alert& alert, QWidget* parent);
int alertAnswer(const QMessageBox& box);

}  // namespace fm
