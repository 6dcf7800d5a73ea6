#pragma once
// The document window's Export pop-up menu and the output size of a recording export.
#include <QMenu>

#include <string>
#include <vector>

#include "platform/graphics/Geometry.h"

namespace fm {

// The export menu's items in order, each an English title with the command it stands for (shell/Commands.h); a
// null title is a separator. The main menu's Export menu holds them too.
struct ExportMenuItem {
    const char* title;
    const char* action;
};
const std::vector<ExportMenuItem>& exportMenuItems();

// The menu titled "Export" with those items (localized titles); each item's objectName is its action. The items
// have no shortcut and are handled by whoever shows the menu. Built anew for each use.
QMenu* makeExportMenu(QWidget* parent = nullptr);

// The output size for a size text such as "200%", "320w", "1080h", "Dribbble 800w 600h Gif" or
// "Twitter 1280maxw 1024maxh Video" and a source size. A percentage of at least 1 scales the source; otherwise
// "w" and "h" set the size (one of them keeps the aspect); neither gives the source size; "maxw" and "maxh" then
// cap it, keeping the aspect. Numbers are the digits right before the suffix (letters in any case); other words
// are ignored. A source side of 0 or less gives 0 x 0 and leaves *letterboxed untouched; otherwise *letterboxed
// (when given) tells whether the result's aspect differs from the source's by more than a pixel.
CGSize sizeFromString(const std::string& text, bool* letterboxed, double sourceWidth, double sourceHeight);

}  // namespace fm
