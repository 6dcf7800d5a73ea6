#pragma once
// A laid-out line cut to a width with an ellipsis (the canvas's screen titles and arrow labels, truncated text
// layers).
#include <cstdint>

#include "platform/text/TextLayout.h"

namespace fm {

enum class LineCut : uint8_t { Start, Middle, End };

// Cuts a line wider than `width` (a line laid out without a width: its glyphs placed from its origin) to fit it,
// whole character clusters at a time, with an ellipsis where the characters were taken out: the end's, the start's
// or the middle's. The ellipsis is U+2026 in the face of the run at the cut (a fallback face for it, else three full
// stops); a width too narrow for the ellipsis alone leaves the line empty. The line's width becomes what is left
// of it. Trailing white space counts for nothing, as in the line's width.
void cutLineToWidth(TextLine& line, double width, LineCut cut);

}  // namespace fm
