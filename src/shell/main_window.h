#pragma once

#include <QWidget>

// The edges of a frameless window of `size` that a press at `position` should resize (none in the
// inner area): a band of `band` pixels along each edge, corners where two bands meet.
Qt::Edges resizeEdgesAt(QSize size, QPoint position, int band = 6);

class VpnController;

// The program's one window: frameless (the interface draws its own title strip), 420 x 760,
// and hidden rather than closed, so the program lives on in the notification area.
class MainWindow : public QWidget {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);

    // Title, size, centre, minimum size and background, applied before the window is first shown.
    void applyWindowSettings();
    // Mounts the interface as the window's content; cheapest when it was built as this window's child.
    void setContent(QWidget* content);
    QWidget* content() const { return m_content; }
    // Shows the window (restoring it first when minimised) and gives it the keyboard focus.
    void showAndFocus();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* m_content = nullptr;
    bool m_edgesWatched = false;
    bool m_edgeCursor = false;
};
