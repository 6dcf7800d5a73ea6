#include <QApplication>
#include <QLabel>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Fablemark");
    QLabel label("Fablemark");
    label.resize(480, 320);
    label.setAlignment(Qt::AlignCenter);
    label.show();
    return app.exec();
}
