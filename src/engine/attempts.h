#pragma once

#include "common/cancellation.h"

#include <QtGlobal>
#include <coroutine>
#include <exception>
#include <memory>
#include <qcoro/qcorotask.h>
#include <vector>

// The connect and reconnect runs of the controller, numbered. A disconnect abandons the run in
// progress: every wait of that run ends at once, and the step it awaited runs on by itself with
// its result and failure dropped; the requests and bootstrap runs it started with the run's
// cancellation end at once as well. So a connect pressed right after a disconnect never waits
// behind a download, a readiness poll or a back-off of the run the user gave up on.
class Attempts {
public:
    Attempts() = default;
    Attempts(const Attempts&) = delete;
    Attempts& operator=(const Attempts&) = delete;
    // Waits still open never resume: their owner is gone.
    ~Attempts();

    // A new run; the number it returns stays current until the next begin() or abandon().
    quint64 begin() {
        m_cancel = std::make_shared<Cancellation>();
        return ++m_current;
    }
    bool isCurrent(quint64 attempt) const { return attempt == m_current; }
    // Ends every wait of the current run and calls off what it started with `cancellation()`.
    void abandon();
    // The current run's: requests and bootstrap runs made for it take this along.
    CancelToken cancellation() const { return m_cancel; }

    // Awaits `task` for run `attempt`: true when the task finished (its failure is rethrown),
    // false when the run was abandoned first.
    QCoro::Task<bool> await(QCoro::Task<> task, quint64 attempt);
    // Awaited steps still running, abandoned ones included.
    int running() const { return *m_running; }

    struct Wait;

private:
    std::vector<std::shared_ptr<Wait>> m_waits;
    std::shared_ptr<int> m_running = std::make_shared<int>(0);
    quint64 m_current = 0;
    CancelToken m_cancel = std::make_shared<Cancellation>();
};
