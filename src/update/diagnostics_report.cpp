#include "diagnostics_report.h"

#include "common/app_version.h"
#include "engine/control_api_client.h"
#include "engine/controller_services.h"
#include "engine/describe_error.h"
#include "engine/vpn_controller.h"
#include "net/http_request.h"
#include "platform/os_name.h"
#include "platform/platform.h"
#include "settings/settings_store.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QUrl>
#include <algorithm>
#include <nlohmann/json.hpp>

namespace {

using ordered_json = nlohmann::ordered_json;

constexpr int kConnectionLines = 20;
constexpr int kLogLines = 30;

QString boolText(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// A JSON value in its plain text form: strings unquoted, a missing value as "null".
QString plain(const ordered_json& object, const char* key) {
    if (!object.is_object())
        return QStringLiteral("null");
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return QStringLiteral("null");
    if (it->is_string())
        return QString::fromStdString(it->get<std::string>());
    return QString::fromStdString(it->dump());
}

QString connectionLine(const ordered_json& connection) {
    const ordered_json empty = ordered_json::object();
    const auto metaIt = connection.is_object() ? connection.find("metadata") : connection.end();
    const ordered_json& metadata =
        connection.is_object() && metaIt != connection.end() && metaIt->is_object() ? *metaIt : empty;
    QString host = plain(metadata, "host");
    const auto hostIt = metadata.find("host");
    if (hostIt == metadata.end() || !hostIt->is_string() || hostIt->get<std::string>().empty())
        host = plain(metadata, "destinationIP");
    QString chains = QStringLiteral("null");
    if (connection.is_object()) {
        const auto chainsIt = connection.find("chains");
        if (chainsIt != connection.end() && chainsIt->is_array()) {
            QStringList hops;
            for (auto hop = chainsIt->rbegin(); hop != chainsIt->rend(); ++hop)
                hops << (hop->is_string() ? QString::fromStdString(hop->get<std::string>())
                                          : QString::fromStdString(hop->dump()));
            chains = hops.join(QStringLiteral(" > "));
        }
    }
    return QStringLiteral("  ") + plain(metadata, "type") + QLatin1Char(' ') + plain(metadata, "network") +
           QLatin1Char(' ') + host + QLatin1Char(':') + plain(metadata, "destinationPort") +
           QStringLiteral(" → ") + chains + QStringLiteral(" [") + plain(connection, "rule") +
           QLatin1Char(']');
}

// A request through the program's own local proxy, timed.
QCoro::Task<QString> probeThroughCore(QString probeUrl, quint16 proxyPort, Timings timings) {
    const std::unique_ptr<QNetworkAccessManager> client = makeHttpClient(proxyPort);
    QElapsedTimer stopwatch;
    stopwatch.start();
    try {
        const HttpResponse response = co_await httpGet(
            *client, QUrl(probeUrl), HttpLimits{timings.reportProbeConnectLimit, timings.reportProbeLimit});
        co_return QStringLiteral("HTTP %1 за %2 мс").arg(response.status).arg(stopwatch.elapsed());
    } catch (const std::exception& e) {
        co_return QStringLiteral("ошибка: ") + describeError(e);
    }
}

// The personal subscription link grants the subscription to whoever holds it. The forms in which
// a log or an error line may echo it: as stored and trimmed, as downloaded (".json" before the
// query), each as written, as a URL prints it and URL-encoded whole, and each without its origin
// (what a server's request line shows); the ".xray" address begins with the link itself.
QStringList subscriptionLinkForms(const QString& stored) {
    const QString link = stored.trimmed();
    if (link.isEmpty())
        return {};
    QString downloaded = link;
    if (!downloaded.endsWith(QLatin1String(".json"))) {
        const qsizetype query = downloaded.indexOf(QLatin1Char('?'));
        if (query >= 0)
            downloaded.insert(query, QLatin1String(".json"));
        else
            downloaded += QLatin1String(".json");
    }
    QStringList forms;
    for (const QString& address : {stored, link, downloaded}) {
        const QUrl url(address);
        QStringList written{address};
        if (url.isValid()) {
            written << url.toString() << url.toString(QUrl::FullyEncoded)
                    << url.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority)
                    << url.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::FullyEncoded);
        }
        for (const QString& form : std::as_const(written))
            forms << form << QString::fromLatin1(QUrl::toPercentEncoding(form));
    }
    forms.removeDuplicates();
    return forms;
}

// Values that must never leave the machine in a report, in case a log or error line echoes one.
// The longest first, so that a value inside another one never leaves the rest of that one behind;
// regardless of case, as percent-encodings may be written either way.
QString withoutSecrets(QString text, QStringList secrets) {
    std::sort(secrets.begin(), secrets.end(),
              [](const QString& a, const QString& b) { return a.size() > b.size(); });
    for (const QString& secret : std::as_const(secrets))
        if (secret.size() >= 4)
            text.replace(secret, QStringLiteral("***"), Qt::CaseInsensitive);
    return text;
}

} // namespace

QCoro::Task<QString> buildDiagnosticsReport(VpnController& controller) {
    SettingsStore& settings = controller.settings();
    QStringList lines;
    {
        const VpnState& state = controller.state();
        lines << QStringLiteral("TORVEX ") + appVersion() + QLatin1Char(' ') + osName() + QLatin1Char(' ') +
                     controller.platform().osVersion();
        lines << QStringLiteral("статус: ") + toString(state.status) + QStringLiteral(", белые списки: ") +
                     boolText(state.whitelistMode) + QStringLiteral(", udp-fast: ") +
                     boolText(state.udpFast) + QStringLiteral(", через телефон: ") +
                     (state.phoneHost ? state.phoneHost->address : QStringLiteral("нет"));
        QStringList tags;
        for (const ProtocolEntry& entry : state.protocols)
            tags << entry.tag;
        lines << QStringLiteral("аккаунт: ") + settings.get(keys::ssStatus).value_or(QStringLiteral("null")) +
                     QStringLiteral(", узлы: ") + tags.join(QStringLiteral(", "));
        if (state.lastError)
            lines << QStringLiteral("ошибка: ") + *state.lastError;
    }

    // Kept alive for the whole report, even if a new core run replaces it meanwhile.
    const std::shared_ptr<ControlApiClient> client = controller.engine().controlClient();
    QStringList secrets{settings.get(keys::ssToken).value_or(QString()),
                        settings.get(keys::inviteCode).value_or(QString()),
                        settings.get(keys::lanSeed).value_or(QString())};
    secrets << subscriptionLinkForms(settings.subUrl());
    if (client)
        secrets << client->secret();

    if (client && controller.state().status != VpnStatus::Disconnected) {
        for (const char* group : {"proxy", "auto", "relay", "udp"}) {
            const std::optional<QString> member = co_await client->currentMember(QString::fromLatin1(group));
            lines << QString::fromLatin1(group) + QStringLiteral(" → ") +
                         member.value_or(QStringLiteral("null"));
        }

        const QHash<QString, int> delays = co_await client->lastDelays();
        // Names without a measured delay (no history) stay out, as they always have.
        QStringList names;
        for (auto it = delays.cbegin(); it != delays.cend(); ++it)
            if (it.value() > 0)
                names << it.key();
        std::sort(names.begin(), names.end());
        QStringList entries;
        for (const QString& name : names)
            entries << name + QStringLiteral(": ") + QString::number(delays.value(name));
        lines << QStringLiteral("задержки: {") + entries.join(QStringLiteral(", ")) + QLatin1Char('}');

        const std::optional<ordered_json> table = co_await client->fetchConnections();
        const ordered_json object = table.value_or(ordered_json::object());
        const auto listIt = object.find("connections");
        const ordered_json list =
            listIt != object.end() && listIt->is_array() ? *listIt : ordered_json::array();
        lines << QStringLiteral("соединений: ") + QString::number(list.size()) +
                     QStringLiteral(", трафик ↑") + plain(object, "uploadTotal") + QStringLiteral(" ↓") +
                     plain(object, "downloadTotal");
        for (std::size_t i = 0; i < list.size() && i < std::size_t(kConnectionLines); ++i)
            lines << connectionLine(list[i]);

        const QString probe = co_await probeThroughCore(controller.config().probeUrl,
                                                        quint16(settings.proxyPort()), controller.timings());
        lines << QStringLiteral("проверка через ядро: ") + probe;
    }

    lines << QStringLiteral("--- журнал ядра");
    const QString tail = controller.engine().coreLogTail(kLogLines);
    if (!tail.isEmpty())
        lines << tail;
    // Only where the CDN transport has run: the auxiliary core's refusals and crashes.
    const QString cdnTail = controller.engine().cdnLogTail(kLogLines);
    if (!cdnTail.isEmpty())
        lines << QStringLiteral("--- журнал вспомогательного ядра") << cdnTail;
    co_return withoutSecrets(lines.join(QLatin1Char('\n')) + QLatin1Char('\n'), secrets);
}
