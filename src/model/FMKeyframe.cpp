/*
 * Implements the keyframe's announced setters, copying, key-value reads and keyed archiving. Each
 * setter brackets its store with will-change and did-change for its key on every call, even when
 * the value does not change. Archiving writes and reads only input and output, so a decoded
 * keyframe starts with no link. Copies also carry no link.
 */
#include "model/FMKeyframe.h"

#include <cstdio>

#include "model/FMLink.h"

namespace fm {

void FMKeyframe::setInput(double input) {
    willChangeValueForKey("input");
    input_ = input;
    didChangeValueForKey("input");
}

void FMKeyframe::setOutput(double output) {
    willChangeValueForKey("output");
    output_ = output;
    didChangeValueForKey("output");
}

std::shared_ptr<FMKeyframe> FMKeyframe::copyWithZone() const { return std::make_shared<FMKeyframe>(input_, output_); }

std::string FMKeyframe::description() const {
    char buf[128];
    std::snprintf(buf, sizeof buf, "(%f,%f)", input_, output_);
    return buf;
}

Value FMKeyframe::valueForKey(const std::string& key) const {
    if (key == "input") return input_;
    if (key == "output") return output_;
    // link() locks the weak pointer, so once the owning link is gone this builds the Value from a
    // null pointer.
    if (key == "link") return Value(link());
    return Observable::valueForKey(key);
}

void FMKeyframe::encodeWithCoder(KeyedArchiver& coder) const {
    coder.encodeDouble(input_, "input");
    coder.encodeDouble(output_, "output");
}

bool FMKeyframe::initWithCoder(KeyedUnarchiver& coder) {
    input_ = coder.decodeDouble("input");
    output_ = coder.decodeDouble("output");
    return true;
}

void FMKeyframe::registerArchiveClass() {
    // The registered factory makes a default keyframe at (0,0) for the unarchiver.
    KeyedUnarchiver::registerClass("FMKeyframe", [] { return std::make_shared<FMKeyframe>(); });
}

}  // namespace fm
