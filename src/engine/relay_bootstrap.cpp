/*
 * Runs a short-lived core with several local proxy ports and tries the caller's attempt through
 * all of them at once until one succeeds. runBootstrapErased waits for its Turn in a process-wide
 * queue, writes the configuration from bootstrapDocument, starts the core, races one runOne per
 * port and stops the core again. pauseBootstrapRuns takes a turn without starting a core, which
 * keeps such runs away while its caller holds the result. stopBootstrapRuns ends the live cores at
 * program exit, and checkExitCountry separately fills in the exit country of the controller's
 * state. The queue and the list of live cores are plain statics without locks, so the code must
 * stay on one thread.
 */
#include "relay_bootstrap.h"

#include "common/detach.h"
#include "core_engine.h"
#include "net/http_request.h"
#include "platform/child_lifetime.h"
#include "platform/command_runner.h"
#include "platform/platform.h"
#include "platform/secure_files.h"
#include "vpn_controller.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QProcess>
#include <QStringDecoder>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <deque>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotimer.h>

using nlohmann::ordered_json;
using relay_detail::Wakeup;
using namespace std::chrono_literals;

namespace {

// Output of the bootstrap core is kept only while shorter than this; the chunk that crosses it stays whole.
constexpr qsizetype kLogLimit = 4000;
// The tail is cut from the kept log, not from the latest output: with 3999 characters held, a
// chunk of 500 makes 4499, later output is dropped, and the last 400 of those 4499 are reported.
constexpr qsizetype kTailLength = 400;

std::string utf8(const QString& text) {
    return text.toStdString();
}

ordered_json tlsBlock(const QString& serverName, const QString& publicKey, const QString& shortId) {
    ordered_json tls;
    tls["enabled"] = true;
    tls["server_name"] = utf8(serverName);
    tls["utls"] = {{"enabled", true}, {"fingerprint", "chrome"}};
    ordered_json reality;
    reality["enabled"] = true;
    reality["public_key"] = utf8(publicKey);
    reality["short_id"] = utf8(shortId);
    tls["reality"] = reality;
    return tls;
}

// Runs are serialised process-wide: each waits until every earlier one has ended.
struct TurnQueue {
    // Ids in order of arrival; the front one holds the turn.
    std::deque<quint64> waiting;
    quint64 next = 0;
    Wakeup changed;
};

TurnQueue& turns() {
    static TurnQueue queue;
    return queue;
}

// A place in the queue from construction to destruction, also for a waiter that gives up. With 3,
// 4 and 5 waiting, dropping 4 leaves 3 in front and wakes nobody; dropping 3 puts 4 in front and
// wakes the waiters, which each ask mine() again.
class Turn {
public:
    Turn() : m_id(turns().next++) { turns().waiting.push_back(m_id); }
    ~Turn() {
        TurnQueue& queue = turns();
        // Asked before the erase, after which this id is no longer in the queue.
        const bool wasFirst = mine();
        std::erase(queue.waiting, m_id);
        if (wasFirst)
            queue.changed.wake();
    }
    // A copy would share the id, and its destructor would give up the turn while the original
    // still relies on it.
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    bool mine() const { return !turns().waiting.empty() && turns().waiting.front() == m_id; }

private:
    quint64 m_id;
};

// The five tries of one run; kept alive by the tries that are still out after the run returned.
struct Race {
    int pending = 0;
    bool won = false;
    Wakeup settled;
};

// Both the attempt and the race are held by value in the coroutine's frame, so a try that outlasts
// its run still has what it needs. A win is kept: a later try that fails cannot clear it.
QCoro::Task<> runOne(relay_detail::ErasedAttempt attempt, std::shared_ptr<Race> race, quint16 port) {
    bool produced = false;
    try {
        produced = co_await attempt(port);
    } catch (...) {
        // a failing try counts as none
    }
    --race->pending;
    race->won = race->won || produced;
    race->settled.wake();
}

// True when something accepts a connection on the local port within `limit`. Success, error and
// timeout all go through `finish`, and the socket's state afterwards tells them apart.
QCoro::Task<bool> tcpConnects(quint16 port, std::chrono::milliseconds limit) {
    QTcpSocket socket;
    QTimer timer;
    Wakeup settled;
    bool done = false;
    const auto finish = [&done, &settled] {
        done = true;
        settled.wake();
    };
    QObject::connect(&socket, &QAbstractSocket::connected, &socket, finish);
    QObject::connect(&socket, &QAbstractSocket::errorOccurred, &socket, finish);
    QObject::connect(&timer, &QTimer::timeout, &timer, finish);
    timer.setSingleShot(true);
    timer.start(limit);
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    // A signal may already have come during connectToHost. wake() resumes only those already
    // waiting, so waiting after it could last until the timer fires.
    if (!done)
        co_await settled.wait();
    timer.stop();
    // Read before the abort below, which resets the state.
    const bool connected = socket.state() == QAbstractSocket::ConnectedState;
    socket.disconnect();
    socket.abort();
    co_return connected;
}

// What the child reports while it runs.
struct ChildState {
    QString log;
    // One decoder per stream, because each remembers a character whose bytes were split between
    // two chunks; a shared one would mix the halves of both streams.
    QStringDecoder outDecoder{QStringConverter::Utf8};
    QStringDecoder errDecoder{QStringConverter::Utf8};
    bool exited = false;
    int exitCode = 0;

    void append(const QString& piece) {
        if (log.size() < kLogLimit)
            log.append(piece);
    }
    QString tail() const { return log.trimmed().right(kTailLength); }
};

struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};

// The bootstrap cores now running, for the program's exit; none starts once it has begun.
struct LiveCores {
    // Weak, so that the list does not keep a finished run's process alive; expired entries are
    // swept out when the next core is added.
    std::vector<std::weak_ptr<QProcess>> processes;
    bool closed = false;
};

LiveCores& liveCores() {
    static LiveCores cores;
    return cores;
}

} // namespace

// Builds the core's configuration: one local inbound per bootstrap port, the two direct outbounds
// and one outbound per relay. Rules pair b-grpc with grpc and b-relay0 with relay0, and so on.
// b-reality has no rule and falls through to the final outbound; with only two relays, b-relay2
// does the same.
QByteArray bootstrapDocument(const BuildConfig& config) {
    const RelayProfile& profile = config.relay;
    // Indexed by the position of the port in kBootstrapPorts, so the tags must be at least as many
    // as the ports. The b-relay names must also match those put together for the rules below.
    static const char* const kInboundTags[] = {"b-reality", "b-grpc", "b-relay0", "b-relay1", "b-relay2"};

    ordered_json doc;
    doc["log"] = {{"level", "warn"}};

    ordered_json inbounds = ordered_json::array();
    for (int i = 0; i < kBootstrapPorts.size(); ++i) {
        ordered_json inbound;
        inbound["type"] = "mixed";
        inbound["tag"] = kInboundTags[i];
        inbound["listen"] = "127.0.0.1";
        inbound["listen_port"] = kBootstrapPorts[i];
        inbounds.push_back(inbound);
    }
    doc["inbounds"] = inbounds;

    ordered_json outbounds = ordered_json::array();
    ordered_json reality;
    reality["type"] = "vless";
    reality["tag"] = "reality";
    reality["server"] = utf8(config.vpnServerAddress);
    reality["server_port"] = 443;
    reality["uuid"] = utf8(profile.userId);
    reality["flow"] = "xtls-rprx-vision";
    reality["tls"] = tlsBlock(profile.directNameA, profile.directPublicKey, profile.directShortId);
    outbounds.push_back(reality);

    ordered_json grpc;
    grpc["type"] = "vless";
    grpc["tag"] = "grpc";
    grpc["server"] = utf8(config.vpnServerAddress);
    grpc["server_port"] = 2053;
    grpc["uuid"] = utf8(profile.userId);
    grpc["tls"] = tlsBlock(profile.directNameB, profile.directPublicKey, profile.directShortId);
    ordered_json transport;
    transport["type"] = "grpc";
    transport["service_name"] = utf8(profile.serviceName);
    grpc["transport"] = transport;
    outbounds.push_back(grpc);

    for (int i = 0; i < profile.relays.size(); ++i) {
        const RelayEntry& entry = profile.relays[i];
        ordered_json relay;
        relay["type"] = "vless";
        relay["tag"] = "relay" + std::to_string(i);
        relay["server"] = utf8(entry.server);
        relay["server_port"] = entry.port;
        relay["uuid"] = utf8(profile.userId);
        relay["flow"] = "xtls-rprx-vision";
        relay["tls"] = tlsBlock(entry.serverName, entry.publicKey, entry.shortId);
        outbounds.push_back(relay);
    }
    doc["outbounds"] = outbounds;

    ordered_json rules = ordered_json::array();
    ordered_json grpcRule;
    grpcRule["inbound"] = ordered_json::array({"b-grpc"});
    grpcRule["outbound"] = "grpc";
    rules.push_back(grpcRule);
    for (int i = 0; i < profile.relays.size(); ++i) {
        ordered_json rule;
        rule["inbound"] = ordered_json::array({"b-relay" + std::to_string(i)});
        rule["outbound"] = "relay" + std::to_string(i);
        rules.push_back(rule);
    }
    ordered_json route;
    route["rules"] = rules;
    route["final"] = "reality";
    doc["route"] = route;

    return QByteArray::fromStdString(doc.dump());
}

// Takes the whole list first, so a coroutine that waits again joins a fresh one. Each is resumed
// from the event loop, not inside the caller, which may be a destructor or a socket's signal.
// Being woken promises nothing: waiters test their condition again.
void relay_detail::Wakeup::wake() {
    for (const std::coroutine_handle<> waiting : std::exchange(m_waiting, {}))
        QTimer::singleShot(0, [waiting] { waiting.resume(); });
}

// The queue stands still for as long as the caller keeps the returned pointer; dropping the last
// copy destroys the Turn and lets the next run go. The pointer's void type hides the Turn but
// still runs its destructor.
QCoro::Task<std::shared_ptr<void>> pauseBootstrapRuns() {
    auto turn = std::make_shared<Turn>();
    while (!turn->mine())
        co_await turns().changed.wait();
    co_return std::shared_ptr<void>(turn);
}

// Collects what a run needs from the controller. An empty working directory falls back to the
// application data folder, and an empty core path to the core beside the program.
BootstrapSetup BootstrapSetup::forController(VpnController& controller, QString coreExecutable) {
    BootstrapSetup setup;
    setup.appSupportDir = controller.workingDirectory();
    if (setup.appSupportDir.isEmpty())
        setup.appSupportDir = controller.platform().appDataDir();
    setup.config = controller.config();
    setup.coreExecutable = coreExecutable.isEmpty()
                               ? CoreEngine::defaultCoreExecutable(controller.platform().executableSuffix())
                               : std::move(coreExecutable);
    setup.timings = controller.timings();
    return setup;
}

QCoro::Task<bool> relay_detail::runBootstrapErased(ErasedAttempt attempt, QStringList& sink,
                                                   BootstrapSetup setup, CancelToken cancel) {
    const auto calledOff = [&cancel] {
        return isCancelled(cancel);
    };
    // Declared ahead of the process, so it is released after it on every return: the next run
    // begins only when this one is through.
    Turn turn;
    // Without this a cancelled run would sleep on until some earlier run ended. The wake reaches
    // every waiter; those neither first nor cancelled go back to waiting.
    if (cancel && !turn.mine())
        cancel->onCancel([] { turns().changed.wake(); });
    while (!turn.mine() && !calledOff())
        co_await turns().changed.wait();
    if (calledOff())
        co_return false; // out of the queue: the runs behind it move up

    const QString folder = QDir(setup.appSupportDir).filePath(QStringLiteral("bootstrap"));
    const QString configPath = QDir(folder).filePath(QStringLiteral("config.json"));
    {
        QString error;
        if (!writePrivateFile(configPath, bootstrapDocument(setup.config), &error)) {
            sink << QStringLiteral("туннель: не удалось записать ") + QDir::toNativeSeparators(configPath) +
                        QStringLiteral(": ") + error;
            co_return false;
        }
    }

    if (!QFileInfo::exists(setup.coreExecutable)) {
        sink << QStringLiteral("туннель: нет ядра (") + QDir::toNativeSeparators(setup.coreExecutable) +
                    QStringLiteral(")");
        co_return false;
    }

    // Nothing suspends between this check and the entry in the list below. The exit's stop
    // therefore either comes first and is seen here, or finds the process in the list.
    if (liveCores().closed) {
        sink << QStringLiteral("туннель: программа завершается");
        co_return false;
    }
    auto state = std::make_shared<ChildState>();
    // Deleted from the event loop: the last step may run inside one of its own signals. Shared
    // with the exit's stop, which may still be waiting for it when this run has returned.
    const std::shared_ptr<QProcess> owner(new QProcess, DeleteLater{});
    QProcess& process = *owner;
    std::erase_if(liveCores().processes, [](const std::weak_ptr<QProcess>& p) { return p.expired(); });
    liveCores().processes.push_back(owner);
    endWithThisProgram(process);
    process.setProgram(setup.coreExecutable);
    const QStringList arguments = {QStringLiteral("run"),
                                   QStringLiteral("-c"),
                                   configPath,
                                   QStringLiteral("-D"),
                                   folder,
                                   QStringLiteral("--disable-color")};
    process.setArguments(arguments);
    process.setWorkingDirectory(folder);
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [&process, state] {
        state->append(state->outDecoder.decode(process.readAllStandardOutput()));
    });
    QObject::connect(&process, &QProcess::readyReadStandardError, &process, [&process, state] {
        state->append(state->errDecoder.decode(process.readAllStandardError()));
    });
    QObject::connect(&process, &QProcess::finished, &process, [state, &process] {
        state->exited = true;
        state->exitCode = childExitCode(process);
    });

    const bool started = co_await startConsoleProcess(process);
    if (!started) {
        sink << QStringLiteral("туннель: ядро не запускается: ") + process.errorString();
        co_return false;
    }

    // Wait until the first port listens, giving up early when the core has already ended.
    bool listening = false;
    QElapsedTimer waited;
    waited.start();
    // The limit is tested only between tries, so the wait can overrun it by one connection try and
    // one pause.
    while (!state->exited && !calledOff() && waited.elapsed() < setup.timings.bootstrapListenLimit.count()) {
        const bool connected =
            co_await tcpConnects(kBootstrapPorts.first(), setup.timings.bootstrapConnectTry);
        if (connected) {
            listening = true;
            break;
        }
        // The core may have ended during the try; leaving now spares the pause.
        if (state->exited)
            break;
        co_await QCoro::sleepFor(setup.timings.bootstrapConnectPause);
    }

    // Cancelling is no failure, so nothing goes into the sink, but the core is already running and
    // must be stopped.
    if (calledOff()) {
        co_await stopProcess(process, setup.timings.bootstrapStopGrace);
        co_return false;
    }
    if (!listening) {
        QString line = QStringLiteral("туннель: ядро не поднялось");
        // An exit code exists only when the core ended by itself; after a mere timeout the line
        // goes without one.
        if (state->exited)
            line += QStringLiteral(" (код %1)").arg(state->exitCode);
        sink << line + QLatin1Char(' ') + state->tail();
        co_await stopProcess(process, setup.timings.bootstrapStopGrace);
        co_return false;
    }

    // Shared, because the run returns on the first win while slower tries still report to it.
    auto race = std::make_shared<Race>();
    // Set in full before the first try starts, since a try may finish at once and count itself
    // off.
    race->pending = int(kBootstrapPorts.size());
    if (cancel)
        cancel->onCancel([weak = std::weak_ptr<Race>(race)] {
            if (const std::shared_ptr<Race> running = weak.lock())
                running->settled.wake();
        });
    for (const quint16 port : kBootstrapPorts)
        detach(runOne(attempt, race, port));
    // Every finished try wakes this loop, not just a winner. With five out, a first failure leaves
    // four pending and the wait goes on; a success next ends it with three still out. Five
    // failures bring pending to zero and end it as lost.
    while (!race->won && race->pending > 0 && !calledOff())
        co_await race->settled.wait();

    const bool won = race->won;
    // The core's log is reported only for a lost race, where it may tell why no port worked.
    if (!won && !calledOff()) {
        const QString tail = state->tail();
        if (!tail.isEmpty())
            sink << QStringLiteral("лог туннеля: ") + tail;
    }
    // Awaited while the turn is still held, so the next run does not start its core on the same
    // ports beside this one. Tries still out lose their proxy here.
    co_await stopProcess(process, setup.timings.bootstrapStopGrace);
    co_return won;
}

// Closes the list before the first wait, so no new core can slip in. The processes are copied into
// strong pointers because runs may finish and release theirs during the waits. They are stopped
// one after another, each with its own grace.
QCoro::Task<> stopBootstrapRuns(std::chrono::milliseconds grace) {
    LiveCores& cores = liveCores();
    cores.closed = true;
    std::vector<std::shared_ptr<QProcess>> running;
    for (const std::weak_ptr<QProcess>& weak : cores.processes)
        if (std::shared_ptr<QProcess> process = weak.lock())
            running.push_back(std::move(process));
    for (const std::shared_ptr<QProcess>& process : running)
        co_await stopProcess(*process, grace);
}

// Asks the look-up service which country the traffic leaves from and writes the answer into the
// controller's state. A failed request, unreadable JSON or an outdated run leaves the state as it
// was.
QCoro::Task<> checkExitCountry(VpnController& controller, std::function<bool()> stillCurrent) {
    QString base = controller.config().geoLookupUrl;
    // Trailing slashes go, so the path added next does not begin with a double one.
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    const QUrl url(base + QStringLiteral("/json?fields=query,country,countryCode&lang=ru"));
    const HttpLimits limits{controller.timings().geoConnectLimit, controller.timings().geoTotalLimit};

    // The look-up may outlive the controller (tests end while it waits); check before writing.
    const QPointer<VpnController> alive(&controller);
    std::optional<ordered_json> answer;
    {
        const std::unique_ptr<QNetworkAccessManager> client = makeHttpClient();
        try {
            const HttpResponse response = co_await httpGet(*client, url, limits);
            const QString text = decodeByContentType(response.body, response.contentType);
            // With exceptions turned off the parser returns a discarded value for bad JSON; valid
            // JSON other than an object is passed over as well.
            ordered_json parsed = ordered_json::parse(text.toStdString(), nullptr, false);
            if (!parsed.is_discarded() && parsed.is_object())
                answer = std::move(parsed);
        } catch (const std::exception&) {
            // no answer: the fields keep what they showed
        }
    }
    // The controller's life is tested before stillCurrent is called, and an empty stillCurrent
    // counts as still current.
    if (!answer || !alive || (stillCurrent && !stillCurrent()))
        co_return;

    const auto text = [&answer](const char* key) -> std::optional<QString> {
        const auto it = answer->find(key);
        if (it == answer->end() || !it->is_string())
            return std::nullopt;
        return QString::fromStdString(it->get<std::string>());
    };
    VpnState& state = controller.mutableState();
    // Both fields are overwritten together, so an object without a country clears the earlier one
    // instead of leaving a name and a code that do not belong together.
    state.exitCountry = text("country");
    state.exitCountryCode = text("countryCode");
    controller.notify();
}
