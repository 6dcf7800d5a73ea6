#pragma once
// The layer list: the outline of the prototype being edited, screens at the top level and under each its layers
// front first (component instances are leaves). It mirrors the edit controller's selection and hovered layer
// both ways, renames in place (Tab / Shift-Tab move on to the next or previous sibling), shows and toggles each
// layer's visibility and lock, shows a note for layers an import turned into bitmaps, draws a thumbnail or type
// icon for the visible rows, moves and copies (Alt) layers and screens by drag and drop inside the list and
// hands dragged layers to other applications as PNG files (text/uri-list). Every change goes through the edit
// controller. Main thread.
#include <QAbstractItemModel>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QTreeView>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "editing/FMEditController.h"
#include "platform/foundation/FMObservationController.h"
#include "platform/foundation/NotificationCenter.h"

class QMimeData;

namespace fm {

class FMLayerListController;
class PictureRequests;

class LayerListDelegate {
public:
    virtual ~LayerListDelegate() = default;
    // The user changed the selection in the list.
    virtual void layerListChangedSelection() = 0;
};

// The tree of the edit controller's prototype. Items are the layers themselves (the index's internal pointer).
class FMLayerListModel : public QAbstractItemModel {
public:
    explicit FMLayerListModel(FMLayerListController* controller);
    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& = {}) const override { return 1; }
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    Qt::DropActions supportedDropActions() const override { return Qt::CopyAction | Qt::MoveAction; }
    QStringList mimeTypes() const override;

    FMLayerPtr layerAt(const QModelIndex& index) const;
    QModelIndex indexOf(const FMLayerPtr& layer) const;
    // The row of `layer` among the children of `parent` (its parent, null at the top level, whose own row is
    // listed), or -1 when the list does not show it there.
    int rowOf(const FMLayerPtr& layer, const FMLayerPtr& parent) const;
    // The tree changed: every row is looked up again; open rows stay open, rows of layers that left the
    // prototype go away.
    void treeChanged();
    void reset();
    // Open rows: the child lists the view shows are noted, so that layers inserted under an open row can be
    // announced as inserted rows (the common case, and much cheaper for the view than a new layout).
    void noteShownChildren(const FMLayerPtr& parent);
    void forgetShownChildren(const FMLayerPtr& parent) { shown_.erase(parent.get()); }
    // After a new layout: the noted lists of the rows still open are taken again.
    void renoteShownChildren(const std::function<bool(const QModelIndex&)>& isOpen);
    // When the only change the view has not heard of is a run of layers inserted under `parent` (an open row),
    // and every index kept under it still names the layer at its row, announces the inserted rows and answers
    // YES; otherwise changes nothing and answers NO.
    bool announceInsertion(const FMLayerPtr& parent);

private:
    FMLayerList childrenOf(const FMLayer* layer) const;
    QModelIndex makeIndex(int row, const FMLayerPtr& layer) const;
    FMLayerListController* controller_;
    mutable std::unordered_map<const FMLayer*, std::weak_ptr<FMLayer>> handedOut_;
    std::unordered_map<const FMLayer*, std::vector<const FMLayer*>> shown_;
    // While an insertion is being announced: the row's children before it.
    struct {
        const FMLayer* parent = nullptr;
        FMLayerList before;
    } announced_;
};

// The outline view: takes clicks without taking the keyboard focus; drop retargeting in dragMoveEvent.
class FMLayerOutlineView : public QTreeView {
public:
    explicit FMLayerOutlineView(FMLayerListController* controller);
    // The item and child index a drop at the point proposes (before retargeting): T null for the top level,
    // index -1 for a drop onto T.
    std::pair<FMLayerPtr, int64_t> proposedDrop(QPoint viewportPoint) const;
    bool editIndex(const QModelIndex& index) { return edit(index, AllEditTriggers, nullptr); }

protected:
    void startDrag(Qt::DropActions supportedActions) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    FMLayerListController* controller_;
    QPoint pressPoint_;
};

class FMLayerListController : public QObject {
public:
    explicit FMLayerListController(QWidget* parent = nullptr);
    ~FMLayerListController() override;

    void setEditor(const FMEditControllerPtr& editor);
    const FMEditControllerPtr& editor() const { return editor_; }
    FMLayerOutlineView* layerListView() const { return view_; }
    FMLayerListModel* model() const { return model_; }
    void setDelegate(LayerListDelegate* delegate) { delegate_ = delegate; }

    void reloadData();
    // Starts renaming the layer's row (the window's rename command); renameRow takes a visible row.
    void renameItem(const FMLayerPtr& layer);
    void renameRow(int row);
    bool isRenaming() const { return renaming_; }
    // Ends a rename under way as Return does: the typed name is applied.
    void commitRename();

    // Selection and hover.
    void selectionChanged();
    void updateRowSelection();
    int64_t highlightedRow() const { return highlightedRow_; }
    FMLayerPtr highlightedLayer() const;

    // Drag and drop inside the list. validateDrop answers the retargeted drop (T null = top level) and the
    // operation, or none when refused.
    struct Drop {
        FMLayerPtr target;
        int64_t index;
        Qt::DropAction operation;
    };
    void beginDrag(const FMLayerList& rows, const FMLayerPtr& itemUnderPointer);
    const FMLayerList& draggedItems() const { return draggedItems_; }
    void endDrag() { draggedItems_.clear(); }
    std::optional<Drop> validateDrop(const FMLayerPtr& target, int64_t index, bool option, bool fromThisView);
    bool acceptDrop(const FMLayerPtr& target, int64_t index, bool option);
    // Drag out: the PNGs of the dragged layers rendered into a private folder, offered as text/uri-list, with
    // application/x-fablemark-layer (empty) marking the list's own drags.
    QMimeData* mimeDataForDraggedItems();
    Drop* currentDropTarget() { return dropTarget_ ? &*dropTarget_ : nullptr; }
    void setCurrentDropTarget(std::optional<Drop> drop);

    // Cell buttons: the eye (toggles hidden), the lock (unlocks), the note (the import note alert).
    void visibilityClicked(const FMLayerPtr& layer);
    void lockClicked(const FMLayerPtr& layer);
    void flattenInfoClicked(const FMLayerPtr& layer);
    // The icon of a row (a type image or a thumbnail of the layer alone), made when first drawn.
    QPixmap iconForLayer(const FMLayerPtr& layer, QSize size);
    // Whether the pointer is over the list (hover highlight); tests set it.
    bool pointerInside = false;
    FMLayerPtr layerUnderPointer;

    // The view's selection changed by the user.
    void viewSelectionChanged();

private:
    void layerListChanged(const FMLayerPtr& parent);
    void hoveredLayerChanged();
    void setHighlightedRow(int64_t row);
    bool eventFilter(QObject* watched, QEvent* event) override;

    FMEditControllerPtr editor_;
    FMLayerOutlineView* view_;
    FMLayerListModel* model_;
    LayerListDelegate* delegate_ = nullptr;
    std::unique_ptr<FMObservationController> editorObservation_;
    NotificationCenter::Token listChangedToken_ = 0, screenAffectedToken_ = 0, lockChangedToken_ = 0;
    QTimer rowSelectionTimer_;
    int64_t highlightedRow_ = -1;
    FMLayerList draggedItems_;
    std::optional<Drop> dropTarget_;
    bool settingSelection_ = false;  // the list is setting the editor's selection
    bool syncingView_ = false;       // the view's selection is being set from the editor's
    bool renaming_ = false;
    std::string dragFolder_;
    struct Icon {
        std::weak_ptr<FMLayer> layer;
        QPixmap pixmap;
        QSize size;
        std::shared_ptr<PictureRequests> pictures;  // levels of its pictures asked for, held once they come
        bool stale = false;                         // drawn again when shown next (they came)
    };
    std::unordered_map<const FMLayer*, Icon> icons_;
    friend class FMLayerOutlineView;
    friend class LayerCellDelegate;
};

}  // namespace fm
