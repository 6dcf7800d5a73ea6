#pragma once
// Qt's fonts for platform/text's faces, for text Qt lays out and draws itself (the canvas's in-place text view).
//
// Main thread only.
#include <QFont>

namespace fm {

class TextFont;

// A Qt font of `font`'s face (its family only: the size and the rest are the caller's). A face whose bytes
// platform/text holds in memory (a font of the user's own folders) is handed to Qt's font database from those bytes,
// once for the life of the process, under a foundry of its own (its OS/2 vendor mark changed in Qt's copy), and the
// font asks for the family at that foundry: Qt draws the face from the bytes the canvas draws it from and never opens
// its file, which another program may cut short in place, and no other face of the family's name (Qt's entry for
// that very file among them) is taken for it. Other faces are asked for by family, as Qt finds them through
// fontconfig. Characters the face lacks are Qt's to find in other faces.
QFont qFontForFace(const TextFont& font);

}  // namespace fm
