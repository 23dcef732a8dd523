#pragma once

#include <QWidget>

class VpnController;

// The update controls in the settings page's footer.
class UpdateBlock : public QWidget {
public:
    UpdateBlock(VpnController& controller, QWidget* parent = nullptr);

private:
    VpnController& m_controller;
};
