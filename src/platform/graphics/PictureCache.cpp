/*
 * Keeps one process-wide store of shared entries keyed by owner, kind and level, ordered by
 * recency and guarded by one mutex, with entry bytes plus reserved bytes held under a bound.
 * insert and Reservation both call makeRoom, which puts out the least recently used entries that
 * nobody else holds. erase keeps the per-owner key index in step, so forget(owner) and copyBytesOf
 * need no scan. Values put out go into a local vector declared before the lock, so they are
 * released after the mutex is given up. Reservations that cannot fit wait on one condition
 * variable, served by ticket.
 */
#include "platform/graphics/PictureCache.h"

#include <cairo.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/foundation/RecencyList.h"

namespace fm::picture_cache {

namespace {

struct KeyHash {
    size_t operator()(const Key& k) const noexcept {
        // Multiplies the owner by a 64-bit odd constant, then mixes in kind (upper 32 bits) and
        // level (lower 32) with a shift-add combine; all three fields go in, so equal keys hash
        // equal.
        uint64_t h = k.owner * 0x9E3779B97F4A7C15ull;
        h ^= (uint64_t(k.kind) << 32 | k.level) + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
        return size_t(h);
    }
};

struct Item {
    Entry value;
    size_t bytes;
};
using Items = RecencyList<Key, Item, KeyHash>;

struct Store {
    std::mutex mutex;
    std::condition_variable changed;
    Items items;
    std::unordered_map<uint64_t, std::vector<Key>> keysOfOwner;
    size_t entryBytes = 0;
    // Sum of the bytes held by live Reservations; makeRoom counts it against the bound just like
    // entry bytes.
    size_t reserved = 0;
    size_t reservations = 0;
    size_t bound = kDefaultBound;
    // A waiter takes nextTicket, and only the one whose ticket equals serving may proceed; it then
    // bumps serving for the next.
    uint64_t nextTicket = 0, serving = 0;  // reservations that wait are served in the order they came
    size_t waiting = 0;
};

// Never destroyed: pictures may go while the process exits.
Store& store() {
    static auto* s = new Store;
    return *s;
}

std::atomic<uint64_t> g_nextOwner{1};
// Counts the reservations this thread holds; a nonzero count makes a new one skip the wait. A
// reservation must end on the thread that took it, or this count is wrong on both threads.
thread_local size_t t_reservationsHeld = 0;

// Takes the item out; its value goes to `dropped`, to be released once the lock is given up (a value's end may be
// long, or come back here).
Items::iterator erase(Store& s, Items::iterator it, std::vector<Entry>& dropped) {
    const Key key = it->first;
    s.entryBytes -= it->second.bytes;
    dropped.push_back(std::move(it->second.value));
    auto owner = s.keysOfOwner.find(key.owner);
    if (owner != s.keysOfOwner.end()) {
        auto& keys = owner->second;
        for (size_t i = 0; i < keys.size(); ++i)
            if (keys[i] == key) {
                keys[i] = keys.back();
                keys.pop_back();
                break;
            }
        if (keys.empty()) s.keysOfOwner.erase(owner);
    }
    return s.items.erase(it);
}

// Puts out entries not in use, least recently used first, until `more` bytes fit besides what is held; answers
// whether they do.
bool makeRoom(Store& s, size_t more, std::vector<Entry>& dropped) {
    auto fits = [&] { return s.entryBytes + s.reserved + more <= s.bound; };
    // Starts from the end, the least recently used side, and walks toward begin; erase returns the
    // following iterator, which the next --it steps back from.
    for (auto it = s.items.end(); !fits() && it != s.items.begin();) {
        --it;
        if (it->second.value.use_count() > 1) continue;  // in use elsewhere: putting it out would free nothing
        it = erase(s, it, dropped);
    }
    return fits();
}

}  // namespace

uint64_t newOwner() { return g_nextOwner.fetch_add(1, std::memory_order_relaxed); }

Entry find(const Key& key) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto found = s.items.use(key);
    return found == s.items.end() ? nullptr : found->second.value;
}

Entry insert(const Key& key, Entry value, size_t bytes) {
    if (!value) return nullptr;
    std::vector<Entry> dropped;
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto [it, added] = s.items.emplace(key, Item{value, bytes});
    if (!added) {
        // A duplicate key: the caller's value is released after the lock is given up, and the
        // existing entry is answered instead.
        dropped.push_back(std::move(value));
        return it->second.value;
    }
    s.keysOfOwner[key.owner].push_back(key);
    s.entryBytes += bytes;
    makeRoom(s, 0, dropped);  // `value` is in use here: the new entry stays
    return value;
}

void forget(uint64_t owner) {
    std::vector<Entry> dropped;
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto found = s.keysOfOwner.find(owner);
    if (found == s.keysOfOwner.end()) return;
    // Takes a copy because erase edits this vector and may remove the map entry that holds it.
    const std::vector<Key> keys = found->second;
    for (const Key& key : keys)
        if (auto it = s.items.find(key); it != s.items.end()) erase(s, it, dropped);
}

void forget(const Key& key) {
    std::vector<Entry> dropped;
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (auto it = s.items.find(key); it != s.items.end()) erase(s, it, dropped);
}

void forgetCopiesOf(const Bitmap* bitmap) {
    // The owner here is the bitmap's address, the same identity cairoSurfaceOf uses for its
    // Kind::Surface key.
    if (bitmap) forget(uint64_t(reinterpret_cast<uintptr_t>(bitmap)));
}

Reservation::Reservation(size_t bytes) : bytes_(bytes) {
    std::vector<Entry> dropped;
    Store& s = store();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (t_reservationsHeld == 0) {
        const uint64_t ticket = s.nextTicket++;
        ++s.waiting;
        // Waits until this ticket is first in line and either room can be made or no other
        // reservation is held, so one larger than the bound proceeds alone. makeRoom may drop
        // entries on each check; they are released only after the lock is given up.
        s.changed.wait(lock,
                       [&] { return ticket == s.serving && (makeRoom(s, bytes, dropped) || s.reservations == 0); });
        --s.waiting;
        ++s.serving;
    }
    ++t_reservationsHeld;
    ++s.reservations;
    s.reserved += bytes;
    s.changed.notify_all();  // the next in line may fit as well
}

Reservation::~Reservation() {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    --t_reservationsHeld;
    --s.reservations;
    s.reserved -= bytes_;
    s.changed.notify_all();
}

void Reservation::shrinkTo(size_t bytes) {
    if (bytes >= bytes_) return;
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Gives back the difference: holding 100 and shrinking to 30 takes 70 off reserved, and
    // waiters are woken to try again.
    s.reserved -= bytes_ - bytes;
    bytes_ = bytes;
    s.changed.notify_all();
}

size_t bound() {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.bound;
}

void setBound(size_t bytes) {
    std::vector<Entry> dropped;
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.bound = bytes;
    makeRoom(s, 0, dropped);
    s.changed.notify_all();
}

size_t entryBytes() {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.entryBytes;
}

size_t reservedBytes() {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.reserved;
}

size_t entryCount() {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.items.size();
}

size_t waiting() {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.waiting;
}

size_t copyBytesOf(const Bitmap* bitmap) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto found = s.keysOfOwner.find(uint64_t(reinterpret_cast<uintptr_t>(bitmap)));
    size_t bytes = 0;
    if (found != s.keysOfOwner.end())
        for (const Key& key : found->second) bytes += s.items.find(key)->second.bytes;
    return bytes;
}

CairoSurface::~CairoSurface() {
    if (surface) cairo_surface_destroy(surface);
}

std::shared_ptr<const CairoSurface> cairoSurfaceOf(const CGImageRef& bitmap) {
    if (!bitmap || bitmap->empty()) return nullptr;
    // Found by the bitmap's address; an entry left by a bitmap gone, whose address this one took, is replaced.
    const Key key{uint64_t(reinterpret_cast<uintptr_t>(bitmap.get())), Kind::Surface, 0};
    auto found = findAs<CairoSurface>(key);
    // A different bitmap at the same address fails this test, because the weak pointer no longer
    // leads to it.
    if (found && found->source.lock() == bitmap) return found;
    auto made = std::make_shared<CairoSurface>();
    made->source = bitmap;
    made->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, bitmap->width, bitmap->height);
    // Nothing is cached on failure; the error surface cairo returns is destroyed by made's
    // destructor.
    if (cairo_surface_status(made->surface) != CAIRO_STATUS_SUCCESS) return nullptr;
    // Flushes before writing the pixel memory directly and marks it dirty after, as cairo requires
    // for direct access.
    cairo_surface_flush(made->surface);
    const size_t stride = size_t(cairo_image_surface_get_stride(made->surface));
    bitmapToCairoARGB32(*bitmap, cairo_image_surface_get_data(made->surface), stride);
    cairo_surface_mark_dirty(made->surface);
    // The stale entry must go first: insert keeps the entry already under a key and would answer
    // that one instead.
    if (found) forget(key);
    // Counts the surface's real size: a width of 100 gives a stride of 400, and 50 rows count
    // 20000 bytes.
    return insertAs<CairoSurface>(key, std::move(made), stride * size_t(bitmap->height));
}

void clear() {
    std::vector<Entry> dropped;
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    while (!s.items.empty()) erase(s, s.items.begin(), dropped);
}

}  // namespace fm::picture_cache
