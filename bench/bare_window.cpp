// The floor TORVEX is measured against: a bare Qt Widgets window of the program's size.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("bare"));
    window.resize(420, 760);
    window.show();
    return app.exec();
}
