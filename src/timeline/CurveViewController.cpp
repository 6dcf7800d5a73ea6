/*
 * Builds the curve popover's content: the CurveView with point or spring fields on the left, and
 * the preset table with Add and Delete buttons on the right. info_ holds the info being edited,
 * while curveView_ keeps its own copy. Each kind of edit (a field, a drag or a preset row) updates
 * info_ and refreshes the view's copy. It then notifies the delegate and brings the fields and the
 * table selection back in step through updateLabels and updateSelectedCurveType. reloading_ is
 * raised around changes the code makes to the table itself, so the table's signal handlers ignore
 * them. Changes to the preset list go through easeDictionary and are written out with
 * writeOutCurves.
 */
#include "timeline/CurveViewController.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QVBoxLayout>

#include <cmath>

#include "model/FMAnimationCurve.h"
#include "model/FMAnimationInfo.h"
#include "timeline/CurvePresets.h"
#include "timeline/CurveView.h"

namespace fm {

namespace {

// The graph's size and the margin around its unit square (points).
constexpr int kGraphSide = 200;
// The graph widget is 224 pt square, and its unit square is drawn at (12,12) with a size of 200.
constexpr int kGraphMargin = 12;
// Field values closer than this to the current ones change nothing.
constexpr double kFieldTolerance = 0.001;

// Numeric fields are 64 pt wide, right-aligned, and hold plain text that is parsed on each action.
QLineEdit* numberField(QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setFixedWidth(64);
    field->setAlignment(Qt::AlignRight);
    return field;
}

// Six significant digits, so 0.123456789 is shown as 0.123457.
QString fieldText(double value) { return QString::number(value, 'g', 6); }

}  // namespace

// The view is built here, so later calls to loadView from setInfo and setCurve return at once
// because of loaded_.
CurveViewController::CurveViewController(QWidget* parent) : QWidget(parent) { loadView(); }

CurveViewController::~CurveViewController() = default;

void CurveViewController::loadView() {
    if (loaded_) return;
    loaded_ = true;
    auto* layout = new QHBoxLayout(this);

    auto* left = new QVBoxLayout;
    curveView_ = new CurveView(this);
    curveView_->setFixedSize(kGraphSide + 2 * kGraphMargin, kGraphSide + 2 * kGraphMargin);
    curveView_->setGraphRect({{kGraphMargin, kGraphMargin}, {kGraphSide, kGraphSide}});
    curveView_->setDelegate(this);
    left->addWidget(curveView_);

    curveCoordinateView_ = new QWidget(this);
    auto* coordinates = new QGridLayout(curveCoordinateView_);
    coordinates->setContentsMargins(0, 0, 0, 0);
    xOne_ = numberField(curveCoordinateView_);
    yOne_ = numberField(curveCoordinateView_);
    xTwo_ = numberField(curveCoordinateView_);
    yTwo_ = numberField(curveCoordinateView_);
    coordinates->addWidget(new QLabel(tr("Point 1"), curveCoordinateView_), 0, 0);
    coordinates->addWidget(xOne_, 0, 1);
    coordinates->addWidget(yOne_, 0, 2);
    coordinates->addWidget(new QLabel(tr("Point 2"), curveCoordinateView_), 1, 0);
    coordinates->addWidget(xTwo_, 1, 1);
    coordinates->addWidget(yTwo_, 1, 2);
    left->addWidget(curveCoordinateView_);

    springView_ = new QWidget(this);
    auto* spring = new QGridLayout(springView_);
    spring->setContentsMargins(0, 0, 0, 0);
    springConstant_ = numberField(springView_);
    friction_ = numberField(springView_);
    spring->addWidget(new QLabel(tr("Springiness"), springView_), 0, 0);
    spring->addWidget(springConstant_, 0, 1);
    spring->addWidget(new QLabel(tr("Friction"), springView_), 1, 0);
    spring->addWidget(friction_, 1, 1);
    left->addWidget(springView_);
    left->addStretch();
    layout->addLayout(left);

    auto* right = new QVBoxLayout;
    tableView_ = new QTableWidget(0, 1, this);
    tableView_->horizontalHeader()->hide();
    tableView_->verticalHeader()->hide();
    tableView_->horizontalHeader()->setStretchLastSection(true);
    tableView_->setSelectionMode(QAbstractItemView::SingleSelection);
    tableView_->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Items are editable only when updateRowEditing gives them the editable flag, which happens
    // only for a selected user row.
    tableView_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
    right->addWidget(tableView_);
    auto* buttons = new QHBoxLayout;
    addButton_ = new QPushButton(tr("Add"), this);
    removeButton_ = new QPushButton(tr("Delete"), this);
    buttons->addWidget(addButton_);
    buttons->addWidget(removeButton_);
    buttons->addStretch();
    right->addLayout(buttons);
    layout->addLayout(right);

    // A field acts on Return, and when it loses the focus after an edit (not merely on being left).
    auto onAction = [this](QLineEdit* field, void (CurveViewController::*action)()) {
        // Return also raises editingFinished, so clearing the modified flag here keeps the action
        // from running twice.
        connect(field, &QLineEdit::returnPressed, this, [this, field, action] {
            field->setModified(false);
            (this->*action)();
        });
        connect(field, &QLineEdit::editingFinished, this, [this, field, action] {
            if (!field->isModified()) return;
            field->setModified(false);
            (this->*action)();
        });
    };
    onAction(xOne_, &CurveViewController::xOneChanged);
    onAction(yOne_, &CurveViewController::yOneChanged);
    onAction(xTwo_, &CurveViewController::xTwoChanged);
    onAction(yTwo_, &CurveViewController::yTwoChanged);
    onAction(springConstant_, &CurveViewController::springinessChanged);
    onAction(friction_, &CurveViewController::frictionChanged);
    connect(addButton_, &QPushButton::clicked, this, [this] { addPressed(); });
    connect(removeButton_, &QPushButton::clicked, this, [this] { removePressed(); });
    // itemChanged also fires for setItem during reloadTable; reloading_ keeps those calls from
    // being taken as a rename.
    connect(tableView_, &QTableWidget::itemChanged, this, [this](QTableWidgetItem*) {
        if (!reloading_) rowEndedEditing();
    });
    // Only selections made by the user reach proposeSelection; selectRow and deselectAll raise
    // reloading_ so their changes are ignored.
    connect(tableView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection& selected, const QItemSelection& deselected) {
                if (reloading_) return;
                if (selected.isEmpty()) {
                    // An empty proposal keeps the row that was selected.
                    if (!deselected.isEmpty()) selectRow(deselected.indexes().first().row());
                    return;
                }
                proposeSelection(selected.indexes().first().row());
            });

    easeDictionary();  // built the first time in the process
    reloadTable();
    updateSelectedCurveType();
}

void CurveViewController::proposeSelection(long row) {
    setCurveFromIndex(row);
    // The proposed row is the one selected, even where an earlier preset matches the same curve.
    selectRow(row);
    updateRowEditing();
}

// info_ shares the caller's object while the view copies it. notifyDelegate goes to whatever
// delegate is set at this moment, and with none the report is dropped.
void CurveViewController::setInfo(const std::shared_ptr<FMAnimationInfo>& info) {
    loadView();
    info_ = info;
    curveView_->setInfo(info_);
    notifyDelegate();
    updateSelectedCurveType();
    updateLabels();
}

std::shared_ptr<FMAnimationCurve> CurveViewController::curve() const {
    const auto& shown = curveView_->info();
    return shown ? shown->curve() : nullptr;
}

// Does not notify the delegate; controlPointFieldChanged notifies it after calling this.
void CurveViewController::setCurve(const std::shared_ptr<FMAnimationCurve>& curve) {
    loadView();
    if (!info_) return;
    info_->setCurve(curve);
    curveView_->setInfo(info_);
    updateSelectedCurveType();
    updateLabels();
}

// A negative index, or one past the list, leaves everything as it was.
void CurveViewController::setCurveFromIndex(long index) {
    if (!info_ || index < 0 || !applyEase(*info_, static_cast<size_t>(index))) return;
    curveView_->setInfo(info_);
    notifyDelegate();
    updateSelectedCurveType();
    updateLabels();
}

// Each group of fields is rewritten only when its source exists; otherwise the fields keep their
// old text.
void CurveViewController::updateLabels() {
    const auto c = curve();
    if (c) {
        xOne_->setText(fieldText(c->c1x()));
        yOne_->setText(fieldText(c->c1y()));
        xTwo_->setText(fieldText(c->c2x()));
        yTwo_->setText(fieldText(c->c2y()));
    }
    if (info_) {
        springConstant_->setText(fieldText(info_->springConstant()));
        friction_->setText(fieldText(info_->springFriction()));
    }
}

// A matching preset is selected and scrolled into view; without a match the selection is cleared.
// The visible field group then follows whether the curve is a spring.
void CurveViewController::updateSelectedCurveType() {
    const auto& shown = curveView_->info();
    const long match = shown ? matchingEaseIndex(*shown) : -1;
    if (match >= 0) {
        if (selectedRow() != match) {
            selectRow(match);
            tableView_->scrollToItem(tableView_->item(static_cast<int>(match), 0));
        }
        addButton_->setEnabled(false);
    } else {
        deselectAll();
    }
    updateRowEditing();
    const auto c = curve();
    const bool spring = c && c->type() == AnimationType::Spring;
    springView_->setVisible(spring);
    curveCoordinateView_->setVisible(!spring);
}

// Example with 7 built-ins: selecting row 8 disables Add, enables Delete and makes row 8 editable,
// while selecting row 3 leaves Delete disabled. The blocker stops setFlags from raising
// itemChanged, which would otherwise start a rename.
void CurveViewController::updateRowEditing() {
    const long row = selectedRow();
    const long builtIns = static_cast<long>(defaultEaseCount());
    addButton_->setEnabled(row < 0);
    removeButton_->setEnabled(row >= builtIns);
    QSignalBlocker block(tableView_);
    for (int r = 0; r < tableView_->rowCount(); ++r) {
        QTableWidgetItem* item = tableView_->item(r, 0);
        Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
        if (r == row && r >= builtIns) flags |= Qt::ItemIsEditable;
        item->setFlags(flags);
    }
}

// Acts only on spring curves. Text that is not a number restores the fields, and values within
// 0.001 of the current ones change nothing: 200.0004 typed over 200 is ignored.
void CurveViewController::updateSpringValuesFromTextFields() {
    const auto c = curve();
    if (!info_ || !c || c->type() != AnimationType::Spring) return;
    bool kOk = false, fOk = false;
    const double k = springConstant_->text().toDouble(&kOk), f = friction_->text().toDouble(&fOk);
    if (!kOk || !fOk || !std::isfinite(k) || !std::isfinite(f)) {
        updateLabels();  // not a number: the fields show the values kept
        return;
    }
    if (std::fabs(k - info_->springConstant()) <= kFieldTolerance &&
        std::fabs(f - info_->springFriction()) <= kFieldTolerance)
        return;
    info_->setSpringConstant(k);
    info_->setSpringFriction(f);
    curveView_->setInfo(info_);
    notifyDelegate();
    updateLabels();
    // A spring edited by hand clears the selection and allows Add, even when the new values equal
    // a preset, until updateSelectedCurveType runs again.
    deselectAll();
    addButton_->setEnabled(true);
}

void CurveViewController::xOneChanged() { controlPointFieldChanged(xOne_, 1, false); }
void CurveViewController::yOneChanged() { controlPointFieldChanged(yOne_, 1, true); }
void CurveViewController::xTwoChanged() { controlPointFieldChanged(xTwo_, 2, false); }
void CurveViewController::yTwoChanged() { controlPointFieldChanged(yTwo_, 2, true); }

void CurveViewController::controlPointFieldChanged(QLineEdit* field, int index, bool y) {
    const auto c = curve();
    if (!c || c->type() == AnimationType::Spring) return;
    bool ok = false;
    const double value = field->text().toDouble(&ok);
    if (!ok || !std::isfinite(value)) {
        updateLabels();  // not a number: the field shows the value kept
    } else {
        CGPoint point = c->controlPointAtIndex(index);
        double& coordinate = y ? point.y : point.x;
        if (std::fabs(value - coordinate) > kFieldTolerance) {
            coordinate = value;
            c->setControlPoint(point, index);
            setCurve(c);
            notifyDelegate();
        }
    }
    // The selection is cleared and Add enabled whether or not a value changed.
    deselectAll();
    addButton_->setEnabled(true);
}

// The dragged curve is copied into info_ before the change is passed on, and then the fields and
// the selected row are brought up to date.
void CurveViewController::curveViewChangedInfo(CurveView* sender) {
    if (info_ && sender->info()) info_->setCurve(sender->info()->curve());
    if (delegate_) delegate_->curveViewChangedInfo(sender);
    updateLabels();
    updateSelectedCurveType();
}

// Appends a preset named "Custom" made from the shown info, stores the list, then selects the new
// last row and opens it for renaming. Committing the name raises itemChanged, which leads to
// rowEndedEditing.
void CurveViewController::addPressed() {
    const auto& shown = curveView_->info();
    if (!shown || !shown->curve()) return;
    easeDictionary().push_back(presetForInfo(*shown));
    writeOutCurves();
    reloadTable();
    const int last = tableView_->rowCount() - 1;
    selectRow(last);
    updateRowEditing();
    QTableWidgetItem* item = tableView_->item(last, 0);
    tableView_->scrollToItem(item);
    tableView_->setCurrentItem(item);
    // The row can be edited because it lies past the built-ins, so updateRowEditing has just given
    // it the editable flag.
    tableView_->editItem(item);
}

// Only user rows can be renamed. After the new name is stored, reloadTable clears the selection,
// so the row is selected again.
void CurveViewController::rowEndedEditing() {
    const long row = selectedRow();
    auto& list = easeDictionary();
    if (row < static_cast<long>(defaultEaseCount()) || row >= static_cast<long>(list.size())) return;
    Value renamed = list[static_cast<size_t>(row)];
    renamed.mutableDictionary().set(Value("name"),
                                    Value(tableView_->item(static_cast<int>(row), 0)->text().toStdString()));
    list[static_cast<size_t>(row)] = std::move(renamed);
    writeOutCurves();
    reloadTable();
    selectRow(row);
    updateRowEditing();
}

// Applies the preset just before the removed one, so removing the first user row with 7 built-ins
// applies row 6. The row is then erased, the list stored and the table rebuilt.
void CurveViewController::removePressed() {
    const long row = selectedRow();
    auto& list = easeDictionary();
    if (row < static_cast<long>(defaultEaseCount()) || row >= static_cast<long>(list.size())) return;
    setCurveFromIndex(row - 1);
    list.erase(list.begin() + row);
    writeOutCurves();
    reloadTable();
    updateSelectedCurveType();
}

// The first selected row, or -1 when no row is selected.
long CurveViewController::selectedRow() const {
    const auto rows = tableView_->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

// Every row is rebuilt as a non-editable item; updateRowEditing grants editing again where it is
// allowed.
void CurveViewController::reloadTable() {
    reloading_ = true;
    const auto& list = easeDictionary();
    tableView_->clearSelection();
    tableView_->setRowCount(static_cast<int>(list.size()));
    for (size_t i = 0; i < list.size(); ++i) {
        auto* item = new QTableWidgetItem(QString::fromStdString(list[i]["name"].asString()));
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        tableView_->setItem(static_cast<int>(i), 0, item);
    }
    reloading_ = false;
}

// Replaces any selection with the whole row, with reloading_ raised so the handler does not
// propose that row again.
void CurveViewController::selectRow(long row) {
    reloading_ = true;
    tableView_->selectionModel()->select(tableView_->model()->index(static_cast<int>(row), 0),
                                         QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    reloading_ = false;
}

void CurveViewController::deselectAll() {
    reloading_ = true;
    tableView_->clearSelection();
    reloading_ = false;
}

// curveView_ is passed as the sender, so the delegate reads the view's copy of the info.
void CurveViewController::notifyDelegate() {
    if (delegate_) delegate_->curveViewChangedInfo(curveView_);
}

}  // namespace fm
