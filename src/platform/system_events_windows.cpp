#include "system_events.h"

#include <QtGlobal>

#ifdef Q_OS_WIN

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QWindow>
#include <windows.h>

namespace {

// The system sends WM_POWERBROADCAST with PBT_APMRESUMEAUTOMATIC to every top-level window on each
// wake-up; Qt hands the messages of its windows to the native event filters.
class WindowsSystemEvents : public SystemEvents, public QAbstractNativeEventFilter {
public:
    ~WindowsSystemEvents() override {
        if (m_started && QCoreApplication::instance())
            QCoreApplication::instance()->removeNativeEventFilter(this);
    }

    void start() override {
        if (m_started)
            return;
        m_started = true;
        QCoreApplication::instance()->installNativeEventFilter(this);
        // A hidden top-level window of its own, so a broadcast arrives also while the program's
        // window has never been shown (started at logon into the tray).
        m_window = std::make_unique<QWindow>();
        m_window->winId();
        watchDefaultNetwork(*this);
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override {
        Q_UNUSED(result);
        if (eventType != QByteArrayLiteral("windows_generic_MSG"))
            return false;
        const MSG* msg = static_cast<const MSG*>(message);
        if (msg->message != WM_POWERBROADCAST || msg->wParam != PBT_APMRESUMEAUTOMATIC)
            return false;
        // Every top-level window gets its own copy: one wake-up is one event.
        if (m_lastResume.isValid() && m_lastResume.elapsed() < 2000)
            return false;
        m_lastResume.start();
        QMetaObject::invokeMethod(
            this, [this] { emit resumedFromSleep(); }, Qt::QueuedConnection);
        return false;
    }

private:
    bool m_started = false;
    std::unique_ptr<QWindow> m_window;
    QElapsedTimer m_lastResume;
};

} // namespace

std::unique_ptr<SystemEvents> createSystemEvents() {
    return std::make_unique<WindowsSystemEvents>();
}

#endif
