#pragma once

#include <QMetaObject>
#include <QWidget>

class ProgressStrip;
class TextLabel;
class ThemedButton;
class VpnController;

// The update controls in the settings page's footer: check, install the known offer, or the
// download's progress, with grey lines under the button.
class UpdateBlock : public QWidget {
    Q_OBJECT
public:
    UpdateBlock(VpnController& controller, QWidget* parent = nullptr);
    ~UpdateBlock() override;

    void refresh();
    ThemedButton* button() const { return m_button; }
    ProgressStrip* progressStrip() const { return m_progress; }
    // The grey lines now shown, top to bottom.
    QStringList lines() const;

private:
    VpnController& m_controller;
    QMetaObject::Connection m_listener;
    ThemedButton* m_button;
    ProgressStrip* m_progress;
    TextLabel* m_downloading;
    TextLabel* m_available;
    TextLabel* m_message;
};
