#include "connect_button.h"

#include "connect_button_painter.h"
#include "ui/theme/icons.h"
#include "ui/theme/theme.h"

#include <QPainter>
#include <QVariantAnimation>

namespace {

QVariantAnimation* repeating(QObject* parent, int duration) {
    auto* animation = new QVariantAnimation(parent);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    animation->setDuration(duration);
    animation->setLoopCount(-1);
    return animation;
}

} // namespace

ConnectButton::ConnectButton(VpnStatus status, std::function<void()> pressAction, double size,
                             QWidget* parent)
    : QAbstractButton(parent), m_status(status), m_action(std::move(pressAction)), m_size(size),
      m_spinAnimation(repeating(this, 1600)), m_pulseAnimation(repeating(this, 2800)),
      m_pressAnimation(new QVariantAnimation(this)) {
    setObjectName(QStringLiteral("connectButton"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    connect(m_spinAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_spin = v.toDouble();
        update();
    });
    connect(m_pulseAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_pulse = v.toDouble();
        update();
    });
    m_pressAnimation->setDuration(120);
    connect(m_pressAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_scale = v.toDouble();
        update();
    });
    connect(this, &QAbstractButton::pressed, this, [this] { animateScale(0.95); });
    connect(this, &QAbstractButton::released, this, [this] { animateScale(1.0); });
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (m_action)
            m_action();
    });
    setInputs(status, m_action, size);
}

void ConnectButton::setInputs(VpnStatus status, std::function<void()> pressAction, double size) {
    m_status = status;
    m_action = std::move(pressAction);
    if (size != m_size || minimumSize() != sizeHint()) {
        m_size = size;
        setFixedSize(sizeHint());
    }
    setAccessibleName(status == VpnStatus::Connected ? QStringLiteral("Отключить VPN")
                                                     : QStringLiteral("Подключить VPN"));
    syncAnimations();
    update();
}

QSize ConnectButton::sizeHint() const {
    const int side = int(std::ceil(1.5 * m_size));
    return {side, side};
}

bool ConnectButton::spinning() const {
    return m_spinAnimation->state() == QAbstractAnimation::Running;
}
bool ConnectButton::pulsing() const {
    return m_pulseAnimation->state() == QAbstractAnimation::Running;
}

void ConnectButton::syncAnimations() {
    const bool busy = m_status == VpnStatus::Connecting || m_status == VpnStatus::Reconnecting;
    const bool connected = m_status == VpnStatus::Connected;
    // A stopped animation keeps its value; it is only drawn in the status that runs it.
    if (busy && !spinning())
        m_spinAnimation->start();
    else if (!busy)
        m_spinAnimation->stop();
    if (connected && !pulsing())
        m_pulseAnimation->start();
    else if (!connected)
        m_pulseAnimation->stop();
}

void ConnectButton::animateScale(double target) {
    m_pressAnimation->stop();
    m_pressAnimation->setStartValue(m_scale);
    m_pressAnimation->setEndValue(target);
    m_pressAnimation->start();
}

void ConnectButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF centre(width() / 2.0, height() / 2.0);
    p.translate(centre);
    p.scale(m_scale, m_scale);
    p.translate(-centre);

    const bool connected = m_status == VpnStatus::Connected;
    const bool busy = m_status == VpnStatus::Connecting || m_status == VpnStatus::Reconnecting;
    ConnectButtonPainter{connected, busy, m_spin, m_pulse, m_size}.paint(p);

    // The power icon sits slightly above the centre.
    const double iconSize = 0.38 * m_size;
    const QRectF box(centre.x() - iconSize / 2, centre.y() - iconSize / 2 - 0.03 * m_size, iconSize,
                     iconSize);
    if (connected)
        icons::paint(p, box, icons::power, iconSize,
                     QBrush(theme::accentGradient(box.topLeft(), box.topRight())));
    else
        icons::paint(p, box, icons::power, iconSize,
                     QColor::fromRgba(busy ? theme::warnAmber : theme::mutedGrey));
}
