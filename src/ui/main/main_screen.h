#pragma once

#include <QMetaObject>
#include <QWidget>

class AppBackground;
class ConnectButton;
class HeaderBar;
class NoticeBanner;
class QScrollArea;
class QTimer;
class QVBoxLayout;
class RouteCard;
class StatsPanel;
class StatusBlock;
class UpdateBanner;
class VpnController;
class WindowStateWatch;

// The home page: status, the connect button, live figures and the route. It rebuilds from the
// controller on every notification and once a second while a connection time is shown; while off
// screen (the window in the tray or minimised, another page on top) it waits and catches up.
class MainScreen : public QWidget {
    Q_OBJECT
public:
    explicit MainScreen(VpnController& controller, QWidget* parent = nullptr);
    ~MainScreen() override;

    void refresh();
    // What pressing the connect button does now.
    void press();
    void openSettings();
    void openProtocols();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void relayout();
    void syncTicker();

    VpnController& m_controller;
    QMetaObject::Connection m_listener;
    AppBackground* m_background;
    QScrollArea* m_scroll;
    QWidget* m_column;
    QVBoxLayout* m_columnLayout;
    StatusBlock* m_status;
    QWidget* m_noticeHolder;
    NoticeBanner* m_notice;
    ConnectButton* m_button;
    QWidget* m_bottom;
    StatsPanel* m_stats;
    RouteCard* m_route;
    QTimer* m_ticker;
    WindowStateWatch* m_windowState;
    bool m_noticeShown = false;
    QWidget* m_updateHolder;
    UpdateBanner* m_update;
    bool m_updateShown = false;
    bool m_shownOnce = false;
    bool m_stale = false;
};
