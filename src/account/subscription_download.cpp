/*
 * Fetches the account's subscription document as JSON, stores it in the data folder and returns it
 * to the caller. A download first starts a detached side fetch of the ".xray" document, then goes
 * straight to the direct route when the tunnel is connected, or tries a bootstrap tunnel first and
 * the direct route after it. The attempts share one path that builds the address, requests, checks
 * the body, and saves. An account fence taken before the requests start is asked again after them,
 * so a reply that arrives after a sign-out is not stored. Failure descriptions are gathered on the
 * way and end up in the text of the final UserError.
 */
#include "subscription_download.h"

#include "account/backend_requests.h"
#include "common/detach.h"
#include "common/user_error.h"
#include "engine/relay_bootstrap.h"
#include "engine/subscription_store.h"
#include "engine/vpn_controller.h"
#include "engine/xray_runner.h"
#include "net/http_request.h"
#include "platform/platform.h"
#include "settings/settings_store.h"

#include <QNetworkAccessManager>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>

using nlohmann::ordered_json;

namespace {

const QString kFailed = QStringLiteral("Не удалось загрузить подписку");

// The controller's working directory wins, and an empty one falls back to the platform's data
// folder. Callers resolve it before their first wait and carry the string along, so saving later
// does not need the controller.
QString dataDirectory(VpnController& controller) {
    const QString folder = controller.workingDirectory();
    return folder.isEmpty() ? controller.platform().appDataDir() : folder;
}

// Whether a document fetched for the account may still be stored: not after a sign-out, which
// removed the account's subscription, nor once the controller is gone.
using AccountFence = std::function<bool()>;

// Remembers the account generation of this moment, so it must be created before the request it
// guards. With generation 3 captured and 4 current, the answer is false. The pointer is tested
// before the state is read, because the controller may be destroyed during a wait.
AccountFence accountFence(VpnController& controller) {
    const QPointer<VpnController> alive(&controller);
    const quint64 generation = controller.state().accountGeneration;
    return [alive, generation] {
        return alive && alive->state().accountGeneration == generation;
    };
}

const QString kCancelled = QStringLiteral("загрузка отменена");
const QString kSignedOut = QStringLiteral("аккаунт вышел");

// One attempt over one route (direct, or the local proxy `port`); throws with its failure description.
QCoro::Task<ordered_json> downloadOnce(QString subUrl, QString folder, std::optional<quint16> port,
                                       HttpLimits limits, AccountFence mayStore, CancelToken cancel) {
    // Nothing this short can be a link; without this check an empty one would become ".json".
    if (subUrl.trimmed().size() < 5)
        throw UserError(QStringLiteral("нет ссылки на подписку"));
    const QString address = subscriptionDownloadAddress(subUrl);

    // Declared outside the block so that it outlives the HTTP client, which is destroyed before
    // the checks and the save.
    ordered_json document;
    {
        const std::unique_ptr<QNetworkAccessManager> client = makeHttpClient(port);
        const HttpHeaders headers = {
            {QByteArrayLiteral("User-Agent"), QByteArrayLiteral("TORVEX/1.0 sing-box")}};
        const HttpResponse response = co_await httpGet(*client, QUrl(address), limits, headers, cancel);
        if (response.status != 200)
            throw UserError(QStringLiteral("HTTP ") + QString::number(response.status));
        const std::optional<QString> text = decodeStrictUtf8(response.body);
        if (!text)
            throw UserError(QStringLiteral("ответ не в UTF-8"));
        // With exceptions turned off, a syntax error gives a discarded value instead of a throw,
        // hence the separate test that supplies its own description.
        document = ordered_json::parse(text->toStdString(), nullptr, false);
        if (document.is_discarded())
            throw UserError(QStringLiteral("ответ не JSON"));
        if (!document.is_object())
            throw UserError(QStringLiteral("ответ не объект JSON"));
    }
    // Both conditions can change during the request, so they are tested after it and right before
    // the save, with no wait in between. When both apply, the cancellation is the one reported.
    if (isCancelled(cancel))
        throw UserError(kCancelled);
    if (!mayStore())
        throw UserError(kSignedOut);
    SubscriptionStore(folder).save(document); // "нет outbounds" leaves the stored copy alone
    co_return document;
}

// A fetch over a list of routes (here always one): the first document wins; otherwise it fails
// with all descriptions in brackets.
QCoro::Task<ordered_json> fetchOverRoutes(QString subUrl, QString folder,
                                          QList<std::optional<quint16>> routes, HttpLimits limits,
                                          AccountFence mayStore, CancelToken cancel) {
    QStringList failures;
    for (const std::optional<quint16>& route : routes) {
        try {
            co_return co_await downloadOnce(subUrl, folder, route, limits, mayStore, cancel);
        } catch (const std::exception& e) {
            // A cancellation or sign-out is collected like any other failure. With one route that
            // answered 502, the final text is "Не удалось загрузить подписку: [HTTP 502]".
            failures << QString::fromUtf8(e.what());
        }
    }
    throw UserError(kFailed + QStringLiteral(": [") + failures.join(QStringLiteral(", ")) + QLatin1Char(']'));
}

} // namespace

QString subscriptionDownloadAddress(const QString& subUrl) {
    QString address = subUrl.trimmed();
    if (address.endsWith(QLatin1String(".json")))
        return address;
    // The suffix belongs to the path, so it goes in front of the query: "sub/abc?x=1" becomes
    // "sub/abc.json?x=1", while "sub/abc" simply gets it at the end.
    const qsizetype query = address.indexOf(QLatin1Char('?'));
    if (query >= 0)
        return address.insert(query, QLatin1String(".json"));
    return address + QLatin1String(".json");
}

QCoro::Task<> fetchXrayDocument(VpnController& controller) {
    const QString subUrl = controller.settings().subUrl();
    if (subUrl.isEmpty())
        co_return;
    // Started without anybody waiting: the controller and the account are checked again after
    // the request.
    const QPointer<VpnController> alive(&controller);
    // Fence, folder and limits are all taken before the wait, while the controller is known to
    // exist.
    const AccountFence mayStore = accountFence(controller);
    const QString folder = dataDirectory(controller);
    const HttpLimits limits{controller.timings().xrayConnectLimit, controller.timings().xrayLimit};
    ordered_json document;
    try {
        const std::unique_ptr<QNetworkAccessManager> client = makeHttpClient();
        const HttpResponse response =
            co_await httpGet(*client, QUrl(subUrl + QStringLiteral(".xray")), limits);
        if (response.status != 200)
            co_return;
        const std::optional<QString> text = decodeStrictUtf8(response.body);
        if (!text)
            co_return;
        document = ordered_json::parse(text->toStdString(), nullptr, false);
    } catch (const std::exception&) {
        // This fetch is optional: a failed request ends it quietly, as do a wrong status and
        // undecodable text.
        co_return;
    }
    // A list is reduced to its first element, so [A, B] continues as A. An empty list or a
    // discarded parse stays a non-object and is dropped by the next check.
    if (document.is_array() && !document.empty())
        document = ordered_json(document.front());
    if (!alive || !mayStore() || !document.is_object())
        co_return;
    // The auxiliary core's outbound file lives in the data folder; writing it needs no running core.
    XrayRunner(alive->platform(), folder).saveCdnOutbound(document);
}

QCoro::Task<ordered_json> downloadSubscription(VpnController& controller, QString bootstrapCore,
                                               CancelToken cancel) {
    if (isCancelled(cancel))
        throw UserError(kFailed + QStringLiteral(": [") + kCancelled + QLatin1Char(']'));
    // Not awaited, so its outcome neither delays nor fails the subscription download. It comes
    // after the cancellation check so that a call already cancelled starts no request.
    detach(fetchXrayDocument(controller));
    const AccountFence mayStore = accountFence(controller);

    const QString subUrl = controller.settings().subUrl();
    const QString folder = dataDirectory(controller);
    const HttpLimits limits{controller.timings().subscriptionConnectLimit,
                            controller.timings().subscriptionLimit};

    // An empty port means no local proxy.
    const QList<std::optional<quint16>> direct = {std::nullopt};
    if (controller.state().status == VpnStatus::Connected)
        co_return co_await fetchOverRoutes(subUrl, folder, direct, limits, mayStore, cancel);

    // Shared with the tunnel fetches, which may finish after the run has returned.
    auto lines = std::make_shared<QStringList>();
    // Turns a failed fetch through the given port into a line of the report and an empty result,
    // so that the exception does not reach the bootstrap run.
    const BootstrapAttempt<ordered_json> attempt =
        [subUrl, folder, limits, lines, mayStore,
         cancel](quint16 port) -> QCoro::Task<std::optional<ordered_json>> {
        try {
            const QList<std::optional<quint16>> routes = {port};
            co_return std::optional<ordered_json>(
                co_await fetchOverRoutes(subUrl, folder, routes, limits, mayStore, cancel));
        } catch (const std::exception& e) {
            lines->append(QStringLiteral("туннель :") + QString::number(port) + QStringLiteral(": ") +
                          cutDescription(QString::fromUtf8(e.what())));
        }
        co_return std::nullopt;
    };
    std::optional<ordered_json> document = co_await runBootstrap<ordered_json>(
        attempt, *lines, BootstrapSetup::forController(controller, bootstrapCore), cancel);
    // The document was already saved by the attempt that fetched it, so it is just handed over.
    if (document)
        co_return std::move(*document);
    // Called off: nobody waits for the direct try either.
    if (isCancelled(cancel))
        throw UserError(kFailed + QStringLiteral(": [") + kCancelled + QLatin1Char(']'));

    try {
        co_return co_await fetchOverRoutes(subUrl, folder, direct, limits, mayStore, cancel);
    } catch (const std::exception& e) {
        lines->append(QStringLiteral("напрямую: ") + cutDescription(QString::fromUtf8(e.what())));
    }
    // Reached when the tunnel and direct tries have both failed: the heading, a blank line, then
    // one row per recorded failure, the direct one added last by this function.
    throw UserError(kFailed + QStringLiteral("\n\n") + lines->join(QLatin1Char('\n')));
}
