#pragma once

#include "engine/vpn_types.h"

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QImage>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

struct ConnectButtonPainter;
class PulseRings;
class QTimer;
class QVariantAnimation;
class WindowStateWatch;

// The large power button. It shows the status by its drawing and runs the press action it is
// given; it is never disabled. Tab reaches it, Enter or Space press it, and assistive tools read
// what a press does as its name and the status as its description.
//
// A connected button sits on screen for hours, so each frame costs little: the layers that do not
// move are painted once per size and status, the page under the button once per place and glow,
// only the button's own rectangle is repainted (it is opaque on the page), at the rate its motion
// needs, and the animations pause while the button is hidden or its window minimised. A still
// button (neither busy nor connected) keeps no pictures.
class ConnectButton : public QAbstractButton {
    Q_OBJECT
public:
    ConnectButton(VpnStatus status, std::function<void()> pressAction, double size,
                  QWidget* parent = nullptr);
    ~ConnectButton() override;

    // New inputs: the animations follow the status at once.
    void setInputs(VpnStatus status, std::function<void()> pressAction, double size);
    VpnStatus status() const { return m_status; }
    double buttonSize() const { return m_size; }
    // The spin (busy) and pulse (connected) animations are running: the status asks for them and
    // the button is on screen.
    bool spinning() const { return m_spinning; }
    bool pulsing() const { return m_pulsing; }
    double spinValue() const { return m_spin; }
    double pulseValue() const { return m_pulse; }
    double scale() const { return m_scale; }

    QSize sizeHint() const override;
    // Every layer painted afresh at the current values: what the cached frames must look like.
    void paintFrame(QPainter& painter) const;
    // Memory held in cached pictures.
    qsizetype pictureBytes() const;

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;
    bool event(QEvent*) override;
    void focusInEvent(QFocusEvent*) override;
    void keyPressEvent(QKeyEvent*) override;

private:
    bool onScreen() const;
    void syncAnimations();
    void advance();
    void animateScale(double target);
    void paintIcon(QPainter& painter) const;
    void paintFocusRing(QPainter& painter) const;
    void ensureLayers();
    QRect movingRect() const;
    void paintRingLayer(QPainter& painter, const ConnectButtonPainter& rings);
    void findBackdrop();
    bool ensureBackdrop();
    void paintComposedFrame(QPainter& painter, const ConnectButtonPainter& rings);
    void dropPictures();

    VpnStatus m_status;
    std::function<void()> m_action;
    double m_size;
    double m_spin = 0;
    double m_pulse = 0;
    double m_scale = 1;
    bool m_spinning = false;
    bool m_pulsing = false;
    qint64 m_spinOrigin = 0;
    qint64 m_pulseOrigin = 0;
    QElapsedTimer m_clock;
    QTimer* m_frames;
    QVariantAnimation* m_pressAnimation;
    WindowStateWatch* m_windowState;

    // Static layers for the current look: under the moving parts, the busy band at full opacity,
    // and over the moving parts.
    struct Layers {
        struct Key {
            VpnStatus status{};
            double size = 0;
            qreal dpr = 0;
            int width = -1;
            bool focusRing = false;
            bool operator==(const Key&) const = default;
        } key;
        QImage under, band, over;
    } m_layers;
    QImage m_rings; // the two pulse rings of the current frame
    std::unique_ptr<PulseRings> m_pulseRings;

    // The page under the button, when the button sits straight on the page backdrop: the button
    // is then opaque, and a pulse frame is one kept picture (see paintComposedFrame).
    QPointer<QWidget> m_backdropSource;
    struct BackdropKey {
        QSize page;
        double glow = -1;
        QPoint at;
        QSize size;
        qreal dpr = 0;
        bool operator==(const BackdropKey&) const = default;
    } m_backdropKey;
    QImage m_backdrop;
    // The last pulse frame, what it was composed from, and the phase of the rings on it.
    QImage m_frame;
    struct FrameSources {
        qint64 backdrop = 0;
        qint64 layers = 0;
        bool operator==(const FrameSources&) const = default;
    } m_frameSources;
    std::optional<double> m_framePulse;
};
