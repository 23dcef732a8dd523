#include "connect_button.h"

#include "connect_button_painter.h"
#include "pulse_rings.h"
#include "ui/components/accessibility.h"
#include "ui/components/app_background.h"
#include "ui/components/cut_corner_border.h"
#include "ui/components/keyboard_focus.h"
#include "ui/components/window_state_watch.h"
#include "ui/main/main_screen_model.h"
#include "ui/theme/icons.h"
#include "ui/theme/theme.h"

#include <QEvent>
#include <QKeyEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QSemaphore>
#include <QThreadPool>
#include <QTimer>
#include <QVariantAnimation>
#include <cmath>
#include <cstring>

namespace {

constexpr int kSpinMs = 1600;
constexpr int kPulseMs = 2800;
// The running segment travels about 400 px a second and needs every frame; the rings grow by
// 0.24 x D in 2.8 s (11 to 14 px a second), still under a pixel per frame at 18 frames a second,
// one step of the pulse. Each frame is most of the connected window's CPU: no more than needed.
constexpr int kSpinFrameMs = 16;
constexpr int kPulseFrameMs = kPulseMs / PulseRings::kSteps;

bool isBusy(VpnStatus status) {
    return status == VpnStatus::Connecting || status == VpnStatus::Reconnecting;
}

// Qt's raster engine hands the spans of a large fill to the global thread pool in pieces and
// waits for them, unless it already runs on a pool thread; painting a frame's layers that way made
// some sixty such hand-offs. Run as one pool task, the painting makes one. Runs `work` here when
// the pool has no free thread.
void runOnPoolThread(const std::function<void()>& work) {
    QThreadPool* pool = QThreadPool::globalInstance();
    QSemaphore done;
    if (pool && pool->tryStart([&] {
            work();
            done.release();
        }))
        done.acquire();
    else
        work();
}

} // namespace

ConnectButton::ConnectButton(VpnStatus status, std::function<void()> pressAction, double size,
                             QWidget* parent)
    : QAbstractButton(parent), m_status(status), m_action(std::move(pressAction)), m_size(size),
      m_frames(new QTimer(this)), m_pressAnimation(new QVariantAnimation(this)),
      m_windowState(new WindowStateWatch(this, [this] { syncAnimations(); })),
      m_pulseRings(std::make_unique<PulseRings>()) {
    setObjectName(QStringLiteral("connectButton"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    m_clock.start();
    m_frames->setTimerType(Qt::PreciseTimer);
    connect(m_frames, &QTimer::timeout, this, &ConnectButton::advance);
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

ConnectButton::~ConnectButton() = default;

void ConnectButton::setInputs(VpnStatus status, std::function<void()> pressAction, double size) {
    const bool changed = status != m_status;
    m_status = status;
    m_action = std::move(pressAction);
    if (size != m_size || minimumSize() != sizeHint()) {
        m_size = size;
        setFixedSize(sizeHint());
    }
    const QString name =
        status == VpnStatus::Connected ? QStringLiteral("Отключить VPN") : QStringLiteral("Подключить VPN");
    // Announced to assistive tools only when it changes: this runs once a second.
    a11y::setName(this, name);
    a11y::setDescription(this, mainscreen::statusLook(status).title);
    syncAnimations();
    if (changed)
        update();
}

QSize ConnectButton::sizeHint() const {
    const int side = int(std::ceil(1.5 * m_size));
    return {side, side};
}

bool ConnectButton::onScreen() const {
    return m_windowState->onScreen();
}

void ConnectButton::syncAnimations() {
    const bool busy = isBusy(m_status);
    const bool connected = m_status == VpnStatus::Connected;
    const bool shown = onScreen();
    const qint64 now = m_clock.elapsed();
    // A stopped animation stays where it is (it is only drawn in the status that runs it), and a
    // started one goes on from there, whether the status or the screen stopped it.
    if (busy && shown && !m_spinning) {
        m_spinOrigin = now - qint64(m_spin * kSpinMs);
        m_spinning = true;
    } else if (!(busy && shown) && m_spinning) {
        m_spinning = false;
    }
    if (connected && shown && !m_pulsing) {
        m_pulseOrigin = now - qint64(m_pulse * kPulseMs);
        m_pulsing = true;
    } else if (!(connected && shown) && m_pulsing) {
        m_pulsing = false;
        // Kept rings are for a pulse on screen; one cycle after showing draws them again.
        m_pulseRings->clear();
    }
    const int interval = m_spinning ? kSpinFrameMs : m_pulsing ? kPulseFrameMs : 0;
    if (interval == 0)
        m_frames->stop();
    else if (!m_frames->isActive() || m_frames->interval() != interval)
        m_frames->start(interval);
}

void ConnectButton::advance() {
    const qint64 now = m_clock.elapsed();
    if (m_spinning)
        m_spin = std::fmod(double(now - m_spinOrigin) / kSpinMs, 1.0);
    // The pulse moves in whole steps, one a frame, so each step's rings are kept once drawn. The
    // nearest step: a frame that comes a little early or late still shows its own.
    if (m_pulsing) {
        const double steps = std::round(double(now - m_pulseOrigin) / kPulseFrameMs);
        m_pulse = std::fmod(steps, PulseRings::kSteps) / PulseRings::kSteps;
    }
    // One rectangle: the painter then clips to a rectangle and copies the cached pictures
    // straight, where a region of several rectangles is blended span by span. Painted at once:
    // only this timer asks, and a posted repaint costs one more pass of the event loop a frame.
    if (m_status == VpnStatus::Connected || m_scale != 1.0)
        repaint();
    else
        repaint(movingRect());
}

// While busy the motion stays on the button square's edge: the band and the running segment.
QRect ConnectButton::movingRect() const {
    const QRectF r = ConnectButtonPainter{false, false, 0, 0, m_size}.buttonRect();
    return r.adjusted(-3, -3, 3, 3).toAlignedRect();
}

void ConnectButton::animateScale(double target) {
    m_pressAnimation->stop();
    m_pressAnimation->setStartValue(m_scale);
    m_pressAnimation->setEndValue(target);
    m_pressAnimation->start();
}

void ConnectButton::showEvent(QShowEvent* event) {
    QAbstractButton::showEvent(event);
    findBackdrop();
    syncAnimations();
}

void ConnectButton::hideEvent(QHideEvent* event) {
    QAbstractButton::hideEvent(event);
    syncAnimations();
}

bool ConnectButton::event(QEvent* event) {
    if (event->type() == QEvent::ParentChange)
        findBackdrop();
    return QAbstractButton::event(event);
}

void ConnectButton::paintIcon(QPainter& p) const {
    // The power icon sits slightly above the centre.
    const QPointF centre(width() / 2.0, height() / 2.0);
    const double iconSize = 0.38 * m_size;
    const QRectF box(centre.x() - iconSize / 2, centre.y() - iconSize / 2 - 0.03 * m_size, iconSize,
                     iconSize);
    if (m_status == VpnStatus::Connected)
        icons::paint(p, box, icons::power, iconSize,
                     QBrush(theme::accentGradient(box.topLeft(), box.topRight())));
    else
        icons::paint(p, box, icons::power, iconSize,
                     QColor::fromRgba(isBusy(m_status) ? theme::warnAmber : theme::mutedGrey));
}

void ConnectButton::focusInEvent(QFocusEvent* event) {
    keyboard_focus::arrived(event->reason());
    QAbstractButton::focusInEvent(event);
}

void ConnectButton::keyPressEvent(QKeyEvent* event) {
    if (keyboard_focus::isEnter(event) && !event->isAutoRepeat()) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

// Keyboard focus: a line in the theme's focus colour around the button square, clear of its
// outline and inside the room the pulse rings have.
void ConnectButton::paintFocusRing(QPainter& p) const {
    if (!keyboard_focus::ringShown(this))
        return;
    const ConnectButtonPainter painter{false, false, 0, 0, m_size};
    constexpr double gap = 7, width = 2;
    const double reach = gap + width / 2;
    // The cut grows so that the cut edge keeps the same distance as the straight ones.
    const double cut = 0.2 * m_size + reach * (2 - std::sqrt(2.0));
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor::fromRgba(theme::accentBlue), width));
    p.setBrush(Qt::NoBrush);
    p.drawPath(CutCornerBorder::outline(painter.buttonRect().adjusted(-reach, -reach, reach, reach), cut));
    p.restore();
}

void ConnectButton::paintFrame(QPainter& p) const {
    const QPointF centre(width() / 2.0, height() / 2.0);
    p.translate(centre);
    p.scale(m_scale, m_scale);
    p.translate(-centre);
    ConnectButtonPainter{m_status == VpnStatus::Connected, isBusy(m_status), m_spin, m_pulse, m_size}.paint(
        p);
    paintIcon(p);
    paintFocusRing(p);
}

void ConnectButton::ensureLayers() {
    const qreal dpr = devicePixelRatioF();
    // Asked every frame: a plain comparison, no text to format.
    const Layers::Key key{m_status, m_size, dpr, width(), keyboard_focus::ringShown(this)};
    if (m_layers.key == key)
        return;
    m_layers = {};
    m_layers.key = key;
    const bool connected = m_status == VpnStatus::Connected;
    const bool busy = isBusy(m_status);
    const ConnectButtonPainter painter{connected, busy, 0, 0, m_size};
    auto layer = [&](const std::function<void(QPainter&)>& paint) {
        QImage image(size() * dpr, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(dpr);
        image.fill(Qt::transparent);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        paint(p);
        return image;
    };
    if (busy) {
        // Body, then the band (drawn at its breathing opacity), then outline and icon.
        m_layers.under = layer([&](QPainter& p) { painter.paintBody(p); });
        m_layers.band = layer([&](QPainter& p) { painter.paintBand(p, 1.0); });
        m_layers.over = layer([&](QPainter& p) {
            painter.paintOutline(p);
            paintIcon(p);
            paintFocusRing(p);
        });
    } else {
        // Connected: everything above the rings; disconnected: everything.
        m_layers.over = layer([&](QPainter& p) {
            if (connected)
                painter.paintGlow(p);
            painter.paintBody(p);
            painter.paintBand(p, 1.0);
            painter.paintOutline(p);
            paintIcon(p);
            paintFocusRing(p);
        });
    }
}

void ConnectButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool connected = m_status == VpnStatus::Connected;
    const bool busy = isBusy(m_status);
    const ConnectButtonPainter painter{connected, busy, m_spin, m_pulse, m_size};
    if (!connected && !busy) {
        // A still button repaints now and then (a status change, the page's glow fading, a
        // press): painted straight, it holds no pictures for the hours it may sit like this.
        dropPictures();
        if (const auto* source = qobject_cast<const AppBackground*>(m_backdropSource.data()))
            source->paintArea(p, QRect(mapTo(source, QPoint()), size()));
        paintFrame(p);
        return;
    }
    const bool opaque = ensureBackdrop();
    if (opaque && connected && m_scale == 1.0) {
        paintComposedFrame(p, painter);
        return;
    }
    if (opaque)
        p.drawImage(0, 0, m_backdrop);
    if (m_scale != 1.0) {
        paintFrame(p);
        return;
    }
    ensureLayers();
    if (connected)
        paintRingLayer(p, painter);
    if (busy) {
        p.drawImage(0, 0, m_layers.under);
        p.setOpacity(painter.bandOpacity());
        p.drawImage(0, 0, m_layers.band);
        p.setOpacity(1);
    }
    p.drawImage(0, 0, m_layers.over);
    if (busy)
        painter.paintSegment(p);
}

void ConnectButton::dropPictures() {
    m_layers = {};
    m_rings = {};
    m_backdrop = {};
    m_backdropKey = {};
    m_frame = {};
    m_frameSources = {};
    m_framePulse.reset();
    m_pulseRings->clear();
}

qsizetype ConnectButton::pictureBytes() const {
    return m_layers.under.sizeInBytes() + m_layers.band.sizeInBytes() + m_layers.over.sizeInBytes() +
           m_rings.sizeInBytes() + m_backdrop.sizeInBytes() + m_frame.sizeInBytes() + m_pulseRings->bytes();
}

void ConnectButton::findBackdrop() {
    AppBackground* source = nullptr;
    for (QWidget* w = parentWidget(); w && !source; w = w->parentWidget())
        source = qobject_cast<AppBackground*>(w);
    m_backdropSource = source;
    setAttribute(Qt::WA_OpaquePaintEvent, source != nullptr);
}

bool ConnectButton::ensureBackdrop() {
    const auto* source = qobject_cast<const AppBackground*>(m_backdropSource.data());
    if (!source)
        return false;
    const qreal dpr = devicePixelRatioF();
    const BackdropKey key{source->size(), source->glowOpacity(), mapTo(source, QPoint()), size(), dpr};
    if (!(key == m_backdropKey)) {
        m_backdrop = QImage(size() * dpr, QImage::Format_RGB32);
        m_backdrop.setDevicePixelRatio(dpr);
        QPainter backdrop(&m_backdrop);
        source->paintArea(backdrop, QRect(key.at, size()));
        m_backdropKey = key;
    }
    return true;
}

// The pulse frame: the page under the button, the rings, the layers above them, copied to the
// window in one opaque blit; nothing behind the button is repainted. The frame is kept: the page
// with the layers on it is composed (by one pool task, see runOnPoolThread) only when either
// changes, and a pulse frame composes just the pixels of the rings it takes away and draws.
void ConnectButton::paintComposedFrame(QPainter& p, const ConnectButtonPainter& painter) {
    ensureLayers();
    const FrameSources sources{m_backdrop.cacheKey(), m_layers.over.cacheKey()};
    if (!(sources == m_frameSources) || m_frame.size() != m_backdrop.size()) {
        if (m_frame.size() != m_backdrop.size() || m_frame.format() != m_backdrop.format()) {
            m_frame = QImage(m_backdrop.size(), m_backdrop.format());
            m_frame.setDevicePixelRatio(m_backdrop.devicePixelRatio());
        }
        runOnPoolThread([this] {
            std::memcpy(m_frame.bits(), m_backdrop.constBits(), size_t(m_backdrop.sizeInBytes()));
            QPainter frame(&m_frame);
            frame.drawImage(0, 0, m_layers.over);
        });
        m_frameSources = sources;
        m_framePulse.reset();
    }
    if (m_framePulse) {
        ConnectButtonPainter shown = painter;
        shown.pulse = *m_framePulse;
        m_pulseRings->compose(m_frame, m_backdrop, m_layers.over, shown, false);
    }
    m_pulseRings->compose(m_frame, m_backdrop, m_layers.over, painter, true);
    m_framePulse = painter.pulse;
    p.drawImage(0, 0, m_frame);
}

// The rings alone, for a button that is not on the page backdrop, painted by one pool task into a
// layer (see runOnPoolThread).
void ConnectButton::paintRingLayer(QPainter& p, const ConnectButtonPainter& painter) {
    const qreal dpr = devicePixelRatioF();
    if (m_rings.size() != size() * dpr || m_rings.devicePixelRatio() != dpr) {
        m_rings = QImage(size() * dpr, QImage::Format_ARGB32_Premultiplied);
        m_rings.setDevicePixelRatio(dpr);
    }
    auto paint = [this, &painter] {
        m_rings.fill(Qt::transparent);
        m_pulseRings->paint(m_rings, painter);
    };
    runOnPoolThread(paint);
    p.drawImage(0, 0, m_rings);
}
