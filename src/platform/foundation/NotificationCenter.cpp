/*
 * Keeps observers in lists grouped by the name they want, each ordered by ascending token, plus a
 * token-to-name index so removal finds the right list. Adding and removing change both under one
 * mutex. post copies the matching entries under that mutex and calls them only after releasing it.
 * The typed post overloads just fill a Notification and forward to the core post.
 */
#include "platform/foundation/NotificationCenter.h"

#include <algorithm>

namespace fm {

NotificationCenter& NotificationCenter::defaultCenter() {
    // Allocated and never deleted, so the centre is never destroyed at exit and later posts still
    // find it.
    static NotificationCenter* center = new NotificationCenter();  // lives for the whole process
    return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, const void* object, Callback callback) {
    auto entry = std::make_shared<Entry>();
    entry->name = std::move(name);
    entry->object = object;
    entry->callback = std::move(callback);
    std::lock_guard<std::mutex> lock(mutex_);
    // Tokens start at 1 and only rise, so ascending map order within a list is the order observers
    // were added.
    entry->token = nextToken_++;
    names_.emplace(entry->token, entry->name);
    entries_[entry->name].emplace(entry->token, entry);
    return entry->token;
}

void NotificationCenter::removeObserver(Token token) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto named = names_.find(token);
    if (named == names_.end()) return;
    auto list = entries_.find(named->second);
    names_.erase(named);
    if (list == entries_.end()) return;
    auto it = list->second.find(token);
    if (it != list->second.end()) {
        // A post that already copied this entry still holds it; clearing the flag stops that post
        // from calling it.
        it->second->active.store(false);
        list->second.erase(it);
    }
    // Dropping empty lists keeps entries_ from holding names nobody observes any more.
    if (list->second.empty()) entries_.erase(list);
}

void NotificationCenter::post(const Notification& notification) {
    std::vector<std::shared_ptr<Entry>> matching;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returned for a missing name, so lookups never insert empty lists into entries_.
        static const Entries none;
        auto listOf = [&](const std::string& name) -> const Entries& {
            auto found = entries_.find(name);
            return found == entries_.end() ? none : found->second;
        };
        const Entries& anyName = listOf(std::string());
        // An empty-named post reaches only any-name observers; without this, listOf("") would
        // supply the same list twice.
        const Entries& named = notification.name.empty() ? none : listOf(notification.name);
        // The two lists merged in the order the observers were added.
        auto a = named.begin(), b = anyName.begin();
        while (a != named.end() || b != anyName.end()) {
            // Example: named tokens {2, 5} and any-name {3} are visited as 2, 3, 5.
            const bool fromNamed = b == anyName.end() || (a != named.end() && a->first < b->first);
            const auto& e = fromNamed ? (a++)->second : (b++)->second;
            if (!e->object || e->object == notification.object) matching.push_back(e);
        }
    }
    // Called outside the lock, so a callback may itself post, add or remove observers without
    // deadlock.
    for (const auto& e : matching)
        if (e->active.load() && e->callback) e->callback(notification);
}

void NotificationCenter::post(const std::string& name, const Object* object, Value::Dictionary userInfo) {
    Notification n;
    n.name = name;
    n.object = object;
    // When no shared_ptr owns the object, the lock yields null, so objectRef stays empty while
    // object still identifies the poster.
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
    return names_.size();
}

}  // namespace fm
