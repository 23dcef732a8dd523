/*
 * Shows the connection status as pills, a large two-line headline, an explanation and an optional
 * error. StatusBlock::refresh takes one state and passes it on to these parts; the wording comes
 * from the mainscreen functions. Headline keeps the current status and, during a cross-fade, the
 * previous one, and its animation drives m_fade from 0 to 1 to blend the two. The first pill is
 * updated in place, while the rest are rebuilt when their labels change.
 */
#include "status_block.h"

#include "engine/vpn_controller.h"
#include "error_box.h"
#include "main_screen_model.h"
#include "ui/components/accessibility.h"
#include "ui/components/gradient_text.h"
#include "ui/components/misc_widgets.h"
#include "ui/components/status_pill.h"
#include "ui/theme/theme.h"

#include <QPainter>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace {
QFont headlineFont() {
    return theme::inter(34, 800, -0.6);
}
double lineStep() {
    // 35.7 pixels: the distance from one headline line to the next, shared by sizeHint and
    // paintLines so that the text fits the reserved height.
    return 34 * 1.05;
}
} // namespace

Headline::Headline(QWidget* parent) : QWidget(parent), m_animation(new QVariantAnimation(this)) {
    setObjectName(QStringLiteral("headline"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    a11y::setRole(this, QAccessible::StaticText);
    a11y::setName(this, line1() + QLatin1Char(' ') + line2());
    m_animation->setDuration(300);
    m_animation->setStartValue(0.0);
    m_animation->setEndValue(1.0);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_fade = v.toDouble();
        update();
    });
    // Dropping the old status ends the two-layer painting; from then on paintEvent draws the
    // current one at full opacity.
    connect(m_animation, &QVariantAnimation::finished, this, [this] { m_previous.reset(); });
}

void Headline::setStatus(VpnStatus status) {
    if (status == m_status)
        return;
    // A change in the middle of a fade starts a new fade from the status that was just coming in;
    // the one still fading out is dropped at once.
    m_animation->stop();
    const VpnStatus old = m_status;
    m_status = status;
    a11y::setName(this, line1() + QLatin1Char(' ') + line2());
    // Nobody would see a fade on a hidden headline, so it jumps to the end state and does not
    // start an old transition when shown.
    if (!isVisible()) {
        m_previous.reset();
        m_fade = 1;
        update();
        return;
    }
    m_previous = old;
    m_fade = 0;
    m_animation->start();
}

QString Headline::line1() const {
    return mainscreen::statusLook(m_status).headline1;
}
QString Headline::line2() const {
    return mainscreen::statusLook(m_status).headline2;
}

QSize Headline::sizeHint() const {
    const QFontMetricsF fm(headlineFont());
    const auto look = mainscreen::statusLook(m_status);
    const double w = std::max(fm.horizontalAdvance(look.headline1), fm.horizontalAdvance(look.headline2));
    // The height is the same for every status: 2 * 35.7 + 4 = 75.4, rounded to 75. A change of
    // headline therefore does not move what lies below it.
    return QSizeF(w + 2, 2 * lineStep() + 4).toSize();
}

QSize Headline::minimumSizeHint() const {
    return {0, sizeHint().height()};
}

void Headline::paintLines(QPainter& p, VpnStatus status, double opacity) {
    if (opacity <= 0)
        return;
    const auto look = mainscreen::statusLook(status);
    const QFont font = headlineFont();
    const QFontMetricsF fm(font);
    // Each line sits in a box of 1.05 x the font size with the glyphs centred in it.
    const double baseline = (lineStep() - fm.height()) / 2 + fm.ascent();
    p.save();
    p.setOpacity(opacity);
    p.setFont(font);
    p.setPen(QColor::fromRgba(theme::textColor));
    p.drawText(QPointF(0, baseline), look.headline1);
    GradientText::paint(p, QPointF(0, lineStep() + baseline), look.headline2, font);
    p.restore();
}

void Headline::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The two opacities add up to 1: at m_fade 0.25 the old headline is drawn at 0.75 and the new
    // one at 0.25.
    if (m_previous)
        paintLines(p, *m_previous, 1 - m_fade);
    paintLines(p, m_status, m_previous ? m_fade : 1);
}

StatusBlock::StatusBlock(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("statusBlock"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 16, 0, 0);
    column->setSpacing(0);

    m_pillRow = new QWidget(this);
    m_pillRow->setObjectName(QStringLiteral("pillRow"));
    m_pills = new FlowLayout(8, 8, m_pillRow);
    // Created with an empty label; refresh supplies the text and colour.
    m_statusPill =
        new StatusPill(QString(), QColor::fromRgba(theme::mutedGrey), std::nullopt, true, m_pillRow);
    m_statusPill->setObjectName(QStringLiteral("statusPill"));
    m_pills->addWidget(m_statusPill);
    column->addWidget(m_pillRow);
    column->addSpacing(16);

    m_headline = new Headline(this);
    column->addWidget(m_headline);
    column->addSpacing(10);

    m_subText = new TextLabel(theme::inter(14.5), QColor::fromRgba(theme::mutedGrey), 1.5, this);
    m_subText->setObjectName(QStringLiteral("subText"));
    column->addWidget(m_subText);

    m_errorGap = new QWidget(this);
    m_errorGap->setFixedHeight(12);
    a11y::setDecorative(m_errorGap);
    column->addWidget(m_errorGap);
    m_error = new ErrorBox(this);
    column->addWidget(m_error);
}

void StatusBlock::refresh(const VpnState& state, bool canConnect) {
    const QList<mainscreen::Pill> pills = mainscreen::statusPills(state);
    // The status pill comes first and stays; the others follow the state.
    m_statusPill->setLabel(pills.first().label, QColor::fromRgba(pills.first().colour));
    // The labels after the first, joined in order, identify the set of extra pills. While this key
    // stays the same the widgets are kept, so frequent state updates do not recreate them.
    QString key;
    for (const auto& pill : pills.mid(1))
        key += pill.label + QLatin1Char('|');
    if (key != m_pillKey) {
        m_pillKey = key;
        // Taking index 1 each time shifts the later items down and leaves the status pill at index
        // 0 alone.
        while (m_pills->count() > 1)
            if (QLayoutItem* item = m_pills->takeAt(1)) {
                if (QWidget* w = item->widget()) {
                    // deleteLater acts only when control is back in the event loop, so the pill is
                    // hidden and detached now, or it could still be seen beside its replacement.
                    w->hide();
                    w->setParent(nullptr);
                    w->deleteLater();
                }
                // takeAt hands over the layout item, and deleting that item does not delete its
                // widget, hence the two separate deletions.
                delete item;
            }
        for (const auto& pill : pills.mid(1))
            m_pills->addWidget(
                new StatusPill(pill.label, QColor::fromRgba(pill.colour), pill.icon, pill.dot, m_pillRow));
        m_pills->invalidate();
    }
    m_headline->setStatus(state.status);
    m_subText->setPlain(mainscreen::subText(state, canConnect));
    const bool error = state.lastError.has_value();
    // The gap is shown and hidden with the box, so no empty 12 pixels remain when there is no
    // error.
    m_errorGap->setVisible(error);
    m_error->setVisible(error);
    if (error)
        m_error->setText(*state.lastError);
}
