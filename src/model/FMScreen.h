#pragma once
// FMScreen: a screen (artboard), the root of a layer tree. An FMLayer with fixed root-level properties that also
// owns the screen's drivers (FMLink). Its `prototype` is the FMPrototype whose screens hold it (weak).
//
// Fixed properties: opacity 1, angle 0, scale 1, radius 0, both behaviours Static, no visible shadow, never a
// component instance; `screen` is the screen itself.
//
// Observable keys: those of FMLayer, plus "links" (indexed insertion / removal notices from the indexed
// accessors, a setting notice from setLinks).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/FMLayer.h"
#include "platform/graphics/Geometry.h"

namespace fm {

class FMLink;
class FMPrototype;
using FMLinkPtr = std::shared_ptr<FMLink>;

class FMScreen : public FMLayer {
public:
    // Empty links, no component screen, anchor point (0, 0), position (0, 0).
    FMScreen();
    // `initWithCanvasName:size:`: then the size, the name and an opaque white background.
    FMScreen(const std::string& name, CGSize size);
    ~FMScreen() override;

    std::string className() const override { return "FMScreen"; }

    // ---- Drivers -------------------------------------------------------------------------------------------
    std::vector<FMLinkPtr> links() const { return links_; }
    // Stores copies of the given links re-targeted into this screen's tree: each copy's input and output
    // layers become the layers of this screen at the index paths of the layers the original pointed at.
    void setLinks(const std::vector<FMLinkPtr>& links);
    size_t countOfLinks() const { return links_.size(); }
    FMLinkPtr objectInLinksAtIndex(size_t index) const;
    // Indexed accessors of "links". Inserting takes the link away from another screen first.
    void insertObjectInLinksAtIndex(const FMLinkPtr& link, size_t index);
    void removeObjectFromLinksAtIndex(size_t index);
    // Applies every driver of the screen, in list order.
    void applyLinks();

    // A new plain layer that is an instance of this screen (with the screen's internal style).
    FMLayerPtr createComponentInstance();

    std::shared_ptr<FMPrototype> prototype() const { return prototype_.lock(); }
    void setPrototype(const std::shared_ptr<FMPrototype>& prototype);

    // ---- Fixed properties ----------------------------------------------------------------------------------
    float opacity() const override { return 1; }
    void setOpacity(float) override;
    double angle() const override { return 0; }
    void setAngle(double) override;
    double scale() const override { return 1; }
    float radius() const override { return 0; }
    int64_t horizontalBehavior() const override { return 0; }
    int64_t verticalBehavior() const override { return 0; }
    bool hasVisibleShadow() const override { return false; }
    std::shared_ptr<FMScreen> componentScreen() const override { return nullptr; }
    void setComponentScreen(const std::shared_ptr<FMScreen>&) override {}
    std::shared_ptr<FMScreen> screen() const override;
    bool _isPositionApproximatelyEqualTo(CGPoint) const override { return true; }

    // ---- Copying and comparison ----------------------------------------------------------------------------
    // The layer copy, with the drivers re-targeted into the copied tree.
    FMLayerPtr copyWithZone() const override;
    // The layer comparison plus as many links, pairwise approximately equal.
    bool isApproximatlyEqualToLayerHierarchy(const FMLayer& other) const override;

    Value valueForKey(const std::string& key) const override;

    // ---- Archiving -----------------------------------------------------------------------------------------
    std::vector<std::string> archiveClassChain() const override { return {"FMScreen", "FMLayer", "NSObject"}; }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
    static void registerArchiveClass();

    std::shared_ptr<FMScreen> selfScreen() const;

protected:
    FMLayerPtr makeEmptyLayerOfSameClass() const override;

private:
    std::vector<FMLinkPtr> links_;
    std::weak_ptr<FMPrototype> prototype_;
};

}  // namespace fm
