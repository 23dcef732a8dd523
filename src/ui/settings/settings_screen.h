#pragma once

#include <QWidget>

class QVBoxLayout;
class VpnController;

// The second page: account, devices, what runs by itself, the local proxy, the report and the
// version. For now only its header with the back button.
class SettingsScreen : public QWidget {
    Q_OBJECT
public:
    explicit SettingsScreen(VpnController& controller, QWidget* parent = nullptr);

    // Returns to the main screen.
    void back();

private:
    VpnController& m_controller;
    QVBoxLayout* m_list;
};
