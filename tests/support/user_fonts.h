#pragma once
// Fonts installed for the test program's user while it runs: faces of an installed font under another family name in
// the user's fonts folder ($XDG_DATA_HOME/fonts, private to the test program), made by user_font.py (fontTools).
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/text/TextFont.h"
#include "support/viewer_binary_peer.h"

namespace fm::testing {

// The user's fonts folder, made: $XDG_DATA_HOME/fonts, private to the test program. fontconfig writes its list of the
// folder into the user's cache folder, which is made this program's own too.
inline std::string userFontsFolder() {
    setenv("XDG_CACHE_HOME", (mediaFixtureDir() + "/cache").c_str(), 1);
    const std::string folder = std::string(std::getenv("XDG_DATA_HOME")) + "/fonts";
    mkdir(folder.c_str(), 0700);
    return folder;
}

// DejaVu Serif under the family `family` (PostScript name: the family without spaces), written into the user's fonts
// folder as `fileName`, and fontconfig's folders read again, as at a start after the font was installed; with
// `unitsPerEm`, its em made that many of its units (its glyphs as large for a size as that makes them). The file's
// path.
inline std::string installUserFont(const std::string& family, const std::string& fileName, int unitsPerEm = 0) {
    const std::string path = userFontsFolder() + "/" + fileName;
    const std::string source = TextFont::withName("DejaVu Serif", 12)->filePath();
    std::string out;
    std::vector<std::string> args{source, path, family};
    if (unitsPerEm > 0) args.push_back(std::to_string(unitsPerEm));
    EXPECT_EQ(runSupportScript("user_font.py", args, &out), 0);
    EXPECT_TRUE(FcInitReinitialize());
    return path;
}

}  // namespace fm::testing
