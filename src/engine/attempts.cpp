#include "attempts.h"

#include <QTimer>
#include <algorithm>

struct Attempts::Wait {
    std::coroutine_handle<> waiting;
    bool finished = false;
    bool resumed = false; // a resume is on its way, or must never come
    std::exception_ptr failure;

    // Resumes the waiter once, from the event loop: the task's end and an abandon may both ask.
    void resume() {
        if (!waiting || resumed)
            return;
        resumed = true;
        const std::coroutine_handle<> handle = waiting;
        QTimer::singleShot(0, [handle] { handle.resume(); });
    }

    struct Awaiter {
        Wait& wait;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { wait.waiting = handle; }
        void await_resume() const noexcept {}
    };
};

namespace {

QCoro::Task<> runInto(QCoro::Task<> task, std::shared_ptr<Attempts::Wait> wait,
                      std::shared_ptr<int> running) {
    ++*running;
    try {
        co_await std::move(task);
    } catch (...) {
        wait->failure = std::current_exception();
    }
    --*running;
    wait->finished = true;
    wait->resume();
}

} // namespace

Attempts::~Attempts() {
    for (const std::shared_ptr<Wait>& wait : m_waits)
        wait->resumed = true;
}

void Attempts::abandon() {
    ++m_current;
    // A fresh one for whatever starts next; the abandoned run keeps the cancelled one.
    std::exchange(m_cancel, std::make_shared<Cancellation>())->cancel();
    for (const std::shared_ptr<Wait>& wait : m_waits)
        wait->resume();
}

QCoro::Task<bool> Attempts::await(QCoro::Task<> task, quint64 attempt) {
    auto wait = std::make_shared<Wait>();
    runInto(std::move(task), wait, m_running);
    if (!wait->finished && isCurrent(attempt)) {
        m_waits.push_back(wait);
        co_await Wait::Awaiter{*wait};
        m_waits.erase(std::remove(m_waits.begin(), m_waits.end(), wait), m_waits.end());
    }
    if (!wait->finished)
        co_return false;
    if (wait->failure)
        std::rethrow_exception(wait->failure);
    co_return true;
}
