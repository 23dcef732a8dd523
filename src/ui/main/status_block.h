#pragma once

#include "engine/vpn_types.h"

#include <QWidget>
#include <optional>

class FlowLayout;
class TextLabel;
class ErrorBox;
class StatusPill;
class QVariantAnimation;
struct VpnState;

// The two-line headline; on a status change the old one fades out as the new one fades in.
class Headline : public QWidget {
    Q_OBJECT
public:
    explicit Headline(QWidget* parent = nullptr);
    void setStatus(VpnStatus status);
    QString line1() const;
    QString line2() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void paintLines(QPainter& p, VpnStatus status, double opacity);

    VpnStatus m_status = VpnStatus::Disconnected;
    std::optional<VpnStatus> m_previous;
    double m_fade = 1;
    QVariantAnimation* m_animation;
};

// Pills, headline, explanation and, while there is one, the last error.
class StatusBlock : public QWidget {
    Q_OBJECT
public:
    explicit StatusBlock(QWidget* parent = nullptr);
    void refresh(const VpnState& state, bool canConnect);

private:
    QWidget* m_pillRow;
    FlowLayout* m_pills;
    StatusPill* m_statusPill; // kept: its label changes in place, which assistive tools hear
    QString m_pillKey;
    Headline* m_headline;
    TextLabel* m_subText;
    QWidget* m_errorGap;
    ErrorBox* m_error;
};
