#pragma once
// A small archivable class for the keyed archive tests: a node with a name, children (unconditional), a
// parent and a friend (both conditional), a float, a double and one free-form value.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/KeyedArchive.h"

namespace fm::testing {

inline const std::set<std::string>& valueClasses() {
    static const std::set<std::string> s = {"NSArray", "NSDictionary", "NSString", "NSNumber", "NSData",  "NSDate",
                                            "NSSet",   "NSOrderedSet", "NSUUID",   "NSURL",    "NSValue", "NSNull"};
    return s;
}

class TNode : public Object, public Coding {
public:
    std::string name;
    std::vector<std::shared_ptr<TNode>> children;
    std::weak_ptr<TNode> parent;
    ObjectPtr friendObject;
    float opacity = 1;
    double scale = 1;
    Value extra;
    bool refuse = false;  // initWithCoder answers NO (read from "refuse")

    std::string className() const override { return "TNode"; }
    std::vector<std::string> archiveClassChain() const override { return {"TNode", "NSObject"}; }

    void encodeWithCoder(KeyedArchiver& c) const override {
        c.encodeObject(Value(name), "name");
        if (!children.empty()) {
            Value::Array list;
            for (const auto& child : children) list.push_back(Value(child));
            c.encodeObject(Value(std::move(list)), "children");
        }
        c.encodeConditionalObject(parent.lock(), "parent");
        if (friendObject) c.encodeConditionalObject(friendObject, "friend");
        if (opacity != 1) c.encodeFloat(opacity, "opacity");
        if (scale != 1) c.encodeDouble(scale, "scale");
        if (!extra.isNull()) c.encodeObject(extra, "extra");
        if (refuse) c.encodeBool(true, "refuse");
    }

    bool initWithCoder(KeyedUnarchiver& c) override {
        if (c.decodeBool("refuse")) return false;
        name = c.decodeObjectOfClass("name", "NSString").asString();
        for (const Value& v : c.decodeObjectOfClasses("children", {"NSArray", "TNode"}).asArray())
            if (auto n = v.objectAs<TNode>()) children.push_back(n);
        parent = c.decodeObjectOfClass("parent", "TNode").objectAs<TNode>();
        friendObject = c.decodeObjectOfClass("friend", "NSObject").asObject();
        opacity = c.containsValueForKey("opacity") ? c.decodeFloat("opacity") : 1;
        scale = c.containsValueForKey("scale") ? c.decodeDouble("scale") : 1;
        std::set<std::string> allowed = valueClasses();
        allowed.insert("TNode");
        extra = c.decodeObjectOfClasses("extra", allowed);
        return true;
    }

    static void registerOnce() {
        static bool done = [] {
            KeyedUnarchiver::registerClass("TNode", [] {
                auto n = std::make_shared<TNode>();
                made().push_back(n);
                return n;
            });
            return true;
        }();
        (void)done;
    }

    // Damaged archives can make a node a child of its own descendant (a reference back to an object still
    // being decoded, used as a child); tests that read such archives break those cycles afterwards.
    static std::vector<std::weak_ptr<TNode>>& made() {
        static std::vector<std::weak_ptr<TNode>> nodes;
        return nodes;
    }
    static void breakCycles() {
        for (auto& weak : made())
            if (auto n = weak.lock()) {
                n->children.clear();
                n->extra = Value();
                n->friendObject = nullptr;
            }
        made().clear();
    }
};

}  // namespace fm::testing
