// The layer list over the editing tests' document: rows, selection both ways, renaming with Tab, the icons,
// drops inside the list and the PNGs a drag out offers.
#include <QApplication>
#include <QLineEdit>
#include <QMimeData>
#include <QTest>
#include <QUrl>

#include "editing/edit_harness.h"
#include "platform/ui/Alert.h"
#include "sidebar/FMLayerListController.h"
#include "sidebar_test_support.h"
#include "support/shell_quote.h"

using namespace fm;
using namespace fm::testing;

namespace {

class LayerListTest : public EditTest {
protected:
    void SetUp() override {
        app();
        EditTest::SetUp();
        window = std::make_unique<QWidget>();
        window->resize(260, 600);
        list = new FMLayerListController(window.get());
        list->layerListView()->setGeometry(0, 0, 260, 600);
        list->setEditor(editor);
        window->show();
        QApplication::setActiveWindow(window.get());
    }
    void TearDown() override {
        window.reset();
        EditTest::TearDown();
    }
    // The names of the layers in the list, top to bottom, of the open rows.
    std::vector<std::string> rows() const {
        std::vector<std::string> names;
        auto* view = list->layerListView();
        for (QModelIndex i = list->model()->index(0, 0); i.isValid(); i = view->indexBelow(i))
            names.push_back(list->model()->layerAt(i)->name().value_or("?"));
        return names;
    }
    static std::vector<std::string> names(const FMLayerList& layers) {
        std::vector<std::string> out;
        for (const auto& l : layers) out.push_back(l->name().value_or("?"));
        return out;
    }
    std::unique_ptr<QWidget> window;
    FMLayerListController* list;
};

}  // namespace

TEST_F(LayerListTest, RowsAreScreensThenLayersFrontFirstAndInstancesAreLeaves) {
    auto* model = list->model();
    EXPECT_EQ(model->rowCount(), 3);
    QModelIndex home = model->indexOf(d.home);
    std::vector<std::string> children;
    for (int r = 0; r < model->rowCount(home); ++r)
        children.push_back(model->layerAt(model->index(r, 0, home))->name().value());
    EXPECT_EQ(children, (std::vector<std::string>{"Button", "Knob", "Slider", "Card", "Header"}));
    EXPECT_EQ(model->rowCount(model->indexOf(d.button)), 0);
    EXPECT_EQ(model->parent(model->indexOf(d.icon)), model->indexOf(d.card));
}

TEST_F(LayerListTest, ChangesOfTheTreeKeepOpenRowsOpen) {
    auto* view = list->layerListView();
    view->expand(list->model()->indexOf(d.home));
    view->expand(list->model()->indexOf(d.card));
    auto fresh = makeLayer("New");
    editor->addLayers({fresh}, d.home, 2);  // an insertion under an open row
    endTurn();
    EXPECT_EQ(rows(), (std::vector<std::string>{"Home", "Button", "Knob", "Slider", "New", "Card", "Icon", "Header",
                                                "Detail", "Settings"}));
    editor->addLayers({d.knob}, d.card, 0);  // a move between open rows
    endTurn();
    EXPECT_EQ(rows(), (std::vector<std::string>{"Home", "Button", "Slider", "New", "Card", "Icon", "Knob", "Header",
                                                "Detail", "Settings"}));
    editor->removeLayers({fresh, d.slider});
    EXPECT_EQ(rows(),
              (std::vector<std::string>{"Home", "Button", "Card", "Icon", "Knob", "Header", "Detail", "Settings"}));
    endTurn();
    undo->undo();
    EXPECT_EQ(rows(), (std::vector<std::string>{"Home", "Button", "Slider", "New", "Card", "Icon", "Knob", "Header",
                                                "Detail", "Settings"}));
    // Rows of layers that left stay away, and the model answers nothing for them.
    EXPECT_FALSE(list->model()->indexOf(makeLayer("Stray")).isValid());
}

TEST_F(LayerListTest, SelectionGoesBothWays) {
    editor->setSelection({d.icon});
    EXPECT_TRUE(list->layerListView()->isExpanded(list->model()->indexOf(d.card)));
    auto selected = list->layerListView()->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(list->model()->layerAt(selected[0]), d.icon);

    struct Delegate : LayerListDelegate {
        int count = 0;
        void layerListChangedSelection() override { ++count; }
    } delegate;
    list->setDelegate(&delegate);
    list->layerListView()->selectionModel()->select(list->model()->indexOf(d.knob),
                                                    QItemSelectionModel::ClearAndSelect);
    EXPECT_EQ(editor->selection(), FMLayerList{d.knob});
    EXPECT_EQ(delegate.count, 1);
    // The list shows what the edit controller accepted: a layer with its ancestor keeps only the layer.
    QItemSelection both;
    both.select(list->model()->indexOf(d.card), list->model()->indexOf(d.card));
    both.select(list->model()->indexOf(d.icon), list->model()->indexOf(d.icon));
    list->layerListView()->selectionModel()->select(both, QItemSelectionModel::ClearAndSelect);
    EXPECT_EQ(editor->selection(), FMLayerList{d.icon});
    EXPECT_EQ(list->layerListView()->selectionModel()->selectedRows().size(), 1);
    list->setDelegate(nullptr);

    // Hover from elsewhere (the canvas) highlights an unselected row.
    list->pointerInside = false;
    editor->setHoveredLayer(d.badge);
    EXPECT_EQ(list->highlightedLayer(), nullptr);  // Header is closed: Badge has no row
    editor->setHoveredLayer(d.slider);
    EXPECT_EQ(list->highlightedLayer(), d.slider);
    editor->setHoveredLayer(d.icon);  // selected
    EXPECT_EQ(list->highlightedRow(), -1);
}

// Whatever the selection, the view selects exactly the rows of its layers (those listed: not what lies in a component
// instance), also when the next selection has as many rows, or runs of rows, as the one before.
TEST_F(LayerListTest, TheViewSelectsExactlyTheRowsOfTheSelection) {
    const std::vector<FMLayerList> selections = {
        {d.knob, d.slider},    // one run under Home
        {d.slider, d.card},    // as many rows, one run, others
        {d.button, d.slider},  // two runs
        {d.back, d.row},       // two parents
        {d.home, d.detail},    // screens
        {d.settings, d.home},  // as many screens, others
        {d.dot, d.knob},       // Dot lies in a component: no row
        {d.knob, d.slider, d.card, d.header, d.button},
        {},
    };
    auto* view = list->layerListView();
    for (const FMLayerList& selection : selections) {
        editor->setSelection(selection);
        std::vector<std::string> expected, shown;
        for (const auto& layer : selection)
            if (list->model()->indexOf(layer).isValid()) expected.push_back(layer->name().value_or("?"));
        for (const QModelIndex& index : view->selectionModel()->selectedRows())
            shown.push_back(list->model()->layerAt(index)->name().value_or("?"));
        std::sort(expected.begin(), expected.end());
        std::sort(shown.begin(), shown.end());
        EXPECT_EQ(shown, expected) << "selecting " << ::testing::PrintToString(names(selection));
    }
}

TEST_F(LayerListTest, TabRenamesAndMovesToTheNextSibling) {
    editor->setSelection({d.knob});
    list->renameItem(d.knob);
    auto editorOf = [&] { return qobject_cast<QLineEdit*>(QApplication::focusWidget()); };
    QLineEdit* field = editorOf();
    ASSERT_TRUE(field);
    EXPECT_EQ(field->selectedText(), "Knob");
    QTest::keyClicks(field, "Handle");
    QTest::keyClick(field, Qt::Key_Tab);
    EXPECT_EQ(d.knob->name(), "Handle");
    // Tab goes one row down the list: to the sibling behind, Slider.
    EXPECT_EQ(editor->selection(), FMLayerList{d.slider});
    field = editorOf();
    ASSERT_TRUE(field);
    EXPECT_EQ(field->text(), "Slider");
    QTest::keyClicks(field, "Track");
    QTest::keyClick(field, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(d.slider->name(), "Track");
    EXPECT_EQ(editor->selection(), FMLayerList{d.knob});
    field = editorOf();
    ASSERT_TRUE(field);
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_FALSE(list->isRenaming());
    // A change of the tree while a name is edited ends the edit (committing it) before the list reloads.
    list->renameItem(d.card);
    field = editorOf();
    ASSERT_TRUE(field);
    field->setText("Tile");
    editor->removeLayers({d.slider});
    EXPECT_EQ(d.card->name(), "Tile");
    EXPECT_FALSE(list->isRenaming());
}

TEST_F(LayerListTest, IconsByKindOfLayer) {
    QSize size(18, 18);
    QImage text = list->iconForLayer(d.title, size).toImage();
    QImage instance = list->iconForLayer(d.button, size).toImage();
    QImage folder = list->iconForLayer(d.header, size).toImage();
    d.knob->setBackgroundColor(makeFMColor(255, 0, 0, 255));
    QImage thumbnail = list->iconForLayer(d.knob, size).toImage();
    EXPECT_FALSE(text.isNull());
    EXPECT_NE(text, instance);
    EXPECT_NE(instance, folder);
    // The thumbnail is the layer itself: red in the middle.
    ASSERT_FALSE(thumbnail.isNull());
    QColor middle = thumbnail.pixelColor(thumbnail.width() / 2, thumbnail.height() / 2);
    EXPECT_EQ(middle, QColor(255, 0, 0));
    // A group with a fill of its own is drawn, not shown as a folder.
    d.header->setBackgroundColor(makeFMColor(0, 0, 255, 255));
    QImage group = list->iconForLayer(d.header, QSize(18, 17)).toImage();
    EXPECT_EQ(group.pixelColor(group.width() / 2, group.height() / 2), QColor(0, 0, 255));
}

TEST_F(LayerListTest, DropCases) {
    auto* view = list->layerListView();
    struct Case {
        const char* what;
        std::function<FMLayerList()> dragged;
        std::function<FMLayerPtr()> target;
        int64_t index;
        bool option, expand;
        bool accepted;
        std::function<FMLayerPtr()> retarget;
        int64_t retargetIndex;
    };
    EditDocument& doc = d;
    std::vector<Case> cases = {
        {"onto an instance", [&] { return FMLayerList{doc.knob}; }, [&] { return doc.button; }, -1, false, false, false,
         nullptr, 0},
        {"onto a text layer", [&] { return FMLayerList{doc.knob}; }, [&] { return doc.title; }, -1, false, false, false,
         nullptr, 0},
        {"a screen onto a screen: after it", [&] { return FMLayerList{doc.settings}; }, [&] { return doc.home; }, -1,
         false, false, true, [] { return FMLayerPtr(); }, 1},
        {"a screen onto the empty top level: at the end", [&] { return FMLayerList{doc.home}; },
         [] { return FMLayerPtr(); }, -1, false, false, true, [] { return FMLayerPtr(); }, 3},
        {"layers between top-level rows", [&] { return FMLayerList{doc.knob}; }, [] { return FMLayerPtr(); }, 1, false,
         false, false, nullptr, 0},
        {"layers below the list: back of the last screen", [&] { return FMLayerList{doc.knob}; },
         [] { return FMLayerPtr(); }, -1, false, false, true, [&] { return FMLayerPtr(doc.settings); }, 0},
        {"between the children of a closed layer: just below it", [&] { return FMLayerList{doc.knob}; },
         [&] { return doc.card; }, 0, false, false, true, [&] { return FMLayerPtr(doc.home); }, 4},
        {"between the children of an open layer", [&] { return FMLayerList{doc.knob}; }, [&] { return doc.card; }, 0,
         false, true, true, [&] { return doc.card; }, 0},
        {"onto a layer", [&] { return FMLayerList{doc.knob}; }, [&] { return doc.panel; }, -1, true, false, true,
         [&] { return doc.panel; }, -1},
    };
    for (const auto& c : cases) {
        view->collapseAll();
        if (c.expand) view->expand(list->model()->indexOf(d.card));
        FMLayerList dragged = c.dragged();
        list->beginDrag(dragged, dragged[0]);
        auto drop = list->validateDrop(c.target(), c.index, c.option, true);
        EXPECT_EQ(drop.has_value(), c.accepted) << c.what;
        if (drop && c.retarget) {
            EXPECT_EQ(drop->target, c.retarget()) << c.what;
            EXPECT_EQ(drop->index, c.retargetIndex) << c.what;
            EXPECT_EQ(drop->operation, c.option ? Qt::CopyAction : Qt::MoveAction) << c.what;
        }
        list->endDrag();
    }
    // Only drags from this list are taken.
    list->beginDrag({d.knob}, d.knob);
    EXPECT_FALSE(list->validateDrop(d.panel, -1, false, false));
    list->endDrag();
}

TEST_F(LayerListTest, DropsMoveAndAltCopies) {
    // A screen dropped onto another goes right after it.
    list->beginDrag({d.settings}, d.settings);
    auto drop = list->validateDrop(d.home, -1, false, true);
    ASSERT_TRUE(drop);
    EXPECT_TRUE(list->acceptDrop(drop->target, drop->index, false));
    auto screens = d.root->screens();
    EXPECT_EQ(names(FMLayerList(screens.begin(), screens.end())),
              (std::vector<std::string>{"Home", "Settings", "Detail"}));
    // Layers dropped below the list go to the back of the last screen.
    list->beginDrag({d.knob, d.slider}, d.knob);
    drop = list->validateDrop(nullptr, -1, false, true);
    ASSERT_TRUE(drop);
    EXPECT_TRUE(list->acceptDrop(drop->target, drop->index, false));
    EXPECT_EQ(names(d.detail->sublayers()), (std::vector<std::string>{"Slider", "Knob", "Back", "Panel"}));
    endTurn();
    undo->undo();
    EXPECT_EQ(d.knob->superPicture(), d.home);
    // With Alt the dragged layers stay and copies go in; the drag takes only the kind under the pointer.
    list->beginDrag({d.knob, d.detail}, d.knob);
    EXPECT_EQ(list->draggedItems(), FMLayerList{d.knob});
    drop = list->validateDrop(d.panel, -1, true, true);
    ASSERT_TRUE(drop);
    EXPECT_EQ(drop->operation, Qt::CopyAction);
    EXPECT_TRUE(list->acceptDrop(drop->target, drop->index, true));
    EXPECT_EQ(d.knob->superPicture(), d.home);
    ASSERT_EQ(d.panel->countOfSublayers(), 2u);
    EXPECT_EQ(d.panel->sublayers().back()->name(), "Knob");  // on top: first in the list
    EXPECT_NE(d.panel->sublayers().back(), d.knob);
    // Dropping between rows: above Card in Home's list puts the layer right in front of Card.
    list->beginDrag({d.back}, d.back);
    drop = list->validateDrop(d.home, 3, false, true);  // list row 3 is Card
    ASSERT_TRUE(drop);
    EXPECT_TRUE(list->acceptDrop(drop->target, drop->index, false));
    auto homeNames = names(d.home->sublayers());
    EXPECT_EQ(homeNames, (std::vector<std::string>{"Header", "Card", "Back", "Slider", "Knob", "Button"}));
}

TEST_F(LayerListTest, DraggedOutPNGsHaveTheLayersSizes) {
    d.knob->setSize({20, 30});
    d.knob->setBackgroundColor(makeFMColor(0, 255, 0, 255));
    d.panel->setBackgroundColor(makeFMColor(0, 0, 255, 255));
    d.panel->setPosition({150, 300});  // on whole points, so that what it paints is exactly its size
    list->beginDrag({d.knob, d.panel}, d.knob);
    std::unique_ptr<QMimeData> data(list->mimeDataForDraggedItems());
    EXPECT_TRUE(data->hasFormat("application/x-fablemark-layer"));
    // Only layers of the kind and prototype of the one under the pointer: Panel is on another screen of the
    // same prototype, so both go.
    ASSERT_EQ(data->urls().size(), 2);
    std::vector<std::string> sizes;
    for (const QUrl& url : data->urls())
        sizes.push_back(
            commandOutput("identify -format '%w %h' " + fm::testing::shellQuoted(url.toLocalFile().toStdString())));
    EXPECT_EQ(sizes, (std::vector<std::string>{"20 30", "300 200"}));
    list->endDrag();
}

TEST_F(LayerListTest, CellButtons) {
    list->visibilityClicked(d.knob);
    EXPECT_TRUE(d.knob->hidden());
    endTurn();
    undo->undo();
    EXPECT_FALSE(d.knob->hidden());
    d.knob->setLocked(true);
    list->lockClicked(d.knob);
    EXPECT_FALSE(d.knob->locked());

    // The import note: "Clear All Notes" clears every layer's note of the prototype, without undo.
    struct Answer : AlertPresenter {
        std::vector<std::string> buttons;
        int runModal(const Alert&) override { return AlertThirdButtonReturn; }
        void beginSheet(const Alert& alert, QWidget*, std::function<void(int)> completion) override {
            buttons = alert.buttons;
            completion(AlertThirdButtonReturn);
        }
    };
    auto answer = std::make_shared<Answer>();
    auto previous = setAlertPresenter(answer);
    d.knob->setFlatten_reason(std::string("Blend mode"));
    d.back->setFlatten_reason(std::string("Mask"));
    list->flattenInfoClicked(d.knob);
    EXPECT_EQ(answer->buttons, (std::vector<std::string>{"Ok", "Clear This Note", "Clear All Notes"}));
    EXPECT_FALSE(d.knob->flatten_reason());
    EXPECT_FALSE(d.back->flatten_reason());
    setAlertPresenter(previous);
}

// Duplicating and pasting as the window does (the copies then selected), with every row open: the list shows the
// copies at once, in the model's order, with the edit controller's selection, and Qt finds nothing wrong with
// what it was told (it says so on its log: "endInsertRows: Invalid index"). Layers of two parents at once, one a
// screen, are the case where a row's insertion went untold, and one told later was applied past the list's end.
TEST_F(LayerListTest, DuplicatingAndPastingShowsTheCopiesAtOnceAndTellsTheViewNothingWrong) {
    static QStringList* warnings = nullptr;
    QStringList seen;
    warnings = &seen;
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& text) { warnings->append(text); });
    auto* view = list->layerListView();
    view->expandAll();
    // The open rows top to bottom as the model has them now.
    std::function<void(const FMLayerPtr&, std::vector<std::string>&)> walk = [&](const FMLayerPtr& layer,
                                                                                 std::vector<std::string>& out) {
        out.push_back(layer->name().value_or("?"));
        if (layer->isComponentInstance() || !view->isExpanded(list->model()->indexOf(layer))) return;
        const FMLayerList children = layer->sublayers();
        for (auto it = children.rbegin(); it != children.rend(); ++it) walk(*it, out);
    };
    auto expectListAsTheModel = [&](const std::string& what) {
        std::vector<std::string> expected;
        for (const auto& screen : d.root->screens()) walk(screen, expected);
        EXPECT_EQ(rows(), expected) << what;
        FMLayerList shown;
        for (const QModelIndex& index : view->selectionModel()->selectedRows())
            shown.push_back(list->model()->layerAt(index));
        FMLayerList selection = editor->selection();
        std::sort(shown.begin(), shown.end());
        std::sort(selection.begin(), selection.end());
        EXPECT_EQ(shown, selection) << what;
    };
    auto paste = [&] {
        FMLayerList copies;
        for (const auto& layer : editor->selection()) copies.push_back(layer->copy());
        int64_t index = 0;
        const FMLayerPtr parent = editor->parentToInsertAsChild(false, &index);
        editor->addNewLayers(copies, parent, index);
        editor->setSelection(copies);
    };
    for (const FMLayerList& selection : {FMLayerList{d.knob}, FMLayerList{d.knob, d.icon}}) {
        editor->setSelection(selection);
        for (int i = 0; i < 2; ++i) {
            editor->setSelection(editor->duplicateLayers(editor->selection()));
            expectListAsTheModel("after a duplicate of " + names(selection).back());
            endTurn();
        }
        paste();
        expectListAsTheModel("after a paste of " + names(selection).back());
        endTurn();
        undo->undo();
        expectListAsTheModel("after an undo");
        QApplication::processEvents();
    }
    qInstallMessageHandler(previous);
    warnings = nullptr;
    EXPECT_TRUE(seen.empty()) << seen.join("\n").toStdString();
}
