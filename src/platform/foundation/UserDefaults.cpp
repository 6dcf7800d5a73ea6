/*
 * Keeps settings as a JSON file. The constructor's load runs decode to turn the file into the
 * stored_ dictionary. Each change made under the mutex either rewrites the whole file through
 * writeLocked or, while CoalescedWrites scopes are alive, only sets dirty_, and the last scope or
 * synchronize writes it. Reads look in stored_ first and then in registered_, and the typed
 * getters convert numbers and strings. encode and decode are each other's inverse for storable
 * values, with one-key tagged objects for what plain JSON cannot hold.
 */
#include "platform/foundation/UserDefaults.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/foundation/Base64.h"
#include "platform/foundation/Files.h"

namespace fm {

namespace {

using ojson = nlohmann::ordered_json;

// Recurses through arrays and through both keys and values of dictionaries, so an Object nested at
// any depth makes setObject refuse the whole value before anything changes.
bool storable(const Value& v) {
    switch (v.kind()) {
    case Value::Kind::Object: return false;
    case Value::Kind::Array:
        for (const auto& item : v.asArray())
            if (!storable(item)) return false;
        return true;
    case Value::Kind::Dictionary:
        for (const auto& [k, item] : v.asDictionary())
            if (!storable(k) || !storable(item)) return false;
        return true;
    default: return true;
    }
}

ojson encode(const Value& v) {
    switch (v.kind()) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::Bool: return v.asBool();
    case Value::Kind::Integer: return v.asInteger();
    case Value::Kind::Real: {
        double d = v.asReal();
        // JSON numbers cannot hold NaN or the infinities, so they are tagged: -inf becomes
        // {"$real": "-inf"}.
        if (std::isnan(d)) return ojson{{"$real", "nan"}};
        if (std::isinf(d)) return ojson{{"$real", d > 0 ? "inf" : "-inf"}};
        return d;
    }
    case Value::Kind::String: return v.asString();
    case Value::Kind::Data: return ojson{{"$data", base64Encode(v.asData())}};
    case Value::Kind::Date: return ojson{{"$date", v.asDate()}};
    case Value::Kind::Array: {
        ojson a = ojson::array();
        for (const auto& item : v.asArray()) a.push_back(encode(item));
        return a;
    }
    case Value::Kind::Dictionary: {
        // A plain JSON object is used only when every key is a string not starting with '$'.
        // Otherwise a key such as "$data" would read back as a tag, so the whole dictionary is
        // written as pairs: {1: "a"} becomes {"$dict": [[1, "a"]]}.
        bool plain = true;
        for (const auto& [k, item] : v.asDictionary())
            if (!k.isString() || (!k.asString().empty() && k.asString()[0] == '$')) plain = false;
        if (plain) {
            ojson o = ojson::object();
            for (const auto& [k, item] : v.asDictionary()) o[k.asString()] = encode(item);
            return o;
        }
        ojson pairs = ojson::array();
        for (const auto& [k, item] : v.asDictionary()) pairs.push_back(ojson::array({encode(k), encode(item)}));
        return ojson{{"$dict", pairs}};
    }
    case Value::Kind::Object: return nullptr;
    }
    return nullptr;
}

bool decode(const ojson& j, Value& out, int depth) {
    // Bounds recursion on deeply nested input. Exceeding the limit fails the whole decode, and
    // load then moves the file aside.
    if (depth > 256) return false;
    switch (j.type()) {
    case ojson::value_t::null: out = Value(); return true;
    case ojson::value_t::boolean: out = Value(j.get<bool>()); return true;
    case ojson::value_t::number_integer: out = Value(j.get<int64_t>()); return true;
    case ojson::value_t::number_unsigned: {
        uint64_t u = j.get<uint64_t>();
        // Values above INT64_MAX become doubles instead of wrapping negative. 18446744073709551615
        // reads as about 1.8e19, and the lowest digits are lost.
        out = u <= static_cast<uint64_t>(INT64_MAX) ? Value(static_cast<int64_t>(u)) : Value(static_cast<double>(u));
        return true;
    }
    case ojson::value_t::number_float: out = Value(j.get<double>()); return true;
    case ojson::value_t::string: out = Value(j.get<std::string>()); return true;
    case ojson::value_t::array: {
        Value::Array a;
        a.reserve(j.size());
        for (const auto& item : j) {
            Value v;
            if (!decode(item, v, depth + 1)) return false;
            a.push_back(std::move(v));
        }
        out = Value(std::move(a));
        return true;
    }
    case ojson::value_t::object: {
        // Only a one-key object can be a tag. A larger object, or one whose single key is not a
        // known tag, falls through to an ordinary string-keyed dictionary below.
        if (j.size() == 1) {
            auto first = j.begin();
            const std::string& tag = first.key();
            const ojson& body = first.value();
            if (tag == "$data") {
                // A known tag with a malformed body fails the decode instead of being kept as a
                // plain dictionary.
                if (!body.is_string()) return false;
                std::optional<Value::Bytes> bytes = base64Decode(body.get<std::string>());
                if (!bytes) return false;
                out = Value::data(std::move(*bytes));
                return true;
            }
            if (tag == "$date") {
                if (!body.is_number()) return false;
                out = Value::date(body.get<double>());
                return true;
            }
            if (tag == "$real") {
                if (!body.is_string()) return false;
                std::string s = body.get<std::string>();
                if (s == "nan")
                    out = Value(std::nan(""));
                else if (s == "inf")
                    out = Value(HUGE_VAL);
                else if (s == "-inf")
                    out = Value(-HUGE_VAL);
                else
                    return false;
                return true;
            }
            if (tag == "$dict") {
                if (!body.is_array()) return false;
                Value::Dictionary d;
                for (const auto& pair : body) {
                    if (!pair.is_array() || pair.size() != 2) return false;
                    Value k, v;
                    if (!decode(pair[0], k, depth + 1) || !decode(pair[1], v, depth + 1)) return false;
                    d.set(k, std::move(v));
                }
                out = Value(std::move(d));
                return true;
            }
        }
        Value::Dictionary d;
        for (const auto& [k, item] : j.items()) {
            Value v;
            if (!decode(item, v, depth + 1)) return false;
            d.set(Value(k), std::move(v));
        }
        out = Value(std::move(d));
        return true;
    }
    default: return false;
    }
}

// The leading number of a string, as the platform reads it (leading blanks skipped; none reads 0).
double leadingNumber(const std::string& s) {
    const char* p = s.c_str();
    char* end = nullptr;
    double d = std::strtod(p, &end);
    // strtod skips leading blanks. "12px" reads 12, and "px" parses nothing, so it reads 0.
    return end == p ? 0.0 : d;
}

}  // namespace

std::string UserDefaults::standardFilePath() {
    return files::appendingPathComponent(files::appendingPathComponent(files::configHome(), "fablemark"),
                                         "defaults.json");
}

UserDefaults& UserDefaults::standardUserDefaults() {
    // The object is never destroyed, so it stays usable from other static destructors at exit.
    static UserDefaults* defaults = new UserDefaults(standardFilePath());  // lives for the whole process
    return *defaults;
}

UserDefaults::UserDefaults(std::string filePath) : path_(std::move(filePath)) { load(); }

void UserDefaults::load() {
    Error error;
    auto text = files::readTextFile(path_, &error);
    // A missing or unreadable file leaves stored_ empty and records no error. The first change
    // then writes a new file.
    if (!text) return;  // no file yet
    // Passing false for exceptions makes a syntax error yield a discarded value instead of
    // throwing. The top level must be an object so that it decodes to a dictionary.
    ojson j = ojson::parse(*text, nullptr, false);
    Value v;
    if (!j.is_discarded() && j.is_object() && decode(j, v, 0) && v.isDictionary()) {
        stored_ = v.asDictionary();
        return;
    }
    // Keep the unreadable file for inspection instead of writing over it later.
    std::string aside = path_ + ".corrupt";
    // An earlier .corrupt copy is removed first, so only the latest unreadable file is kept aside.
    files::removeItem(aside);
    files::moveItem(path_, aside, &lastError_);
    // This error replaces any error from the move and names the aside path. stored_ stays empty,
    // so the next change writes a fresh file at path_.
    lastError_ = Error(errors::kCocoaDomain, 3840, "The defaults file could not be read; it was moved aside.", aside);
}

// The caller holds mutex_. The directory is created with mode 0700 and the whole file is written
// with mode 0600. Any failure leaves dirty_ set, so a later synchronize or the end of a coalescing
// scope tries again.
bool UserDefaults::writeLocked() {
    std::string dir = files::deletingLastPathComponent(path_);
    Error error;
    if (!dir.empty() && !files::createDirectory(dir, true, &error, 0700)) {
        lastError_ = error;
        dirty_ = true;
        return false;
    }
    // With the replace handler, invalid UTF-8 in a string is substituted instead of throwing, so
    // one bad string cannot stop the write.
    std::string text = encode(Value(stored_)).dump(2, ' ', false, ojson::error_handler_t::replace) + "\n";
    if (!files::writeFile(path_, text, true, &error, 0600)) {
        lastError_ = error;
        dirty_ = true;
        return false;
    }
    dirty_ = false;
    return true;
}

Value UserDefaults::objectForKey(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A stored value hides a registered one for the same key, even when their kinds differ.
    if (const Value* v = stored_.find(Value(key))) return *v;
    return registered_.get(Value(key));
}

bool UserDefaults::boolForKey(const std::string& key) const {
    Value v = objectForKey(key);
    // Numbers, bools included, convert through Value's own asBool.
    if (v.isNumber()) return v.asBool();
    if (v.isString()) {
        // The platform's rule: after blanks, a sign and zeros, "Y", "y", "T", "t" or a digit 1-9 reads YES.
        const std::string& s = v.asString();
        // The string "  -007" skips the blanks, the sign and the zeros and meets '7', so it reads
        // YES. "0" and "no" read NO.
        size_t i = s.find_first_not_of(" \t\n");
        if (i == std::string::npos) return false;
        if (s[i] == '+' || s[i] == '-') ++i;
        while (i < s.size() && s[i] == '0') ++i;
        if (i >= s.size()) return false;
        char c = s[i];
        return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
    }
    return false;
}

int64_t UserDefaults::integerForKey(const std::string& key) const {
    Value v = objectForKey(key);
    if (v.isNumber()) return v.asInteger();
    // The leading number is converted through Value, so "12px" gives 12.
    if (v.isString()) return Value(leadingNumber(v.asString())).asInteger();
    return 0;
}

double UserDefaults::doubleForKey(const std::string& key) const {
    Value v = objectForKey(key);
    if (v.isNumber()) return v.asReal();
    if (v.isString()) return leadingNumber(v.asString());
    return 0;
}

std::string UserDefaults::stringForKey(const std::string& key) const {
    Value v = objectForKey(key);
    if (v.isString()) return v.asString();
    if (v.isNumber()) return v.description();
    return "";
}

bool UserDefaults::setObject(const Value& value, const std::string& key) {
    if (value.isNull()) {
        // Null removes the key and still answers true, even when there was no such key.
        removeObjectForKey(key);
        return true;
    }
    if (!storable(value)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // The same value, as the file writes it (a bool is not the number 1, nor 1.0 the integer 1): no change.
    if (const Value* old = stored_.find(Value(key)); old && encode(*old).dump() == encode(value).dump()) return true;
    stored_.set(Value(key), value);
    changedLocked();
    return true;
}

void UserDefaults::removeObjectForKey(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only removing a key that exists counts as a change and writes the file.
    if (stored_.remove(Value(key))) changedLocked();
}

void UserDefaults::changedLocked() {
    if (coalescing_ > 0)
        dirty_ = true;
    else
        writeLocked();
}

UserDefaults::CoalescedWrites::CoalescedWrites(UserDefaults& defaults) : defaults_(defaults) {
    std::lock_guard<std::mutex> lock(defaults_.mutex_);
    ++defaults_.coalescing_;
}

UserDefaults::CoalescedWrites::~CoalescedWrites() {
    std::lock_guard<std::mutex> lock(defaults_.mutex_);
    // Only the scope that brings the count to zero writes, and only if some change happened
    // meanwhile. A failed write leaves dirty_ set for synchronize.
    if (--defaults_.coalescing_ == 0 && defaults_.dirty_) defaults_.writeLocked();
}

void UserDefaults::registerDefaults(const Value::Dictionary& defaults) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Registering again replaces earlier registered values of the same key. Nothing here touches
    // dirty_ or the file.
    for (const auto& [k, v] : defaults) registered_.set(k, v);
}

std::vector<std::string> UserDefaults::allKeys() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> keys;
    for (const auto& [k, v] : stored_) keys.push_back(k.asString());
    return keys;
}

Value::Dictionary UserDefaults::dictionaryRepresentation() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Value::Dictionary all = registered_;
    // Stored values are set last so that they override registered ones of the same key.
    for (const auto& [k, v] : stored_) all.set(k, v);
    return all;
}

bool UserDefaults::synchronize() {
    std::lock_guard<std::mutex> lock(mutex_);
    // With nothing pending it answers true without touching the file.
    return dirty_ ? writeLocked() : true;
}

Error UserDefaults::lastError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastError_;
}

}  // namespace fm
