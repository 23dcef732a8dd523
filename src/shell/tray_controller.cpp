/*
 * Mirrors the controller's status into a tray tooltip and menu, and turns menu choices into calls
 * on the window, the controller or the exit sequence. A controller notification leads to
 * refresh(), which rebuilds only when the connected flag flips; a menu action carries its key to
 * choose(). Both work without an icon, so init() may leave it null.
 */
#include "tray_controller.h"

#include "common/detach.h"
#include "engine/vpn_controller.h"
#include "main_window.h"

#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

namespace {

// Painted at build time and built into the program's resources.
QIcon trayIcon() {
#ifdef Q_OS_WIN
    return QIcon(QStringLiteral(":/tray.ico"));
#else
    return QIcon(QStringLiteral(":/tray.png"));
#endif
}

} // namespace

TrayController::TrayController(VpnController& controller, MainWindow& window,
                               std::function<QCoro::Task<>()> exitSequence)
    : m_controller(controller), m_window(window), m_exitSequence(std::move(exitSequence)) {}

// The listener captures `this`, so it must be gone before the object is. The connection tests
// false if init() never ran.
TrayController::~TrayController() {
    if (m_listener)
        m_controller.removeListener(m_listener);
}

void TrayController::init(bool autostartLaunch) {
    m_window.applyWindowSettings();
    if (!autostartLaunch)
        m_window.showAndFocus();

    // Without a notification area (some desktops, the offscreen platform) the program still runs;
    // the menu model is kept all the same.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        m_icon = new QSystemTrayIcon(trayIcon(), this);
        connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger)
                iconClicked();
            // The context menu pops up by itself on a right click.
        });
        m_icon->show();
    }
    // The first refresh comes after the icon exists: it fills in tooltip and menu, and a later
    // call with the same flag would return early.
    m_listener = m_controller.addListener([this] { refresh(); });
    refresh();
}

void TrayController::refresh() {
    // Every status other than Disconnected counts as connected, so a change between two such
    // statuses rebuilds nothing.
    const bool connected = m_controller.state().status != VpnStatus::Disconnected;
    // The optional starts empty and equals neither true nor false, so the first call always
    // builds.
    if (m_shownConnected == connected)
        return;
    m_shownConnected = connected;

    m_toolTip = QStringLiteral("TORVEX — ") +
                (connected ? QStringLiteral("подключено") : QStringLiteral("отключено"));
    m_items = {
        {QStringLiteral("show"), QStringLiteral("Открыть")},
        {QStringLiteral("toggle"), connected ? QStringLiteral("Отключить") : QStringLiteral("Подключить")},
        {QString(), QString()},
        {QStringLiteral("exit"), QStringLiteral("Выход")}};
    ++m_menuBuilds;

    auto menu = std::make_unique<QMenu>();
    for (const MenuItem& item : std::as_const(m_items)) {
        if (item.key.isEmpty()) {
            menu->addSeparator();
            continue;
        }
        QAction* action = menu->addAction(item.label);
        action->setData(item.key);
        connect(action, &QAction::triggered, this, [this, key = item.key] { choose(key); });
    }
    if (m_icon) {
        m_icon->setToolTip(m_toolTip);
        // The icon does not own its menu. It is given the new one before the assignment to m_menu
        // below destroys the old one.
        m_icon->setContextMenu(menu.get());
    }
    m_menu = std::move(menu);
}

void TrayController::choose(const QString& key) {
    // Separators have empty keys, hence the test for an empty key. Before the first refresh the
    // list is empty and every key is ignored.
    const bool known = std::any_of(m_items.cbegin(), m_items.cend(), [&key](const MenuItem& item) {
        return !key.isEmpty() && item.key == key;
    });
    if (!known)
        return;
    if (key == QLatin1String("show")) {
        m_window.showAndFocus();
    } else if (key == QLatin1String("toggle")) {
        detach(m_controller.toggle());
    } else if (key == QLatin1String("exit") && !m_exiting) {
        // Never reset, so a second "exit" cannot start the sequence again while the first is still
        // running.
        m_exiting = true;
        if (m_exitSequence)
            detach(m_exitSequence());
    }
}

void TrayController::iconClicked() {
    m_window.showAndFocus();
}

void TrayController::removeIcon() {
    if (m_icon) {
        m_icon->hide();
        // Deferred deletion lets a signal handler of the icon finish first; the null pointer makes
        // later refresh() and iconVisible() calls skip it at once.
        m_icon->deleteLater();
        m_icon = nullptr;
    }
}

bool TrayController::iconVisible() const {
    return m_icon && m_icon->isVisible();
}
