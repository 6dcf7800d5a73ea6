/*
 * Implements the dynamic Value: scalars live in a union, while strings, bytes, arrays,
 * dictionaries and objects live behind a shared pointer to const storage whose real type is given
 * by kind_. Typed accessors read the union or cast the pointer, and for any other kind return a
 * static empty object or zero. Equality and hashing treat booleans, integers and reals as one
 * numeric kind, so hash() must give equal numbers equal hashes. Mutation goes through
 * mutableArray/mutableDictionary, which clone shared storage first. The Dictionary keeps entries
 * in insertion order and adds a hash index once it grows past its threshold.
 */
#include "platform/foundation/Value.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>

#include "platform/foundation/Error.h"

namespace fm {

// Prints the object's address with %p, wrapped in angle brackets after the class name.
std::string Object::description() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(this));
    return "<" + className() + ": " + buf + ">";
}

// Each optional part is appended only when non-empty; domain "D" with code 2 and no texts gives "D
// 2".
std::string Error::message() const {
    std::string s = domain + " " + std::to_string(code);
    if (!description.empty()) s += ": " + description;
    if (!failureReason.empty()) s += " (" + failureReason + ")";
    return s;
}

// The strerror text serves as both description and failure reason; a non-empty context is prefixed
// to the description as "context: ".
Error errors::posix(int code, const std::string& context) {
    std::string text = std::strerror(code);
    return Error(kPOSIXDomain, code, context.empty() ? text : context + ": " + text, text);
}

namespace {
// Returned by reference from accessors called on the wrong kind, so those references stay valid
// for the life of the program.
const std::string kEmptyString;
const Value::Bytes kEmptyBytes;
const Value::Array kEmptyArray;
const Value::Dictionary kEmptyDictionary;
const ObjectPtr kNullObject;

// Whether `d` is a whole number that an int64 holds exactly; if so, answers it in `out`.
bool exactInteger(double d, int64_t& out) {
    // The upper bound is exclusive because 2^63 does not fit in int64; NaN fails both comparisons
    // and infinities fail the range. For example, 3.0 gives out = 3, while 3.5 fails the floor
    // test.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || d != std::floor(d)) return false;
    out = static_cast<int64_t>(d);
    return true;
}

// Integral doubles hash like the equal integer so that 1, 1.0 and true hash alike.
size_t hashNumber(double d) {
    int64_t i;
    if (exactInteger(d, i)) return std::hash<int64_t>()(i);
    return std::hash<double>()(d);
}

void appendIndent(std::string& out, int depth) { out.append(static_cast<size_t>(depth) * 4, ' '); }

// Empty strings, or any byte outside letters, digits, `_ . $ / :` and non-ASCII, force quotes; "a
// b" is quoted, "a.b" is not.
bool needsQuotes(const std::string& s) {
    if (s.empty()) return true;
    for (unsigned char c : s)
        if (!(std::isalnum(c) || c == '_' || c == '.' || c == '$' || c == '/' || c == ':' || c >= 0x80)) return true;
    return false;
}

// The top-level call passes nested=false, so a lone string prints bare and null prints "(null)";
// inside containers null prints "<null>".
void describe(const Value& v, std::string& out, int depth, bool nested) {
    char buf[64];
    switch (v.kind()) {
    case Value::Kind::Null: out += nested ? "<null>" : "(null)"; break;
    case Value::Kind::Bool: out += v.asBool() ? "1" : "0"; break;
    case Value::Kind::Integer: out += std::to_string(v.asInteger()); break;
    case Value::Kind::Real:
        // %.17g keeps enough digits to read the same double back.
        std::snprintf(buf, sizeof buf, "%.17g", v.asReal());
        out += buf;
        break;
    case Value::Kind::String:
        if (nested && needsQuotes(v.asString())) {
            out += '"';
            for (char c : v.asString()) {
                if (c == '"' || c == '\\') out += '\\';
                out += c;
            }
            out += '"';
        } else {
            out += v.asString();
        }
        break;
    case Value::Kind::Data: {
        out += '{';
        out += "length = " + std::to_string(v.asData().size()) + ", bytes = 0x";
        // Only the first 24 bytes are shown; 30 bytes print 48 hex digits followed by "...".
        size_t n = std::min<size_t>(v.asData().size(), 24);
        for (size_t i = 0; i < n; ++i) {
            std::snprintf(buf, sizeof buf, "%02x", v.asData()[i]);
            out += buf;
        }
        if (n < v.asData().size()) out += "...";
        out += '}';
        break;
    }
    case Value::Kind::Date:
        std::snprintf(buf, sizeof buf, "%.3f", v.asDate());
        out += "<date " + std::string(buf) + ">";
        break;
    // Each element goes on its own line one level deeper, with commas between and the closing
    // paren at the parent's indent; [1,2] at depth 0 gives "(\n    1,\n    2\n)".
    case Value::Kind::Array:
        out += "(\n";
        for (size_t i = 0; i < v.asArray().size(); ++i) {
            appendIndent(out, depth + 1);
            describe(v.asArray()[i], out, depth + 1, true);
            out += i + 1 < v.asArray().size() ? ",\n" : "\n";
        }
        appendIndent(out, depth);
        out += ')';
        break;
    case Value::Kind::Dictionary:
        out += "{\n";
        for (const auto& [key, value] : v.asDictionary()) {
            appendIndent(out, depth + 1);
            describe(key, out, depth + 1, true);
            out += " = ";
            describe(value, out, depth + 1, true);
            out += ";\n";
        }
        appendIndent(out, depth);
        out += '}';
        break;
    case Value::Kind::Object: out += v.asObject() ? v.asObject()->description() : "(null)"; break;
    }
}
}  // namespace

// A null pointer yields an empty string, not a crash.
Value::Value(const char* s) : kind_(Kind::String), ptr_(std::make_shared<const std::string>(s ? s : "")) {}
Value::Value(std::string s) : kind_(Kind::String), ptr_(std::make_shared<const std::string>(std::move(s))) {}
Value::Value(Array a) : kind_(Kind::Array), ptr_(std::make_shared<const Array>(std::move(a))) {}
Value::Value(Dictionary d) : kind_(Kind::Dictionary), ptr_(std::make_shared<const Dictionary>(std::move(d))) {}
// A null ObjectPtr leaves the value as Null, so isObject() implies a non-null pointer here.
Value::Value(ObjectPtr o) {
    if (o) {
        kind_ = Kind::Object;
        ptr_ = std::make_shared<const ObjectPtr>(std::move(o));
    }
}

Value Value::data(Bytes bytes) {
    Value v;
    v.kind_ = Kind::Data;
    v.ptr_ = std::make_shared<const Bytes>(std::move(bytes));
    return v;
}

// The caller's buffer is shared without copying; a null pointer yields Null.
Value Value::data(std::shared_ptr<const Bytes> bytes) {
    Value v;
    if (!bytes) return v;
    v.kind_ = Kind::Data;
    v.ptr_ = std::move(bytes);
    return v;
}

Value Value::data(const void* bytes, size_t length) {
    auto p = static_cast<const uint8_t*>(bytes);
    return data(Bytes(p, p + length));
}

Value Value::date(double seconds) {
    Value v;
    v.kind_ = Kind::Date;
    v.u_.d = seconds;
    return v;
}

// Function-local static, so references returned by the accessors and operator[] remain valid.
const Value& Value::null() {
    static const Value n;
    return n;
}

bool Value::asBool() const {
    switch (kind_) {
    case Kind::Bool: return u_.b;
    case Kind::Integer: return u_.i != 0;
    case Kind::Real: return u_.d != 0;
    default: return false;
    }
}

int64_t Value::asInteger() const {
    switch (kind_) {
    case Kind::Bool: return u_.b ? 1 : 0;
    case Kind::Integer: return u_.i;
    case Kind::Real:
        // Casting values outside the int64 range, or NaN, is undefined, so they are clamped: 1e19
        // gives INT64_MAX, -1e19 gives INT64_MIN, and NaN gives 0. In-range values truncate toward
        // zero, so -2.7 gives -2.
        if (!(std::fabs(u_.d) < 9.2e18)) return u_.d > 0 ? INT64_MAX : (u_.d < 0 ? INT64_MIN : 0);
        return static_cast<int64_t>(u_.d);
    default: return 0;
    }
}

double Value::asReal() const {
    switch (kind_) {
    case Kind::Bool: return u_.b ? 1.0 : 0.0;
    case Kind::Integer: return static_cast<double>(u_.i);
    case Kind::Real: return u_.d;
    default: return 0.0;
    }
}

const std::string& Value::asString() const {
    // The cast relies on kind_ matching the type stored in ptr_, which the constructors and data()
    // establish together.
    return kind_ == Kind::String ? *static_cast<const std::string*>(ptr_.get()) : kEmptyString;
}
const Value::Bytes& Value::asData() const {
    return kind_ == Kind::Data ? *static_cast<const Bytes*>(ptr_.get()) : kEmptyBytes;
}
double Value::asDate() const { return kind_ == Kind::Date ? u_.d : 0.0; }
const Value::Array& Value::asArray() const {
    return kind_ == Kind::Array ? *static_cast<const Array*>(ptr_.get()) : kEmptyArray;
}
const Value::Dictionary& Value::asDictionary() const {
    return kind_ == Kind::Dictionary ? *static_cast<const Dictionary*>(ptr_.get()) : kEmptyDictionary;
}
const ObjectPtr& Value::asObject() const {
    return kind_ == Kind::Object ? *static_cast<const ObjectPtr*>(ptr_.get()) : kNullObject;
}

// A use count above one means another Value shares this container; cloning first keeps edits from
// showing through those copies.
void* Value::mutablePtr() {
    // Copy on write: a shared container is cloned before it changes.
    if (ptr_.use_count() > 1) {
        if (kind_ == Kind::Array)
            ptr_ = std::make_shared<const Array>(asArray());
        else if (kind_ == Kind::Dictionary)
            ptr_ = std::make_shared<const Dictionary>(asDictionary());
    }
    return const_cast<void*>(ptr_.get());
}

Value::Array& Value::mutableArray() {
    // Any other kind, even a populated dictionary, is discarded and replaced by an empty array.
    if (kind_ != Kind::Array) *this = Value(Array());
    return *static_cast<Array*>(mutablePtr());
}

Value::Dictionary& Value::mutableDictionary() {
    if (kind_ != Kind::Dictionary) *this = Value(Dictionary());
    return *static_cast<Dictionary*>(mutablePtr());
}

size_t Value::size() const {
    if (kind_ == Kind::Array) return asArray().size();
    if (kind_ == Kind::Dictionary) return asDictionary().size();
    return 0;
}

const Value& Value::operator[](size_t index) const {
    const Array& a = asArray();
    // An out-of-range index reads as null.
    return index < a.size() ? a[index] : null();
}

const Value& Value::operator[](const Value& key) const { return asDictionary().get(key); }

bool Value::operator==(const Value& other) const {
    // Numeric kinds compare by value across kinds, so true == 1 and 1 == 1.0.
    if (isNumber() && other.isNumber()) {
        const bool real = kind_ == Kind::Real, otherReal = other.kind_ == Kind::Real;
        if (!real && !otherReal) return asInteger() == other.asInteger();
        if (real && otherReal) return u_.d == other.u_.d;
        // An integer and a real: exactly, never by rounding the integer to a double.
        int64_t whole;
        // Integer 2^53+1 against real 2^53 would compare equal if the integer were rounded to a
        // double. Here the real converts exactly to 9007199254740992, so the two compare unequal;
        // a fractional real such as 1.5 fails exactInteger at once.
        return exactInteger(real ? u_.d : other.u_.d, whole) && whole == (real ? other : *this).asInteger();
    }
    if (kind_ != other.kind_) return false;
    switch (kind_) {
    case Kind::Null: return true;
    case Kind::String: return asString() == other.asString();
    case Kind::Data: return asData() == other.asData();
    case Kind::Date: return u_.d == other.u_.d;
    // Identical storage short-circuits; otherwise elements are compared in order.
    case Kind::Array: return ptr_ == other.ptr_ || asArray() == other.asArray();
    case Kind::Dictionary: return ptr_ == other.ptr_ || asDictionary() == other.asDictionary();
    case Kind::Object: {
        const ObjectPtr& a = asObject();
        const ObjectPtr& b = other.asObject();
        return a == b || (a && b && a->isEqual(*b));
    }
    default: return false;
    }
}

// Hashes must agree with ==. Bool and Integer hash through asInteger, and Real goes through
// hashNumber, so true, 1 and 1.0 all hash alike.
size_t Value::hash() const {
    switch (kind_) {
    case Kind::Null: return 0x9e3779b9u;
    case Kind::Bool:
    case Kind::Integer: return std::hash<int64_t>()(asInteger());
    case Kind::Real: return hashNumber(u_.d);
    case Kind::String: return std::hash<std::string>()(asString());
    case Kind::Data:
        return std::hash<std::string_view>()(
            std::string_view(reinterpret_cast<const char*>(asData().data()), asData().size()));
    case Kind::Date: return std::hash<double>()(u_.d);
    // Equal containers have equal sizes, so hashing by size alone stays consistent with ==, though
    // all same-size containers collide.
    case Kind::Array: return asArray().size() * 31 + 7;  // cheap and consistent with equality
    case Kind::Dictionary: return asDictionary().size() * 37 + 11;
    case Kind::Object: return asObject() ? asObject()->hash() : 0;
    }
    return 0;
}

std::string Value::description() const {
    std::string out;
    describe(*this, out, 0, false);
    return out;
}

// Goes through set(), so a repeated key keeps its first position and takes the last value.
Value::Dictionary::Dictionary(std::initializer_list<Entry> entries) {
    for (const auto& e : entries) set(e.first, e.second);
}

// Uses the index when one exists, otherwise a linear scan with Value ==, so key 1 and key 1.0 find
// the same entry.
ptrdiff_t Value::Dictionary::indexOf(const Value& key) const {
    if (!index_.empty()) {
        auto it = index_.find(key);
        return it == index_.end() ? -1 : static_cast<ptrdiff_t>(it->second);
    }
    for (size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].first == key) return static_cast<ptrdiff_t>(i);
    return -1;
}

const Value* Value::Dictionary::find(const Value& key) const {
    ptrdiff_t i = indexOf(key);
    return i < 0 ? nullptr : &entries_[static_cast<size_t>(i)].second;
}

const Value& Value::Dictionary::get(const Value& key) const {
    const Value* v = find(key);
    return v ? *v : Value::null();
}

void Value::Dictionary::rebuildIndex() {
    index_.clear();
    // At or below the threshold the index stays empty and lookups fall back to scanning.
    if (entries_.size() <= kIndexThreshold) return;
    index_.reserve(entries_.size());
    // The first occurrence wins, as the linear search would have it.
    for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
}

void Value::Dictionary::appendUnchecked(Value key, Value value) {
    entries_.emplace_back(std::move(key), std::move(value));
    // Once an index exists the new entry is added to it; the append that first exceeds the
    // threshold builds the index over all entries.
    if (!index_.empty())
        index_.emplace(entries_.back().first, entries_.size() - 1);
    else if (entries_.size() > kIndexThreshold)
        rebuildIndex();
}

void Value::Dictionary::set(const Value& key, Value value) {
    ptrdiff_t i = indexOf(key);
    if (i >= 0) {
        // An existing key keeps its position and its original key value; only the mapped value
        // changes.
        entries_[static_cast<size_t>(i)].second = std::move(value);
        return;
    }
    appendUnchecked(key, std::move(value));
}

bool Value::Dictionary::remove(const Value& key) {
    ptrdiff_t i = indexOf(key);
    if (i < 0) return false;
    // Erasing shifts every later position down by one, so the whole index is rebuilt.
    entries_.erase(entries_.begin() + i);
    rebuildIndex();
    return true;
}

std::vector<Value> Value::Dictionary::keys() const {
    std::vector<Value> k;
    k.reserve(entries_.size());
    for (const auto& e : entries_) k.push_back(e.first);
    return k;
}

bool Value::Dictionary::operator==(const Dictionary& other) const {
    // Equal size plus every key of this dictionary found in the other with an equal value means
    // equal, whatever the order.
    if (size() != other.size()) return false;
    for (const auto& [key, value] : entries_) {
        const Value* o = other.find(key);
        if (!o || !(*o == value)) return false;
    }
    return true;
}

bool isKindOf(const Value& value, ValueClass cls) {
    switch (cls) {
    case ValueClass::Number: return value.isNumber();
    case ValueClass::String: return value.isString();
    case ValueClass::Data: return value.isData();
    case ValueClass::Date: return value.isDate();
    case ValueClass::Array: return value.isArray();
    case ValueClass::Dictionary: return value.isDictionary();
    case ValueClass::Object: return value.isObject();
    }
    return false;
}

// The fallback is returned for any mismatched kind, including a null value.
Value classCheck(const Value& value, ValueClass cls, Value fallback) {
    return isKindOf(value, cls) ? value : std::move(fallback);
}

}  // namespace fm
