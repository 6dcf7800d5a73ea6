#pragma once
// Faces whose glyphs are far wider than an em, made when a test first asks for them (nothing generated is committed):
// DejaVu Serif as "Wide Glyph Serif", its "W" and "M" stretched to three times their width (about 3 em), and as
// "Wide Glyph Colour Serif", the same with those two glyphs colour glyphs (red), and as "Widest Glyph Serif" with them
// eight times their width (about 8 em, as far from their pen as a face's glyphs go), made by fontTools
// (wide_glyph_face.py) in this run's temporary folder and added to fontconfig's fonts for this process. Header only.
#include <fontconfig/fontconfig.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/text/TextFont.h"
#include "support/viewer_binary_peer.h"

namespace fm::testing {

inline constexpr const char* kWideGlyphFamily = "Wide Glyph Serif";
inline constexpr const char* kWideColourGlyphFamily = "Wide Glyph Colour Serif";
inline constexpr const char* kWidestGlyphFamily = "Widest Glyph Serif";

// Whether both faces are there to be asked for by their family names (made now, the first time).
inline bool wideGlyphFaceInstalled() {
    static const bool installed = [] {
        const TextFontRef source = TextFont::withName("DejaVu Serif", 12);
        if (source->isSubstitute()) return false;
        loadFontConfiguration();
        const char* folder = std::getenv("TMPDIR");
        for (const char* family : {kWideGlyphFamily, kWideColourGlyphFamily, kWidestGlyphFamily}) {
            const bool colour = family == kWideColourGlyphFamily, widest = family == kWidestGlyphFamily;
            const std::string path = std::string(folder && *folder ? folder : "/tmp") +
                                     (colour   ? "/wide-glyph-colour-serif.ttf"
                                      : widest ? "/widest-glyph-serif.ttf"
                                               : "/wide-glyph-serif.ttf");
            std::vector<std::string> args{source->filePath(), path, family, widest ? "8" : "3", "WM"};
            if (colour) args.push_back("colour");
            std::string out;
            if (runSupportScript("wide_glyph_face.py", args, &out) != 0 ||
                FcConfigAppFontAddFile(nullptr, reinterpret_cast<const FcChar8*>(path.c_str())) != FcTrue ||
                !TextFont::exists(family))
                return false;
        }
        return true;
    }();
    return installed;
}

}  // namespace fm::testing
