// Feeds arbitrary bytes to the keyed unarchiver: any input must end in a value or an error, never in a crash,
// an out-of-bounds read, unbounded recursion or a hang.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/KeyedArchive.h"
#include "platform/graphics/GeometryCoding.h"

namespace {

using namespace fm;

const std::set<std::string>& allowed() {
    static const std::set<std::string> s = {"NSArray", "NSDictionary", "NSString",     "NSNumber", "NSData",
                                            "NSDate",  "NSSet",        "NSOrderedSet", "NSUUID",   "NSURL",
                                            "NSValue", "NSNull",       "FuzzNode"};
    return s;
}

// Every node made during one input, so that reference cycles an archive builds can be broken afterwards.
std::vector<std::weak_ptr<Object>>& liveNodes() {
    static std::vector<std::weak_ptr<Object>> nodes;
    return nodes;
}

// Reads the way model classes read: objects, conditional links, scalars of every width, geometry.
class FuzzNode : public Object, public Coding {
public:
    std::string name;
    Value children, extra;
    std::weak_ptr<Object> parent;
    double sum = 0;

    std::vector<std::string> archiveClassChain() const override { return {"FuzzNode", "NSObject"}; }
    void encodeWithCoder(KeyedArchiver& c) const override {
        c.encodeObject(Value(name), "name");
        c.encodeObject(children, "children");
        c.encodeConditionalObject(parent.lock(), "parent");
    }
    bool initWithCoder(KeyedUnarchiver& c) override {
        name = c.decodeObjectOfClass("name", "NSString").asString();
        children = c.decodeObjectOfClasses("children", {"NSArray", "FuzzNode"});
        parent = c.decodeObjectOfClass("parent", "FuzzNode").asObject();
        extra = c.decodeObjectOfClasses("extra", allowed());
        sum += c.decodeBool("flag") + c.decodeInt32("count") + c.decodeInt64("big") + c.decodeFloat("opacity") +
               c.decodeDouble("scale") + static_cast<double>(c.decodeBytes("blob").size());
        CGRect frame = decodeCGRectForKey(c, "frame");
        sum += frame.size.width + (containsCGPointForKey(c, "position") ? 1 : 0);
        sum += static_cast<double>(c.classNameForKey("extra").size());
        return !c.containsValueForKey("refuse");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool registered = [] {
        KeyedUnarchiver::registerClass("FuzzNode", [] {
            auto n = std::make_shared<FuzzNode>();
            liveNodes().push_back(n);
            return n;
        });
        // The python fixture's class reads the same way.
        KeyedUnarchiver::registerClass("FXNode", [] {
            auto n = std::make_shared<FuzzNode>();
            liveNodes().push_back(n);
            return n;
        });
        return true;
    }();
    (void)registered;

    {
        auto u = KeyedUnarchiver::fromData(data, size);
        if (u.ok()) {
            KeyedUnarchiver& c = **u;
            Value root = c.decodeObjectOfClasses("root", allowed());
            (void)c.decodeInt64("fablemarkDocumentFormatVersion");
            (void)c.decodeBytes("kFablemarkThumbnailKey");
            (void)root.description();
        }
    }
    for (auto& weak : liveNodes())
        if (auto n = std::dynamic_pointer_cast<FuzzNode>(weak.lock())) {
            n->children = Value();
            n->extra = Value();
        }
    liveNodes().clear();
    return 0;
}
