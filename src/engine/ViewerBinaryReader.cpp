/*
 * Reads the viewer binary into a ViewerDocument in two phases. Reader::run first reads the ten
 * sections in file order through Cursor, a bounds-checked reader that stays failed once a read
 * fails. Fonts, assets and strings go straight into the output; layers, text layers, instances,
 * transitions and drivers are kept as private records. build then turns those records into runtime
 * fonts, assets, pooled layers with animation tables, transitions and drivers. Every check returns
 * through fail, which keeps only the first reason. readViewerBinary checks that the output is
 * fresh, caps the nesting depth and, on failure, empties everything it filled.
 */
#include "engine/ViewerBinaryReader.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "util/Allocator.h"
#include "util/StretchyBuffer.h"

namespace fm {

// readViewerBinary asserts that this document holds exactly one string, the runtime's string 0,
// which strings() keeps and never overwrites.
ViewerDocument::ViewerDocument() { document_init(&doc); }
ViewerDocument::~ViewerDocument() { document_destroy(&doc); }

namespace {

// Bounds-checked little-endian reads. The first failure sticks: every later read gives zeros and `ok` stays false.
class Cursor {
public:
    // Reads run from `data` up to `data + size`; the bytes are never copied, so the input must
    // outlive every pointer that bytes() returns.
    Cursor(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
    bool ok() const { return ok_; }
    // Gives 0 after a failure, so count() then refuses any positive count.
    size_t left() const { return ok_ ? size_t(end_ - p_) : 0; }
    bool take(void* out, size_t n) {
        // Comparing with the bytes left, rather than forming `p_ + n`, keeps an oversized length
        // from overflowing the pointer. On failure `out` is zeroed, so every number read after a
        // truncation is 0 and not garbage.
        if (!ok_ || n > size_t(end_ - p_)) {
            ok_ = false;
            if (out) std::memset(out, 0, n);
            return false;
        }
        if (out) std::memcpy(out, p_, n);
        p_ += n;
        return true;
    }
    // Points into the input rather than copying it. Gives null once the read fails; a length of 0
    // gives the current position.
    const uint8_t* bytes(size_t n) {
        const uint8_t* at = p_;
        return take(nullptr, n) ? at : nullptr;
    }
    uint8_t u8() { return number<uint8_t>(); }
    uint16_t u16() { return number<uint16_t>(); }
    uint32_t u32() { return number<uint32_t>(); }
    float f32() { return number<float>(); }
    double f64() { return number<double>(); }
    // A count of items of at least `itemSize` bytes each, refused when the bytes left cannot hold them.
    bool count(uint32_t n, size_t itemSize) {
        // Division instead of `n * itemSize` cannot overflow. For example, 1000 items of 13 bytes
        // with 12000 bytes left: 12000 / 13 = 923, so 1000 is refused before anything is resized.
        // An `itemSize` of 0 accepts any count.
        if (itemSize && n > left() / itemSize) ok_ = false;
        return ok_;
    }
    // A uint32 length followed by that many bytes; a truncated blob gives an empty vector and
    // leaves the cursor failed.
    std::vector<uint8_t> blob() {
        const uint32_t n = u32();
        const uint8_t* at = bytes(n);
        return at ? std::vector<uint8_t>(at, at + n) : std::vector<uint8_t>();
    }

private:
    template <class T>
    T number() {
        // Left uninitialised on purpose, because take() fills it with either the bytes or zeros.
        T v;
        take(&v, sizeof v);  // the host is little-endian, like the file
        return v;
    }
    const uint8_t* p_;
    const uint8_t* end_;
    bool ok_ = true;
};

// One ease record: a property byte followed by six float32s (delay, duration, the two control
// points), 1 + 6 × 4 = 25 bytes.
struct EaseEntry {
    uint8_t property;
    float delay, duration, x1, y1, x2, y2;
};
// One spring record: 1 + 3 × 4 = 13 bytes.
struct SpringEntry {
    uint8_t property;
    float delay, stiffness, damping;
};

// The fixed part of a layer record, in file order: nine floats (36 bytes), background 4, two
// floats 8, border colour 4, three floats 12, shadow colour 4, three uint32s 12, flags 1, two
// uint16s 4, two floats 8, frozen 4. Together that is the 97 bytes of kViewerLayerFixedBytes.
struct LayerRecord {
    float x, y, width, height, contentX, contentY, angle, scale, radius;
    uint32_t background;
    float opacity, borderWidth;
    uint32_t borderColor;
    float shadowRadius, shadowX, shadowY;
    uint32_t shadowColor;
    uint32_t horizontal, vertical, parent;
    uint8_t flags;
    uint16_t asset, name;
    float mediaTime, mediaVolume;
    uint32_t frozen;
    std::vector<EaseEntry> ease;
    std::vector<SpringEntry> spring;
};
// 97 + 2 = 99: even a layer whose tables are both empty still has their two count bytes.
constexpr size_t kLayerRecordMinimum = kViewerLayerFixedBytes + 2;  // the fixed part and two empty tables

// 4 + 4 + 1 + 2 + 2 = 13 bytes. The font index is into the file's fonts, not yet the runtime's.
struct TextRecord {
    uint32_t layer;
    float fontSize;
    uint8_t alignment;
    uint16_t text, font;
};

// 1 + 4 + 4 + 2 + 2 = 13 bytes. `trigger` and `sent` are string indexes, checked only in build,
// once the strings section has been read.
struct TransitionRecord {
    uint8_t type;
    uint32_t source, destination;
    uint16_t trigger, sent;
};

// The fixed part is 4 + 1 + 4 + 1 plus the uint32 keyframe count, 14 bytes. Each keyframe adds 8
// bytes: an input float and a 4-byte output. `inputs` and `outputs` always have the same length.
struct DriverRecord {
    uint32_t input, output;
    uint8_t inputProperty, outputProperty;
    std::vector<float> inputs;
    std::vector<uint32_t> outputs;  // float bits or packed colours
};

// An empty list counts as finite.
bool finite(std::initializer_list<float> values) {
    for (float v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

// Only the three single values pass. A combined value, such as 3 for drag and scroll together, or
// any unknown number becomes ABILITY_NONE rather than an error.
uint8_t abilityOf(uint32_t written) {
    // The file's behaviour values are the runtime's abilities (drag 1, scroll 2, page 4).
    const bool known = written == ABILITY_DRAG || written == ABILITY_SCROLL || written == ABILITY_PAGE;
    return known ? uint8_t(written) : uint8_t(ABILITY_NONE);
}

// The layer field a runtime property index addresses for drivers; 255 for the properties that are not driven.
uint8_t fieldOfProperty(uint8_t index) { return index < kRuntimePropertyCount ? kRuntimeProperties[index].field : 255; }

// Pixel size from a PNG's signature and IHDR chunk.
bool pngSize(const std::vector<uint8_t>& png, uint32_t* width, uint32_t* height) {
    // A PNG needs at least 24 bytes: the 8-byte signature, the first chunk's 4-byte length and
    // 4-byte type, then the IHDR width at offset 16 and height at offset 20, both big-endian.
    static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (png.size() < 24 || std::memcmp(png.data(), kSignature, 8) != 0 || std::memcmp(png.data() + 12, "IHDR", 4) != 0)
        return false;
    auto be = [&](size_t at) {
        return uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 | uint32_t(png[at + 2]) << 8 | png[at + 3];
    };
    *width = be(16);
    *height = be(20);
    // Zero sizes and sizes of 2^31 or more are refused. The outputs may already be written when
    // this returns false.
    return *width > 0 && *height > 0 && *width < 0x80000000u && *height < 0x80000000u;
}

// Copies the bytes and adds a terminating NUL; a length of 0 gives an empty string. The buffer
// comes from malloc.
char* copyText(const uint8_t* bytes, size_t length) {
    char* s = static_cast<char*>(std::malloc(length + 1));
    FM_ASSERT(s && "out of memory");
    if (length) std::memcpy(s, bytes, length);
    s[length] = '\0';
    return s;
}

// A one-shot parser. The index fields of the records (layer, parent, instance, screen) count
// positions in `layers_`, which are also the positions in `out_->layers` after makeLayers.
class Reader {
public:
    Reader(const uint8_t* data, size_t size, ViewerDocument* out, uint32_t maxDepth)
        : in_(data, size), out_(out), maxDepth_(maxDepth) {}

    // `&&` stops at the first false and enforces the order. instances() needs the layer roots,
    // textLayers() needs `instanceScreen_`, and build() runs only once every section has been read
    // and nothing is left over.
    bool run() {
        return header() && layers() && instances() && componentMap() && textLayers() && fonts() && assets() &&
               transitions() && strings() && drivers() && atEnd() && build();
    }
    const std::string& reason() const { return reason_; }

private:
    // The first reason wins, so a specific message is not replaced by a later, more general one
    // such as truncated(). Always returning false lets callers write `return fail(...)` or `x ||
    // fail(...)`.
    bool fail(const std::string& reason) {
        if (reason_.empty()) reason_ = reason;
        return false;
    }
    bool truncated() { return fail("The file ends too early."); }
    // Turns the cursor's stuck failure into the truncation reason.
    bool checked() { return in_.ok() || truncated(); }

    // The magic must match all ten bytes. The version must equal the current one exactly: older
    // and newer files are both refused.
    bool header() {
        uint8_t magic[sizeof kViewerBinaryMagic];
        if (!in_.take(magic, sizeof magic) || std::memcmp(magic, kViewerBinaryMagic, sizeof magic) != 0)
            return fail("The file is no prototype exported for the viewer.");
        out_->formatVersion = in_.u32();
        out_->buildNumber = in_.u32();
        if (!checked()) return false;
        if (out_->formatVersion != kViewerBinaryFormatVersion)
            return fail("The file was written in another version of the format (" +
                        std::to_string(out_->formatVersion) + ").");
        return true;
    }

    // count() runs before resize, so a forged count cannot allocate more records than the
    // remaining bytes could hold at 99 bytes each. A count of 0 is refused, since layer 0 becomes
    // the entry screen.
    bool layers() {
        const uint32_t count = in_.u32();
        if (!in_.count(count, kLayerRecordMinimum)) return truncated();
        if (count == 0) return fail("The file holds no screen.");
        if (count > kRuntimeMaxLayers) return fail("The file holds more layers than the viewer can show.");
        layers_.resize(count);
        for (uint32_t i = 0; i < count; ++i) {
            LayerRecord& l = layers_[i];
            l.x = in_.f32(), l.y = in_.f32(), l.width = in_.f32(), l.height = in_.f32();
            l.contentX = in_.f32(), l.contentY = in_.f32(), l.angle = in_.f32(), l.scale = in_.f32();
            l.radius = in_.f32();
            l.background = in_.u32();
            l.opacity = in_.f32(), l.borderWidth = in_.f32();
            l.borderColor = in_.u32();
            l.shadowRadius = in_.f32(), l.shadowX = in_.f32(), l.shadowY = in_.f32();
            l.shadowColor = in_.u32();
            l.horizontal = in_.u32(), l.vertical = in_.u32(), l.parent = in_.u32();
            l.flags = in_.u8();
            l.asset = in_.u16(), l.name = in_.u16();
            l.mediaTime = in_.f32(), l.mediaVolume = in_.f32();
            l.frozen = in_.u32();
            // A count byte, so at most 255 entries per table. The table is bounded by the bytes
            // left before it is resized.
            const uint8_t eases = in_.u8();
            if (!in_.count(eases, kViewerEaseEntryBytes)) return truncated();
            l.ease.resize(eases);
            for (EaseEntry& e : l.ease) {
                e.property = in_.u8();
                e.delay = in_.f32(), e.duration = in_.f32();
                e.x1 = in_.f32(), e.y1 = in_.f32(), e.x2 = in_.f32(), e.y2 = in_.f32();
                if (!is_animated_property(e.property) || !finite({e.delay, e.duration, e.x1, e.y1, e.x2, e.y2}))
                    return fail("A layer's animation is out of range.");
            }
            const uint8_t springs = in_.u8();
            if (!in_.count(springs, kViewerSpringEntryBytes)) return truncated();
            l.spring.resize(springs);
            for (SpringEntry& s : l.spring) {
                s.property = in_.u8();
                s.delay = in_.f32(), s.stiffness = in_.f32(), s.damping = in_.f32();
                if (!is_animated_property(s.property) || !finite({s.delay, s.stiffness, s.damping}))
                    return fail("A layer's animation is out of range.");
            }
            // A single truncation check after all fields: reads that ran past the end gave zeros,
            // and those must not be judged as layer values.
            if (!checked()) return false;
            if (!finite({l.x, l.y, l.width, l.height, l.contentX, l.contentY, l.angle, l.scale, l.radius, l.opacity,
                         l.borderWidth, l.shadowRadius, l.shadowX, l.shadowY, l.mediaTime, l.mediaVolume}))
                return fail("A layer holds a value that is not a finite number.");
            // Parents come before their children; a screen is its own parent.
            if (l.parent > i) return fail("A layer's parent is not among the layers before it.");
        }
        return true;
    }

    // Writes its reason through fail and returns false, so callers can chain it with `||` and `!`.
    bool layerIndex(uint32_t index) { return index < layers_.size() || fail("A record refers to a missing layer."); }
    // Needs an index already checked by layerIndex or by the parent rule.
    bool isRoot(uint32_t index) const { return layers_[index].parent == index; }

    // An instance must be a non-screen layer, and what it shows must be a screen. Each instance
    // appears once, while one screen may be shown by many instances.
    bool instances() {
        const uint32_t count = in_.u32();
        if (!in_.count(count, kViewerInstanceBytes)) return truncated();
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t instance = in_.u32(), screen = in_.u32();
            if (!checked() || !layerIndex(instance) || !layerIndex(screen)) return false;
            if (isRoot(instance) || !isRoot(screen)) return fail("A component instance or its screen is misplaced.");
            if (!instanceScreen_.emplace(instance, screen).second) return fail("A component instance is listed twice.");
        }
        return true;
    }

    // Component numbers start at 1, so 0 is refused. Each screen gets at most one number.
    bool componentMap() {
        const uint32_t count = in_.u32();
        if (!in_.count(count, kViewerComponentMapEntryBytes)) return truncated();
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t screen = in_.u32();
            const uint16_t number = in_.u16();
            if (!checked() || !layerIndex(screen)) return false;
            if (!isRoot(screen) || number == 0) return fail("The component map is broken.");
            if (!componentOf_.emplace(screen, number).second) return fail("A component screen is listed twice.");
        }
        return true;
    }

    // A text layer cannot be a screen or a component instance, and `seen` allows at most one
    // record per layer. The font and string indexes are checked in makeLayers, because the fonts
    // and strings sections come later in the file.
    bool textLayers() {
        const uint32_t count = in_.u32();
        if (!in_.count(count, kViewerTextLayerBytes)) return truncated();
        texts_.resize(count);
        std::unordered_set<uint32_t> seen;
        for (TextRecord& t : texts_) {
            t.layer = in_.u32();
            t.fontSize = in_.f32();
            t.alignment = in_.u8();
            t.text = in_.u16();
            t.font = in_.u16();
            if (!checked() || !layerIndex(t.layer)) return false;
            if (!std::isfinite(t.fontSize)) return fail("A text layer's font size is not a finite number.");
            if (instanceScreen_.count(t.layer) || isRoot(t.layer) || !seen.insert(t.layer).second)
                return fail("A text layer is misplaced.");
        }
        return true;
    }

    // The minimum of 35 bytes per font bounds `count` before the resize.
    bool fonts() {
        const uint32_t count = in_.u32();
        if (!in_.count(count, 35)) return truncated();  // fewer bytes than any font record takes
        // Refused already at the maximum, because build puts a placeholder in runtime font slot 0.
        // For example, n file fonts need n + 1 runtime slots, and n < kRuntimeMaxFonts keeps that
        // within the limit.
        if (count >= kRuntimeMaxFonts) return fail("The file holds more fonts than the viewer can use.");
        out_->fonts.resize(count);
        for (ViewerFont& f : out_->fonts) {
            const uint32_t nameLength = in_.u32();
            const uint8_t* name = in_.bytes(nameLength);
            if (!name) return truncated();
            f.name.assign(reinterpret_cast<const char*>(name), nameLength);
            f.size = in_.f32();
            f.kind = in_.u8();
            f.atlasPng = in_.blob();
            // The record must hold the value 1 here; the float after it repeats the size and is
            // read only to be skipped.
            const uint32_t one = in_.u32();
            in_.f32();  // the size again
            f.ascent = in_.f32(), f.descent = in_.f32(), f.leading = in_.f32();
            if (!checked()) return false;
            if (f.kind > VIEWER_FONT_OUTLINES || one != 1 || !finite({f.size, f.ascent, f.descent, f.leading}))
                return fail("A font record is broken.");
            const uint32_t glyphs = in_.u32();
            // Every kind other than the atlas reads its glyphs as outlines, the none kind
            // included.
            const size_t glyphBytes = f.kind == VIEWER_FONT_ATLAS ? kViewerAtlasGlyphBytes
                                                                  : kViewerOutlineGlyphFixedBytes;
            if (!in_.count(glyphs, glyphBytes)) return truncated();
            f.glyphs.resize(glyphs);
            for (ViewerGlyph& g : f.glyphs) {
                g.advance = in_.f32();
                if (f.kind == VIEWER_FONT_ATLAS) {
                    g.top = in_.f32(), g.left = in_.f32(), g.u = in_.f32(), g.v = in_.f32();
                    g.width = in_.f32(), g.height = in_.f32();
                    if (!finite({g.advance, g.top, g.left, g.u, g.v, g.width, g.height}))
                        return fail("A glyph is out of range.");
                    continue;
                }
                const uint32_t commands = in_.u32();
                if (!in_.count(commands, kViewerPathCommandBytes)) return truncated();
                g.commands.resize(commands);
                for (ViewerPathCommand& c : g.commands) {
                    c.code = in_.u8();
                    for (float& v : c.points) v = in_.f32();
                    if (c.code > VIEWER_PATH_CLOSE ||
                        !finite({c.points[0], c.points[1], c.points[2], c.points[3], c.points[4], c.points[5]}))
                        return fail("A glyph outline is broken.");
                }
                // For outline glyphs the advance is checked only after their commands have been
                // read.
                if (!std::isfinite(g.advance)) return fail("A glyph is out of range.");
            }
            // The ligature count and the total number of code points both come up front. Both are
            // bounded against the bytes left, and the total is compared with the real sum after
            // the loop.
            const uint32_t ligatures = in_.u32();
            const uint32_t codePoints = in_.u32();
            if (!in_.count(ligatures, kViewerLigatureFixedBytes) || !in_.count(codePoints, 4)) return truncated();
            f.ligatures.resize(ligatures);
            uint64_t total = 0;
            for (ViewerLigature& l : f.ligatures) {
                l.glyph = in_.u32();
                const uint8_t n = in_.u8();
                if (!in_.count(n, 4)) return truncated();
                l.codePoints.resize(n);
                for (uint32_t& c : l.codePoints) c = in_.u32();
                total += n;
                // A ligature must name a glyph of this same font.
                if (l.glyph >= glyphs) return fail("A font maps text to a glyph it does not hold.");
            }
            if (total != codePoints) return fail("A font's code point table is broken.");
            // A count byte followed by uint16 font indexes. A truncation here is caught by the
            // checked() that follows.
            f.fallbacks.resize(in_.u8());
            for (uint16_t& k : f.fallbacks) k = in_.u16();
            if (!checked()) return false;
        }
        // Checked only after the loop, because a font may fall back on a font that comes later in
        // the file.
        for (const ViewerFont& f : out_->fonts)
            for (uint16_t k : f.fallbacks)
                if (k >= count) return fail("A font falls back on a missing font.");
        return true;
    }

    // The record's layout depends on its kind. An image has its display size and a PNG; a video
    // has a PNG, a duration and the media; audio has a duration and the media. The kind itself is
    // checked only after the read.
    bool assets() {
        const uint16_t count = in_.u16();
        if (!in_.count(count, 9)) return truncated();  // fewer bytes than any asset record takes
        out_->assets.resize(count);
        for (ViewerAsset& a : out_->assets) {
            a.kind = in_.u8();
            if (a.kind == ASSET_IMAGE) {
                a.displayWidth = in_.u32();
                a.displayHeight = in_.u32();
            }
            if (a.kind == ASSET_IMAGE || a.kind == ASSET_VIDEO) a.png = in_.blob();
            if (a.kind == ASSET_VIDEO || a.kind == ASSET_AUDIO) {
                a.duration = in_.f64();
                a.media = in_.blob();
            }
            if (!checked()) return false;
            if (a.kind < ASSET_IMAGE || a.kind > ASSET_AUDIO) return fail("An asset is of an unknown kind.");
            uint32_t w, h;
            // An image must carry a valid PNG. A video's picture may be missing, but one that is
            // present must be a PNG.
            if ((a.kind == ASSET_IMAGE || !a.png.empty()) && !pngSize(a.png, &w, &h))
                return fail("A picture of the file is no PNG.");
            // An unusable duration is set to 0 rather than refused.
            if (!std::isfinite(a.duration) || a.duration < 0) a.duration = 0;
        }
        return true;
    }

    // Only the type is checked here. The string indexes wait for addTransitions, once the strings
    // section is known.
    bool transitions() {
        const uint32_t count = in_.u32();
        if (!in_.count(count, kViewerTransitionBytes)) return truncated();
        transitions_.resize(count);
        for (TransitionRecord& t : transitions_) {
            t.type = in_.u8();
            t.source = in_.u32();
            t.destination = in_.u32();
            t.trigger = in_.u16();
            t.sent = in_.u16();
            if (!checked() || !layerIndex(t.source) || !layerIndex(t.destination)) return false;
            // Any type without a row in the event type table gives nullopt and is refused, so
            // addTransitions can dereference the result without checking.
            if (!trigger_for_viewer_transition(t.type)) return fail("A transition has an unknown trigger.");
        }
        return true;
    }

    // The count includes the file's string 0, so 0 is refused and up to kRuntimeMaxStrings + 1 are
    // allowed. For example, a count of 3 pushes the file's strings 1 and 2 after the runtime's
    // string 0, which brings stringCount() to 3 and keeps the indexes in line with the file.
    bool strings() {
        const uint32_t count = in_.u32();
        if (!in_.count(count, kViewerStringFixedBytes)) return truncated();
        if (count == 0 || count > kRuntimeMaxStrings + 1) return fail("The string table is broken.");
        RuntimeDocument* doc = &out_->doc;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t length = in_.u32();
            const uint8_t* bytes = in_.bytes(length);
            if (!bytes) return truncated();
            if (i == 0) continue;  // "no string": the runtime's string 0 stays
            sb_push(doc->strings_sb, copyText(bytes, length));
        }
        return true;
    }

    // Keyframe outputs are kept as raw 32-bit values. They count as floats, and must be finite,
    // unless the output property is a colour, whose four bytes may form any bit pattern.
    bool drivers() {
        const uint32_t count = in_.u32();
        if (!in_.count(count, kViewerDriverFixedBytes)) return truncated();
        drivers_.resize(count);
        for (DriverRecord& d : drivers_) {
            d.input = in_.u32();
            d.inputProperty = in_.u8();
            d.output = in_.u32();
            d.outputProperty = in_.u8();
            const uint32_t keyframes = in_.u32();
            if (!in_.count(keyframes, kViewerKeyframeBytes)) return truncated();
            d.inputs.resize(keyframes);
            d.outputs.resize(keyframes);
            for (uint32_t k = 0; k < keyframes; ++k) {
                d.inputs[k] = in_.f32();
                d.outputs[k] = in_.u32();
                float f;
                std::memcpy(&f, &d.outputs[k], 4);
                if (!std::isfinite(d.inputs[k]) || (!is_color_property(d.outputProperty) && !std::isfinite(f)))
                    return fail("A driver's keyframe is not a finite number.");
            }
            // The layer indexes are checked only after the keyframes, so a truncation inside them
            // is reported as truncation.
            if (!checked() || !layerIndex(d.input) || !layerIndex(d.output)) return false;
        }
        return true;
    }

    // Trailing bytes are refused, so a record of a size other than expected shows up even if every
    // section parsed.
    bool atEnd() { return in_.left() == 0 || fail("The file has bytes after its last section."); }

    // ---- building the runtime document ----

    uint32_t stringCount() const { return uint32_t(sb_count(out_->doc.strings_sb)); }
    // A valid index is below 1 plus the number of strings in the file.
    bool stringIndex(uint32_t index) { return index < stringCount() || fail("A record refers to a missing text."); }

    // Runtime font 0 is the placeholder for the built-in font, so file font k becomes runtime font
    // k + 1, matching the `+ 1` in makeLayers. Assets keep their file order.
    bool build() {
        RuntimeDocument* doc = &out_->doc;
        Font placeholder{};  // the built-in font's slot
        placeholder.name = copyText(reinterpret_cast<const uint8_t*>("debug font"), 10);
        sb_push(doc->fonts_sb, placeholder);
        for (const ViewerFont& f : out_->fonts) {
            Font font{};
            font.name = copyText(reinterpret_cast<const uint8_t*>(f.name.data()), f.name.size());
            font.kind = FONT_GLYPH_CACHE;
            sb_push(doc->fonts_sb, font);
        }
        for (const ViewerAsset& a : out_->assets) {
            Asset asset{};
            asset.kind = a.kind;
            asset.duration = float(a.duration);
            uint32_t w = 0, h = 0;
            // The PNG's size is read again. The 16-bit copies are clamped: for example, a width of
            // 70000 stores 65535 there and the full 70000 in `pixel_width`.
            if (!a.png.empty() && pngSize(a.png, &w, &h)) {
                asset.image.texture_scale_x = asset.image.texture_scale_y = 1;
                asset.image.pixel_width = w;
                asset.image.pixel_height = h;
                asset.image.pixel_width16 = uint16_t(std::min<uint32_t>(w, 0xFFFF));
                asset.image.pixel_height16 = uint16_t(std::min<uint32_t>(h, 0xFFFF));
            }
            sb_push(doc->assets_sb, asset);
        }
        // makeLayers must come first, because the three steps after it look layers up in
        // `out_->layers`.
        return makeLayers() && checkNesting() && addTransitions() && addDrivers();
    }

    // `textOf` gives each layer its text record or null. Layers are made in file order, so each
    // parent's Layer already exists when its child is appended.
    bool makeLayers() {
        RuntimeDocument* doc = &out_->doc;
        const uint32_t count = uint32_t(layers_.size());
        std::vector<const TextRecord*> textOf(count, nullptr);
        for (const TextRecord& t : texts_) textOf[t.layer] = &t;
        out_->layers.resize(count);
        for (uint32_t i = 0; i < count; ++i) {
            const LayerRecord& r = layers_[i];
            if (!stringIndex(r.name)) return false;
            Layer* layer = pool_new_zeroed<Layer>(&doc->layer_pool);
            out_->layers[i] = layer;
            layer->x = r.x;
            layer->y = r.y;
            layer->scale = r.scale;
            layer->angle = r.angle;
            layer->opacity = r.opacity;
            layer->name_index = r.name;
            // The mask keeps the result within the low three bits.
            layer->horz_ability = abilityOf(r.horizontal) & 7;
            layer->vert_ability = abilityOf(r.vertical) & 7;
            animationTable(layer, r);
            // A component instance gets only the shared fields set above; its content comes from
            // the screen it is linked to at the end.
            if (instanceScreen_.count(i)) {
                layer->kind = LAYER_COMPONENT;
            } else {
                layer->touchable = (r.flags & VIEWER_LAYER_TOUCHABLE) ? 1 : 0;
                layer->width = r.width;
                layer->height = r.height;
                layer->shadow_offset_x = r.shadowX;
                layer->shadow_offset_y = r.shadowY;
                layer->shadow_radius = r.shadowRadius;
                layer->shadow_color = r.shadowColor;
                layer->background_color = r.background;
                if (const TextRecord* t = textOf[i]) {
                    if (!stringIndex(t->text)) return false;
                    if (t->font >= out_->fonts.size()) return fail("A text layer uses a missing font.");
                    layer->kind = LAYER_TEXT;
                    layer->text.font_size = t->fontSize;
                    layer->text.text_index = t->text;
                    // Shifted past the placeholder in runtime font slot 0.
                    layer->text.font_index = uint16_t(t->font + 1);
                    layer->text.alignment = runtimeTextAlignment(t->alignment);  // the file has the model's
                } else {
                    if (r.asset > out_->assets.size()) return fail("A layer uses a missing asset.");
                    layer->kind = LAYER_BASIC;
                    layer->masks_to_bounds = r.flags & VIEWER_LAYER_MASKS_TO_BOUNDS;
                    layer->media_playing = (r.flags & VIEWER_LAYER_MEDIA_PLAYING) ? 1 : 0;
                    layer->media_loops = (r.flags & VIEWER_LAYER_MEDIA_LOOPS) ? 1 : 0;
                    layer->basic.corner_radius = r.radius;
                    layer->basic.border_width = r.borderWidth;
                    layer->basic.border_color = r.borderColor;
                    layer->basic.content_offset_x = r.contentX;
                    layer->basic.content_offset_y = r.contentY;
                    layer->basic.media_time = r.mediaTime;
                    layer->basic.media_volume = r.mediaVolume;
                    layer->basic.asset_index = r.asset;
                }
            }
            // Screens become artboards and are mapped to their component number. Screens that are
            // not component screens, the entry screen among them, are mapped to
            // kViewerMainPrototypeId.
            if (r.parent == i) {
                sb_push(doc->artboards_sb, layer);
                auto component = componentOf_.find(i);
                map_put(&doc->artboard_to_component_id_map, map_key(layer),
                        component != componentOf_.end() ? uint64_t(component->second) : kViewerMainPrototypeId);
                continue;
            }
            Layer* parent = out_->layers[r.parent];
            // Only basic layers hold children.
            if (parent->kind != LAYER_BASIC) return fail("A layer lies inside a text layer or a component instance.");
            appendChild(parent, layer);
        }
        // Layer 0 is always a screen (its parent can only be itself) and becomes the entry screen,
        // so it must not be a component screen.
        if (componentOf_.count(0)) return fail("The first screen belongs to a component.");
        out_->entryScreen = out_->layers[0];
        // Linked only after the loop, because a component screen may come after the instances that
        // show it.
        for (const auto& [instance, screen] : instanceScreen_) out_->layers[instance]->component = out_->layers[screen];
        return true;
    }

    // Every layer gets a table, starting from the defaults. An entry's slot is the property's
    // 1-based offset. A later entry for the same property replaces an earlier one, so a spring
    // overrides an ease.
    void animationTable(Layer* layer, const LayerRecord& r) {
        RuntimeDocument* doc = &out_->doc;
        auto* table = pool_new_zeroed<AnimationTable>(&doc->animationTable_pool);
        *table = kDefaultAnimationTable;
        table->frozen_mask = r.frozen;
        auto slotOf = [&](uint8_t property) -> const AnimationInfo** {
            if ((r.frozen >> property) & 1) return nullptr;  // a frozen property neither animates nor changes
            // Entries were read for animated properties only; a slot out of the table is none all the same.
            const uint8_t slot = animation_table_offset_for_property(property);
            if (slot < 1 || slot > kAnimationTableSlots) return nullptr;
            return &table->infos[slot - 1];
        };
        for (const EaseEntry& e : r.ease) {
            const AnimationInfo** slot = slotOf(e.property);
            if (!slot) continue;
            auto* info = pool_new_zeroed<AnimationInfo>(&doc->animationInfo_pool);
            info->kind = ANIMATION_EASE;
            info->delay = e.delay;
            info->duration = e.duration;
            info->x1 = e.x1, info->y1 = e.y1, info->x2 = e.x2, info->y2 = e.y2;
            *slot = info;
        }
        for (const SpringEntry& s : r.spring) {
            const AnimationInfo** slot = slotOf(s.property);
            if (!slot || is_color_property(s.property)) continue;  // colours never spring
            auto* info = pool_new_zeroed<AnimationInfo>(&doc->animationInfo_pool);
            info->kind = ANIMATION_SPRING;
            info->delay = s.delay;
            info->stiffness = s.stiffness;
            info->damping = s.damping;
            *slot = info;
        }
        map_put_ptr(&doc->layer_to_animation_table_map, layer, table);
    }

    // A component must not show itself, through any chain of instances, and the nesting (through instances)
    // must stay within the runtime's depth.
    bool checkNesting() {
        // A single forward pass works because parents come first. For example, screen 0, layer 1
        // in 0 and layer 2 in 1 give depths 1, 2 and 3, all with root 0.
        const uint32_t count = uint32_t(layers_.size());
        std::vector<uint32_t> rootOf(count), depth(count);
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t parent = layers_[i].parent;
            rootOf[i] = parent == i ? i : rootOf[parent];
            depth[i] = parent == i ? 1 : depth[parent] + 1;
        }
        // Per screen: its own depth, and the instances in it (at which depth, showing which screen).
        std::unordered_map<uint32_t, uint32_t> ownDepth;
        std::unordered_map<uint32_t, std::vector<std::pair<uint32_t, uint32_t>>> shows;  // root -> (depth, screen)
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t& d = ownDepth[rootOf[i]];
            d = std::max(d, depth[i]);
        }
        for (const auto& [instance, screen] : instanceScreen_)
            shows[rootOf[instance]].emplace_back(depth[instance], screen);
        // Depth-first over screens without recursion; a screen met again while it is open is a cycle.
        enum : uint8_t { Unvisited, Open, Done };
        std::unordered_map<uint32_t, uint8_t> state;
        std::unordered_map<uint32_t, uint64_t> total;
        for (const auto& [root, unused] : ownDepth) {
            if (state[root] != Unvisited) continue;
            // Each frame holds a screen and the position of its next instance. A screen stays Open
            // until all the screens it shows are Done, so meeting an Open screen again means the
            // chain loops.
            std::vector<std::pair<uint32_t, size_t>> stack{{root, 0}};
            state[root] = Open;
            while (!stack.empty()) {
                auto& [at, next] = stack.back();
                const auto& edges = shows[at];
                if (next < edges.size()) {
                    const uint32_t screen = edges[next++].second;
                    if (state[screen] == Open) return fail("A component shows itself.");
                    if (state[screen] == Unvisited) {
                        state[screen] = Open;
                        stack.emplace_back(screen, 0);
                    }
                    continue;
                }
                uint64_t deepest = ownDepth[at];
                // uint64 sums cannot overflow along long chains of instances.
                for (const auto& [d, screen] : edges) deepest = std::max<uint64_t>(deepest, d + total[screen]);
                total[at] = deepest;
                state[at] = Done;
                stack.pop_back();
            }
            // Checked per starting screen. A screen already Done keeps its total, so later screens
            // that show it still include that total in theirs.
            if (total[root] > maxDepth_) return fail("The layers are nested deeper than the viewer can show.");
        }
        return true;
    }

    bool addTransitions() {
        RuntimeDocument* doc = &out_->doc;
        for (const TransitionRecord& t : transitions_) {
            if (!stringIndex(t.trigger) || !stringIndex(t.sent)) return false;
            const int32_t code = *trigger_for_viewer_transition(t.type);  // checked when read
            // For a message trigger, the trigger string's index itself is the trigger code.
            const int32_t trigger = code == TRIGGER_MESSAGE ? int32_t(t.trigger) : code;
            if (trigger == 0) continue;  // a component event without its message
            Layer* source = out_->layers[t.source];
            Layer* destination = out_->layers[t.destination];
            // Without a sent message, the transition changes the screen, so a destination that has
            // a parent is skipped.
            if (t.sent == 0) {
                if (destination->parent) continue;  // a screen change leads to a screen
            } else if (destination->kind != LAYER_COMPONENT) {
                // The writer's 0 stands for "no destination": the message goes out of the component.
                if (t.destination != 0) continue;
                destination = nullptr;
            }
            document_add_transition(doc, source, destination, trigger, t.sent);
        }
        return true;
    }

    // Only drivers with a centre or scroll input, an output mapped to a field and at least one
    // keyframe are added; others are skipped, not refused. The malloc'd keyframe arrays are passed
    // to document_add_driver.
    bool addDrivers() {
        RuntimeDocument* doc = &out_->doc;
        for (DriverRecord& d : drivers_) {
            const uint8_t input = fieldOfProperty(d.inputProperty);
            const uint8_t output = fieldOfProperty(d.outputProperty);
            using enum RuntimeProperty;
            const bool drivable = d.inputProperty == uint8_t(CenterX) || d.inputProperty == uint8_t(CenterY) ||
                                  d.inputProperty == uint8_t(ScrollX) || d.inputProperty == uint8_t(ScrollY);
            if (!drivable || output == 255 || d.inputs.empty()) continue;
            Driver values{};
            values.input_layer = out_->layers[d.input];
            values.output_layer = out_->layers[d.output];
            values.num_keyframes = d.inputs.size();
            values.input_keyframes = static_cast<float*>(std::malloc(d.inputs.size() * sizeof(float)));
            values.output_values = static_cast<Value32*>(std::malloc(d.outputs.size() * sizeof(Value32)));
            FM_ASSERT(values.input_keyframes && values.output_values && "out of memory");
            std::memcpy(values.input_keyframes, d.inputs.data(), d.inputs.size() * sizeof(float));
            std::memcpy(values.output_values, d.outputs.data(), d.outputs.size() * sizeof(Value32));
            values.input_property_offset = input;
            values.output_property_offset = output;
            document_add_driver(doc, &values);
        }
        return true;
    }

    // `out_` is not owned. `maxDepth_` already has the runtime's cap applied.
    Cursor in_;
    ViewerDocument* out_;
    uint32_t maxDepth_;
    std::string reason_;
    std::vector<LayerRecord> layers_;
    std::unordered_map<uint32_t, uint32_t> instanceScreen_;  // instance layer -> its component screen
    std::unordered_map<uint32_t, uint16_t> componentOf_;     // component screen -> component number
    std::vector<TextRecord> texts_;
    std::vector<TransitionRecord> transitions_;
    std::vector<DriverRecord> drivers_;
};

}  // namespace

// Null data is read as empty input, which fails at the magic. On failure the runtime document and
// the output's lists are emptied and the entry screen is reset, so no half-built document is left;
// `reason` is optional.
bool readViewerBinary(const uint8_t* data, size_t size, ViewerDocument* out, std::string* reason, uint32_t maxDepth) {
    FM_ASSERT(out && out->layers.empty() && sb_count(out->doc.strings_sb) == 1);
    Reader reader(data ? data : reinterpret_cast<const uint8_t*>(""), data ? size : 0, out,
                  std::min(maxDepth, kRuntimeMaxLayerDepth));
    if (reader.run()) return true;
    document_remove_all(&out->doc);
    out->layers.clear();
    out->entryScreen = nullptr;
    out->assets.clear();
    out->fonts.clear();
    if (reason) *reason = reader.reason();
    return false;
}

}  // namespace fm
