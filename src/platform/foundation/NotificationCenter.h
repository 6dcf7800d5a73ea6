#pragma once
// A synchronous notification centre. post() calls the matching observers on the posting thread, in the order
// they were added, before it returns. An observer names the notification it wants (empty = any) and the
// object it wants it from (null = any; compared by identity). Observers are added and removed from any
// thread; an observer removed before or during a post is not called afterwards.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"

namespace fm {

struct Notification {
    std::string name;
    const void* object = nullptr;  // the poster's identity (may be null)
    ObjectPtr objectRef;           // the poster as an object, when it is a shared Object
    Value::Dictionary userInfo;

    template <typename T>
    std::shared_ptr<T> objectAs() const {
        return std::dynamic_pointer_cast<T>(objectRef);
    }
};

class NotificationCenter {
public:
    using Token = uint64_t;
    using Callback = std::function<void(const Notification&)>;

    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // The process-wide centre.
    static NotificationCenter& defaultCenter();

    // Adds an observer; answers a token for removeObserver (never 0).
    Token addObserver(std::string name, const void* object, Callback callback);
    void removeObserver(Token token);

    void post(const Notification& notification);
    void post(const std::string& name, const Object* object, Value::Dictionary userInfo = {});
    void post(const std::string& name, const void* object, Value::Dictionary userInfo = {});
    void post(const std::string& name, std::nullptr_t = nullptr, Value::Dictionary userInfo = {});
    template <typename T>
    void post(const std::string& name, const std::shared_ptr<T>& object, Value::Dictionary userInfo = {}) {
        Notification n;
        n.name = name;
        n.object = object.get();
        if constexpr (std::is_base_of_v<Object, T>)
            n.objectRef = std::const_pointer_cast<std::remove_const_t<T>>(object);
        n.userInfo = std::move(userInfo);
        post(n);
    }

    size_t observerCount() const;

private:
    struct Entry {
        Token token;
        std::string name;
        const void* object;
        Callback callback;
        std::atomic<bool> active{true};
    };
    using Entries = std::map<Token, std::shared_ptr<Entry>>;  // in the order they were added
    mutable std::mutex mutex_;
    // By the name they want ("" for any): a post looks only at its own name's observers and at those of any name,
    // however many others there are (a canvas's selection borders each observe its bounds).
    std::unordered_map<std::string, Entries> entries_;
    std::unordered_map<Token, std::string> names_;
    Token nextToken_ = 1;
};

}  // namespace fm
