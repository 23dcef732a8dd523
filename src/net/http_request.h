#pragma once

#include "common/cancellation.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <stdexcept>

class QNetworkAccessManager;
class QNetworkRequest;
class QUrl;

// Limits of one request: `connect` until the request has gone out (connection, proxy tunnel and
// TLS are up), `total` for the whole exchange.
struct HttpLimits {
    std::chrono::milliseconds connect;
    std::chrono::milliseconds total;
};

struct HttpResponse {
    int status = 0;
    QByteArray body;
    QByteArray contentType;
};

// A request that got no HTTP answer: no connection, a time-out, a broken transfer.
class HttpError : public std::runtime_error {
public:
    HttpError(const QString& text, bool timedOut)
        : std::runtime_error(text.toStdString()), m_timedOut(timedOut) {}
    bool timedOut() const { return m_timedOut; }
    QString text() const { return QString::fromUtf8(what()); }

private:
    bool m_timedOut;
};

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// A short-lived client: direct, or through the local HTTP proxy at 127.0.0.1:`proxyPort`.
std::unique_ptr<QNetworkAccessManager> makeHttpClient(std::optional<quint16> proxyPort = std::nullopt);

// Any HTTP status is an answer; only a missing answer throws HttpError, also when `cancel` calls
// the request off (then at once).
QCoro::Task<HttpResponse> httpRequest(QNetworkAccessManager& client, QNetworkRequest request,
                                      QByteArray method, QByteArray body, HttpLimits limits,
                                      CancelToken cancel = {});
QCoro::Task<HttpResponse> httpGet(QNetworkAccessManager& client, const QUrl& url, HttpLimits limits,
                                  HttpHeaders headers = {}, CancelToken cancel = {});

// UTF-8 that rejects malformed input; none when the bytes are not valid UTF-8.
std::optional<QString> decodeStrictUtf8(const QByteArray& bytes);
// As an HTTP client decodes text: the declared charset; else UTF-8 for application/json and
// ISO-8859-1 for everything else, also without a content type.
QString decodeByContentType(const QByteArray& body, const QByteArray& contentType);
