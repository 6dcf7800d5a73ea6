#pragma once
// The content of the curve popover: the graph, the control-point and spring fields, and the preset table with
// Add and Delete. It edits the animation info it is given and tells its delegate (the timeline) of every change.
// Main thread only.
#include <QWidget>

#include <memory>

#include "timeline/CurveViewDelegate.h"

class QLineEdit;
class QPushButton;
class QTableWidget;

namespace fm {

class CurveView;
class FMAnimationCurve;
class FMAnimationInfo;

class CurveViewController : public QWidget, public CurveViewDelegate {
public:
    explicit CurveViewController(QWidget* parent = nullptr);
    ~CurveViewController() override;

    // Builds the widgets once (the constructor already does); builds the shared preset list the first time in
    // the process.
    void loadView();
    QWidget* view() { return this; }

    // Not owned: the timeline.
    void setDelegate(CurveViewDelegate* delegate) { delegate_ = delegate; }
    CurveViewDelegate* delegate() const { return delegate_; }

    // Edits this info (kept, not copied); the delegate hears of it at once.
    void setInfo(const std::shared_ptr<FMAnimationInfo>& info);
    const std::shared_ptr<FMAnimationInfo>& info() const { return info_; }
    // The curve of the graph's info.
    std::shared_ptr<FMAnimationCurve> curve() const;
    // Puts the curve on the info without telling the delegate.
    void setCurve(const std::shared_ptr<FMAnimationCurve>& curve);
    // Applies preset `index` (nothing for an index outside the list).
    void setCurveFromIndex(long index);

    void updateLabels();
    void updateSelectedCurveType();
    void updateRowEditing();
    void updateSpringValuesFromTextFields();

    // Actions.
    void xOneChanged();
    void yOneChanged();
    void xTwoChanged();
    void yTwoChanged();
    void springinessChanged() { updateSpringValuesFromTextFields(); }
    void frictionChanged() { updateSpringValuesFromTextFields(); }
    void rowEndedEditing();
    void removePressed();
    void addPressed();

    // The graph's handle drag ended.
    void curveViewChangedInfo(CurveView* sender) override;

    // Outlets (for the timeline and tests).
    CurveView* curveView() const { return curveView_; }
    QLineEdit* xOne() const { return xOne_; }
    QLineEdit* yOne() const { return yOne_; }
    QLineEdit* xTwo() const { return xTwo_; }
    QLineEdit* yTwo() const { return yTwo_; }
    QLineEdit* springConstant() const { return springConstant_; }
    QLineEdit* friction() const { return friction_; }
    QWidget* springView() const { return springView_; }
    QWidget* curveCoordinateView() const { return curveCoordinateView_; }
    QTableWidget* tableView() const { return tableView_; }
    QPushButton* removeButton() const { return removeButton_; }
    QPushButton* addButton() const { return addButton_; }
    // The selected preset row, -1 without one.
    long selectedRow() const;
    // The user picked a row: applies its preset and keeps it selected.
    void proposeSelection(long row);

private:
    void reloadTable();
    void selectRow(long row);
    void deselectAll();
    // A control-point field edit: coordinate `y` (else x) of point `index`.
    void controlPointFieldChanged(QLineEdit* field, int index, bool y);
    void notifyDelegate();

    CurveViewDelegate* delegate_ = nullptr;
    std::shared_ptr<FMAnimationInfo> info_;
    bool loaded_ = false;
    bool reloading_ = false;
    CurveView* curveView_ = nullptr;
    QLineEdit* xOne_ = nullptr;
    QLineEdit* yOne_ = nullptr;
    QLineEdit* xTwo_ = nullptr;
    QLineEdit* yTwo_ = nullptr;
    QLineEdit* springConstant_ = nullptr;
    QLineEdit* friction_ = nullptr;
    QWidget* springView_ = nullptr;
    QWidget* curveCoordinateView_ = nullptr;
    QTableWidget* tableView_ = nullptr;
    QPushButton* removeButton_ = nullptr;
    QPushButton* addButton_ = nullptr;
};

}  // namespace fm
