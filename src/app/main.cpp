#include <QLabel>

#include "platform/ui/Application.h"
#include "platform/ui/QtMainLoop.h"

int main(int argc, char** argv) {
    // The application object ends the main loop's turn (and so the undo group) after each input event.
    fm::Application app(argc, argv);
    QApplication::setApplicationName("Fablemark");
    // The main queue, delayed calls and per-event undo grouping run on Qt's event loop.
    fm::QtMainLoop::install();
    QLabel label("Fablemark");
    label.resize(480, 320);
    label.setAlignment(Qt::AlignCenter);
    label.show();
    return app.exec();
}
