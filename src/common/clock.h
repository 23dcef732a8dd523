#pragma once

#include <QDateTime>
#include <chrono>
#include <qcoro/qcorotask.h>

// Wall-clock time and waiting, behind one seam so tests can move time.
class Clock {
public:
    virtual ~Clock() = default;
    virtual QDateTime now() const;
    virtual QCoro::Task<> sleep(std::chrono::milliseconds duration);

    static Clock& system();
};
