#include "child_lifetime.h"

#include <QProcess>
#include <QtGlobal>

#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>
#endif

void endWithThisProgram(QProcess& process) {
#ifdef Q_OS_LINUX
    const pid_t parent = ::getpid();
    // Runs in the child between fork and exec: only async-signal-safe calls.
    process.setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The program may have died before the request was made.
        if (::getppid() != parent)
            ::_exit(1);
    });
#else
    (void)process;
#endif
}
