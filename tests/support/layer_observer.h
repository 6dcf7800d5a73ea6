#pragma once
// Test helper: an observer that records every notice it receives.
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Observable.h"

namespace fm::testing {

class LayerNoticeRecorder : public KVOObserver {
public:
    struct Notice {
        std::string keyPath;
        KVOChange change;
    };
    void observeValueForKeyPath(const std::string& keyPath, Observable*, const KVOChange& change, void*) override {
        notices.push_back({keyPath, change});
    }
    // Notices after the change (prior notices not counted).
    size_t count(const std::string& keyPath) const {
        size_t n = 0;
        for (const auto& x : notices)
            if (x.keyPath == keyPath && !x.change.isPrior) ++n;
        return n;
    }
    size_t priorCount(const std::string& keyPath) const {
        size_t n = 0;
        for (const auto& x : notices)
            if (x.keyPath == keyPath && x.change.isPrior) ++n;
        return n;
    }
    void clear() { notices.clear(); }
    std::vector<Notice> notices;
};

// Observes the key paths of `object` with the given options; keeps the recorder alive with the returned pointer.
inline std::shared_ptr<LayerNoticeRecorder> observeLayerKeys(Observable& object, const std::vector<std::string>& keys,
                                                             unsigned options = KVOOptionNew | KVOOptionOld) {
    auto recorder = std::make_shared<LayerNoticeRecorder>();
    for (const auto& k : keys) object.addObserver(recorder, k, options);
    return recorder;
}

}  // namespace fm::testing
