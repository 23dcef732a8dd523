/*
 * Shows the update state held by the controller and starts the check or the install from a single
 * button. The constructor builds the column once; after that each controller notification runs
 * refresh(), which rewrites texts and visibility from the current state and keeps nothing of its
 * own. Clicks go the other way, to the controller's update service, and their results come back
 * through the same state.
 */
#include "update_block.h"

#include "common/detach.h"
#include "engine/controller_services.h"
#include "engine/vpn_controller.h"
#include "ui/components/misc_widgets.h"
#include "ui/components/progress_strip.h"
#include "ui/components/themed_button.h"
#include "ui/components/update_progress.h"
#include "ui/theme/theme.h"

#include <QVBoxLayout>

namespace {

// Created hidden, so a line takes no room in the column until refresh() has something to put in
// it.
TextLabel* greyLine(const char* name, QWidget* parent) {
    auto* label = new TextLabel(theme::inter(12), QColor::fromRgba(theme::mutedGrey), 1.4, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setAlignment(Qt::AlignHCenter);
    label->hide();
    return label;
}

} // namespace

UpdateBlock::UpdateBlock(VpnController& controller, QWidget* parent)
    : QWidget(parent), m_controller(controller) {
    setObjectName(QStringLiteral("updateBlock"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    m_button = new ThemedButton(ThemedButton::Kind::Text, QStringLiteral("ПРОВЕРИТЬ ОБНОВЛЕНИЯ"),
                                std::nullopt, this);
    m_button->setObjectName(QStringLiteral("updateCheckButton"));
    // The choice is made at the click, from the state of that moment: a known offer is installed,
    // otherwise a check is run.
    connect(m_button, &QAbstractButton::clicked, this, [this] {
        if (m_controller.state().updateInfo)
            detach(m_controller.updates().installUpdate());
        else
            detach(m_controller.updates().runUpdateCheck(true));
    });
    column->addWidget(m_button, 0, Qt::AlignHCenter);
    m_progress = new ProgressStrip(this);
    m_progress->setObjectName(QStringLiteral("updateBlockProgress"));
    m_progress->hide();
    column->addWidget(m_progress);
    m_downloading = greyLine("updateDownloading", this);
    m_downloading->setPlain(QStringLiteral("Скачиваем обновление. Приложение перезапустится само."));
    column->addWidget(m_downloading);
    m_available = greyLine("updateAvailable", this);
    column->addWidget(m_available);
    m_message = greyLine("updateMessage", this);
    column->addWidget(m_message);

    // Comes after every child exists, because refresh() uses them all. The direct call fills the
    // block from the present state without waiting for a notification.
    m_listener = m_controller.addListener([this] { refresh(); });
    refresh();
}

UpdateBlock::~UpdateBlock() {
    // The listener captures this object, so it must not outlive it.
    m_controller.removeListener(m_listener);
}

void UpdateBlock::refresh() {
    const VpnState& state = m_controller.state();
    const bool installing = state.updateProgress.has_value();
    if (installing) {
        m_button->setText(QStringLiteral("ЗАГРУЗКА ") + update_progress::percentText(*state.updateProgress));
        m_button->setEnabled(false);
        update_progress::show(m_progress, *state.updateProgress);
    } else {
        m_button->setText(state.updateInfo ? QStringLiteral("ОБНОВИТЬ ДО ") + state.updateInfo->version
                                           : QStringLiteral("ПРОВЕРИТЬ ОБНОВЛЕНИЯ"));
        m_button->setEnabled(true);
    }
    m_progress->setVisible(installing);
    m_downloading->setVisible(installing);

    // A running download hides the offer even while updateInfo is still set.
    const bool offerShown = state.updateInfo && !installing;
    if (offerShown)
        m_available->setPlain(QStringLiteral("Доступна версия ") + state.updateInfo->version);
    m_available->setVisible(offerShown);

    if (state.updateMessage)
        m_message->setPlain(*state.updateMessage);
    // Without a message the label keeps its old text but is hidden, and lines() leaves it out.
    m_message->setVisible(state.updateMessage.has_value());
}

QStringList UpdateBlock::lines() const {
    QStringList shown;
    // Asks about visibility relative to this block, so the answer holds even while the page itself
    // is not on screen.
    for (const TextLabel* label : {m_downloading, m_available, m_message})
        if (label->isVisibleTo(this))
            shown << label->plainText();
    return shown;
}
