#pragma once
// ValidatingToolBar: the document window's toolbar (not customisable). Each item is a button with an
// identifier, an action name and a target that validates it; validateVisibleItems enables each visible item
// that autovalidates exactly when its target answers YES for its action. It runs once after the user's input
// (a key, a click, the wheel, a drop, in any of the program's windows) and after each setNeedsValidation (the
// window calls it for every change of what its validator reads), in a later pass of the event loop that
// follows any number of such changes; a wake of the loop that brought neither validates nothing.
#include <QToolBar>

#include <functional>
#include <string>
#include <vector>

class QToolButton;

namespace fm {

class ValidatingToolBar : public QToolBar {
public:
    struct Item {
        std::string identifier;
        std::string action;
        QAction* qaction = nullptr;
        bool autovalidates = true;
    };
    using Validator = std::function<bool(const std::string& action)>;

    explicit ValidatingToolBar(QWidget* parent = nullptr);
    ~ValidatingToolBar() override;

    void setValidator(Validator validator) {
        validator_ = std::move(validator);
        setNeedsValidation();
    }
    // Adds an item; `trigger` runs its action (with the item's button as sender).
    QAction* addItem(const std::string& identifier, const std::string& label, const std::string& action,
                     std::function<void(QWidget* sender)> trigger);
    void addSpace(bool flexible);
    const std::vector<Item>& items() const { return items_; }
    QAction* itemWithIdentifier(const std::string& identifier) const;
    void validateVisibleItems();
    // What the items' validator reads has changed: the items are validated once the event being handled is over.
    void setNeedsValidation();
    // Drops every item's target and action (the window is going away).
    void clearTargets();

private:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

    std::vector<Item> items_;
    Validator validator_;
    bool validationQueued_ = false;
};

}  // namespace fm
