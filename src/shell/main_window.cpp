#include "main_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>

MainWindow::MainWindow(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("mainWindow"));
    // Our own title strip; the system's minimise and close stay available (taskbar, Alt+F4).
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
}

void MainWindow::applyWindowSettings() {
    if (isFullScreen() || isMaximized() || isMinimized())
        setWindowState(Qt::WindowNoState);
    resize(420, 760);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(), size());
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    setMinimumSize(380, 640);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(0xFF060A18));
    setPalette(pal);
    setAutoFillBackground(true);
    setWindowTitle(QStringLiteral("TORVEX"));
}

void MainWindow::setContent(QWidget* content) {
    delete m_content;
    m_content = content;
    content->setParent(this);
    content->setGeometry(rect());
    content->show();
}

void MainWindow::showAndFocus() {
    if (isMinimized())
        setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Closing only hides; the program ends from the tray menu.
    event->ignore();
    hide();
}

void MainWindow::resizeEvent(QResizeEvent*) {
    if (m_content)
        m_content->setGeometry(rect());
}
