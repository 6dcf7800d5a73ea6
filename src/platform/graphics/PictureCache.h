#pragma once
// The process's one store of decoded pictures and of the copies made from them: reduced copies, a renderer's
// surfaces and textures. A picture itself is kept encoded by its owner (a document's asset); whatever is decoded
// from it lives here, bounded, and goes least recently used first when room is needed.
//
// Entries are shared objects. One that someone else holds too (a view showing it, a frame being drawn) is in use
// and never put out, so what is on screen stays while the rest makes room; a lookup answers a whole entry or none,
// and an entry put out is only dropped by the store (its holders keep theirs). The bound may be passed while what is
// in use takes more than it.
//
// Decoding takes memory before its result is an entry: a `Reservation` holds it. Taking one first puts out entries
// not in use until the reservation fits; past that it waits, in the order reservations came, for earlier ones to
// end, unless none other is held (a single decode larger than the bound runs alone) or the thread holds one already
// (a decode within a decode never waits for itself).
//
// Any thread.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/graphics/Bitmap.h"

typedef struct _cairo_surface cairo_surface_t;

namespace fm::picture_cache {

// What an entry is of its owner.
enum class Kind : uint32_t {
    Pixels = 1,   // a Bitmap: level 0 the whole picture, level n its n-th halving
    Surface = 2,  // a software renderer's copy of the pixels of a bitmap (cairoSurfaceOf; owner: the bitmap)
    Texture = 3,  // a GL texture of a level
    Raster = 4,   // a software renderer's drawing of a picture layer (owner: its picture's bitmap)
};

struct Key {
    uint64_t owner = 0;  // newOwner()'s, or another identity the kind defines
    Kind kind = Kind::Pixels;
    uint32_t level = 0;
    bool operator==(const Key&) const = default;
};

// A new owner, never answered before in this process.
uint64_t newOwner();

using Entry = std::shared_ptr<const void>;

// The entry under the key (made the most recently used), or none.
Entry find(const Key& key);
template <class T>
std::shared_ptr<const T> findAs(const Key& key) {
    return std::static_pointer_cast<const T>(find(key));
}
// Keeps `value`, which takes `bytes`, under the key, putting out entries not in use until the store fits its bound
// again. Answers what the key holds then: `value`, or the entry another thread put there first.
Entry insert(const Key& key, Entry value, size_t bytes);
template <class T>
std::shared_ptr<const T> insertAs(const Key& key, std::shared_ptr<const T> value, size_t bytes) {
    return std::static_pointer_cast<const T>(insert(key, std::move(value), bytes));
}
// Drops every entry of the owner (its picture is gone), or one entry.
void forget(uint64_t owner);
void forget(const Key& key);
// Drops the renderers' copies made from the bitmap (the entries it owns: its cairo surface, picture layers' rasters
// drawn from it), which a view no longer draws; those held elsewhere stay with their holders.
void forgetCopiesOf(const Bitmap* bitmap);

// A bitmap's copy in cairo's pixel order (an image surface of CAIRO_FORMAT_ARGB32, premultiplied), made once and kept
// as a Kind::Surface entry that is found by the bitmap while that lives; the software renderers draw pictures from
// it. Null for a null bitmap or when cairo cannot make the surface.
struct CairoSurface {
    cairo_surface_t* surface = nullptr;
    std::weak_ptr<const Bitmap> source;
    CairoSurface() = default;
    CairoSurface(const CairoSurface&) = delete;
    CairoSurface& operator=(const CairoSurface&) = delete;
    ~CairoSurface();
};
std::shared_ptr<const CairoSurface> cairoSurfaceOf(const CGImageRef& bitmap);

// Memory for a decode or a copy that is not an entry yet (see above).
class Reservation {
public:
    explicit Reservation(size_t bytes);
    ~Reservation();
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    // Gives back all but `bytes` (what the work still holds once part of it became entries).
    void shrinkTo(size_t bytes);

private:
    size_t bytes_;
};

// What the store may hold: 512 MiB unless set (tests and benchmarks set it).
inline constexpr size_t kDefaultBound = size_t(512) << 20;
size_t bound();
void setBound(size_t bytes);
// Bytes of the entries kept and of the reservations held, the number of entries, reservations waiting.
size_t entryBytes();
size_t reservedBytes();
size_t entryCount();
size_t waiting();
// Bytes of the renderers' copies of the bitmap kept (tests).
size_t copyBytesOf(const Bitmap* bitmap);
// Drops every entry (tests; the end of the program, to write what it keeps once memory is short).
void clear();

}  // namespace fm::picture_cache
