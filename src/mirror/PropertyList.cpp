/*
 * Converts between the program's Value trees and property lists through libplist. Writing builds a
 * libplist node tree recursively from a Value and serialises it as XML. Reading lets libplist
 * parse the bytes in whatever format it recognises, then walks the node tree back into Values.
 * Both directions give up past a nesting depth of 64 and report failure as a Cocoa-domain error
 * that carries a reason. Each tree is held by a unique_ptr that calls plist_free, so a tree left
 * half built when a conversion stops is still freed.
 */
#include "mirror/PropertyList.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

namespace fm {

namespace {

// The root is depth 0 and a failure comes only when depth exceeds this, so 65 levels pass: an
// array nested 65 deep converts, and one nested 66 deep fails at its innermost level.
constexpr int kMaxDepth = 64;

// The deleter lets a unique_ptr free a node together with everything appended beneath it.
struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

Error writeError(const std::string& reason) {
    return Error(errors::kCocoaDomain, 3852, "The data couldn't be written because it isn't in the correct format.",
                 reason);
}

Error readError(const std::string& reason) {
    return Error(errors::kCocoaDomain, 3840, "The data couldn't be read because it isn't in the correct format.",
                 reason);
}

// Builds the libplist node of `value`; null with `reason` set when it has no property-list form.
plist_t toNode(const Value& value, int depth, std::string& reason) {
    if (depth > kMaxDepth) {
        reason = "Too deeply nested";
        return nullptr;
    }
    switch (value.kind()) {
    case Value::Kind::Bool: return plist_new_bool(value.asBool() ? 1 : 0);
    case Value::Kind::Integer: return plist_new_uint(static_cast<uint64_t>(value.asInteger()));
    case Value::Kind::Real: return plist_new_real(value.asReal());
    case Value::Kind::String: return plist_new_string(value.asString().c_str());
    case Value::Kind::Data: {
        const Value::Bytes& bytes = value.asData();
        return plist_new_data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    case Value::Kind::Date: {
        const double seconds = value.asDate();
        const double whole = std::floor(seconds);
        // The whole seconds must fit the int32_t that plist_new_date takes, and the negated test
        // also turns away NaN. For example, 1.25 splits into 1 s and 250000 µs, and -0.5 splits
        // into -1 s and 500000 µs.
        if (!(std::fabs(whole) < 2147483647.0)) {
            reason = "Date out of range";
            return nullptr;
        }
        return plist_new_date(static_cast<int32_t>(whole), static_cast<int32_t>((seconds - whole) * 1e6));
    }
    case Value::Kind::Array: {
        // The array stays owned while its children are added, so if a child fails, the partial
        // array is freed. Each appended node then belongs to the array.
        PlistPtr array(plist_new_array());
        for (const Value& item : value.asArray()) {
            plist_t node = toNode(item, depth + 1, reason);
            // The failed child has already set `reason`, so the null is simply passed up without
            // overwriting it.
            if (!node) return nullptr;
            plist_array_append_item(array.get(), node);
        }
        return array.release();
    }
    case Value::Kind::Dictionary: {
        PlistPtr dict(plist_new_dict());
        for (const auto& [key, item] : value.asDictionary()) {
            // Property-list dictionaries are keyed by text, so any other kind of key ends the
            // whole conversion.
            if (!key.isString()) {
                reason = "Dictionary key is not a string";
                return nullptr;
            }
            plist_t node = toNode(item, depth + 1, reason);
            if (!node) return nullptr;
            plist_dict_set_item(dict.get(), key.asString().c_str(), node);
        }
        return dict.release();
    }
    // Null and Object leave the switch and fall through to the generic reason below.
    case Value::Kind::Null:
    case Value::Kind::Object: break;
    }
    reason = "Value has no property list form";
    return nullptr;
}

bool fromNode(plist_t node, int depth, Value& out) {
    if (depth > kMaxDepth) return false;
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        out = Value(b != 0);
        return true;
    }
    case PLIST_UINT: {
        uint64_t u = 0;
        plist_get_uint_val(node, &u);
        out = Value(static_cast<long long>(u));
        return true;
    }
    // UID nodes come back as plain integers, so after reading they cannot be told apart from
    // PLIST_UINT.
    case PLIST_UID: {
        uint64_t u = 0;
        plist_get_uid_val(node, &u);
        out = Value(static_cast<long long>(u));
        return true;
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        out = Value(d);
        return true;
    }
    case PLIST_STRING:
    case PLIST_KEY: {
        uint64_t length = 0;
        const char* s = plist_get_string_ptr(node, &length);
        // The length comes from libplist, so embedded NUL bytes are kept. A null pointer reads as
        // an empty string.
        out = Value(std::string(s ? s : "", s ? length : 0));
        return true;
    }
    case PLIST_DATA: {
        uint64_t length = 0;
        const char* bytes = plist_get_data_ptr(node, &length);
        out = Value::data(bytes, bytes ? length : 0);
        return true;
    }
    case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        // This reverses the split made in toNode, recombining whole seconds and microseconds.
        out = Value::date(static_cast<double>(sec) + static_cast<double>(usec) * 1e-6);
        return true;
    }
    case PLIST_ARRAY: {
        Value::Array items;
        const uint32_t count = plist_array_get_size(node);
        items.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            Value item;
            if (!fromNode(plist_array_get_item(node, i), depth + 1, item)) return false;
            items.push_back(std::move(item));
        }
        out = Value(std::move(items));
        return true;
    }
    case PLIST_DICT: {
        Value::Dictionary dict;
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(node, &iter);
        bool ok = true;
        for (;;) {
            char* key = nullptr;
            plist_t item = nullptr;
            // Iteration ends when no item comes back. The key is a copy the caller must free, even
            // on that last call.
            plist_dict_next_item(node, iter, &key, &item);
            if (!item) {
                std::free(key);
                break;
            }
            Value v;
            ok = fromNode(item, depth + 1, v);
            if (ok) dict.set(Value(std::string(key ? key : "")), std::move(v));
            std::free(key);
            if (!ok) break;
        }
        std::free(iter);
        out = Value(std::move(dict));
        // On a failed child, `out` still receives the partly filled dictionary, but false tells
        // the caller to drop it.
        return ok;
    }
    default: return false;
    }
}

}  // namespace

Expected<std::string> propertyListXMLData(const Value& value) {
    std::string reason;
    PlistPtr node(toNode(value, 0, reason));
    if (!node) return writeError(reason);
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(node.get(), &xml, &length);
    if (!xml) return writeError("The property list could not be serialised");
    std::string text(xml, length);
    plist_to_xml_free(xml);
    return text;
}

Expected<Value> propertyListFromData(const uint8_t* bytes, std::size_t length) {
    // plist_from_memory takes a 32-bit length, so longer input can't be handed to it. Empty input
    // is refused before libplist sees it.
    if (!bytes || length == 0 || length > std::numeric_limits<uint32_t>::max())
        return readError("No property list of a readable size");
    plist_t raw = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(bytes), static_cast<uint32_t>(length), &raw);
    PlistPtr node(raw);
    // The parser's return code is not checked; a null root is the only sign that parsing failed.
    if (!node) return readError("The bytes are not a property list");
    Value out;
    // This also covers node types with no Value form, which fromNode rejects by default.
    if (!fromNode(node.get(), 0, out)) return readError("The property list is nested too deeply or damaged");
    return out;
}

}  // namespace fm
