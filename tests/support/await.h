#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <stdexcept>

namespace test {

// Runs the event loop until `condition` holds or `limit` passes; returns whether it held.
inline bool runUntil(const std::function<bool()>& condition,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition()) {
        if (elapsed.elapsed() > limit.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

// Lets queued work run for a while (for checking that something does NOT happen).
inline void runFor(std::chrono::milliseconds duration) {
    runUntil([] { return false; }, duration);
}

// Awaits a task from a test: runs the event loop until it ends, rethrows its failure, and fails
// with a time-out instead of hanging.
template <typename T>
T await(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    auto runner = [&]() -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                value = true;
            } else {
                value = co_await std::move(task);
            }
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    };
    auto running = runner();
    if (!runUntil([&] { return done; }, limit))
        throw std::runtime_error("the awaited task did not finish in time");
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*value);
}

// Runs `task` in the background; the flag says when it has ended.
inline std::shared_ptr<bool> started(QCoro::Task<> task) {
    auto ended = std::make_shared<bool>(false);
    [](QCoro::Task<> running, std::shared_ptr<bool> ended) -> QCoro::Task<> {
        co_await std::move(running);
        *ended = true;
    }(std::move(task), ended);
    return ended;
}

} // namespace test
