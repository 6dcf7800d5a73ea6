/*
 * Builds the rows of an event's property table. Each source layer of the source artboard that maps
 * to a destination is paired with it, and collectRows lists the property ids that differ or stay
 * animatable, meaning frozen on either layer or driven by an artboard link. A pair with rows
 * becomes an entry; a pair without rows is an identical layer. isAnimatable and isDrivenProperty
 * apply the same tests outside the cache, using the links of the layer's screen.
 */
#include "timeline/PropertyCache.h"

#include <algorithm>
#include <cmath>

#include "model/FMColor.h"
#include "model/FMImage.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "model/PropertyIds.h"

namespace fm {

namespace {

// Values within 1e-7 count as equal: 0.1 against 0.10000005 differ by 5e-8, so they add no row.
constexpr double kDifferenceThreshold = 1e-7;

bool differs(double a, double b) { return std::fabs(a - b) > kDifferenceThreshold; }

// True when a link outputs propertyId onto a or b; links with no output layer are skipped. Passing
// one layer twice tests that layer alone.
bool outputsOnto(const std::vector<FMLinkPtr>& links, int64_t propertyId, const FMLayer* a, const FMLayer* b) {
    for (const auto& link : links) {
        if (link->outputProperty() != propertyId) continue;
        auto output = link->outputLayer();
        if (output && (output.get() == a || output.get() == b)) return true;
    }
    return false;
}

// Empty when the layer is null or has no screen.
std::vector<FMLinkPtr> linksOfScreenOf(const FMLayerPtr& layer) {
    auto screen = layer ? layer->screen() : nullptr;
    return screen ? screen->links() : std::vector<FMLinkPtr>{};
}

// The same pointer, both null included, matches; with exactly one null the images differ.
bool sameImage(const std::shared_ptr<FMImage>& a, const std::shared_ptr<FMImage>& b) {
    if (a == b) return true;
    return a && b && a->isEqual(*b);
}

// Collects the row ids of one pair in row order.
class PairRows {
public:
    // Holds references only, so the layers, links and id list must outlive it; collectRows keeps
    // it on its own stack.
    PairRows(const FMLayerPtr& s, const FMLayerPtr& d, const std::vector<FMLinkPtr>& links, std::vector<int64_t>& ids)
        : s_(s), d_(d), links_(links), ids_(ids) {}

    // A frozen or driven property keeps its row even when both values are equal.
    bool animatable(int64_t id) const {
        if (s_->isPropertyFrozen(id) || d_->isPropertyFrozen(id)) return true;
        return outputsOnto(links_, id, d_.get(), s_.get());
    }
    // Adds the id when `changed` or it is animatable.
    void add(int64_t id, bool changed) {
        if (changed || animatable(id)) ids_.push_back(id);
    }

private:
    const FMLayerPtr& s_;
    const FMLayerPtr& d_;
    const std::vector<FMLinkPtr>& links_;
    std::vector<int64_t>& ids_;
};

// Rows come in a fixed order: geometry, component artboard, text and shadow, media, stroke, fill,
// then scroll. A destination without a superPicture gets only media, stroke and fill rows.
void collectRows(const FMLayerPtr& s, const FMLayerPtr& d, bool parentsPaired, const std::vector<FMLinkPtr>& links,
                 std::vector<int64_t>& ids) {
    PairRows rows(s, d, links, ids);
    const bool dHasParent = d->superPicture() != nullptr;
    auto component = d->componentScreen();
    const bool componentChild = component && component->prototype() && dHasParent;

    if (dHasParent) {
        // Unpaired parents compare screen positions, so a reparented layer at the same spot on
        // screen adds no CenterX or CenterY row.
        CGPoint sp = parentsPaired ? s->position() : s->positionInScreen();
        CGPoint dp = parentsPaired ? d->position() : d->positionInScreen();
        // A Drag behavior forces the row even when the positions are equal.
        rows.add(PropertyId::CenterX, differs(sp.x, dp.x) || s->horizontalBehavior() == Behavior::Drag);
        rows.add(PropertyId::CenterY, differs(sp.y, dp.y) || s->verticalBehavior() == Behavior::Drag);
        if (!componentChild) {
            rows.add(PropertyId::Width, differs(s->width(), d->width()));
            rows.add(PropertyId::Height, differs(s->height(), d->height()));
        }
        rows.add(PropertyId::Angle,
                 parentsPaired ? differs(s->angle(), d->angle()) : differs(s->angleInWorld(), d->angleInWorld()));
        rows.add(PropertyId::Scale,
                 parentsPaired ? differs(s->scale(), d->scale()) : differs(s->scaleInWorld(), d->scaleInWorld()));
        rows.add(PropertyId::Opacity, differs(s->opacity(), d->opacity()));
        auto sourceComponent = s->componentScreen();
        // Pushed without the animatable test, so a shared prototype always adds this row.
        if (sourceComponent && component && sourceComponent->prototype() &&
            sourceComponent->prototype() == component->prototype())
            ids.push_back(PropertyId::ComponentArtboard);
        // Returns from the whole function, so component children get no radius, text, shadow,
        // media, stroke, fill or scroll rows.
        if (componentChild) return;
        rows.add(PropertyId::Radius, differs(s->visibleRadius(), d->visibleRadius()));
        rows.add(PropertyId::FontSize, differs(s->fontSize(), d->fontSize()));
        // A change counts only when the destination has text; a source with text over a
        // destination without it adds a row only if the property is animatable.
        rows.add(PropertyId::Text, d->text().has_value() && s->text() != d->text());
        if (s->hasVisibleShadow() || d->hasVisibleShadow()) {
            rows.add(PropertyId::ShadowX, differs(s->shadowOffsetX(), d->shadowOffsetX()));
            rows.add(PropertyId::ShadowY, differs(s->shadowOffsetY(), d->shadowOffsetY()));
            rows.add(PropertyId::ShadowBlur, differs(s->shadowRadius(), d->shadowRadius()));
            rows.add(PropertyId::ShadowColor, !FMColorEqual(s->shadowColor(), d->shadowColor()));
        }
    }
    const auto& sImage = s->image();
    const auto& dImage = d->image();
    if (sImage || dImage) {
        rows.add(PropertyId::Media, !sameImage(sImage, dImage));
        // Volume, time and paused rows need both images to be video or audio.
        if (sImage && dImage && sImage->isVideoOrAudio() && dImage->isVideoOrAudio()) {
            rows.add(PropertyId::MediaVolume, differs(s->mediaVolume(), d->mediaVolume()));
            rows.add(PropertyId::MediaTime, differs(s->mediaTime(), d->mediaTime()));
            rows.add(PropertyId::MediaPaused, s->mediaPaused() != d->mediaPaused());
        }
    }
    if (s->hasVisibleBorder() || d->hasVisibleBorder()) {
        rows.add(PropertyId::StrokeWidth, differs(s->borderWidth(), d->borderWidth()));
        rows.add(PropertyId::StrokeColor, !FMColorEqual(s->borderColor(), d->borderColor()));
    }
    rows.add(PropertyId::FillColor, !FMColorEqual(s->backgroundColor(), d->backgroundColor()));
    if (dHasParent) {
        rows.add(PropertyId::ScrollX,
                 differs(s->contentOffsetX(), d->contentOffsetX()) || isScrollableBehavior(s->horizontalBehavior()));
        rows.add(PropertyId::ScrollY,
                 differs(s->contentOffsetY(), d->contentOffsetY()) || isScrollableBehavior(s->verticalBehavior()));
    }
}

// Calls `visit` for the layer and its tree in the order of FMLayer::depthCompare reversed: each layer before its
// sublayers, siblings from the front-most (highest index) to the back-most. Instances are not descended into.
template <typename Visit>
void walkFrontToBack(const FMLayerPtr& layer, const Visit& visit) {
    // Children [a, b, c] are visited as c and its tree, then b, then a. A component instance is
    // visited, but its sublayers are not.
    visit(layer);
    if (layer->isComponentInstance()) return;
    const FMLayerList children = layer->sublayers();
    for (auto it = children.rbegin(); it != children.rend(); ++it) walkFrontToBack(*it, visit);
}

}  // namespace

bool isAnimatable(const FMLayerPtr& source, const FMLayerPtr& destination, int64_t propertyId) {
    // A null layer on either side is never animatable.
    if (!source || !destination) return false;
    if (destination->isPropertyFrozen(propertyId) || source->isPropertyFrozen(propertyId)) return true;
    return outputsOnto(linksOfScreenOf(source), propertyId, destination.get(), source.get());
}

bool isDrivenProperty(const FMLayerPtr& layer, int64_t propertyId) {
    return layer && outputsOnto(linksOfScreenOf(layer), propertyId, layer.get(), layer.get());
}

bool propertyHasNoKeyframes(int64_t propertyId) {
    switch (propertyId) {
    case PropertyId::None:
    case PropertyId::HorizontalBehavior:
    case PropertyId::MaskSublayers:
    case PropertyId::VerticalBehavior:
    case PropertyId::Media:
    case PropertyId::Text:
    case PropertyId::MediaTime:
    case PropertyId::ComponentArtboard:
    case PropertyId::MediaPaused: return true;
    default: return false;
    }
}

// A null event gives an empty cache with a rowCount of 0.
PropertyCache buildPropertyCache(const FMEvent* event) {
    PropertyCache cache;
    if (!event) return cache;
    // Fills the two unmatched lists as the mapping is built.
    FMLayerMapping mapping = event->mappingOutRemoved(&cache.unmatchedSourceLayers, &cache.unmatchedDestinationLayers);

    // Every mapped layer lies in the source artboard, whose drivers are the ones that count. Walking its tree
    // gives the pairs in layer-list order without sorting them.
    auto artboard = event->sourceArtboard();
    const std::vector<FMLinkPtr> links = artboard ? artboard->links() : std::vector<FMLinkPtr>{};
    if (artboard)
        walkFrontToBack(artboard, [&](const FMLayerPtr& s) {
            FMLayerPtr d = mapping.objectForKey(s);
            if (!d) return;  // unmatched, or a message out of a component (no destination screen)
            auto sParent = s->superPicture();
            auto dParent = d->superPicture();
            // The artboard has no superPicture, so it never counts as paired, and its children
            // pair only when their destination parent is the artboard's match.
            const bool parentsPaired = sParent && dParent && mapping.objectForKey(sParent) == dParent;
            std::vector<int64_t> ids;
            collectRows(s, d, parentsPaired, links, ids);
            if (ids.empty()) {
                cache.identicalLayers.push_back(d);
            } else {
                cache.rowCount += static_cast<int>(ids.size());
                cache.entries.push_back({d, s, std::move(ids)});
            }
        });
    // For example, entries with 3 and 1 rows, 1 identical layer, 2 unmatched destinations and no
    // unmatched sources give 4 + 3 = 7 rows.
    cache.rowCount += static_cast<int>(cache.identicalLayers.size() + cache.unmatchedDestinationLayers.size() +
                                       cache.unmatchedSourceLayers.size());
    return cache;
}

}  // namespace fm
