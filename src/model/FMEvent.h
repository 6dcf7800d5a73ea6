#pragma once
// FMEvent: something happening to a source layer (a tap, a drag beginning, a hover, a message arriving) leads
// somewhere: a transition to a destination screen, a message sent into a component instance, or (without a
// destination) a message sent out of a component. Also the matching of layers between two screens by name.
//
// Event types: the rows of model/EventTypeTable.h (0 "Tap" to 14 "Component Event"); any other value is unnamed.
//
// Observable keys: "source", "destination", "triggerMessage", "sentMessage" (every call); "name" follows
// "source.name" and "type"; "sourceState" follows "source".
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/EventTypeTable.h"
#include "model/FMLayer.h"
#include "platform/foundation/KeyedArchive.h"
#include "platform/foundation/Observable.h"

namespace fm {

class FMPrototype;
class FMScreen;
class FMEvent;
using FMEventPtr = std::shared_ptr<FMEvent>;

namespace EventType {
#define FM_EVENT_TYPE_CONSTANT(name, type, ...) inline constexpr int64_t name = type;
FM_EVENT_TYPES(FM_EVENT_TYPE_CONSTANT)
#undef FM_EVENT_TYPE_CONSTANT
}  // namespace EventType

// The localised name of the type, or the localised "Unknown event type".
std::string stringForEventType(int64_t type);
// The table's touch column: YES for the gestures of a finger (tap, drags, scrolls, touches, long press).
bool isTouchEvent(int64_t type);
// The events whose destination is that very layer, in order.
std::vector<FMEventPtr> eventsInArrayTriggeringState(const std::vector<FMEventPtr>& events, const FMLayerPtr& layer);

// A map from source layers to destination layers, by identity, in insertion order.
class FMLayerMapping {
public:
    void set(const FMLayerPtr& from, const FMLayerPtr& to);
    // The partner of the layer, or null.
    FMLayerPtr objectForKey(const FMLayer* from) const;
    FMLayerPtr objectForKey(const FMLayerPtr& from) const { return objectForKey(from.get()); }
    size_t count() const { return entries_.size(); }
    const std::vector<std::pair<FMLayerPtr, FMLayerPtr>>& entries() const { return entries_; }

private:
    std::vector<std::pair<FMLayerPtr, FMLayerPtr>> entries_;
    std::unordered_map<const FMLayer*, size_t> index_;
};

class FMEvent : public Observable, public Coding {
public:
    // `initWithType:` (`init` is type 0).
    explicit FMEvent(int64_t type = 0) : type_(type) {}

    int64_t type() const { return type_; }
    FMLayerPtr source() const { return source_; }
    void setSource(const FMLayerPtr& source);
    // A screen for a transition, a component instance for a message into a component, null for a message sent
    // out of a component.
    FMLayerPtr destination() const { return destination_; }
    void setDestination(const FMLayerPtr& destination);
    std::shared_ptr<FMPrototype> prototype() const { return prototype_.lock(); }
    void setPrototype(const std::shared_ptr<FMPrototype>& prototype) { prototype_ = prototype; }
    const std::optional<std::string>& triggerMessage() const { return triggerMessage_; }
    void setTriggerMessage(const std::optional<std::string>& message);
    const std::optional<std::string>& sentMessage() const { return sentMessage_; }
    void setSentMessage(const std::optional<std::string>& message);

    // The source layer's screen.
    std::shared_ptr<FMScreen> sourceArtboard() const;

    // ---- Display texts -------------------------------------------------------------------------------------
    std::string sourceText() const;
    std::string destinationText() const;
    std::string name() const;
    // "type: %@: %@ -> %@" (name, source screen's name, destination's name).
    std::string description() const override;
    std::string className() const override { return "FMEvent"; }

    // Same type, copies of the messages, the same source, destination and prototype.
    FMEventPtr copyWithZone() const;
    FMEventPtr copy() const { return copyWithZone(); }
    // Same object, or an event of the same type.
    bool isApproximatlyEqualToEvent(const FMEventPtr& other) const;

    // ---- Layer mapping between screens ---------------------------------------------------------------------
    // The mapping from the source screen to the destination's screen.
    FMLayerMapping mappingOutRemoved(FMLayerList* outRemoved, FMLayerList* outAdded) const;
    // Layers of the two screens matched by name (the first of a name in walk order wins, text layers only with
    // text layers, instances not descended into). Source layers without a partner are handed back as removed,
    // destination layers without one as added.
    static FMLayerMapping mappingFrom(const FMLayerPtr& from, const FMLayerPtr& to, FMLayerList* outRemoved,
                                      FMLayerList* outAdded);

    // ---- Observation ---------------------------------------------------------------------------------------
    Value valueForKey(const std::string& key) const override;
    std::vector<std::string> keyPathsForValuesAffectingKey(const std::string& key) const override;

    // ---- Archiving -----------------------------------------------------------------------------------------
    std::vector<std::string> archiveClassChain() const override { return {"FMEvent", "NSObject"}; }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
    static void registerArchiveClass();

private:
    std::weak_ptr<FMPrototype> prototype_;
    FMLayerPtr source_;
    FMLayerPtr destination_;
    int64_t type_ = 0;
    std::optional<std::string> triggerMessage_;
    std::optional<std::string> sentMessage_;
};

}  // namespace fm
