/*
 * Registers the archive factories of the layer, animation info and animation curve classes;
 * call_once makes repeated or concurrent calls do the work only once.
 */
#include <mutex>

#include "model/FMAnimationCurve.h"
#include "model/FMAnimationInfo.h"
#include "model/FMLayer.h"

namespace fm {

void registerLayerArchiveClasses() {
    static std::once_flag once;
    std::call_once(once, [] {
        KeyedUnarchiver::registerClass("FMLayer", [] { return std::make_shared<FMLayer>(); });
        KeyedUnarchiver::registerClass("FMAnimationInfo", [] { return std::make_shared<FMAnimationInfo>(); });
        KeyedUnarchiver::registerClass("FMAnimationCurve", [] { return std::make_shared<FMAnimationCurve>(); });
    });
}

}  // namespace fm
