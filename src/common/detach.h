#pragma once

#include <qcoro/qcorotask.h>

// Lets a started task run to its end without anybody waiting for it. A failure that escapes it
// is dropped here: background jobs report their own failures through the controller's fields.
inline void detach(QCoro::Task<> task) {
    [](QCoro::Task<> running) -> QCoro::Task<> {
        try {
            co_await std::move(running);
        } catch (...) {
        }
    }(std::move(task));
}
