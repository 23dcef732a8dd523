/*
 * Shows the controller's notice, with a red stripe for an error and a green one otherwise, and
 * lets the user dismiss it. The text lives in the controller's state: refresh() copies it into the
 * label, and closing clears it there and notifies the listeners. MainScreen, one of them, then
 * hides the holder around the banner, so the banner does not hide itself.
 */
#include "notice_banner.h"

#include "engine/vpn_controller.h"
#include "ui/components/accessibility.h"
#include "ui/components/icon_button.h"
#include "ui/components/misc_widgets.h"
#include "ui/theme/icons.h"
#include "ui/theme/theme.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

NoticeBanner::NoticeBanner(VpnController& controller, QWidget* parent)
    : InfoCard(parent, 12), m_controller(controller) {
    setObjectName(QStringLiteral("noticeBanner"));
    a11y::setRole(this, QAccessible::AlertMessage);
    a11y::setName(this, QStringLiteral("Уведомление"));
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    m_text = new TextLabel(theme::inter(13), QColor::fromRgba(theme::textColor), 0, this);
    m_text->setObjectName(QStringLiteral("noticeText"));
    m_text->setSelectable(true);
    row->addWidget(m_text, 1);
    auto* close = new IconButton(icons::close, 18, QColor::fromRgba(theme::mutedGrey), this);
    close->setObjectName(QStringLiteral("closeNoticeButton"));
    close->setBoxSize({30, 30});
    close->setAccessibleName(QStringLiteral("Закрыть уведомление"));
    connect(close, &QAbstractButton::clicked, this, [this] {
        m_controller.mutableState().noticeText.reset();
        // The notice is cleared before this call so that listeners read the new state.
        m_controller.notify();
    });
    row->addWidget(close, 0, Qt::AlignTop);
    contentLayout()->addLayout(row);
}

void NoticeBanner::refresh() {
    const VpnState& state = m_controller.state();
    const bool error = state.noticeIsError;
    setStripe(QColor::fromRgba(error ? theme::errorRed : theme::okGreen));
    m_text->setColour(QColor::fromRgba(error ? theme::errorRed : theme::textColor));
    const QString text = state.noticeText.value_or(QString());
    // The colours are set before this return because a notice can turn into an error with its text
    // unchanged; unchanged text is not announced again.
    if (text == m_text->plainText())
        return;
    m_text->setPlain(text);
    if (isVisible())
        a11y::alert(this);
}

QString NoticeBanner::text() const {
    return m_text->plainText();
}
