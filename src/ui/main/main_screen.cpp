#include "main_screen.h"

#include "common/clock.h"
#include "common/detach.h"
#include "engine/vpn_controller.h"
#include "header_bar.h"
#include "main_screen_model.h"
#include "notice_banner.h"
#include "route_card.h"
#include "settings/settings_store.h"
#include "stats_panel.h"
#include "status_block.h"
#include "ui/components/app_background.h"
#include "ui/components/bottom_sheet.h"
#include "ui/components/navigator.h"
#include "ui/components/overlay_scroll_bar.h"
#include "ui/components/title_bar.h"
#include "ui/components/window_state_watch.h"
#include "ui/connect/connect_button.h"
#include "ui/protocol/protocol_sheet.h"
#include "ui/settings/settings_screen.h"
#include "update_banner.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

MainScreen::MainScreen(VpnController& controller, QWidget* parent)
    : QWidget(parent), m_controller(controller), m_background(new AppBackground(this)),
      m_ticker(new QTimer(this)), m_windowState(new WindowStateWatch(this, [this] {
          if (m_stale && m_windowState->onScreen())
              refresh();
          syncTicker();
      })) {
    setObjectName(QStringLiteral("mainScreen"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_background);

    auto* page = new QVBoxLayout(m_background);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    page->addWidget(new TitleBar(m_background));
    auto* header = new HeaderBar(m_background);
    connect(header, &HeaderBar::settingsRequested, this, &MainScreen::openSettings);
    page->addWidget(header);

    m_scroll = new QScrollArea(m_background);
    m_scroll->setObjectName(QStringLiteral("mainContent"));
    m_scroll->setFocusPolicy(Qt::NoFocus); // Tab goes to the controls; the area scrolls to them
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    new OverlayScrollBar(m_scroll); // the column keeps its full width and stays centred
    m_scroll->viewport()->setAutoFillBackground(false);
    m_scroll->viewport()->installEventFilter(this);
    page->addWidget(m_scroll, 1);

    m_column = new QWidget;
    m_column->setAutoFillBackground(false);
    m_columnLayout = new QVBoxLayout(m_column);
    m_columnLayout->setContentsMargins(20, 0, 20, 16);
    m_columnLayout->setSpacing(0);

    m_status = new StatusBlock(m_column);

    m_noticeHolder = new QWidget(m_column);
    auto* noticeLayout = new QVBoxLayout(m_noticeHolder);
    noticeLayout->setContentsMargins(0, 12, 0, 0);
    m_notice = new NoticeBanner(controller, m_noticeHolder);
    noticeLayout->addWidget(m_notice);

    m_updateHolder = new QWidget(m_column);
    auto* updateLayout = new QVBoxLayout(m_updateHolder);
    updateLayout->setContentsMargins(0, 12, 0, 0);
    m_update = new UpdateBanner(controller, m_updateHolder);
    updateLayout->addWidget(m_update);

    m_button = new ConnectButton(
        controller.state().status, [this] { press(); }, 130, m_column);

    m_bottom = new QWidget(m_column);
    auto* bottomLayout = new QVBoxLayout(m_bottom);
    bottomLayout->setContentsMargins(0, 0, 0, 0);
    bottomLayout->setSpacing(12);
    m_stats = new StatsPanel(m_bottom);
    bottomLayout->addWidget(m_stats);
    m_route = new RouteCard(m_bottom);
    m_route->setTapAction([this] { openProtocols(); });
    bottomLayout->addWidget(m_route);

    m_scroll->setWidget(m_column);
    m_column->setAutoFillBackground(false); // setWidget turns it on; the page background shows through

    m_listener = m_controller.addListener([this] { refresh(); });
    m_ticker->setObjectName(QStringLiteral("uptimeTicker"));
    m_ticker->setInterval(1000);
    connect(m_ticker, &QTimer::timeout, this, [this] { refresh(); });
    relayout();
    refresh();
}

MainScreen::~MainScreen() {
    m_controller.removeListener(m_listener);
}

void MainScreen::relayout() {
    while (QLayoutItem* item = m_columnLayout->takeAt(0))
        delete item;
    // Free space goes between the children.
    QList<QWidget*> children{m_status};
    if (m_noticeShown)
        children << m_noticeHolder;
    if (m_updateShown)
        children << m_updateHolder;
    children << m_button << m_bottom;
    for (int i = 0; i < children.size(); ++i) {
        if (i > 0)
            m_columnLayout->addStretch(1);
        m_columnLayout->addWidget(children[i], 0,
                                  children[i] == m_button ? Qt::AlignHCenter : Qt::Alignment());
    }
    m_noticeHolder->setVisible(m_noticeShown);
    m_updateHolder->setVisible(m_updateShown);
}

void MainScreen::refresh() {
    const VpnState& state = m_controller.state();
    const bool canConnect = m_controller.canConnect();
    m_background->setConnected(state.status == VpnStatus::Connected);
    const double available = m_scroll->viewport()->height();
    m_button->setInputs(
        state.status, [this] { press(); }, mainscreen::buttonSize(available));
    // A connected program spends hours in the tray or minimised: the texts wait until the page
    // is on screen again. The backdrop and the button above follow at once, so showing the page
    // starts no transition that happened while it was away.
    if (m_shownOnce && !m_windowState->onScreen()) {
        m_stale = true;
        syncTicker();
        return;
    }
    m_stale = false;
    m_status->refresh(state, canConnect);

    const bool notice = state.noticeText.has_value();
    if (notice != m_noticeShown) {
        m_noticeShown = notice;
        relayout();
    }
    if (notice)
        m_notice->refresh();
    const bool offer = state.updateInfo.has_value();
    if (offer != m_updateShown) {
        m_updateShown = offer;
        relayout();
    }
    if (offer)
        m_update->refresh();
    m_stats->refresh(state, m_controller.clock().now());
    m_route->refresh(state);
    syncTicker();
}

void MainScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The window opens with the focus on the one button that matters.
    if (!m_shownOnce && !QApplication::focusWidget())
        m_button->setFocus(Qt::ActiveWindowFocusReason);
    m_shownOnce = true;
    if (m_stale)
        refresh();
    syncTicker();
}

void MainScreen::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    syncTicker();
}

// The connection time moves once a second, but only on a page that is on screen: in the tray or
// minimised the page catches up when it comes back.
void MainScreen::syncTicker() {
    const bool timed = m_controller.state().connectedSince.has_value();
    if (timed && m_windowState->onScreen()) {
        if (!m_ticker->isActive())
            m_ticker->start();
        return;
    }
    m_ticker->stop();
    if (timed)
        m_stale = true; // the time shown is behind when the page comes back
}

void MainScreen::press() {
    // An accepted invite is account access too: such a device syncs instead of asking to sign in.
    const bool access = m_controller.hasAccountAccess();
    const bool expired = m_controller.settings().get(keys::ssStatus) == QStringLiteral("login_required");
    switch (
        mainscreen::pressAction(m_controller.state().status, m_controller.canConnect(), access, expired)) {
    case mainscreen::PressAction::OpenSettings:
        openSettings();
        break;
    case mainscreen::PressAction::SyncAccount:
        detach(m_controller.syncAccount());
        break;
    case mainscreen::PressAction::Toggle:
        detach(m_controller.toggle());
        break;
    }
}

void MainScreen::openSettings() {
    if (Navigator* navigator = Navigator::of(this))
        navigator->push(new SettingsScreen(m_controller));
}

void MainScreen::openProtocols() {
    BottomSheet::open(this, new ProtocolSheet(m_controller));
}

bool MainScreen::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_scroll->viewport() && event->type() == QEvent::Resize) {
        // The column is at least as tall as the visible area; the button scales with it.
        const int available = m_scroll->viewport()->height();
        m_column->setMinimumHeight(available);
        const VpnState& state = m_controller.state();
        m_button->setInputs(
            state.status, [this] { press(); }, mainscreen::buttonSize(available));
    }
    return QWidget::eventFilter(watched, event);
}
