/*
 * Sends one HTTP request as a coroutine and ends in either an HttpResponse or a thrown HttpError;
 * the decoders at the end turn a body into text. httpGet only builds the request for httpRequest,
 * where two timers, an optional cancel token and the reply's finished signal meet. Timers and
 * token do no more than abort the reply; the checks after the wait decide which error is thrown.
 * The client is held by reference and must outlive the awaited call.
 */
#include "http_request.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>
#include <QTimer>
#include <QUrl>
#include <qcoro/qcorosignal.h>

namespace {

// The coroutine may be resumed from within the reply's own finished signal and end there, so the
// reply is deleted from the event loop and not while it is still emitting.
struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};

// For `text/html; Charset="utf-8"` the second part matches in any letter case, eight characters
// are cut off and the quotes dropped, which leaves utf-8. Empty when no charset is declared.
QByteArray charsetOf(const QByteArray& contentType) {
    for (const QByteArray& part : contentType.split(';')) {
        const QByteArray p = part.trimmed();
        if (p.toLower().startsWith("charset=")) {
            QByteArray value = p.mid(8).trimmed();
            if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
                value = value.mid(1, value.size() - 2);
            return value;
        }
    }
    return {};
}

} // namespace

std::unique_ptr<QNetworkAccessManager> makeHttpClient(std::optional<quint16> proxyPort) {
    // A manager without a proxy of its own falls back to the application's proxy settings, so a
    // direct client has to say NoProxy.
    auto client = std::make_unique<QNetworkAccessManager>();
    if (proxyPort)
        client->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), *proxyPort));
    else
        client->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    return client;
}

// Failure texts reach the screen and the support report; a URL's path and query can carry a
// subscription link or a token, so only the origin of the address may show.
static QString withoutAddress(QString text, const QUrl& url) {
    const QString origin =
        url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
            .toString();
    // The forms with the query go first: if the address without it were replaced earlier, "?k=1"
    // would stay behind in the text.
    for (const QUrl::FormattingOptions form :
         {QUrl::FormattingOptions(QUrl::None), QUrl::FormattingOptions(QUrl::FullyEncoded),
          QUrl::FormattingOptions(QUrl::RemoveQuery),
          QUrl::FormattingOptions(QUrl::RemoveQuery | QUrl::FullyEncoded)}) {
        const QString address = url.toString(form);
        if (!address.isEmpty())
            text.replace(address, origin);
    }
    // Catches a text that quotes the path without the host. A bare "/" is left out, or every slash
    // in the text would go.
    const QString path = url.path(QUrl::FullyEncoded);
    if (path.size() > 1)
        text.replace(path, QString());
    return text;
}

QCoro::Task<HttpResponse> httpRequest(QNetworkAccessManager& client, QNetworkRequest request,
                                      QByteArray method, QByteArray body, HttpLimits limits,
                                      CancelToken cancel) {
    if (isCancelled(cancel))
        throw HttpError(QStringLiteral("cancelled"), false);
    request.setTransferTimeout(0); // our own limits below
    // A redirect is an answer like any other status: following it would turn a POST into a GET
    // and send the request somewhere nobody chose.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    std::unique_ptr<QNetworkReply, DeleteLater> reply(
        method == "GET" ? client.get(request) : client.sendCustomRequest(request, method, body));

    bool sent = false;
    bool timedOut = false;
    QTimer connectLimit;
    QTimer totalLimit;
    connectLimit.setSingleShot(true);
    totalLimit.setSingleShot(true);
    QNetworkReply* r = reply.get();
    // The timer is the context object because the reply outlives this frame until its deferred
    // deletion; the connection ends with the timer, so the lambda cannot touch locals that are
    // gone.
    QObject::connect(r, &QNetworkReply::requestSent, &connectLimit, [&] {
        sent = true;
        connectLimit.stop();
    });
    QObject::connect(&connectLimit, &QTimer::timeout, r, [&] {
        if (!sent) {
            // Set before abort(), which emits finished: the code after the wait reads this flag.
            timedOut = true;
            r->abort();
        }
    });
    QObject::connect(&totalLimit, &QTimer::timeout, r, [&] {
        timedOut = true;
        r->abort();
    });
    // Both clocks start together. With limits of 5 and 20 seconds, a request sent after 2 stops
    // the first and has 18 left for its answer.
    connectLimit.start(limits.connect);
    totalLimit.start(limits.total);
    if (cancel) {
        // From the event loop: the caller of cancel() is not re-entered by what this request's
        // waiters do next.
        const QPointer<QNetworkReply> calledOff(r);
        // A cancel that comes after the reply is gone finds a null pointer and does nothing.
        cancel->onCancel([calledOff] {
            if (calledOff)
                QTimer::singleShot(0, calledOff, [calledOff] { calledOff->abort(); });
        });
    }

    // A reply that has already finished does not emit the signal again, and the wait would not
    // end.
    if (!r->isFinished())
        co_await qCoro(r, &QNetworkReply::finished);
    connectLimit.stop();
    totalLimit.stop();

    // An aborted reply carries an error of its own, so the two causes are tested before it; a
    // time-out wins when both apply.
    if (timedOut)
        throw HttpError(QStringLiteral("timed out"), true);
    if (isCancelled(cancel))
        throw HttpError(QStringLiteral("cancelled"), false);
    const QVariant status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        throw HttpError(withoutAddress(r->errorString(), request.url()), false);
    // Errors below 200 are the transport's (connection, proxy) and a protocol failure is a
    // malformed transfer: the body was cut off. The others only repeat the HTTP status.
    if ((r->error() != QNetworkReply::NoError && r->error() < QNetworkReply::ContentAccessDenied) ||
        r->error() == QNetworkReply::ProtocolFailure)
        throw HttpError(withoutAddress(r->errorString(), request.url()), false);
    // A 404 or an unfollowed 302 arrives here just like a 200; judging the status is left to the
    // caller.
    HttpResponse response;
    response.status = status.toInt();
    response.body = r->readAll();
    response.contentType = r->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    co_return response;
}

QCoro::Task<HttpResponse> httpGet(QNetworkAccessManager& client, const QUrl& url, HttpLimits limits,
                                  HttpHeaders headers, CancelToken cancel) {
    QNetworkRequest request(url);
    // A name listed twice keeps its last value, as setRawHeader replaces the earlier one.
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);
    co_return co_await httpRequest(client, request, QByteArrayLiteral("GET"), QByteArray(), limits,
                                   std::move(cancel));
}

std::optional<QString> decodeStrictUtf8(const QByteArray& bytes) {
    // Stateless makes a character cut off at the end an error; otherwise the decoder would hold
    // its bytes for a next call.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    // Decoding happens in the conversion to QString, so the type must be spelled out: with auto,
    // hasError() would be asked before a byte was read.
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

QString decodeByContentType(const QByteArray& body, const QByteArray& contentType) {
    const QByteArray charset = charsetOf(contentType);
    if (!charset.isEmpty()) {
        // A charset name Qt does not know gives an invalid decoder, and the choice falls to the
        // media type below.
        QStringDecoder decoder(charset.constData());
        if (decoder.isValid())
            return decoder.decode(body);
    }
    const QByteArray mime = contentType.split(';').first().trimmed().toLower();
    if (mime == "application/json")
        return QString::fromUtf8(body);
    return QString::fromLatin1(body);
}
