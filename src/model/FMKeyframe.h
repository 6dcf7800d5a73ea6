#pragma once
// FMKeyframe: one point of a driver: at `input` (the value of the driver's input property) the output property
// takes `output`. Its `link` is the owning FMLink (weak).
//
// Observable keys: "input", "output" (every call).
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/KeyedArchive.h"
#include "platform/foundation/Observable.h"

namespace fm {

class FMLink;

class FMKeyframe : public Observable, public Coding {
public:
    FMKeyframe() = default;
    // `initWithInput:output:`.
    FMKeyframe(double input, double output) : input_(input), output_(output) {}

    double input() const { return input_; }
    // A plain store: the owning link does not re-sort (FMLink::sort does).
    void setInput(double input);
    double output() const { return output_; }
    void setOutput(double output);
    std::shared_ptr<FMLink> link() const { return link_.lock(); }
    void setLink(const std::shared_ptr<FMLink>& link) { link_ = link; }

    // Same input and output, no link.
    std::shared_ptr<FMKeyframe> copyWithZone() const;
    std::shared_ptr<FMKeyframe> copy() const { return copyWithZone(); }

    std::string className() const override { return "FMKeyframe"; }
    // "(%f,%f)".
    std::string description() const override;
    Value valueForKey(const std::string& key) const override;

    std::vector<std::string> archiveClassChain() const override { return {"FMKeyframe", "NSObject"}; }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
    static void registerArchiveClass();

private:
    std::weak_ptr<FMLink> link_;
    double input_ = 0;
    double output_ = 0;
};

using FMKeyframePtr = std::shared_ptr<FMKeyframe>;

}  // namespace fm
