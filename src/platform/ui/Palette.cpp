/*
 * Colour lookups for the UI, most returning a light or dark variant through `pick`, which asks
 * `isDark` about the given widget; the named catalogue and the fixed colours are built once and
 * shared by every caller.
 */
#include "platform/ui/Palette.h"

#include <map>

#include "platform/ui/Helpers.h"

namespace fm {

namespace {

// Returns `dark` when `isDark` reports the widget's appearance as dark, else `light`.
QColor pick(const QWidget* widget, QColor light, QColor dark) { return isDark(widget) ? dark : light; }

}  // namespace

QColor namedColor(const std::string& name, const QWidget* appearanceOf) {
    struct Pair {
        QColor light, dark;
    };
    // Built on the first call only; lookup is by exact, case-sensitive name.
    static const std::map<std::string, Pair> catalogue = {
        {"TickColor", {QColor(115, 115, 115), QColor(158, 158, 158)}},
    };
    auto it = catalogue.find(name);
    // An unknown name returns opaque magenta rather than failing.
    if (it == catalogue.end()) return QColor(255, 0, 255);
    return pick(appearanceOf, it->second.light, it->second.dark);
}

QColor selectedRowColor() {
    // In 0–255 terms this is about (108, 137, 232).
    static const QColor colour = QColor::fromRgbF(0.424f, 0.537f, 0.91f, 1.0f);
    return colour;
}

QColor labelColor(const QWidget* appearanceOf) {
    // Alpha 217 of 255 is about 85% opacity.
    return pick(appearanceOf, QColor(0, 0, 0, 217), QColor(255, 255, 255, 217));
}

QColor selectedTextColor(const QWidget* appearanceOf) {
    return pick(appearanceOf, QColor(0, 0, 0), QColor(255, 255, 255));
}

QColor gridColor(const QWidget* appearanceOf) { return pick(appearanceOf, QColor(230, 230, 230), QColor(26, 26, 26)); }

QColor grayColor() { return QColor(128, 128, 128); }

QColor controlBackgroundColor(const QWidget* appearanceOf) {
    return pick(appearanceOf, QColor(255, 255, 255), QColor(30, 30, 30));
}

}  // namespace fm
