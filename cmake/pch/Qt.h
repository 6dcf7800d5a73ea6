// Precompiled for the folders that use Qt Widgets (PCH Qt in their CMakeLists.txt): the Qt headers they share.
// No header that brings in OpenGL: sources include libepoxy's headers, which must come first.
#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QUrl>
#include <QWidget>
