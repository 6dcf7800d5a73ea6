#pragma once
// The slot of a process-wide instance that is made on first use and can be forgotten, so that the next use
// makes a new one (tests, and the SDK's own resets).
#include <memory>
#include <mutex>
#include <utility>

namespace fm {

template <typename T>
class TLSingleton {
public:
    // The one slot of T.
    static TLSingleton& slot() {
        static TLSingleton* s = new TLSingleton;
        return *s;
    }
    // The instance, made by `make` (which may finish setting it up) when there is none.
    template <typename Make>
    std::shared_ptr<T> get(Make make) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!instance_) instance_ = make();
        return instance_;
    }
    std::shared_ptr<T> get() {
        return get([] { return std::make_shared<T>(); });
    }
    // Forgets the instance and hands it back.
    std::shared_ptr<T> reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(instance_, nullptr);
    }

private:
    std::mutex mutex_;
    std::shared_ptr<T> instance_;
};

}  // namespace fm
