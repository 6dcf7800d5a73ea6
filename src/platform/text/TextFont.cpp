#include "platform/text/TextFont.h"

#include "platform/text/TextFontInternal.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include <hb-ot.h>
#include <hb.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "platform/foundation/Log.h"

namespace fm {

// One face of a font file. The HarfBuzz font (unscaled: units of the em square) is immutable and
// used without a lock; the FreeType face, the cascade list and the fallback table are built on
// demand under the text layer's lock.
struct FontFace {
    std::string path;
    int index = 0;
    std::string family;
    std::string postScriptName;
    // The file's bytes (font_file_bytes), which the HarfBuzz face and the FreeType face both read: the faces go on
    // whatever becomes of the file once it has been read or mapped.
    hb_blob_t* blob = nullptr;
    bool blobInMemory = false;  // the bytes were read into memory, not mapped
    hb_face_t* hbFace = nullptr;
    hb_font_t* hbFont = nullptr;
    uint32_t upem = 1000;
    double ascent = 0, descent = 0, lineGap = 0;  // units of the em square, descent positive
    double inkReach = 0;                          // units of the em square: the head table's box, farthest side
    bool color = false;

    FT_Face ftFace = nullptr;  // under g_lock
    bool cascadeBuilt = false;
    std::vector<std::pair<std::string, int>> cascade;  // file and index, in fontconfig's order
    std::vector<FcCharSet*> cascadeCharsets;
    std::vector<bool> cascadeColor;
    // Code point | colour wish << 31 to the face chosen (none: no face has it). Weak: faces fall back on each other,
    // and every face is held by the table of faces until exit.
    std::unordered_map<uint32_t, std::weak_ptr<FontFace>> fallbacks;
    // Glyphs' extents in units of the em, as they are first asked for: HarfBuzz works a CFF glyph's out from its
    // outline each time, and the ink of laid-out lines asks for every glyph on them.
    std::mutex extentsLock;
    std::unordered_map<uint32_t, hb_glyph_extents_t> extents;

    FontFace() = default;
    FontFace(const FontFace&) = delete;
    FontFace& operator=(const FontFace&) = delete;
    ~FontFace() {
        for (FcCharSet* charset : cascadeCharsets) FcCharSetDestroy(charset);
        if (ftFace) FT_Done_Face(ftFace);
        hb_font_destroy(hbFont);
        hb_face_destroy(hbFace);
        hb_blob_destroy(blob);
    }
};

namespace {

std::mutex g_lock;  // fontconfig queries, FreeType, the caches below and the faces' lazy parts
FT_Library g_ftLibrary = nullptr;
std::map<std::pair<std::string, int>, std::shared_ptr<FontFace>> g_faces;

struct NameEntry {
    std::shared_ptr<FontFace> face;
    bool substitute = false;
};
std::unordered_map<std::string, NameEntry> g_names;
std::set<std::string> g_unreadable;  // font files fontconfig named that could not be read, each said once in the log
uint64_t g_failedReads = 0;          // reads of those files tried

constexpr double kMaxRasterPixels = 4096;

void ensure_fontconfig() {
    static bool initialised = false;
    if (!initialised) {
        FcInit();
        initialised = true;
    }
}

std::string pattern_string(FcPattern* pattern, const char* object, int n = 0) {
    FcChar8* value = nullptr;
    if (FcPatternGetString(pattern, object, n, &value) != FcResultMatch || !value) return {};
    return reinterpret_cast<const char*>(value);
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(uint8_t(x)) == std::tolower(uint8_t(y));
           });
}

// Whether a file lies in the user's own folders (under the home folder or the user's data folder: ~/.fonts,
// $XDG_DATA_HOME/fonts, whatever else fontconfig is told to read there), where a font may be rewritten in place
// while it is in use.
bool in_user_folder(const std::string& path) {
    auto resolved = [](const char* p) {
        std::string out;
        if (!p || p[0] != '/') return out;
        if (char* real = realpath(p, nullptr)) {
            out = real;
            std::free(real);
        } else {
            out = p;
        }
        return out;
    };
    static const std::vector<std::string> folders = [&] {
        std::vector<std::string> out;
        for (const char* variable : {"HOME", "XDG_DATA_HOME"}) {
            std::string folder = resolved(std::getenv(variable));
            if (folder.empty()) continue;
            if (folder.back() != '/') folder += '/';
            out.push_back(folder);
        }
        return out;
    }();
    const std::string file = resolved(path.c_str());
    for (const std::string& folder : folders)
        if (file.compare(0, folder.size(), folder) == 0) return true;
    return false;
}

// The bytes of a font file. A font of the user's own folders is read into memory: a file mapped into memory that is
// cut short in place (a copy over it) ends the program (SIGBUS) at the next read of a page past its new end, and
// the faces read from it whenever a glyph size or glyph is new. The system's fonts are mapped; their packages
// replace them through a rename, which leaves a mapping whole. Null, with the reason, when the file cannot be read;
// `inMemory` tells whether the bytes were read rather than mapped.
hb_blob_t* font_file_bytes(const std::string& path, std::string* failure, bool* inMemory) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *failure = std::strerror(errno);
        return nullptr;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0 || status.st_size > INT_MAX) {
        *failure = "not a font file of a size that can be read";
        close(fd);
        return nullptr;
    }
    const size_t size = size_t(status.st_size);
    *inMemory = false;
    if (!in_user_folder(path)) {
        void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped != MAP_FAILED) {  // else read as below
            close(fd);
            struct Mapping {
                void* at;
                size_t size;
            };
            return hb_blob_create(static_cast<const char*>(mapped), unsigned(size), HB_MEMORY_MODE_READONLY,
                                  new Mapping{mapped, size}, [](void* user) {
                                      auto* mapping = static_cast<Mapping*>(user);
                                      munmap(mapping->at, mapping->size);
                                      delete mapping;
                                  });
        }
    }
    char* data = static_cast<char*>(std::malloc(size));
    size_t got = 0;
    while (data && got < size) {
        const ssize_t n = read(fd, data + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *failure = std::strerror(errno);
            std::free(data);
            data = nullptr;
        }
        if (n <= 0) break;  // cut short meanwhile: what there is
        got += size_t(n);
    }
    close(fd);
    if (!data) {
        if (failure->empty()) *failure = std::strerror(ENOMEM);
        return nullptr;
    }
    *inMemory = true;
    return hb_blob_create(data, unsigned(got), HB_MEMORY_MODE_READONLY, data, [](void* user) { std::free(user); });
}

// Fills in a face from its file's bytes (taking them over); false when they hold no face HarfBuzz can read (a file
// cut short, a format it does not read).
bool init_face(FontFace* face, hb_blob_t* blob, int index) {
    face->blob = blob;
    face->hbFace = hb_face_create(blob, unsigned(index));
    face->upem = std::max(1u, hb_face_get_upem(face->hbFace));
    face->hbFont = hb_font_create(face->hbFace);
    hb_font_set_scale(face->hbFont, int(face->upem), int(face->upem));
    hb_font_make_immutable(face->hbFont);
    if (hb_face_get_glyph_count(face->hbFace) == 0) return false;
    hb_position_t ascender = 0, descender = 0, gap = 0;
    hb_ot_metrics_get_position_with_fallback(face->hbFont, HB_OT_METRICS_TAG_HORIZONTAL_ASCENDER, &ascender);
    hb_ot_metrics_get_position_with_fallback(face->hbFont, HB_OT_METRICS_TAG_HORIZONTAL_DESCENDER, &descender);
    hb_ot_metrics_get_position_with_fallback(face->hbFont, HB_OT_METRICS_TAG_HORIZONTAL_LINE_GAP, &gap);
    face->ascent = ascender;
    face->descent = -double(descender);
    face->lineGap = std::max(0, gap);
    // The box of every glyph of the face (xMin, yMin, xMax, yMax at bytes 36 to 43 of the head table).
    hb_blob_t* head = hb_face_reference_table(face->hbFace, HB_TAG('h', 'e', 'a', 'd'));
    unsigned headLength = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(hb_blob_get_data(head, &headLength));
    if (bytes && headLength >= 44)
        for (unsigned at = 36; at < 44; at += 2)
            face->inkReach = std::max(face->inkReach,
                                      std::fabs(double(int16_t(uint16_t(bytes[at] << 8 | bytes[at + 1])))));
    hb_blob_destroy(head);
    face->color = hb_ot_color_has_png(face->hbFace) || hb_ot_color_has_layers(face->hbFace) ||
                  hb_ot_color_has_svg(face->hbFace);
    return true;
}

// The face of a file and index, made once for the process; null when it cannot be read (a file removed since
// fontconfig read its list: noted in g_unreadable) or holds no face. Called with g_lock held.
std::shared_ptr<FontFace> face_for_file(const std::string& path, int index, FcPattern* described) {
    auto key = std::make_pair(path, index);
    auto found = g_faces.find(key);
    if (found != g_faces.end()) return found->second;
    std::string failure;
    bool inMemory = false;
    hb_blob_t* blob = font_file_bytes(path, &failure, &inMemory);
    if (!blob) {
        ++g_failedReads;
        if (g_unreadable.insert(path).second)
            logLine("The font file \"" + path + "\" cannot be read (" + failure +
                    "): its faces are drawn in a substitute");
        return nullptr;
    }
    auto face = std::make_shared<FontFace>();
    face->path = path;
    face->index = index;
    face->blobInMemory = inMemory;
    if (!init_face(face.get(), blob, index)) return nullptr;
    if (described) {
        face->family = pattern_string(described, FC_FAMILY);
        face->postScriptName = pattern_string(described, FC_POSTSCRIPT_NAME);
    }
    g_faces.emplace(key, face);
    return face;
}

// The face drawn when no font can be read at all: no glyphs, so no text is drawn.
std::shared_ptr<FontFace> empty_face() {
    static const std::shared_ptr<FontFace> face = [] {
        auto made = std::make_shared<FontFace>();
        init_face(made.get(), hb_blob_get_empty(), 0);
        return made;
    }();
    return face;
}

std::shared_ptr<FontFace> face_for_pattern(FcPattern* pattern) {
    FcChar8* file = nullptr;
    int index = 0;
    if (FcPatternGetString(pattern, FC_FILE, 0, &file) != FcResultMatch || !file) return nullptr;
    FcPatternGetInteger(pattern, FC_INDEX, 0, &index);
    return face_for_file(reinterpret_cast<const char*>(file), index, pattern);
}

// An installed face whose PostScript or full name is exactly `name`.
std::shared_ptr<FontFace> face_named_exactly(const std::string& name) {
    for (const char* object : {FC_POSTSCRIPT_NAME, FC_FULLNAME}) {
        FcPattern* pattern = FcPatternCreate();
        FcPatternAddString(pattern, object, reinterpret_cast<const FcChar8*>(name.c_str()));
        FcObjectSet* objects = FcObjectSetBuild(FC_FILE, FC_INDEX, FC_FAMILY, FC_POSTSCRIPT_NAME, nullptr);
        FcFontSet* set = FcFontList(nullptr, pattern, objects);
        std::shared_ptr<FontFace> face;
        if (set) {
            for (int i = 0; i < set->nfont && !face; ++i) face = face_for_pattern(set->fonts[i]);
            FcFontSetDestroy(set);
        }
        FcObjectSetDestroy(objects);
        FcPatternDestroy(pattern);
        if (face) return face;
    }
    return nullptr;
}

// fontconfig's match for a family (and style). `installed` tells whether the match is the family
// itself or one of the aliases fontconfig binds strongly to it (its metric-compatible faces),
// rather than a generic default.
std::shared_ptr<FontFace> face_for_family(const std::string& family, const char* style, bool* installed) {
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    if (style) FcPatternAddString(pattern, FC_STYLE, reinterpret_cast<const FcChar8*>(style));
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    std::vector<std::string> strong;
    FcValue value;
    FcValueBinding binding;
    for (int i = 0; FcPatternGetWithBinding(pattern, FC_FAMILY, i, &value, &binding) == FcResultMatch; ++i)
        if (value.type == FcTypeString && binding != FcValueBindingWeak)
            strong.emplace_back(reinterpret_cast<const char*>(value.u.s));
    FcResult result;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    std::shared_ptr<FontFace> face = match ? face_for_pattern(match) : nullptr;
    FcPattern* chosen = match;
    FcFontSet* sorted = nullptr;
    if (!face) {  // the best match cannot be read: the first of fontconfig's sorted list for the family that can
        sorted = FcFontSort(nullptr, pattern, FcFalse, nullptr, &result);
        for (int i = 0; sorted && i < sorted->nfont && !face; ++i)
            if ((face = face_for_pattern(sorted->fonts[i]))) chosen = sorted->fonts[i];
    }
    FcPatternDestroy(pattern);
    *installed = false;
    for (int i = 0; face; ++i) {
        std::string name = pattern_string(chosen, FC_FAMILY, i);
        if (name.empty()) break;
        for (const auto& s : strong)
            if (equal_ignoring_case(s, name)) *installed = true;
    }
    if (sorted) FcFontSetDestroy(sorted);
    if (match) FcPatternDestroy(match);
    return face;
}

// The face for a name from fontconfig's list as it stands; no face when none it names can be read.
NameEntry resolve_name(const std::string& name) {
    NameEntry entry;
    if (!name.empty()) entry.face = face_named_exactly(name);
    if (!entry.face) {
        bool installed = false;
        auto face = face_for_family(name.empty() ? std::string("sans-serif") : name, nullptr, &installed);
        // "Family-Style", the PostScript naming of a face whose family is installed under another
        // PostScript name ("Helvetica-Bold" with Helvetica served by Nimbus Sans).
        const size_t dash = name.rfind('-');
        if (!installed && dash != std::string::npos && dash > 0 && dash + 1 < name.size()) {
            bool styled_installed = false;
            const std::string style = name.substr(dash + 1);
            auto styled = face_for_family(name.substr(0, dash), style.c_str(), &styled_installed);
            if (styled_installed && styled) {
                face = styled;
                installed = true;
            }
        }
        entry.face = face;
        entry.substitute = !installed || name.empty();
    }
    return entry;
}

NameEntry lookup_name(const std::string& name) {
    auto found = g_names.find(name);
    if (found != g_names.end()) return found->second;
    ensure_fontconfig();
    static size_t unreadableAtRefresh = 0;
    const uint64_t failedBefore = g_failedReads;
    NameEntry entry = resolve_name(name);
    // A file fontconfig named for it could not be read: its list was read before the file was removed (or replaced
    // under another name). Once for each such file, fontconfig reads its folders again and the name is looked up
    // again; a face that still cannot be read gives way to the next fontconfig sorts after it (face_for_family).
    if (g_failedReads != failedBefore && g_unreadable.size() > unreadableAtRefresh) {
        unreadableAtRefresh = g_unreadable.size();
        if (FcInitReinitialize()) entry = resolve_name(name);
    }
    if (!entry.face) {  // none of fontconfig's faces can be read: any face read before, of letters rather than emoji
        for (const auto& [key, face] : g_faces)
            if (!entry.face || (entry.face->color && !face->color)) entry.face = face;
        entry.substitute = true;
    }
    if (!entry.face) {  // no font at all on the machine: text is laid out without glyphs, and nothing is drawn
        logLine("No font found for \"" + name + "\": its text is not drawn");
        entry.face = empty_face();
        entry.substitute = true;
    }
    g_names.emplace(name, entry);
    return entry;
}

FT_Face ft_face(FontFace* face) {
    if (face->ftFace) return face->ftFace;
    if (!g_ftLibrary && FT_Init_FreeType(&g_ftLibrary) != 0) return nullptr;
    // From the bytes the HarfBuzz face reads, not the file again: the same face whatever became of the file.
    unsigned length = 0;
    const char* data = hb_blob_get_data(face->blob, &length);
    FT_Face ft = nullptr;
    if (!data || length == 0 ||
        FT_New_Memory_Face(g_ftLibrary, reinterpret_cast<const FT_Byte*>(data), FT_Long(length), face->index, &ft) != 0)
        return nullptr;
    face->ftFace = ft;
    return ft;
}

void build_cascade(FontFace* face) {
    if (face->cascadeBuilt) return;
    face->cascadeBuilt = true;
    ensure_fontconfig();
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(face->family.c_str()));
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result;
    FcFontSet* set = FcFontSort(nullptr, pattern, FcTrue, nullptr, &result);
    FcPatternDestroy(pattern);
    if (!set) return;
    for (int i = 0; i < set->nfont; ++i) {
        FcChar8* file = nullptr;
        int index = 0;
        FcCharSet* charset = nullptr;
        if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) != FcResultMatch || !file) continue;
        FcPatternGetInteger(set->fonts[i], FC_INDEX, 0, &index);
        if (FcPatternGetCharSet(set->fonts[i], FC_CHARSET, 0, &charset) != FcResultMatch || !charset) continue;
        FcBool color = FcFalse;
        FcPatternGetBool(set->fonts[i], FC_COLOR, 0, &color);
        face->cascade.emplace_back(reinterpret_cast<const char*>(file), index);
        face->cascadeCharsets.push_back(FcCharSetCopy(charset));
        face->cascadeColor.push_back(color == FcTrue);
    }
    FcFontSetDestroy(set);
}

std::shared_ptr<FontFace> cascade_face(FontFace* face, size_t i) {
    FcPattern* described = FcPatternCreate();
    FcPatternAddString(described, FC_FILE, reinterpret_cast<const FcChar8*>(face->cascade[i].first.c_str()));
    FcPatternAddInteger(described, FC_INDEX, face->cascade[i].second);
    // List the installed face to learn its names.
    FcObjectSet* objects = FcObjectSetBuild(FC_FILE, FC_INDEX, FC_FAMILY, FC_POSTSCRIPT_NAME, nullptr);
    FcFontSet* set = FcFontList(nullptr, described, objects);
    std::shared_ptr<FontFace> result;
    if (set && set->nfont > 0)
        result = face_for_pattern(set->fonts[0]);
    else
        result = face_for_file(face->cascade[i].first, face->cascade[i].second, nullptr);
    if (set) FcFontSetDestroy(set);
    FcObjectSetDestroy(objects);
    FcPatternDestroy(described);
    return result;
}

bool face_has_glyph(const FontFace* face, char32_t c) {
    hb_codepoint_t glyph = 0;
    return hb_font_get_nominal_glyph(face->hbFont, c, &glyph) && glyph != 0;
}

// Area-averaging resampler for colour bitmaps (premultiplied RGBA) by a factor below or above 1.
std::vector<uint8_t> resample_rgba(const std::vector<uint8_t>& src, int sw, int sh, double x0, double y0, double f,
                                   int dw, int dh) {
    // Destination pixel (i, j) covers source [(x0 + i) / f, (x0 + i + 1) / f) horizontally; likewise
    // vertically. Separable: columns first into a float buffer, then rows.
    auto weights = [&](int n, int count, double origin, std::vector<std::vector<std::pair<int, double>>>& out) {
        out.assign(size_t(n), {});
        for (int i = 0; i < n; ++i) {
            double a = (origin + i) / f, b = (origin + i + 1) / f;
            a = std::max(a, 0.0);
            b = std::min(b, double(count));
            // Weights are the overlaps divided by the pixel's full source width (1 / f): parts
            // outside the strike count as transparent.
            for (int s = int(std::floor(a)); s < int(std::ceil(b)); ++s) {
                double w = std::min(b, s + 1.0) - std::max(a, double(s));
                if (w > 0) out[size_t(i)].push_back({s, w * f});
            }
        }
    };
    std::vector<std::vector<std::pair<int, double>>> wx, wy;
    weights(dw, sw, x0, wx);
    weights(dh, sh, y0, wy);
    std::vector<double> columns(size_t(sh) * size_t(dw) * 4, 0.0);
    for (int y = 0; y < sh; ++y)
        for (int i = 0; i < dw; ++i)
            for (auto [s, w] : wx[size_t(i)])
                for (int c = 0; c < 4; ++c)
                    columns[(size_t(y) * dw + i) * 4 + c] += w * src[(size_t(y) * sw + s) * 4 + c];
    std::vector<uint8_t> out(size_t(dw) * size_t(dh) * 4, 0);
    for (int j = 0; j < dh; ++j)
        for (int i = 0; i < dw; ++i)
            for (int c = 0; c < 4; ++c) {
                double v = 0;
                for (auto [s, w] : wy[size_t(j)]) v += w * columns[(size_t(s) * dw + i) * 4 + c];
                out[(size_t(j) * dw + i) * 4 + c] = uint8_t(std::clamp(std::lround(v), 0L, 255L));
            }
    return out;
}

GlyphImage image_from_slot(FT_GlyphSlot slot) {
    GlyphImage image;
    const FT_Bitmap& bitmap = slot->bitmap;
    image.width = int(bitmap.width);
    image.height = int(bitmap.rows);
    image.left = slot->bitmap_left;
    image.top = slot->bitmap_top;
    if (image.empty()) return GlyphImage{};
    image.color = bitmap.pixel_mode == FT_PIXEL_MODE_BGRA;
    image.pixels.assign(size_t(image.width) * size_t(image.height) * (image.color ? 4 : 1), 0);
    for (int y = 0; y < image.height; ++y) {
        const uint8_t* row = bitmap.buffer + ptrdiff_t(y) * bitmap.pitch;
        for (int x = 0; x < image.width; ++x) {
            switch (bitmap.pixel_mode) {
            case FT_PIXEL_MODE_BGRA: {
                uint8_t* out = &image.pixels[(size_t(y) * image.width + x) * 4];
                out[0] = row[x * 4 + 2];
                out[1] = row[x * 4 + 1];
                out[2] = row[x * 4 + 0];
                out[3] = row[x * 4 + 3];
                break;
            }
            case FT_PIXEL_MODE_MONO:
                image.pixels[size_t(y) * image.width + x] = (row[x / 8] & (0x80 >> (x % 8))) ? 255 : 0;
                break;
            case FT_PIXEL_MODE_GRAY:
                image.pixels[size_t(y) * image.width + x] = uint8_t(
                    bitmap.num_grays == 256 ? row[x] : row[x] * 255 / std::max(1, bitmap.num_grays - 1));
                break;
            default: return GlyphImage{};
            }
        }
    }
    return image;
}

}  // namespace

TextFont::TextFont(std::shared_ptr<FontFace> face, std::string requestedName, bool substitute, double pointSize)
    : face_(std::move(face)),
      requestedName_(std::move(requestedName)),
      substitute_(substitute),
      pointSize_(std::isfinite(pointSize) ? std::max(pointSize, 0.01) : 0.01) {}

void loadFontConfiguration() {
    std::lock_guard<std::mutex> lock(g_lock);
    ensure_fontconfig();
}

TextFontRef TextFont::withName(std::string_view name, double pointSize) {
    std::string key(name);
    NameEntry entry;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        entry = lookup_name(key);
    }
    return std::make_shared<const TextFont>(entry.face, key, entry.substitute, pointSize);
}

TextFontRef TextFont::forTextLayer(std::string_view family, double pointSize) {
    return withName(family.empty() ? std::string_view("Helvetica") : family, std::min(pointSize, 4096.0));
}

bool TextFont::exists(std::string_view name) {
    std::lock_guard<std::mutex> lock(g_lock);
    return !lookup_name(std::string(name)).substitute;
}

TextFontRef TextFont::withSize(double pointSize) const {
    return std::make_shared<const TextFont>(face_, requestedName_, substitute_, pointSize);
}

const std::string& TextFont::familyName() const { return face_->family; }
const std::string& TextFont::postScriptName() const { return face_->postScriptName; }
const std::string& TextFont::filePath() const { return face_->path; }
int TextFont::faceIndex() const { return face_->index; }
std::span<const uint8_t> TextFont::fileData() const {
    unsigned length = 0;
    const char* data = hb_blob_get_data(face_->blob, &length);
    return {reinterpret_cast<const uint8_t*>(data), data ? length : 0u};
}
bool TextFont::fileDataInMemory() const { return face_->blobInMemory; }
uint32_t TextFont::unitsPerEm() const { return face_->upem; }
bool TextFont::hasColorGlyphs() const { return face_->color; }

double TextFont::inkReach() const { return face_->inkReach * pointSize_ / face_->upem; }

FontMetrics TextFont::metrics() const {
    const double s = pointSize_ / face_->upem;
    return FontMetrics{face_->ascent * s, face_->descent * s, face_->lineGap * s};
}

uint32_t TextFont::glyphForCodePoint(char32_t codePoint) const {
    hb_codepoint_t glyph = 0;
    return hb_font_get_nominal_glyph(face_->hbFont, codePoint, &glyph) ? glyph : 0;
}

double TextFont::glyphAdvance(uint32_t glyph) const {
    return double(hb_font_get_glyph_h_advance(face_->hbFont, glyph)) * pointSize_ / face_->upem;
}

GlyphRect TextFont::glyphBounds(uint32_t glyph) const {
    hb_glyph_extents_t e{};
    {
        std::lock_guard<std::mutex> lock(face_->extentsLock);
        const auto [kept, added] = face_->extents.try_emplace(glyph);
        if (added && !hb_font_get_glyph_extents(face_->hbFont, glyph, &kept->second)) kept->second = {};
        e = kept->second;
    }
    if (e.width == 0 || e.height == 0) return GlyphRect{};
    const double s = pointSize_ / face_->upem;
    // HarfBuzz: (x_bearing, y_bearing) is the top-left corner, height negative (downward).
    return GlyphRect{e.x_bearing * s, (e.y_bearing + e.height) * s, e.width * s, -double(e.height) * s};
}

GlyphImage TextFont::rasterizeGlyph(uint32_t glyph, double pixelSize, double originX) const {
    if (!(pixelSize > 0) || pixelSize > kMaxRasterPixels) return GlyphImage{};
    std::lock_guard<std::mutex> lock(g_lock);
    FT_Face ft = ft_face(face_.get());
    if (!ft) return GlyphImage{};
    if (FT_IS_SCALABLE(ft)) {
        if (FT_Set_Char_Size(ft, 0, FT_F26Dot6(std::lround(pixelSize * 64)), 72, 72) != 0) return GlyphImage{};
        FT_Int32 flags = FT_LOAD_NO_HINTING | FT_LOAD_TARGET_NORMAL;
        flags |= FT_HAS_COLOR(ft) ? FT_LOAD_COLOR : FT_LOAD_NO_BITMAP;
        if (FT_Load_Glyph(ft, glyph, flags) != 0) return GlyphImage{};
        // Between pixels: the outline moved right by the fraction (in 1/64 pixel) before it is rendered. A colour
        // glyph's layers are loaded as it is rendered, unmoved: it stays on the whole pixel.
        const FT_Pos shift = std::isfinite(originX) ? FT_Pos(std::lround(std::clamp(originX, 0.0, 1.0) * 64)) : 0;
        if (shift != 0 && !FT_HAS_COLOR(ft) && ft->glyph->format == FT_GLYPH_FORMAT_OUTLINE)
            FT_Outline_Translate(&ft->glyph->outline, shift, 0);
        if (ft->glyph->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(ft->glyph, FT_RENDER_MODE_NORMAL) != 0)
            return GlyphImage{};
        return image_from_slot(ft->glyph);
    }
    // Bitmap strikes only (colour emoji): the nearest strike at or above the size, scaled.
    if (ft->num_fixed_sizes <= 0) return GlyphImage{};
    int best = 0;
    for (int i = 0; i < ft->num_fixed_sizes; ++i) {
        const double ppem = ft->available_sizes[i].y_ppem / 64.0;
        const double bestPpem = ft->available_sizes[best].y_ppem / 64.0;
        const bool fits = ppem >= pixelSize, bestFits = bestPpem >= pixelSize;
        if ((fits && (!bestFits || ppem < bestPpem)) || (!fits && !bestFits && ppem > bestPpem)) best = i;
    }
    if (FT_Select_Size(ft, best) != 0) return GlyphImage{};
    if (FT_Load_Glyph(ft, glyph, FT_LOAD_COLOR) != 0) return GlyphImage{};
    if (ft->glyph->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(ft->glyph, FT_RENDER_MODE_NORMAL) != 0)
        return GlyphImage{};
    GlyphImage strike = image_from_slot(ft->glyph);
    if (strike.empty()) return strike;
    const double ppem = ft->available_sizes[best].y_ppem / 64.0;
    const double f = pixelSize / ppem;
    if (std::fabs(f - 1) < 1e-6) return strike;
    if (!strike.color) {  // a monochrome strike: widen to RGBA white so one resampler serves both
        std::vector<uint8_t> rgba(strike.pixels.size() * 4);
        for (size_t i = 0; i < strike.pixels.size(); ++i) std::memset(&rgba[i * 4], strike.pixels[i], 4);
        strike.pixels = std::move(rgba);
        strike.color = true;
    }
    const double left = strike.left * f, top = strike.top * f;
    const double right = (strike.left + strike.width) * f, bottom = (strike.top - strike.height) * f;
    GlyphImage scaled;
    scaled.color = true;
    scaled.left = int(std::floor(left));
    scaled.top = int(std::ceil(top));
    scaled.width = int(std::ceil(right)) - scaled.left;
    scaled.height = scaled.top - int(std::floor(bottom));
    if (scaled.empty()) return GlyphImage{};
    // Destination pixel column i covers scaled-space x from scaled.left + i; in the strike's own
    // pixel grid that is (scaled.left + i) / f - strike.left.
    scaled.pixels = resample_rgba(strike.pixels, strike.width, strike.height, scaled.left - left, top - scaled.top, f,
                                  scaled.width, scaled.height);
    return scaled;
}

namespace {

using PathPoint = GlyphPathElement::Point;

struct OutlineBuilder {
    std::vector<GlyphPathElement>* out;
    void add(GlyphPathElement::Kind kind, std::initializer_list<PathPoint> points) {
        GlyphPathElement e;
        e.kind = kind;
        int i = 0;
        for (const auto& p : points) e.points[i++] = p;
        out->push_back(e);
    }
    // Closes the contour that began at `start`: the closing line back to it only when the contour ends elsewhere.
    void close(PathPoint start, PathPoint current) {
        if (current.x != start.x || current.y != start.y) add(GlyphPathElement::Kind::LineTo, {start});
        add(GlyphPathElement::Kind::Close, {});
    }
};

PathPoint midpoint(PathPoint a, PathPoint b) { return {(a.x + b.x) / 2, (a.y + b.y) / 2}; }

// The contours of an outline as path elements, the way FreeType walks them (implied on-curve points between
// two conic control points), but in double precision: the implied points are exact, not rounded to font units.
bool decompose_outline(const FT_Outline& outline, double scale, std::vector<GlyphPathElement>* elements) {
    OutlineBuilder b{elements};
    auto at = [&](int i) {
        return PathPoint{double(outline.points[i].x) * scale, double(outline.points[i].y) * scale};
    };
    auto tag = [&](int i) { return FT_CURVE_TAG(outline.tags[i]); };
    int first = 0;
    for (int c = 0; c < outline.n_contours; ++c) {
        int last = outline.contours[c];
        if (last < first || last >= outline.n_points) return false;
        PathPoint start = at(first);
        int i = first;
        if (tag(first) == FT_CURVE_TAG_CUBIC) return false;
        if (tag(first) == FT_CURVE_TAG_CONIC) {
            // Start at the last point when it is on the curve, else between the first and the last.
            if (tag(last) == FT_CURVE_TAG_ON) {
                start = at(last);
                --last;
            } else {
                start = midpoint(start, at(last));
            }
            i = first - 1;
        }
        b.add(GlyphPathElement::Kind::MoveTo, {start});
        PathPoint current = start;
        bool closed = false;
        while (i < last && !closed) {
            ++i;
            const int t = tag(i);
            if (t == FT_CURVE_TAG_ON) {
                current = at(i);
                b.add(GlyphPathElement::Kind::LineTo, {current});
            } else if (t == FT_CURVE_TAG_CONIC) {
                PathPoint control = at(i);
                for (;;) {
                    if (i >= last) {
                        b.add(GlyphPathElement::Kind::QuadTo, {control, start});
                        current = start;
                        closed = true;
                        break;
                    }
                    ++i;
                    const PathPoint next = at(i);
                    if (tag(i) == FT_CURVE_TAG_ON) {
                        b.add(GlyphPathElement::Kind::QuadTo, {control, next});
                        current = next;
                        break;
                    }
                    if (tag(i) != FT_CURVE_TAG_CONIC) return false;
                    const PathPoint middle = midpoint(control, next);
                    b.add(GlyphPathElement::Kind::QuadTo, {control, middle});
                    current = middle;
                    control = next;
                }
            } else {  // cubic: two control points, then the end (or the start)
                if (i + 1 > last || tag(i + 1) != FT_CURVE_TAG_CUBIC) return false;
                const PathPoint c1 = at(i), c2 = at(i + 1);
                i += 2;
                if (i <= last) {
                    current = at(i);
                    b.add(GlyphPathElement::Kind::CubicTo, {c1, c2, current});
                } else {
                    b.add(GlyphPathElement::Kind::CubicTo, {c1, c2, start});
                    current = start;
                    closed = true;
                }
            }
        }
        b.close(start, current);
        first = outline.contours[c] + 1;
    }
    return true;
}

}  // namespace

bool TextFont::glyphOutline(uint32_t glyph, std::vector<GlyphPathElement>* elements) const {
    elements->clear();
    std::lock_guard<std::mutex> lock(g_lock);
    FT_Face ft = ft_face(face_.get());
    if (!ft || !FT_IS_SCALABLE(ft)) return false;
    // Font units, scaled here in double precision: exact, whatever the size.
    if (FT_Load_Glyph(ft, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return false;
    if (ft->glyph->format != FT_GLYPH_FORMAT_OUTLINE) return false;
    const double upem = ft->units_per_EM > 0 ? ft->units_per_EM : face_->upem;
    if (!decompose_outline(ft->glyph->outline, pointSize_ / upem, elements)) {
        elements->clear();
        return false;
    }
    return true;
}

std::vector<TextFontRef> TextFont::cascadeList() const {
    std::vector<std::shared_ptr<FontFace>> faces;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        build_cascade(face_.get());
        for (size_t i = 0; i < face_->cascade.size(); ++i)
            if (auto f = cascade_face(face_.get(), i)) faces.push_back(f);
    }
    std::vector<TextFontRef> list;
    for (auto& f : faces)
        if (f != face_) list.push_back(std::make_shared<const TextFont>(f, f->family, false, pointSize_));
    return list;
}

TextFontRef TextFont::fallbackFor(char32_t codePoint, bool preferColor) const {
    preferColor = preferColor && !face_->color;
    if (!preferColor && face_has_glyph(face_.get(), codePoint)) return withSize(pointSize_);
    std::shared_ptr<FontFace> chosen;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        const uint32_t key = uint32_t(codePoint) | (preferColor ? 1u << 31 : 0);
        auto found = face_->fallbacks.find(key);
        if (found != face_->fallbacks.end()) {
            chosen = found->second.lock();
        } else {
            build_cascade(face_.get());
            // With a colour wish, colour faces first; then every face in order.
            for (int pass = preferColor ? 0 : 1; pass < 2 && !chosen; ++pass)
                for (size_t i = 0; i < face_->cascade.size() && !chosen; ++i) {
                    if (pass == 0 && !face_->cascadeColor[i]) continue;
                    if (!FcCharSetHasChar(face_->cascadeCharsets[i], codePoint)) continue;
                    auto candidate = cascade_face(face_.get(), i);
                    if (candidate && face_has_glyph(candidate.get(), codePoint)) chosen = candidate;
                }
            face_->fallbacks.emplace(key, chosen);
        }
    }
    if (!chosen) return preferColor ? fallbackFor(codePoint, false) : nullptr;
    if (chosen == face_) return withSize(pointSize_);
    return std::make_shared<const TextFont>(chosen, chosen->family, false, pointSize_);
}

}  // namespace fm

namespace fm {
hb_font_t* fontHarfBuzz(const TextFont& font) { return font.face()->hbFont; }
}  // namespace fm
