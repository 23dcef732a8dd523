/*
 * Paints a card around a column of content, fading its background and left stripe between colours.
 * Both setters go through animateTo(), which records start and target colours; paintEvent() blends
 * them by the shared progress m_colourT. A tap action is what switches on the hover tint, the
 * splash, keyboard focus and the pointing cursor. Mouse release and the keys then both run it
 * through tap().
 */
#include "info_card.h"

#include "cut_corner_border.h"
#include "keyboard_focus.h"
#include "ui/theme/theme.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <cmath>

InfoCard::InfoCard(QWidget* parent, int padding)
    : QWidget(parent), m_content(new QVBoxLayout(this)), m_padding(padding),
      m_backgroundFrom(QColor::fromRgba(theme::cardColor)), m_backgroundTarget(m_backgroundFrom),
      m_colourAnimation(new QVariantAnimation(this)), m_splash(new QVariantAnimation(this)) {
    m_content->setSpacing(0);
    updateMargins();
    setAttribute(Qt::WA_Hover);
    m_colourAnimation->setDuration(200);
    m_colourAnimation->setStartValue(0.0);
    m_colourAnimation->setEndValue(1.0);
    connect(m_colourAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_colourT = v.toDouble();
        update();
    });
    m_splash->setDuration(450);
    m_splash->setStartValue(0.0);
    m_splash->setEndValue(1.0);
    m_splash->setEasingCurve(QEasingCurve::OutCubic);
    // Ticks only ask for a repaint; paintEvent() reads the splash's current value itself.
    connect(m_splash, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
}

// An empty function makes the card passive again: arrow cursor, and Tab no longer stops at it.
void InfoCard::setTapAction(std::function<void()> action) {
    m_tap = std::move(action);
    setCursor(m_tap ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setFocusPolicy(m_tap ? Qt::TabFocus : Qt::NoFocus);
}

void InfoCard::tap() {
    if (m_tap)
        m_tap();
}

void InfoCard::setStripe(std::optional<QColor> colour) {
    // Compared with the target, not the colour on screen, so repeating a call during a fade does
    // not restart it.
    if (colour == m_stripeTarget)
        return;
    const bool hadStripe = m_stripeTarget.has_value();
    animateTo(m_backgroundTarget, colour);
    // The content shifts only when a stripe appears or goes, and at once, while the colour fades;
    // changing from one colour to another leaves the margins alone.
    if (hadStripe != colour.has_value())
        updateMargins();
}

void InfoCard::setBackground(std::optional<QColor> colour) {
    const QColor target = colour.value_or(QColor::fromRgba(theme::cardColor));
    // Passing the current stripe target along keeps a stripe fade heading for the same colour.
    if (target != m_backgroundTarget)
        animateTo(target, m_stripeTarget);
}

void InfoCard::animateTo(QColor background, std::optional<QColor> stripe) {
    // Start from what is on screen now.
    const QColor shownBackground = theme::lerp(m_backgroundFrom, m_backgroundTarget, m_colourT);
    // Both blends are taken before any field changes. Since they share one progress value, a new
    // background during a stripe fade restarts the stripe too, from its present shade. Halfway
    // from black to white, a change to red starts at mid grey.
    const QColor shownStripe = theme::lerp(m_stripeFrom, m_stripeColourTarget, m_colourT);
    m_backgroundFrom = shownBackground;
    m_stripeFrom = shownStripe;
    m_backgroundTarget = background;
    m_stripeTarget = stripe;
    m_stripeColourTarget = stripe.value_or(Qt::transparent);
    m_colourAnimation->stop();
    if (isVisible()) {
        m_colourT = 0;
        m_colourAnimation->start();
    } else {
        // A card that is not visible takes the new colours directly, so no old fade plays when it
        // is shown.
        m_colourT = 1;
    }
    update();
}

void InfoCard::updateMargins() {
    const int stripe = m_stripeTarget ? 2 : 0;
    m_content->setContentsMargins(m_padding + stripe, m_padding, m_padding, m_padding);
}

void InfoCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = rect();
    const QPainterPath shape = CutCornerBorder::outline(r, 8);
    p.save();
    // Keeps background, hover tint, splash and stripe inside the cut corners. The restore below
    // lifts the clip before the border or focus ring is drawn.
    p.setClipPath(shape);
    p.fillRect(r, theme::lerp(m_backgroundFrom, m_backgroundTarget, m_colourT));
    if (m_tap && m_hovered)
        p.fillRect(r, theme::withOpacity(theme::textColor, 0.04));
    if (m_tap && m_splash->state() == QAbstractAnimation::Running) {
        const double t = m_splash->currentValue().toDouble();
        // The diagonal is the longest distance within the card, so the circle covers it from any
        // press point: 300 by 400 gives 500.
        const double reach = std::hypot(r.width(), r.height());
        // Full strength while the button is held; after release it weakens as the circle grows, to
        // 0.05 at t = 0.5.
        QColor ink = theme::withOpacity(theme::textColor, 0.10 * (m_pressed ? 1.0 : 1.0 - t));
        p.setPen(Qt::NoPen);
        p.setBrush(ink);
        p.drawEllipse(m_splashCentre, reach * t, reach * t);
    }
    const QColor stripe = theme::lerp(m_stripeFrom, m_stripeColourTarget, m_colourT);
    if (stripe.alpha() > 0)
        p.fillRect(QRectF(0, 0, 2, r.height()), stripe);
    p.restore();
    // Keyboard focus turns the border into the theme's focus line, as on a focused field.
    if (keyboard_focus::ringShown(this))
        keyboard_focus::paintRing(p, r, 8);
    else
        CutCornerBorder{QColor::fromRgba(theme::lineColor), 1, 8}.paint(p, r);
}

void InfoCard::mousePressEvent(QMouseEvent* event) {
    // The base class ignores the press, so a parent widget can still use it.
    if (!m_tap || event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    m_pressed = true;
    m_splashCentre = event->position();
    m_splash->stop();
    m_splash->start();
}

void InfoCard::mouseReleaseEvent(QMouseEvent* event) {
    if (!m_tap || !m_pressed)
        return QWidget::mouseReleaseEvent(event);
    // Cleared before the action runs, and tap() comes last, so nothing here touches the card after
    // the caller's code. Letting go outside the card cancels the tap.
    m_pressed = false;
    update();
    if (rect().contains(event->position().toPoint()))
        tap();
}

void InfoCard::enterEvent(QEnterEvent*) {
    m_hovered = true;
    update();
}

void InfoCard::leaveEvent(QEvent*) {
    m_hovered = false;
    update();
}

void InfoCard::focusInEvent(QFocusEvent* event) {
    keyboard_focus::arrived(event->reason());
    // The ring replaces the border only on a repaint, so gaining and losing the focus both ask for
    // one.
    update();
    QWidget::focusInEvent(event);
}

void InfoCard::focusOutEvent(QFocusEvent* event) {
    update();
    QWidget::focusOutEvent(event);
}

void InfoCard::keyPressEvent(QKeyEvent* event) {
    // A held key runs the action once. Space is handled here because a plain QWidget, unlike a
    // button, does nothing with it.
    if (m_tap && !event->isAutoRepeat() &&
        (keyboard_focus::isEnter(event) || event->key() == Qt::Key_Space)) {
        tap();
        return;
    }
    QWidget::keyPressEvent(event);
}
