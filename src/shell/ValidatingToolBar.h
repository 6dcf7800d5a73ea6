#pragma once
// ValidatingToolBar: the document window's toolbar (not customisable). Each item is a button with an
// identifier, an action name and a target that validates it; validateVisibleItems enables each visible item
// that autovalidates exactly when its target answers YES for its action. The window runs it once every turn of
// the main loop (before the loop waits).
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

    void setValidator(Validator validator) { validator_ = std::move(validator); }
    // Adds an item; `trigger` runs its action (with the item's button as sender).
    QAction* addItem(const std::string& identifier, const std::string& label, const std::string& action,
                     std::function<void(QWidget* sender)> trigger);
    void addSpace(bool flexible);
    const std::vector<Item>& items() const { return items_; }
    QAction* itemWithIdentifier(const std::string& identifier) const;
    void validateVisibleItems();
    // Drops every item's target and action (the window is going away).
    void clearTargets();

private:
    std::vector<Item> items_;
    Validator validator_;
    QMetaObject::Connection turnConnection_;
};

}  // namespace fm
