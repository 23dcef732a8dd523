#pragma once

#include <chrono>
#include <functional>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

// Waits until `condition` holds, looking again every `step`. Used instead of awaiting a signal
// that may fire several times in a row: QCoro's signal awaiter resumes once per queued emission,
// and a second resume of a finished coroutine crashes.
inline QCoro::Task<> waitUntil(std::function<bool()> condition,
                               std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
    while (!condition())
        co_await QCoro::sleepFor(step);
}
