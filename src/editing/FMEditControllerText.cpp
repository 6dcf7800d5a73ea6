// Text edits and the fitting of text boxes to their text. Text is measured with the text layer the renderer
// draws with, so a fitted box is the box the text is drawn in.
#include <cmath>

#include "editing/FMEditController.h"
#include "editing/LayerEditing.h"
#include "platform/text/TextLayout.h"

namespace fm {

namespace {

// The face the renderers draw the layer's text in (its family's, at its size up to the largest they draw); null
// without a family or when none is installed.
TextFontRef fontOfLayer(const FMLayer& layer) {
    const auto& family = layer.fontFamily();
    if (!family || !TextFont::exists(*family)) return nullptr;
    return TextFont::forTextLayer(*family, layer.fontSize());
}

}  // namespace

void FMEditController::setFontSize(double fontSize, const FMLayerPtr& layer) {
    if (!layer) return;
    double old = layer->fontSize();
    registerUndo([old, layer](FMEditController& e) { e.setFontSize(old, layer); });
    resizeTextLayer(layer, [&] { layer->setFontSize(fontSize); });
    setOriginalActionName("Text Size");
    screenAffected(layer->screen(), false);
}

void FMEditController::setTextAlignment(int64_t alignment, const FMLayerPtr& layer) {
    if (!layer) return;
    int64_t old = layer->textAlignment();
    registerUndo([old, layer](FMEditController& e) { e.setTextAlignment(old, layer); });
    layer->setTextAlignment(alignment);
    setOriginalActionName("Alignment");
    screenAffected(layer->screen(), false);
}

void FMEditController::setText(const std::optional<std::string>& text, const FMLayerPtr& layer) {
    if (!text || !layer) return;
    std::optional<std::string> old = layer->text();
    registerUndo([old, layer](FMEditController& e) { e.setText(old, layer); });
    resizeTextLayer(layer, [&] { layer->setText(text); });
    setOriginalActionName("Text Change");
    screenAffected(layer->screen(), false);
}

void FMEditController::setFontNamed(const std::optional<std::string>& family, const FMLayerPtr& layer) {
    if (!layer || !layer->text()) return;
    std::optional<std::string> old = layer->fontFamily();
    registerUndo([old, layer](FMEditController& e) { e.setFontNamed(old, layer); });
    resizeTextLayer(layer, [&] { layer->setFontFamily(family); });
    setOriginalActionName("Font Change");
    screenAffected(layer->screen(), false);
}

void FMEditController::recalculateHeightForTextLayer(const FMLayerPtr& layer) { _resizeTextLayer(layer, false); }

void FMEditController::resizeTextLayer(const FMLayerPtr& layer, const std::function<void()>& change) {
    if (!layer || !layer->text()) return;
    // Undo and redo put the old box back through their own inverses, without measuring.
    const bool replaying = isReplaying();
    bool wrapped = false;
    if (!replaying) {
        // The box is narrower than its text on one line: some paragraph is wider than the box (learnt at the first
        // such paragraph: a long wrapped text is not laid out whole for it).
        if (TextFontRef font = fontOfLayer(*layer))
            wrapped = wrapsInWidth(*shapeText(*layer->text(), font), layer->width());
    }
    change();
    if (!replaying) _resizeTextLayer(layer, !wrapped);
}

void FMEditController::_resizeTextLayer(const FMLayerPtr& layer, bool allowWidthChange) {
    // An instance takes its size from its component (and the generic setter, which undoes the fitting, refuses
    // it one).
    if (!layer || !layer->text() || layer->isComponentInstance()) return;
    TextFontRef font = fontOfLayer(*layer);
    if (!font) return;
    addUndoForLayer(layer, PropertyId::Height);
    addUndoForLayer(layer, PropertyId::CenterY);
    addUndoForLayer(layer, PropertyId::CenterX);
    if (allowWidthChange) addUndoForLayer(layer, PropertyId::Width);

    TextSize measured = measureText(*layer->text(), font, allowWidthChange ? kUnlimitedTextSize : layer->width());
    const int64_t alignment = layer->textAlignment();
    const double ax = alignment == 1 ? 0.5 : alignment == 2 ? 1.0 : 0.0;
    CGSize size{allowWidthChange ? std::ceil(measured.width) : layer->width(), std::ceil(measured.height)};
    lockOrigin(layer, {ax, 0}, [&] { layer->setSize(size); });

    // On whole points: the unturned, unscaled box's top-left corner goes to a whole point.
    const double scale = layer->scale(), angle = layer->angle();
    layer->setScale(1);
    layer->setAngle(0);
    layer->positionAnchor({0, 0}, layer->convertNormalizedPositionToParent({0, 0}), true);
    layer->setScale(scale);
    layer->setAngle(angle);
}

}  // namespace fm
