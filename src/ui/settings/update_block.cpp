#include "update_block.h"

// Empty until the update controls land.
UpdateBlock::UpdateBlock(VpnController& controller, QWidget* parent)
    : QWidget(parent), m_controller(controller) {}
