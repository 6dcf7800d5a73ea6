/*
 * Serializes, validates, compares and archives named logs with properties, page logs and event
 * logs, each step running the base class's version first and then adding its own fields. Event
 * logs also turn their typed properties into Common Schema form. Dotted property names become
 * nested objects under the log's data. Where the type is in the metadata mapping, a parallel
 * metadata tree records the type code, with each nesting step kept under an "f" level.
 */
#include "telemetry/TLAnalyticsLogs.h"

#include "telemetry/TLCommonSchema.h"
#include "telemetry/TLConstants.h"
#include "telemetry/TLLogger.h"
#include "telemetry/TLUtility.h"

namespace fm {

using namespace tlmodel;

// ---- name and properties ----

Value TLLogWithNameAndProperties::serializeToDictionary() const {
    Value::Dictionary d = TLLogWithProperties::serializeToDictionary().asDictionary();
    put(d, "name", name);
    return Value(std::move(d));
}

bool TLLogWithNameAndProperties::isValid() const {
    if (!TLLogWithProperties::isValid()) return false;
    // A log whose base fields are valid but has no name is reported through invalidField, and that
    // result is returned.
    if (!name) return invalidField(className(), "name");
    return true;
}

bool TLLogWithNameAndProperties::isEqual(const Object& other) const {
    // The cast keeps a log of an unrelated class from comparing equal. Base fields and the name
    // must both match.
    auto* o = dynamic_cast<const TLLogWithNameAndProperties*>(&other);
    return o && TLLogWithProperties::isEqual(other) && name == o->name;
}

void TLLogWithNameAndProperties::encodeWithCoder(KeyedArchiver& coder) const {
    TLLogWithProperties::encodeWithCoder(coder);
    encode(coder, name, "name");
}

bool TLLogWithNameAndProperties::initWithCoder(KeyedUnarchiver& coder) {
    TLLogWithProperties::initWithCoder(coder);
    // The decoding result is not checked, so this reports success even when the archive has no
    // name.
    name = decodeString(coder, "name");
    return true;
}

bool TLPageLog::isEqual(const Object& other) const {
    // A page log adds no fields, so only the type check sets it apart from the base comparison.
    return dynamic_cast<const TLPageLog*>(&other) && TLLogWithNameAndProperties::isEqual(other);
}

// ---- event ----

Value TLEventLog::serializeToDictionary() const {
    Value::Dictionary d = TLLogWithNameAndProperties::serializeToDictionary().asDictionary();
    put(d, "id", eventId);
    // The key is written only when typed properties exist, so logs without them serialize as
    // before.
    if (typedProperties) d.set("typedProperties", Value(typedProperties->serializeToArray()));
    return Value(std::move(d));
}

bool TLEventLog::isValid() const {
    if (!TLLogWithNameAndProperties::isValid()) return false;
    if (!eventId) return invalidField(className(), "eventId");
    return true;
}

bool TLEventLog::isEqual(const Object& other) const {
    auto* o = dynamic_cast<const TLEventLog*>(&other);
    return o && TLLogWithNameAndProperties::isEqual(other) && eventId == o->eventId;
}

void TLEventLog::encodeWithCoder(KeyedArchiver& coder) const {
    TLLogWithNameAndProperties::encodeWithCoder(coder);
    encode(coder, eventId, "id");
    if (typedProperties) coder.encodeObject(Value(typedProperties), "typedProperties");
}

bool TLEventLog::initWithCoder(KeyedUnarchiver& coder) {
    TLLogWithNameAndProperties::initWithCoder(coder);
    eventId = decodeString(coder, "id");
    typedProperties = decodeObject<TLEventProperties>(coder, "typedProperties");
    return true;
}

// ---- Common Schema conversion ----

namespace {

// A tree of named entries in insertion order: leaves hold values, inner entries hold trees.
struct Tree {
    struct Entry {
        std::string key;
        Value leaf;
        std::unique_ptr<Tree> tree;
    };
    std::vector<Entry> entries;

    // Linear search keeps insertion order and stops one key from being added twice.
    Entry* find(const std::string& key) {
        for (auto& e : entries)
            if (e.key == key) return &e;
        return nullptr;
    }
    Tree* addTree(const std::string& key) {
        entries.push_back({key, Value(), std::make_unique<Tree>()});
        return entries.back().tree.get();
    }
    void setLeaf(const std::string& key, Value value) {
        // An existing key, even one holding a subtree, is turned into a leaf, which drops its
        // subtree.
        if (Entry* e = find(key)) {
            e->tree.reset();
            e->leaf = std::move(value);
        } else {
            entries.push_back({key, std::move(value), nullptr});
        }
    }
    void remove(const std::string& key) {
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->key == key) {
                entries.erase(it);
                return;
            }
        }
    }
    // The "f" level of a metadata node, made when missing.
    Tree* level(bool* made = nullptr) {
        // A "f" entry that holds a leaf is removed and replaced by a subtree, and that also counts
        // as made.
        if (Entry* f = find("f"); f && f->tree) return f->tree.get();
        if (made) *made = true;
        remove("f");
        return addTree("f");
    }
    Value toValue() const {
        Value::Dictionary d;
        for (const auto& e : entries) d.set(e.key, e.tree ? e.tree->toValue() : e.leaf);
        return Value(std::move(d));
    }
};

// There is always at least one part: "" gives [""], "a.b" gives ["a","b"] and "a." gives ["a",""].
// Callers can therefore use back() safely.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

Value leafValue(const TLTypedProperty& property) {
    // A missing string becomes "", while a missing date or an unknown property type becomes a null
    // Value.
    if (auto* p = dynamic_cast<const TLStringTypedProperty*>(&property)) return Value(p->value.value_or(""));
    if (auto* p = dynamic_cast<const TLBooleanTypedProperty*>(&property)) return Value(p->value);
    if (auto* p = dynamic_cast<const TLLongTypedProperty*>(&property)) return Value(p->value);
    if (auto* p = dynamic_cast<const TLDoubleTypedProperty*>(&property)) return Value(p->value);
    if (auto* p = dynamic_cast<const TLDateTimeTypedProperty*>(&property)) {
        return p->value ? Value(TLUtility::dateToISO8601(*p->value)) : Value();
    }
    return Value();
}

// Puts the leaf under the key of the node; false (with a warning) when there is no node or the key is taken.
bool addTypedPropertyToPropertyTree(const TLTypedProperty& property, Tree* node, const std::string& key) {
    if (!node || node->find(key)) {
        TLLogWarning(kTLLogTag, "Property key '%@' already has a value, choosing one.", key);
        return false;
    }
    node->setLeaf(key, leafValue(property));
    return true;
}

void addTypedProperty(const TLTypedProperty& property, const Value::Dictionary& mapping, Tree& metadata,
                      Tree& properties) {
    // Only a type found in the mapping gets metadata; for other types the code is null and only
    // the value is written.
    const Value code = mapping.get(property.type.value_or(""));
    const bool typed = !code.isNull();
    const std::vector<std::string> components = split(property.name.value_or(""), '.');
    Tree* node = &properties;
    Tree* meta = &metadata;
    Tree* remembered = nullptr;  // the first metadata node that got a new "f" level here
    // Every component but the last names an object. For "a.b" with a mapped type, the walk builds
    // properties {a:{b:value}} and metadata {f:{a:{f:{b:code}}}}.
    for (size_t i = 0; i + 1 < components.size() && node; ++i) {
        const std::string& component = components[i];
        if (Tree::Entry* entry = node->find(component)) {
            node = entry->tree.get();  // a leaf there leaves no place for the property
            if (!node) break;
        } else {
            node = node->addTree(component);
        }
        if (!typed) continue;
        bool made = false;
        Tree* level = meta->level(&made);
        // This is the one node whose new "f" level can be removed whole if the property is not
        // stored.
        if (made && !remembered) remembered = meta;
        Tree::Entry* entry = level->find(component);
        meta = entry ? entry->tree.get() : level->addTree(component);
        // The metadata slot for this component is a leaf, so the property has nowhere to go and is
        // dropped.
        if (!meta) {
            node = nullptr;
            break;
        }
    }
    const bool put = addTypedPropertyToPropertyTree(property, node, components.back());
    if (typed && put) {
        meta->level()->setLeaf(components.back(), code);
    } else if (remembered) {
        remembered->remove("f");
    }
}

}  // namespace

void TLEventLog::setPropertiesAndMetadataForCSLog(TLCommonSchemaLog& csLog) const {
    if (!typedProperties) return;
    // A baseType that is not a string property counts as missing and falls through to the else
    // branch.
    auto baseType = std::dynamic_pointer_cast<TLStringTypedProperty>(typedProperties->propertyNamed("baseType"));
    std::vector<std::string> baseDataNames;
    // The names are collected before any removal so the property map is not changed while it is
    // being walked.
    for (const auto& key : typedProperties->properties().keys())
        if (key.asString().starts_with("baseData.")) baseDataNames.push_back(key.asString());
    if (baseType) {
        if (baseDataNames.empty()) {
            TLLogWarning(kTLLogTag, "baseType was set but baseData is missing.");
            // baseType is kept only when at least one "baseData." property goes with it.
            typedProperties->removePropertyNamed("baseType");
        }
    } else {
        // Without a valid baseType, every baseData property and any non-string baseType are
        // removed from the log's own typed properties.
        for (const auto& name : baseDataNames) typedProperties->removePropertyNamed(name);
        if (!baseDataNames.empty()) TLLogWarning(kTLLogTag, "baseData was set but baseType is missing or invalid.");
        typedProperties->removePropertyNamed("baseType");
    }

    Tree metadata, properties;
    for (const auto& [key, value] : typedProperties->properties()) {
        const std::string& name = key.asString();
        auto property = value.objectAs<TLTypedProperty>();
        if (!property) continue;
        // baseType must be a single value and baseData must be an object, so entries with the
        // wrong shape are skipped instead of being nested.
        if (name.starts_with("baseType.")) {
            TLLogWarning(kTLLogTag, "baseType must not be an object.");
            continue;
        }
        if (name == "baseData") {
            TLLogWarning(kTLLogTag, "baseData must be an object.");
            continue;
        }
        addTypedProperty(*property, metadataTypeIdMapping, metadata, properties);
    }
    if (!properties.entries.empty()) {
        // A new data object is set only when some property was stored, so a log with none keeps
        // its data field.
        csLog.data = std::make_shared<TLCSData>();
        csLog.data->setProperties(properties.toValue().asDictionary());
    }
    if (!metadata.entries.empty()) {
        // Existing extensions are kept, but the metadata extension is always replaced.
        if (!csLog.ext) csLog.ext = std::make_shared<TLCSExtensions>();
        csLog.ext->metadataExt = std::make_shared<TLMetadataExtension>();
        csLog.ext->metadataExt->metadata = metadata.toValue().asDictionary();
    }
}

std::shared_ptr<TLCommonSchemaLog> TLEventLog::toCommonSchemaLogForTargetToken(const std::string& token,
                                                                               uint32_t flags) const {
    // The base conversion fills the shared fields first. Name, properties and metadata, and tag
    // then go on top of it.
    auto csLog = TLLogWithNameAndProperties::toCommonSchemaLogForTargetToken(token, flags);
    csLog->name = name;
    setPropertiesAndMetadataForCSLog(*csLog);
    csLog->tag = tag;
    return csLog;
}

}  // namespace fm
