/*
 * Builds the Export pop-up menu from one static table of titles and command strings, and turns a
 * size text plus a source size into an export size. makeExportMenu walks the table from
 * exportMenuItems in order: a null title becomes a separator, and each other row becomes an action
 * whose objectName carries its command, which whoever shows the menu connects. sizeFromString
 * picks a base size from a percentage, from explicit sides or from the source, caps it by maxw and
 * maxh, and compares aspects to report letterboxing.
 */
#include "shell/ExportMenu.h"

#include <cmath>

#include "platform/foundation/Strings.h"
#include "platform/foundation/Text.h"
#include "platform/graphics/TKGeometry.h"
#include "shell/Commands.h"

namespace fm {

// The table is built on the first call and lives for the rest of the program, so the returned
// reference stays valid; the null-title rows split the items into groups.
const std::vector<ExportMenuItem>& exportMenuItems() {
    static const std::vector<ExportMenuItem> items = {
        {"Share Version to Web", command::shareToWeb2},
        {"Export Local HTML file", command::exportWebViewer},
        {"Mirror to iOS", command::mirrorClicked},
        {nullptr, ""},
        {"Export Selection as Images", command::exportLayers},
        {nullptr, ""},
        {"Record Animated Gif", command::recordGif},
        {"Record Video", command::recordVideo},
    };
    return items;
}

QMenu* makeExportMenu(QWidget* parent) {
    auto* menu = new QMenu(QString::fromStdString(localized("Export")), parent);
    for (const ExportMenuItem& spec : exportMenuItems()) {
        if (!spec.title) {
            menu->addSeparator();
            continue;
        }
        QAction* item = menu->addAction(QString::fromStdString(localized(spec.title)));
        item->setObjectName(spec.action);
        // An empty key sequence leaves the action with no keyboard shortcut.
        item->setShortcut({});
    }
    return menu;
}

CGSize sizeFromString(const std::string& text, bool* letterboxed, double sourceWidth, double sourceHeight) {
    // Returning early avoids the aspect dividing by zero or turning negative, and nothing in the
    // text is parsed.
    if (sourceWidth <= 0 || sourceHeight <= 0) return {0, 0};
    const CGSize source{sourceWidth, sourceHeight};
    const double aspect = sourceWidth / sourceHeight;
    const int64_t percent = numberWithPostfix(text, "%");
    CGSize size;
    if (percent >= 1) {
        // Example: a 400 x 300 source with "50%" is scaled by 0.5, giving about 200 x 150; the
        // percentage passes through float before it is widened to double.
        size = CGSizeScaleRounded(source, double(float(percent) / 100.0f));
    } else {
        const int64_t w = numberWithPostfix(text, "w"), h = numberWithPostfix(text, "h");
        // Two sides given are taken as they are and may break the aspect, while one side alone
        // derives the other from the aspect and rounds it. Example: 400 x 300 (aspect 1.333) with
        // "320w" gives 320 x round(240) = 320 x 240.
        if (w >= 1 && h >= 1)
            size = {double(w), double(h)};
        else if (w >= 1)
            size = {double(w), std::round(double(w) / aspect)};
        else if (h >= 1)
            size = {std::round(aspect * double(h)), double(h)};
        else
            size = source;
    }
    // The caps run after the base size, width first, and each scales both sides by one factor, so
    // a size over both limits is cut by width and then, if still too tall, by height. Example:
    // 1600 x 900 with 1280maxw becomes 1280 x 720.
    const int64_t maxw = numberWithPostfix(text, "maxw"), maxh = numberWithPostfix(text, "maxh");
    if (maxw > 0 && size.width > double(maxw)) size = CGSizeScaleRounded(size, double(maxw) / size.width);
    if (maxh > 0 && size.height > double(maxh)) size = CGSizeScaleRounded(size, double(maxh) / size.height);
    // Example: a 400 x 300 source forced to "800w 800h" gives |1.333 x 800 - 800| ≈ 267, which is
    // over 1, so it is letterboxed.
    if (letterboxed) *letterboxed = std::fabs(aspect * size.height - size.width) > 1;
    return size;
}

}  // namespace fm
