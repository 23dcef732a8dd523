#pragma once

#include "ui/components/info_card.h"

class TextLabel;
class VpnController;

// A one-off message (after an update) that stays until the user closes it.
class NoticeBanner : public InfoCard {
    Q_OBJECT
public:
    NoticeBanner(VpnController& controller, QWidget* parent = nullptr);
    void refresh();
    QString text() const;

private:
    VpnController& m_controller;
    TextLabel* m_text;
};
