/*
 * Looks a name up in a fixed table of light and dark pairs and answers the pair's dark or light
 * colour by the widget's appearance.
 */
#include "canvas/CanvasColours.h"

#include <map>

#include "platform/ui/Helpers.h"

namespace fm {

QColor namedColour(const std::string& name, const QWidget* appearanceOf) {
    struct Pair {
        QColor light, dark;
    };
    static const std::map<std::string, Pair> palette = {
        {"ComponentEventBG", {QColor(255, 255, 255), QColor(58, 58, 60)}},
        {"systemGreen", {QColor(40, 205, 65), QColor(50, 215, 75)}},
        {"systemBlue", {QColor(0, 122, 255), QColor(10, 132, 255)}},
        {"labelColor", {QColor(0, 0, 0, 217), QColor(255, 255, 255, 217)}},
    };
    auto it = palette.find(name);
    // A misspelt or unlisted name shows up on screen as magenta.
    if (it == palette.end()) return QColor(255, 0, 255);
    return isDark(appearanceOf) ? it->second.dark : it->second.light;
}

}  // namespace fm
