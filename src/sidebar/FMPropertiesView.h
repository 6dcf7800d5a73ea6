#pragma once
// FMPropertiesView: the inspector of the document window. It shows the properties of the layers the edit
// controller has selected (values from the first, "Multiple" where they differ, observing the last so the
// controls follow later changes) and turns every user action into edit-controller operations, which record the
// undo steps. A scrub is one undo step named by the property's display name.
//
// Rows, top to bottom in a StackView: position, size, transform (or the size presets while an artboard is
// selected), fill, border, shadow, text panel, component panel, switches, behaviours, home artboard. Main thread.
#include <QCheckBox>
#include <QComboBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "editing/FMEditController.h"
#include "platform/foundation/FMObservationController.h"
#include "sidebar/AssetView.h"
#include "sidebar/ColorPicker.h"
#include "sidebar/NumberFields.h"

class QMenu;
class QAction;
class QButtonGroup;
class QToolButton;

namespace fm {

// Lays its visible children out top to bottom at its full width, 1 point apart; hidden ones take no room.
class StackView : public QWidget {
public:
    explicit StackView(QWidget* parent = nullptr);
    void addRow(QWidget* row);
    void layoutRows();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent*) override { layoutRows(); }

private:
    std::vector<QPointer<QWidget>> rows_;
};

// A row's opaque background: grey 0.24 (dark appearance) or white.
class Row : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override;
};

// One size preset: its name and size; flippable presets also have a landscape item.
struct SizePreset {
    const char* name;
    int width, height;
    bool landscape;
};
// The presets in groups (an empty name separates groups).
const std::vector<SizePreset>& sizePresets();

class FMPropertiesView : public QWidget, public NumberFieldTarget, public AssetPlaybackDelegate {
public:
    explicit FMPropertiesView(QWidget* parent = nullptr, int width = 232, int height = 560);
    ~FMPropertiesView() override;

    void setEditor(const FMEditControllerPtr& editor);
    const FMEditControllerPtr& editor() const { return editor_; }
    void setPictures(const FMLayerList& pictures);
    const FMLayerList& pictures() const { return pictures_; }

    // The property id of a number control; 0 for any other control.
    int64_t propertyForTextField(const QWidget* control) const;
    // 1 when every selected layer has the property frozen, 0 when none has, -1 when they differ.
    int stateForType(int64_t propertyId) const;

    // ---- Actions (what the controls send) ----
    void textFieldChanged(ButtonBG* sender);
    void radiusChanged(ButtonBG* sender);
    void setValueForValueType(double value, int64_t propertyId);
    void setValueForValueTypeOfLayer(double value, int64_t propertyId, const FMLayerPtr& layer);
    void aspectLockChanged();
    void fillLabelClicked();
    void borderLabelClicked();
    void shadowLabelClicked();
    void backgroundColorChanged();
    void strokeColorChanged();
    void shadowColorChanged();
    void imageChanged();
    // The asset the user gave the layers (the well's, or one pasted for layers the well showed when Paste was
    // chosen), with the question whether all its users should change. Taken by value: the question's answer changes
    // the selection, and with it the well's asset and the shown layers.
    void applyAsset(FMImagePtr asset, FMLayerList layers);
    void pastedAssetForLayers(const FMImagePtr& asset, const FMLayerList& layers);
    void maskSublayersChanged();
    void blockTouchesChanged();
    void horizontalBehaviorChanged();
    void verticalBehaviorChanged();
    void setStartArtboard();
    void changeState(int index);
    void detachComponentClicked();
    void fontFamilyChanged();
    void textSizeChanged();
    void alignmentChanged(int segment);
    // The presets pull-down's choice: the item's title (or "Enter Custom Size...").
    void sizePresetChosen(const QString& title, bool customSize = false);

    // The presets menu's item titles as shown, with or without Alt held (separators as "-").
    QStringList presetTitles(bool optionHeld) const;
    // Refills the font pop-up with the families fontconfig knows (names beginning with "." left out).
    void updateFontFamilyPopup();
    // Selects the family in the font pop-up. A family not in the list gets an item of its own at the top, shown
    // as "<family> (missing)" when no installed face answers for it (TextFont::exists), and so does a family of the
    // list that no face answers for any more (its font file removed since the list was made).
    void showFontFamily(const std::optional<std::string>& family);
    // The font pop-up's item data: the family name (Qt::UserRole), and whether the item is the stored family's own.
    static constexpr int kStoredFamilyRole = Qt::UserRole + 1;

    // ---- NumberFieldTarget ----
    bool shouldTextFieldScrubByOffset(QWidget* field, double offset) override;
    void willPerformContinuousChange(QWidget* field) override;
    void didPerformContinuousChange(QWidget* field) override;

    // ---- AssetPlaybackDelegate ----
    bool assetLoops() override;
    void setAssetToLoop(bool loop) override;
    bool assetPaused() override;
    void setAssetPaused(bool paused) override;
    float assetVolume() override;
    void setAssetVolume(float volume) override;
    double assetPercent() override;
    void setAssetPercent(double percent) override;

    // ---- Controls ----
    ButtonBG *xField, *yField, *widthField, *heightField, *rotateField, *scaleField, *opacityTextfield, *radiusField,
        *strokeWidthField, *shadowRadius, *shadowXField, *shadowYField;
    SSColorWell *backgroundColorWell, *strokeColorWell, *shadowColor;
    AssetView* assetView;
    QPushButton* aspectToggle;
    QCheckBox *maskSublayers, *blockTouches;
    QPushButton* startArtboardButton;
    QPushButton* sizePresetsButton;
    QMenu* sizePresetsMenu;
    QComboBox *horizontalBehavior, *verticalBehavior, *symbolStatePopup, *fontFamilyPopup;
    IncrementingTextField* fontSize;
    QButtonGroup* alignmentControl;
    QPushButton *fillLabel, *borderLabel, *shadowLabel, *detachButton;
    QWidget *fontView, *symbolView, *borderRow, *shadowRow, *checkboxRow, *behaviorRow, *transformRow;
    StackView* stack;

    // The component-state pop-up's screens by item index (null for group titles).
    const std::vector<FMScreenPtr>& symbolStateScreens() const { return symbolStateScreens_; }
    void updateHomeButton();
    void updatePositionFields();

private:
    ButtonBG* makeField(QWidget* parent, const char* icon, const char* tooltip, int x, int width);
    QComboBox* makeBehaviorPopup(QWidget* row, const char* title, int x);
    void buildRows(int width, int height);
    void configureTextField(ButtonBG* field, int64_t propertyId);
    void configureTextField(IncrementingTextField* field, int64_t propertyId);
    void observeLastLayer(const FMLayerPtr& last);
    // Fixes the name of the step just written, so that its undo and redo read the same.
    void keepActionName();
    void updateCaptureTouches();
    void updateHorizontalBehavior();
    void updateVerticalBehavior();
    void rebuildSymbolStatePopup();
    bool isValueSameForFMProperty(int64_t propertyId) const;
    FMObservationController& kvo();

    FMEditControllerPtr editor_;
    FMLayerList pictures_;
    std::unique_ptr<FMObservationController> observationController_;  // the shown layer
    std::unique_ptr<FMObservationController> editorObservation_;      // the edit controller
    std::vector<FMScreenPtr> symbolStateScreens_;
    QTimer positionTimer_;
    bool filling_ = false;  // controls are being filled from the model: their signals are not edits
};

}  // namespace fm
