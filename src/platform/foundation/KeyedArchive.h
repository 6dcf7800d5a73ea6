#pragma once
// The keyed archive: the platform's keyed-archiver format written as a binary property list, so that
// documents and the bytes sent to the companion app are what that format's readers expect.
//
// Container: {"$archiver": "NSKeyedArchiver", "$version": 100000, "$top": {...}, "$objects": ["$null", ...]}.
// Objects are dictionaries with "$class" -> a shared class record {"$classname", "$classes"}; references are
// UIDs (UID 0 = nil). Strings, data and numbers are stored inline in $objects and referenced by UID; scalars
// encoded with encodeBool/encodeInt32/... are stored inline in the object's dictionary.
//
// Model classes implement Coding. Decoding creates an object through the class registry, registers it (so
// back references to an object under construction resolve to it), then calls initWithCoder.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace fm {

class KeyedArchiver;
class KeyedUnarchiver;

// Implemented by every class that archives itself.
class Coding {
public:
    virtual ~Coding() = default;
    // The class chain written in the class record, most derived first, e.g. {"FMScreen", "FMLayer", "NSObject"}.
    // It must be the same for every instance of a class: the archiver asks once per class.
    virtual std::vector<std::string> archiveClassChain() const = 0;
    virtual void encodeWithCoder(KeyedArchiver& coder) const = 0;
    // Reads the object's state; returns false (after coder.failWithError where useful) to refuse it.
    virtual bool initWithCoder(KeyedUnarchiver& coder) = 0;
    // Called after a successful initWithCoder: an object may answer another object to stand for it in the
    // decoded graph from then on (e.g. an equal shared instance). References made while the object was still
    // being decoded keep pointing at the object itself. Default: none.
    virtual std::shared_ptr<Object> replacementAfterDecoding() { return nullptr; }
};

// Value objects with archive forms of their own.
struct ArchiveUUID : Object {
    uint8_t bytes[16] = {};
    std::string className() const override { return "NSUUID"; }
    bool isEqual(const Object& o) const override;
    size_t hash() const override;
};
struct ArchiveURL : Object {
    std::string base;      // "NS.base": written as a URL of its own, without a base (nil when empty)
    std::string relative;  // "NS.relative"
    std::string className() const override { return "NSURL"; }
    bool isEqual(const Object& o) const override;
    size_t hash() const override;
};
// A set or ordered set ("NS.objects"); members in the order given.
struct ArchiveSet : Object {
    bool ordered = false;
    Value::Array members;
    std::string className() const override { return ordered ? "NSOrderedSet" : "NSSet"; }
    bool isEqual(const Object& o) const override;
    size_t hash() const override;
};
// A point value ("NS.special" 1, "NS.pointval" "{x, y}").
struct ArchivePoint : Object {
    double x = 0, y = 0;
    std::string className() const override { return "NSValue"; }
    bool isEqual(const Object& o) const override;
    size_t hash() const override;
};

class KeyedArchiver {
public:
    KeyedArchiver();
    ~KeyedArchiver();

    // Plain values (null, numbers, strings, data, dates, arrays, dictionaries with string or number keys) and
    // objects (Coding objects and the Archive* value objects above). Null is written as the platform writes
    // nil: the key is present and refers to $null (UID 0), so containsValueForKey answers true and the
    // decoded value is null. A null inside an array, set or dictionary is written as an NSNull object.
    // The same object is written once and referenced by UID: Objects by pointer, arrays, dictionaries and
    // data by their shared storage (the archiver keeps them alive until it goes); equal strings and numbers
    // are stored once as well. An Object that is neither Coding nor one of the Archive* classes cannot be
    // written: the key refers to $null and error() is set.
    void encodeObject(const Value& value, const std::string& key);
    // Written as a reference only if the object is also encoded unconditionally somewhere in the archive;
    // otherwise as nil ($null).
    void encodeConditionalObject(const ObjectPtr& object, const std::string& key);
    void encodeBool(bool v, const std::string& key);
    void encodeInt32(int32_t v, const std::string& key);
    void encodeInt64(int64_t v, const std::string& key);
    void encodeInteger(int64_t v, const std::string& key) { encodeInt64(v, key); }
    void encodeFloat(float v, const std::string& key);                           // a 4-byte real
    void encodeDouble(double v, const std::string& key);                         // an 8-byte real
    void encodeBytes(const void* bytes, size_t length, const std::string& key);  // data, inline
    // Data as an object of its own (as encodeObject with a data value), whose bytes `owner` keeps alive until the
    // archive is finished: shared, not copied.
    void encodeSharedData(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes, const std::string& key);
    // Data made only when the archive is finished, on the thread that finishes it, in the place it would have
    // taken now (the archive's bytes are those of encodeObject with the data). `make` answers a data value, or null:
    // the key then refers to a null object, which reads as no data. Anything else fails the archive with `failure`
    // as its reason.
    void encodeDataLater(std::function<Value()> make, const std::string& key, std::string failure);
    // How many encodeDataLater values wait for finishEncoding.
    size_t dataLaterCount() const;
    // Lets go of the objects and containers written so far; what the archive made of them stays. From then on
    // only plain values (numbers, strings, data) may be encoded (an object or a container sets error()): the
    // archive then holds no object of its caller's, and may be finished and destroyed on any thread.
    void releaseObjects();

    // Keys encoded outside any object's encodeWithCoder land in $top (e.g. "root"). Objects nested deeper
    // than kKeyedArchiveMaxDepth set error(); nothing below that depth is written.
    // Finishes the archive and returns the binary property list; empty when error() is set or when called
    // again after it answered. Encoding after finishing does nothing. An exception while the bytes themselves are
    // made (the memory for them could not be had) leaves the archive finished but for them: called again, it makes
    // them again. (One from the archive's own completion, before that, leaves it empty for good.)
    std::vector<uint8_t> finishEncoding();
    // The same bytes handed to `emit` piece by piece (the archive's shared data from where it lies), never whole in
    // memory; as often as wanted until finishEncoding() has answered. False when error() is set, when the archive
    // cannot be finished, or once `emit` answered false.
    bool finishEncoding(const std::function<bool(std::span<const uint8_t>)>& emit);
    // Whether finishEncoding may still answer bytes: it did not answer yet, and no exception cut its completion short.
    bool finishable() const;
    // The first failure while encoding (domain "com.tarnwick.fablemark.error", code -2), if any.
    const std::optional<Error>& error() const;

    // Convenience: archive `root` under "root".
    static std::vector<uint8_t> archivedData(const Value& root);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// How deeply objects and collections may nest in an archive. The archiver refuses to write more (error -2),
// and the unarchiver reads as much by default, so whatever is written can be read back. A layer inside another
// takes two levels (the layer and its list of sublayers): about 2,490 layers can sit one inside another.
// Both sides also stop with an error, rather than overflow, when the thread's stack is nearly used up.
inline constexpr size_t kKeyedArchiveMaxDepth = 5000;

// Limits on outside input (declared outside the class so that it can be a default argument).
struct KeyedUnarchiverLimits {
    size_t maxBytes = size_t(1) << 31;
    size_t maxObjects = 50'000'000;
    size_t maxDepth = kKeyedArchiveMaxDepth;  // nested objects and collections
};

class KeyedUnarchiver {
public:
    // Limits on outside input.
    using Limits = KeyedUnarchiverLimits;

    // Parses the container; fails with a clear error on anything that is not a keyed archive.
    static Expected<std::unique_ptr<KeyedUnarchiver>> fromData(const uint8_t* bytes, size_t length, Limits limits = {});
    static Expected<std::unique_ptr<KeyedUnarchiver>> fromData(const std::vector<uint8_t>& bytes, Limits limits = {}) {
        return fromData(bytes.data(), bytes.size(), limits);
    }
    // The same over bytes that the caller keeps, unchanged, for as long as the unarchiver lives (and the views it
    // answers are used): nothing is copied.
    static Expected<std::unique_ptr<KeyedUnarchiver>> fromDataWithoutCopy(std::span<const uint8_t> bytes,
                                                                          Limits limits = {});
    // The code of a reading error for an object of a class the reader does not know.
    static constexpr int64_t kUnknownClassError = -4;
    // The code of a reading error for a value that is not what its key holds: an object of a class the reader does
    // not take there, a scalar where an object belongs, or a collection without its members.
    static constexpr int64_t kDamagedValueError = -5;
    // What fromData would refuse `length` bytes for that their first kHeadBytes and last kTailBytes (fewer when
    // there are fewer) already show: a file that is no archive, or too large, is refused before it is read whole.
    static constexpr size_t kHeadBytes = 8, kTailBytes = 32;
    static std::optional<Error> checkEnds(std::span<const uint8_t> head, std::span<const uint8_t> tail, uint64_t length,
                                          Limits limits = {});
    ~KeyedUnarchiver();

    // Decodes the object under `key` of the current object (or of $top outside initWithCoder). `allowed`
    // names every class that may appear in it (model classes by archive name; "NSArray", "NSDictionary",
    // "NSString", "NSNumber", "NSData", "NSDate", "NSSet", "NSOrderedSet", "NSUUID", "NSURL", "NSValue", ...).
    // A class outside the list, a bad reference, a wrong type, a collection without its members or excess depth
    // sets the error and gives null.
    // Allow-lists follow class inheritance as the platform's does: "NSArray" admits NSMutableArray, a model
    // class admits its subclasses (by the chain the decoded object reports), "NSObject" admits everything.
    // NSNull inside containers decodes to null and needs "NSNull" in the list.
    // An object met again while it is still being decoded (a parent link) decodes to the object under
    // construction; an array, dictionary or set that contains itself is an error.
    Value decodeObjectOfClasses(const std::string& key, const std::set<std::string>& allowed);
    Value decodeObjectOfClass(const std::string& key, const std::string& cls);
    // A list of objects: the array under `key` whose every member is an object of one of `classes` (as for
    // decodeObjectOfClasses). Null when the key is absent. Anything else there fails the decode with
    // kDamagedValueError: a value of another class, an array without its members, a member that is nil or of
    // another class, and nil itself unless `nil` says it reads as none. Members that decline to be read (an object
    // whose initWithCoder answers false without an error, as one of a newer format does) are left out.
    enum class NilValue { IsDamage, ReadsAsNone };
    Value decodeArrayOfObjectsOfClasses(const std::string& key, const std::set<std::string>& classes,
                                        NilValue nil = NilValue::IsDamage);
    // The same for a dictionary whose keys are of `keyClasses` and whose values are objects of `objectClasses`
    // (nil is damage).
    Value decodeDictionaryWithKeysOfClasses(const std::string& key, const std::set<std::string>& keyClasses,
                                            const std::set<std::string>& objectClasses);
    bool containsValueForKey(const std::string& key) const;
    // Scalars: missing reads 0 / NO; numbers convert between widths, integers, reals and booleans. A value
    // that is not a number (or data, for decodeBytes), or an integer too large for decodeInt32, sets the
    // error and reads 0.
    bool decodeBool(const std::string& key);
    int32_t decodeInt32(const std::string& key);
    int64_t decodeInt64(const std::string& key);
    int64_t decodeInteger(const std::string& key) { return decodeInt64(key); }
    float decodeFloat(const std::string& key);
    double decodeDouble(const std::string& key);
    std::vector<uint8_t> decodeBytes(const std::string& key);
    // The bytes of the data under `key` (an NSData or NSMutableData object, or data stored inline) as a view into
    // the archive, valid while the unarchiver lives; empty for a null value; none when the key is absent or holds
    // something else. Nothing is decoded, copied or failed: for data that a reader takes apart itself.
    std::optional<std::span<const uint8_t>> dataViewForKey(const std::string& key);

    // The class name of the object at `key` without decoding it (empty when none).
    std::string classNameForKey(const std::string& key) const;

    // The bytes stored inline under `key` by every object of the class named `className` (as the archive names
    // it), in archive order, without decoding anything: views into the archive, valid while this unarchiver
    // lives. Malformed objects are passed over. For readers that want to start costly work on the data early.
    std::vector<std::span<const uint8_t>> dataOfObjectsOfClass(const std::string& className, const std::string& key);
    // The same for several keys in one pass: for each key, in the order given, its bytes in archive order.
    std::vector<std::vector<std::span<const uint8_t>>> dataOfObjectsOfClass(const std::string& className,
                                                                            const std::vector<std::string>& keys);

    // Marks the decode as failed; later decodes return null and the first error is kept.
    void failWithError(const Error& error);
    const std::optional<Error>& error() const;

    // Registry of decodable classes: archive name -> factory of an empty instance (which must be Coding).
    // Registering another name for the same factory makes an alias. An object whose "$classname" is not
    // registered decodes as the first registered class of its "$classes" chain. Thread-safe.
    using Factory = std::function<std::shared_ptr<Object>()>;
    static void registerClass(const std::string& name, Factory factory);

private:
    KeyedUnarchiver();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace fm
