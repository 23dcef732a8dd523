/*
 * Gives a frameless window the behaviour a system frame would provide. Once shown, it filters its
 * native window's mouse events, maps the pointer to edges and either changes the cursor or hands a
 * press to the system as a resize. One content widget fills the whole area and follows each size
 * change. Closing hides the window, and showAndFocus brings it back.
 */
#include "main_window.h"

#include "ui/components/accessibility.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QWindow>

Qt::Edges resizeEdgesAt(QSize size, QPoint position, int band) {
    Qt::Edges edges;
    if (position.x() < 0 || position.y() < 0 || position.x() >= size.width() || position.y() >= size.height())
        return edges;
    // With a width of 420 and a band of 6, x from 0 to 5 is left and 414 to 419 is right. The else
    // keeps opposite edges from being set together, even in a window narrower than two bands.
    if (position.x() < band)
        edges |= Qt::LeftEdge;
    else if (position.x() >= size.width() - band)
        edges |= Qt::RightEdge;
    if (position.y() < band)
        edges |= Qt::TopEdge;
    else if (position.y() >= size.height() - band)
        edges |= Qt::BottomEdge;
    return edges;
}

namespace {

// Expects at least one edge: an empty set would fall through to the vertical cursor, so the caller
// tests first.
Qt::CursorShape cursorFor(Qt::Edges edges) {
    const bool horizontal = edges & (Qt::LeftEdge | Qt::RightEdge);
    const bool vertical = edges & (Qt::TopEdge | Qt::BottomEdge);
    if (horizontal && vertical)
        return (edges == (Qt::LeftEdge | Qt::TopEdge) || edges == (Qt::RightEdge | Qt::BottomEdge))
                   ? Qt::SizeFDiagCursor
                   : Qt::SizeBDiagCursor;
    return horizontal ? Qt::SizeHorCursor : Qt::SizeVerCursor;
}

} // namespace

MainWindow::MainWindow(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("mainWindow"));
    a11y::setRole(this, QAccessible::Window); // named by its title
    // Our own title strip; the system's minimise and close stay available (taskbar, Alt+F4).
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
}

void MainWindow::applyWindowSettings() {
    if (isFullScreen() || isMaximized() || isMinimized())
        setWindowState(Qt::WindowNoState);
    resize(420, 760);
    // The new size must already be set, because the centred frame is computed from it.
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
    // The old content is destroyed at once, so the widget passed in must not be the one already
    // mounted.
    delete m_content;
    m_content = content;
    // Content built as our child is not re-parented (that re-resolves style and fonts throughout).
    if (content->parentWidget() != this)
        content->setParent(this);
    content->setGeometry(rect());
    content->show();
}

void MainWindow::showAndFocus() {
    // Only the minimised bit is cleared, so a window that was maximised before comes back
    // maximised.
    if (isMinimized())
        setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void MainWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Without a system frame the window offers its own resize border: the native window sees every
    // mouse event before the widgets under the pointer do.
    if (!m_edgesWatched && windowHandle()) {
        // The native window does not exist yet in the constructor, so the filter is installed on
        // the first show; the flag skips this on later ones.
        windowHandle()->installEventFilter(this);
        m_edgesWatched = true;
    }
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched != windowHandle() ||
        (event->type() != QEvent::MouseMove && event->type() != QEvent::MouseButtonPress))
        return QWidget::eventFilter(watched, event);
    const auto* mouse = static_cast<QMouseEvent*>(event);
    // A maximised or full-screen window has no resize band, so presses at its border reach the
    // widgets there.
    const bool resizable = !(windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen));
    const Qt::Edges edges = resizable ? resizeEdgesAt(size(), mouse->position().toPoint()) : Qt::Edges();
    if (event->type() == QEvent::MouseButtonPress) {
        // The press is swallowed only when the system takes over the resize; if it declines, the
        // widget underneath still gets the click.
        if (edges && mouse->button() == Qt::LeftButton && windowHandle()->startSystemResize(edges))
            return true;
    } else if (mouse->buttons() == Qt::NoButton) {
        if (edges) {
            setCursor(cursorFor(edges));
            m_edgeCursor = true;
        } else if (m_edgeCursor) {
            // Only a cursor set here is undone, and not while a button is held, so a drag across
            // the band leaves it alone.
            unsetCursor();
            m_edgeCursor = false;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Closing only hides; the program ends from the tray menu.
    event->ignore();
    hide();
}

void MainWindow::resizeEvent(QResizeEvent*) {
    // A resize can arrive before any content is mounted; setContent then applies the current size
    // itself.
    if (m_content)
        m_content->setGeometry(rect());
}
