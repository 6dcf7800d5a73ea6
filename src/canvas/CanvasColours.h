#pragma once
// The canvas's colours: model colours as Qt colours, and the named colours of the overlays in a light and a dark
// palette (the appearance is read from the widget's palette).
#include <QColor>

#include <string>

#include "model/FMColor.h"
#include "platform/ui/Palette.h"  // whiteLevel

class QWidget;

namespace fm {

// Straight (not premultiplied) sRGB bytes.
inline QColor qColorFromFMColor(FMColor c) {
    return QColor(static_cast<int>(FMColorRed(c)), static_cast<int>(FMColorGreen(c)), static_cast<int>(FMColorBlue(c)),
                  static_cast<int>(FMColorAlpha(c)));
}

// A named colour of the application ("ComponentEventBG", "systemGreen", "systemBlue", "labelColor") in the
// widget's appearance; unknown names answer opaque magenta.
QColor namedColour(const std::string& name, const QWidget* appearanceOf);

}  // namespace fm
