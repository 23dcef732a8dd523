/*
 * Keeps the rule files in the working directory: seeds them from built-in assets, refreshes them
 * over HTTP from the subscription's host and reads the bypass rules back. Seeding fills in only
 * what is missing, while a refresh replaces a file only after the download has passed its checks,
 * so a bad answer leaves the earlier copy in use. The settings hold the time of the last completed
 * refresh, which decides whether the next call does anything. A separate part compares the running
 * processes with the controller's game list and records whether a game is running.
 */
#include "rule_files.h"

#include "bypass_rules.h"
#include "common/clock.h"
#include "net/http_request.h"
#include "platform/platform.h"
#include "platform/secure_files.h"
#include "settings/settings_store.h"
#include "vpn_controller.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QUrl>
#include <nlohmann/json.hpp>
#include <stdexcept>

using nlohmann::ordered_json;

namespace {

const QString kRulesFolder = QStringLiteral("rules");
const QString kDirectList = QStringLiteral("direct.json");
const QString kBypassRules = QStringLiteral("bypass-rules.json");
// The ":/" prefix is Qt's path to resources built into the program. The asset and the download are
// called bypass-apps.json, the working copy bypass-rules.json.
const QString kBypassAsset = QStringLiteral(":/assets/bypass-apps.json");

QString ruleAsset(const QString& fileName) {
    return QStringLiteral(":/assets/rules/") + fileName;
}

// Replaces the file in one step, so an interrupted write never leaves a half file behind (seeding
// would keep such a file for good).
bool writeAtomically(const QString& path, const QByteArray& bytes) {
    return writePrivateFile(path, bytes);
}

// An existing target is kept whatever it contains, so seeding never undoes a refresh.
void seedFrom(const QString& asset, const QString& target) {
    if (QFileInfo::exists(target))
        return;
    QFile source(asset);
    if (!source.open(QIODevice::ReadOnly))
        return;
    writeAtomically(target, source.readAll());
}

std::optional<ordered_json> readObject(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray text = file.readAll();
    // With exceptions off, malformed text gives a discarded value, which is not an object either;
    // the one test below covers both cases.
    ordered_json document =
        ordered_json::parse(text.cbegin(), text.cend(), nullptr, /*allow_exceptions=*/false);
    if (!document.is_object())
        return std::nullopt;
    return document;
}

// The exception ends the whole refresh before its time is recorded, so the next call tries again.
void writeOrThrow(const QString& path, const QByteArray& bytes) {
    if (!writeAtomically(path, bytes))
        throw std::runtime_error("cannot write " + path.toStdString());
}

// A JSON download as text and document; malformed text or JSON ends the run.
std::pair<QString, ordered_json> parseDownload(const QByteArray& body) {
    const std::optional<QString> text = decodeStrictUtf8(body);
    if (!text)
        throw std::runtime_error("rule file is not valid UTF-8");
    // This parse does throw on malformed JSON. The text is returned beside the document so that
    // the file is stored as it was received, not as the parser would write it out.
    return {*text, ordered_json::parse(text->toStdString())};
}

// The newest rule-set format the oldest supported core (sing-box 1.12, constant/rule.go) reads;
// a newer one stops that core at start, so such a download must not replace a working file.
constexpr unsigned char kNewestRuleSetVersion = 3;

// Bytes that the core reads as a compiled rule set start with "SRS" and a version it knows
// (common/srs/binary.go, Read).
bool looksLikeRuleSet(const QByteArray& body) {
    // The size test makes body[3] readable. The cast matters where char is signed: a version byte
    // of 0xFF would otherwise compare as -1 and pass, while as 255 it is refused. "SRS" followed
    // by 3 is accepted, followed by 4 it is not.
    return body.size() > 3 && body.startsWith("SRS") &&
           static_cast<unsigned char>(body[3]) <= kNewestRuleSetVersion;
}

// Whether the core start could read the lists this document gives.
bool bypassListsReadable(const ordered_json& document) {
    try {
        // Run only to see whether it throws; the parsed lists are dropped.
        BypassRules::fromJson(document);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

void seedRuleFiles(const QString& workingDirectory) {
    const QDir rules(QDir(workingDirectory).filePath(kRulesFolder));
    makePrivateFolder(rules.path());
    for (const QString& name : kRuleSetNames)
        seedFrom(ruleAsset(name + QStringLiteral(".srs")), rules.filePath(name + QStringLiteral(".srs")));
    seedFrom(ruleAsset(kDirectList), rules.filePath(kDirectList));
    seedFrom(kBypassAsset, QDir(workingDirectory).filePath(kBypassRules));
}

// Falls back from the working copy to the built-in asset and then to an empty object, so a missing
// or damaged file never reaches the caller as an error.
ordered_json loadBypassRules(const QString& workingDirectory) {
    if (auto document = readObject(QDir(workingDirectory).filePath(kBypassRules)))
        return std::move(*document);
    if (auto shipped = readObject(kBypassAsset))
        return std::move(*shipped);
    return ordered_json::object();
}

QCoro::Task<> updateRuleFiles(QString workingDirectory, SettingsStore& settings, Clock& clock,
                              Timings timings) {
    const QDateTime now = clock.now();
    if (const std::optional<QDateTime> updated = settings.get(keys::rulesUpdated)) {
        const qint64 age = updated->msecsTo(now);
        // A negative age means the clock was set back since the last refresh; it counts as due, as
        // otherwise a stamp far in the future would block refreshes until then.
        if (age >= 0 && age < timings.rulesRefreshEvery.count())
            co_return;
    }
    try {
        const QUrl subscription(settings.subUrl());
        if (subscription.scheme().isEmpty() || subscription.host().isEmpty())
            co_return;
        // Only scheme, host and port are taken over, so the subscription's own path, query and
        // user part do not appear in the rule requests. A URL without a port gives -1, which
        // setPort takes as "none".
        QUrl base;
        base.setScheme(subscription.scheme());
        base.setHost(subscription.host());
        base.setPort(subscription.port());
        const auto url = [&](const QString& path) {
            QUrl u = base;
            u.setPath(path);
            return u;
        };

        const QDir rules(QDir(workingDirectory).filePath(kRulesFolder));
        makePrivateFolder(rules.path());
        std::unique_ptr<QNetworkAccessManager> client = makeHttpClient();

        for (const QString& name : kRuleSetNames) {
            const QString fileName = name + QStringLiteral(".srs");
            const HttpResponse response =
                co_await httpGet(*client, url(QStringLiteral("/rules/") + fileName),
                                 HttpLimits{timings.rulesConnectLimit, timings.ruleSetLimit});
            // A body of 100 bytes or fewer is refused even with status 200. A refused file is
            // skipped and the loop goes on to the next one.
            if (response.status == 200 && response.body.size() > 100 && looksLikeRuleSet(response.body))
                writeOrThrow(rules.filePath(fileName), response.body);
        }

        const HttpResponse direct =
            co_await httpGet(*client, url(QStringLiteral("/rules/direct.json")),
                             HttpLimits{timings.rulesConnectLimit, timings.directListLimit});
        if (direct.status == 200) {
            const auto [text, document] = parseDownload(direct.body);
            // For a document that is not an object, end() stands in for a missing key, so the test
            // below refuses both alike.
            const auto domains = document.is_object() ? document.find("domains") : document.end();
            // is_array() has to come before the count, since size() also works on other JSON
            // types. A list of 99 domains is refused and the present file stays.
            if (domains != document.end() && domains->is_array() && domains->size() >= 100)
                writeOrThrow(rules.filePath(kDirectList), text.toUtf8());
        }

        const HttpResponse bypass =
            co_await httpGet(*client, url(QStringLiteral("/rules/bypass-apps.json")),
                             HttpLimits{timings.rulesConnectLimit, timings.bypassRulesLimit});
        if (bypass.status == 200) {
            const auto [text, document] = parseDownload(bypass.body);
            const auto packages = document.is_object() ? document.find("packages") : document.end();
            if (packages != document.end() && packages->is_array() && bypassListsReadable(document))
                writeOrThrow(QDir(workingDirectory).filePath(kBypassRules), text.toUtf8());
        }

        // Reached also when some answers were refused; those files then wait for the next
        // interval. Only an exception leaves the old time in place.
        settings.set(keys::rulesUpdated, clock.now());
    } catch (const std::exception&) {
        // Silent by design: the next entry to "connected" tries again.
    }
}

// None means "unknown": no games are listed or the process names could not be had. False means the
// names were read and no game was among them.
QCoro::Task<std::optional<bool>> gameRunningNow(VpnController& controller) {
    if (controller.state().gameProcesses.isEmpty())
        co_return std::nullopt;
    std::optional<QStringList> names;
    try {
        names = co_await controller.platform().runningProcessNames();
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    if (!names)
        co_return std::nullopt;
    QSet<QString> games;
    // Both sides are lower-cased, and the whole name must match: "Game.exe" finds "game.exe", but
    // "game" does not.
    for (const QString& game : controller.state().gameProcesses)
        games.insert(game.toLower());
    bool running = false;
    for (const QString& name : *names)
        running = running || games.contains(name.toLower());
    co_return std::optional<bool>(running);
}

// Notifies only on a change, so repeated scans with the same outcome stay quiet.
void applyGameRunning(VpnController& controller, bool running) {
    if (running != controller.state().gameRunning) {
        controller.mutableState().gameRunning = running;
        controller.notify();
    }
}

// An unknown outcome leaves the last recorded value standing instead of turning it to false. The
// controller is held by reference over the wait and must outlive it.
QCoro::Task<> scanGames(VpnController& controller) {
    const std::optional<bool> running = co_await gameRunningNow(controller);
    if (running)
        applyGameRunning(controller, *running);
}
