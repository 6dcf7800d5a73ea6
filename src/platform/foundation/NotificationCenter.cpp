#include "platform/foundation/NotificationCenter.h"

#include <algorithm>

namespace fm {

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter* center = new NotificationCenter();  // lives for the whole process
    return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, const void* object, Callback callback) {
    auto entry = std::make_shared<Entry>();
    entry->name = std::move(name);
    entry->object = object;
    entry->callback = std::move(callback);
    std::lock_guard<std::mutex> lock(mutex_);
    entry->token = nextToken_++;
    entries_.push_back(entry);
    return entry->token;
}

void NotificationCenter::removeObserver(Token token) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const std::shared_ptr<Entry>& e) { return e->token == token; });
    if (it == entries_.end()) return;
    (*it)->active.store(false);
    entries_.erase(it);
}

void NotificationCenter::post(const Notification& notification) {
    std::vector<std::shared_ptr<Entry>> matching;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& e : entries_)
            if ((e->name.empty() || e->name == notification.name) && (!e->object || e->object == notification.object))
                matching.push_back(e);
    }
    for (const auto& e : matching)
        if (e->active.load() && e->callback) e->callback(notification);
}

void NotificationCenter::post(const std::string& name, const Object* object, Value::Dictionary userInfo) {
    Notification n;
    n.name = name;
    n.object = object;
    if (object) n.objectRef = std::const_pointer_cast<Object>(object->weak_from_this().lock());
    n.userInfo = std::move(userInfo);
    post(n);
}

void NotificationCenter::post(const std::string& name, const void* object, Value::Dictionary userInfo) {
    Notification n;
    n.name = name;
    n.object = object;
    n.userInfo = std::move(userInfo);
    post(n);
}

void NotificationCenter::post(const std::string& name, std::nullptr_t, Value::Dictionary userInfo) {
    post(name, static_cast<const void*>(nullptr), std::move(userInfo));
}

size_t NotificationCenter::observerCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

}  // namespace fm
