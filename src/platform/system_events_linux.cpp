/*
 * Turns the login manager's D-Bus sleep signal into a wake-up event and adds the network changes,
 * both connected in start() on an object that is idle until then.
 */
#include "system_events.h"

#include <QtGlobal>

#ifndef Q_OS_WIN

#include <QDBusConnection>

namespace {

// logind announces sleep with PrepareForSleep(true) and the wake-up with PrepareForSleep(false)
// on the system bus.
class LinuxSystemEvents : public SystemEvents {
    Q_OBJECT
public:
    void start() override {
        if (m_started)
            return;
        // A second round of connections would report each wake-up twice.
        m_started = true;
        QDBusConnection bus = QDBusConnection::systemBus();
        if (bus.isConnected())
            bus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
                        this, SLOT(onPrepareForSleep(bool)));
        // Runs also without a system bus, so network changes are still reported there.
        watchDefaultNetwork(*this);
    }

private slots:
    void onPrepareForSleep(bool goingToSleep) {
        if (!goingToSleep)
            emit resumedFromSleep();
    }

private:
    bool m_started = false;
};

} // namespace

std::unique_ptr<SystemEvents> createSystemEvents() {
    return std::make_unique<LinuxSystemEvents>();
}

#include "system_events_linux.moc"

#endif
