#pragma once

#include "engine/vpn_types.h"

#include <QAbstractButton>
#include <functional>

class QVariantAnimation;

// The large power button. It shows the status by its drawing and runs the press action it is
// given; it is never disabled.
class ConnectButton : public QAbstractButton {
    Q_OBJECT
public:
    ConnectButton(VpnStatus status, std::function<void()> pressAction, double size,
                  QWidget* parent = nullptr);

    // New inputs: the animations follow the status at once.
    void setInputs(VpnStatus status, std::function<void()> pressAction, double size);
    VpnStatus status() const { return m_status; }
    double buttonSize() const { return m_size; }
    bool spinning() const;
    bool pulsing() const;
    double scale() const { return m_scale; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void syncAnimations();
    void animateScale(double target);

    VpnStatus m_status;
    std::function<void()> m_action;
    double m_size;
    double m_spin = 0;
    double m_pulse = 0;
    double m_scale = 1;
    QVariantAnimation* m_spinAnimation;
    QVariantAnimation* m_pulseAnimation;
    QVariantAnimation* m_pressAnimation;
};
