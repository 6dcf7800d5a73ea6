/*
 * Implements the screen: a root layer that stores only its fixed opacity and angle, owns an
 * ordered list of drivers (FMLink), and holds a weak reference back to its prototype. Links arrive
 * in two ways. The indexed accessors add or remove one link at a time and keep each link's screen
 * reference pointing at its owner. setLinks stores retargeted copies of a whole list. copyWithZone
 * goes through setLinks, so a copied screen's drivers point into the copied tree. Reading decodes
 * the layer fields first, then the links, then resets the fixed root properties.
 */
#include "model/FMScreen.h"

#include <algorithm>

#include "model/FMLink.h"
#include "model/FMPrototype.h"

namespace fm {

// Anchor and position both start at the origin; initWithCoder sets the anchor to (0, 0) again
// after reading the layer fields.
FMScreen::FMScreen() {
    anchorPoint_ = CGPoint{0, 0};
    position_ = CGPoint{0, 0};
}

// Delegates to the default constructor first, so the origin anchor is in place before the size,
// name and background are applied.
FMScreen::FMScreen(const std::string& name, CGSize size) : FMScreen() {
    setSize(size);
    setName(name);
    setBackgroundColor(0xffffffffu);
}

FMScreen::~FMScreen() = default;

std::shared_ptr<FMScreen> FMScreen::selfScreen() const { return std::static_pointer_cast<FMScreen>(self()); }

std::shared_ptr<FMScreen> FMScreen::screen() const { return selfScreen(); }

FMLayerPtr FMScreen::makeEmptyLayerOfSameClass() const { return std::make_shared<FMScreen>(); }

// Whatever value is passed, the stored opacity and angle become 1 and 0, so the base fields agree
// with the overridden getters.
void FMScreen::setOpacity(float) { FMLayer::setOpacity(1); }
void FMScreen::setAngle(double) { FMLayer::setAngle(0); }

// The reference stays weak, so a screen never keeps its prototype alive.
void FMScreen::setPrototype(const std::shared_ptr<FMPrototype>& prototype) {
    willChangeValueForKey("prototype");
    prototype_ = prototype;
    didChangeValueForKey("prototype");
}

// ---- Drivers -----------------------------------------------------------------------------------------------------

FMLinkPtr FMScreen::objectInLinksAtIndex(size_t index) const { return index < links_.size() ? links_[index] : nullptr; }

// Example: a link owned by screen A is inserted at index 9 into screen B, which has three links.
// It is first removed from A, then gets B as its screen, and lands at index 3, the clamped end.
void FMScreen::insertObjectInLinksAtIndex(const FMLinkPtr& link, size_t index) {
    if (!link) return;
    auto owner = link->screen();
    // Only a different owner is searched, and the link is removed there through that screen's own
    // accessor, so its observers get their removal notice.
    if (owner && owner.get() != this) {
        auto& others = owner->links_;
        auto it = std::find(others.begin(), others.end(), link);
        if (it != others.end()) owner->removeObjectFromLinksAtIndex(static_cast<size_t>(it - others.begin()));
    }
    // The screen reference is set before the notices, so observers of "links" already see the link
    // owned here.
    link->setScreen(selfScreen());
    index = std::min(index, links_.size());
    willChange(KVOChangeKind::Insertion, {index}, "links");
    links_.insert(links_.begin() + static_cast<ptrdiff_t>(index), link);
    didChange(KVOChangeKind::Insertion, {index}, "links");
}

void FMScreen::removeObjectFromLinksAtIndex(size_t index) {
    if (index >= links_.size()) return;
    FMLinkPtr link = links_[index];
    // The link's screen is cleared only while it still points here; a link already taken by
    // another screen keeps that owner.
    if (link->screen().get() == this) link->setScreen(nullptr);
    willChange(KVOChangeKind::Removal, {index}, "links");
    links_.erase(links_.begin() + static_cast<ptrdiff_t>(index));
    didChange(KVOChangeKind::Removal, {index}, "links");
}

void FMScreen::setLinks(const std::vector<FMLinkPtr>& links) {
    willChangeValueForKey("links");
    // Each given link is copied, not shared, so the originals stay with their own screens; null
    // entries are skipped.
    std::vector<FMLinkPtr> copies;
    copies.reserve(links.size());
    auto me = selfScreen();
    for (const auto& link : links) {
        if (!link) continue;
        FMLinkPtr copy = link->copy();
        copy->setScreen(me);
        // The copy points at the layers of this screen that sit where the original's layers sat.
        auto retarget = [this](const FMLayerPtr& layer) -> FMLayerPtr {
            return layer ? layerAtIndexPath(layer->indexPath()) : nullptr;
        };
        // Input and output are retargeted separately, so a null end stays null.
        copy->setInputLayer(retarget(copy->inputLayer()));
        copy->setOutputLayer(retarget(copy->outputLayer()));
        copies.push_back(std::move(copy));
    }
    // The old list is replaced whole; its links' screen references are left as they were.
    links_ = std::move(copies);
    didChangeValueForKey("links");
}

void FMScreen::applyLinks() {
    // Applies a snapshot of the list, so a driver that changes the links while applying does not
    // disturb the loop.
    std::vector<FMLinkPtr> links = links_;
    for (const auto& link : links) link->apply();
}

FMLayerPtr FMScreen::createComponentInstance() {
    // The instance is a plain FMLayer, because a screen's setComponentScreen ignores its argument.
    auto instance = std::make_shared<FMLayer>();
    instance->takeInternalStyleFrom(*this);
    instance->setComponentScreen(selfScreen());
    return instance;
}

// ---- Copying and comparison ------------------------------------------------------------------------------------

FMLayerPtr FMScreen::copyWithZone() const {
    FMLayerPtr copy = FMLayer::copyWithZone();
    // When the base copy is a screen, setLinks copies this screen's links and retargets them by
    // index path into the copied tree; otherwise the copy gets no links.
    if (auto screen = std::dynamic_pointer_cast<FMScreen>(copy)) screen->setLinks(links_);
    return copy;
}

bool FMScreen::isApproximatlyEqualToLayerHierarchy(const FMLayer& other) const {
    if (&other == this) return true;
    if (!FMLayer::isApproximatlyEqualToLayerHierarchy(other)) return false;
    const auto* screen = dynamic_cast<const FMScreen*>(&other);
    if (!screen || screen->links_.size() != links_.size()) return false;
    // Links are compared pairwise in list order, so the same drivers in a different order count as
    // different.
    for (size_t i = 0; i < links_.size(); ++i)
        if (!links_[i]->isApproximatlyEqualToLink(screen->links_[i])) return false;
    return true;
}

Value FMScreen::valueForKey(const std::string& key) const {
    if (key == "links") {
        Value::Array list;
        list.reserve(links_.size());
        for (const auto& link : links_) list.emplace_back(link);
        return Value(std::move(list));
    }
    if (key == "prototype") return Value(prototype());
    return FMLayer::valueForKey(key);
}

// ---- Archiving -------------------------------------------------------------------------------------------------

void FMScreen::encodeWithCoder(KeyedArchiver& coder) const {
    FMLayer::encodeWithCoder(coder);
    Value::Array list;
    list.reserve(links_.size());
    for (const auto& link : links_) list.emplace_back(link);
    coder.encodeObject(Value(std::move(list)), "links");
    // The owner is a conditional object, so archiving a screen alone does not pull its whole
    // prototype into the archive.
    coder.encodeConditionalObject(prototype(), "owner");
}

bool FMScreen::initWithCoder(KeyedUnarchiver& coder) {
    // A failure reading the layer fields refuses the whole screen; links are accepted only as
    // FMLink, the owner only as FMPrototype.
    if (!decodeLayerFields(coder)) return false;
    static const std::set<std::string> kLinks{"FMLink"}, kOwner{"FMPrototype"};
    links_.clear();
    auto me = selfScreen();
    Value list = coder.decodeArrayOfObjectsOfClasses("links", kLinks);
    for (const Value& item : list.asArray()) {
        auto link = item.objectAs<FMLink>();
        if (!link) continue;
        link->setScreen(me);
        // A driven property is computed, never frozen.
        if (auto output = link->outputLayer()) output->setProperty(link->outputProperty(), false);
        links_.push_back(std::move(link));
    }
    // Whatever the archive held, the fixed root properties are reset here: both behaviours Static
    // (0), no component screen, and an origin anchor.
    horizontalBehavior_ = 0;
    verticalBehavior_ = 0;
    componentScreen_.reset();
    anchorPoint_ = CGPoint{0, 0};
    // The prototype reading this screen may have set it already (a component reached through an instance);
    // an archive without "owner" keeps that.
    if (auto owner = coder.decodeObjectOfClasses("owner", kOwner).objectAs<FMPrototype>()) prototype_ = owner;
    return true;
}

void FMScreen::registerArchiveClass() {
    KeyedUnarchiver::registerClass("FMScreen", [] { return std::make_shared<FMScreen>(); });
}

}  // namespace fm
