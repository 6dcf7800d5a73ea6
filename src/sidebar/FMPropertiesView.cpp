/*
 * Builds and drives the inspector sidebar that shows and edits the properties of the layers
 * selected in an editor. Rows of controls are stacked vertically by StackView, and setPictures
 * shows or hides each row and enables or disables its controls according to what the selection
 * contains. Values flow in through observations: setEditor watches the editor's selection, and
 * observeLastLayer watches the last selected layer and refills the fields from every selected
 * layer. Edits flow out through the action handlers, which call the editor once per selected
 * layer. The filling_ flag stays set while setPictures fills the controls, so the handlers that
 * check it do not write those values back.
 */
#include "sidebar/FMPropertiesView.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QEvent>
#include <QLabel>
#include <QMenu>
#include <QPaintEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QStandardItemModel>
#include <QToolButton>

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "editing/LayerEditing.h"
#include "model/PropertyIds.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/text/TextFont.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Helpers.h"

namespace fm {

namespace {

// Marks the "Enter Custom Size..." menu action through its "tag" property; the triggered handler
// compares against it to tell that item from the size presets.
constexpr int kCustomSizeTag = 243846;
// Behaviour pop-up: item index -> behaviour value.
constexpr int64_t kBehaviorForIndex[] = {Behavior::Static, Behavior::Drag, Behavior::Scroll, Behavior::Page};

// Maps a stored behaviour to its pop-up index, the inverse of kBehaviorForIndex. Any value not
// listed falls back to index 0, the Static item.
int indexForBehavior(int64_t behavior) {
    switch (behavior) {
    case Behavior::Drag: return 1;
    case Behavior::Scroll: return 2;
    case Behavior::Page: return 3;
    default: return 0;
    }
}

// A small icon showing the field's key (the application has no image set of its own for them).
QPixmap fieldIcon(const char* key) {
    // The pixmap is 18 by 20 pixels, matching the field height of 20 that makeField uses.
    QPixmap pixmap(18, 20);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    QFont font = p.font();
    font.setPixelSize(10);
    p.setFont(font);
    p.setPen(QColor(128, 128, 128));
    QString text = QString::fromUtf8(key);
    // Keys of one or two characters are drawn whole, so "X" or "W" stays as written, while longer
    // keys keep only their first letter, so "Angle" is drawn as "A" and "Opacity" as "O".
    if (text.size() > 2) text = text.left(1);
    p.drawText(pixmap.rect(), Qt::AlignCenter, text);
    return pixmap;
}

// Makes a flat, borderless, left-aligned button with localized text, used as the clickable row
// titles Fill, Border and Shadow.
QPushButton* labelButton(QWidget* parent, const char* title, QRect frame) {
    auto* button = new QPushButton(QString::fromStdString(localized(title)), parent);
    button->setFlat(true);
    button->setStyleSheet("text-align: left; border: none;");
    QFont font = button->font();
    font.setPixelSize(11);
    button->setFont(font);
    button->setGeometry(frame);
    return button;
}

// Makes a localized checkbox with a 10-pixel font at the given frame.
QCheckBox* checkbox(QWidget* parent, const char* title, QRect frame) {
    auto* box = new QCheckBox(QString::fromStdString(localized(title)), parent);
    QFont font = box->font();
    font.setPixelSize(10);
    box->setFont(font);
    box->setGeometry(frame);
    return box;
}

}  // namespace

// ---- StackView and Row --------------------------------------------------------------------------------------------

StackView::StackView(QWidget* parent) : QWidget(parent) {}

// Takes ownership of the row and watches it, so that a later show or hide of the row relays out
// the whole stack.
void StackView::addRow(QWidget* row) {
    row->setParent(this);
    rows_.push_back(row);
    row->installEventFilter(this);
    row->show();
    layoutRows();
}

// Stacks the visible rows from the top at the view's full width, each keeping its own height, with
// a 1-pixel gap below each row. Hidden rows take no space, so two rows of 27 occupy y 0 and y 28.
void StackView::layoutRows() {
    int y = 0;
    for (const auto& row : rows_) {
        if (!row || row->isHidden()) continue;
        row->setGeometry(0, y, width(), row->height());
        y += row->height() + 1;
    }
}

bool StackView::eventFilter(QObject* watched, QEvent* event) {
    // The event is only observed, never consumed: returning false lets the row handle its show or
    // hide normally.
    if (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent) layoutRows();
    return false;
}

void Row::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    // Rows are painted dark grey in dark appearance and white otherwise. The 1-pixel gaps between
    // rows are left unpainted, so the parent shows through as a separator line.
    double grey = isDark(this) ? 0.24 : 1.0;
    p.fillRect(event->rect(), QColor::fromRgbF(grey, grey, grey));
}

// ---- Size presets -------------------------------------------------------------------------------------------------

const std::vector<SizePreset>& sizePresets() {
    // Entries with an empty name stand for menu separators in buildRows. The last field marks a
    // preset that also gets a Landscape item with width and height swapped.
    static const std::vector<SizePreset> presets = {
        {"iPhone SE (1st Gen)", 320, 568, true},
        {"iPhone SE (2nd Gen)", 375, 667, true},
        {"iPhone Xr", 414, 896, true},
        {"iPhone 12 mini", 360, 780, true},
        {"iPhone 14", 390, 844, true},
        {"iPhone 14 Pro", 393, 852, true},
        {"iPhone 14 Pro Max", 428, 926, true},
        {"", 0, 0, false},
        {"iPad mini", 768, 1024, true},
        {"iPad", 810, 1080, true},
        {"iPad Air", 834, 1194, true},
        {"iPad Pro 11\"", 834, 1194, true},
        {"iPad Pro 12.9\"", 1024, 1366, true},
        {"", 0, 0, false},
        {"Apple Watch 38mm", 272, 340, false},
        {"Apple Watch 40mm", 324, 394, false},
        {"Apple Watch 42mm", 312, 390, false},
        {"Apple Watch 44mm", 368, 448, false},
        {"", 0, 0, false},
        {"Desktop and Web", 1440, 900, false},
        {"", 0, 0, false},
        {"720p TV", 1280, 720, false},
        {"1080p TV", 1920, 1080, false},
        {"4K TV", 3840, 2160, false},
        {"", 0, 0, false},
        {"Dribbble", 400, 300, false},
        {"Twitter", 1024, 512, false},
        {"Instagram", 1080, 1080, false},
    };
    return presets;
}

// ---- Construction -------------------------------------------------------------------------------------------------

FMPropertiesView::FMPropertiesView(QWidget* parent, int width, int height) : QWidget(parent) {
    // Sizes the widget before building its rows, because buildRows lays the rows out from the
    // width and height it is given.
    resize(width, height);
    // The single-shot timer with a 1 ms interval merges a burst of position notifications into a
    // single updatePositionFields call.
    positionTimer_.setSingleShot(true);
    positionTimer_.setInterval(1);
    connect(&positionTimer_, &QTimer::timeout, this, [this] { updatePositionFields(); });
    buildRows(width, height);
    // Starts from the empty-selection state, so every field shows its blank placeholder until an
    // editor supplies a selection.
    setPictures({});
    updateFontFamilyPopup();
}

FMPropertiesView::~FMPropertiesView() {
    // Dropping the editor first removes its observations, so no selection notice can reach the
    // view while it is being torn down.
    setEditor(nullptr);
    positionTimer_.stop();
    observationController_.reset();
}

// Every field created here writes through textFieldChanged on edit. radiusField replaces this
// action with radiusChanged after it is built.
ButtonBG* FMPropertiesView::makeField(QWidget* parent, const char* icon, const char* tooltip, int x, int width) {
    auto* field = new ButtonBG(parent);
    field->setGeometry(x, 2, width, 20);
    field->setTarget(this);
    field->setAction([this](ButtonBG* sender) { textFieldChanged(sender); });
    field->setToolTip(QString::fromStdString(localized(tooltip)));
    field->setImage(fieldIcon(icon));
    return field;
}

QComboBox* FMPropertiesView::makeBehaviorPopup(QWidget* row, const char* title, int x) {
    auto* popup = new QComboBox(row);
    // The pop-up is drawn 4 pixels left of x and the caption below it sits at x, so the caption
    // lines up under the pop-up's text.
    popup->setGeometry(x - 4, 9, 91, 22);
    for (const char* item : {"Static", "Drag", "Scroll", "Page"})
        popup->addItem(QString::fromStdString(localized(item)));
    QFont font = popup->font();
    font.setPixelSize(11);
    popup->setFont(font);
    auto* label = new QLabel(QString::fromStdString(localized(title)), row);
    label->setGeometry(x, 30, 83, 10);
    label->setAlignment(Qt::AlignHCenter);
    QFont small = label->font();
    small.setPixelSize(9);
    label->setFont(small);
    return popup;
}

// C2 is the x of the right-hand column: a field 83 wide placed there ends 10 pixels from the right
// edge. For W = 220, C2 = 127 and the field ends at 210, mirroring the left field at 10..93. The
// stack is 28 pixels shorter than the view.
void FMPropertiesView::buildRows(int W, int height) {
    const int C2 = W - 93;
    stack = new StackView(this);
    stack->setGeometry(0, 0, W, height - 28);
    auto makeRow = [&](int h) {
        auto* row = new Row();
        row->resize(W, h);
        stack->addRow(row);
        return row;
    };

    // Every makeRow row is a painted Row that is added to the stack straight away, so the rows
    // appear in the order they are created here.
    Row* position = makeRow(27);
    xField = makeField(position, "X", "The layer X position", 10, 83);
    yField = makeField(position, "Y", "The layer Y position", C2, 83);

    Row* size = makeRow(27);
    widthField = makeField(size, "W", "The layer width", 10, 83);
    heightField = makeField(size, "H", "The layer height", C2, 83);
    aspectToggle = new QPushButton(size);
    aspectToggle->setCheckable(true);
    aspectToggle->setFlat(true);
    aspectToggle->setGeometry(100, 2, 20, 20);
    aspectToggle->setText(QString::fromUtf8("\xF0\x9F\x94\x93"));  // drawn as a lock in either state
    connect(aspectToggle, &QPushButton::clicked, this, [this] { aspectLockChanged(); });

    // The preset button and the angle and scale fields share this row. setPictures shows either
    // the button or the two fields, depending on whether a screen is selected.
    transformRow = makeRow(27);
    rotateField = makeField(transformRow, "Angle",
                            "Layer's angle, in degrees. Rotation occurs around the center of the layer.", 10, 83);
    rotateField->textField()->formatter().positiveSuffix = rotateField->textField()->formatter().negativeSuffix = "°";
    scaleField = makeField(transformRow, "Scale", "Scale", C2, 83);
    scaleField->scrubber()->setScrubResolution(0.1);
    scaleField->textField()->setIncrement(0.1);
    sizePresetsButton = new QPushButton(QString::fromStdString(localized("Size Presets")), transformRow);
    sizePresetsButton->setGeometry(6, 0, W - 12, 27);
    sizePresetsMenu = new QMenu(sizePresetsButton);
    sizePresetsButton->setMenu(sizePresetsMenu);
    // Holding Option while the menu opens swaps each flippable preset's portrait item for its
    // landscape item. Actions without data read as kind 0 and are left untouched.
    connect(sizePresetsMenu, &QMenu::aboutToShow, this, [this] {
        bool option = modifierPressed(ModifierFlagOption);
        for (QAction* action : sizePresetsMenu->actions()) {
            int kind = action->data().toInt();  // 1 portrait of a flippable preset, 2 its landscape item
            if (kind == 1) action->setVisible(!option);
            if (kind == 2) action->setVisible(option);
        }
    });
    // Only the title and the custom-size tag are passed on; sizePresetChosen reads the width and
    // height back out of the title text.
    connect(sizePresetsMenu, &QMenu::triggered, this, [this](QAction* action) {
        sizePresetChosen(action->text(), action->property("tag").toInt() == kCustomSizeTag);
    });
    // A disabled first item acts as the menu's heading.
    sizePresetsMenu->addAction(QString::fromStdString(localized("Size Presets")))->setEnabled(false);
    sizePresetsMenu->addAction(QString::fromStdString(localized("Enter Custom Size...")))
        ->setProperty("tag", kCustomSizeTag);
    sizePresetsMenu->addSeparator();
    for (const SizePreset& preset : sizePresets()) {
        if (!*preset.name) {
            sizePresetsMenu->addSeparator();
            continue;
        }
        QString name = QString::fromUtf8(preset.name);
        QAction* item = sizePresetsMenu->addAction(
            QString("%1 (%2 x %3)").arg(name).arg(preset.width).arg(preset.height));
        if (preset.landscape) {
            item->setData(1);
            QAction* alternate = sizePresetsMenu->addAction(
                QString("%1 Landscape (%2 x %3)").arg(name).arg(preset.height).arg(preset.width));
            alternate->setData(2);
            alternate->setVisible(false);
        }
    }

    // The fill and border rows have two halves, with a gap between them; their controls lie above them.
    auto makeSplitRow = [&] {
        // The split row is a plain, unpainted container. Its two Row children paint the halves,
        // 0..129 and 130..W, with the gap at x 129 showing through.
        auto* row = new QWidget();
        row->resize(W, 27);
        stack->addRow(row);
        (new Row(row))->setGeometry(0, 0, 129, 27);
        (new Row(row))->setGeometry(130, 0, W - 130, 27);
        return row;
    };
    // Fill: left half with the label, well and asset; right half with the opacity.
    QWidget* fill = makeSplitRow();
    fillLabel = labelButton(fill, "Fill", QRect(10, 3, 30, 20));
    connect(fillLabel, &QPushButton::clicked, this, [this] { fillLabelClicked(); });
    backgroundColorWell = new SSColorWell(fill);
    backgroundColorWell->setGeometry(60, 7, 12, 12);
    backgroundColorWell->setAction([this](SSColorWell*) { backgroundColorChanged(); });
    assetView = new AssetView(fill);
    assetView->setGeometry(80, 4, 45, 19);
    assetView->setPlaybackDelegate(this);
    assetView->setAction([this](AssetView*) { imageChanged(); });
    assetView->setPastedForOthers(
        [this](const FMImagePtr& asset, const FMLayerList& layers) { pastedAssetForLayers(asset, layers); });
    // Opacity is stored as a fraction from 0 to 1 and shown as a percentage. With multiplier 100,
    // a stored 0.5 reads "50%", and the 0.01 step changes it by one percent.
    opacityTextfield = makeField(fill, "Opacity", "Layer's Opacity", 135, 83);
    {
        auto& f = opacityTextfield->textField()->formatter();
        f.positiveSuffix = f.negativeSuffix = "%";
        f.multiplier = 100;
        f.minimum = 0;
        f.maximum = 1;
        opacityTextfield->textField()->setIncrement(0.01);
    }

    borderRow = makeSplitRow();
    borderLabel = labelButton(borderRow, "Border", QRect(10, 3, 45, 20));
    connect(borderLabel, &QPushButton::clicked, this, [this] { borderLabelClicked(); });
    strokeColorWell = new SSColorWell(borderRow);
    strokeColorWell->setGeometry(45 + 15, 7, 12, 12);
    strokeColorWell->setAction([this](SSColorWell*) { strokeColorChanged(); });
    // The thickness field starts at x 77, just right of the colour well at x 60 to 72.
    strokeWidthField = makeField(borderRow, "BorderThickness", "Border Thickness", 45 + 32, 50);
    strokeWidthField->textField()->formatter().minimum = 0;
    radiusField = makeField(borderRow, "Radius", "Corner Radius", 135, 83);
    radiusField->textField()->formatter().minimum = 0;
    // The radius field writes through radiusChanged with a fixed property id, instead of the
    // lookup that textFieldChanged does.
    radiusField->setAction([this](ButtonBG* sender) { radiusChanged(sender); });

    shadowRow = makeRow(27);
    shadowLabel = labelButton(shadowRow, "Shadow", QRect(10, 3, 48, 20));
    connect(shadowLabel, &QPushButton::clicked, this, [this] { shadowLabelClicked(); });
    shadowColor = new SSColorWell(shadowRow);
    shadowColor->setGeometry(60, 7, 12, 12);
    shadowColor->setAction([this](SSColorWell*) { shadowColorChanged(); });
    shadowRadius = makeField(shadowRow, "Blur", "Shadow Blur Radius", 76, 48);
    shadowRadius->textField()->formatter().minimum = 0;
    shadowXField = makeField(shadowRow, "X", "Shadow X Offset", 122, 48);
    shadowYField = makeField(shadowRow, "Y", "Shadow Y Offset", 168, 48);

    // The text panel: font family, size and alignment.
    fontView = makeRow(54);
    fontFamilyPopup = new QComboBox(fontView);
    fontFamilyPopup->setGeometry(10, 3, W - 20, 22);
    connect(fontFamilyPopup, &QComboBox::activated, this, [this] { fontFamilyChanged(); });
    // fontSize is a bare text field, not a ButtonBG, so it is set up here rather than through
    // makeField. The minimum of 1 keeps text sizes positive.
    fontSize = new IncrementingTextField(fontView);
    fontSize->setGeometry(10, 29, 60, 20);
    fontSize->setTarget(this);
    fontSize->setAction([this] { textSizeChanged(); });
    fontSize->formatter().minimum = 1;
    alignmentControl = new QButtonGroup(fontView);
    const char* alignments[] = {"Left", "Center", "Right"};
    for (int i = 0; i < 3; ++i) {
        auto* segment = new QToolButton(fontView);
        segment->setText(QString::fromStdString(localized(alignments[i])));
        segment->setCheckable(true);
        segment->setGeometry(80 + i * 45, 29, 44, 20);
        // Each segment's button id is its alignment index, 0 to 2. The textAlignment observer in
        // setPictures checks the button with the same id.
        alignmentControl->addButton(segment, i);
    }
    connect(alignmentControl, &QButtonGroup::idClicked, this, [this](int id) { alignmentChanged(id); });
    fontView->hide();

    // The component panel: state pop-up and detach button.
    symbolView = makeRow(54);
    symbolStatePopup = new QComboBox(symbolView);
    symbolStatePopup->setGeometry(10, 3, W - 20, 22);
    // A QStandardItemModel lets rebuildSymbolStatePopup add disabled title and separator rows,
    // which plain combo box items do not offer.
    symbolStatePopup->setModel(new QStandardItemModel(symbolStatePopup));
    connect(symbolStatePopup, &QComboBox::activated, this, [this](int index) { changeState(index); });
    detachButton = new QPushButton(QString::fromStdString(localized("Detach")), symbolView);
    detachButton->setGeometry(10, 29, W - 20, 22);
    connect(detachButton, &QPushButton::clicked, this, [this] { detachComponentClicked(); });
    symbolView->hide();

    checkboxRow = makeRow(27);
    maskSublayers = checkbox(checkboxRow, " Clip Sublayers", QRect(9, 6, 160, 15));
    connect(maskSublayers, &QCheckBox::clicked, this, [this] { maskSublayersChanged(); });
    // The Touchable box starts 6 pixels right of the right column.
    blockTouches = checkbox(checkboxRow, " Touchable", QRect(C2 + 6, 6, 130, 15));
    connect(blockTouches, &QCheckBox::clicked, this, [this] { blockTouchesChanged(); });

    behaviorRow = makeRow(38);
    horizontalBehavior = makeBehaviorPopup(behaviorRow, "Horizontal", 10);
    connect(horizontalBehavior, &QComboBox::activated, this, [this] { horizontalBehaviorChanged(); });
    verticalBehavior = makeBehaviorPopup(behaviorRow, "Vertical", C2);
    connect(verticalBehavior, &QComboBox::activated, this, [this] { verticalBehaviorChanged(); });

    Row* home = makeRow(38);
    startArtboardButton = new QPushButton(home);
    startArtboardButton->setGeometry(0, 0, W, 34);
    connect(startArtboardButton, &QPushButton::clicked, this, [this] { setStartArtboard(); });

    // Tab order: X, Y, W, H, Angle, Scale, Opacity, border width, Radius, Blur, shadow X, shadow Y, font size.
    ButtonBG* order[] = {xField,           yField,           widthField,  heightField,  rotateField,  scaleField,
                         opacityTextfield, strokeWidthField, radiusField, shadowRadius, shadowXField, shadowYField};
    // Chains the fields' inner text fields pairwise in array order, then ends the chain at the
    // font size field.
    for (size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i]->textField(), order[i + 1]->textField());
    setTabOrder(shadowYField->textField(), fontSize);
}

// Lists the menu's titles as they appear for the given Option state: portrait items are dropped
// while Option is held, landscape items while it is not. Separators appear as "-", and the heading
// and custom item are included.
QStringList FMPropertiesView::presetTitles(bool optionHeld) const {
    QStringList titles;
    for (QAction* action : sizePresetsMenu->actions()) {
        if (action->isSeparator()) {
            titles << "-";
            continue;
        }
        int kind = action->data().toInt();
        if ((kind == 1 && optionHeld) || (kind == 2 && !optionHeld)) continue;
        titles << action->text();
    }
    return titles;
}

// Refills the pop-up with every font family fontconfig knows, taking only the first family name of
// each face. The std::set removes the families that many faces share and sorts them by name.
void FMPropertiesView::updateFontFamilyPopup() {
    fontFamilyPopup->clear();
    FcPattern* pattern = FcPatternCreate();
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
    FcFontSet* fonts = FcFontList(nullptr, pattern, objects);
    std::set<QString> families;
    if (fonts) {
        for (int i = 0; i < fonts->nfont; ++i) {
            FcChar8* family = nullptr;
            if (FcPatternGetString(fonts->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch && family) {
                QString name = QString::fromUtf8(reinterpret_cast<const char*>(family));
                // Families whose names begin with a dot are left out of the list.
                if (!name.startsWith('.')) families.insert(name);
            }
        }
        // Every fontconfig object made here is destroyed, and fonts only when FcFontList returned
        // one.
        FcFontSetDestroy(fonts);
    }
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    for (const QString& name : families) fontFamilyPopup->addItem(name, name);
}

void FMPropertiesView::showFontFamily(const std::optional<std::string>& family) {
    // A family that is not in the list is shown as the layer stores it, in an item of its own at the top; choosing
    // it again keeps the stored family. It is marked missing only when no face answers for it (the layer is drawn
    // with a substitute): a family fontconfig serves through a metric-compatible alias ("Helvetica") is not. A family
    // the list was made with whose font has gone since (its file removed) is missing too, as the canvas draws it.
    if (fontFamilyPopup->count() > 0 && fontFamilyPopup->itemData(0, kStoredFamilyRole).toBool()) {
        // Clears the stored-family item left by the previous call. The separator that was inserted
        // after it is recognised by its empty text and removed too.
        fontFamilyPopup->removeItem(0);
        if (fontFamilyPopup->count() > 0 && fontFamilyPopup->itemText(0).isEmpty()) fontFamilyPopup->removeItem(0);
    }
    const QString name = QString::fromStdString(family.value_or(""));
    const bool missing = !name.isEmpty() && !TextFont::exists(name.toStdString());
    // A missing family is never matched to a list entry, even if the list holds its name, so it
    // always gets its own greyed "(missing)" item. An empty name inserts no item at all.
    int index = missing ? -1 : fontFamilyPopup->findData(name);
    if (index < 0 && !name.isEmpty()) {
        fontFamilyPopup->insertSeparator(0);
        // The item's data is the raw stored name, not the "(missing)" label, so fontFamilyChanged
        // writes back exactly what the layer had.
        fontFamilyPopup->insertItem(
            0, missing ? QString::fromStdString(format(localized("%@ (missing)"), name.toStdString())) : name, name);
        fontFamilyPopup->setItemData(0, true, kStoredFamilyRole);
        if (missing) fontFamilyPopup->setItemData(0, QColor(Qt::gray), Qt::ForegroundRole);
        index = 0;
    }
    fontFamilyPopup->setCurrentIndex(index);
}

// Finds a control's property id by a linear search of a fixed table. Controls not in the table get
// 0, which the callers treat as no property.
int64_t FMPropertiesView::propertyForTextField(const QWidget* control) const {
    const std::pair<const QWidget*, int64_t> map[] = {
        {xField, 1},        {yField, 2},           {rotateField, 3},   {scaleField, 4}, {widthField, 5},
        {heightField, 6},   {opacityTextfield, 7}, {radiusField, 22},  {fontSize, 23},  {strokeWidthField, 24},
        {shadowXField, 26}, {shadowYField, 27},    {shadowRadius, 28},
    };
    for (const auto& [field, id] : map)
        if (field == control) return id;
    return 0;
}

// ---- Editor and selection -----------------------------------------------------------------------------------------

FMObservationController& FMPropertiesView::kvo() {
    // Created lazily, so setPictures can call unobserveAll before any layer has been observed.
    if (!observationController_) observationController_ = std::make_unique<FMObservationController>(this);
    return *observationController_;
}

void FMPropertiesView::setEditor(const FMEditControllerPtr& editor) {
    // Removes the observations of the previous editor before it is replaced, so its notices stop
    // reaching this view.
    editorObservation_.reset();
    editor_ = editor;
    if (!editor_) return;
    editorObservation_ = std::make_unique<FMObservationController>(this);
    editorObservation_->observe(editor_, "prototype.screens", 0,
                                [this](void*, Observable*, const Value::Dictionary&) { updateHomeButton(); });
    // KVOOptionInitial makes this fire at once, so the view shows the new editor's selection
    // without waiting for it to change.
    editorObservation_->observe(editor_, "selection", KVOOptionInitial,
                                [this](void*, Observable*, const Value::Dictionary&) {
                                    setPictures(editor_ ? editor_->selection() : FMLayerList{});
                                });
}

// A null editor gives an empty list, which puts every control back into its cleared state.
void FMPropertiesView::setPictures(const FMLayerList& S) {
    SSColorWell::cancelPopoverClose();
    // Removes all the observations of the previous selection, so changes to those layers no longer
    // reach the controls.
    if (observationController_) observationController_->unobserveAll();
    filling_ = true;

    // Collects flags across the whole selection. A layer with no superPicture counts as a screen,
    // and one flag set on any layer is enough to hide or disable a control for all.
    bool nonEmpty = !S.empty(), hasScreen = false, hasText = false, hasInstance = false, hasSublayers = false;
    for (const auto& layer : S) {
        hasScreen |= !layer->superPicture();
        hasText |= layer->text().has_value();
        hasInstance |= layer->isComponentInstance();
        hasSublayers |= layer->countOfSublayers() > 0;
    }
    // Only the last selected layer is observed and used for text properties. The fields themselves
    // still reflect every selected layer through configureTextField.
    bool layersOnly = nonEmpty && !hasScreen;
    FMLayerPtr L = nonEmpty ? S.back() : nullptr;

    sizePresetsButton->setHidden(layersOnly);
    // isHidden reports the flag set just above, so the angle and scale fields are hidden exactly
    // when the preset button is shown.
    rotateField->setHidden(!sizePresetsButton->isHidden());
    scaleField->setHidden(!sizePresetsButton->isHidden());

    assetView->setEnabled(nonEmpty && !hasText && !hasInstance);
    assetView->setShownLayers(S);
    for (ButtonBG* field : {opacityTextfield, rotateField, scaleField}) field->setEnabled(layersOnly);
    horizontalBehavior->setEnabled(layersOnly);
    verticalBehavior->setEnabled(layersOnly);
    // The well is cleared here; for a non-empty selection the backgroundColor observer with the
    // initial option refills it from the last layer.
    backgroundColorWell->setColor(PickerColor{});
    for (ButtonBG* field : {widthField, heightField}) field->setEnabled(nonEmpty && !hasInstance);
    backgroundColorWell->setEnabled(nonEmpty && !hasInstance);
    aspectToggle->setEnabled(nonEmpty && !hasInstance);
    maskSublayers->setEnabled(nonEmpty && !hasInstance && (hasSublayers || hasScreen));
    radiusField->setEnabled(layersOnly && !hasInstance && !hasText);
    shadowColor->setEnabled(layersOnly && !hasInstance);
    for (ButtonBG* field : {shadowRadius, shadowXField, shadowYField}) field->setEnabled(layersOnly && !hasInstance);
    strokeColorWell->setEnabled(nonEmpty && !hasInstance && !hasText);
    strokeWidthField->setEnabled(nonEmpty && !hasInstance && !hasText);
    bool positionable = L && isUserPositionable(*L);
    xField->setEnabled(positionable);
    yField->setEnabled(positionable);

    symbolView->setHidden(!hasInstance);
    shadowRow->setHidden(hasInstance);
    borderRow->setHidden(hasInstance || hasText);
    checkboxRow->setHidden(hasInstance || hasText);
    fontView->setHidden(!hasText);
    // The behaviour row is hidden for text and for a selection of exactly one screen.
    behaviorRow->setHidden(hasText || (S.size() == 1 && !S[0]->superPicture()));
    // Relays out the stack straight after the rows' visibility changes.
    stack->layoutRows();

    // pictures_ must be set before rebuildSymbolStatePopup and the observers below, because they
    // read it rather than S.
    pictures_ = S;
    if (hasInstance) rebuildSymbolStatePopup();
    if (L && L->text()) {
        fontSize->setDoubleValue(L->fontSize());
        showFontFamily(L->fontFamily());
        // The alignment observer is registered through kvo(), so the next setPictures removes it
        // together with the other layer observations.
        kvo().observe(
            L, "textAlignment", KVOOptionInitial, [this](void*, Observable* object, const Value::Dictionary&) {
                auto* layer = dynamic_cast<FMLayer*>(object);
                if (auto* button = layer ? alignmentControl->button(static_cast<int>(layer->textAlignment())) : nullptr)
                    button->setChecked(true);
            });
    }
    updateHomeButton();
    observeLastLayer(L);
    filling_ = false;
}

// Lists the states of every distinct component among the selected instances, one group per
// component prototype. Each group is a disabled title row named after the first instance that
// reaches it, followed by one row per screen of the component. Two instances of the same component
// therefore give one group.
void FMPropertiesView::rebuildSymbolStatePopup() {
    auto* model = static_cast<QStandardItemModel*>(symbolStatePopup->model());
    model->clear();
    // symbolStateScreens_ runs parallel to the model rows. Title and separator rows hold null, so
    // changeState can ignore them by index.
    symbolStateScreens_.clear();
    std::vector<FMPrototypePtr> listed;
    int selected = -1;
    for (const auto& layer : pictures_) {
        FMScreenPtr current = layer->componentScreen();
        FMPrototypePtr component = current ? current->prototype() : nullptr;
        if (!component || std::find(listed.begin(), listed.end(), component) != listed.end()) continue;
        listed.push_back(component);
        if (model->rowCount() > 0) {  // a separator closes the previous group
            auto* separator = new QStandardItem();
            separator->setEnabled(false);
            separator->setData("separator", Qt::AccessibleDescriptionRole);
            model->appendRow(separator);
            symbolStateScreens_.push_back(nullptr);
        }
        auto* title = new QStandardItem(QString::fromStdString(layer->name().value_or("")));
        title->setEnabled(false);
        model->appendRow(title);
        symbolStateScreens_.push_back(nullptr);
        for (const auto& screen : component->screens()) {
            model->appendRow(new QStandardItem(QString::fromStdString(screen->name().value_or(""))));
            symbolStateScreens_.push_back(screen);
            // Preselects the first row that matches an instance's current screen. With no match,
            // the pop-up keeps its previous index.
            if (screen == current && selected < 0) selected = model->rowCount() - 1;
        }
    }
    if (selected >= 0) symbolStatePopup->setCurrentIndex(selected);
}

void FMPropertiesView::observeLastLayer(const FMLayerPtr& L) {
    // With no layer selected, every field is reset: configureTextField gives each a blank
    // placeholder, and the checkboxes and asset well are cleared.
    if (!L) {
        for (ButtonBG* field : {rotateField, opacityTextfield, scaleField, radiusField, shadowRadius, shadowXField,
                                shadowYField, strokeWidthField, widthField, heightField})
            configureTextField(field, propertyForTextField(field));
        configureTextField(fontSize, 23);
        updatePositionFields();
        updateCaptureTouches();
        updateHorizontalBehavior();
        updateVerticalBehavior();
        maskSublayers->setChecked(false);
        aspectToggle->setChecked(false);
        assetView->setAsset(nullptr);
        return;
    }
    // The fields are copied into a vector because the array behind an initializer_list ends with
    // the full expression, while the returned callback runs later.
    auto refill = [this](std::initializer_list<ButtonBG*> fields) {
        return [this, fields = std::vector<ButtonBG*>(fields)](void*, Observable*, const Value::Dictionary&) {
            for (ButtonBG* field : fields) configureTextField(field, propertyForTextField(field));
        };
    };
    auto& k = kvo();
    k.observe(L, "angle", 0, refill({rotateField}));
    k.observe(L, "opacity", 0, [this](void*, Observable*, const Value::Dictionary&) {
        configureTextField(opacityTextfield, 7);
        // Opacity also decides the Touchable checkbox, which reads as off at or below 0.001.
        updateCaptureTouches();
    });
    k.observe(L, "verticalBehavior", KVOOptionInitial,
              [this](void*, Observable*, const Value::Dictionary&) { updateVerticalBehavior(); });
    k.observe(L, "horizontalBehavior", KVOOptionInitial,
              [this](void*, Observable*, const Value::Dictionary&) { updateHorizontalBehavior(); });
    k.observe(L, "scale", 0, refill({scaleField}));
    k.observe(L, "radius", 0, refill({radiusField}));
    k.observe(L, "shadowRadius", 0, refill({shadowRadius}));
    k.observe(L, "shadowOffset", 0, refill({shadowXField, shadowYField}));
    k.observe(L, "masksToBounds", KVOOptionInitial,
              [this, layer = L.get()](void*, Observable*, const Value::Dictionary&) {
                  maskSublayers->setChecked(layer->masksToBounds());
              });
    k.observe(L, "forwardUnusedTouches", 0,
              [this](void*, Observable*, const Value::Dictionary&) { updateCaptureTouches(); });
    k.observe(L, "lockAspectRatio", KVOOptionInitial,
              [this, layer = L.get()](void*, Observable*, const Value::Dictionary&) {
                  aspectToggle->setChecked(layer->lockAspectRatio());
              });
    k.observe(L, "backgroundColor", KVOOptionInitial,
              [this, layer = L.get()](void*, Observable*, const Value::Dictionary&) {
                  backgroundColorWell->setColor(PickerColor::fromFMColor(layer->backgroundColor()));
              });
    k.observe(L, "borderColor", KVOOptionInitial,
              [this, layer = L.get()](void*, Observable*, const Value::Dictionary&) {
                  strokeColorWell->setColor(PickerColor::fromFMColor(layer->borderColor()));
              });
    k.observe(L, "shadowColor", KVOOptionInitial,
              [this, layer = L.get()](void*, Observable*, const Value::Dictionary&) {
                  shadowColor->setColor(PickerColor::fromFMColor(layer->shadowColor()));
              });
    // Position changes restart the single-shot timer rather than refilling at once, so several
    // changes in a row cause one refill.
    k.observe(L, "position", 0, [this](void*, Observable*, const Value::Dictionary&) { positionTimer_.start(); });
    k.observe(L, "borderWidth", 0, refill({strokeWidthField}));
    k.observe(L, "size", 0, refill({widthField, heightField}));
    k.observe(L, "fontSize", 0,
              [this](void*, Observable*, const Value::Dictionary&) { configureTextField(fontSize, 23); });
    // Clears the well before the image observer's initial call fills it from the new layer.
    assetView->setAsset(nullptr);
    k.observe(L, "image", KVOOptionInitial, [this, layer = L.get()](void*, Observable*, const Value::Dictionary&) {
        assetView->setAsset(layer->image());
    });
    // The fields without an initial notice are filled here.
    for (ButtonBG* field : {rotateField, opacityTextfield, scaleField, radiusField, shadowRadius, shadowXField,
                            shadowYField, strokeWidthField, widthField, heightField})
        configureTextField(field, propertyForTextField(field));
    configureTextField(fontSize, 23);
    updateCaptureTouches();
    updatePositionFields();
}

// Compares the stored values exactly as doubles, so values that differ only slightly still count
// as different. An empty selection counts as all the same.
bool FMPropertiesView::isValueSameForFMProperty(int64_t propertyId) const {
    if (pictures_.empty()) return true;
    double first = pictures_[0]->valueForProperty(propertyId);
    for (const auto& layer : pictures_)
        if (layer->valueForProperty(propertyId) != first) return false;
    return true;
}

void FMPropertiesView::configureTextField(IncrementingTextField* field, int64_t propertyId) {
    // Clears both the placeholder and the value first, so nothing from the previous fill remains.
    field->setPlaceholderString("");
    field->setObjectValue(std::nullopt);
    if (pictures_.empty()) {
        // A single space as placeholder leaves the field visibly blank, while an empty placeholder
        // is used elsewhere to mean none.
        field->setPlaceholderString(" ");
    } else if (isValueSameForFMProperty(propertyId)) {
        field->setDoubleValue(pictures_[0]->valueForProperty(propertyId));
    } else {
        field->setPlaceholderString(QString::fromStdString(localized("Multiple")));
    }
}

void FMPropertiesView::configureTextField(ButtonBG* field, int64_t propertyId) {
    configureTextField(field->textField(), propertyId);
}

// Unlike the other fields, the position fields use untransformedPosition rather than
// valueForProperty, and X and Y may each separately show "Multiple".
void FMPropertiesView::updatePositionFields() {
    for (ButtonBG* field : {xField, yField}) {
        field->setObjectValue(std::nullopt);
        field->textField()->setPlaceholderString("");
    }
    if (pictures_.empty()) return;
    CGPoint first = untransformedPosition(*pictures_[0]);
    bool sameX = true, sameY = true;
    for (const auto& layer : pictures_) {
        CGPoint p = untransformedPosition(*layer);
        sameX &= p.x == first.x;
        sameY &= p.y == first.y;
    }
    QString multiple = QString::fromStdString(localized("Multiple"));
    if (sameX)
        xField->setDoubleValue(first.x);
    else
        xField->textField()->setPlaceholderString(multiple);
    if (sameY)
        yField->setDoubleValue(first.y);
    else
        yField->textField()->setPlaceholderString(multiple);
}

void FMPropertiesView::updateHomeButton() {
    FMPrototypePtr prototype = editor_ ? editor_->prototype() : nullptr;
    // The prototype's first screen is the entry, or home, artboard.
    FMScreenPtr entry = prototype && prototype->countOfScreens() ? prototype->screens()[0] : nullptr;
    auto only = pictures_.size() == 1 ? std::dynamic_pointer_cast<FMScreen>(pictures_[0]) : nullptr;
    // The button is enabled only when exactly one screen is selected and that screen is not
    // already the home artboard.
    startArtboardButton->setEnabled(only && only != entry);
    // The title is based on the last selected item, so a selection ending with the home screen
    // reads "This is the Home Artboard".
    bool isEntry = !pictures_.empty() && pictures_.back() == entry && entry;
    startArtboardButton->setText(
        QString::fromStdString(localized(isEntry ? "This is the Home Artboard" : "Set as Home Artboard")));
}

void FMPropertiesView::updateCaptureTouches() {
    if (pictures_.empty()) {
        blockTouches->setChecked(false);
        blockTouches->setEnabled(false);
        return;
    }
    const FMLayerPtr& F = pictures_[0];
    // Only the first selected layer decides the box. It is checked when that layer is visible
    // above 0.001 opacity and does not forward its unused touches.
    blockTouches->setChecked(F->opacity() > 0.001 && !F->forwardUnusedTouches());
    blockTouches->setEnabled(!F->isComponentInstance());
}

void FMPropertiesView::updateHorizontalBehavior() {
    horizontalBehavior->setCurrentIndex(pictures_.empty() ? 0 : indexForBehavior(pictures_[0]->horizontalBehavior()));
}

void FMPropertiesView::updateVerticalBehavior() {
    verticalBehavior->setCurrentIndex(pictures_.empty() ? 0 : indexForBehavior(pictures_[0]->verticalBehavior()));
}

// Returns 1 when every selected layer has the property frozen, 0 when none do, and -1 for a mix.
// An empty selection returns 1, since a frozen count of 0 then equals the size.
int FMPropertiesView::stateForType(int64_t propertyId) const {
    size_t frozen = 0;
    for (const auto& layer : pictures_) frozen += layer->isPropertyFrozen(propertyId);
    if (frozen == pictures_.size()) return 1;
    return frozen == 0 ? 0 : -1;
}

// ---- Writing values -----------------------------------------------------------------------------------------------

void FMPropertiesView::textFieldChanged(ButtonBG* sender) {
    // Ignores the actions that setPictures triggers while it fills the controls.
    if (filling_) return;
    setValueForValueType(sender->doubleValue(), propertyForTextField(sender));
}

void FMPropertiesView::radiusChanged(ButtonBG* sender) {
    if (filling_) return;
    setValueForValueType(sender->doubleValue(), PropertyId::Radius);
}

void FMPropertiesView::setValueForValueType(double value, int64_t propertyId) {
    if (!editor_ || propertyId == PropertyId::None) return;
    // Iterates a copy of the selection, so the loop stays valid if setPictures replaces pictures_
    // during the writes.
    for (const auto& layer : FMLayerList(pictures_)) setValueForValueTypeOfLayer(value, propertyId, layer);
    keepActionName();
}

void FMPropertiesView::keepActionName() {
    // A size's inverses put the position back last, which would name the redo "Move": the step keeps its name.
    if (editor_ && editor_->undoManager() && editor_->undoManager()->isUndoRegistrationEnabled())
        editor_->undoManager()->keepActionName();
}

// Writes one property of one layer through the editor. Position and size need extra undo records
// and conversions; every other id is written as it comes.
void FMPropertiesView::setValueForValueTypeOfLayer(double value, int64_t id, const FMLayerPtr& layer) {
    if (!editor_) return;
    FMEditController& e = *editor_;
    switch (id) {
    case PropertyId::CenterX:
    case PropertyId::CenterY: {
        e.addUndoForLayer(layer, id);
        // The field shows the untransformed corner position. The new corner, with the unedited
        // axis kept, is converted to the layer's position value before it is written.
        CGPoint corner = untransformedPosition(*layer);
        CGPoint location = id == PropertyId::CenterX ? CGPoint{value, corner.y} : CGPoint{corner.x, value};
        CGPoint position = layer->positionForLocation(location, {0, 0}, false);
        e.setValue(id == PropertyId::CenterX ? position.x : position.y, id, layer);
        break;
    }
    case PropertyId::Width:
        e.addUndoForLayer(layer, PropertyId::CenterX);
        e.addUndoForLayer(layer, PropertyId::CenterY);
        e.addUndoForLayer(layer, PropertyId::Height);
        // The size change runs inside lockOrigin with anchor {0,0}. With the aspect locked, height
        // is set first, from the old ratio: width 100, height 50 and a new width 200 give height
        // 50/100*200 = 100.
        lockOrigin(layer, {0, 0}, [&] {
            if (layer->lockAspectRatio() && layer->width() != 0)
                e.setValue(layer->height() / layer->width() * value, PropertyId::Height, layer);
            e.setValue(value, PropertyId::Width, layer);
        });
        // For text layers the height is recalculated after the width changes.
        if (layer->text()) e.recalculateHeightForTextLayer(layer);
        break;
    case PropertyId::Height:
        e.addUndoForLayer(layer, PropertyId::CenterX);
        e.addUndoForLayer(layer, PropertyId::CenterY);
        lockOrigin(layer, {0, 0}, [&] {
            // The Height case mirrors Width: height 50, width 100 and a new height 25 give width
            // 100/50*25 = 50. The width != 0 and height != 0 tests avoid dividing by zero.
            if (layer->lockAspectRatio() && layer->height() != 0)
                e.setValue(layer->width() / layer->height() * value, PropertyId::Width, layer);
            e.setValue(value, PropertyId::Height, layer);
        });
        break;
    default: e.setValue(value, id, layer); break;
    }
}

bool FMPropertiesView::shouldTextFieldScrubByOffset(QWidget* field, double offset) {
    // With one layer or none, returning true lets the field scrub its own value through its
    // action. With several layers, each layer is shifted from its own value and false is returned.
    if (pictures_.size() < 2) return true;
    int64_t id = propertyForTextField(field);
    if (id == 0) return true;
    for (const auto& layer : FMLayerList(pictures_)) {
        double current = id == PropertyId::CenterX   ? untransformedPosition(*layer).x
                         : id == PropertyId::CenterY ? untransformedPosition(*layer).y
                                                     : layer->valueForProperty(id);
        // Adding the offset to each layer's own value keeps the differences between them: X values
        // of 10 and 30 with offset 5 become 15 and 35.
        setValueForValueTypeOfLayer(current + offset, id, layer);
    }
    return false;
}

void FMPropertiesView::willPerformContinuousChange(QWidget* field) {
    int64_t id = propertyForTextField(field);
    // Width and font size changes get no undo records here and keep undo registration on
    // throughout.
    if (!editor_ || !editor_->undoManager() || id == PropertyId::Width || id == PropertyId::FontSize) return;
    if (id != 0) {
        for (const auto& layer : pictures_) {
            // A height change can move the layer's origin, so its position is recorded before the
            // height itself.
            if (id == PropertyId::Height) {
                editor_->addUndoForLayer(layer, PropertyId::CenterX);
                editor_->addUndoForLayer(layer, PropertyId::CenterY);
            }
            editor_->addUndoForLayer(layer, id);
        }
    }
    // Registration stays off for the rest of the drag, so the undo records made just before it
    // become one undo step. didPerformContinuousChange turns it back on.
    editor_->undoManager()->disableUndoRegistration();
}

void FMPropertiesView::didPerformContinuousChange(QWidget* field) {
    int64_t id = propertyForTextField(field);
    if (!editor_ || !editor_->undoManager()) return;
    // Re-enables registration only for the ids that willPerformContinuousChange disabled it for,
    // and names the step after the property.
    if (id != PropertyId::Width && id != PropertyId::FontSize) {
        editor_->undoManager()->enableUndoRegistration();
        editor_->undoManager()->setOriginalActionName(stringForValueType(id));
    }
    keepActionName();
}

// ---- Label toggles, wells, switches -------------------------------------------------------------------------------

void FMPropertiesView::fillLabelClicked() {
    // The first layer decides the direction: if its fill is clear, the clear layers become opaque,
    // and otherwise the visible ones become clear. Layers already in the target state are skipped,
    // and each layer keeps its RGB.
    if (!editor_ || pictures_.empty()) return;
    FMColor R = pictures_[0]->backgroundColor();
    bool clear = FMColorAlpha(R) == 0;
    for (const auto& layer : FMLayerList(pictures_)) {
        FMColor c = layer->backgroundColor();
        if ((FMColorAlpha(c) == 0) != clear) continue;
        editor_->setBackgroundColor(makeFMColor(FMColorRed(c), FMColorGreen(c), FMColorBlue(c), clear ? 0xFF : 0),
                                    {layer});
    }
}

void FMPropertiesView::borderLabelClicked() {
    if (!editor_ || pictures_.empty()) return;
    bool V = pictures_[0]->hasVisibleBorder();
    for (const auto& layer : FMLayerList(pictures_)) {
        if (layer->hasVisibleBorder() != V) continue;
        FMColor c = layer->borderColor();
        editor_->setBorderColor(makeFMColor(FMColorRed(c), FMColorGreen(c), FMColorBlue(c), V ? 0 : 0xFF), {layer});
        // Showing a border also raises a width below 1 to 1, so the border can be seen once its
        // colour is opaque.
        if (!V && layer->borderWidth() < 1) editor_->setValue(1, PropertyId::StrokeWidth, layer);
    }
}

void FMPropertiesView::shadowLabelClicked() {
    if (!editor_ || pictures_.empty()) return;
    bool V = pictures_[0]->hasVisibleShadow();
    for (const auto& layer : FMLayerList(pictures_)) {
        FMColor c = layer->shadowColor();
        bool visible = FMColorAlpha(c) != 0;
        if (V ? !visible : visible) continue;
        // A shadow being shown gets alpha 0x66 rather than full opacity. Layers already in the
        // target state are skipped.
        editor_->setShadowColor(makeFMColor(FMColorRed(c), FMColorGreen(c), FMColorBlue(c), V ? 0 : 0x66), {layer});
    }
}

void FMPropertiesView::backgroundColorChanged() {
    // Skipped while filling_, since setPictures resets this well and the colour observer sets it
    // again.
    if (editor_ && !filling_) editor_->setBackgroundColor(backgroundColorWell->fmColor(), pictures_);
}

void FMPropertiesView::strokeColorChanged() {
    if (!editor_ || filling_) return;
    editor_->setBorderColor(strokeColorWell->fmColor(), pictures_);
    for (const auto& layer : FMLayerList(pictures_))
        if (layer->borderWidth() == 0) editor_->setValue(1, PropertyId::StrokeWidth, layer);
}

void FMPropertiesView::shadowColorChanged() {
    if (editor_ && !filling_) editor_->setShadowColor(shadowColor->fmColor(), pictures_);
}

void FMPropertiesView::maskSublayersChanged() {
    if (!editor_) return;
    for (const auto& layer : FMLayerList(pictures_)) editor_->setMasksToBounds(maskSublayers->isChecked(), layer);
}

void FMPropertiesView::blockTouchesChanged() {
    if (!editor_) return;
    bool on = blockTouches->isChecked();
    for (const auto& layer : FMLayerList(pictures_)) {
        // Turning the box on raises an opacity at or below 0.001 to 0.01. That is above the
        // threshold in updateCaptureTouches, so the box reads back as checked.
        if (on && layer->opacity() <= 0.001) editor_->setValue(0.01, PropertyId::Opacity, layer);
        editor_->setForwardUnusedTouches(!on, layer);
    }
}

void FMPropertiesView::aspectLockChanged() {
    if (!editor_) return;
    for (const auto& layer : FMLayerList(pictures_)) editor_->setAspectLock(aspectToggle->isChecked(), layer);
}

void FMPropertiesView::horizontalBehaviorChanged() {
    int index = horizontalBehavior->currentIndex();
    // Popup indices 1 to 3 are looked up in kBehaviorForIndex; index 0, or no selection at -1,
    // writes 0.
    setValueForValueType(index >= 1 && index <= 3 ? kBehaviorForIndex[index] : 0, PropertyId::HorizontalBehavior);
}

void FMPropertiesView::verticalBehaviorChanged() {
    int index = verticalBehavior->currentIndex();
    setValueForValueType(index >= 1 && index <= 3 ? kBehaviorForIndex[index] : 0, PropertyId::VerticalBehavior);
}

void FMPropertiesView::setStartArtboard() {
    // Acts on the last selected item, which must be a screen already in the editor's prototype.
    if (!editor_ || pictures_.empty()) return;
    auto screen = std::dynamic_pointer_cast<FMScreen>(pictures_.back());
    FMPrototypePtr prototype = editor_->prototype();
    if (!screen || !prototype) return;
    auto screens = prototype->screens();
    if (std::find(screens.begin(), screens.end(), screen) == screens.end()) return;
    // Asks the editor to add the screen at index 0 of the prototype, the position updateHomeButton
    // treats as home. The button is then refreshed.
    editor_->addScreens({screen}, prototype, 0);
    updateHomeButton();
}

void FMPropertiesView::changeState(int index) {
    // The index comes from the pop-up and is checked against symbolStateScreens_. Title and
    // separator rows map to null and are ignored.
    if (!editor_ || index < 0 || index >= static_cast<int>(symbolStateScreens_.size())) return;
    FMScreenPtr state = symbolStateScreens_[index];
    if (!state) return;
    for (const auto& layer : FMLayerList(pictures_))
        if (layer->isComponentInstance()) editor_->replaceLayer(layer, state);
}

void FMPropertiesView::detachComponentClicked() {
    if (editor_) editor_->detachComponent(pictures_);
}

void FMPropertiesView::fontFamilyChanged() {
    if (!editor_) return;
    // The item data holds the raw family name, so picking the stored-family item writes back the
    // family the layer already had.
    std::string family = fontFamilyPopup->currentData().toString().toStdString();
    for (const auto& layer : FMLayerList(pictures_)) editor_->setFontNamed(family, layer);
}

void FMPropertiesView::textSizeChanged() {
    if (!editor_ || filling_) return;
    double size = fontSize->doubleValue();
    for (const auto& layer : FMLayerList(pictures_)) editor_->setFontSize(size, layer);
}

void FMPropertiesView::alignmentChanged(int segment) {
    if (!editor_) return;
    for (const auto& layer : FMLayerList(pictures_)) editor_->setTextAlignment(segment, layer);
}

void FMPropertiesView::sizePresetChosen(const QString& title, bool customSize) {
    if (!editor_) return;
    if (customSize) {
        // Custom size: with a selection other than exactly one item, the first screen is selected,
        // and the width field takes focus for typing.
        if (editor_->countOfSelection() != 1) {
            FMPrototypePtr prototype = editor_->prototype();
            if (prototype && prototype->countOfScreens()) editor_->setSelection({prototype->screens()[0]});
        }
        widthField->becomeFirstResponder();
        return;
    }
    // Captures the two numbers in the trailing "(W x H)" of a menu title: "iPhone 14 Landscape
    // (844 x 390)" gives width 844 and height 390. A title without them changes nothing.
    static const QRegularExpression sizeInTitle("^.*\\s+\\((\\d+) x (\\d+)\\)$",
                                                QRegularExpression::CaseInsensitiveOption);
    auto match = sizeInTitle.match(title);
    if (!match.hasMatch()) return;
    CGSize size{match.captured(1).toDouble(), match.captured(2).toDouble()};
    FMScreenPtr current = editor_->currentScreen();
    // Prefers the prototype of the current screen, which may be a component's, and otherwise falls
    // back to the editor's prototype.
    FMPrototypePtr prototype = current && current->prototype() ? current->prototype() : editor_->prototype();
    if (prototype) editor_->setScreensSize(size, prototype);
}

// ---- The media asset ----------------------------------------------------------------------------------------------

void FMPropertiesView::imageChanged() { applyAsset(assetView->asset(), pictures_); }

// Applies an asset that was pasted for a given list of layers rather than for the current
// selection.
void FMPropertiesView::pastedAssetForLayers(const FMImagePtr& asset, const FMLayerList& layers) {
    if (!editor_) return;
    // Only the layers still in the document (in a component the user has left too): a layer deleted meanwhile takes
    // nothing.
    const FMPrototypePtr base = editor_->basePrototype();
    FMLayerList kept;
    for (const auto& layer : layers)
        if (layer && layerIsInDocument(*layer, base.get())) kept.push_back(layer);
    // Logs and drops the paste when none of its layers remain in the document.
    if (kept.empty()) {
        logLine("paste: the asset well's paste came after its layers had left the document: dropped");
        return;
    }
    applyAsset(asset, kept);
}

// Applies an asset to layers, offering to update every layer that shares the old image. The prompt
// appears only when all the given layers share one non-null image and at least two layers in the
// prototype's screens use it; otherwise the asset is set on the given layers alone. A null asset
// clears the image.
void FMPropertiesView::applyAsset(FMImagePtr A, FMLayerList selection) {
    if (!editor_) return;
    if (!A) {
        editor_->setImage(nullptr, selection);
        return;
    }
    FMImagePtr O = selection.empty() ? nullptr : selection[0]->image();
    bool allSame = O != nullptr;
    for (const auto& layer : selection) allSame &= layer->image() == O;
    if (!allSame) {
        editor_->setImage(A, selection);
        return;
    }
    FMLayerList users;
    if (FMPrototypePtr prototype = editor_->prototype()) {
        auto list = prototype->screens();
        FMLayerList screens(list.begin(), list.end());
        // Walks every screen's layer tree but does not descend into component instances, so layers
        // inside components are not counted.
        enumerateLayerTrees(screens, [&](const FMLayerPtr& layer, int64_t* directive) {
            if (layer->image() == O) users.push_back(layer);
            if (layer->isComponentInstance()) *directive = LayerTreeDirective::SkipChildren;
        });
    }
    if (users.size() < 2) {
        editor_->setImage(A, selection);
        return;
    }
    Alert alert;
    alert.messageText = localized("Update All Assets?");
    bool components = editor_->basePrototype() && !editor_->basePrototype()->masterComponents().empty();
    QString informative = QString::fromStdString(
        localized("Would you like to change all %lu layers that use this asset?%@"));
    // The localized text keeps printf-style markers, which are replaced by hand: "%lu" by the
    // number of layers that use the image, "%@" by the component note or nothing.
    informative.replace("%lu", QString::number(users.size()));
    informative.replace("%@", components ? QString::fromStdString(localized(
                                               " Layers in other components with this asset will not be changed."))
                                         : QString());
    alert.informativeText = informative.toStdString();
    alert.addButtonWithTitle(localized("Change & Select Similar"));
    alert.addButtonWithTitle(localized(selection.size() == 1 ? "Just Selected Layer" : "Just Selected Layers"));
    if (alert.runModal() == AlertFirstButtonReturn) {
        // The layers that use the image come first, then any selected layers not already among
        // them, so no layer appears twice. That list is both selected and given the asset.
        FMLayerList all = users;  // then the selected ones, each layer once
        for (const auto& layer : selection)
            if (std::find(all.begin(), all.end(), layer) == all.end()) all.push_back(layer);
        editor_->setSelection(all);
        editor_->setImage(A, all);
    } else {
        editor_->setImage(A, selection);
    }
}

// The asset well's playback state is read from the first selected layer, while the setters apply
// to every selected layer.
bool FMPropertiesView::assetLoops() { return !pictures_.empty() && !pictures_[0]->playOnce(); }
void FMPropertiesView::setAssetToLoop(bool loop) {
    if (editor_) editor_->setPlayOnce(!loop, pictures_);
}
bool FMPropertiesView::assetPaused() { return !pictures_.empty() && pictures_[0]->mediaPaused(); }
void FMPropertiesView::setAssetPaused(bool paused) {
    if (editor_) editor_->setLayersPaused(pictures_, paused);
}
float FMPropertiesView::assetVolume() { return pictures_.empty() ? 0 : pictures_[0]->mediaVolume(); }
void FMPropertiesView::setAssetVolume(float volume) {
    if (editor_) editor_->setLayersVolume(pictures_, volume);
}
double FMPropertiesView::assetPercent() {
    if (pictures_.empty() || !pictures_[0]->image()) return 0;
    double duration = pictures_[0]->image()->duration();
    // Returns the first layer's playback position as a fraction of the asset's duration, and 0
    // when there is no image or the duration is not positive.
    return duration > 0 ? pictures_[0]->mediaTime() / duration : 0;
}
void FMPropertiesView::setAssetPercent(double percent) {
    if (!editor_) return;
    for (const auto& layer : FMLayerList(pictures_)) {
        double duration = layer->image() ? layer->image()->duration() : 0;
        // Converts the fraction to each layer's own time: a duration of 8 and a percent of 0.25
        // set the time to 2. Layers without an image or with zero duration are skipped.
        if (duration > 0) editor_->setValue(duration * percent, PropertyId::MediaTime, layer);
    }
}

}  // namespace fm
