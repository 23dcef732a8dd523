/*
 * Paints a bar from an optional share: with a value it grows from the left, without one an endless
 * animation slides it across. setProgress() stores the share and lets syncAnimation() start or
 * stop the slide; each tick asks for a repaint, and paintEvent() gets the bar's edges from
 * barSpan(). Show and hide events gate the same animation.
 */
#include "progress_strip.h"

#include "accessibility.h"
#include "ui/theme/theme.h"

#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>

ProgressStrip::ProgressStrip(QWidget* parent) : QWidget(parent), m_slide(new QVariantAnimation(this)) {
    a11y::setRole(this, QAccessible::ProgressBar);
    setFixedHeight(6);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_slide->setStartValue(0.0);
    m_slide->setEndValue(1.0);
    m_slide->setDuration(1200);
    // A loop count of -1 repeats until stop(), each sweep starting again at the left.
    m_slide->setLoopCount(-1);
    connect(m_slide, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
}

void ProgressStrip::setProgress(std::optional<double> progress) {
    m_progress = progress;
    // Whole percent only: the bar's small steps would be a stream of announcements.
    a11y::setDescription(this, progress
                                   ? QString::number(std::lround(std::clamp(*progress, 0.0, 1.0) * 100)) +
                                         QStringLiteral("%")
                                   : QString());
    syncAnimation();
    update();
}

std::pair<double, double> ProgressStrip::barSpan(double width, std::optional<double> progress, double slide) {
    if (progress)
        return {0, width * std::clamp(*progress, 0.0, 1.0)};
    const double bar = width * 0.4;
    const double alignment = 2 * slide - 1;
    // For a width of 100 the bar is 40: slide 0 gives alignment -1 and left 0, slide 0.5 gives 0
    // and 30, slide 1 gives 1 and 60, so the bar ends at 100.
    const double left = (width - bar) * (alignment + 1) / 2;
    return {left, left + bar};
}

void ProgressStrip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(rect(), 3, 3);
    p.setClipPath(clip);
    p.fillRect(rect(), QColor::fromRgba(theme::lineColor));
    const auto [left, right] = barSpan(width(), m_progress, m_slide->currentValue().toDouble());
    // A share of 0 gives an empty span, which needs no fill or gradient.
    if (right > left)
        p.fillRect(QRectF(left, 0, right - left, height()),
                   theme::accentGradient(QPointF(left, 0), QPointF(right, 0)));
}

void ProgressStrip::syncAnimation() {
    if (!m_progress && isVisible()) {
        // A sweep under way is left alone, so repeated calls without a value don't disturb it.
        if (m_slide->state() != QAbstractAnimation::Running)
            m_slide->start();
    } else {
        m_slide->stop();
    }
}

void ProgressStrip::showEvent(QShowEvent*) {
    syncAnimation();
}
void ProgressStrip::hideEvent(QHideEvent*) {
    // Stopped whatever the progress is; the next show event starts the sweep again if there is
    // still no value.
    m_slide->stop();
}
