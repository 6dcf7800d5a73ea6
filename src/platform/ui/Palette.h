#pragma once
// The application's named colours and the system colours the list-like views draw with, each in a light and a
// dark variant chosen by the appearance of a widget (the application's when none).
#include <QColor>

#include <string>

class QWidget;

namespace fm {

// A colour of the application's asset catalogue ("TickColor"); unknown names answer opaque magenta.
QColor namedColor(const std::string& name, const QWidget* appearanceOf = nullptr);

// Background of selected rows: calibrated RGB (0.424, 0.537, 0.91), opaque, in every appearance.
QColor selectedRowColor();

// System colours.
QColor labelColor(const QWidget* appearanceOf = nullptr);
QColor selectedTextColor(const QWidget* appearanceOf = nullptr);
QColor gridColor(const QWidget* appearanceOf = nullptr);
QColor grayColor();
QColor controlBackgroundColor(const QWidget* appearanceOf = nullptr);

// The grey of a white level (0 black, 1 white), opaque.
inline QColor whiteLevel(double white) { return QColor::fromRgbF(white, white, white, 1); }

}  // namespace fm
