#include "core_engine.h"

#include "cdn_runner.h"
#include "common/clock.h"
#include "common/user_error.h"
#include "common/wait_until.h"
#include "control_api_client.h"
#include "core_config_builder.h"
#include "core_process.h"
#include "phone_route.h"
#include "platform/platform.h"
#include "platform/secure_files.h"
#include "relay_bootstrap.h"
#include "route_selection.h"
#include "rule_files.h"
#include "settings/settings_store.h"
#include "subscription_store.h"
#include "vpn_controller.h"
#include "xray_runner.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSet>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotimer.h>

using nlohmann::ordered_json;

namespace {

// What the configuration left out, on standard error once per process: every start builds anew.
void logDroppedOnce(const QStringList& dropped) {
    static QSet<QString> logged;
    for (const QString& text : dropped)
        if (!logged.contains(text)) {
            logged.insert(text);
            std::fprintf(stderr, "TORVEX: core configuration: %s\n", qPrintable(text));
        }
}

constexpr std::chrono::milliseconds kPreparePoll{50};

class NoCdn : public CdnRunner {
public:
    QCoro::Task<bool> prepareCdn() override { co_return false; }
    QCoro::Task<> startCdn() override { co_return; }
    QCoro::Task<> stopCdn() override { co_return; }
};

// Both files hold secrets (the control secret, every server's keys): readable by this user only.
void writeFile(const QString& path, const QByteArray& bytes) {
    QString error;
    if (!writePrivateFile(path, bytes, &error))
        throw UserError(error);
}

QStringList takeLines(const QString& path, int tailLines) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines;
    for (QString line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (!line.trimmed().isEmpty())
            lines << line;
    }
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString& line = lines[i];
        if (line.startsWith(QLatin1String("panic:")) || line.startsWith(QLatin1String("fatal error:")) ||
            line.startsWith(QLatin1String("SIG")))
            return lines.mid(i, 10);
    }
    return lines.mid(std::max<qsizetype>(0, lines.size() - tailLines));
}

} // namespace

CoreEngine::CoreEngine(VpnController& controller, QString coreExecutable)
    : m_controller(controller),
      m_core(std::make_unique<CoreProcess>(controller.platform(), std::move(coreExecutable),
                                           controller.timings().coreStopGrace)),
      m_phone(std::make_unique<GatewayPhoneRoute>(controller.platform(), controller.timings())),
      m_cdn(std::make_unique<NoCdn>()), m_routes(std::make_unique<RouteSelector>(controller, *this)) {
    QObject::connect(m_core.get(), &CoreProcess::event, m_core.get(), [this](const QString& text) {
        if (m_eventHandler)
            m_eventHandler(text);
    });
}

CoreEngine::~CoreEngine() {
    *m_alive = false;
    if (m_client)
        m_client->close();
}

void CoreEngine::setPhoneRoute(std::unique_ptr<PhoneRoute> phone) {
    m_phone = std::move(phone);
}
void CoreEngine::setCdnRunner(std::unique_ptr<CdnRunner> cdn) {
    m_cdn = std::move(cdn);
    m_cdnChosen = true;
}

QString CoreEngine::defaultCoreExecutable(const QString& executableSuffix) {
    return QDir(QCoreApplication::applicationDirPath())
        .filePath(QStringLiteral("core/torvex-core") + executableSuffix);
}

QString CoreEngine::makeControlSecret() {
    QByteArray bytes(18, Qt::Uninitialized);
    QRandomGenerator::system()->generate(reinterpret_cast<quint8*>(bytes.begin()),
                                         reinterpret_cast<quint8*>(bytes.end()));
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString CoreEngine::workPath(const QString& name) const {
    return QDir(m_workingDirectory).filePath(name);
}

QCoro::Task<> CoreEngine::prepare(const QString& workingDirectory) {
    m_workingDirectory = workingDirectory;
    // The auxiliary core's files live in the working directory, known only from here on.
    if (!m_cdnChosen)
        m_cdn = std::make_unique<XrayRunner>(m_controller.platform(), workingDirectory, QString(),
                                             m_controller.timings().cdnStopGrace);
    m_store = std::make_unique<SubscriptionStore>(workingDirectory);
    seedRuleFiles(workingDirectory);
    if (const std::optional<ordered_json> cached = m_store->load()) {
        try {
            ::refreshProtocolList(m_controller, *cached);
        } catch (const std::exception&) {
            // a damaged cache shows no protocols; the next download replaces it
        }
    }
    co_return;
}

void CoreEngine::setEventHandler(std::function<void(const QString&)> handler) {
    m_eventHandler = std::move(handler);
}

QCoro::Task<> CoreEngine::startCore() {
    const quint64 run = ++m_run;
    const std::shared_ptr<bool> alive = m_alive;
    // Taken now: the run this start belongs to is the current one only until a disconnect.
    const CancelToken cancel = m_controller.runCancellation();
    // After every wait: a stop (a disconnect) or a newer start ends this one before it starts
    // anything more.
    const auto stillCurrent = [this, alive, run] {
        if (!*alive || m_run != run)
            throw StartSuperseded();
    };
    if (!m_controller.canConnect())
        throw UserError(QStringLiteral("Войдите аккаунтом Velmora"));
    // A start from the tray before start-up has prepared the engine waits for the working
    // directory: the run's files never land in whatever the current directory happens to be.
    if (m_workingDirectory.isEmpty()) {
        // A local, not a temporary: GCC 12 destroys a temporary's captures twice across co_await.
        const std::function<bool()> prepared = [this, alive] {
            return !*alive || !m_workingDirectory.isEmpty();
        };
        co_await waitUntil(prepared, kPreparePoll);
        stillCurrent();
    }
    if (!m_store)
        m_store = std::make_unique<SubscriptionStore>(m_workingDirectory);

    // A stored copy younger than the limit is used as it is; exactly the limit is still fresh.
    std::optional<ordered_json> subscription = m_store->load();
    const std::optional<QDateTime> storedAt = m_store->modifiedAt();
    const QDateTime now = m_controller.clock().now();
    if (!subscription || !storedAt ||
        storedAt->msecsTo(now) > m_controller.timings().subscriptionMaxAge.count()) {
        try {
            const QByteArray text = co_await m_controller.account().downloadSubscription(cancel);
            stillCurrent();
            subscription = ordered_json::parse(text.toStdString());
        } catch (const StartSuperseded&) {
            throw;
        } catch (const std::exception&) {
            stillCurrent();
            if (!subscription)
                throw;
        }
    }
    ::refreshProtocolList(m_controller, *subscription);

    const QString secret = makeControlSecret();
    writeFile(workPath(QStringLiteral("clash.secret")), secret.toLatin1());
    makePrivateFolder(workPath(QStringLiteral("core")));

    const BypassRules bypass = loadGameProcesses();

    const LanCredentials credentials = lanCredentials(m_controller.settings(), m_controller.config());
    const bool cdnNeeded = co_await m_cdn->prepareCdn();
    stillCurrent();
    const std::optional<PhoneHost> phone = co_await m_phone->detectPhone(credentials);
    stillCurrent();
    m_controller.mutableState().phoneHost = phone;

    CoreConfigInput input;
    input.subscription = *subscription;
    input.routeMode = m_controller.settings().routeMode();
    input.proxyPort = int(m_controller.settings().proxyPort());
    input.rulesFolder = workPath(QStringLiteral("rules"));
    input.coreFolder = workPath(QStringLiteral("core"));
    input.secret = secret;
    input.bypassRules = bypass;
    input.cdnInUse = cdnNeeded;
    input.executableSuffix = m_controller.platform().executableSuffix();
    input.lanCredentials = credentials;
    input.phoneHost = phone;
    input.takeBuildConfig(m_controller.config());
    const QString configPath = workPath(QStringLiteral("config.json"));
    QStringList dropped;
    const QByteArray document = CoreConfigBuilder::buildCoreConfig(input, &dropped);
    writeFile(configPath, document);
    logDroppedOnce(dropped);

    if (m_client)
        m_client->close();
    m_client =
        std::make_shared<ControlApiClient>(secret, m_controller.config().probeUrl, m_controller.timings());

    // Leftovers are ended by their names: not this run's cores.
    if (m_sweeping) {
        const std::function<bool()> swept = [this, alive] {
            return !*alive || !m_sweeping;
        };
        co_await waitUntil(swept, kPreparePoll);
        stillCurrent();
    }
    if (cdnNeeded) {
        m_cdnStarted = true;
        co_await m_cdn->startCdn();
        stillCurrent();
    } else if (m_cdnStarted) {
        // An auxiliary core of an earlier run that this one does not use.
        co_await stopCdn();
        stillCurrent();
    }
    co_await m_core->start(configPath);
    stillCurrent();

    const std::shared_ptr<ControlApiClient> client = m_client;
    QElapsedTimer waited;
    waited.start();
    while (true) {
        // A core that has ended will not answer: fail at once, with what it said.
        if (const std::optional<CoreExit>& exit = m_core->unexpectedExit())
            throw UserError(exitedAtStart(*exit));
        const bool answering = co_await client->isCoreAnswering();
        stillCurrent();
        if (answering) {
            co_await putSelectorsOnDefaults(client, document, stillCurrent);
            co_return;
        }
        if (waited.elapsed() >= m_controller.timings().coreReadyLimit.count())
            break;
        co_await QCoro::sleepFor(m_controller.timings().coreReadyPoll);
        stillCurrent();
    }
    if (const std::optional<CoreExit>& exit = m_core->unexpectedExit())
        throw UserError(exitedAtStart(*exit));
    throw UserError(QStringLiteral("Ядро не запустилось. ") + coreLogTail());
}

// The core brings back the choice each selector had when it last ran (its cache file) ahead of
// the document's "default", while everything here starts from the defaults: put them back before
// anything reads or steers the groups.
QCoro::Task<> CoreEngine::putSelectorsOnDefaults(std::shared_ptr<ControlApiClient> client,
                                                 QByteArray document, std::function<void()> stillCurrent) {
    QList<QPair<QString, QString>> defaults;
    const ordered_json parsed = ordered_json::parse(document.toStdString());
    for (const ordered_json& outbound : parsed.at("outbounds"))
        if (outbound.value("type", std::string()) == "selector" && outbound.contains("default"))
            defaults << qMakePair(QString::fromStdString(outbound.at("tag").get<std::string>()),
                                  QString::fromStdString(outbound.at("default").get<std::string>()));
    for (qsizetype i = 0; i < defaults.size(); ++i) {
        const QString group = defaults[i].first;
        const QString member = defaults[i].second;
        std::optional<QString> failure;
        try {
            co_await client->selectMember(member, group);
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }
        stillCurrent();
        if (failure)
            throw UserError(QStringLiteral("Ядро не запустилось. ") + *failure);
    }
}

// The core's own words first: they name the cause ("address already in use", "access denied")
// that the shown text is chosen by; then whatever its logs add.
QString CoreEngine::exitedAtStart(const CoreExit& exit) const {
    QStringList parts;
    if (!exit.errorOutput.isEmpty())
        parts << exit.errorOutput;
    QStringList tail;
    for (const QString& line : coreLogTail().split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        if (!exit.errorOutput.contains(line.trimmed()))
            tail << line;
    if (!tail.isEmpty())
        parts << tail.join(QLatin1Char('\n'));
    return QStringLiteral("Ядро не запустилось (код %1). ").arg(exit.code) + parts.join(QLatin1Char('\n'));
}

QCoro::Task<> CoreEngine::stopCore() {
    ++m_run;
    co_await m_core->stop();
}

QCoro::Task<> CoreEngine::stopCdn() {
    m_cdnStarted = false;
    co_await m_cdn->stopCdn();
}

bool CoreEngine::isCoreRunning() const {
    return m_core->isRunning();
}

BypassRules CoreEngine::loadGameProcesses() {
    const BypassRules bypass = BypassRules::fromJson(loadBypassRules(m_workingDirectory));
    QSet<QString> games;
    for (const QString& name : bypass.windowsGameProcesses)
        games.insert(name.toLower());
    m_controller.mutableState().gameProcesses = games;
    return bypass;
}

QString CoreEngine::storedSecret() const {
    QFile file(workPath(QStringLiteral("clash.secret")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QCoro::Task<bool> CoreEngine::adoptLeftoverCore() {
    const std::shared_ptr<bool> alive = m_alive;
    const QString secret = storedSecret();
    if (secret.isEmpty() || m_core->isRunning())
        co_return false;
    auto probe =
        std::make_shared<ControlApiClient>(secret, m_controller.config().probeUrl, m_controller.timings());
    const bool answering = co_await probe->isCoreAnswering();
    if (!*alive)
        co_return false;
    // Not ours, none at all, or a start of this run came first.
    if (!answering || m_core->isRunning()) {
        probe->close();
        co_return false;
    }
    m_core->adoptLeftover();
    m_cdnStarted = true; // an auxiliary core it relies on is ended with it
    loadGameProcesses();
    if (m_client)
        m_client->close();
    m_client = probe;
    co_await adoptRunningCore();
    co_return *alive;
}

QCoro::Task<> CoreEngine::stopLeftoverCores() {
    // Written before every core start and never removed: without it no core was ever started
    // from this folder, and every process of the core's name belongs to someone else.
    if (!QFileInfo::exists(workPath(QStringLiteral("clash.secret"))))
        co_return;
    const std::shared_ptr<bool> alive = m_alive;
    m_sweeping = true;
    {
        // A bootstrap run's core has the same name and is no leftover.
        const std::shared_ptr<void> pause = co_await pauseBootstrapRuns();
        if (*alive)
            co_await m_controller.platform().killProcesses(QFileInfo(m_core->executable()).fileName());
    }
    if (*alive)
        co_await m_cdn->stopCdn();
    if (*alive)
        m_sweeping = false;
}

QCoro::Task<> CoreEngine::adoptRunningCore() {
    ++m_run;
    const QString secret = storedSecret();
    // A start still in progress polls the client it made for this very core: keep that one.
    if (!m_client || m_client->secret() != secret) {
        if (m_client)
            m_client->close();
        m_client = std::make_shared<ControlApiClient>(secret, m_controller.config().probeUrl,
                                                      m_controller.timings());
    }
    std::optional<PhoneHost> phone;
    try {
        const std::optional<QString> address = co_await m_controller.platform().nativePhoneHost();
        if (address)
            phone = PhoneHost{*address};
    } catch (...) {
    }
    m_controller.mutableState().phoneHost = phone;
}

std::unique_ptr<StreamSubscription>
CoreEngine::subscribeTraffic(std::function<void(TrafficSample)> onSample) {
    if (!m_client)
        return nullptr;
    return m_client->trafficSamples(std::move(onSample));
}

QCoro::Task<> CoreEngine::measureAllProtocols() {
    co_await m_routes->measureAllProtocols();
}

QCoro::Task<> CoreEngine::refreshRouteStatus() {
    co_await m_routes->refreshRouteStatus();
}
QCoro::Task<> CoreEngine::healthTick() {
    co_await m_routes->healthTick();
}
QCoro::Task<> CoreEngine::initialRouteCheck() {
    co_await m_routes->initialRouteCheck();
}

QCoro::Task<std::optional<PhoneHost>> CoreEngine::detectPhone() {
    const LanCredentials credentials = lanCredentials(m_controller.settings(), m_controller.config());
    co_return co_await m_phone->detectPhone(credentials);
}

QCoro::Task<> CoreEngine::scanGames() {
    const quint64 run = m_run;
    const std::shared_ptr<bool> alive = m_alive;
    const std::optional<bool> running = co_await gameRunningNow(m_controller);
    // A scan that outlived its run (a disconnect meanwhile) changes nothing.
    if (running && *alive && m_run == run)
        applyGameRunning(m_controller, *running);
}

QCoro::Task<> CoreEngine::updateRuleFiles() {
    co_await ::updateRuleFiles(m_workingDirectory, m_controller.settings(), m_controller.clock(),
                               m_controller.timings());
}

QByteArray CoreEngine::cachedSubscriptionJson() {
    if (!m_store)
        return QByteArrayLiteral("null");
    const std::optional<ordered_json> cached = m_store->load();
    return cached ? QByteArray::fromStdString(cached->dump()) : QByteArrayLiteral("null");
}

void CoreEngine::refreshProtocolList(const QByteArray& subscriptionJson) {
    ::refreshProtocolList(m_controller, ordered_json::parse(subscriptionJson.toStdString()));
}

QString CoreEngine::coreLogTail(int tailLines) const {
    const QString folder = workPath(QStringLiteral("core"));
    QStringList taken = takeLines(QDir(folder).filePath(QStringLiteral("stdout.log")), tailLines);
    taken << takeLines(QDir(folder).filePath(QStringLiteral("core.log")), tailLines);
    return taken.join(QLatin1Char('\n'));
}

QString CoreEngine::cdnLogTail(int tailLines) const {
    return m_cdn->logTail(tailLines);
}

bool CoreEngine::cdnExited() const {
    return m_cdn->exitedOnItsOwn();
}
