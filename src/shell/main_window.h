#pragma once

#include <QWidget>

class QLabel;
class QPushButton;
class VpnController;

// The program's one window. For now a plain status view with the connect toggle; closing it
// ends the program, since there is no tray icon to return to yet.
class MainWindow : public QWidget {
    Q_OBJECT
public:
    explicit MainWindow(VpnController& controller, QWidget* parent = nullptr);

signals:
    void exitRequested();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void refresh();

    VpnController& m_controller;
    QLabel* m_status;
    QLabel* m_error;
    QPushButton* m_toggle;
};
