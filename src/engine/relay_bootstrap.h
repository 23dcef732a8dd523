#pragma once

#include "common/build_config.h"
#include "common/cancellation.h"
#include "common/timings.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

class VpnController;

// Local proxy ports of a bootstrap run: "b-reality", "b-grpc", then "b-relay0".."b-relay2".
inline const QList<quint16> kBootstrapPorts = {46809, 46810, 46811, 46812, 46813};

// The main core's document for a bootstrap run on the built-in relay profile, compact.
QByteArray bootstrapDocument(const BuildConfig& config);

// What a bootstrap run needs besides its attempt.
struct BootstrapSetup {
    QString appSupportDir;
    BuildConfig config;
    QString coreExecutable; // full path of the main core
    Timings timings;

    // From the controller; `coreExecutable` empty means core/torvex-core beside the program.
    static BootstrapSetup forController(VpnController& controller, QString coreExecutable = {});
};

// One try through the local HTTP proxy at 127.0.0.1:`port`; none when it brought nothing.
// The five tries of a run run at once and the slower ones finish after the run has returned,
// so an attempt must own (or share) everything it writes to.
template <typename T> using BootstrapAttempt = std::function<QCoro::Task<std::optional<T>>(quint16 port)>;

namespace relay_detail {

// Wakes the coroutines that wait on it, each once, from the event loop. (QCoro's signal awaiter
// can resume a finished waiter when the signal fires twice before its queued call arrives.)
class Wakeup {
public:
    struct Awaiter {
        Wakeup& wakeup;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> waiting) { wakeup.m_waiting.push_back(waiting); }
        void await_resume() const noexcept {}
    };
    Awaiter wait() { return Awaiter{*this}; }
    void wake();

private:
    std::vector<std::coroutine_handle<>> m_waiting;
};

// A type-erased try: true when it produced the result (and stored it).
using ErasedAttempt = std::function<QCoro::Task<bool>(quint16 port)>;

// The run itself: one at a time, start the core, wait for it to listen, race the tries, stop it.
// True when a try produced the result.
QCoro::Task<bool> runBootstrapErased(ErasedAttempt attempt, QStringList& sink, BootstrapSetup setup,
                                     CancelToken cancel);

template <typename T>
QCoro::Task<bool> attemptInto(BootstrapAttempt<T> attempt, std::shared_ptr<std::optional<T>> slot,
                              quint16 port) {
    std::optional<T> result = co_await attempt(port);
    if (!result)
        co_return false;
    if (!*slot) // the first answer wins; later ones are ignored
        *slot = std::move(*result);
    co_return true;
}

} // namespace relay_detail

// Waits until no bootstrap run is under way and keeps new ones from starting while the returned
// handle lives. The main core's start kills leftovers of the core's file name under it, so that
// kill never ends a bootstrap core a backend request is using.
QCoro::Task<std::shared_ptr<void>> pauseBootstrapRuns();

// Starts the main core on the bootstrap document and runs `attempt` on its five proxy ports at
// once; the first result wins and the core is stopped at once. Failures become lines in `sink`
// and give none; nothing is thrown. `cancel` calls the run off: it leaves the queue, or stops its
// core without waiting for the tries (which the caller calls off with the same token), and gives
// none.
template <typename T>
QCoro::Task<std::optional<T>> runBootstrap(BootstrapAttempt<T> attempt, QStringList& sink,
                                           BootstrapSetup setup, CancelToken cancel = {}) {
    auto slot = std::make_shared<std::optional<T>>();
    relay_detail::ErasedAttempt erased = [attempt, slot](quint16 port) {
        return relay_detail::attemptInto<T>(attempt, slot, port);
    };
    co_await relay_detail::runBootstrapErased(std::move(erased), sink, std::move(setup), std::move(cancel));
    co_return std::optional<T>(*slot);
}

// For the program's exit: stops every bootstrap core still running (asked to end, killed after
// `grace`) and lets no new run start its core; such a run gives none at once.
QCoro::Task<> stopBootstrapRuns(std::chrono::milliseconds grace);

// Looks up the country where traffic leaves the tunnel and stores it on the controller, unless
// the run it was started for ended meanwhile (`stillCurrent`).
QCoro::Task<> checkExitCountry(VpnController& controller, std::function<bool()> stillCurrent = {});
