#include "model/FMImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>

#include "model/FMImageInternal.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/graphics/PictureCache.h"
#include "platform/graphics/Png.h"
#include "platform/media/MediaAsset.h"
#include "platform/media/MediaFileType.h"
#include "platform/net/URL.h"
#include "util/Hash.h"

namespace fm {

using namespace image_detail;

// ---------------------------------------------------------------------------------------------------------
// Content

FMImage::Content::Content() : cacheOwner(picture_cache::newOwner()), uuid(UUID::random()) {}

FMImage::Content::~Content() {
    // Requests still waiting their turn are answered with nothing: their picture is gone.
    if (!waitingRequests.empty())
        mainQueue().async([waiting = std::move(waitingRequests)] {
            for (const auto& request : waiting)
                if (request.callback) request.callback(nullptr);
        });
    picture_cache::forget(cacheOwner);
    if (!temporaryPath.empty()) removeTemporaryMediaFile(temporaryPath);
}

FMImage::FMImage() : content_(std::make_shared<Content>()) {}
FMImage::~FMImage() = default;

namespace image_detail {

namespace {
// Media files we made that still exist. Assets alive when the process ends are never destroyed, so their
// copies (possibly large movies) are removed at exit instead of piling up in the temporary folder.
std::mutex g_tempFilesMutex;
std::set<std::string>* g_tempFiles = nullptr;

void rememberTemporaryMediaFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_tempFilesMutex);
    if (!g_tempFiles) {
        g_tempFiles = new std::set<std::string>;
        std::atexit(removeLeftoverTemporaryMediaFiles);
    }
    g_tempFiles->insert(path);
}
}  // namespace

void removeLeftoverTemporaryMediaFiles() {
    std::lock_guard<std::mutex> lock(g_tempFilesMutex);
    if (!g_tempFiles) return;
    for (const auto& p : *g_tempFiles) ::unlink(p.c_str());
    g_tempFiles->clear();
}

void removeTemporaryMediaFile(const std::string& path) {
    ::unlink(path.c_str());  // errors ignored
    std::lock_guard<std::mutex> lock(g_tempFilesMutex);
    if (g_tempFiles) g_tempFiles->erase(path);
}

CGImageRef canonicalBitmap(const CGImageRef& image) {
    if (!image || image->width <= 0 || image->height <= 0) return nullptr;
    if (int64_t(image->width) * int64_t(image->height) > PictureMemory::mostPixelsOfAPicture()) {
        logLine("A picture of " + std::to_string(image->width) + " x " + std::to_string(image->height) +
                " pixels was refused: drawn whole it would take more than " +
                std::to_string(PictureMemory::kBudgetBytes >> 20) + " MiB");
        return nullptr;
    }
    size_t tight = size_t(image->width) * 4;
    if (image->bytesPerRow < tight) return nullptr;
    if (image->data.size() < image->bytesPerRow * size_t(image->height - 1) + tight) return nullptr;
    if (image->bytesPerRow == tight && image->data.size() == tight * size_t(image->height)) return image;
    Bitmap copy;
    copy.width = image->width;
    copy.height = image->height;
    copy.bytesPerRow = tight;
    copy.data.resize(tight * size_t(image->height));
    for (int y = 0; y < image->height; ++y) std::memcpy(copy.data.data() + tight * size_t(y), image->row(y), tight);
    return makeImage(std::move(copy));
}

namespace {

// A plain file name made from any text: no path separators, NUL or control characters, at most `maxBytes`
// bytes (the extension kept where it fits, never cutting a UTF-8 sequence).
std::string plainFileName(std::string name, size_t maxBytes) {
    for (char& c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || u < 0x20 || u == 0x7F) c = '_';
    }
    if (name.size() <= maxBytes) return name;
    std::string ext;
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0 && name.size() - dot <= 16) {
        ext = name.substr(dot);
        name.erase(dot);
    }
    size_t keep = maxBytes > ext.size() ? maxBytes - ext.size() : 0;
    if (name.size() > keep) {
        name.resize(keep);
        // Drop a partial UTF-8 sequence at the end.
        size_t i = name.size();
        while (i > 0 && (static_cast<unsigned char>(name[i - 1]) & 0xC0) == 0x80) --i;
        if (i > 0 && (static_cast<unsigned char>(name[i - 1]) & 0x80)) {
            unsigned char lead = static_cast<unsigned char>(name[i - 1]);
            size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
            if (name.size() - (i - 1) < need) name.resize(i - 1);
        }
    }
    return name + ext;
}

// Opens a new file (never an existing one, never through a link) at a fresh temporary name for `url`.
int createTemporaryMediaFile(const std::string& url, std::string* pathOut) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string path = URL::filePathOf(tempVideoURLForURL(url));
        if (path.empty()) return -1;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            rememberTemporaryMediaFile(path);
            *pathOut = path;
            return fd;
        }
        if (errno != EEXIST && errno != EINTR) return -1;
    }
    return -1;
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

}  // namespace

std::string lastPathComponentOfURL(std::string_view url) {
    // A plain path is taken as it stands, decoded like the path of a URL.
    auto parsed = URL::parse(url);
    std::string path = parsed ? parsed->decodedPath() : percentDecodeLenient(url);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty() || path == "/") return {};
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string writeTemporaryMediaFile(const std::string& url, const uint8_t* bytes, size_t length, bool* complete) {
    std::string path;
    int fd = createTemporaryMediaFile(url, &path);
    if (fd < 0) return {};
    bool ok = writeAll(fd, bytes, length);
    ok = ::close(fd) == 0 && ok;
    if (complete) *complete = ok;
    return path;
}

std::string copyToTemporaryMediaFile(const std::string& url, const std::string& sourcePath, bool* complete) {
    std::string path;
    int out = createTemporaryMediaFile(url, &path);
    if (out < 0) return {};
    bool ok = false;
    int in = ::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (in >= 0 && ::fstat(in, &st) == 0 && S_ISREG(st.st_mode)) {
        std::vector<uint8_t> buf(1 << 20);
        ok = true;
        for (;;) {
            ssize_t n = ::read(in, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ok = false;
            if (n <= 0) break;
            if (!writeAll(out, buf.data(), size_t(n))) {
                ok = false;
                break;
            }
        }
    }
    if (in >= 0) ::close(in);
    ok = ::close(out) == 0 && ok;
    if (complete) *complete = ok;
    return path;
}

bool filesHaveEqualContents(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return false;
    if (a == b) return true;
    int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
    int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
    bool equal = false;
    struct stat sa {
    }, sb{};
    if (fa >= 0 && fb >= 0 && ::fstat(fa, &sa) == 0 && ::fstat(fb, &sb) == 0 && S_ISREG(sa.st_mode) &&
        S_ISREG(sb.st_mode) && sa.st_size == sb.st_size) {
        std::vector<uint8_t> ba(1 << 18), bb(1 << 18);
        equal = true;
        for (;;) {
            ssize_t na = ::read(fa, ba.data(), ba.size());
            if (na < 0 && errno == EINTR) continue;
            if (na < 0) {
                equal = false;
                break;
            }
            size_t got = 0;
            while (got < size_t(na)) {
                ssize_t nb = ::read(fb, bb.data() + got, size_t(na) - got);
                if (nb < 0 && errno == EINTR) continue;
                if (nb <= 0) break;
                got += size_t(nb);
            }
            if (got != size_t(na) || std::memcmp(ba.data(), bb.data(), got) != 0) {
                equal = false;
                break;
            }
            if (na == 0) break;
        }
    }
    if (fa >= 0) ::close(fa);
    if (fb >= 0) ::close(fb);
    return equal;
}

}  // namespace image_detail

// ---------------------------------------------------------------------------------------------------------
// URLs and types

bool isSupportedVideoType(const std::string& fileURL) {
    std::string type = typeIdentifierForPath(lastPathComponentOfURL(fileURL));
    if (type.empty()) return false;
    if (!typeConformsTo(type, kUTTypeMovie) && !typeConformsTo(type, kUTTypeAudio)) return false;
    static const char* const kSupported[] = {"com.apple.quicktime-movie",
                                             "public.mpeg-4",
                                             "public.3gpp",
                                             "public.3gpp2",
                                             "public.avi",
                                             "com.apple.itunes.audible",
                                             "public.aac-audio",
                                             "public.aiff-audio",
                                             "com.apple.m4v-video",
                                             "com.apple.m4a-audio",
                                             "public.mpeg-4-audio",
                                             "public.aifc-audio",
                                             "com.apple.mpeg-4-ringtone",
                                             "public.waveform-audio",
                                             "public.mp2",
                                             "public.mp3",
                                             "public.au-audio",
                                             "public.enhanced-ac3-audio",
                                             "public.ac3-audio",
                                             "com.apple.protected-mpeg-4-audio"};
    for (const char* t : kSupported)
        if (typeConformsTo(type, t)) return true;
    return false;
}

std::string tempVideoURLForURL(const std::string& url) {
    std::string unique = UUID::random().string();
    // "<36-byte identifier>_" leaves 218 bytes of a 255-byte file name.
    std::string name = plainFileName(lastPathComponentOfURL(url), 200);
    if (name.empty()) name = "temp";
    return URL::fileURLWithPath(files::temporaryDirectory() + "/" + unique + "_" + name);
}

// ---------------------------------------------------------------------------------------------------------
// Hashing

namespace image_detail {

void PixelFold::addRow(const uint8_t* row, size_t length) {
    constexpr uint64_t kFactor = 0x9E3779B97F4A7C15ull;
    auto mix = [&](uint64_t w) {
        uint64_t& lane = lanes_[word_++ & 7];
        lane = (lane ^ w) * kFactor;
        lane ^= lane >> 29;
    };
    size_t i = 0;
    for (; i + 8 <= length && (word_ & 7); i += 8) {
        uint64_t w;
        std::memcpy(&w, row + i, 8);
        mix(w);
    }
    // Eight words at a time into the eight lanes, held in registers: their chains of multiplications run side by side.
    uint64_t lanes[8];
    std::memcpy(lanes, lanes_, sizeof lanes);
    for (; i + 64 <= length; i += 64, word_ += 8) {
        uint64_t words[8];
        std::memcpy(words, row + i, 64);
        for (int l = 0; l < 8; ++l) {
            lanes[l] = (lanes[l] ^ words[l]) * kFactor;
            lanes[l] ^= lanes[l] >> 29;
        }
    }
    std::memcpy(lanes_, lanes, sizeof lanes);
    for (; i + 8 <= length; i += 8) {
        uint64_t w;
        std::memcpy(&w, row + i, 8);
        mix(w);
    }
    if (i < length) {
        uint64_t w = 0;
        std::memcpy(&w, row + i, length - i);
        mix(w);
    }
}

PixelDigest PixelFold::digest() const {
    PixelDigest d;
    for (int l = 0; l < 8; ++l)
        for (int b = 0; b < 8; ++b) d.bytes[l * 8 + b] = uint8_t(lanes_[l] >> (8 * b));
    return d;
}

uint32_t hashOfDigest(const PixelDigest& digest, int width, int height) {
    uint32_t h = MurmurHash3_x86_32(digest.bytes, sizeof digest.bytes, 0);
    const uint64_t sides[2] = {uint64_t(std::max(width, 0)), uint64_t(std::max(height, 0))};
    for (uint64_t side : sides) {
        uint8_t le[8];
        for (int i = 0; i < 8; ++i) le[i] = uint8_t(side >> (8 * i));
        h = MurmurHash3_x86_32(le, 8, h);
    }
    return h == 0 ? 1 : h;
}

PixelDigest digestOfBitmap(const Bitmap& bitmap) {
    // Tight rows, as every stored bitmap has them: equal bitmaps give equal digests.
    PixelFold fold;
    for (int y = 0; y < bitmap.height; ++y) fold.addRow(bitmap.row(y), size_t(bitmap.width) * 4);
    return fold.digest();
}

uint32_t contentHashOfBitmap(const CGImageRef& bitmap) {
    if (!bitmap) return hashOfDigest(PixelDigest{}, 0, 0);
    return hashOfDigest(digestOfBitmap(*bitmap), bitmap->width, bitmap->height);
}

uint32_t hashOfBytes(std::span<const uint8_t> bytes, int width, int height) {
    // Their length and their ends, so that hashing costs the same for any size: two pictures rarely agree there (a PNG
    // ends with the checksum of its last image data), and where they do, comparing the bytes tells them apart. Equal
    // bytes always give equal hashes.
    constexpr size_t kEnd = 4096;
    PixelFold fold;
    const uint64_t length = bytes.size();
    fold.addRow(reinterpret_cast<const uint8_t*>(&length), sizeof length);
    if (bytes.size() <= 2 * kEnd) {
        fold.addRow(bytes.data(), bytes.size());
    } else {
        fold.addRow(bytes.data(), kEnd);
        fold.addRow(bytes.data() + bytes.size() - kEnd, kEnd);
    }
    return hashOfDigest(fold.digest(), width, height);
}

}  // namespace image_detail

uint32_t FMImage::contentHash() const {
    // Video and audio are equal by their files: their hash is their frame's size alone (a frame read from a document
    // is its PNG, one made from a file its pixels; either is the same movie).
    if (!content_->temporaryPath.empty()) return hashOfDigest(PixelDigest{}, content_->width, content_->height);
    uint32_t cached = content_->hash.load();
    if (cached) return cached;
    // Set with the picture; what has none (audio, an empty asset) hashes as nothing.
    const uint32_t h = contentHashOfBitmap(nullptr);
    content_->hash.store(h);
    return h;
}

// ---------------------------------------------------------------------------------------------------------
// Queries

CGImageRef FMImage::CGImage() const { return content_->level(0); }

bool FMImage::hasBitmap() const { return content_->hasPicture(); }

bool FMImage::pictureIsUnreadable() const { return content_->readable.load() == Content::ReadableNo; }

CGImageRef FMImage::pictureForSize(CGSize pixels) const { return content_->level(mipmapLevelForSize(pixels)); }

CGImageRef FMImage::pictureAtHandForSize(CGSize pixels) const {
    return content_->levelAtHand(mipmapLevelForSize(pixels));
}

CGImageRef FMImage::pictureNearestAtHand(CGSize pixels) const {
    if (!content_->hasPicture()) return nullptr;
    const int wanted = mipmapLevelForSize(pixels);
    // The level itself, then the next larger two (a little more to scale down), then the smaller ones (blurred).
    for (int level = wanted; level >= std::max(0, wanted - 2); --level)
        if (CGImageRef at = content_->levelAtHand(level)) return at;
    for (int level = wanted + 1; level < content_->levelCount(); ++level)
        if (CGImageRef at = content_->levelAtHand(level)) return at;
    return nullptr;
}

CGImageRef FMImage::pictureAtLevel(int level) const { return content_->level(level); }

CGSize FMImage::pictureSizeAtLevel(int level) const {
    if (!content_->hasPicture()) return CGSizeZero;
    const auto [w, h] = levelSize(content_->width, content_->height,
                                  std::clamp(level, content_->firstLevel(), content_->levelCount() - 1));
    return CGSizeMake(w, h);
}

uint64_t FMImage::pictureCacheOwner() const { return content_->cacheOwner; }

std::optional<std::vector<uint8_t>> FMImage::pngData() const {
    auto png = content_->png();
    if (!png) return std::nullopt;
    return std::vector<uint8_t>(png->bytes().begin(), png->bytes().end());
}

float FMImage::scale() const { return content_->scale; }

CGSize FMImage::pixelSize() const { return CGSizeMake(content_->width, content_->height); }

CGSize FMImage::pointSize() const {
    CGSize px = pixelSize();
    double s = content_->scale;
    return CGSizeMake(std::ceil(px.width / s), std::ceil(px.height / s));
}

uint8_t FMImage::type() const {
    if (content_->temporaryPath.empty()) return FMImageTypeImage;
    return content_->hasPicture() ? FMImageTypeVideo : FMImageTypeAudio;
}

bool FMImage::isVideoOrAudio() const {
    uint8_t t = type();
    return t == FMImageTypeVideo || t == FMImageTypeAudio;
}

const UUID& FMImage::uuid() const { return content_->uuid; }
std::string FMImage::originalURL() const { return content_->originalURL; }

std::string FMImage::temporaryFileURL() const {
    return content_->temporaryPath.empty() ? std::string() : URL::fileURLWithPath(content_->temporaryPath);
}

std::shared_ptr<MediaAsset> FMImage::mediaAsset() const {
    std::shared_ptr<MediaAsset> asset;
    {
        std::lock_guard<std::mutex> lock(content_->mutex);
        if (content_->videoAsset || content_->temporaryPath.empty()) return content_->videoAsset;
        asset = content_->videoAsset = MediaAsset::assetWithPath(content_->temporaryPath);
    }
    std::weak_ptr<Content> weak = content_;
    MediaAsset* raw = asset.get();  // kept alive by the loading task
    asset->loadValuesAsynchronously([weak, raw] {
        bool audio = !raw->tracksWithMediaType(MediaType::Audio).empty();
        if (auto content = weak.lock()) content->audioTrackAvailable.store(audio ? 1 : 2);
    });
    return asset;
}

double FMImage::duration() const {
    auto asset = mediaAsset();
    return asset ? asset->duration().seconds() : 0;
}

uint8_t FMImage::audioTrackAvailable() const { return content_->audioTrackAvailable.load(); }

std::string FMImage::description() const {
    char buf[128];
    CGSize px = pixelSize();
    switch (type()) {
    case FMImageTypeImage: std::snprintf(buf, sizeof buf, "image %gx%g", px.width, px.height); break;
    case FMImageTypeVideo: std::snprintf(buf, sizeof buf, "video %gs %gx%g", duration(), px.width, px.height); break;
    case FMImageTypeAudio: std::snprintf(buf, sizeof buf, "audio %gs", duration()); break;
    default: return "FMImage: unknown type";
    }
    return buf;
}

// ---------------------------------------------------------------------------------------------------------
// Equality and de-duplication

namespace {

// Whether `b` holds the same picture as `a` by what `b` was made from: its PNG bytes (when `a`'s PNG is known), or the
// digest of its pixels (when `a`'s digest is known). Nothing is decoded. The two are of the same size.
bool samePictureAs(const FMImage::Content& a, const FMImage::Content& b) {
    if (&a == &b) return true;
    std::scoped_lock lock(a.mutex, b.mutex);
    if (b.identityByPixels) return a.digest && b.digest && *a.digest == *b.digest;
    return a.encodedIsPNG && b.encodedIsPNG && a.pngHash == b.pngHash &&
           (a.encoded == b.encoded || *a.encoded == *b.encoded);
}

}  // namespace

bool FMImage::isEqual(const Object& other) const {
    if (this == &other) return true;
    auto* o = dynamic_cast<const FMImage*>(&other);
    if (!o) return false;
    if (content_ == o->content_) return true;
    if (isVideoOrAudio() != o->isVideoOrAudio()) return false;
    if (pixelSize() != o->pixelSize()) return false;
    if (isVideoOrAudio()) return filesHaveEqualContents(content_->temporaryPath, o->content_->temporaryPath);
    if (!content_->hasPicture()) return !o->content_->hasPicture();
    // Each kind by what it was made from, never by decoding: a picture made from PNG bytes is those bytes, one made
    // as pixels their digest (so equal assets have equal hashes).
    if (content_->identityByPixels != o->content_->identityByPixels) return false;
    return samePictureAs(*content_, *o->content_);
}

namespace {
// The process-wide table of live assets by content hash. Entries are weak: the table keeps nothing alive.
// Used from the main thread and from importers' queues at the same time, so every use holds the mutex.
struct DedupEntry {
    std::weak_ptr<FMImage> image;
    uint64_t order;  // registration order: the earliest live equal asset is the one answered
};
struct DedupTable {
    std::mutex mutex;
    std::unordered_multimap<uint32_t, DedupEntry> entries;
    uint64_t nextOrder = 0;
    size_t sweepAt = 64;
};
DedupTable& dedupTable() {
    static DedupTable* table = new DedupTable;  // never destroyed: assets may die during exit
    return *table;
}
}  // namespace

// Whether a new asset is the live one: equal, or a picture whose one form (PNG bytes, pixels) the live asset now
// knows too (a picture read back from the PNG the live one made of its pixels, pixels decoded from a live PNG).
bool FMImage::sameAsset(const FMImage& live, const FMImage& image) {
    if (live.content_ == image.content_) return true;
    if (live.isVideoOrAudio() || image.isVideoOrAudio() || !live.content_->hasPicture() ||
        !image.content_->hasPicture() || live.pixelSize() != image.pixelSize())
        return live.isEqual(image);
    return samePictureAs(*live.content_, *image.content_);
}

// `alias`: register `image` even when an equal asset is found (the reader's merged copies, so that content
// shared by several read copies stays findable while any of them lives).
FMImagePtr FMImage::deduplicate(const FMImagePtr& image, bool alias) {
    if (!image) return nullptr;
    uint32_t h = image->contentHash();
    DedupTable& table = dedupTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    FMImagePtr found;
    uint64_t foundOrder = 0;
    auto range = table.entries.equal_range(h);
    for (auto it = range.first; it != range.second;) {
        FMImagePtr live = it->second.image.lock();
        if (!live) {
            it = table.entries.erase(it);
            continue;
        }
        if (live == image) return image;
        // Equal assets at different scales are different assets: sharing would give one of them the other's
        // point size.
        if ((!found || it->second.order < foundOrder) && live->scale() == image->scale() && sameAsset(*live, *image)) {
            found = live;
            foundOrder = it->second.order;
        }
        ++it;
    }
    if (found && !alias) return found;
    table.entries.emplace(h, DedupEntry{image, table.nextOrder++});
    if (image->content_->registered.expired()) image->content_->registered = image;
    if (table.entries.size() >= table.sweepAt) {
        for (auto it = table.entries.begin(); it != table.entries.end();)
            it = it->second.image.expired() ? table.entries.erase(it) : std::next(it);
        table.sweepAt = std::max<size_t>(64, table.entries.size() * 2);
    }
    return found ? found : image;
}

FMImagePtr FMImage::deduplicatedImageWithImage(const FMImagePtr& image) { return deduplicate(image, false); }

FMImagePtr image_detail::deduplicateDecodedImage(const FMImagePtr& image) { return FMImage::deduplicate(image, true); }

void image_detail::registerFurtherForm(FMImage::Content& content, uint32_t formHash) {
    DedupTable& table = dedupTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    if (FMImagePtr image = content.registered.lock())
        table.entries.emplace(formHash, DedupEntry{image, table.nextOrder++});
}

// ---------------------------------------------------------------------------------------------------------
// Factory functions

namespace {
float scaleFromName(const std::string& url) {
    std::string name = files::deletingPathExtension(lastPathComponentOfURL(url));
    if (name.find("@2x") != std::string::npos) return 2;
    if (name.find("@3x") != std::string::npos) return 3;
    return 1;
}

float saneScale(float s) { return std::isfinite(s) && s > 0 ? s : 1.0f; }
}  // namespace

// The shared asset equal to a new one; pixels it holds in memory are encoded in the background.
FMImagePtr FMImage::sharedAndEncoded(const FMImagePtr& image) {
    FMImagePtr shared = deduplicatedImageWithImage(image);
    if (shared) Content::encodeInTheBackground(shared->content_);
    return shared;
}

FMImagePtr FMImage::imageWithURL(const std::string& fileURL, Error* refusal) {
    std::string path = URL::filePathOf(fileURL);
    if (path.empty()) return nullptr;
    std::string url = URL::schemeOf(fileURL).empty() ? URL::fileURLWithPath(path) : fileURL;
    auto image = std::make_shared<FMImage>();
    Content& c = *image->content_;
    if (isSupportedVideoType(url)) {
        c.temporaryPath = copyToTemporaryMediaFile(url, path);  // a failed copy still yields an asset
        MediaImageGenerator generator(MediaAsset::assetWithPath(c.temporaryPath.empty() ? path : c.temporaryPath));
        generator.appliesPreferredTrackTransform = true;
        auto frame = generator.copyCGImageAtTime(MediaTime::make(0, 60));
        if (frame)
            c.setPixels(canonicalBitmap(makeImage(std::move(*frame))));
        else
            logLine("Thumbnail Generation Error " + frame.error().message());
    } else {
        auto bytes = readStillImageFile(path);
        if (!bytes || !c.setStillPicture(std::move(*bytes), refusal)) return nullptr;
    }
    // Scale and URL belong to this new asset: they are set before it is shared, so an equal asset already in use
    // keeps its own.
    c.scale = scaleFromName(url);
    c.originalURL = url;
    return sharedAndEncoded(image);
}

bool FMImage::Content::setStillPicture(std::vector<uint8_t> bytes, Error* refusal) {
    const std::span<const uint8_t> data(bytes);
    const auto claimed = pngPixelSize(data);
    if (claimed && (claimed->first == 0 || claimed->second == 0)) return false;
    // A PNG's header, or a JPEG's frame header, tells its size before anything is decoded.
    const auto told = claimed ? claimed : jpegPixelSize(data);
    if (told && !PictureMemory::admits(told->first, told->second, refusal)) return false;
    // A PNG's own image chunks are what a document stores and what the picture is (nothing is decoded here: its
    // header tells its size; it is drawn, and checked, when it is shown). Its gamma, colour-profile and text chunks
    // are left out: the editor draws without them, and a browser showing an export would apply them. Bytes whose
    // chunks are out of order are kept as they are.
    if (claimed && typeIdentifierForContent(bytes.data(), bytes.size()) == "public.png") {
        auto kept = pngHoldsOnlyDrawnChunks(data) ? std::nullopt : pngWithDrawnChunksOnly(data);
        setPNG(std::make_shared<const EncodedBytes>(kept ? std::move(*kept) : std::move(bytes)), int(claimed->first),
               int(claimed->second));
        return true;
    }
    // Other formats tell their size only when decoded; they keep their bytes until their PNG is made.
    auto still = decodeStillImageData(data.data(), data.size(), PictureMemory::mostPixelsOfAPicture());
    if (!still) {
        if (still.error().code == MediaErrorTooLarge) PictureMemory::admits(-1, -1, refusal);
        // Not a picture that does not decode: memory was short for it this time.
        if (still.error().code == MediaErrorOutOfMemory && refusal)
            *refusal = Error(errors::kFablemarkDomain, -1, localized("The picture could not be read"),
                             localized("There was not enough memory to read it."));
        return false;
    }
    const CGImageRef decoded = canonicalBitmap(makeImage(std::move(*still)));
    if (!decoded) return false;
    setStillBytes(std::make_shared<const EncodedBytes>(std::move(bytes)), decoded);
    return true;
}

FMImagePtr FMImage::imageWithData(std::vector<uint8_t> bytes, Error* refusal,
                                  std::shared_ptr<const DecodedAhead> decoded) {
    // The picture decoded ahead is taken only from the very bytes it was decoded from.
    if (decoded) {
        const auto size = pngPixelSize(bytes);
        if (!size || decoded->levels.empty() || decoded->levels[0]->width != int(size->first) ||
            decoded->levels[0]->height != int(size->second) ||
            decoded->bytesHash != hashOfBytes(bytes, int(size->first), int(size->second)))
            decoded = nullptr;
    }
    auto image = std::make_shared<FMImage>();
    if (!image->content_->setStillPicture(std::move(bytes), refusal)) return nullptr;
    FMImagePtr shared = sharedAndEncoded(image);
    if (shared && decoded) Content::adoptDecodedAhead(shared->content_, *decoded);
    return shared;
}

std::shared_ptr<const FMImage::DecodedAhead> FMImage::decodeAhead(std::span<const uint8_t> png,
                                                                  const std::atomic<bool>* stop) {
    const auto size = pngPixelSize(png);
    if (!size || size->first == 0 || size->second == 0 ||
        int64_t(size->first) * size->second > PictureMemory::mostPixelsOfAPicture())
        return nullptr;
    const int width = int(size->first), height = int(size->second);
    // The picture and its reduced levels (a third of it more).
    picture_cache::Reservation memory(decodedBytes(width, height) + decodedBytes(width, height) / 3);
    auto decoded = std::make_shared<DecodedAhead>();
    decoded->levels = chainFromPNG(png, width, height, &decoded->digest, stop);
    if (decoded->levels.empty()) return nullptr;
    decoded->bytesHash = hashOfBytes(png, width, height);
    return decoded;
}

FMImagePtr FMImage::imageWithOSImage(const CGImageRef& image) {
    CGImageRef canonical = canonicalBitmap(image);
    if (!canonical) return nullptr;
    auto asset = std::make_shared<FMImage>();
    asset->content_->setPixels(std::move(canonical));
    return sharedAndEncoded(asset);
}

FMImagePtr FMImage::imageWithCGImage(const CGImageRef& image, float scale) {
    CGImageRef canonical = canonicalBitmap(image);
    if (!canonical) return nullptr;
    auto asset = std::make_shared<FMImage>();
    asset->content_->setPixels(std::move(canonical));
    asset->content_->scale = saneScale(scale);
    std::string dir = files::temporaryDirectory();
    asset->content_->originalURL = URL::fileURLWithPath(files::uniqueFilePath(dir + "/" + UUID::random().string()));
    return sharedAndEncoded(asset);
}

// ---------------------------------------------------------------------------------------------------------
// Per-thread archiving hooks

namespace {
thread_local std::shared_ptr<FMImageEncodingDelegate> t_encodingDelegate;
thread_local int64_t t_decodingStyle = 0;
}  // namespace

void FMImage::setEncodingDelegate(std::shared_ptr<FMImageEncodingDelegate> delegate) {
    t_encodingDelegate = std::move(delegate);
}
std::shared_ptr<FMImageEncodingDelegate> FMImage::encodingDelegate() { return t_encodingDelegate; }
void FMImage::setDecodingStyle(int64_t style) { t_decodingStyle = style; }
int64_t FMImage::decodingStyle() { return t_decodingStyle != 0 ? 1 : 0; }

}  // namespace fm
