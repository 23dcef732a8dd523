/*
 * Backs the clock with Qt's local time and a non-blocking QCoro timer sleep.
 */
#include "clock.h"

#include <qcoro/qcorotimer.h>

QDateTime Clock::now() const { return QDateTime::currentDateTime(); }

QCoro::Task<> Clock::sleep(std::chrono::milliseconds duration) { co_await QCoro::sleepFor(duration); }

Clock& Clock::system() {
    static Clock clock;
    return clock;
}
