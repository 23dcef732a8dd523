/*
 * Shows a notice as a child of the overlay host. show() schedules any earlier bar for deletion,
 * then builds, raises and fades in the new one; the timer started in the constructor later calls
 * dismiss(), which fades it out and deletes it. An event filter on the host keeps the bar at the
 * bottom as the host resizes.
 */
#include "snack_bar.h"

#include "accessibility.h"
#include "cut_corner_border.h"
#include "ui/theme/theme.h"

#include <QEvent>
#include <QPainter>
#include <QTimer>
#include <QVariantAnimation>

namespace {
constexpr int margin = 16, padX = 16, padY = 14;
QFont textFont() {
    return theme::bodyMedium(14);
}
} // namespace

QWidget* overlayHost(QWidget* context) {
    // The search starts at `context` itself, so a marked context is its own host. `context` must
    // not be null, as the fallback uses it.
    for (QWidget* w = context; w; w = w->parentWidget())
        if (w->property("overlayHost").toBool())
            return w;
    return context->window();
}

SnackBar* SnackBar::show(QWidget* context, const QString& text) {
    QWidget* host = overlayHost(context);
    // Runs before the new bar exists, so it can't catch that one. Only direct children count: a
    // bar in a nested host stays.
    for (SnackBar* old : host->findChildren<SnackBar*>(QString(), Qt::FindDirectChildrenOnly))
        old->deleteLater();
    auto* bar = new SnackBar(host, text);
    // Qualified because the static show() hides QWidget's by name.
    bar->QWidget::show();
    bar->raise();
    bar->m_fade->start();
    a11y::alert(bar); // read out at once; showing an alert is announced too
    return bar;
}

SnackBar::SnackBar(QWidget* host, const QString& text)
    : QWidget(host), m_text(text), m_timer(new QTimer(this)), m_fade(new QVariantAnimation(this)) {
    setObjectName(QStringLiteral("snackBar"));
    // Clicks go through to the controls underneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    a11y::setRole(this, QAccessible::AlertMessage);
    a11y::setName(this, text);
    m_fade->setDuration(200);
    m_fade->setStartValue(0.0);
    m_fade->setEndValue(1.0);
    connect(m_fade, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_opacity = v.toDouble();
        update();
    });
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &SnackBar::dismiss);
    // Counted from construction, so the 200 ms fade-in is part of the four seconds.
    m_timer->start(4000);
    host->installEventFilter(this);
    place();
}

void SnackBar::dismiss() {
    m_fade->stop();
    // Starting from the present opacity avoids a jump if the fade-in has not finished.
    m_fade->setStartValue(m_opacity);
    m_fade->setEndValue(0.0);
    // Connected here and not in the constructor, where the end of the fade-in would already delete
    // the bar.
    connect(m_fade, &QVariantAnimation::finished, this, &QObject::deleteLater);
    m_fade->start();
}

void SnackBar::place() {
    const QWidget* host = parentWidget();
    const int width = std::max(0, host->width() - 2 * margin);
    // The height of 10000 leaves room for wrapped lines. In a 400 x 600 host the bar is 368 wide
    // and the text wraps at 336; 40 px of text makes it 68 high, with its top at 600 - 16 - 68 =
    // 516.
    const QRect text =
        QFontMetrics(textFont())
            .boundingRect(QRect(0, 0, std::max(1, width - 2 * padX), 10000), Qt::TextWordWrap, m_text);
    const int height = text.height() + 2 * padY;
    setGeometry(margin, host->height() - margin - height, width, height);
}

bool SnackBar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        place();
    // The filter only watches; the host still handles its own event.
    return false;
}

void SnackBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(m_opacity);
    p.fillPath(CutCornerBorder::outline(rect(), 7), QColor::fromRgba(theme::raisedColor));
    p.setFont(textFont());
    p.setPen(QColor::fromRgba(theme::textColor));
    p.drawText(rect().adjusted(padX, padY, -padX, -padY), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignVCenter,
               m_text);
}
