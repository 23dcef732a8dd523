#pragma once

#include "common/timings.h"
#include "controller_services.h"

#include <QHash>
#include <QString>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <qcoro/qcorotask.h>
#include <stdexcept>
#include <vector>

class QNetworkAccessManager;

// The core answered a selector switch with a status other than 2xx; the text says which.
class SelectRefused : public std::runtime_error {
public:
    explicit SelectRefused(const QString& text) : std::runtime_error(text.toStdString()) {}
};
class QNetworkReply;
class QNetworkRequest;
struct HttpResponse;

// The running core's local control API. Reads never throw: each has a time limit and a fallback
// value, so periodic jobs keep running when the core hangs or is gone. Requests run side by side:
// an HTTP client opens at most six connections per host and queues the rest while their limits
// run, so concurrent requests are spread over as many clients as they need (a measuring round of
// hundreds of probes must not starve the health check). close() ends everything still in flight.
class ControlApiClient : public std::enable_shared_from_this<ControlApiClient> {
public:
    static constexpr quint16 kDefaultPort = 19190;

    ControlApiClient(QString secret, QString probeUrl, Timings timings, quint16 port = kDefaultPort);
    ~ControlApiClient();

    QString secret() const { return m_secret; }

    QCoro::Task<bool> isCoreAnswering();
    QCoro::Task<std::optional<QString>> currentMember(QString group);
    QCoro::Task<int> measureDelay(QString name);
    QCoro::Task<QHash<QString, int>> lastDelays();
    // Transport failures reach the caller, and so does a switch the core refuses (SelectRefused).
    QCoro::Task<> selectMember(QString member, QString group = QStringLiteral("proxy"));
    QCoro::Task<std::optional<nlohmann::ordered_json>> fetchConnections();
    // Live traffic until the returned handle is destroyed; reconnects after the body ends or fails.
    std::unique_ptr<StreamSubscription> trafficSamples(std::function<void(TrafficSample)> onSample);
    void close();

    // Name -> last measured delay from a "/proxies" reply, 0 for a name without history; empty on
    // any unexpected shape.
    static QHash<QString, int> parseLastDelays(const QString& text);
    // The replies' readers, apart from the requests: the selected member of a group, a delay
    // test's result (0: none), the connection list, and one line of the traffic stream.
    static std::optional<QString> parseCurrentMember(const QString& text);
    static int parseDelay(const QString& text);
    static std::optional<nlohmann::ordered_json> parseConnections(const QByteArray& body);
    static std::optional<TrafficSample> parseTrafficLine(const QByteArray& line);

private:
    class TrafficStream;
    struct Lane;
    // A client with a free connection; released when the request ends.
    Lane& takeLane();
    void releaseLane(Lane& lane);
    QNetworkRequest requestFor(const QByteArray& encodedPath, const QByteArray& encodedQuery) const;
    QCoro::Task<HttpResponse> get(QByteArray encodedPath, QByteArray encodedQuery,
                                  std::chrono::milliseconds limit);

    QString m_secret;
    QString m_probeUrl;
    Timings m_timings;
    quint16 m_port;
    bool m_closed = false;
    std::vector<std::unique_ptr<Lane>> m_lanes;
    std::unique_ptr<QNetworkAccessManager> m_streamHttp; // the endless "/traffic" stream's own
};
