/*
 * Names media, image and text files by type identifier strings, from a file name's extension, from
 * a path or file URL, or from a file's first bytes. All three name lookups read one static table
 * of entries, each holding a type's direct parents and lowercase extensions. Content detection
 * matches fixed signatures at known offsets and needs no table. typeConformsTo walks the same
 * table's parent lists upward, so a type answers true for any ancestor reachable through them.
 */
#include "platform/media/MediaFileType.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace fm {
namespace {

// `parents` holds direct parents only; deeper ancestors are reached by following their own
// entries. `extensions` are lowercase, because lookups lower the input first.
struct TypeEntry {
    const char* type;
    std::vector<const char*> parents;
    std::vector<const char*> extensions;
};

// The types we know, with their direct parents and extensions. Only what the application needs: the movie and
// audio formats the media layer plays, a few others so that "a movie we cannot play" is recognised as one, and
// the still image formats.
const std::vector<TypeEntry>& typeTable() {
    // Built once, on the first call, as a function-local static. An extension lookup returns the
    // first entry listing that extension, so the order of entries decides any overlap.
    static const std::vector<TypeEntry> table = {
        {"public.data", {"public.item"}, {}},
        {"public.content", {}, {}},
        {"public.audiovisual-content", {"public.data", "public.content"}, {}},
        {"public.movie", {"public.audiovisual-content"}, {}},
        {"public.video", {"public.movie"}, {}},
        {"public.audio", {"public.audiovisual-content"}, {}},
        {"public.image", {"public.data", "public.content"}, {}},
        // Movies.
        {"com.apple.quicktime-movie", {"public.movie"}, {"mov", "qt"}},
        {"public.mpeg-4", {"public.movie"}, {"mp4", "mpeg4"}},
        {"com.apple.m4v-video", {"public.movie"}, {"m4v"}},
        {"public.3gpp", {"public.movie"}, {"3gp", "3gpp", "sdv"}},
        {"public.3gpp2", {"public.movie"}, {"3g2", "3gp2"}},
        {"public.avi", {"public.movie"}, {"avi", "vfw"}},
        {"public.mpeg", {"public.movie"}, {"mpg", "mpeg", "m75", "m15"}},
        {"public.mpeg-2-video", {"public.movie"}, {"m2v"}},
        {"public.mpeg-2-transport-stream", {"public.movie"}, {"ts", "mts", "m2ts"}},
        {"org.matroska.mkv", {"public.movie"}, {"mkv"}},
        {"org.webmproject.webm", {"public.movie"}, {"webm"}},
        {"public.wmv-video", {"public.movie"}, {"wmv"}},
        // Audio.
        {"com.apple.itunes.audible", {"public.audio"}, {"aa", "aax"}},
        {"public.aac-audio", {"public.audio"}, {"aac", "adts"}},
        {"public.aiff-audio", {"public.audio"}, {"aiff", "aif"}},
        {"public.aifc-audio", {"public.audio"}, {"aifc", "cdda"}},
        {"public.mpeg-4-audio", {"public.mpeg-4", "public.audio"}, {}},
        {"com.apple.m4a-audio", {"public.mpeg-4-audio"}, {"m4a", "m4b"}},
        {"com.apple.protected-mpeg-4-audio", {"public.audio"}, {"m4p"}},
        {"com.apple.mpeg-4-ringtone", {"public.mpeg-4-audio"}, {"m4r"}},
        {"public.waveform-audio", {"public.audio"}, {"wav", "wave", "bwf"}},
        {"public.mp2", {"public.audio"}, {"mp2"}},
        {"public.mp3", {"public.audio"}, {"mp3", "mpga"}},
        {"public.au-audio", {"public.audio"}, {"au", "snd"}},
        {"public.ac3-audio", {"public.audio"}, {"ac3"}},
        {"public.enhanced-ac3-audio", {"public.audio"}, {"eac3", "ec3"}},
        {"org.xiph.flac", {"public.audio"}, {"flac"}},
        {"org.xiph.ogg-audio", {"public.audio"}, {"oga", "ogg"}},
        {"public.wma-audio", {"public.audio"}, {"wma"}},
        // Images.
        {"public.png", {"public.image"}, {"png"}},
        {"public.jpeg", {"public.image"}, {"jpg", "jpeg", "jpe"}},
        {"public.tiff", {"public.image"}, {"tif", "tiff"}},
        {"com.compuserve.gif", {"public.image"}, {"gif"}},
        {"public.bmp", {"public.image"}, {"bmp", "dib"}},
        // Text, so that a dropped text file is named by its type in the canvas's alert.
        {"public.text", {"public.data", "public.content"}, {}},
        {"public.plain-text", {"public.text"}, {"txt", "text"}},
    };
    return table;
}

// Linear search by exact, case-sensitive string; nullptr for a type not in the table.
const TypeEntry* findType(std::string_view type) {
    for (const auto& e : typeTable())
        if (type == e.type) return &e;
    return nullptr;
}

// ASCII-only lowering: bytes outside 'A'..'Z' pass unchanged, so the locale has no effect.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// The length check comes before memcmp, so a buffer shorter than offset + m is never read past its
// end.
bool startsWith(const uint8_t* b, size_t n, size_t offset, const char* magic, size_t m) {
    return n >= offset + m && std::memcmp(b + offset, magic, m) == 0;
}

}  // namespace

std::string typeIdentifierForExtension(std::string_view extension) {
    if (extension.empty()) return {};
    std::string ext = lower(extension);
    for (const auto& e : typeTable())
        for (const char* x : e.extensions)
            if (ext == x) return e.type;
    return {};
}

std::string typeIdentifierForPath(std::string_view path) {
    // Drop a query or fragment of a URL, then take the last path component.
    if (path.rfind("file:", 0) == 0) {
        size_t q = path.find_first_of("?#");
        if (q != std::string_view::npos) path = path.substr(0, q);
    }
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    // Rejects a name without a dot, a leading-dot name such as ".mov", and a name ending in a dot.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 >= name.size()) return {};
    return typeIdentifierForExtension(name.substr(dot + 1));
}

std::string typeIdentifierForContent(const uint8_t* b, size_t n) {
    // Each test checks its own length, so input shorter than a signature matches nothing.
    if (!b) return {};
    if (startsWith(b, n, 0, "\x89PNG\r\n\x1a\n", 8)) return "public.png";
    if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return "public.jpeg";
    if (startsWith(b, n, 0, "GIF87a", 6) || startsWith(b, n, 0, "GIF89a", 6)) return "com.compuserve.gif";
    if (startsWith(b, n, 0, "II*\0", 4) || startsWith(b, n, 0, "MM\0*", 4)) return "public.tiff";
    // Two bytes of "BM" alone match too much text, so the little-endian info header size at offset
    // 14 must also be one of the known sizes.
    if (startsWith(b, n, 0, "BM", 2) && n >= 18) {
        // File header then an info header of a known size.
        uint32_t dib = uint32_t(b[14]) | uint32_t(b[15]) << 8 | uint32_t(b[16]) << 16 | uint32_t(b[17]) << 24;
        if (dib == 12 || dib == 40 || dib == 52 || dib == 56 || dib == 64 || dib == 108 || dib == 124)
            return "public.bmp";
    }
    // ISO media layout: a box size in bytes 0..3, "ftyp" at 4, then the four-byte major brand at
    // 8, padded with spaces as in "qt  ". A brand not listed falls back to public.mpeg-4.
    if (startsWith(b, n, 4, "ftyp", 4) && n >= 12) {
        std::string brand(reinterpret_cast<const char*>(b + 8), 4);
        if (brand == "qt  ") return "com.apple.quicktime-movie";
        if (brand == "M4A ") return "com.apple.m4a-audio";
        if (brand == "M4B ") return "com.apple.m4a-audio";
        if (brand == "M4P ") return "com.apple.protected-mpeg-4-audio";
        if (brand == "M4V " || brand == "M4VH" || brand == "M4VP") return "com.apple.m4v-video";
        if (brand.rfind("3g2", 0) == 0) return "public.3gpp2";
        if (brand.rfind("3gp", 0) == 0) return "public.3gpp";
        return "public.mpeg-4";
    }
    // A QuickTime file without "ftyp" starts with one of its top-level atoms.
    if (startsWith(b, n, 4, "moov", 4) || startsWith(b, n, 4, "mdat", 4) || startsWith(b, n, 4, "wide", 4))
        return "com.apple.quicktime-movie";
    if (startsWith(b, n, 0, "RIFF", 4) && startsWith(b, n, 8, "AVI ", 4)) return "public.avi";
    if (startsWith(b, n, 0, "RIFF", 4) && startsWith(b, n, 8, "WAVE", 4)) return "public.waveform-audio";
    if (startsWith(b, n, 0, "FORM", 4) && startsWith(b, n, 8, "AIFF", 4)) return "public.aiff-audio";
    if (startsWith(b, n, 0, "FORM", 4) && startsWith(b, n, 8, "AIFC", 4)) return "public.aifc-audio";
    if (startsWith(b, n, 0, ".snd", 4)) return "public.au-audio";
    if (startsWith(b, n, 0, "ID3", 3)) return "public.mp3";
    if (startsWith(b, n, 0, "fLaC", 4)) return "org.xiph.flac";
    if (startsWith(b, n, 0, "\x1a\x45\xdf\xa3", 4)) return "org.matroska.mkv";
    // The bit stream id is the top five bits of byte 5. Example: b[5] = 0x40 gives 8, plain AC-3;
    // b[5] = 0x80 gives 16, E-AC-3.
    if (n >= 6 && b[0] == 0x0B && b[1] == 0x77) {
        // AC-3 and E-AC-3 share the sync word; the bit stream id tells them apart.
        int bsid = b[5] >> 3;
        return bsid > 10 ? "public.enhanced-ac3-audio" : "public.ac3-audio";
    }
    // Checked before the MPEG audio test, which would also match these bytes. Example: b[1] = 0xF1
    // gives 0xF1 & 0xF6 = 0xF0, so AAC.
    if (n >= 2 && b[0] == 0xFF && (b[1] & 0xF6) == 0xF0) return "public.aac-audio";  // ADTS, layer 0
    // Example: b[1] = 0xFB gives (0xFB >> 1) & 3 = 1, mp3; 0xFD gives 2, mp2. A layer value of 3
    // gives no type.
    if (n >= 2 && b[0] == 0xFF && (b[1] & 0xE0) == 0xE0) {
        int layer = (b[1] >> 1) & 3;  // 1 = layer III, 2 = layer II
        if (layer == 1) return "public.mp3";
        if (layer == 2) return "public.mp2";
    }
    return {};
}

std::string typeIdentifierForFileContent(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    uint8_t head[64];
    ssize_t got = 0;
    // Reads until 64 bytes, end of file or an error, retrying reads interrupted by a signal. A
    // short or unreadable file leaves `got` small or 0.
    while (got < ssize_t(sizeof head)) {
        ssize_t r = ::read(fd, head + got, sizeof head - size_t(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += r;
    }
    ::close(fd);
    // Only the `got` bytes actually read are passed on, so the rest of `head`, never filled, is
    // not examined.
    return typeIdentifierForContent(head, size_t(got));
}

// Equality is tested before the lookup, so a parent absent from the table (such as "public.item")
// still matches. Example: com.apple.m4a-audio reaches public.mpeg-4-audio, then public.mpeg-4,
// then public.movie, so an m4a file conforms to movie as well as audio.
bool typeConformsTo(std::string_view type, std::string_view parent) {
    if (type.empty() || parent.empty()) return false;
    if (type == parent) return true;
    const TypeEntry* e = findType(type);
    if (!e) return false;
    for (const char* p : e->parents)
        if (typeConformsTo(p, parent)) return true;
    return false;
}

}  // namespace fm
