#pragma once
// Faces whose glyphs are far wider than an em, made when a test first asks for them (nothing generated is committed):
// DejaVu Serif as "Wide Glyph Serif", its "W" and "M" stretched to three times their width (about 3 em), and as
// "Wide Glyph Colour Serif", the same with those two glyphs colour glyphs (red), and as "Widest Glyph Serif" with them
// eight times their width (about 8 em, as far from their pen as a face's glyphs go), made by fontTools
// (wide_glyph_face.py) in the test program's own fonts folder (user_fonts.h), which fontconfig then reads again.
// Faces in a folder fontconfig reads stay when it reads its folders again: it does so by itself, when at least 30 s
// after it last looked a folder or file of its configuration has changed, and platform/text and installUserFont have it
// do so; faces added to the program alone (FcConfigAppFontAddFile) were dropped then, on a busy machine between the
// making of the faces and the first look for them. Header only.
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
// after fontconfig.h
#include <fontconfig/fcfreetype.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/text/TextFont.h"
#include "support/user_fonts.h"
#include "support/viewer_binary_peer.h"

namespace fm::testing {

inline constexpr const char* kWideGlyphFamily = "Wide Glyph Serif";
inline constexpr const char* kWideColourGlyphFamily = "Wide Glyph Colour Serif";
inline constexpr const char* kWidestGlyphFamily = "Widest Glyph Serif";

// What fontconfig answers for `family`: the faces it lists under that name and the face it matches the name with; and
// what it reads in the font file `path`.
inline std::string fontconfigAnswer(const std::string& family, const std::string& path) {
    std::string answer = "fontconfig lists";
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcObjectSet* objects = FcObjectSetBuild(FC_FILE, nullptr);
    if (FcFontSet* listed = FcFontList(nullptr, pattern, objects)) {
        for (int i = 0; i < listed->nfont; ++i) {
            FcChar8* file = nullptr;
            if (FcPatternGetString(listed->fonts[i], FC_FILE, 0, &file) == FcResultMatch)
                answer += std::string(" ") + reinterpret_cast<const char*>(file);
        }
        if (listed->nfont == 0) answer += " no face";
        FcFontSetDestroy(listed);
    }
    FcObjectSetDestroy(objects);
    answer += " for \"" + family + "\" and matches it with ";
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result;
    if (FcPattern* match = FcFontMatch(nullptr, pattern, &result)) {
        FcChar8 *name = nullptr, *file = nullptr;
        FcPatternGetString(match, FC_FAMILY, 0, &name);
        FcPatternGetString(match, FC_FILE, 0, &file);
        answer += std::string("\"") + (name ? reinterpret_cast<const char*>(name) : "") + "\" (" +
                  (file ? reinterpret_cast<const char*>(file) : "") + ")";
        FcPatternDestroy(match);
    } else {
        answer += "nothing";
    }
    FcPatternDestroy(pattern);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return answer + "; " + path + " is not there";
    int faces = 0;
    FcPattern* read = FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(path.c_str()), 0, nullptr, &faces);
    FcChar8* name = nullptr;
    if (read) FcPatternGetString(read, FC_FAMILY, 0, &name);
    answer += "; in " + path + " (" + std::to_string(st.st_size) + " bytes) it reads " +
              (name ? "the family \"" + std::string(reinterpret_cast<const char*>(name)) + "\"" : "no face");
    if (read) FcPatternDestroy(read);
    return answer;
}

// Whether the three faces are there to be asked for by their family names (made now, the first time); when not, why:
// what the script said, and what fontconfig answers.
inline ::testing::AssertionResult wideGlyphFaceInstalled() {
    static const std::string failure = []() -> std::string {
        const TextFontRef source = TextFont::withName("DejaVu Serif", 12);
        if (source->isSubstitute())
            return "DejaVu Serif is not installed: " + fontconfigAnswer("DejaVu Serif", source->filePath());
        const std::string folder = userFontsFolder();
        const char* families[] = {kWideGlyphFamily, kWideColourGlyphFamily, kWidestGlyphFamily};
        std::vector<std::string> paths;
        for (const char* family : families) {
            const bool colour = family == kWideColourGlyphFamily, widest = family == kWidestGlyphFamily;
            paths.push_back(folder + (colour   ? "/wide-glyph-colour-serif.ttf"
                                      : widest ? "/widest-glyph-serif.ttf"
                                               : "/wide-glyph-serif.ttf"));
            std::vector<std::string> args{source->filePath(), paths.back(), family, widest ? "8" : "3", "WM"};
            if (colour) args.push_back("colour");
            std::string out;
            if (const int status = runSupportScript("wide_glyph_face.py", args, &out, true); status != 0)
                return "wide_glyph_face.py for \"" + std::string(family) + "\" ended with status " +
                       std::to_string(status) + " (-1: not started, or ended by a signal), saying:\n" + out;
        }
        if (!FcInitReinitialize()) return "fontconfig could not read its folders again";
        for (size_t i = 0; i < paths.size(); ++i)
            if (!TextFont::exists(families[i]))
                return "\"" + std::string(families[i]) +
                       "\" is not installed: " + fontconfigAnswer(families[i], paths[i]);
        return {};
    }();
    if (failure.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << failure;
}

}  // namespace fm::testing
