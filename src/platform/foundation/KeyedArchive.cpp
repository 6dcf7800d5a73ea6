/*
 * Writes and reads keyed archives: binary property lists whose root dictionary holds $archiver,
 * $version, $top and a flat $objects array. Objects refer to each other by UID, an index into
 * $objects, and UID 0 is the $null entry. KeyedArchiver walks Values and Coding objects depth
 * first, sharing repeated ones by identity, and builds the root dictionary last. KeyedUnarchiver
 * checks the root keys, then decodes on demand from the current object's entries. It maps class
 * records to builtin readers or registered factories and applies allow-lists and depth, stack and
 * size limits. The first error is kept.
 */
#include "platform/foundation/KeyedArchive.h"

#include <pthread.h>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

#include "platform/foundation/BinaryPlist.h"

namespace fm {

namespace {

// Both are written into the root dictionary. The reader requires the archiver name to match but
// only checks that $version, when present, is an integer.
constexpr int64_t kArchiveVersion = 100000;
const char* const kArchiverName = "NSKeyedArchiver";

// Writing and reading recurse once per level of nesting. Below this much free stack they stop with an error.
constexpr size_t kStackReserve = 256 * 1024;

// Whether the calling thread has less than kStackReserve of its stack left.
bool stackNearlyUsedUp() {
    // Worked out once per thread from pthread_getattr_np, a non-portable call: the lowest address
    // of the thread's stack. It stays null when the call fails, and the check then always answers
    // false.
    thread_local const char* const lowest = [] {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) return static_cast<const char*>(nullptr);
        void* address = nullptr;
        size_t size = 0;
        int rc = pthread_attr_getstack(&attr, &address, &size);
        pthread_attr_destroy(&attr);
        return rc == 0 ? static_cast<const char*>(address) : nullptr;
    }();
    // The stack grows toward lower addresses. here < lowest + kStackReserve means fewer than 256
    // KiB (262144 bytes) lie between this frame and the end of the stack.
    if (!lowest) return false;
    const char* here = static_cast<const char*>(__builtin_frame_address(0));
    return here < lowest + kStackReserve;
}

// Point text as the platform writes it: "{x, y}", each number in its shortest exact form.
std::string pointText(double x, double y) {
    char buf[80];
    char* p = buf;
    *p++ = '{';
    p = std::to_chars(p, buf + 38, x).ptr;
    *p++ = ',';
    *p++ = ' ';
    p = std::to_chars(p, buf + 78, y).ptr;
    *p++ = '}';
    return std::string(buf, p);
}

// Skips spaces and tabs and one optional '+', which from_chars would reject. It then reads the
// number and skips the blanks after it, so p stops at the next delimiter. On failure, p is left
// after the skipped prefix.
bool parseNumber(const char*& p, const char* end, double& out) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    if (p < end && *p == '+') ++p;
    auto r = std::from_chars(p, end, out);
    if (r.ec != std::errc()) return false;
    p = r.ptr;
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    return true;
}

// Accepts leading spaces, then braces around two comma-separated numbers with blanks allowed
// around each. Anything after the closing brace is ignored. For example, " { 3 , +4 }" reads x =
// 3, y = 4.
bool parsePointText(const std::string& s, double& x, double& y) {
    const char* p = s.data();
    const char* end = p + s.size();
    while (p < end && *p == ' ') ++p;
    if (p == end || *p++ != '{') return false;
    if (!parseNumber(p, end, x) || p == end || *p++ != ',') return false;
    if (!parseNumber(p, end, y) || p == end || *p++ != '}') return false;
    return true;
}

// Registry of decodable classes.
struct Registry {
    // lookupFactory takes the lock shared and registerClass takes it exclusively, so a class may
    // be registered while other threads decode.
    std::shared_mutex mutex;
    std::unordered_map<std::string, KeyedUnarchiver::Factory> factories;
};
Registry& registry() {
    // A function-local static, so it is built on first use, whatever order globals are initialized
    // in.
    static Registry r;
    return r;
}

KeyedUnarchiver::Factory lookupFactory(const std::string& name) {
    Registry& r = registry();
    std::shared_lock lock(r.mutex);
    auto it = r.factories.find(name);
    // Returns a copy of the factory, so the lock is released before the factory is called. An
    // empty Factory means the name is unknown.
    return it == r.factories.end() ? KeyedUnarchiver::Factory() : it->second;
}

// The classes this layer reads and writes itself.
enum class Builtin : uint8_t {
    // Which reader or writer handles a class; None means no builtin one, so a registered factory
    // must. The Inline kinds never come from a class record. They label the unarchiver's four
    // fixed ClassInfo entries for strings, numbers, data and dates stored bare in $objects.
    None,
    Array,
    Dictionary,
    Set,
    OrderedSet,
    String,
    Data,
    Date,
    UUID,
    URL,
    NSValue,
    Null,
    // Plain property-list values stored inline in $objects.
    InlineString,
    InlineNumber,
    InlineData,
    InlineDate,
};

struct BuiltinClass {
    const char* name;
    Builtin kind;
    // The class and its superclasses, most derived first. It is written as $classes, and reading
    // matches allow-lists against any of its names.
    std::vector<std::string> chain;
};

const std::vector<BuiltinClass>& builtinClasses() {
    // Mutable variants map to the same Builtin as their immutable classes. Their chains let an
    // allow-list naming only NSArray admit an NSMutableArray.
    static const std::vector<BuiltinClass> table = {
        {"NSArray", Builtin::Array, {"NSArray", "NSObject"}},
        {"NSMutableArray", Builtin::Array, {"NSMutableArray", "NSArray", "NSObject"}},
        {"NSDictionary", Builtin::Dictionary, {"NSDictionary", "NSObject"}},
        {"NSMutableDictionary", Builtin::Dictionary, {"NSMutableDictionary", "NSDictionary", "NSObject"}},
        {"NSSet", Builtin::Set, {"NSSet", "NSObject"}},
        {"NSMutableSet", Builtin::Set, {"NSMutableSet", "NSSet", "NSObject"}},
        {"NSOrderedSet", Builtin::OrderedSet, {"NSOrderedSet", "NSObject"}},
        {"NSMutableOrderedSet", Builtin::OrderedSet, {"NSMutableOrderedSet", "NSOrderedSet", "NSObject"}},
        {"NSString", Builtin::String, {"NSString", "NSObject"}},
        {"NSMutableString", Builtin::String, {"NSMutableString", "NSString", "NSObject"}},
        {"NSData", Builtin::Data, {"NSData", "NSObject"}},
        {"NSMutableData", Builtin::Data, {"NSMutableData", "NSData", "NSObject"}},
        {"NSDate", Builtin::Date, {"NSDate", "NSObject"}},
        {"NSUUID", Builtin::UUID, {"NSUUID", "NSObject"}},
        {"NSURL", Builtin::URL, {"NSURL", "NSObject"}},
        {"NSValue", Builtin::NSValue, {"NSValue", "NSObject"}},
        {"NSNull", Builtin::Null, {"NSNull", "NSObject"}},
    };
    return table;
}

const BuiltinClass* findBuiltin(const std::string& name) {
    // A linear search over the 17 entries; any other name answers null.
    for (const BuiltinClass& b : builtinClasses())
        if (name == b.name) return &b;
    return nullptr;
}

// The general damage error, code -1. Unknown classes and values of the wrong kind get codes of
// their own in the unarchiver.
Error damagedError(const std::string& reason) {
    return Error(errors::kFablemarkDomain, -1, "The archive is damaged.", reason);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Value objects

bool ArchiveUUID::isEqual(const Object& o) const {
    // Equal only to another ArchiveUUID with the same bytes.
    auto other = dynamic_cast<const ArchiveUUID*>(&o);
    return other && std::memcmp(bytes, other->bytes, sizeof bytes) == 0;
}
size_t ArchiveUUID::hash() const {
    // Hashes the raw bytes, so UUIDs equal under isEqual hash alike.
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

bool ArchiveURL::isEqual(const Object& o) const {
    auto other = dynamic_cast<const ArchiveURL*>(&o);
    return other && base == other->base && relative == other->relative;
}
// The shift on base's hash keeps a swap of base and relative from giving the same hash.
size_t ArchiveURL::hash() const { return std::hash<std::string>()(relative) ^ (std::hash<std::string>()(base) << 1); }

bool ArchiveSet::isEqual(const Object& o) const {
    auto other = dynamic_cast<const ArchiveSet*>(&o);
    // Sets of different size, or with different orderedness, are never equal. Ordered sets compare
    // member by member.
    if (!other || ordered != other->ordered || members.size() != other->members.size()) return false;
    if (ordered) return members == other->members;
    // The same members with the same multiplicities, in any order.
    std::unordered_map<Value, size_t, ValueHash> counts;
    // Each member here adds one to its count; each of the other set's members takes one away. A
    // member missing, or already used up, means the sets differ. For example, {a, a, b} against
    // {a, b, b}: the second b finds b's count at 0.
    for (const Value& m : members) ++counts[m];
    for (const Value& n : other->members) {
        auto it = counts.find(n);
        if (it == counts.end() || it->second == 0) return false;
        --it->second;
    }
    return true;
}
// Depends only on size and orderedness, so sets that are equal in any order always hash alike.
size_t ArchiveSet::hash() const { return members.size() * 41 + (ordered ? 1 : 0); }

bool ArchivePoint::isEqual(const Object& o) const {
    auto other = dynamic_cast<const ArchivePoint*>(&o);
    return other && x == other->x && y == other->y;
}
// The shift on y's hash keeps (x, y) and (y, x) from hashing alike.
size_t ArchivePoint::hash() const { return std::hash<double>()(x) ^ (std::hash<double>()(y) << 1); }

// ---------------------------------------------------------------------------------------------------------
// KeyedArchiver

struct KeyedArchiver::Impl {
    using Ref = bplist::Writer::Ref;
    // The keys and values of one object being written. A frame is reused by later objects at the
    // same depth, which keeps its storage.
    struct Frame {
        std::vector<Ref> keys, values;
    };
    // A conditional object not yet written: the object, kept alive, and every reserved node that
    // must become its UID, or 0, in complete().
    struct Pending {
        ObjectPtr object;
        std::vector<Ref> nodes;
    };

    // Reserves the root dictionary's node first, and makes $objects entry 0 the string $null so
    // that UID 0 means nil. frames[0] collects the keys of $top.
    explicit Impl(KeyedArchiver& owner) : owner(owner) {
        topNode = w.reserve();
        objects.push_back(w.addString("$null"));
        frames.resize(1);
    }

    KeyedArchiver& owner;
    bplist::Writer w;
    Ref topNode = 0;
    std::vector<Ref> objects;  // the node of each $objects entry, by UID
    std::vector<Frame> frames;
    // Starts at 1 because frames[0] is always in use. beginObject opens frames[depth] and
    // endObject closes it.
    size_t depth = 1;  // frames in use; frames[0] is $top
    // Maps the address of a data buffer, array, dictionary or object to its UID, so a value met
    // twice is written once and referenced twice.
    std::unordered_map<const void*, uint64_t> identity;
    std::vector<Value> retainedValues;  // keep identities stable while the archive is being made
    std::vector<ObjectPtr> retainedObjects;
    // Indexed by writer node, so a bool, number or string shares a $objects entry only when the
    // writer hands back the same node for it.
    std::vector<uint32_t> scalarUids;  // by string / number node: its $objects entry (0: none yet)
    // A Coding type's class record is written once, found by its dynamic type; builtin class
    // records are found by name.
    std::unordered_map<std::type_index, uint64_t> classUidsByType;
    std::unordered_map<std::string, uint64_t> classUidsByName;
    std::unordered_map<const Object*, Pending> pending;
    struct Later {
        Ref node;
        std::function<Value()> make;
        std::string failure;
    };
    // Data whose bytes are made in complete(). Each node was reserved and placed in $objects when
    // encodeDataLater ran.
    std::vector<Later> later;
    // 0 until the first null element. NSNull is then written once, and every later null element
    // refers to it.
    uint64_t nullObjectUid = 0;
    std::optional<Error> error;
    bool finished = false;  // no more encoding: finishEncoding has begun
    // Whether the archive is complete (Ready), its bytes made (Made), or its completion cut short by an exception.
    enum class Bytes { Unmade, Cut, Ready, Made } bytes = Bytes::Unmade;
    void complete();
    // Completes the archive the first time; whether its bytes may be made.
    bool ready();
    // Set by releaseObjects. From then on, containers and objects are refused: the addresses in
    // identity may belong to new values.
    bool objectsReleased = false;

    Ref uidNode(uint64_t uid) { return w.addUID(uid); }

    Ref keyNode(const std::string& key) { return w.addString(key); }

    void put(const std::string& key, Ref value) {
        Ref k = keyNode(key);
        Frame& f = frames[depth - 1];
        // A duplicate is found by comparing key nodes, not key text.
        for (size_t i = 0; i < f.keys.size(); ++i)
            if (f.keys[i] == k) {  // a key written twice keeps the last value
                f.values[i] = value;
                return;
            }
        f.keys.push_back(k);
        f.values.push_back(value);
    }

    // The table grows to at least twice its size. For example, node 10 with 4 slots makes it 11
    // long, and node 12 then makes it 22. Zero can mean none yet, because entry 0 is always $null
    // and no scalar gets UID 0.
    uint64_t scalar(Ref node) {
        if (node >= scalarUids.size()) scalarUids.resize(std::max<size_t>(node + 1, scalarUids.size() * 2), 0);
        if (!scalarUids[node]) {
            scalarUids[node] = static_cast<uint32_t>(objects.size());
            objects.push_back(node);
        }
        return scalarUids[node];
    }

    // Keeps only the first failure. encode then stops descending, and ready() makes no bytes.
    void fail(const std::string& reason) {
        if (!error) error = Error(errors::kFablemarkDomain, -2, "The document could not be written.", reason);
    }

    // On failure the object is still opened and given a UID. The caller's endObject stays paired
    // with it, and the error makes the archive unusable anyway.
    uint64_t beginObject() {
        // depth - 1 objects are open; this one is level `depth`.
        if (depth > kKeyedArchiveMaxDepth)
            fail("Its objects are nested more than " + std::to_string(kKeyedArchiveMaxDepth) + " levels deep.");
        else if (stackNearlyUsedUp())
            fail("Its objects are nested too deeply to be written on this thread.");
        // The UID is the next $objects index. Its node is reserved now and filled by endObject, so
        // children written in between get higher UIDs.
        uint64_t uid = objects.size();
        objects.push_back(w.reserve());
        // A frame is added only the first time this depth is reached; later objects at this depth
        // clear it and reuse it.
        if (depth == frames.size()) frames.emplace_back();
        frames[depth].keys.clear();
        frames[depth].values.clear();
        ++depth;
        return uid;
    }

    // Must get the uid that beginObject returned, while that object's frame is still the
    // innermost.
    void endObject(uint64_t uid) {
        Frame& f = frames[depth - 1];
        w.setDictionary(objects[uid], f.keys.data(), f.values.data(), f.keys.size());
        --depth;
    }

    // Adds a new $objects entry {$classes: chain, $classname: chain[0]}. An empty chain gives an
    // empty class name.
    uint64_t classRecord(const std::vector<std::string>& chain) {
        uint64_t uid = objects.size();
        std::vector<Ref> names;
        names.reserve(chain.size());
        for (const std::string& c : chain) names.push_back(w.addString(c));
        Ref keys[2] = {w.addString("$classes"), w.addString("$classname")};
        Ref values[2] = {w.addArray(names.data(), names.size()), w.addString(chain.empty() ? "" : chain[0])};
        objects.push_back(w.addDictionary(keys, values, 2));
        return uid;
    }

    // Each builtin class record is written at most once per archive. Every caller passes a name
    // from builtinClasses(), so findBuiltin finds it.
    uint64_t builtinClassUid(const char* name) {
        auto it = classUidsByName.find(name);
        if (it != classUidsByName.end()) return it->second;
        const BuiltinClass* b = findBuiltin(name);
        uint64_t uid = classRecord(b->chain);
        classUidsByName.emplace(name, uid);
        return uid;
    }

    void putClass(const char* builtinName) { put("$class", uidNode(builtinClassUid(builtinName))); }

    // True, with uid set, when identityKey has already been written.
    bool remember(const void* identityKey, uint64_t& uid) {
        auto it = identity.find(identityKey);
        if (it == identity.end()) return false;
        uid = it->second;
        return true;
    }

    // An element of an array, set or dictionary: null becomes NSNull.
    uint64_t element(const Value& v) {
        // A null element becomes a reference to the shared NSNull object, because a UID of 0 in a
        // collection would read as nil.
        if (!v.isNull()) return encode(v);
        if (!nullObjectUid) {
            nullObjectUid = beginObject();
            putClass("NSNull");
            endObject(nullObjectUid);
        }
        return nullObjectUid;
    }

    // The caller has already opened uid with beginObject. This writes $class and NS.objects and
    // closes the object.
    uint64_t encodeElements(const Value::Array& items, const char* cls, uint64_t uid) {
        putClass(cls);
        std::vector<Ref> refs;
        refs.reserve(items.size());
        // Each element is written before NS.objects is put. Nested objects take frames of their
        // own, one level deeper.
        for (const Value& item : items) refs.push_back(uidNode(element(item)));
        put("NS.objects", w.addArray(refs.data(), refs.size()));
        endObject(uid);
        return uid;
    }

    uint64_t encode(const Value& v) {
        // Returns 0, nil, so the key being written still gets a value.
        if (error) return 0;  // the archive is lost anyway: go no deeper
        uint64_t uid;
        switch (v.kind()) {
        // Null is UID 0 itself, the $null entry.
        case Value::Kind::Null: return 0;
        // Bools, numbers and strings go straight into $objects as plist scalars, shared through
        // scalar().
        case Value::Kind::Bool: return scalar(w.addBool(v.asBool()));
        case Value::Kind::Integer: return scalar(w.addInteger(v.asInteger()));
        case Value::Kind::Real:
            return scalar(v.isFloat() ? w.addFloat(static_cast<float>(v.asReal())) : w.addReal(v.asReal()));
        case Value::Kind::String: return scalar(w.addString(v.asString()));
        case Value::Kind::Data:
            // Data is keyed by the address of its buffer, so two Values sharing one buffer are
            // written once.
            if (remember(&v.asData(), uid)) return uid;
            uid = objects.size();
            objects.push_back(w.addData(v));
            identity.emplace(&v.asData(), uid);
            return uid;
        case Value::Kind::Date:
            // A date is written as an NSDate object with NS.time, not as a plist date. Dates are
            // never shared: each one makes a new object.
            uid = beginObject();
            putClass("NSDate");
            put("NS.time", w.addReal(v.asDate()));
            endObject(uid);
            return uid;
        case Value::Kind::Array:
            if (objectsReleased) return refuseAfterRelease();
            // The container's identity is stored right after beginObject, before its elements. A
            // container that reaches itself again therefore gets its own UID instead of recursing.
            if (remember(&v.asArray(), uid)) return uid;
            retainedValues.push_back(v);
            uid = beginObject();
            identity.emplace(&v.asArray(), uid);
            return encodeElements(v.asArray(), "NSArray", uid);
        case Value::Kind::Dictionary: {
            if (objectsReleased) return refuseAfterRelease();
            if (remember(&v.asDictionary(), uid)) return uid;
            retainedValues.push_back(v);
            uid = beginObject();
            identity.emplace(&v.asDictionary(), uid);
            putClass("NSDictionary");
            const Value::Dictionary& d = v.asDictionary();
            std::vector<Ref> keys, values;
            keys.reserve(d.size());
            values.reserve(d.size());
            // Keys go through element() like values, so a null key becomes NSNull. NS.keys and
            // NS.objects stay parallel by index.
            for (const auto& [key, value] : d) {
                keys.push_back(uidNode(element(key)));
                values.push_back(uidNode(element(value)));
            }
            put("NS.keys", w.addArray(keys.data(), keys.size()));
            put("NS.objects", w.addArray(values.data(), values.size()));
            endObject(uid);
            return uid;
        }
        case Value::Kind::Object: return objectsReleased ? refuseAfterRelease() : encodeObject(v.asObject());
        }
        return 0;
    }

    // The identities of released objects may be other objects' by now.
    uint64_t refuseAfterRelease() {
        fail("Objects cannot be written after the archive let go of them.");
        return 0;
    }

    // Coding is tried first, so a type that is both Coding and one of the value types below is
    // written by its own encodeWithCoder.
    uint64_t encodeObject(const ObjectPtr& o) {
        if (!o) return 0;
        uint64_t uid;
        if (remember(o.get(), uid)) return uid;
        Object* obj = o.get();
        // Opens the object's dictionary and makes later references to the same object point at it.
        auto begin = [&] {
            uint64_t id = beginObject();
            identity.emplace(obj, id);
            retainedObjects.push_back(o);
            return id;
        };
        if (auto coding = dynamic_cast<Coding*>(obj)) {
            uid = begin();
            // The record is written only when the type is first inserted, so each dynamic type's
            // chain is written once per archive.
            auto [it, inserted] = classUidsByType.try_emplace(std::type_index(typeid(*obj)), 0);
            if (inserted) it->second = classRecord(coding->archiveClassChain());
            put("$class", uidNode(it->second));
            // encodeWithCoder calls back into the public encode methods. They put into this
            // object's frame, because depth now points past it.
            coding->encodeWithCoder(owner);
            endObject(uid);
            return uid;
        }
        if (auto uuid = dynamic_cast<ArchiveUUID*>(obj)) {
            uid = begin();
            putClass("NSUUID");
            put("NS.uuidbytes", w.addData(uuid->bytes, sizeof uuid->bytes));
            endObject(uid);
            return uid;
        }
        if (auto url = dynamic_cast<ArchiveURL*>(obj)) {
            uid = begin();
            putClass("NSURL");
            uint64_t base = 0;
            // A base becomes an NSURL object of its own, with a nil base. An empty base is written
            // as NS.base UID 0.
            if (!url->base.empty()) {
                // The base is itself a URL (without a base of its own).
                base = beginObject();
                putClass("NSURL");
                put("NS.base", uidNode(0));
                put("NS.relative", uidNode(scalar(w.addString(url->base))));
                endObject(base);
            }
            put("NS.base", uidNode(base));
            put("NS.relative", uidNode(scalar(w.addString(url->relative))));
            endObject(uid);
            return uid;
        }
        // begin() opens the set's object and returns its uid before encodeElements runs.
        if (auto set = dynamic_cast<ArchiveSet*>(obj))
            return encodeElements(set->members, set->ordered ? "NSOrderedSet" : "NSSet", begin());
        if (auto point = dynamic_cast<ArchivePoint*>(obj)) {
            uid = begin();
            putClass("NSValue");
            // The reader accepts only NS.special 1, with the point's text under NS.pointval.
            put("NS.special", w.addInteger(1));
            put("NS.pointval", uidNode(scalar(w.addString(pointText(point->x, point->y)))));
            endObject(uid);
            return uid;
        }
        // Any other kind of Object fails the whole archive.
        fail("Objects of class " + obj->className() + " cannot be archived.");
        return 0;
    }
};

// Impl keeps a reference to this archiver, so Coding objects are handed the public interface.
KeyedArchiver::KeyedArchiver() : impl_(std::make_unique<Impl>(*this)) {}
KeyedArchiver::~KeyedArchiver() = default;

// Ignored once finishEncoding has begun. A nil value, or an encode that failed, still puts UID 0
// under key.
void KeyedArchiver::encodeObject(const Value& value, const std::string& key) {
    if (impl_->finished) return;
    uint64_t uid = impl_->encode(value);
    impl_->put(key, impl_->uidNode(uid));
}

// The object is written only if something writes it unconditionally by the end; otherwise the key
// reads nil.
void KeyedArchiver::encodeConditionalObject(const ObjectPtr& object, const std::string& key) {
    Impl& m = *impl_;
    if (m.finished) return;
    if (m.objectsReleased) {
        m.refuseAfterRelease();
        return;
    }
    uint64_t uid = 0;
    // Nil, or already written: the reference is known now and is put directly.
    if (!object || m.remember(object.get(), uid)) {
        m.put(key, m.uidNode(uid));
        return;
    }
    // Decided at the end: the object may still be written unconditionally later.
    Impl::Ref node = m.w.reserve();
    // The same object under several keys shares one Pending entry, with one node per key.
    Impl::Pending& p = m.pending[object.get()];
    if (!p.object) p.object = object;
    p.nodes.push_back(node);
    m.put(key, node);
}

void KeyedArchiver::encodeBool(bool v, const std::string& key) {
    if (!impl_->finished) impl_->put(key, impl_->w.addBool(v));
}
void KeyedArchiver::encodeInt32(int32_t v, const std::string& key) {
    if (!impl_->finished) impl_->put(key, impl_->w.addInteger(v));
}
void KeyedArchiver::encodeInt64(int64_t v, const std::string& key) {
    if (!impl_->finished) impl_->put(key, impl_->w.addInteger(v));
}
void KeyedArchiver::encodeFloat(float v, const std::string& key) {
    if (!impl_->finished) impl_->put(key, impl_->w.addFloat(v));
}
void KeyedArchiver::encodeDouble(double v, const std::string& key) {
    if (!impl_->finished) impl_->put(key, impl_->w.addReal(v));
}
void KeyedArchiver::encodeBytes(const void* bytes, size_t length, const std::string& key) {
    if (!impl_->finished) impl_->put(key, impl_->w.addData(bytes, length));
}

// Each call makes a new $objects entry; nothing here is shared by identity.
void KeyedArchiver::encodeSharedData(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes,
                                     const std::string& key) {
    Impl& m = *impl_;
    if (m.finished) return;
    const uint64_t uid = m.objects.size();
    m.objects.push_back(m.w.addData(std::move(owner), bytes));
    m.put(key, m.uidNode(uid));
}

// If make answers something that is neither data nor null, the archive fails with the failure
// text.
void KeyedArchiver::encodeDataLater(std::function<Value()> make, const std::string& key, std::string failure) {
    Impl& m = *impl_;
    if (m.finished) return;
    // Its object is filled in by finishEncoding, once the data is there.
    const uint64_t uid = m.objects.size();
    const Impl::Ref node = m.w.reserve();
    m.objects.push_back(node);
    m.later.push_back({node, std::move(make), std::move(failure)});
    m.put(key, m.uidNode(uid));
}

size_t KeyedArchiver::dataLaterCount() const { return impl_->later.size(); }

// Call this after the last container or object has been encoded. Any later encode of one fails the
// archive. Scalars, data and conditional references stay allowed.
void KeyedArchiver::releaseObjects() {
    Impl& m = *impl_;
    m.objectsReleased = true;
    m.retainedObjects.clear();
    m.retainedValues.clear();
    // Conditional objects are matched by address only from here on.
    for (auto& [object, p] : m.pending) p.object.reset();
}

const std::optional<Error>& KeyedArchiver::error() const { return impl_->error; }

// The archive's last objects (the data made late, the conditional objects) and its top: what its bytes are made of.
void KeyedArchiver::Impl::complete() {
    Impl& m = *this;
    // Completes the archive. First each pending make runs in order, and the first error stops the
    // rest. Then every reserved conditional node becomes its object's UID if the object was
    // written unconditionally by now, else 0. Last, the $top dictionary, the $objects array and
    // the root dictionary are built in the reserved root node.
    for (Impl::Later& later : m.later) {
        if (m.error) break;
        // make runs here, during finishEncoding, not when the data was registered.
        const Value data = later.make();
        if (data.isData())
            m.w.setData(later.node, data);
        else if (!data.isNull())  // null stays the null object
            m.fail(later.failure);
    }
    m.later.clear();
    for (auto& [object, p] : m.pending) {
        uint64_t uid = 0;
        // remember leaves uid at 0 when the object was never written, so its keys read nil.
        m.remember(object, uid);
        for (Impl::Ref node : p.nodes) m.w.setUID(node, uid);
    }
    const Impl::Frame& top = m.frames[0];
    Impl::Ref topDict = m.w.addDictionary(top.keys.data(), top.values.data(), top.keys.size());
    Impl::Ref objects = m.w.addArray(m.objects.data(), m.objects.size());
    Impl::Ref keys[4] = {m.w.addString("$version"), m.w.addString("$archiver"), m.w.addString("$top"),
                         m.w.addString("$objects")};
    Impl::Ref values[4] = {m.w.addInteger(kArchiveVersion), m.w.addString(kArchiverName), topDict, objects};
    m.w.setDictionary(m.topNode, keys, values, 4);
}

// finished is set before complete(), so anything encoded from a make callback is ignored. Cut
// marks the attempt, so a throw partway through leaves the archive unfinishable rather than
// completing it twice. After an error, Made makes every later call answer false as well.
bool KeyedArchiver::Impl::ready() {
    if (bytes == Bytes::Unmade) {
        finished = true;
        bytes = Bytes::Cut;  // until the completion has run whole
        complete();
        bytes = Bytes::Ready;
    }
    if (bytes != Bytes::Ready) return false;
    if (!error) return true;
    bytes = Bytes::Made;
    return false;
}

// Empty on an archive error, or once the bytes have been made.
std::vector<uint8_t> KeyedArchiver::finishEncoding() {
    Impl& m = *impl_;
    if (!m.ready()) return {};
    // The writer's output is made from what it holds without changing it: memory that cannot be had for it leaves
    // the archive ready to be finished again.
    std::vector<uint8_t> bytes = m.w.finish(m.topNode);
    m.bytes = Impl::Bytes::Made;
    return bytes;
}

// Streams the bytes through emit. bytes stays Ready, so this form may run again. It answers false
// on an archive error, or when the writer's finish answers false.
bool KeyedArchiver::finishEncoding(const std::function<bool(std::span<const uint8_t>)>& emit) {
    return impl_->ready() && impl_->w.finish(impl_->topNode, emit);
}

// True while no error is recorded and the bytes are neither made nor cut short.
bool KeyedArchiver::finishable() const {
    return !impl_->error && (impl_->bytes == Impl::Bytes::Unmade || impl_->bytes == Impl::Bytes::Ready);
}

// Writes root under the key "root". An empty vector means the encode failed.
std::vector<uint8_t> KeyedArchiver::archivedData(const Value& root) {
    KeyedArchiver a;
    a.encodeObject(root, "root");
    return a.finishEncoding();
}

// ---------------------------------------------------------------------------------------------------------
// KeyedUnarchiver

namespace {

// The classes a decode admits: a caller's set, or a single name.
struct AllowList {
    // At most one of set and one is used. With neither, has admits nothing.
    const std::set<std::string>* set = nullptr;
    const std::string* one = nullptr;
    // For a collection read as a list of its own kind: what its members (a dictionary's values) and a dictionary's
    // keys may be. Then a member that is nil is damage too. None: members are read under this same list.
    const AllowList* members = nullptr;
    // When null, a dictionary's keys are read under the members list.
    const AllowList* keys = nullptr;

    bool has(const std::string& name) const { return set ? set->count(name) > 0 : (one && *one == name); }
    // Lists the admitted names for error text, for example {NSArray, NSString}. A std::set keeps
    // them sorted.
    std::string describe() const {
        std::string s = "{";
        if (set) {
            for (const std::string& n : *set) s += (s.size() > 1 ? ", " : "") + n;
        } else if (one) {
            s += *one;
        }
        return s + "}";
    }
};

// AllowList stores pointers, so the names it refers to must outlive the decode; these last for the
// whole program.
const std::string kNSString = "NSString";
const std::string kNSURL = "NSURL";
const std::string kNSArray = "NSArray";
const std::string kNSDictionary = "NSDictionary";

}  // namespace

// The unarchiver's state: the reader, the caches of decoded objects and classes, the stack of
// objects being read, and the first error.
struct KeyedUnarchiver::Impl {
    // How $objects entry N has been decoded so far.
    enum class State : uint8_t { InProgress, Done, ClassRecord };
    // An object's decoding state and value. A ClassRecord slot uses only classIndex.
    struct Slot {
        State state;
        uint32_t classIndex;
        Value value;
    };
    struct ClassInfo {
        std::string name;
        Builtin kind = Builtin::None;
        std::vector<std::string> chain;  // as this program knows it, not as the archive claims
        Factory factory;
        // False for a factory class until its first object is made and asked for its chain.
        bool chainKnown = false;
    };
    // key points either into the archive's bytes or into a string held by convertedKeys, so it
    // stays valid as long as those do. value is a raw plist object reference.
    struct Entry {
        std::string_view key;
        uint64_t value;
    };

    std::vector<uint8_t> bytes;  // the archive, when the unarchiver keeps a copy of its own
    bplist::Reader r;
    Limits limits;
    bplist::Object objectsArray;
    uint64_t objectCount = 0;
    // Sized to objectCount by fromDataWithoutCopy. It stores index + 1, so the zero fill means an
    // object not met yet.
    std::vector<uint32_t> slotIndex;  // per UID: 0 = not met yet, else index + 1 into slots
    std::vector<Slot> slots;
    std::vector<ClassInfo> classes;
    // The entries of each object being read, innermost at frameDepth - 1; frames[0] is $top.
    // Frames are reused by later objects at the same depth.
    std::vector<std::vector<Entry>> frames;
    size_t frameDepth = 0;
    // Nesting of objects under decode, checked against limits.maxDepth. It differs from frameDepth
    // because builtin classes push no frame.
    size_t depth = 0;
    // Keys that are not plain ASCII, converted once per plist reference. They are kept so that
    // Entry views into them stay valid.
    std::unordered_map<uint64_t, std::string> convertedKeys;
    std::optional<Error> error;

    // decode uses indexes 0 to 3 for strings, numbers, data and dates stored bare in $objects.
    Impl() {
        classes.reserve(16);
        // Classes of the plain values stored inline in $objects, at fixed indexes.
        classes.push_back({"NSString", Builtin::InlineString, {"NSString", "NSObject"}, {}, true});
        classes.push_back({"NSNumber", Builtin::InlineNumber, {"NSNumber", "NSValue", "NSObject"}, {}, true});
        classes.push_back({"NSData", Builtin::InlineData, {"NSData", "NSObject"}, {}, true});
        classes.push_back({"NSDate", Builtin::InlineDate, {"NSDate", "NSObject"}, {}, true});
    }

    // Keeps only the first error. Every decode path checks it and stops.
    void fail(const std::string& reason) {
        if (!error) error = damagedError(reason);
    }
    // An object of a class this reader does not know: a later version's archive, maybe.
    void failForClass(const std::string& reason) {
        if (!error) error = Error(errors::kFablemarkDomain, kUnknownClassError, "The archive is damaged.", reason);
    }
    // A value that is not what its key holds.
    void failForValue(const std::string& reason) {
        if (!error) error = Error(errors::kFablemarkDomain, kDamagedValueError, "The archive is damaged.", reason);
    }

    static std::string quoted(const std::string& key) { return "'" + key + "'"; }

    // Fills `out` with the entries of a dictionary; false (with the error set) when it is malformed.
    bool readEntries(const bplist::Object& dict, std::vector<Entry>& out) {
        out.clear();
        // The reservation is capped at 65536 entries, so a damaged count cannot ask for a huge
        // allocation before any entry is read.
        out.reserve(std::min<uint64_t>(dict.count, 1 << 16));
        for (uint64_t i = 0; i < dict.count; ++i) {
            uint64_t k, v;
            bplist::Object key;
            if (!r.keyRef(dict, i, k) || !r.valueRef(dict, i, v) || !r.object(k, key)) {
                fail("An object's keys or values are out of bounds.");
                return false;
            }
            // Plain ASCII keys are viewed in place. ASCII-typed keys with high bytes, and UTF-16
            // keys, are converted through r.string and cached.
            if (key.type == bplist::Type::AsciiString) {
                std::string_view view = r.asciiView(key);
                bool plain = true;
                for (char c : view) plain = plain && static_cast<unsigned char>(c) < 0x80;
                if (plain) {
                    out.push_back({view, v});
                    continue;
                }
            } else if (key.type != bplist::Type::Utf16String) {
                fail("An object has a key that is not a string.");
                return false;
            }
            auto it = convertedKeys.find(k);
            if (it == convertedKeys.end()) {
                std::string s;
                r.string(key, s);
                it = convertedKeys.emplace(k, std::move(s)).first;
            }
            out.push_back({it->second, v});
        }
        return true;
    }

    const Entry* find(const std::vector<Entry>& entries, std::string_view key) const {
        // Keys of one object often differ only at the end ("size.width", "size.height", "color.0", "color.1"):
        // the last byte is compared before the rest.
        if (key.empty()) {
            for (const Entry& e : entries)
                if (e.key.empty()) return &e;
            return nullptr;
        }
        // The first matching entry wins, so a key repeated in a damaged dictionary reads its first
        // value.
        const char last = key.back();
        for (const Entry& e : entries)
            if (e.key.size() == key.size() && e.key.back() == last &&
                std::memcmp(e.key.data(), key.data(), key.size() - 1) == 0)
                return &e;
        return nullptr;
    }

    // Only the innermost object's keys are searched. With no frame pushed, nothing is found.
    const Entry* lookup(std::string_view key) const {
        if (frameDepth == 0) return nullptr;
        return find(frames[frameDepth - 1], key);
    }

    // frameDepth rises only when the entries were read, so a failure leaves the stack as it was.
    bool pushFrame(const bplist::Object& dict) {
        if (frameDepth == frames.size()) frames.emplace_back();
        if (!readEntries(dict, frames[frameDepth])) return false;
        ++frameDepth;
        return true;
    }

    // The bplist object of $objects entry `uid`.
    bool entry(uint64_t uid, uint64_t& index, bplist::Object& o) {
        // index receives the plist object reference stored in $objects at uid.
        if (uid >= objectCount) {
            fail("The archive refers to object " + std::to_string(uid) + ", which does not exist.");
            return false;
        }
        if (!r.ref(objectsArray, uid, index) || !r.object(index, o)) {
            fail("Object " + std::to_string(uid) + " of the archive is out of bounds.");
            return false;
        }
        return true;
    }

    // A value stored under a key: inline, or through a UID when the writer stored it in $objects.
    bool resolveInline(uint64_t ref, bplist::Object& o) {
        if (!r.object(ref, o)) {
            fail("A value of the archive is out of bounds.");
            return false;
        }
        // UID 0 gives an empty Object standing for $null; other UIDs are followed to their entry.
        if (o.type == bplist::Type::UID) {
            uint64_t index;
            if (o.integer == 0) {
                o = bplist::Object{};  // $null
                return true;
            }
            return entry(static_cast<uint64_t>(o.integer), index, o);
        }
        return true;
    }

    // Returns the slot's index; slotIndex keeps index + 1.
    uint32_t newSlot(uint64_t uid, State state, uint32_t classIndex, Value value = {}) {
        slots.push_back({state, classIndex, std::move(value)});
        slotIndex[uid] = static_cast<uint32_t>(slots.size());
        return static_cast<uint32_t>(slots.size() - 1);
    }

    // Passes when any name in the class's chain is admitted, so an allow-list naming a superclass
    // admits its subclasses. Otherwise it sets the damaged-value error.
    bool allowed(const ClassInfo& c, const AllowList& allow, const std::string& key) {
        for (const std::string& n : c.chain)
            if (allow.has(n)) return true;
        failForValue("value for key " + quoted(key) + " was of unexpected class '" +
                     (c.chain.empty() ? c.name : c.chain[0]) + "'. Allowed classes are '" + allow.describe() + "'.");
        return false;
    }

    // The class record at `uid`, resolved to something this program can decode.
    bool classFor(uint64_t uid, uint32_t& classIndex) {
        // A class record is parsed once and cached as a ClassRecord slot. Any other slot at that
        // UID means the reference is damaged.
        if (uid < objectCount && slotIndex[uid]) {
            const Slot& s = slots[slotIndex[uid] - 1];
            if (s.state != State::ClassRecord) {
                fail("An object's class reference does not refer to a class.");
                return false;
            }
            classIndex = s.classIndex;
            return true;
        }
        uint64_t index;
        bplist::Object rec;
        if (!entry(uid, index, rec)) return false;
        if (rec.type != bplist::Type::Dict) {
            fail("An object's class reference does not refer to a class.");
            return false;
        }
        std::string name;
        std::vector<std::string> names;
        for (uint64_t i = 0; i < rec.count; ++i) {
            uint64_t k, v;
            bplist::Object key, val;
            if (!r.keyRef(rec, i, k) || !r.valueRef(rec, i, v) || !r.object(k, key) || !r.object(v, val)) {
                fail("A class record is out of bounds.");
                return false;
            }
            std::string keyText;
            // Keys that are not strings are skipped.
            if (!r.string(key, keyText)) continue;
            if (keyText == "$classname") {
                if (!r.string(val, name)) {
                    fail("A class record has a class name that is not a string.");
                    return false;
                }
            } else if (keyText == "$classes" && val.type == bplist::Type::Array) {
                names.reserve(std::min<uint64_t>(val.count, 64));
                // At most 64 superclass names are read; names that cannot be read are skipped.
                for (uint64_t j = 0; j < val.count && j < 64; ++j) {
                    uint64_t e;
                    bplist::Object s;
                    std::string text;
                    if (r.ref(val, j, e) && r.object(e, s) && r.string(s, text)) names.push_back(std::move(text));
                }
            }
        }
        if (name.empty()) {
            fail("A class record has no class name.");
            return false;
        }
        ClassInfo info;
        // The archive's own name first, then its superclasses as it lists them.
        const auto resolve = [&info](const std::string& candidate) {
            if (const BuiltinClass* b = findBuiltin(candidate)) {
                info.kind = b->kind;
                info.chain = b->chain;
                info.chainKnown = true;
                return true;
            }
            if (Factory f = lookupFactory(candidate)) {
                info.factory = std::move(f);
                return true;
            }
            return false;
        };
        // When the archive's own class name is unknown, its listed superclasses are tried in
        // order, so the object is read as its nearest known ancestor. The chain is then that
        // ancestor's, while info.name keeps the archive's name for messages.
        if (!resolve(name))
            for (const std::string& n : names)
                if (n != name && resolve(n)) break;
        info.name = std::move(name);
        // Neither builtin nor registered: the unknown-class error code, kept apart from general
        // damage.
        if (info.kind == Builtin::None && !info.factory) {
            failForClass("cannot decode object of class (" + info.name + "): the class is unknown.");
            return false;
        }
        classes.push_back(std::move(info));
        classIndex = static_cast<uint32_t>(classes.size() - 1);
        newSlot(uid, State::ClassRecord, classIndex);
        return true;
    }

    // The member references of a collection stored under `name` of its dictionary. A collection without them is
    // damage, not an empty one: the platform's archiver writes them for every collection, empty ones included.
    bool uidArray(const std::vector<Entry>& entries, std::string_view name, const std::string& key,
                  std::vector<uint64_t>& uids) {
        // The UIDs are not range-checked here; decode checks each one.
        uids.clear();
        const Entry* e = find(entries, name);
        if (!e) return failWithoutMembers(name, key);
        bplist::Object a;
        if (!r.object(e->value, a) || a.type != bplist::Type::Array) {
            fail("The elements of a collection are not an array.");
            return false;
        }
        uids.reserve(std::min<uint64_t>(a.count, 1 << 16));
        for (uint64_t i = 0; i < a.count; ++i) {
            uint64_t ref;
            bplist::Object u;
            if (!r.ref(a, i, ref) || !r.object(ref, u) || u.type != bplist::Type::UID) {
                fail("An element of a collection is not an object reference.");
                return false;
            }
            uids.push_back(static_cast<uint64_t>(u.integer));
        }
        return true;
    }

    // present stays false when the key is absent or holds UID 0. The string may be stored inline,
    // or as a reference decoded under allowName.
    bool stringFor(const std::vector<Entry>& entries, std::string_view key, const std::string& ctx,
                   const std::string& allowName, std::string& out, bool& present) {
        present = false;
        const Entry* e = find(entries, key);
        if (!e) return true;
        bplist::Object o;
        if (!r.object(e->value, o)) {
            fail("A value of the archive is out of bounds.");
            return false;
        }
        if (o.type == bplist::Type::UID) {
            if (o.integer == 0) return true;
            AllowList allow{nullptr, &allowName};
            Value v = decode(static_cast<uint64_t>(o.integer), allow, ctx);
            if (error) return false;
            if (!v.isString()) {
                fail("value for key " + quoted(ctx) + " is damaged.");
                return false;
            }
            out = v.asString();
        } else if (!r.string(o, out)) {
            fail("value for key " + quoted(ctx) + " is damaged.");
            return false;
        }
        present = true;
        return true;
    }

    // Failures on the way down nested collections: their texts are made out of line, so that they take no room in
    // the frames of every level.
    [[gnu::noinline, gnu::cold]] bool failWithoutMembers(std::string_view name, const std::string& key) {
        failForValue("value for key " + quoted(key) + " is a collection without its \"" + std::string(name) + "\".");
        return false;
    }
    [[gnu::noinline, gnu::cold]] void failForNilCollection(const std::string& key) {
        failForValue("value for key " + quoted(key) + " is nil where a collection belongs.");
    }
    [[gnu::noinline, gnu::cold]] bool failForNilMember(const std::string& key) {
        failForValue("value for key " + quoted(key) + " holds nil where an object belongs.");
        return false;
    }

    // A member of a collection read as a list of its own kind is an object, never nil.
    bool memberPresent(uint64_t uid, const AllowList& allow, const std::string& key) {
        // UID 0 passes only when the allow-list has no members list; with one, a nil member fails.
        return uid != 0 || !allow.members || failForNilMember(key);
    }

    // Whether the members of the collection at `uid`, read before under other allow-lists, are what `allow` admits.
    bool membersAdmitted(uint64_t uid, const AllowList& allow, const std::string& key) {
        // A collection cached from an earlier read keeps no record of the lists it was checked
        // against. So each member is decoded again under the stricter lists, and the results are
        // dropped. For example, an array first read under {NSArray, NSNumber} fails here when read
        // again as an array of NSString.
        uint64_t index;
        bplist::Object o;
        std::vector<Entry> entries;
        std::vector<uint64_t> keyUids, valueUids;
        if (!entry(uid, index, o) || !readEntries(o, entries) || !uidArray(entries, "NS.objects", key, valueUids))
            return false;
        // NS.keys is checked only when present, so arrays and sets take the same path as
        // dictionaries.
        if (find(entries, "NS.keys") && !uidArray(entries, "NS.keys", key, keyUids)) return false;
        const AllowList& values = *allow.members;
        const AllowList& keys = allow.keys ? *allow.keys : values;
        // Keys are checked first, against the keys list (or the members list when it is absent),
        // then values against the members list.
        for (const auto& [uids, admitted] : {std::pair{&keyUids, &keys}, std::pair{&valueUids, &values}})
            for (uint64_t u : *uids) {
                if (!memberPresent(u, allow, key)) return false;
                decode(u, *admitted, key);
                if (error) return false;
            }
        return true;
    }

    // Decodes one of the classes this layer knows. Keys of the object's dictionary are in `entries`.
    Value decodeBuiltin(Builtin kind, const std::string& className, std::vector<Entry> entries, const AllowList& allow,
                        const std::string& key) {
        // Reads an integer or a real, inline or through a UID. It answers false, leaving out
        // unchanged, when the key is absent or holds anything else.
        auto number = [&](std::string_view k, double& out) {
            const Entry* e = find(entries, k);
            bplist::Object o;
            if (!e || !resolveInline(e->value, o)) return false;
            if (o.type == bplist::Type::Real)
                out = o.real;
            else if (o.type == bplist::Type::Integer)
                out = static_cast<double>(o.integer);
            else
                return false;
            return true;
        };
        switch (kind) {
        case Builtin::Array:
        case Builtin::Set:
        case Builtin::OrderedSet: {
            std::vector<uint64_t> uids;
            if (!uidArray(entries, "NS.objects", key, uids)) return {};
            // Members fall back to the collection's own list when no members list is given.
            const AllowList& members = allow.members ? *allow.members : allow;
            Value::Array items;
            items.reserve(uids.size());
            for (uint64_t u : uids) {
                if (!memberPresent(u, allow, key)) return {};
                // A member decoded as null stays in the items: an NSNull, or a nil reference
                // allowed when there is no members list.
                items.push_back(decode(u, members, key));
                if (error) return {};
            }
            if (kind == Builtin::Array) return Value(std::move(items));
            auto set = std::make_shared<ArchiveSet>();
            set->ordered = kind == Builtin::OrderedSet;
            set->members = std::move(items);
            return Value(std::move(set));
        }
        case Builtin::Dictionary: {
            std::vector<uint64_t> keyUids, valueUids;
            if (!uidArray(entries, "NS.keys", key, keyUids) || !uidArray(entries, "NS.objects", key, valueUids))
                return {};
            const AllowList& values = allow.members ? *allow.members : allow;
            const AllowList& keys = allow.keys ? *allow.keys : values;
            // Keys and values pair by index, so unequal counts are damage.
            if (keyUids.size() != valueUids.size()) {
                fail("A dictionary has " + std::to_string(keyUids.size()) + " keys and " +
                     std::to_string(valueUids.size()) + " values.");
                return {};
            }
            Value::Dictionary d;
            // Capped like the other reservations, so a damaged count costs no huge allocation.
            d.reserve(std::min<size_t>(keyUids.size(), 1 << 16));
            for (size_t i = 0; i < keyUids.size(); ++i) {
                if (!memberPresent(keyUids[i], allow, key) || !memberPresent(valueUids[i], allow, key)) return {};
                Value k = decode(keyUids[i], keys, key);
                Value v = decode(valueUids[i], values, key);
                if (error) return {};
                if (k.isNull() || k.isArray() || k.isDictionary() || k.objectAs<ArchiveSet>()) {
                    // Keys are strings and numbers in practice; collections as keys are refused (they hash
                    // poorly, which a damaged archive could turn into a very slow read).
                    fail("A dictionary has a key that is null or a collection.");
                    return {};
                }
                d.set(k, std::move(v));  // a repeated key keeps the last value
            }
            return Value(std::move(d));
        }
        case Builtin::String: {
            std::string s;
            bool present;
            if (!stringFor(entries, "NS.string", key, kNSString, s, present)) return {};
            return Value(std::move(s));
        }
        case Builtin::Data: {
            const Entry* e = find(entries, "NS.data");
            // A missing NS.data, or one holding null, reads as empty data, not as damage.
            if (!e) return Value::data(Value::Bytes());
            bplist::Object o;
            if (!resolveInline(e->value, o)) return {};
            if (o.type == bplist::Type::Null) return Value::data(Value::Bytes());
            if (o.type != bplist::Type::Data) {
                fail("value for key " + quoted(key) + " is damaged.");
                return {};
            }
            return Value::data(r.dataBytes(o), static_cast<size_t>(o.count));
        }
        case Builtin::Date: {
            // A missing or non-numeric NS.time reads as time 0.
            double t = 0;
            number("NS.time", t);
            return Value::date(t);
        }
        case Builtin::UUID: {
            const Entry* e = find(entries, "NS.uuidbytes");
            bplist::Object o;
            // The UUID's bytes must be stored as data exactly 16 bytes long.
            if (!e || !resolveInline(e->value, o) || o.type != bplist::Type::Data || o.count != 16) {
                fail("value for key " + quoted(key) + " is a damaged UUID.");
                return {};
            }
            auto uuid = std::make_shared<ArchiveUUID>();
            std::memcpy(uuid->bytes, r.dataBytes(o), 16);
            return Value(std::move(uuid));
        }
        case Builtin::URL: {
            auto url = std::make_shared<ArchiveURL>();
            bool present;
            if (!stringFor(entries, "NS.relative", key, kNSString, url->relative, present)) return {};
            if (const Entry* e = find(entries, "NS.base")) {
                bplist::Object o;
                if (!r.object(e->value, o)) {
                    fail("A value of the archive is out of bounds.");
                    return {};
                }
                if (o.type == bplist::Type::UID && o.integer != 0) {
                    AllowList urlOnly{nullptr, &kNSURL};
                    Value base = decode(static_cast<uint64_t>(o.integer), urlOnly, key);
                    if (error) return {};
                    // A base that has a base of its own becomes that outer base, so the result has
                    // at most one level. For example, a base {base "a", relative "b"} gives "a". A
                    // base stored as a plain string is taken as it is.
                    if (auto b = base.objectAs<ArchiveURL>()) url->base = b->base.empty() ? b->relative : b->base;
                } else if (o.type == bplist::Type::AsciiString || o.type == bplist::Type::Utf16String) {
                    r.string(o, url->base);
                }
            }
            return Value(std::move(url));
        }
        case Builtin::NSValue: {
            double special = 0;
            number("NS.special", special);
            std::string text;
            bool present;
            // Only NSValue objects with NS.special 1 and a string under NS.pointval are read, as
            // points; every other kind fails.
            if (special != 1 || !stringFor(entries, "NS.pointval", key, kNSString, text, present) || !present) {
                fail("value for key " + quoted(key) + " is an " + className + " of a kind that cannot be read.");
                return {};
            }
            auto point = std::make_shared<ArchivePoint>();
            if (!parsePointText(text, point->x, point->y)) {
                fail("value for key " + quoted(key) + " is a damaged point.");
                return {};
            }
            return Value(std::move(point));
        }
        // NSNull reads as null.
        case Builtin::Null: return {};
        default: break;
        }
        // The Inline kinds and None never come from a class record's builtin kind, so they end
        // here as damage.
        fail("value for key " + quoted(key) + " is damaged.");
        return {};
    }

    // Decodes $objects entry `uid` under the allow-list.
    Value decode(uint64_t uid, const AllowList& allow, const std::string& key) {
        // Each decoded object is kept in slots by UID, so an object referenced twice reads as one
        // Value. Strings and data are kept too; numbers, bools and dates are read again each time.
        if (error || uid == 0) return {};
        if (uid >= objectCount) {
            fail("The archive refers to object " + std::to_string(uid) + ", which does not exist.");
            return {};
        }
        if (uint32_t si = slotIndex[uid]) {
            const Slot& s = slots[si - 1];
            if (s.state == State::ClassRecord) {
                fail("value for key " + quoted(key) + " refers to a class record, not an object.");
                return {};
            }
            const ClassInfo& c = classes[s.classIndex];
            // A builtin still InProgress is a collection that reached itself. A factory object
            // still InProgress is returned half-made, so Coding objects can refer back to an
            // object that contains them.
            if (s.state == State::InProgress && c.kind != Builtin::None) {
                fail("The archive contains a collection that contains itself (key " + quoted(key) + ").");
                return {};
            }
            if (!allowed(c, allow, key)) return {};
            const bool collection = c.kind == Builtin::Array || c.kind == Builtin::Dictionary ||
                                    c.kind == Builtin::Set || c.kind == Builtin::OrderedSet;
            // A collection reused under a members list has its members checked again against that
            // list.
            if (allow.members && collection && !membersAdmitted(uid, allow, key)) return {};
            return s.value;
        }
        uint64_t index;
        bplist::Object o;
        if (!entry(uid, index, o)) return {};
        switch (o.type) {
        case bplist::Type::AsciiString:
        case bplist::Type::Utf16String: {
            // Bare strings are checked as class 0, NSString; numbers and bools as class 1, data as
            // 2, dates as 3.
            if (!allowed(classes[0], allow, key)) return {};
            std::string s;
            r.string(o, s);
            Value v(std::move(s));
            newSlot(uid, State::Done, 0, v);
            return v;
        }
        case bplist::Type::Integer:
            if (!allowed(classes[1], allow, key)) return {};
            return Value(static_cast<long long>(o.integer));
        case bplist::Type::Real:
            if (!allowed(classes[1], allow, key)) return {};
            return o.isFloat ? Value(static_cast<float>(o.real)) : Value(o.real);
        case bplist::Type::Bool:
            if (!allowed(classes[1], allow, key)) return {};
            return Value(o.boolValue);
        case bplist::Type::Data: {
            if (!allowed(classes[2], allow, key)) return {};
            Value v = Value::data(r.dataBytes(o), static_cast<size_t>(o.count));
            newSlot(uid, State::Done, 2, v);
            return v;
        }
        case bplist::Type::Date:
            if (!allowed(classes[3], allow, key)) return {};
            return Value::date(o.real);
        case bplist::Type::Dict: break;
        default: failForValue("value for key " + quoted(key) + " is not an object."); return {};
        }

        // An object: {"$class": class record, keys...}.
        uint64_t classUid = 0;
        bool hasClass = false;
        // Only $class is looked for here, and the loop stops at the first one found. A $class
        // whose value is not a UID, or a key that cannot be read, ends the search, and the object
        // counts as having no class.
        for (uint64_t i = 0; i < o.count && !hasClass; ++i) {
            uint64_t k, v;
            bplist::Object ko, vo;
            if (!r.keyRef(o, i, k) || !r.object(k, ko)) break;
            if (ko.type == bplist::Type::AsciiString && r.asciiView(ko) == "$class") {
                if (r.valueRef(o, i, v) && r.object(v, vo) && vo.type == bplist::Type::UID) {
                    classUid = static_cast<uint64_t>(vo.integer);
                    hasClass = true;
                } else {
                    break;
                }
            }
        }
        if (!hasClass) {
            fail("value for key " + quoted(key) + " is not an object (it has no class).");
            return {};
        }
        uint32_t classIndex;
        if (!classFor(classUid, classIndex)) return {};
        if (slotIndex[uid]) {  // the object is its own class record
            fail("value for key " + quoted(key) + " is damaged.");
            return {};
        }
        // The limits are checked after the class is known but before the object's slot exists, so
        // a refusal leaves nothing half-made.
        if (depth >= limits.maxDepth) {
            fail("The archive is nested more than " + std::to_string(limits.maxDepth) + " levels deep.");
            return {};
        }
        if (stackNearlyUsedUp()) {
            fail("The archive is nested too deeply to be read on this thread.");
            return {};
        }

        // A pointer into classes, which a nested decode may grow and so move. For builtins, kind
        // and name are copied before decodeBuiltin runs.
        ClassInfo* c = &classes[classIndex];
        if (c->kind != Builtin::None) {
            if (!allowed(*c, allow, key)) return {};
            std::vector<Entry> entries;
            if (!readEntries(o, entries)) return {};
            Builtin kind = c->kind;
            std::string name = c->name;
            // The slot is InProgress while the members are read; that is how decode detects
            // collections that contain themselves.
            uint32_t si = newSlot(uid, State::InProgress, classIndex);
            ++depth;
            Value v = decodeBuiltin(kind, name, std::move(entries), allow, key);
            --depth;
            if (error) return {};
            slots[si].state = State::Done;
            slots[si].value = v;
            return v;
        }

        // A factory object is made first, then filled by initWithCoder, which reads from the frame
        // pushed for it. The slot holds the object meanwhile, so references back to it resolve.
        ObjectPtr object = c->factory();
        auto coding = dynamic_cast<Coding*>(object.get());
        if (!coding) {
            fail("cannot decode object of class (" + c->name + "): the class does not support archiving.");
            return {};
        }
        // The chain is asked of the first object of the class, and then reused for every later
        // object of it.
        if (!c->chainKnown) {
            c->chain = coding->archiveClassChain();
            if (c->chain.empty()) c->chain.push_back(object->className());
            c->chainKnown = true;
        }
        if (!allowed(*c, allow, key)) return {};
        uint32_t si = newSlot(uid, State::InProgress, classIndex, Value(object));
        if (!pushFrame(o)) return {};
        ++depth;
        bool ok = coding->initWithCoder(*owner);
        --depth;
        --frameDepth;
        slots[si].state = State::Done;
        // A failed object's slot becomes Done with null, so later references to it read null.
        if (!ok || error) {
            slots[si].value = Value();
            return {};
        }
        // A replacement takes over the slot, so later references get it. References made during
        // initWithCoder still hold the original object.
        if (ObjectPtr replacement = coding->replacementAfterDecoding()) slots[si].value = Value(replacement);
        return slots[si].value;
    }

    // The value stored under `key` of the current object as a number, through a UID if need be.
    // False when absent (or $null); sets the error when present but not a number.
    bool scalarFor(const std::string& key, bplist::Object& o) {
        if (error) return false;
        const Entry* e = lookup(key);
        if (!e || !resolveInline(e->value, o)) return false;
        if (o.type == bplist::Type::Null) return false;
        if (o.type == bplist::Type::Integer || o.type == bplist::Type::Real || o.type == bplist::Type::Bool)
            return true;
        fail("value for key " + quoted(key) + " is not a number.");
        return false;
    }

    // The object under `key` of the current object: absent keys read null, anything but a reference fails.
    Value decodeKey(const std::string& key, AllowList allow) {
        if (error) return {};
        const Entry* e = lookup(key);
        if (!e) return {};
        const uint64_t uid = referenceUnder(*e, key);
        if (error) return {};
        return decode(uid, allow, key);
    }

    // The object reference stored in `e`; fails when it holds anything else.
    [[gnu::noinline]] uint64_t referenceUnder(const Entry& e, const std::string& key) {
        bplist::Object o;
        if (r.object(e.value, o) && o.type == bplist::Type::UID) return static_cast<uint64_t>(o.integer);
        failForValue("value for key " + quoted(key) + " is not an object.");
        return 0;
    }

    // The collection under `key` of the current object, read as a list of its own kind (`allow` names the
    // collection's class and its members'): none when the key is absent, or holds nil and `nilIsNone`; anything
    // else that is not such a collection fails. Members that declined to be read (read as nil) are left out.
    Value decodeCollectionKey(const std::string& key, const AllowList& allow, bool nilIsNone) {
        if (error) return {};
        const Entry* e = lookup(key);
        if (!e) return {};
        const uint64_t uid = referenceUnder(*e, key);
        if (error) return {};
        if (uid == 0) {
            if (!nilIsNone) failForNilCollection(key);
            return {};
        }
        Value v = decode(uid, allow, key);
        if (!error) leaveOutDeclined(v);
        return v;
    }

    [[gnu::noinline]] static void leaveOutDeclined(Value& v) {
        // A member that read as null is dropped. A dictionary is rebuilt without its null-valued
        // entries, keeping the rest in order.
        const auto declined = [](const Value& member) { return member.isNull(); };
        if (std::any_of(v.asArray().begin(), v.asArray().end(), declined)) {
            Value::Array& items = v.mutableArray();
            items.erase(std::remove_if(items.begin(), items.end(), declined), items.end());
        } else if (std::any_of(v.asDictionary().begin(), v.asDictionary().end(),
                               [&](const auto& entry) { return declined(entry.second); })) {
            Value::Dictionary kept;
            for (const auto& [k, member] : v.asDictionary())
                if (!declined(member)) kept.set(k, member);
            v = Value(std::move(kept));
        }
    }

    // Set by the constructor and passed to initWithCoder, so objects read through the public
    // interface.
    KeyedUnarchiver* owner = nullptr;
};

KeyedUnarchiver::KeyedUnarchiver() : impl_(std::make_unique<Impl>()) { impl_->owner = this; }
KeyedUnarchiver::~KeyedUnarchiver() = default;

// Replaces any factory registered earlier under name, while holding the lock exclusively.
void KeyedUnarchiver::registerClass(const std::string& name, Factory factory) {
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    r.factories[name] = std::move(factory);
}

// The public header and trailer sizes must match the reader's, because the reader answers
// checkEnds.
static_assert(KeyedUnarchiver::kHeadBytes == bplist::Reader::kHeaderBytes &&
              KeyedUnarchiver::kTailBytes == bplist::Reader::kTrailerBytes);

namespace {
Error tooLargeError(const KeyedUnarchiverLimits& limits) {
    return damagedError("The archive is larger than " + std::to_string(limits.maxBytes) + " bytes.");
}
}  // namespace

// The length is checked before copying, so an oversized input is never copied. The copy lets the
// caller release its buffer.
Expected<std::unique_ptr<KeyedUnarchiver>> KeyedUnarchiver::fromData(const uint8_t* bytes, size_t length,
                                                                     Limits limits) {
    if (length > limits.maxBytes) return tooLargeError(limits);
    std::vector<uint8_t> copy(bytes, bytes + length);
    auto u = fromDataWithoutCopy(copy, limits);
    if (u) (*u)->impl_->bytes = std::move(copy);  // the reader's views stay valid: the storage moves with it
    return u;
}

// Lets a caller check a file from its first and last bytes and its length before reading it whole.
std::optional<Error> KeyedUnarchiver::checkEnds(std::span<const uint8_t> head, std::span<const uint8_t> tail,
                                                uint64_t length, Limits limits) {
    if (length > limits.maxBytes) return tooLargeError(limits);
    return bplist::Reader::checkEnds(head, tail, length);
}

// The bytes must outlive the unarchiver: keys and data views point into them.
Expected<std::unique_ptr<KeyedUnarchiver>> KeyedUnarchiver::fromDataWithoutCopy(std::span<const uint8_t> bytes,
                                                                                Limits limits) {
    if (bytes.size() > limits.maxBytes) return tooLargeError(limits);
    std::unique_ptr<KeyedUnarchiver> u(new KeyedUnarchiver());
    Impl& m = *u->impl_;
    m.limits = limits;
    auto reader = bplist::Reader::open(bytes.data(), bytes.size());
    if (!reader) return reader.error();
    m.r = *reader;

    bplist::Object top;
    // Checks run in this order: the root is a dictionary, $archiver is the expected name, $version
    // if present is an integer, $top is a dictionary, and $objects is an array within
    // limits.maxObjects.
    if (!m.r.object(m.r.topObject(), top) || top.type != bplist::Type::Dict)
        return damagedError("The data is not a keyed archive: its top object is not a dictionary.");
    std::vector<Impl::Entry> entries;
    if (!m.readEntries(top, entries)) return *m.error;
    auto field = [&](std::string_view key, bplist::Object& o) {
        const Impl::Entry* e = m.find(entries, key);
        return e && m.r.object(e->value, o);
    };
    bplist::Object archiver, version, topDict;
    std::string archiverName;
    if (!field("$archiver", archiver) || !m.r.string(archiver, archiverName) || archiverName != kArchiverName)
        return damagedError("The data is not a keyed archive: \"$archiver\" is missing or unknown.");
    if (field("$version", version) && version.type != bplist::Type::Integer)
        return damagedError("The data is not a keyed archive: \"$version\" is not a number.");
    if (!field("$top", topDict) || topDict.type != bplist::Type::Dict)
        return damagedError("The data is not a keyed archive: \"$top\" is missing.");
    if (!field("$objects", m.objectsArray) || m.objectsArray.type != bplist::Type::Array)
        return damagedError("The data is not a keyed archive: \"$objects\" is missing.");
    if (m.objectsArray.count > limits.maxObjects)
        return damagedError("The archive holds more than " + std::to_string(limits.maxObjects) + " objects.");
    m.objectCount = m.objectsArray.count;
    // slotIndex is allocated for every object up front, a cost that maxObjects bounds.
    m.slotIndex.assign(m.objectCount, 0);
    m.slots.reserve(std::min<uint64_t>(m.objectCount, 1 << 20));
    // Pushing $top makes it the current object, so the public decode methods read its keys.
    if (!m.pushFrame(topDict)) return *m.error;
    return u;
}

// Admits an object whose class chain contains any name in allowed. A collection's members are read
// under the same list.
Value KeyedUnarchiver::decodeObjectOfClasses(const std::string& key, const std::set<std::string>& allowed) {
    return impl_->decodeKey(key, AllowList{&allowed, nullptr});
}

Value KeyedUnarchiver::decodeObjectOfClass(const std::string& key, const std::string& cls) {
    return impl_->decodeKey(key, AllowList{nullptr, &cls});
}

// The collection must be an NSArray by its chain. Its members are checked against classes and may
// not be nil. nil decides whether a nil under key reads as none or fails.
Value KeyedUnarchiver::decodeArrayOfObjectsOfClasses(const std::string& key, const std::set<std::string>& classes,
                                                     NilValue nil) {
    const AllowList members{&classes, nullptr};
    return impl_->decodeCollectionKey(key, AllowList{nullptr, &kNSArray, &members}, nil == NilValue::ReadsAsNone);
}

// A nil under key is damage, while an absent key reads as none.
Value KeyedUnarchiver::decodeDictionaryWithKeysOfClasses(const std::string& key,
                                                         const std::set<std::string>& keyClasses,
                                                         const std::set<std::string>& objectClasses) {
    const AllowList keys{&keyClasses, nullptr}, objects{&objectClasses, nullptr};
    return impl_->decodeCollectionKey(key, AllowList{nullptr, &kNSDictionary, &objects, &keys}, false);
}

// True for any stored value, including an explicit nil reference.
bool KeyedUnarchiver::containsValueForKey(const std::string& key) const { return impl_->lookup(key) != nullptr; }

// Absent, nil, or a failed read gives false; a real reads true unless it is 0.
bool KeyedUnarchiver::decodeBool(const std::string& key) {
    bplist::Object o;
    if (!impl_->scalarFor(key, o)) return false;
    switch (o.type) {
    case bplist::Type::Bool: return o.boolValue;
    case bplist::Type::Integer: return o.integer != 0;
    default: return o.real != 0;
    }
}

int64_t KeyedUnarchiver::decodeInt64(const std::string& key) {
    bplist::Object o;
    if (!impl_->scalarFor(key, o)) return 0;
    switch (o.type) {
    case bplist::Type::Bool: return o.boolValue ? 1 : 0;
    case bplist::Type::Integer: return o.integer;
    default: return Value(o.real).asInteger();  // truncated toward zero, saturated, NaN reads 0
    }
}

// A value outside the int32 range fails the decode and reads 0; 2147483648, for example, does.
int32_t KeyedUnarchiver::decodeInt32(const std::string& key) {
    int64_t v = decodeInt64(key);
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
        impl_->fail("value (" + std::to_string(v) + ") for key " + Impl::quoted(key) +
                    " too large to fit in 32-bit integer");
        return 0;
    }
    return static_cast<int32_t>(v);
}

double KeyedUnarchiver::decodeDouble(const std::string& key) {
    bplist::Object o;
    if (!impl_->scalarFor(key, o)) return 0;
    switch (o.type) {
    case bplist::Type::Bool: return o.boolValue ? 1 : 0;
    case bplist::Type::Integer: return static_cast<double>(o.integer);
    default: return o.real;
    }
}

float KeyedUnarchiver::decodeFloat(const std::string& key) { return static_cast<float>(decodeDouble(key)); }

// A copy. Absent or null gives empty without an error; any other non-data value fails.
std::vector<uint8_t> KeyedUnarchiver::decodeBytes(const std::string& key) {
    Impl& m = *impl_;
    if (m.error) return {};
    const Impl::Entry* e = m.lookup(key);
    bplist::Object o;
    if (!e || !m.resolveInline(e->value, o) || o.type == bplist::Type::Null) return {};
    if (o.type != bplist::Type::Data) {
        m.fail("value for key " + Impl::quoted(key) + " is not data.");
        return {};
    }
    const uint8_t* p = m.r.dataBytes(o);
    return std::vector<uint8_t>(p, p + o.count);
}

// A view into the archive's bytes, valid only as long as they are. It accepts inline data, or an
// NSData or NSMutableData object whose NS.data is inline or a reference. Errors met while looking
// are discarded.
std::optional<std::span<const uint8_t>> KeyedUnarchiver::dataViewForKey(const std::string& key) {
    Impl& m = *impl_;
    if (m.error) return std::nullopt;
    const Impl::Entry* e = m.lookup(key);
    bplist::Object o;
    if (!e || !m.r.object(e->value, o)) return std::nullopt;
    if (o.type == bplist::Type::UID) {
        // classNameForKey reads the object and its class record, leaving the error as it was.
        const std::string cls = classNameForKey(key);
        if (cls != "NSData" && cls != "NSMutableData") return std::nullopt;
        uint64_t index;
        if (!m.r.ref(m.objectsArray, static_cast<uint64_t>(o.integer), index) || !m.r.object(index, o))
            return std::nullopt;
        if (o.type == bplist::Type::Dict) {
            // An NSData object: its bytes under "NS.data", inline or through a reference.
            std::vector<Impl::Entry> entries;
            const std::optional<Error> saved = m.error;
            const bool read = m.readEntries(o, entries);
            const Impl::Entry* bytes = read ? m.find(entries, "NS.data") : nullptr;
            const bool resolved = bytes && m.resolveInline(bytes->value, o);
            m.error = saved;  // a look at the bytes does not fail the decode
            if (!resolved) return std::nullopt;
            if (o.type == bplist::Type::Null) return std::span<const uint8_t>();
        }
    }
    if (o.type != bplist::Type::Data) return std::nullopt;
    return std::span<const uint8_t>(m.r.dataBytes(o), static_cast<size_t>(o.count));
}

// Answers the bare-value class names for plist scalars, and the record's $classname for objects.
// It answers empty for anything it cannot read, and restores the error to what it was before.
std::string KeyedUnarchiver::classNameForKey(const std::string& key) const {
    Impl& m = *impl_;
    const Impl::Entry* e = m.lookup(key);
    bplist::Object o;
    if (!e || !m.r.object(e->value, o) || o.type != bplist::Type::UID || o.integer == 0) return {};
    uint64_t uid = static_cast<uint64_t>(o.integer), index;
    if (uid >= m.objectCount || !m.r.ref(m.objectsArray, uid, index) || !m.r.object(index, o)) return {};
    switch (o.type) {
    case bplist::Type::AsciiString:
    case bplist::Type::Utf16String: return "NSString";
    case bplist::Type::Integer:
    case bplist::Type::Real:
    case bplist::Type::Bool: return "NSNumber";
    case bplist::Type::Data: return "NSData";
    case bplist::Type::Date: return "NSDate";
    case bplist::Type::Dict: break;
    default: return {};
    }
    std::vector<Impl::Entry> entries;
    std::optional<Error> saved = m.error;
    bool ok = m.readEntries(o, entries);
    m.error = saved;  // asking for a name does not fail the decode
    if (!ok) return {};
    const Impl::Entry* ce = m.find(entries, "$class");
    bplist::Object c;
    if (!ce || !m.r.object(ce->value, c) || c.type != bplist::Type::UID) return {};
    uid = static_cast<uint64_t>(c.integer);
    if (uid >= m.objectCount || !m.r.ref(m.objectsArray, uid, index) || !m.r.object(index, c) ||
        c.type != bplist::Type::Dict || !m.readEntries(c, entries)) {
        m.error = saved;
        return {};
    }
    m.error = saved;
    const Impl::Entry* ne = m.find(entries, "$classname");
    bplist::Object n;
    std::string name;
    if (ne && m.r.object(ne->value, n)) m.r.string(n, name);
    return name;
}

std::vector<std::span<const uint8_t>> KeyedUnarchiver::dataOfObjectsOfClass(const std::string& className,
                                                                            const std::string& key) {
    // One key, answered through the form that takes several.
    return std::move(dataOfObjectsOfClass(className, std::vector<std::string>{key}).front());
}

// Scans every $objects entry, reachable or not, for dictionaries whose class record's $classname
// is className. For each wanted key it collects the data that key's UID points at. out[n] lists
// key n's data across the matching objects in $objects order. An object missing a key, or holding
// something other than data under it, adds nothing to that list.
std::vector<std::vector<std::span<const uint8_t>>> KeyedUnarchiver::dataOfObjectsOfClass(
    const std::string& className, const std::vector<std::string>& keys) {
    Impl& m = *impl_;
    std::vector<std::vector<std::span<const uint8_t>>> out(keys.size());
    // Each class record is checked once, however many objects use it.
    std::unordered_map<uint64_t, bool> classMatches;  // by class record UID
    auto objectAt = [&](uint64_t uid, bplist::Object& o) {
        uint64_t index;
        return uid < m.objectCount && m.r.ref(m.objectsArray, uid, index) && m.r.object(index, o);
    };
    auto classMatch = [&](uint64_t classUid) {
        auto known = classMatches.find(classUid);
        if (known != classMatches.end()) return known->second;
        bool matches = false;
        bplist::Object c, k, n;
        std::string name;
        if (objectAt(classUid, c) && c.type == bplist::Type::Dict)
            for (uint64_t i = 0, ref; i < c.count; ++i)
                if (m.r.keyRef(c, i, ref) && m.r.object(ref, k) && k.type == bplist::Type::AsciiString &&
                    m.r.asciiView(k) == "$classname") {
                    matches = m.r.valueRef(c, i, ref) && m.r.object(ref, n) && m.r.string(n, name) && name == className;
                    break;
                }
        return classMatches.emplace(classUid, matches).first->second;
    };
    // Each object's keys are read only until its class is known not to match: the class comes first in the
    // archives this program writes, so most objects cost one key.
    for (uint64_t uid = 0; uid < m.objectCount; ++uid) {
        bplist::Object o;
        if (!objectAt(uid, o) || o.type != bplist::Type::Dict) continue;
        bool classFound = false, classWrong = false;
        std::vector<std::optional<uint64_t>> dataUids(keys.size());
        size_t keysFound = 0;
        // Key scanning stops once the class has matched and every wanted key is found; a class
        // that does not match stops it at once.
        for (uint64_t i = 0, ref; i < o.count && !(classFound && keysFound == keys.size()); ++i) {
            bplist::Object k, v;
            if (!m.r.keyRef(o, i, ref) || !m.r.object(ref, k) || k.type != bplist::Type::AsciiString) continue;
            const std::string_view name = m.r.asciiView(k);
            const bool isClass = name == "$class";
            const auto wanted = std::find(keys.begin(), keys.end(), name);
            if (!isClass && wanted == keys.end()) continue;
            const bool uid = m.r.valueRef(o, i, ref) && m.r.object(ref, v) && v.type == bplist::Type::UID;
            if (isClass) {
                if ((classWrong = !uid || !classMatch(static_cast<uint64_t>(v.integer)))) break;
                classFound = true;
            } else if (auto& found = dataUids[size_t(wanted - keys.begin())]; uid && !found) {
                found = static_cast<uint64_t>(v.integer);
                ++keysFound;
            }
        }
        if (!classFound || classWrong) continue;
        for (size_t n = 0; n < keys.size(); ++n) {
            bplist::Object d;
            if (dataUids[n] && objectAt(*dataUids[n], d) && d.type == bplist::Type::Data)
                out[n].emplace_back(m.r.dataBytes(d), static_cast<size_t>(d.count));
        }
    }
    return out;
}

// An error already recorded is kept, as the first error is everywhere else.
void KeyedUnarchiver::failWithError(const Error& error) {
    if (!impl_->error) impl_->error = error;
}

const std::optional<Error>& KeyedUnarchiver::error() const { return impl_->error; }

}  // namespace fm
