/*
 * Shows the route as a country box, a line of text and a row of chips, and acts as the button for
 * the protocol sheet. On each refresh() the functions of mainscreen turn the state into values,
 * which the card passes to its children; MainScreen supplies the tap action. Chips are rebuilt
 * only when their labels change, and the box ignores a code it already shows, so the refresh that
 * runs once a second while connected does not keep recreating widgets.
 */
#include "route_card.h"

#include "engine/vpn_controller.h"
#include "main_screen_model.h"
#include "ui/components/accessibility.h"
#include "ui/components/cut_corner_border.h"
#include "ui/components/misc_widgets.h"
#include "ui/components/status_pill.h"
#include "ui/theme/icons.h"
#include "ui/theme/theme.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

CountryBox::CountryBox(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("countryCode"));
    setFixedSize(46, 46);
    a11y::setRole(this, QAccessible::StaticText);
}

void CountryBox::setCode(const QString& code) {
    // m_code holds the upper-case form, so the new code is compared in upper case too: "nl" after
    // "NL" causes no repaint.
    if (code.toUpper() == m_code)
        return;
    m_code = code.toUpper();
    a11y::setName(this, m_code);
    update();
}

void CountryBox::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillPath(CutCornerBorder::outline(QRectF(rect()), 7), QColor::fromRgba(theme::raisedColor));
    // Drawn after the fill, which would otherwise cover it; both use the same corner cut of 7.
    CutCornerBorder{QColor::fromRgba(theme::lineColor), 1, 7}.paint(p, rect());
    p.setFont(theme::condensed(16, 800, 1.2));
    p.setPen(QColor::fromRgba(theme::textColor));
    // Letter spacing trails the last letter; shift back by half of it to centre the ink.
    p.drawText(QRectF(rect()).translated(0.6, 0), Qt::AlignCenter, m_code);
}

RouteCard::RouteCard(QWidget* parent) : InfoCard(parent, 14) {
    setObjectName(QStringLiteral("routeCard"));
    // A button to the protocol sheet; what it shows is read out as its description.
    a11y::setName(this, QStringLiteral("Протоколы"));
    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    m_country = new CountryBox(this);
    row->addWidget(m_country, 0, Qt::AlignVCenter);
    row->addSpacing(14);

    auto* column = new QVBoxLayout;
    column->setSpacing(0);
    m_line = new ElidedLabel(theme::inter(15.5, 700), QColor::fromRgba(theme::textColor), this);
    m_line->setObjectName(QStringLiteral("routeLine"));
    column->addWidget(m_line);
    column->addSpacing(6);
    m_chipBox = new QWidget(this);
    m_chipBox->setObjectName(QStringLiteral("routeChips"));
    m_chips = new FlowLayout(6, 4, m_chipBox);
    column->addWidget(m_chipBox);
    row->addLayout(column, 1);
    row->addSpacing(8);

    row->addWidget(new IconGlyph(icons::chevronRight, 24, QColor::fromRgba(theme::mutedGrey), this), 0,
                   Qt::AlignVCenter);
    contentLayout()->addLayout(row);
}

void RouteCard::refresh(const VpnState& state) {
    const auto stripe = mainscreen::routeStripe(state);
    setStripe(stripe ? std::optional<QColor>(QColor::fromRgba(*stripe)) : std::nullopt);
    m_country->setCode(mainscreen::countryCode(state));
    m_line->setText(mainscreen::routeLine(state));

    const auto chips = mainscreen::routeChips(state);
    QString key;
    QStringList described{mainscreen::routeLine(state)};
    for (const auto& chip : chips) {
        // Only labels enter the key, for example "Авто|5 протоколов|". routeChips() gives the
        // first chip one colour, the second another, and neither an icon; a chip that changed
        // colour or icon under the same label would need that in the key too.
        key += chip.label + QLatin1Char('|');
        described << chip.label;
    }
    // Set before the early return, as the route line can change while the chips stay the same.
    a11y::setDescription(this, described.join(QStringLiteral(" · ")));
    if (key == m_chipKey)
        return;
    m_chipKey = key;
    m_chips->clear();
    for (const auto& chip : chips)
        m_chips->addWidget(
            new StatusPill(chip.label, QColor::fromRgba(chip.colour), chip.icon, false, m_chipBox));
}

QString RouteCard::routeLine() const {
    return m_line->text();
}

QStringList RouteCard::chips() const {
    QStringList result;
    // Read back from the layout, so the list is what the card holds now.
    for (int i = 0; i < m_chips->count(); ++i)
        if (auto* pill = qobject_cast<StatusPill*>(m_chips->itemAt(i)->widget()))
            result << pill->text();
    return result;
}
