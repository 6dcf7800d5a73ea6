#pragma once
// What the layout code of the text layer needs of a font beyond its public face.
#include <hb.h>

#include "platform/text/TextFont.h"

namespace fm {

// The font's HarfBuzz font, scaled to units of the em square; immutable, usable from any thread.
hb_font_t* fontHarfBuzz(const TextFont& font);

}  // namespace fm
