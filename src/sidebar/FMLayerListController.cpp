/*
 * Shows the edit controller's prototype as a tree of screens and their layers, and keeps it in
 * step both ways with the editor's selection, hover, renames and drags. The model answers Qt from
 * the live layers, front-most sublayer first. Each index it hands out carries the layer's raw
 * pointer, which is resolved through a weak map, so a freed layer gives no layer. The view turns
 * clicks, hovers, drags and drops into controller calls, and the delegate draws each row from one
 * shared cell layout. The controller reacts to layer-list, screen and lock notifications: it
 * announces a single insertion precisely, otherwise it relayouts the whole tree and resyncs the
 * row selection on a short timer.
 */
#include "sidebar/FMLayerListController.h"

#include <QApplication>
#include <QDrag>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "editing/EditNotifications.h"
#include "editing/LayerEditing.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Text.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Helpers.h"
#include "rasterizer/LayerRasterizer.h"

namespace fm {

namespace {

inline constexpr const char* kLayerMime = "application/x-fablemark-layer";
// Geometry in pixels: each shown button takes 16 off the right edge of a row, rows are 24 high,
// and icons are 18 square.
constexpr int kButtonWidth = 16;
constexpr int kRowHeight = 24;
constexpr int kIconSize = 18;

// Screens are the top-level rows, the layers with no superPicture.
bool isScreen(const FMLayer& layer) { return !layer.superPicture(); }

// Where a cell's parts lie: the name, and the eye, lock and note buttons (empty when not shown).
struct CellLayout {
    QRect icon, name, eye, lock, note;
};

// Buttons are placed right to left in the order note, lock, eye, and each shown one takes 16 px
// off the name's room. For example, a locked, hidden non-screen layer in a cell spanning x 0 to
// 199 gets the lock at 184, the eye at 168 and the icon at 5. Its name starts at 28 with width
// 168-5-28 = 135.
CellLayout layoutCell(const FMLayer& layer, QRect cell, bool eyeShown) {
    CellLayout l;
    int right = cell.right() + 1;
    auto place = [&](bool shown, QRect* rect) {
        if (!shown) return;
        right -= kButtonWidth;
        *rect = QRect(right, cell.top(), kButtonWidth, cell.height());
    };
    place(layer.flatten_reason().has_value(), &l.note);
    place(layer.locked(), &l.lock);
    place(eyeShown, &l.eye);
    bool icon = !isScreen(layer);
    // The icon is centered vertically: a 24-high cell puts it 3 below the top.
    if (icon) l.icon = QRect(cell.left() + 5, cell.top() + (cell.height() - kIconSize) / 2, kIconSize, kIconSize);
    int nameX = cell.left() + (icon ? 28 : 5);
    l.name = QRect(nameX, cell.top(), std::max(0, right - 5 - nameX), cell.height());
    return l;
}

// Draws one gray glyph centered on a transparent icon-sized pixmap, for layer kinds that get a
// symbol instead of a picture.
QPixmap symbolIcon(const QString& glyph) {
    QPixmap pixmap(kIconSize, kIconSize);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setPen(QColor(110, 110, 110));
    QFont font = p.font();
    font.setPixelSize(12);
    p.setFont(font);
    p.drawText(pixmap.rect(), Qt::AlignCenter, glyph);
    return pixmap;
}

}  // namespace

// ---- The cells ----------------------------------------------------------------------------------------------------

class LayerCellDelegate : public QStyledItemDelegate {
public:
    // Draws rows and edits names for the controller's view. c_ is the controller, which is also
    // its Qt parent.
    explicit LayerCellDelegate(FMLayerListController* controller) : QStyledItemDelegate(controller), c_(controller) {}

    // The eye shows while the row is hovered, and at all times for hidden layers. It never shows
    // for screens.
    bool eyeShown(const FMLayer& layer, bool hovered) const { return !isScreen(layer) && (hovered || layer.hidden()); }

    // Paints from the same layoutCell that mousePressEvent hit-tests, so the eye, lock and note
    // are clicked where they are drawn.
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        FMLayerPtr layer = c_->model()->layerAt(index);
        if (!layer) return;
        bool selected = option.state & QStyle::State_Selected;
        if (selected) p->fillRect(option.rect, option.palette.highlight());
        bool hovered = option.state & QStyle::State_MouseOver;
        CellLayout l = layoutCell(*layer, option.rect, eyeShown(*layer, hovered));
        // Icons come from the controller's cache, which is keyed by layer and checked against the
        // size.
        if (!l.icon.isEmpty()) p->drawPixmap(l.icon, c_->iconForLayer(layer, l.icon.size()));
        p->setPen(selected ? option.palette.highlightedText().color() : option.palette.text().color());
        p->drawText(l.name, Qt::AlignVCenter | Qt::AlignLeft,
                    option.fontMetrics.elidedText(QString::fromStdString(layer->name().value_or("")), Qt::ElideRight,
                                                  l.name.width()));
        if (!l.eye.isEmpty()) p->drawText(l.eye, Qt::AlignCenter, layer->hidden() ? "-" : "o");
        if (!l.lock.isEmpty()) p->drawText(l.lock, Qt::AlignCenter, "L");
        if (!l.note.isEmpty()) p->drawText(l.note, Qt::AlignCenter, "i");
        // The drop-target and hover highlight: a rectangle inset 1 point, 2 points wide.
        bool target = (c_->currentDropTarget() && c_->currentDropTarget()->target == layer) ||
                      (c_->highlightedLayer() == layer);
        if (target) {
            p->save();
            p->setPen(QPen(QColor::fromHsvF(0.541, 1, 1, 1), 2));
            p->drawRect(QRectF(option.rect).adjusted(1, 1, -1, -1));
            p->restore();
        }
    }

    // Every row is 24 high, matching the uniform row heights the view assumes.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        return QSize(QStyledItemDelegate::sizeHint(option, index).width(), kRowHeight);
    }

    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override {
        FMLayerPtr layer = c_->model()->layerAt(index);
        // The line editor covers only the name area, laid out without the eye, so hovering does
        // not shift it.
        editor->setGeometry(layer ? layoutCell(*layer, option.rect, false).name : option.rect);
    }

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const override {
        auto* editor = new QLineEdit(parent);
        editor->setFrame(false);
        return editor;
    }

    void setEditorData(QWidget* editor, const QModelIndex& index) const override {
        auto* line = static_cast<QLineEdit*>(editor);
        FMLayerPtr layer = c_->model()->layerAt(index);
        line->setText(QString::fromStdString(layer ? layer->name().value_or("") : ""));
        // All the text is selected, so typing replaces the whole name.
        line->selectAll();
    }

    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override {
        // The new name goes through the model's setData, which asks the edit controller to rename
        // the layer.
        model->setData(index, static_cast<QLineEdit*>(editor)->text(), Qt::EditRole);
    }

private:
    FMLayerListController* c_;
};

// ---- The model ----------------------------------------------------------------------------------------------------

FMLayerList FMLayerListModel::childrenOf(const FMLayer* layer) const {
    // Null stands for the top level, whose children are the prototype's screens. A component
    // instance shows no children. Sublayers are reversed so that row 0 is the last sublayer, the
    // front-most.
    if (!layer) {
        FMPrototypePtr prototype = controller_->editor() ? controller_->editor()->prototype() : nullptr;
        if (!prototype) return {};
        auto screens = prototype->screens();
        return FMLayerList(screens.begin(), screens.end());
    }
    if (layer->isComponentInstance()) return {};
    FMLayerList list = layer->sublayers();
    std::reverse(list.begin(), list.end());  // front first
    return list;
}

QModelIndex FMLayerListModel::makeIndex(int row, const FMLayerPtr& layer) const {
    if (!layer) return {};
    // The index holds only a raw pointer. This map keeps a weak reference to the layer under that
    // pointer, so layerAt gives null for a layer freed since, rather than a dangling pointer.
    handedOut_[layer.get()] = layer;
    return createIndex(row, 0, layer.get());
}

FMLayerPtr FMLayerListModel::layerAt(const QModelIndex& index) const {
    if (!index.isValid()) return nullptr;
    auto it = handedOut_.find(static_cast<const FMLayer*>(index.internalPointer()));
    return it == handedOut_.end() ? nullptr : it->second.lock();
}

// A child of the controller, so that it goes with the window.
FMLayerListModel::FMLayerListModel(FMLayerListController* controller)
    : QAbstractItemModel(controller), controller_(controller) {}

QModelIndex FMLayerListModel::index(int row, int column, const QModelIndex& parent) const {
    if (column != 0 || row < 0) return {};
    FMLayerPtr parentLayer = layerAt(parent);
    // A valid parent index whose layer is gone yields no row, instead of falling through to the
    // top level.
    if (parent.isValid() && !parentLayer) return {};
    if (!parentLayer) {
        FMPrototypePtr prototype = controller_->editor() ? controller_->editor()->prototype() : nullptr;
        if (!prototype || row >= static_cast<int>(prototype->countOfScreens())) return {};
        return makeIndex(row, prototype->screenList()[static_cast<size_t>(row)]);
    }
    // While announceInsertion is inside beginInsertRows, the announced parent answers with its
    // children as they were before the insertion.
    if (parentLayer.get() == announced_.parent)
        return static_cast<size_t>(row) < announced_.before.size() ? makeIndex(row, announced_.before[row])
                                                                   : QModelIndex();
    if (parentLayer->isComponentInstance()) return {};
    size_t count = parentLayer->countOfSublayers();
    if (static_cast<size_t>(row) >= count) return {};
    // Rows count from the front: with 3 sublayers, row 0 maps to objectInSublayersAtIndex(2) and
    // row 2 to index 0.
    return makeIndex(row, parentLayer->objectInSublayersAtIndex(count - 1 - row));
}

// Built from the top down through recursion: every ancestor must have an index too. A layer under
// a component instance, or one no longer reachable from the screens, therefore gets an invalid
// index.
QModelIndex FMLayerListModel::indexOf(const FMLayerPtr& layer) const {
    if (!layer) return {};
    FMLayerPtr parent = layer->superPicture();
    if (parent && !indexOf(parent).isValid()) return {};
    const int row = rowOf(layer, parent);
    return row < 0 ? QModelIndex() : makeIndex(row, layer);
}

int FMLayerListModel::rowOf(const FMLayerPtr& layer, const FMLayerPtr& parent) const {
    if (!parent) {
        FMPrototypePtr prototype = controller_->editor() ? controller_->editor()->prototype() : nullptr;
        if (!prototype) return -1;
        const auto& screens = prototype->screenList();
        auto it = std::find(screens.begin(), screens.end(), layer);
        return it == screens.end() ? -1 : static_cast<int>(it - screens.begin());
    }
    if (parent->isComponentInstance()) return -1;
    if (parent.get() == announced_.parent) {
        const auto& before = announced_.before;
        const auto found = std::find(before.begin(), before.end(), layer);
        return found == before.end() ? -1 : static_cast<int>(found - before.begin());
    }
    int64_t at = parent->orderOfPicture(layer);
    if (at == kFMNotFound) return -1;
    // Turns an order among sublayers into a row from the front: with 4 sublayers, order 0 is row 3
    // and order 3 is row 0.
    return static_cast<int>(parent->countOfSublayers() - 1 - at);
}

QModelIndex FMLayerListModel::parent(const QModelIndex& child) const {
    FMLayerPtr layer = layerAt(child);
    if (!layer) return {};
    return indexOf(layer->superPicture());
}

int FMLayerListModel::rowCount(const QModelIndex& parent) const {
    // Only column 0 has children.
    if (parent.column() > 0) return 0;
    if (!parent.isValid()) {
        FMPrototypePtr prototype = controller_->editor() ? controller_->editor()->prototype() : nullptr;
        return prototype ? static_cast<int>(prototype->countOfScreens()) : 0;
    }
    FMLayerPtr layer = layerAt(parent);
    // During an announcement the count stays the old one, matching index and rowOf.
    if (layer && layer.get() == announced_.parent) return static_cast<int>(announced_.before.size());
    if (!layer || layer->isComponentInstance()) return 0;
    return static_cast<int>(layer->countOfSublayers());
}

QVariant FMLayerListModel::data(const QModelIndex& index, int role) const {
    FMLayerPtr layer = layerAt(index);
    if (!layer) return {};
    if (role == Qt::DisplayRole || role == Qt::EditRole) return QString::fromStdString(layer->name().value_or(""));
    return {};
}

// Returns true whenever the editor was asked to rename, whatever the editor did with the name.
bool FMLayerListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    FMLayerPtr layer = layerAt(index);
    if (role != Qt::EditRole || !layer || !controller_->editor()) return false;
    controller_->editor()->renameLayer(layer, value.toString().toStdString(), true);
    return true;
}

// The root takes drops only. Every row can also be selected, edited and dragged.
Qt::ItemFlags FMLayerListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::ItemIsDropEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable | Qt::ItemIsDragEnabled |
           Qt::ItemIsDropEnabled;
}

// Besides the private layer type, URI lists are declared, matching the rendered files that
// mimeDataForDraggedItems attaches.
QStringList FMLayerListModel::mimeTypes() const { return {kLayerMime, "text/uri-list"}; }

// The fallback when an insertion cannot be announced precisely. Each persistent index is moved to
// its layer's current place, or made invalid if the layer left the tree, all inside one layout
// change. Entries for freed layers are then dropped from the map.
void FMLayerListModel::treeChanged() {
    emit layoutAboutToBeChanged();
    QModelIndexList before = persistentIndexList(), after;
    after.reserve(before.size());
    for (const QModelIndex& index : before) after.push_back(indexOf(layerAt(index)));
    changePersistentIndexList(before, after);
    // Forget the layers that no longer have a row.
    for (auto it = handedOut_.begin(); it != handedOut_.end();)
        it = it->second.expired() ? handedOut_.erase(it) : std::next(it);
    emit layoutChanged();
}

// Both maps are cleared inside the reset, so no pointer handed out before it resolves afterwards.
void FMLayerListModel::reset() {
    beginResetModel();
    handedOut_.clear();
    shown_.clear();
    endResetModel();
}

// Snapshots an expanded row's children as the view now shows them. announceInsertion compares the
// live list against this snapshot.
void FMLayerListModel::noteShownChildren(const FMLayerPtr& parent) {
    if (!parent) return;
    std::vector<const FMLayer*>& list = shown_[parent.get()];
    list.clear();
    for (const auto& child : childrenOf(parent.get())) list.push_back(child.get());
}

// Keys are copied first because noteShownChildren and erase change shown_. Each recorded row is
// refreshed if it still has an index and is open, and forgotten otherwise.
void FMLayerListModel::renoteShownChildren(const std::function<bool(const QModelIndex&)>& isOpen) {
    std::vector<const FMLayer*> keys;
    for (const auto& entry : shown_) keys.push_back(entry.first);
    for (const FMLayer* key : keys) {
        auto it = handedOut_.find(key);
        FMLayerPtr layer = it == handedOut_.end() ? nullptr : it->second.lock();
        QModelIndex index = indexOf(layer);
        if (layer && index.isValid() && isOpen(index))
            noteShownChildren(layer);
        else
            shown_.erase(key);
    }
}

// Succeeds only for one contiguous block added under an expanded parent. For example, old [A,B,C]
// and now [A,X,Y,B,C] give first = 1 and added = 2. B and C match at rows 3 and 4, so rows 1 to 2
// are announced. Anything else returns false and the caller relayouts everything.
bool FMLayerListModel::announceInsertion(const FMLayerPtr& parent) {
    // Only parents with a recorded snapshot, the expanded ones, qualify. A null parent (the screen
    // list) or a collapsed one falls back.
    auto it = parent ? shown_.find(parent.get()) : shown_.end();
    if (it == shown_.end()) return false;
    QModelIndex parentIndex = indexOf(parent);
    if (!parentIndex.isValid()) return false;
    const std::vector<const FMLayer*>& old = it->second;
    FMLayerList now = childrenOf(parent.get());
    // Equal or fewer children means a removal or a reorder, which this path does not announce.
    if (now.size() <= old.size()) return false;
    size_t first = 0;
    while (first < old.size() && old[first] == now[first].get()) ++first;
    size_t added = now.size() - old.size();
    for (size_t j = first; j < old.size(); ++j)
        if (old[j] != now[j + added].get()) return false;
    // Nothing else the view shows may have changed meanwhile (a batch changes several rows' children): whoever
    // hears of this insertion would take those rows as they are now, before their own announcement.
    for (const auto& [shown, children] : shown_) {
        if (shown == parent.get()) continue;
        auto found = handedOut_.find(shown);
        const FMLayerPtr layer = found == handedOut_.end() ? nullptr : found->second.lock();
        if (!layer) return false;
        const FMLayerList live = childrenOf(layer.get());
        if (live.size() != children.size()) return false;
        for (size_t j = 0; j < live.size(); ++j)
            if (live[j].get() != children[j]) return false;
    }
    // Every index kept under the row must still name the layer the view has at its row: one taken since the
    // layers went in (at its new row) would be moved on by the announcement, past the end.
    for (const QModelIndex& kept : persistentIndexList()) {
        if (kept.parent() != parentIndex) continue;
        const auto row = static_cast<size_t>(kept.row());
        if (row >= old.size() || old[row] != kept.internalPointer()) return false;
    }
    // The model already holds the new rows, but whoever hears of the insertion before it is done sees the rows
    // as they were (Qt's order): the row's children as the view knew them are answered until then.
    announced_.parent = parent.get();
    // The pre-insertion list is rebuilt from now by leaving out the added block. By the checks
    // above it equals the snapshot element by element.
    announced_.before.assign(now.begin(), now.begin() + static_cast<std::ptrdiff_t>(first));
    announced_.before.insert(announced_.before.end(), now.begin() + static_cast<std::ptrdiff_t>(first + added),
                             now.end());
    beginInsertRows(parentIndex, static_cast<int>(first), static_cast<int>(first + added - 1));
    // announced_ is cleared only after beginInsertRows, so listeners during it see the old rows.
    // The snapshot is updated before endInsertRows, after which the view asks for the new rows.
    announced_ = {};
    noteShownChildren(parent);
    endInsertRows();
    return true;
}

// ---- The view -----------------------------------------------------------------------------------------------------

FMLayerOutlineView::FMLayerOutlineView(FMLayerListController* controller) : controller_(controller) {
    // Edit triggers are off, so a rename starts only through the controller. Hover and mouse
    // tracking let the eye button follow the pointer.
    header()->hide();
    setFocusPolicy(Qt::ClickFocus);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setDragEnabled(true);
    setAcceptDrops(true);
    setDropIndicatorShown(false);
    setDragDropMode(QAbstractItemView::DragDrop);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setMouseTracking(true);
    setUniformRowHeights(true);
    setAttribute(Qt::WA_Hover);
}

void FMLayerOutlineView::focusInEvent(QFocusEvent* event) {
    // The list takes clicks without taking the keyboard focus (a name being edited has it).
    QTreeView::focusInEvent(event);
    if (!controller_->isRenaming()) clearFocus();
}

// Splits a row into quarters. The top quarter drops before the row in its parent. The bottom
// quarter drops after it, or as first child when the row is expanded and has rows. The middle
// targets the layer itself with index -1. In a 24-high row the quarter is 6, so the top 6 px drop
// before.
std::pair<FMLayerPtr, int64_t> FMLayerOutlineView::proposedDrop(QPoint point) const {
    QModelIndex index = indexAt(point);
    FMLayerListModel* model = controller_->model();
    if (!index.isValid()) return {nullptr, -1};
    QRect rect = visualRect(index);
    FMLayerPtr layer = model->layerAt(index);
    FMLayerPtr parent = model->layerAt(index.parent());
    // max(1, …) keeps the before and after zones for rows shorter than 4 px.
    int quarter = std::max(1, rect.height() / 4);
    if (point.y() < rect.top() + quarter) return {parent, index.row()};
    if (point.y() >= rect.bottom() - quarter) {
        if (isExpanded(index) && model->rowCount(index) > 0) return {layer, 0};
        return {parent, index.row() + 1};
    }
    return {layer, -1};
}

// The drag follows the row that was pressed, not the current index. If that row is selected the
// whole selection drags, otherwise only it. Dragging a screen collapses every row first.
void FMLayerOutlineView::startDrag(Qt::DropActions) {
    FMLayerListModel* model = controller_->model();
    FMLayerPtr under = model->layerAt(indexAt(pressPoint_));
    if (!under) return;
    FMLayerList rows;
    for (const QModelIndex& index : selectionModel()->selectedRows())
        if (auto layer = model->layerAt(index)) rows.push_back(layer);
    if (std::find(rows.begin(), rows.end(), under) == rows.end()) rows = {under};
    if (isScreen(*under)) collapseAll();
    controller_->beginDrag(rows, under);
    if (controller_->draggedItems().empty()) return;
    auto* drag = new QDrag(this);
    drag->setMimeData(controller_->mimeDataForDraggedItems());
    // exec blocks until the drag ends. endDrag and clearing the target then run whatever the
    // outcome.
    drag->exec(Qt::CopyAction | Qt::MoveAction, Qt::MoveAction);
    controller_->endDrag();
    controller_->setCurrentDropTarget(std::nullopt);
}

// Only drags carrying the layer type are entered; other drags are ignored here.
void FMLayerOutlineView::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasFormat(kLayerMime))
        event->acceptProposedAction();
    else
        event->ignore();
}

// Each move recomputes and stores the target, which paint outlines and dropEvent reuses. The
// option key turns a move into a copy.
void FMLayerOutlineView::dragMoveEvent(QDragMoveEvent* event) {
    auto [target, index] = proposedDrop(event->position().toPoint());
    bool option = modifierFlagsFromQt(event->modifiers()) & ModifierFlagOption;
    auto drop = controller_->validateDrop(target, index, option, event->mimeData()->hasFormat(kLayerMime));
    controller_->setCurrentDropTarget(drop);
    if (!drop) {
        event->ignore();
        return;
    }
    event->setDropAction(drop->operation);
    event->accept();
}

void FMLayerOutlineView::dragLeaveEvent(QDragLeaveEvent* event) {
    controller_->setCurrentDropTarget(std::nullopt);
    QTreeView::dragLeaveEvent(event);
}

// The drop reuses the last target dragMoveEvent stored rather than recomputing one from the drop
// point.
void FMLayerOutlineView::dropEvent(QDropEvent* event) {
    auto drop = controller_->currentDropTarget() ? std::optional(*controller_->currentDropTarget()) : std::nullopt;
    controller_->setCurrentDropTarget(std::nullopt);
    if (!drop) {
        event->ignore();
        return;
    }
    bool option = modifierFlagsFromQt(event->modifiers()) & ModifierFlagOption;
    if (controller_->acceptDrop(drop->target, drop->index, option)) {
        // The model was changed here already: nothing for the source to remove.
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

// Buttons are hit-tested with the eye counted as shown, as it is under the pointer. A hit on a
// button is consumed and never reaches selection or dragging.
void FMLayerOutlineView::mousePressEvent(QMouseEvent* event) {
    pressPoint_ = event->position().toPoint();
    QModelIndex index = indexAt(pressPoint_);
    if (FMLayerPtr layer = controller_->model()->layerAt(index)) {
        auto* delegate = static_cast<LayerCellDelegate*>(itemDelegate());
        CellLayout l = layoutCell(*layer, visualRect(index), delegate->eyeShown(*layer, true));
        if (l.eye.contains(pressPoint_)) {
            controller_->visibilityClicked(layer);
            return;
        }
        if (l.lock.contains(pressPoint_)) {
            controller_->lockClicked(layer);
            return;
        }
        if (l.note.contains(pressPoint_)) {
            controller_->flattenInfoClicked(layer);
            return;
        }
    }
    QTreeView::mousePressEvent(event);
}

// The row under the pointer becomes the editor's hovered layer. Moving from a row to empty space
// clears the hover only while the editor still hovers the layer this list set, so a hover set
// elsewhere is left alone. pointerInside lets hoveredLayerChanged tell the two cases apart.
void FMLayerOutlineView::mouseMoveEvent(QMouseEvent* event) {
    controller_->pointerInside = true;
    FMLayerPtr layer = controller_->model()->layerAt(indexAt(event->position().toPoint()));
    if (layer != controller_->layerUnderPointer) {
        FMLayerPtr previous = controller_->layerUnderPointer;
        controller_->layerUnderPointer = layer;
        if (auto editor = controller_->editor()) {
            if (layer)
                editor->setHoveredLayer(layer);
            else if (previous && editor->hoveredLayer() == previous)
                editor->setHoveredLayer(nullptr);
        }
    }
    QTreeView::mouseMoveEvent(event);
}

void FMLayerOutlineView::leaveEvent(QEvent* event) {
    controller_->pointerInside = false;
    FMLayerPtr previous = std::exchange(controller_->layerUnderPointer, nullptr);
    if (auto editor = controller_->editor(); editor && previous && editor->hoveredLayer() == previous)
        editor->setHoveredLayer(nullptr);
    QTreeView::leaveEvent(event);
}

// The base class is skipped, so a double click renames and never expands or collapses the row.
void FMLayerOutlineView::mouseDoubleClickEvent(QMouseEvent* event) {
    QModelIndex index = indexAt(event->position().toPoint());
    if (FMLayerPtr layer = controller_->model()->layerAt(index)) controller_->renameItem(layer);
}

// ---- The controller -----------------------------------------------------------------------------------------------

FMLayerListController::FMLayerListController(QWidget* parent) : QObject(parent) {
    // The model is a Qt child of the controller, while the view is reparented into the given
    // widget.
    model_ = new FMLayerListModel(this);
    view_ = new FMLayerOutlineView(this);
    view_->setParent(parent);
    view_->setModel(model_);
    view_->setItemDelegate(new LayerCellDelegate(this));
    connect(view_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { viewSelectionChanged(); });
    // Resyncing the row selection after list changes waits 10 ms and restarts on each change, so a
    // burst of notifications resyncs once.
    rowSelectionTimer_.setSingleShot(true);
    rowSelectionTimer_.setInterval(10);
    connect(&rowSelectionTimer_, &QTimer::timeout, this, [this] { updateRowSelection(); });
    // Expanding or collapsing a row records or forgets its children snapshot, which
    // announceInsertion relies on.
    connect(view_, &QTreeView::expanded, this,
            [this](const QModelIndex& index) { model_->noteShownChildren(model_->layerAt(index)); });
    connect(view_, &QTreeView::collapsed, this,
            [this](const QModelIndex& index) { model_->forgetShownChildren(model_->layerAt(index)); });
    listChangedToken_ = NotificationCenter::defaultCenter().addObserver(FMLayerListChangedNotification, nullptr,
                                                                        [this](const Notification& n) {
                                                                            layerListChanged(n.objectAs<FMLayer>());
                                                                        });
    screenAffectedToken_ = NotificationCenter::defaultCenter().addObserver(
        ScreenAffectedNotification, nullptr, [this](const Notification& n) {
            // Names, flags and looks of the screen's layers may have changed: their icons are made again.
            auto screen = n.objectAs<FMLayer>();
            // Drops the icons of freed layers and of layers on the affected screen; a notification
            // with no screen drops every icon. The icons are made again on the next paint.
            for (auto it = icons_.begin(); it != icons_.end();) {
                FMLayerPtr layer = it->second.layer.lock();
                bool drop = !layer || !screen || layer->screen() == screen;
                it = drop ? icons_.erase(it) : std::next(it);
            }
            view_->viewport()->update();
        });
    // A lock shows or hides the row's lock mark (and moves its eye): the row is drawn again.
    lockChangedToken_ = NotificationCenter::defaultCenter().addObserver(
        LayerLockChangedNotification, nullptr, [this](const Notification& n) {
            const QModelIndex index = model_->indexOf(n.objectAs<FMLayer>());
            if (index.isValid()) view_->update(index);
        });
    // An application-wide filter sees the rename editor's Tab, Return and Escape keys before the
    // editor does.
    qApp->installEventFilter(this);
}

// Observers and the event filter go first, so no callback reaches a controller being destroyed.
// The last drag's temporary folder is deleted.
FMLayerListController::~FMLayerListController() {
    qApp->removeEventFilter(this);
    NotificationCenter::defaultCenter().removeObserver(listChangedToken_);
    NotificationCenter::defaultCenter().removeObserver(screenAffectedToken_);
    NotificationCenter::defaultCenter().removeObserver(lockChangedToken_);
    rowSelectionTimer_.stop();
    editorObservation_.reset();
    if (!dragFolder_.empty()) files::removeItem(dragFolder_);
}

// The old observation is dropped before switching. A new editor reloads the tree and is watched
// for selection, hover and prototype changes, and a prototype change reloads everything.
void FMLayerListController::setEditor(const FMEditControllerPtr& editor) {
    editorObservation_.reset();
    editor_ = editor;
    reloadData();
    if (!editor_) return;
    editorObservation_ = std::make_unique<FMObservationController>(this);
    editorObservation_->observe(editor_, "selection", 0,
                                [this](void*, Observable*, const Value::Dictionary&) { selectionChanged(); });
    editorObservation_->observe(editor_, "hoveredLayer", KVOOptionOld,
                                [this](void*, Observable*, const Value::Dictionary&) { hoveredLayerChanged(); });
    editorObservation_->observe(editor_, "prototype", 0,
                                [this](void*, Observable*, const Value::Dictionary&) { reloadData(); });
}

void FMLayerListController::reloadData() {
    icons_.clear();
    model_->reset();
    selectionChanged();
}

// A rename in progress is committed first, since its row may move. If the change cannot be
// announced as one insertion, the icons are cleared, the layout is redone and the expanded-row
// snapshots are refreshed. Either way the selection resyncs on the timer.
void FMLayerListController::layerListChanged(const FMLayerPtr& parent) {
    if (renaming_) commitRename();
    if (!model_->announceInsertion(parent)) {
        icons_.clear();
        model_->treeChanged();
        model_->renoteShownChildren([this](const QModelIndex& index) { return view_->isExpanded(index); });
    }
    rowSelectionTimer_.start();
}

void FMLayerListController::selectionChanged() {
    if (!editor_) return;
    FMLayerList selection = editor_->selection();
    // A hovered layer that is now selected is set to null and back, so observers of hoveredLayer
    // are notified twice.
    if (FMLayerPtr hovered = editor_->hoveredLayer();
        hovered && std::find(selection.begin(), selection.end(), hovered) != selection.end()) {
        editor_->setHoveredLayer(nullptr);
        editor_->setHoveredLayer(hovered);
    }
    // Each ancestor once, outermost first: a walk up ends at one opened for an earlier layer.
    std::unordered_set<const FMLayer*> opened;
    for (const auto& layer : selection) {
        // For example, with two selected layers in one group, the first walk opens the screen and
        // then the group, and the second walk stops at the group at once.
        FMLayerList ancestors;
        for (FMLayerPtr p = layer->superPicture(); p && !opened.count(p.get()); p = p->superPicture())
            ancestors.push_back(p);
        for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
            opened.insert(it->get());
            QModelIndex index = model_->indexOf(*it);
            if (index.isValid() && !view_->isExpanded(index)) view_->expand(index);
        }
    }
    updateRowSelection();
}

namespace {

// A run of rows next to each other under one parent (null at the top level).
struct RowRun {
    // parent is the parent layer's pointer, as in an index's internalPointer, or null at the top
    // level.
    const void* parent;
    int first, last;
    bool operator==(const RowRun&) const = default;
};

// Sorted by parent and row, runs that overlap or touch made one.
std::vector<RowRun> joinedRuns(std::vector<RowRun> runs) {
    // std::less gives a total order on pointers, which the built-in < does not promise for
    // unrelated objects.
    std::sort(runs.begin(), runs.end(), [](const RowRun& a, const RowRun& b) {
        return a.parent != b.parent ? std::less<const void*>()(a.parent, b.parent) : a.first < b.first;
    });
    std::vector<RowRun> joined;
    for (const RowRun& run : runs) {
        // Runs 2–3 and 4–6 under one parent touch (4 ≤ 3+1) and join into 2–6, while 2–3 and 5–6
        // stay apart.
        if (!joined.empty() && joined.back().parent == run.parent && run.first <= joined.back().last + 1)
            joined.back().last = std::max(joined.back().last, run.last);
        else
            joined.push_back(run);
    }
    return joined;
}

}  // namespace

// Builds the wanted rows from the editor's selection and compares them with the view's rows as
// joined runs. The view is reselected only when they differ, so an unchanged selection emits no
// selection signals.
void FMLayerListController::updateRowSelection() {
    if (!editor_) return;
    FMLayerList selection = editor_->selection();
    // The rows of the selected layers by parent, each parent's row looked up once.
    struct Rows {
        QModelIndex parentIndex;
        bool listed;
        std::vector<int> rows;
    };
    std::unordered_map<const FMLayer*, size_t> groupOf;
    std::vector<std::pair<const FMLayer*, Rows>> groups;
    for (const auto& layer : selection) {
        if (!layer) continue;
        const FMLayerPtr parent = layer->superPicture();
        // Each parent's index is looked up once. If a non-null parent has no index, its whole
        // group is unlisted and its layers are skipped.
        auto [found, fresh] = groupOf.try_emplace(parent.get(), groups.size());
        if (fresh) {
            const QModelIndex parentIndex = model_->indexOf(parent);
            groups.push_back({parent.get(), {parentIndex, !parent || parentIndex.isValid(), {}}});
        }
        Rows& group = groups[found->second].second;
        if (!group.listed) continue;
        const int row = model_->rowOf(layer, parent);
        if (row >= 0) group.rows.push_back(row);
    }
    // Rows next to each other under one parent make one range (siblings selected together make one).
    std::vector<RowRun> wantedRuns;
    for (auto& [parent, group] : groups) {
        std::sort(group.rows.begin(), group.rows.end());
        // Sorted rows join while each is at most one past the previous, and duplicates stay in a
        // run: rows 1, 2, 2, 3, 5 give runs 1–3 and 5–5.
        for (size_t first = 0; first < group.rows.size();) {
            size_t last = first;
            while (last + 1 < group.rows.size() && group.rows[last + 1] <= group.rows[last] + 1) ++last;
            wantedRuns.push_back({parent, group.rows[first], group.rows[last]});
            first = last + 1;
        }
    }
    // What the view selects, compared by runs of rows (a selection of every layer is a few runs, not a row each).
    std::vector<RowRun> shownRuns;
    // The parent's internalPointer is the parent layer, or null for an invalid top-level parent,
    // so shown and wanted runs share one key.
    for (const QItemSelectionRange& range : view_->selectionModel()->selection())
        if (range.isValid()) shownRuns.push_back({range.parent().internalPointer(), range.top(), range.bottom()});
    wantedRuns = joinedRuns(std::move(wantedRuns));
    if (joinedRuns(std::move(shownRuns)) != wantedRuns) {
        QItemSelection wanted;
        for (const RowRun& run : wantedRuns) {
            // groupOf holds every run's parent, since each wanted run came from a group.
            const QModelIndex parentIndex = groups[groupOf[static_cast<const FMLayer*>(run.parent)]].second.parentIndex;
            wanted.append(
                QItemSelectionRange(model_->index(run.first, 0, parentIndex), model_->index(run.last, 0, parentIndex)));
        }
        // syncingView_ keeps viewSelectionChanged from sending this selection back to the editor.
        syncingView_ = true;
        view_->selectionModel()->select(wanted, QItemSelectionModel::ClearAndSelect);
        syncingView_ = false;
    }
    // Scrolls to the last selected layer only when the change came from the editor, not from a
    // click in the list.
    if (!selection.empty() && !settingSelection_) {
        QModelIndex last = model_->indexOf(selection.back());
        if (last.isValid()) view_->scrollTo(last);
    }
}

// Sends the rows selected in the list to the editor, notifies the delegate, then reselects the
// rows from what the editor accepted, without scrolling.
void FMLayerListController::viewSelectionChanged() {
    if (syncingView_ || !editor_) return;
    FMLayerList layers;
    for (const QModelIndex& index : view_->selectionModel()->selectedRows())
        if (auto layer = model_->layerAt(index)) layers.push_back(layer);
    settingSelection_ = true;
    editor_->setSelection(layers);
    settingSelection_ = false;
    if (delegate_) delegate_->layerListChangedSelection();
    // The list shows exactly what the edit controller accepted.
    settingSelection_ = true;
    updateRowSelection();
    settingSelection_ = false;
}

// highlightedRow_ counts visible rows from the top, because indexBelow walks only through expanded
// rows, so row 3 is the fourth row on screen.
FMLayerPtr FMLayerListController::highlightedLayer() const {
    if (highlightedRow_ < 0) return nullptr;
    int64_t row = 0;
    for (QModelIndex index = model_->index(0, 0); index.isValid(); index = view_->indexBelow(index), ++row)
        if (row == highlightedRow_) return model_->layerAt(index);
    return nullptr;
}

void FMLayerListController::setHighlightedRow(int64_t row) {
    highlightedRow_ = row;
    view_->viewport()->update();
}

void FMLayerListController::hoveredLayerChanged() {
    FMLayerPtr hovered = editor_ ? editor_->hoveredLayer() : nullptr;
    FMLayerList selection = editor_ ? editor_->selection() : FMLayerList{};
    bool selected = hovered && std::find(selection.begin(), selection.end(), hovered) != selection.end();
    // A row is highlighted only for a hover set while the pointer is outside the list, on an
    // unselected layer whose row is visible. Otherwise the highlight is cleared.
    if (!pointerInside && hovered && !selected) {
        int64_t row = 0;
        for (QModelIndex index = model_->index(0, 0); index.isValid(); index = view_->indexBelow(index), ++row) {
            if (model_->layerAt(index) == hovered) {
                setHighlightedRow(row);
                return;
            }
        }
    }
    setHighlightedRow(-1);
}

// ---- Renaming -----------------------------------------------------------------------------------------------------

void FMLayerListController::renameItem(const FMLayerPtr& layer) {
    // Looks for the layer's row among the visible rows. If it is not there, every ancestor is
    // expanded and the lookup runs again.
    QModelIndex index = model_->indexOf(layer);
    if (!index.isValid()) return;
    int row = 0;
    for (QModelIndex i = model_->index(0, 0); i.isValid(); i = view_->indexBelow(i), ++row)
        if (i == index) return renameRow(row);
    // Not visible: open its ancestors first.
    for (QModelIndex p = index.parent(); p.isValid(); p = p.parent()) view_->expand(p);
    renameItem(layer);
}

// row counts visible rows, as in highlightedLayer. A rename in progress is committed first.
// renaming_ is set before the view takes focus, so focusInEvent keeps it.
void FMLayerListController::renameRow(int row) {
    if (row < 0) return;
    QModelIndex index = model_->index(0, 0);
    for (int r = 0; index.isValid() && r < row; ++r) index = view_->indexBelow(index);
    if (!index.isValid()) return;
    view_->scrollTo(index);
    if (renaming_) commitRename();
    renaming_ = true;
    view_->setFocus(Qt::OtherFocusReason);
    view_->setCurrentIndex(index);
    view_->editIndex(index);
    // The editor normally sits at the index. Otherwise a line edit that already holds focus inside
    // the list is focused again.
    if (auto* editor = qobject_cast<QLineEdit*>(view_->indexWidget(index)))
        editor->setFocus(Qt::OtherFocusReason);
    else if (auto* focus = qobject_cast<QLineEdit*>(QApplication::focusWidget()); focus && view_->isAncestorOf(focus))
        focus->setFocus();
}

// Finds the editor: the focused line edit inside the view, or else a visible one in the viewport.
// Emitting commitData makes Qt write its text through setModelData, and closeEditor removes it.
void FMLayerListController::commitRename() {
    auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    if (!editor || !view_->isAncestorOf(editor)) {
        for (auto* line : view_->viewport()->findChildren<QLineEdit*>())
            if (line->isVisible()) editor = line;
    }
    // Rename mode ends even when no editor is found.
    renaming_ = false;
    if (!editor || !view_->isAncestorOf(editor)) return;
    auto* delegate = view_->itemDelegate();
    emit delegate->commitData(editor);
    emit delegate->closeEditor(editor, QAbstractItemDelegate::NoHint);
}

// Handles only key presses during a rename, and focus outside the list ends rename mode. Return,
// Enter and Escape all commit, so Escape keeps the typed name too. Tab and Backtab commit, have
// the editor select the next or previous layer, and rename the first selected layer.
bool FMLayerListController::eventFilter(QObject* watched, QEvent* event) {
    if (!renaming_ || event->type() != QEvent::KeyPress) {
        if (renaming_ && event->type() == QEvent::FocusOut && watched == QApplication::focusWidget()) return false;
        return false;
    }
    QWidget* focus = QApplication::focusWidget();
    if (!focus || !(focus == view_ || view_->isAncestorOf(focus))) {
        renaming_ = false;  // the rename ended elsewhere: the monitor goes away
        return false;
    }
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Tab && key->key() != Qt::Key_Backtab) {
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || key->key() == Qt::Key_Escape) {
            commitRename();
            return true;
        }
        return false;
    }
    bool reverse = key->key() == Qt::Key_Backtab || (key->modifiers() & Qt::ShiftModifier);
    commitRename();
    if (editor_) {
        editor_->selectNextLayerReverse(reverse);
        FMLayerList selection = editor_->selection();
        if (!selection.empty()) renameItem(selection.front());
    }
    return true;
}

// ---- Buttons ------------------------------------------------------------------------------------------------------

void FMLayerListController::visibilityClicked(const FMLayerPtr& layer) {
    // The eye button toggles the layer's hidden flag.
    if (editor_) editor_->setLayerHidden(layer, !layer->hidden());
}

void FMLayerListController::lockClicked(const FMLayerPtr& layer) {
    // The lock button only unlocks; layoutCell shows it only on locked layers.
    if (editor_) editor_->setLayerLocked(layer, false);
}

// The answer arrives later. The layer and view are held weakly, so a freed layer ends the callback
// and a closed view is not redrawn.
void FMLayerListController::flattenInfoClicked(const FMLayerPtr& layer) {
    Alert alert;
    alert.messageText = localized("Why did this import as an image?");
    alert.informativeText = layer->flatten_reason().value_or("") + localized(".") + "\n\n" +
                            localized("You can edit the source layer and run import again to update it here");
    alert.buttons = {localized("Ok"), localized("Clear This Note"), localized("Clear All Notes")};
    std::weak_ptr<FMLayer> weak = layer;
    QPointer<FMLayerOutlineView> view = view_;
    alert.beginSheetModalForWindow(view_->window(), [weak, view](int answer) {
        FMLayerPtr layer = weak.lock();
        if (!layer) return;
        if (answer == AlertSecondButtonReturn) layer->setFlatten_reason(std::nullopt);
        // Clear All Notes walks every layer of every screen in the layer's prototype. Without a
        // prototype, only this layer is cleared.
        if (answer == AlertThirdButtonReturn) {
            FMScreenPtr screen = layer->screen();
            FMPrototypePtr prototype = screen ? screen->prototype() : nullptr;
            if (prototype) {
                auto screens = prototype->screens();
                enumerateLayerTrees(FMLayerList(screens.begin(), screens.end()),
                                    [](const FMLayerPtr& l, int64_t*) { l->setFlatten_reason(std::nullopt); });
            } else {
                layer->setFlatten_reason(std::nullopt);
            }
        }
        if (view) view->viewport()->update();
    });
}

// A cached icon counts only for the same size, while its layer is alive and before a background
// picture has arrived. The liveness check matters because a raw pointer key can be reused by a new
// layer.
QPixmap FMLayerListController::iconForLayer(const FMLayerPtr& layer, QSize size) {
    auto it = icons_.find(layer.get());
    if (it != icons_.end() && it->second.size == size && !it->second.layer.expired() && !it->second.stale)
        return it->second.pixmap;
    // Pictures are drawn from the levels at hand; those missing are made in the background, and the icon is drawn
    // again when they have come (held meanwhile by the icon's entry).
    std::shared_ptr<PictureRequests> held = it != icons_.end() && it->second.layer.lock() == layer ? it->second.pictures
                                                                                                   : nullptr;
    auto pictures = std::make_shared<PictureRequests>(picturesAtHand(), [this, weak = std::weak_ptr<FMLayer>(layer)] {
        const FMLayerPtr shown = weak.lock();
        auto entry = shown ? icons_.find(shown.get()) : icons_.end();
        // Marks the entry stale only while it still belongs to this layer, then repaints, so the
        // next paint draws the icon again.
        if (entry == icons_.end() || entry->second.layer.lock() != shown) return;
        entry->second.stale = true;
        view_->viewport()->update();
    });
    QPixmap icon;
    // Audio, text, component instances, and layers with a clear background, no image and sublayers
    // get a glyph. Every other layer is rendered to a bitmap at the view's device pixel ratio.
    if (layer->image() && layer->image()->type() == FMImageTypeAudio) {
        icon = symbolIcon(QString::fromUtf8("\xE2\x99\xAA"));  // audio
    } else if (layer->text()) {
        icon = symbolIcon("T");
    } else if (layer->isComponentInstance()) {
        icon = symbolIcon(QString::fromUtf8("\xE2\x97\x87"));  // component
    } else if (FMColorAlpha(layer->backgroundColor()) == 0 && !layer->image() && layer->countOfSublayers() > 0) {
        icon = symbolIcon(QString::fromUtf8("\xE2\x96\xA4"));  // folder
    } else {
        double scale = view_->devicePixelRatioF();
        FMLayerImage image = imageWithPointSize(*layer, CGSize{double(size.width()), double(size.height())}, scale,
                                                false, pictures.get());
        if (image.bitmap) {
            QImage bits(image.bitmap->data.data(), image.bitmap->width, image.bitmap->height,
                        static_cast<qsizetype>(image.bitmap->bytesPerRow), QImage::Format_RGBA8888_Premultiplied);
            // copy() detaches the pixels from the layer bitmap's buffer, which the QImage only
            // wrapped.
            icon = QPixmap::fromImage(bits.copy());
            icon.setDevicePixelRatio(scale);
        }
    }
    // Keeps what this drawing lacks coming (or what came for the last one, until this one is drawn again).
    icons_[layer.get()] = {layer, icon, size, pictures->outstanding() > 0 ? pictures : nullptr, false};
    return icon;
}

// ---- Drag and drop ------------------------------------------------------------------------------------------------

void FMLayerListController::setCurrentDropTarget(std::optional<Drop> drop) {
    // Every change repaints the viewport, because paint outlines the target row.
    dropTarget_ = drop;
    view_->viewport()->update();
}

// Keeps only rows of the pressed row's kind (screen or not) whose screen belongs to the same
// prototype, so one drag never mixes screens and layers.
void FMLayerListController::beginDrag(const FMLayerList& rows, const FMLayerPtr& under) {
    draggedItems_.clear();
    if (!under) return;
    bool screens = isScreen(*under);
    FMScreenPtr underScreen = under->screen();
    FMPrototypePtr prototype = underScreen ? underScreen->prototype() : nullptr;
    for (const auto& layer : rows) {
        if (isScreen(*layer) != screens) continue;
        FMScreenPtr screen = layer->screen();
        if ((screen ? screen->prototype() : nullptr) != prototype) continue;
        draggedItems_.push_back(layer);
    }
}

// Each drag replaces the previous temporary folder and renders every dragged layer into it as a
// file. Layers that fail to render are left out of the URL list.
QMimeData* FMLayerListController::mimeDataForDraggedItems() {
    auto* data = new QMimeData();
    data->setData(kLayerMime, QByteArray());
    if (!dragFolder_.empty()) files::removeItem(dragFolder_);
    dragFolder_ = files::createUniqueTemporaryDirectory();
    QList<QUrl> urls;
    for (const auto& layer : draggedItems_) {
        Error error;
        if (auto path = renderToDirectory(*layer, dragFolder_, &error))
            urls.push_back(QUrl::fromLocalFile(QString::fromStdString(*path)));
    }
    if (!urls.empty()) data->setUrls(urls);
    data->setData(kLayerMime, QByteArray());
    return data;
}

// T is the proposed parent and i a row from the front, or -1 for onto T itself. Rejects targets
// that cannot host sublayers, drags not from this view, empty drags and a missing editor; anything
// else becomes a parent and an insertion row.
std::optional<FMLayerListController::Drop> FMLayerListController::validateDrop(const FMLayerPtr& T0, int64_t i,
                                                                               bool option, bool fromThisView) {
    FMLayerPtr T = T0;
    if ((T && !T->canHostSubLayers()) || !fromThisView || draggedItems_.empty() || !editor_) return std::nullopt;
    // A component instance is never a target for a drop onto itself, or for a drop into it while
    // it is expanded.
    if (T && T->isComponentInstance()) {
        QModelIndex index = model_->indexOf(T);
        if (i == -1 || (index.isValid() && view_->isExpanded(index))) return std::nullopt;
    }
    Qt::DropAction operation = option ? Qt::CopyAction : Qt::MoveAction;
    // Dragged screens always land at the top level. A drop onto a screen means after it, so the
    // second screen gives i = 2, and a drop with no index goes at the end.
    if (std::dynamic_pointer_cast<FMScreen>(draggedItems_[0]) && isScreen(*draggedItems_[0])) {
        FMPrototypePtr prototype = editor_->prototype();
        if (T && isScreen(*T)) {
            auto screens = prototype ? prototype->screens() : std::vector<FMScreenPtr>{};
            auto it = std::find(screens.begin(), screens.end(), T);
            if (it != screens.end()) i = (it - screens.begin()) + 1;
        }
        if (i == -1) i = prototype ? static_cast<int64_t>(prototype->countOfScreens()) : 0;
        return Drop{nullptr, i, operation};
    }
    if (T) {
        FMLayerPtr P = T->superPicture();
        QModelIndex index = model_->indexOf(T);
        // Between rows of a collapsed T that has a parent, the drop becomes T's parent at T's
        // place: with 5 sublayers and T at order 1, i = 5 - 1 = 4.
        if (i != -1 && !(index.isValid() && view_->isExpanded(index)) && P) {
            int64_t count = static_cast<int64_t>(P->countOfSublayers());
            return Drop{P, count - P->orderOfPicture(T), operation};
        }
        return Drop{T, i, operation};
    }
    // Empty space takes only drops with no index, and these go into the last screen with i equal
    // to its sublayer count.
    if (i != -1) return std::nullopt;
    FMPrototypePtr prototype = editor_->prototype();
    if (!prototype || prototype->countOfScreens() == 0) return std::nullopt;
    FMScreenPtr last = prototype->screens().back();
    return Drop{last, static_cast<int64_t>(last->countOfSublayers()), operation};
}

// With the option key the dragged layers are copied and the originals stay. A top-level drop keeps
// only screens, and a drop into a layer keeps only non-screens.
bool FMLayerListController::acceptDrop(const FMLayerPtr& T, int64_t i, bool option) {
    if (!editor_) return false;
    FMLayerList items = draggedItems_;
    if (option)
        for (auto& item : items) item = item->copy();
    FMLayerList kept;
    for (const auto& item : items)
        if (T ? !std::dynamic_pointer_cast<FMScreen>(item)
              : static_cast<bool>(std::dynamic_pointer_cast<FMScreen>(item)))
            kept.push_back(item);
    if (kept.empty()) return false;
    if (!option) kept = sortLayers(kept);
    FMPrototypePtr prototype = editor_->prototype();
    if (T) {
        int64_t count = static_cast<int64_t>(T->countOfSublayers());
        // Turns the row from the front into an order among T's sublayers, then takes one off for
        // each dragged layer already in T at or below that order, because moving it out shifts the
        // place. For example, 4 sublayers and i = 1 give 3, and a dragged child at order 2 makes
        // it 2.
        i = count - std::max<int64_t>(i, 0);
        for (const auto& item : kept) {
            int64_t g = T->orderOfPicture(item);
            if (g != kFMNotFound && i >= g) i -= 1;
        }
        i = std::max<int64_t>(i, 0);
        editor_->addLayers(kept, T, i);
    } else {
        if (!prototype) return false;
        auto screens = prototype->screens();
        for (const auto& item : kept) {
            auto it = std::find(screens.begin(), screens.end(), item);
            // The same shift for screens: with [A,B,C], dragging A to i = 3 gives 2, the end once
            // A has left.
            if (it != screens.end() && i >= it - screens.begin()) i -= 1;
        }
        FMScreenList list;
        for (const auto& item : kept) list.push_back(std::static_pointer_cast<FMScreen>(item));
        editor_->addScreens(list, prototype, std::max<int64_t>(i, 0));
    }
    draggedItems_.clear();
    return true;
}

}  // namespace fm
