#pragma once

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class MainWindow;
class QMenu;
class QSystemTrayIcon;
class VpnController;

// The notification-area icon with its tooltip and menu, kept in step with the controller, and
// the window's set-up at start. The tray's "Выход" is the only way to end the program.
class TrayController : public QObject {
    Q_OBJECT
public:
    struct MenuItem {
        QString key; // empty for a separator
        QString label;
        bool operator==(const MenuItem&) const = default;
    };

    // `exitSequence` disconnects while keeping the intent to be connected, removes the icon and
    // ends the process.
    TrayController(VpnController& controller, MainWindow& window,
                   std::function<QCoro::Task<>()> exitSequence);
    ~TrayController() override;

    // Sets the window up (shown unless started at logon), creates the icon and starts following
    // the controller.
    void init(bool autostartLaunch);
    // Rebuilds tooltip and menu when the connected flag changed.
    void refresh();

    // Acts on a menu item by key; unknown keys are ignored.
    void choose(const QString& key);
    // Left click on the icon.
    void iconClicked();
    void removeIcon();

    std::optional<bool> shownConnected() const { return m_shownConnected; }
    QString toolTip() const { return m_toolTip; }
    QList<MenuItem> menuItems() const { return m_items; }
    // How often the menu has been built; it changes only with the connected flag.
    int menuBuilds() const { return m_menuBuilds; }
    bool iconVisible() const;

private:
    VpnController& m_controller;
    MainWindow& m_window;
    std::function<QCoro::Task<>()> m_exitSequence;
    QMetaObject::Connection m_listener;
    std::optional<bool> m_shownConnected;
    QString m_toolTip;
    QList<MenuItem> m_items;
    int m_menuBuilds = 0;
    std::unique_ptr<QMenu> m_menu;
    QSystemTrayIcon* m_icon = nullptr;
    bool m_exiting = false;
};
