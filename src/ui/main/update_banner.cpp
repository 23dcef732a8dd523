/*
 * Presents an available update and switches between two looks: an offer with a text line and an
 * active button, and an installation with a progress strip and a disabled button showing the
 * percentage. The button only starts the installation through the controller; the look changes
 * when refresh next reads the controller's state. The same widgets serve both looks, so each
 * branch of refresh has to set everything the other one changed.
 */
#include "update_banner.h"

#include "common/detach.h"
#include "engine/controller_services.h"
#include "engine/vpn_controller.h"
#include "ui/components/accessibility.h"
#include "ui/components/misc_widgets.h"
#include "ui/components/progress_strip.h"
#include "ui/components/themed_button.h"
#include "ui/components/update_progress.h"
#include "ui/theme/theme.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

UpdateBanner::UpdateBanner(VpnController& controller, QWidget* parent)
    : InfoCard(parent, 12), m_controller(controller) {
    setObjectName(QStringLiteral("updateBanner"));
    a11y::setRole(this, QAccessible::Grouping);
    a11y::setName(this, QStringLiteral("Обновление"));
    setStripe(QColor::fromRgba(theme::okGreen));
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    auto* column = new QVBoxLayout;
    column->setSpacing(6);
    m_title = new TextLabel(theme::inter(14, 700), QColor::fromRgba(theme::textColor), 0, this);
    m_title->setObjectName(QStringLiteral("updateTitle"));
    column->addWidget(m_title);
    m_line = new TextLabel(theme::inter(12.5), QColor::fromRgba(theme::mutedGrey), 1.35, this);
    m_line->setObjectName(QStringLiteral("updateLine"));
    column->addWidget(m_line);
    m_progress = new ProgressStrip(this);
    m_progress->setObjectName(QStringLiteral("updateProgress"));
    a11y::setName(m_progress, QStringLiteral("Загрузка обновления"));
    m_progress->hide();
    column->addWidget(m_progress);
    row->addLayout(column, 1);
    m_button = new ThemedButton(ThemedButton::Kind::Text, QStringLiteral("ОБНОВИТЬ"), std::nullopt, this);
    m_button->setObjectName(QStringLiteral("updateButton"));
    // The installation runs detached, so the click returns at once. Nothing is disabled here:
    // refresh does that as soon as the state carries a progress value.
    connect(m_button, &QAbstractButton::clicked, this,
            [this] { detach(m_controller.updates().installUpdate()); });
    row->addWidget(m_button, 0, Qt::AlignVCenter);
    contentLayout()->addLayout(row);
}

void UpdateBanner::refresh() {
    const VpnState& state = m_controller.state();
    // Without an offer the previous texts stay as they are; showing or hiding the banner itself is
    // not decided here.
    if (!state.updateInfo)
        return;
    const UpdateInfo& offer = *state.updateInfo;
    m_title->setPlain(offer.forced ? QStringLiteral("Версия устарела — нужно обновление ") + offer.version
                                   : QStringLiteral("Доступна версия ") + offer.version);

    // The mere presence of a progress value means installing, so a download at 0 percent already
    // counts.
    const bool installing = state.updateProgress.has_value();
    if (installing) {
        m_line->setVisible(false);
        m_progress->setVisible(true);
        update_progress::show(m_progress, *state.updateProgress);
        m_button->setEnabled(false);
        m_button->setText(update_progress::percentText(*state.updateProgress));
        return;
    }
    // Undoes the installing look, so that an installation that ended without success leaves a
    // button that can be pressed again.
    m_progress->setVisible(false);
    m_button->setEnabled(true);
    m_button->setText(QStringLiteral("ОБНОВИТЬ"));
    m_line->setVisible(true);
    // A message replaces the usual line and is shown in red. The stored colour starts at -1, which
    // matches neither 0 nor 1, so the first pass applies a colour; later passes do so only on a
    // change.
    const int colour = state.updateMessage ? 1 : 0;
    if (colour != m_lineColour) {
        m_lineColour = colour;
        m_line->setColour(QColor::fromRgba(colour ? theme::errorRed : theme::mutedGrey));
    }
    if (state.updateMessage)
        m_line->setPlain(*state.updateMessage);
    else
        m_line->setPlain(offer.forced
                             ? QStringLiteral("Старые версии больше не работают в сетях с ограничениями")
                             : QStringLiteral("Обновится за минуту, настройки и вход сохранятся"));
}

QString UpdateBanner::title() const {
    return m_title->plainText();
}

QString UpdateBanner::line() const {
    // isVisibleTo asks whether the line would show if the banner did, so the text is returned even
    // while the banner or its window is hidden.
    return m_line->isVisibleTo(this) ? m_line->plainText() : QString();
}
