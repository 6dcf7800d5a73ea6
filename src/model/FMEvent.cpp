/*
 * Event types get their names and touch flags by expanding the FM_EVENT_TYPES table into switch
 * cases, so a type missing from the table falls to the default branch. An FMEvent holds a source
 * layer, a destination, a type and two optional messages, and builds its display texts from them.
 * Its setters wrap each change in will/didChange notifications so observers see it. mappingFrom
 * pairs the layers of two screens by name and collects the unmatched ones as removed and added.
 * Archiving stores the fields under keys that differ from their names, and it leaves the prototype
 * out.
 */
#include "model/FMEvent.h"

#include <unordered_set>

#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "model/PropertyIds.h"
#include "platform/foundation/Text.h"

namespace fm {

namespace {

// clang-format off
#define FM_EVENT_TYPE_NAME(name, type, title, ...) case type: return title;
// clang-format on
const char* eventTypeName(int64_t type) {
    // Each table row becomes a case that returns its title, and any other value gives nullptr.
    switch (type) {
        FM_EVENT_TYPES(FM_EVENT_TYPE_NAME)
    default: return nullptr;
    }
}
#undef FM_EVENT_TYPE_NAME

// A text as the platform's "%@" renders it: nil is "(null)".
std::string text(const std::optional<std::string>& s) { return s ? *s : std::string("(null)"); }
// A null layer and a layer without a name both print as "(null)".
std::string nameOf(const FMLayerPtr& layer) { return layer ? text(layer->name()) : std::string("(null)"); }

Value optionalValue(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

// A missing key or an object of another class gives nullopt, so an absent message stays absent
// rather than becoming an empty string.
std::optional<std::string> decodeString(KeyedUnarchiver& coder, const std::string& key) {
    Value v = coder.decodeObjectOfClasses(key, {"NSString", "NSMutableString"});
    if (!v.isString()) return std::nullopt;
    return v.asString();
}

}  // namespace

std::string stringForEventType(int64_t type) {
    const char* name = eventTypeName(type);
    // The fallback text is localised the same way as the table titles.
    return localized(name ? name : "Unknown event type");
}

// clang-format off
#define FM_EVENT_TYPE_TOUCH(name, type, title, touch, ...) case type: return touch;
// clang-format on
bool isTouchEvent(int64_t type) {
    switch (type) {
        FM_EVENT_TYPES(FM_EVENT_TYPE_TOUCH)
    default: return false;
    }
}
#undef FM_EVENT_TYPE_TOUCH

// Events are matched by pointer identity, not by name, and null entries are skipped.
std::vector<FMEventPtr> eventsInArrayTriggeringState(const std::vector<FMEventPtr>& events, const FMLayerPtr& layer) {
    std::vector<FMEventPtr> result;
    for (const auto& event : events)
        if (event && event->destination() == layer) result.push_back(event);
    return result;
}

// ---- FMLayerMapping ---------------------------------------------------------------------------------------------

void FMLayerMapping::set(const FMLayerPtr& from, const FMLayerPtr& to) {
    // Pairs with a null side are dropped. A repeated source keeps its first position and only has
    // its partner replaced, so entries_ stays in first-insertion order.
    if (!from || !to) return;
    auto it = index_.find(from.get());
    if (it != index_.end()) {
        entries_[it->second].second = to;
        return;
    }
    // The index is recorded before the push, so it equals the new entry's position in entries_.
    index_.emplace(from.get(), entries_.size());
    entries_.emplace_back(from, to);
}

FMLayerPtr FMLayerMapping::objectForKey(const FMLayer* from) const {
    auto it = index_.find(from);
    return it == index_.end() ? nullptr : entries_[it->second].second;
}

// ---- FMEvent ----------------------------------------------------------------------------------------------------

void FMEvent::setSource(const FMLayerPtr& source) {
    willChangeValueForKey("source");
    source_ = source;
    didChangeValueForKey("source");
}

void FMEvent::setDestination(const FMLayerPtr& destination) {
    willChangeValueForKey("destination");
    destination_ = destination;
    didChangeValueForKey("destination");
}

void FMEvent::setTriggerMessage(const std::optional<std::string>& message) {
    willChangeValueForKey("triggerMessage");
    triggerMessage_ = message;
    didChangeValueForKey("triggerMessage");
}

void FMEvent::setSentMessage(const std::optional<std::string>& message) {
    willChangeValueForKey("sentMessage");
    sentMessage_ = message;
    didChangeValueForKey("sentMessage");
}

std::shared_ptr<FMScreen> FMEvent::sourceArtboard() const { return source_ ? source_->screen() : nullptr; }

std::string FMEvent::sourceText() const {
    // With a trigger message, a source "Button" inside a picture gives "Button open", and one with
    // no superPicture gives just "open". A component event without a message gives "(null)". Any
    // other event reads like "Button Tap".
    if (type_ == EventType::ComponentEvent || triggerMessage_) {
        if (source_ && source_->superPicture()) return nameOf(source_) + " " + text(triggerMessage_);
        return text(triggerMessage_);
    }
    return nameOf(source_) + " " + stringForEventType(type_);
}

std::string FMEvent::destinationText() const {
    // An empty result here makes name() show the source text alone.
    if (!sentMessage_) return "";
    if (destination_) return nameOf(destination_) + " " + *sentMessage_;
    return *sentMessage_;
}

std::string FMEvent::name() const {
    std::string destinationPart = destinationText();
    // With sent message "go", destination "Card" gives "Button Tap → Card go". With no destination
    // it gives "Button Tap ⬆︎ go".
    if (destinationPart.empty()) return sourceText();
    // U+2192 RIGHTWARDS ARROW; U+2B06 UPWARDS BLACK ARROW with U+FE0E VARIATION SELECTOR-15 (text style).
    return sourceText() + (destination_ ? " \u2192 " : " \u2B06\uFE0E ") + destinationPart;
}

std::string FMEvent::description() const {
    auto sourceScreen = sourceArtboard();
    std::string screenName = sourceScreen ? text(sourceScreen->name()) : std::string("(null)");
    return "type: " + name() + ": " + screenName + " -> " + nameOf(destination_);
}

// The fields are set directly, so no change notifications fire. Layers and the weak prototype
// reference are shared, and the message strings are copied.
FMEventPtr FMEvent::copyWithZone() const {
    auto copy = std::make_shared<FMEvent>(type_);
    copy->source_ = source_;
    copy->destination_ = destination_;
    copy->prototype_ = prototype_;
    copy->triggerMessage_ = triggerMessage_;
    copy->sentMessage_ = sentMessage_;
    return copy;
}

// Only the type is compared; layers and messages play no part.
bool FMEvent::isApproximatlyEqualToEvent(const FMEventPtr& other) const {
    if (other.get() == this) return true;
    return other && other->type_ == type_;
}

// ---- Layer mapping ---------------------------------------------------------------------------------------------

FMLayerMapping FMEvent::mappingOutRemoved(FMLayerList* outRemoved, FMLayerList* outAdded) const {
    // The mapping runs between the source's screen and the destination's screen, not between the
    // layers themselves.
    auto to = destination_ ? destination_->screen() : nullptr;
    return mappingFrom(sourceArtboard(), to, outRemoved, outAdded);
}

FMLayerMapping FMEvent::mappingFrom(const FMLayerPtr& from, const FMLayerPtr& to, FMLayerList* outRemoved,
                                    FMLayerList* outAdded) {
    FMLayerMapping mapping;
    FMLayerList added;
    FMLayerList removed;
    // When both are given, the two screens map to each other. With no source screen, the
    // destination screen itself counts as added.
    if (from)
        mapping.set(from, to);
    else if (to)
        added.push_back(to);

    // Destination layers by name; the first of a name in walk order wins.
    std::unordered_map<std::string, FMLayerPtr> byName;
    if (to) {
        // The destination is walked first, so byName is complete before any source layer looks up
        // a partner. Component instances are listed, but their children are not.
        enumerateLayerTrees(to->sublayers(), [&](const FMLayerPtr& layer, int64_t* directive) {
            added.push_back(layer);
            if (const auto& name = layer->name()) byName.emplace(*name, layer);
            if (layer->isComponentInstance()) *directive = LayerTreeDirective::SkipChildren;
        });
    }

    std::unordered_set<const FMLayer*> partnered;
    if (from) {
        enumerateLayerTrees(from->sublayers(), [&](const FMLayerPtr& layer, int64_t* directive) {
            // The directive is set before matching, so a matched instance still has its children
            // skipped despite the early return.
            if (layer->isComponentInstance()) *directive = LayerTreeDirective::SkipChildren;
            const auto& name = layer->name();
            if (name) {
                auto it = byName.find(*name);
                // A text layer pairs only with a text layer, and a non-text layer only with a
                // non-text one.
                if (it != byName.end() && layer->text().has_value() == it->second->text().has_value()) {
                    mapping.set(layer, it->second);
                    partnered.insert(it->second.get());
                    byName.erase(it);  // no second source layer may take the same partner
                    return;
                }
            }
            // Unnamed source layers and those without an eligible partner end up here.
            removed.push_back(layer);
        });
    }

    // Either out-parameter may be null, in which case that list is discarded.
    if (outRemoved) *outRemoved = std::move(removed);
    if (outAdded) {
        outAdded->clear();
        // Added is every destination layer that no source layer took, kept in walk order.
        for (auto& layer : added)
            if (!partnered.count(layer.get())) outAdded->push_back(std::move(layer));
    }
    return mapping;
}

// ---- Observation -----------------------------------------------------------------------------------------------

Value FMEvent::valueForKey(const std::string& key) const {
    // The derived keys are recomputed on each call rather than cached.
    if (key == "source") return Value(source_);
    if (key == "destination") return Value(destination_);
    if (key == "prototype") return Value(prototype());
    if (key == "type") return Value(type_);
    if (key == "triggerMessage") return optionalValue(triggerMessage_);
    if (key == "sentMessage") return optionalValue(sentMessage_);
    if (key == "name") return Value(name());
    if (key == "sourceText") return Value(sourceText());
    if (key == "destinationText") return Value(destinationText());
    if (key == "sourceArtboard") return Value(sourceArtboard());
    return Observable::valueForKey(key);
}

std::vector<std::string> FMEvent::keyPathsForValuesAffectingKey(const std::string& key) const {
    // Observers of "name" are notified when the source's name or the type changes.
    if (key == "name") return {"source.name", "type"};
    if (key == "sourceState") return {"source"};
    return Observable::keyPathsForValuesAffectingKey(key);
}

// ---- Archiving -------------------------------------------------------------------------------------------------

void FMEvent::encodeWithCoder(KeyedArchiver& coder) const {
    // Destination is stored as "action", source as "dependent", the sent message as
    // "signal_to_parent" and the trigger message as "source_signal".
    coder.encodeConditionalObject(destination_, "action");
    coder.encodeConditionalObject(source_, "dependent");
    coder.encodeInteger(type_, "type");
    coder.encodeObject(optionalValue(sentMessage_), "signal_to_parent");
    coder.encodeObject(optionalValue(triggerMessage_), "source_signal");
}

bool FMEvent::initWithCoder(KeyedUnarchiver& coder) {
    static const std::set<std::string> kLayer{"FMLayer"};
    // Only objects of class FMLayer are accepted for the two layers, and the prototype is not read
    // back.
    destination_ = coder.decodeObjectOfClasses("action", kLayer).objectAs<FMLayer>();
    source_ = coder.decodeObjectOfClasses("dependent", kLayer).objectAs<FMLayer>();
    type_ = coder.decodeInteger("type");
    sentMessage_ = decodeString(coder, "signal_to_parent");
    triggerMessage_ = decodeString(coder, "source_signal");
    // Decoding reports success whatever the individual fields yielded.
    return true;
}

void FMEvent::registerArchiveClass() {
    // The factory makes a type-0 event, which initWithCoder then fills in.
    KeyedUnarchiver::registerClass("FMEvent", [] { return std::make_shared<FMEvent>(); });
}

}  // namespace fm
