/*
 * Asks the update site for its JSON manifest and turns the answer into an offer, or into none when
 * nothing is newer than the running build. checkForUpdate fetches the body under two time limits
 * and hands it to parseManifest, which reads the typed fields through the small helpers at the
 * top; a field of the wrong type ends the parse with a UserError. The two address functions stand
 * apart: a caller builds the address and tests it first, since checkForUpdate does not apply that
 * rule itself.
 */
#include "update_check.h"

#include "common/user_error.h"
#include "net/http_request.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>
#include <limits>
#include <nlohmann/json.hpp>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

namespace {

using json = nlohmann::json;

struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};

// Never returns, and the field readers lean on that: the line after each type check goes on to
// read the value as that type.
[[noreturn]] void malformed(const char* why) {
    throw UserError(QStringLiteral("Манифест обновления повреждён: ") + QString::fromLatin1(why));
}

// An integer field that fits an int; `fallback` when the field is missing.
int intField(const json& object, const char* key, int fallback) {
    const auto it = object.find(key);
    if (it == object.end())
        return fallback;
    if (!it->is_number_integer())
        malformed(key);
    const auto value = it->get<long long>();
    // An unsigned value above the long long range wraps in the conversion above, so it is compared
    // in its own type: 2^64 - 1 would read as -1 and pass the range check below.
    if (it->is_number_unsigned() &&
        it->get<unsigned long long>() > (unsigned long long)std::numeric_limits<int>::max())
        malformed(key);
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        malformed(key);
    return int(value);
}

// Unlike intField, a number too large for the type is capped, not refused. A missing field gives
// 0, which downloadInstaller treats as an unknown total when the server names no length either.
qint64 sizeField(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end())
        return 0;
    if (!it->is_number_integer())
        malformed(key);
    if (it->is_number_unsigned())
        return qint64(std::min<unsigned long long>(it->get<unsigned long long>(),
                                                   (unsigned long long)std::numeric_limits<qint64>::max()));
    return it->get<qint64>();
}

// Gives nullopt only for a missing optional field; a present one of another type throws either
// way. With `required` true the result can therefore be dereferenced at once.
std::optional<QString> stringField(const json& object, const char* key, bool required) {
    const auto it = object.find(key);
    if (it == object.end()) {
        if (required)
            malformed(key);
        return std::nullopt;
    }
    if (!it->is_string())
        malformed(key);
    return QString::fromStdString(it->get<std::string>());
}

} // namespace

QString manifestUrl(const QString& updateSiteBase) {
    QString base = updateSiteBase;
    // Strips every trailing slash, so a base ending in several gives the same address as one
    // ending in none.
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base + QStringLiteral("/download/torvex-latest.json");
}

bool updateAddressAllowed(const QString& address, const QString& buildUpdateSite) {
    // The build's own site sets the rule, not `address`: the checks below apply only when that
    // site is https.
    if (QUrl(buildUpdateSite).scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0)
        return true;
    const QUrl url(address);
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    if (scheme != QLatin1String("http"))
        return false;
    const QString host = url.host();
    // A host name does not parse as a QHostAddress, so the local name is compared as text; no DNS
    // lookup takes part.
    return QHostAddress(host).isLoopback() ||
           host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0;
}

std::optional<UpdateInfo> parseManifest(const QByteArray& body, int appBuild) {
    const std::optional<QString> text = decodeStrictUtf8(body);
    if (!text)
        malformed("not UTF-8");
    // With exceptions turned off, bad JSON comes back as a discarded value, so it fails through
    // malformed like the other errors.
    const json manifest = json::parse(text->toStdString(), nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object())
        malformed("not a JSON object");

    // Every typed field is checked before anything is decided.
    const int build = intField(manifest, "build", 0);
    const std::optional<QString> version = stringField(manifest, "version", false);
    const int minBuild = intField(manifest, "min_build", 0);
    std::optional<UpdateInfo> offer;
    const auto windows = manifest.find("windows");
    if (windows != manifest.end()) {
        if (!windows->is_object())
            malformed("windows");
        UpdateInfo info;
        info.url = *stringField(*windows, "url", true);
        // Lower case because the download's digest is compared as exact text with lower-case
        // hexadecimal.
        info.sha256 = stringField(*windows, "sha256", true)->toLower();
        info.size = sizeField(*windows, "size");
        offer = info;
    }

    if (!offer || build <= appBuild)
        return std::nullopt;
    offer->build = build;
    offer->version = version.value_or(QString::number(build));
    // With appBuild 12 and build 15, min_build 13 makes the offer forced, while min_build 12
    // leaves it optional.
    offer->forced = minBuild > appBuild;
    return offer;
}

// The parameters are taken by value so that the coroutine keeps its own copies while it is
// suspended.
QCoro::Task<std::optional<UpdateInfo>> checkForUpdate(QString url, int appBuild, Timings timings) {
    // The client lives for this check only; declared first, so it is closed last.
    const std::unique_ptr<QNetworkAccessManager> client = makeHttpClient();
    QNetworkRequest request{QUrl(url)};
    request.setTransferTimeout(0); // the limits below
    std::unique_ptr<QNetworkReply, DeleteLater> reply(client->get(request));
    QNetworkReply* r = reply.get();

    bool sent = false;
    bool arriving = false;
    bool timedOut = false;
    QTimer connectLimit;
    QTimer firstByteLimit;
    connectLimit.setSingleShot(true);
    firstByteLimit.setSingleShot(true);
    QObject::connect(r, &QNetworkReply::requestSent, &connectLimit, [&] {
        sent = true;
        connectLimit.stop();
    });
    const auto started = [&] {
        arriving = true;
        firstByteLimit.stop();
    };
    QObject::connect(r, &QNetworkReply::metaDataChanged, &firstByteLimit, started);
    QObject::connect(r, &QNetworkReply::readyRead, &firstByteLimit, started);
    QObject::connect(&connectLimit, &QTimer::timeout, r, [&] {
        if (!sent) {
            timedOut = true;
            r->abort();
        }
    });
    QObject::connect(&firstByteLimit, &QTimer::timeout, r, [&] {
        if (!arriving) {
            timedOut = true;
            r->abort();
        }
    });
    // Both limits count from this moment, so the first-byte limit includes connecting: with 5 s
    // and 15 s, the answer must begin within 15 s of the start, not 20.
    connectLimit.start(timings.manifestConnectLimit);
    firstByteLimit.start(timings.manifestFirstByteLimit);

    // A reply that has already finished will not emit the signal again, and waiting for it would
    // never end.
    if (!r->isFinished())
        co_await qCoro(r, &QNetworkReply::finished);
    connectLimit.stop();
    firstByteLimit.stop();
    // An abort finishes the reply inside a timer's signal; leave that emission first.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));

    // Tested first: the abort also leaves an error on the reply, which would hide that a time
    // limit was the cause.
    if (timedOut)
        throw HttpError(QStringLiteral("%1: timed out").arg(url), true);
    const QVariant status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        throw HttpError(r->errorString(), false);
    // Comes before the error check because Qt reports an answer such as 404 as an error too; here
    // it just means no offer.
    if (status.toInt() != 200)
        co_return std::nullopt;
    // The status can be 200 and the transfer still break off; a partial body must not reach the
    // parser.
    if (r->error() != QNetworkReply::NoError)
        throw HttpError(r->errorString(), false);
    co_return parseManifest(r->readAll(), appBuild);
}
