#include "exit_signals.h"

#include <QSocketNotifier>

#ifdef Q_OS_WIN
#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

ExitSignals* g_instance = nullptr;

} // namespace

#ifndef Q_OS_WIN

namespace {

int g_pipe[2] = {-1, -1};
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Only async-signal-safe calls here: the byte wakes the notifier on the event loop.
void onSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(g_pipe[0], &byte, 1);
    errno = saved;
}

} // namespace

ExitSignals::ExitSignals(QObject* parent) : QObject(parent) {
    Q_ASSERT(!g_instance);
    g_instance = this;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_pipe) != 0)
        return;
    // A full buffer drops the byte instead of blocking the handler; one byte is enough.
    ::fcntl(g_pipe[0], F_SETFL, ::fcntl(g_pipe[0], F_GETFL) | O_NONBLOCK);
    ::fcntl(g_pipe[1], F_SETFL, ::fcntl(g_pipe[1], F_GETFL) | O_NONBLOCK);
    m_notifier = new QSocketNotifier(g_pipe[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        char buffer[64];
        while (::read(g_pipe[1], buffer, sizeof buffer) > 0) {
        }
        emit exitRequested();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : kSignals)
        ::sigaction(number, &action, nullptr);
}

ExitSignals::~ExitSignals() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int number : kSignals)
        ::sigaction(number, &action, nullptr);
    delete m_notifier;
    for (int& fd : g_pipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    g_instance = nullptr;
}

void ExitSignals::exitDone() {}

#else

namespace {

HANDLE g_done = nullptr;

void requestOnEventLoop() {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [] {
            if (g_instance)
                emit g_instance->exitRequested();
        },
        Qt::QueuedConnection);
}

// Runs on a thread of its own. For close, log-off and shutdown the system ends the process as
// soon as this returns, so it waits (within the system's own limit) for the exit sequence.
BOOL WINAPI onConsoleEvent(DWORD type) {
    requestOnEventLoop();
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
        WaitForSingleObject(g_done, 4500);
    return TRUE;
}

// The end of the session arrives as window messages on the event loop's thread; once
// WM_ENDSESSION returns the process may be ended at any moment, so the exit sequence runs first.
class EndSessionFilter : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override {
        if (eventType != "windows_generic_MSG")
            return false;
        const MSG* msg = static_cast<const MSG*>(message);
        if (msg->message == WM_QUERYENDSESSION) {
            *result = TRUE;
            return true;
        }
        if (msg->message == WM_ENDSESSION && msg->wParam && g_instance) {
            emit g_instance->exitRequested();
            QEventLoop loop;
            QTimer::singleShot(4500, &loop, &QEventLoop::quit);
            QTimer poll;
            QObject::connect(&poll, &QTimer::timeout, &loop, [&loop] {
                if (WaitForSingleObject(g_done, 0) == WAIT_OBJECT_0)
                    loop.quit();
            });
            poll.start(50);
            loop.exec();
            *result = 0;
            return true;
        }
        return false;
    }
};

EndSessionFilter g_filter;

} // namespace

ExitSignals::ExitSignals(QObject* parent) : QObject(parent) {
    Q_ASSERT(!g_instance);
    g_instance = this;
    g_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    QCoreApplication::instance()->installNativeEventFilter(&g_filter);
}

ExitSignals::~ExitSignals() {
    QCoreApplication::instance()->removeNativeEventFilter(&g_filter);
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    g_instance = nullptr;
}

void ExitSignals::exitDone() {
    if (g_done)
        SetEvent(g_done);
}

#endif
