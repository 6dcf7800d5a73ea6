/*
 * Registers every model class with the keyed unarchiver and builds, once each, the static set of
 * model class names and the wider allow-list of classes a model archive may decode.
 */
#include "model/ModelArchive.h"

#include <mutex>

#include "model/FMEvent.h"
#include "model/FMImage.h"
#include "model/FMKeyframe.h"
#include "model/FMLayer.h"
#include "model/FMLink.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"

namespace fm {

void registerModelArchiveClasses() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Layer classes come first; registerLayerArchiveClasses has its own once flag, so reaching
        // it from here as well as elsewhere does no double work.
        registerLayerArchiveClasses();
        registerImageArchiveClasses();
        FMPrototype::registerArchiveClass();
        FMScreen::registerArchiveClass();
        FMEvent::registerArchiveClass();
        FMLink::registerArchiveClass();
        FMKeyframe::registerArchiveClass();
    });
}

const std::set<std::string>& modelClassNames() {
    static const std::set<std::string> names{"FMPrototype", "FMScreen",        "FMLayer",          "FMEvent", "FMLink",
                                             "FMKeyframe",  "FMAnimationInfo", "FMAnimationCurve", "FMImage"};
    return names;
}

const std::set<std::string>& modelArchiveAllowedClasses() {
    // Built by a lambda on first call: the nine model names plus the Foundation value classes,
    // both immutable and mutable variants.
    static const std::set<std::string> names = [] {
        std::set<std::string> all = modelClassNames();
        for (const char* name : {"NSArray", "NSMutableArray", "NSDictionary", "NSMutableDictionary", "NSString",
                                 "NSMutableString", "NSNumber", "NSData", "NSMutableData", "NSDate", "NSURL", "NSUUID",
                                 "NSSet", "NSMutableSet", "NSOrderedSet", "NSMutableOrderedSet", "NSValue", "NSNull"})
            all.insert(name);
        return all;
    }();
    return names;
}

}  // namespace fm
