#pragma once
// What platform/text keeps of the texts it shaped, let go (every text shaped after it is shaped afresh), and a layout
// described: a test compares what a kept shaping gave with what the text gives when nothing is kept.
#include <cstdio>
#include <string>

#include "platform/text/TextLayout.h"

namespace fm::testing {

// Lets go of every kept shaping.
inline void forgetShapedTexts() {
    const TextFontRef font = TextFont::withName("Helvetica", 3);
    for (size_t i = 0; i <= kMostShapedTextsKept; ++i) shapeText("forget " + std::to_string(i), font);
}

// Everything a layout says (lines, runs, their faces and sizes, glyphs and their places), as text to compare.
inline std::string described(const TextLayout& layout) {
    std::string out;
    char buffer[160];
    for (const TextLine& line : layout.lines) {
        std::snprintf(buffer, sizeof buffer, "line %.4f %.4f %.4f %u+%u\n", line.x, line.baseline, line.width,
                      line.utf16Start, line.utf16Length);
        out += buffer;
        for (const TextRun& run : line.runs) {
            std::snprintf(buffer, sizeof buffer, " run %s %.4f %u+%u:", run.font->postScriptName().c_str(),
                          run.font->pointSize(), run.utf16Start, run.utf16Length);
            out += buffer;
            for (const LaidOutGlyph& g : run.glyphs) {
                std::snprintf(buffer, sizeof buffer, " %u@%.4f,%.4f", g.glyph, g.x, g.y);
                out += buffer;
            }
            out += "\n";
        }
    }
    return out;
}

}  // namespace fm::testing
