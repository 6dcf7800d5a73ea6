/*
 * Converts between JSON text and Value. Parsing drives nlohmann's SAX parser with Builder, which
 * builds Values straight from the events instead of first building a json tree. Builder stops the
 * parse once nesting passes kJSONMaxDepth. Writing is a recursive walk that emits compact or
 * indented text. It records in a problem string the first value JSON cannot hold. Both directions
 * report failure as an Error, never by throwing.
 */
#include "platform/foundation/Json.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/foundation/Text.h"

namespace fm {

namespace {

// The two error codes the header's contract names: one for input that fails to parse, one for a
// value that cannot be written.
constexpr int64_t kParseErrorCode = 3840;
constexpr int64_t kWriteErrorCode = 3852;

// Builds Values straight from the parser's events, with a depth limit.
class Builder {
public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    // Holds the outermost value once it is complete; until then it stays null.
    Value result;
    std::string error;

    bool null() { return put(Value()); }
    bool boolean(bool v) { return put(Value(v)); }
    bool number_integer(number_integer_t v) { return put(Value(static_cast<int64_t>(v))); }
    bool number_unsigned(number_unsigned_t v) {
        // Values above INT64_MAX become reals and lose exactness, because Value integers are
        // int64. For example, 18446744073709551615 is read as the double 1.8446744073709552e19.
        if (v <= static_cast<uint64_t>(INT64_MAX)) return put(Value(static_cast<int64_t>(v)));
        return put(Value(static_cast<double>(v)));
    }
    // The number's source text is ignored; the parsed value is stored as a double real.
    bool number_float(number_float_t v, const string_t&) { return put(Value(static_cast<double>(v))); }
    bool string(string_t& v) { return put(Value(std::move(v))); }
    // Binary values are stored as null.
    bool binary(binary_t&) { return put(Value()); }
    bool start_object(std::size_t) { return open(Value(Value::Dictionary())); }
    // The key waits in the slot of the innermost open dictionary until its value arrives through
    // put. keys_ always has one slot per entry of stack_.
    bool key(string_t& k) {
        keys_.back() = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Value(Value::Array())); }
    bool end_array() { return close(); }
    // Returning false makes sax_parse stop and answer false. The parser's message becomes the
    // Error's detail in parseJSON.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error = ex.what();
        return false;
    }

private:
    // A new container is refused once kJSONMaxDepth (512) containers are already open, so the
    // 513th nested bracket fails. Returning false ends the parse with this message in error.
    bool open(Value container) {
        if (stack_.size() >= kJSONMaxDepth) {
            error = "nesting deeper than " + std::to_string(kJSONMaxDepth) + " levels";
            return false;
        }
        stack_.push_back(std::move(container));
        keys_.emplace_back();
        return true;
    }
    // Pops the finished container and hands it to its parent, or to result when it was the
    // outermost. The parser reports an end only after the matching start, so stack_ holds that
    // container here.
    bool close() {
        Value done = std::move(stack_.back());
        stack_.pop_back();
        keys_.pop_back();
        return put(std::move(done));
    }
    // With no container open, the value is the whole document. In a dictionary it is stored under
    // the key most recently passed to key().
    bool put(Value v) {
        if (stack_.empty()) {
            result = std::move(v);
            return true;
        }
        Value& top = stack_.back();
        if (top.isArray())
            top.mutableArray().push_back(std::move(v));
        else
            top.mutableDictionary().set(Value(keys_.back()), std::move(v));
        return true;
    }
    std::vector<Value> stack_;
    std::vector<std::string> keys_;
};

// The text is passed through sanitizedUTF8 first. Only the quote, the backslash and control bytes
// below 0x20 are escaped, so '/' and non-ASCII UTF-8 bytes are written unchanged.
void writeString(std::string& out, const std::string& s) {
    out += '"';
    std::string text = sanitizedUTF8(s);
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

// Reals marked as float go through the float overload, so the float's own shortest form is
// written. For example 0.1f gives 0.1 instead of 0.10000000149011612. NaN and the infinities have
// no JSON form and answer false.
bool writeReal(std::string& out, const Value& v) {
    double d = v.asReal();
    if (!std::isfinite(d)) return false;
    char buf[64];
    std::to_chars_result r = v.isFloat() ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(d))
                                         : std::to_chars(buf, buf + sizeof buf, d);
    // 64 bytes hold any shortest float or double form, so r.ptr always marks the end of the
    // digits.
    out.append(buf, r.ptr);
    return true;
}

// Pretty output starts each line two spaces deeper per level; compact output adds nothing.
void newline(std::string& out, bool pretty, size_t depth) {
    if (!pretty) return;
    out += '\n';
    out.append(depth * 2, ' ');
}

// depth counts the containers around v. The first value more than kJSONMaxDepth containers deep
// stops the write, with problem set. On failure out may hold partial text; toJSON returns only the
// Error then.
bool write(std::string& out, const Value& v, bool pretty, size_t depth, std::string& problem) {
    if (depth > kJSONMaxDepth) {
        problem = "nesting too deep";
        return false;
    }
    switch (v.kind()) {
    case Value::Kind::Null: out += "null"; return true;
    case Value::Kind::Bool: out += v.asBool() ? "true" : "false"; return true;
    case Value::Kind::Integer: out += std::to_string(v.asInteger()); return true;
    case Value::Kind::Real:
        if (writeReal(out, v)) return true;
        problem = "number is not finite";
        return false;
    case Value::Kind::String: writeString(out, v.asString()); return true;
    case Value::Kind::Array: {
        const auto& a = v.asArray();
        out += '[';
        // Each element gets its comma and, when pretty, a newline one level deeper. The closing
        // bracket returns to this level, except in an empty array, which stays [] on one line.
        for (size_t i = 0; i < a.size(); ++i) {
            if (i) out += ',';
            newline(out, pretty, depth + 1);
            if (!write(out, a[i], pretty, depth + 1, problem)) return false;
        }
        if (!a.empty()) newline(out, pretty, depth);
        out += ']';
        return true;
    }
    case Value::Kind::Dictionary: {
        const auto& d = v.asDictionary();
        out += '{';
        bool first = true;
        // Keys must be string Values. The first key that is not a string fails the whole write.
        for (const auto& [key, value] : d) {
            if (!key.isString()) {
                problem = "dictionary key is not a string";
                return false;
            }
            if (!first) out += ',';
            first = false;
            newline(out, pretty, depth + 1);
            writeString(out, key.asString());
            // Pretty output separates key and value with " : ", compact output with ":" alone.
            out += pretty ? " : " : ":";
            if (!write(out, value, pretty, depth + 1, problem)) return false;
        }
        if (!d.empty()) newline(out, pretty, depth);
        out += '}';
        return true;
    }
    // Data, dates and objects have no JSON form; problem names the kind for the Error's text.
    case Value::Kind::Data: problem = "data"; return false;
    case Value::Kind::Date: problem = "date"; return false;
    case Value::Kind::Object: problem = "object"; return false;
    }
    return false;
}

}  // namespace

Expected<Value> parseJSON(std::string_view text) {
    Builder builder;
    bool ok = false;
    try {
        // sax_parse reports syntax errors through Builder::parse_error, but it can also throw.
        // Both paths end in the same Error below.
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
    } catch (const std::exception& e) {
        builder.error = e.what();
        ok = false;
    }
    if (!ok) {
        // A failure that set no message (builder.error empty) falls back to "Malformed JSON." as
        // the detail.
        return Error(errors::kCocoaDomain, kParseErrorCode,
                     "The data couldn\u2019t be read because it isn\u2019t in the correct format.",
                     builder.error.empty() ? "Malformed JSON." : builder.error);
    }
    return std::move(builder.result);
}

Expected<std::string> toJSON(const Value& value, JSONStyle style) {
    std::string out, problem;
    if (!write(out, value, style == JSONStyle::Pretty, 0, problem))
        return Error(errors::kCocoaDomain, kWriteErrorCode, "Invalid type in JSON write (" + problem + ").");
    return out;
}

}  // namespace fm
