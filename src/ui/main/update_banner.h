#pragma once

#include "ui/components/info_card.h"

class ProgressStrip;
class TextLabel;
class ThemedButton;
class VpnController;

// The offer of a newer build on the main screen: title, a line or the download's progress, and
// the button that installs it.
class UpdateBanner : public InfoCard {
    Q_OBJECT
public:
    UpdateBanner(VpnController& controller, QWidget* parent = nullptr);
    void refresh();

    QString title() const;
    QString line() const; // the text under the title; empty while installing
    ThemedButton* button() const { return m_button; }
    ProgressStrip* progressStrip() const { return m_progress; }

private:
    VpnController& m_controller;
    TextLabel* m_title;
    TextLabel* m_line;
    ProgressStrip* m_progress;
    ThemedButton* m_button;
    int m_lineColour = -1; // which colour the line has: 0 grey, 1 red
};
