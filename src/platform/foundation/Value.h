#pragma once
// The dynamic value: the one currency of change payloads, notification info, defaults, JSON and archive
// contents. Numbers behave as the platform's: a boolean is a number, equality is numeric (1 == 1.0 == true),
// yet a boolean stays a boolean when written. Containers share their storage and copy on write.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/foundation/Object.h"

namespace fm {

// Dates are seconds since the reference date, 2001-01-01 00:00:00 UTC; this is its Unix time (seconds since
// 1970-01-01 00:00:00 UTC).
inline constexpr double kReferenceDateUnixTime = 978307200.0;

class Value {
public:
    enum class Kind : uint8_t { Null, Bool, Integer, Real, String, Data, Date, Array, Dictionary, Object };
    using Bytes = std::vector<uint8_t>;
    using Array = std::vector<Value>;
    class Dictionary;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : kind_(Kind::Bool) { u_.b = b; }
    Value(int i) : kind_(Kind::Integer) { u_.i = i; }
    Value(long i) : kind_(Kind::Integer) { u_.i = i; }
    Value(long long i) : kind_(Kind::Integer) { u_.i = i; }
    Value(unsigned u) : kind_(Kind::Integer) { u_.i = u; }
    Value(unsigned long u) : kind_(Kind::Integer) { u_.i = static_cast<int64_t>(u); }
    Value(unsigned long long u) : kind_(Kind::Integer) { u_.i = static_cast<int64_t>(u); }
    Value(double d) : kind_(Kind::Real) { u_.d = d; }
    Value(float f) : kind_(Kind::Real), isFloat_(true) { u_.d = f; }
    Value(const char* s);
    Value(std::string s);
    Value(std::string_view s) : Value(std::string(s)) {}
    Value(Array a);
    Value(std::initializer_list<Value> items) : Value(Array(items)) {}
    Value(Dictionary d);
    Value(ObjectPtr o);
    template <typename T, typename = std::enable_if_t<std::is_base_of_v<Object, T>>>
    Value(std::shared_ptr<T> o) : Value(std::static_pointer_cast<Object>(std::move(o))) {}

    static Value data(Bytes bytes);
    static Value data(const void* bytes, size_t length);
    // Data whose bytes are `bytes` itself, shared (nothing copied); null for null.
    static Value data(std::shared_ptr<const Bytes> bytes);
    // Seconds since 2001-01-01 00:00:00 UTC.
    static Value date(double secondsSinceReferenceDate);

    Kind kind() const { return kind_; }
    bool isNull() const { return kind_ == Kind::Null; }
    bool isBool() const { return kind_ == Kind::Bool; }
    bool isNumber() const { return kind_ == Kind::Bool || kind_ == Kind::Integer || kind_ == Kind::Real; }
    bool isInteger() const { return kind_ == Kind::Integer; }
    bool isReal() const { return kind_ == Kind::Real; }
    // A real that came from (or is to be written as) a 4-byte float.
    bool isFloat() const { return kind_ == Kind::Real && isFloat_; }
    bool isString() const { return kind_ == Kind::String; }
    bool isData() const { return kind_ == Kind::Data; }
    bool isDate() const { return kind_ == Kind::Date; }
    bool isArray() const { return kind_ == Kind::Array; }
    bool isDictionary() const { return kind_ == Kind::Dictionary; }
    bool isObject() const { return kind_ == Kind::Object; }

    // Number conversions; anything that is not a number reads 0 / NO.
    bool asBool() const;
    int64_t asInteger() const;
    double asReal() const;
    // Empty when of another kind.
    const std::string& asString() const;
    const Bytes& asData() const;
    double asDate() const;
    const Array& asArray() const;
    const Dictionary& asDictionary() const;
    const ObjectPtr& asObject() const;
    template <typename T>
    std::shared_ptr<T> objectAs() const {
        return std::dynamic_pointer_cast<T>(asObject());
    }

    // Mutable access; the value becomes an empty container of that kind first if it is not one.
    Array& mutableArray();
    Dictionary& mutableDictionary();

    // Array and dictionary conveniences (null / none when absent or of another kind).
    size_t size() const;
    const Value& operator[](size_t index) const;
    const Value& operator[](int index) const { return index < 0 ? null() : (*this)[static_cast<size_t>(index)]; }
    const Value& operator[](const Value& key) const;
    const Value& operator[](const char* key) const { return (*this)[Value(key)]; }

    bool operator==(const Value& other) const;
    bool operator!=(const Value& other) const { return !(*this == other); }
    size_t hash() const;
    // A readable rendering for logs: strings bare, numbers as numbers, containers in the platform's
    // old-style property-list form.
    std::string description() const;

    static const Value& null();

private:
    Kind kind_ = Kind::Null;
    bool isFloat_ = false;
    union {
        bool b;
        int64_t i;
        double d;
    } u_{};
    std::shared_ptr<const void> ptr_;  // string, bytes, array, dictionary or object
    void* mutablePtr();
};

struct ValueHash {
    size_t operator()(const Value& v) const { return v.hash(); }
};

// An insertion-ordered dictionary. Keys are usually strings; numbers are allowed.
class Value::Dictionary {
public:
    using Entry = std::pair<Value, Value>;
    Dictionary() = default;
    Dictionary(std::initializer_list<Entry> entries);

    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    bool contains(const Value& key) const { return find(key) != nullptr; }
    // The value for the key, or null when absent.
    const Value& get(const Value& key) const;
    const Value* find(const Value& key) const;
    // Replaces the value in place when the key exists, else appends.
    void set(const Value& key, Value value);
    bool remove(const Value& key);
    // Appends without looking for the key first: for readers that have already made the keys distinct
    // (set() is linear in the size, so building a large dictionary with it is quadratic).
    void appendUnchecked(Value key, Value value);
    void reserve(size_t n) { entries_.reserve(n); }
    void clear() {
        entries_.clear();
        index_.clear();
    }
    std::vector<Value> keys() const;

    const std::vector<Entry>& entries() const { return entries_; }
    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }

    // Order-insensitive comparison, as dictionaries compare on the platform.
    bool operator==(const Dictionary& other) const;

private:
    ptrdiff_t indexOf(const Value& key) const;
    void rebuildIndex();
    std::vector<Entry> entries_;
    // Key -> position, kept only for dictionaries larger than kIndexThreshold so that small ones stay cheap
    // and large ones (JSON objects, archives) are not quadratic to build. Maintained by the mutating calls
    // only, so concurrent readers of a shared dictionary never write to it.
    static constexpr size_t kIndexThreshold = 12;
    std::unordered_map<Value, size_t, ValueHash> index_;
};

// The kinds a type-checked read can ask for. `Number` accepts booleans, integers and reals alike.
enum class ValueClass { Number, String, Data, Date, Array, Dictionary, Object };

bool isKindOf(const Value& value, ValueClass cls);
// The value when it is of the class, otherwise the fallback (null and every other kind included).
Value classCheck(const Value& value, ValueClass cls, Value fallback);

}  // namespace fm
