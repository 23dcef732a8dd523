#pragma once

#include <QWidget>

class VpnController;

// The program's one window: frameless (the interface draws its own title strip), 420 x 760,
// and hidden rather than closed, so the program lives on in the notification area.
class MainWindow : public QWidget {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);

    // Title, size, centre, minimum size and background, applied before the window is first shown.
    void applyWindowSettings();
    // Mounts the interface as the window's content.
    void setContent(QWidget* content);
    QWidget* content() const { return m_content; }
    // Shows the window (restoring it first when minimised) and gives it the keyboard focus.
    void showAndFocus();

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* m_content = nullptr;
};
