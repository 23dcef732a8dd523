#pragma once

#include "common/clock.h"

#include <QList>
#include <functional>
#include <qcoro/qcorotimer.h>

namespace test {

// A clock whose time only moves when the test says so; waits are recorded and end at once.
class ManualClock : public Clock {
public:
    QDateTime current = QDateTime::fromMSecsSinceEpoch(1'765'000'000'000);
    QList<std::chrono::milliseconds> sleeps;
    std::function<void()> onSleep; // runs as a wait begins
    bool realWaits = false;        // waits take their real time (the recorded time moves too)

    QDateTime now() const override { return current; }
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override {
        sleeps << duration;
        if (onSleep)
            onSleep();
        current = current.addMSecs(duration.count());
        co_await QCoro::sleepFor(realWaits ? duration : std::chrono::milliseconds(1));
    }
};

} // namespace test
