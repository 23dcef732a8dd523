#include "control_api_client.h"

#include "net/http_request.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <limits>
#include <nlohmann/json.hpp>

using nlohmann::ordered_json;

namespace {

// Qt opens at most six connections per host and port; a seventh request would queue.
constexpr int kRequestsPerLane = 6;
// Idle clients kept for the next round; the rest go once their requests have ended.
constexpr size_t kIdleLanesKept = 2;

// Encodes "/" too, so a name stays one path segment: "a/b" becomes "a%2Fb".
QByteArray encodeName(const QString& name) {
    return QUrl::toPercentEncoding(name);
}

// The third argument switches parse exceptions off: broken text comes back as a discarded value,
// and valid JSON that is no object (a list, a number) is turned away as well.
std::optional<ordered_json> parseObject(const QString& text) {
    const ordered_json doc = ordered_json::parse(text.toStdString(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return std::nullopt;
    return doc;
}

} // namespace

// One GET "/traffic" at a time; a new one 2 s after the body ends or fails, until destroyed.
struct ControlApiClient::Lane {
    // `active` counts the requests between takeLane and releaseLane; a lane with a count above
    // zero is never removed.
    std::unique_ptr<QNetworkAccessManager> http = makeHttpClient();
    int active = 0;
};

// Holds at most one reply: m_reply is null while the retry timer runs, and drop() clears it before
// open() can set the next one. Listener code runs inside readLines, so after each call to it this
// object may be gone.
class ControlApiClient::TrafficStream : public QObject, public StreamSubscription {
public:
    TrafficStream(std::shared_ptr<ControlApiClient> client, std::function<void(TrafficSample)> onSample)
        : m_client(std::move(client)), m_onSample(std::move(onSample)) {
        m_retry.setSingleShot(true);
        QObject::connect(&m_retry, &QTimer::timeout, this, [this] { open(); });
        open();
    }
    ~TrafficStream() override { drop(); }

private:
    void open() {
        if (m_client->m_closed)
            return;
        QNetworkRequest request = m_client->requestFor("/traffic", {});
        // Zero means no transfer timeout; this body has no end, and a quiet stretch must not abort
        // it.
        request.setTransferTimeout(0);
        m_reply = m_client->m_streamHttp->get(request);
        QObject::connect(m_reply, &QNetworkReply::readyRead, this, [this] { readLines(); });
        QObject::connect(m_reply, &QNetworkReply::finished, this, [this] {
            // readLines calls the listener, which may destroy this stream; without the guard
            // restartLater would then run on a dead object. If readLines has already restarted
            // after a bad line, the second restartLater merely starts the timer again.
            const QPointer<TrafficStream> alive(this);
            readLines();
            if (alive)
                restartLater();
        });
    }

    void readLines() {
        if (!m_reply)
            return;
        // A chunk may end in the middle of a line. The rest waits in m_buffer for the next
        // readyRead: after `{"up":1,"do` nothing is reported until the part with the newline
        // arrives. An unfinished last line is thrown away by drop().
        m_buffer += m_reply->readAll();
        qsizetype end;
        while ((end = m_buffer.indexOf('\n')) >= 0) {
            const QByteArray line = m_buffer.left(end).trimmed();
            m_buffer.remove(0, end + 1);
            if (line.isEmpty())
                continue;
            const std::optional<TrafficSample> sample = parseTrafficLine(line);
            if (!sample) {
                // A line that is no sample ends this connection instead of being skipped; the
                // samples already delivered stand.
                restartLater();
                return;
            }
            // The listener may end the subscription from inside, destroying this stream.
            const QPointer<TrafficStream> alive(this);
            m_onSample(*sample);
            // m_reply is null here when the call led to a restart, for example through close():
            // the buffer is then empty and belongs to no reply.
            if (!alive || !m_reply)
                return;
        }
    }

    // Can be called repeatedly and leaves the stream idle: no timer, no buffered text, no reply.
    void drop() {
        m_retry.stop();
        m_buffer.clear();
        if (!m_reply)
            return;
        QNetworkReply* reply = m_reply;
        m_reply = nullptr;
        // abort() emits finished() at once, so the connections go first; otherwise the handler
        // would start a reconnect from inside the destructor or a restart.
        QObject::disconnect(reply, nullptr, this, nullptr);
        reply->abort();
        // Deleted later, since drop() may be running inside one of this reply's own signals.
        reply->deleteLater();
    }

    void restartLater() {
        drop();
        m_retry.start(m_client->m_timings.trafficRetry);
    }

    // Keeps m_streamHttp, the manager that owns the reply, alive for as long as the stream.
    std::shared_ptr<ControlApiClient> m_client;
    std::function<void(TrafficSample)> m_onSample;
    QNetworkReply* m_reply = nullptr;
    QByteArray m_buffer;
    QTimer m_retry;
};

ControlApiClient::ControlApiClient(QString secret, QString probeUrl, Timings timings, quint16 port)
    : m_secret(std::move(secret)), m_probeUrl(std::move(probeUrl)), m_timings(timings), m_port(port),
      m_streamHttp(makeHttpClient()) {}

ControlApiClient::~ControlApiClient() = default;

void ControlApiClient::close() {
    // Set first, because aborting runs finished handlers at once: a stream may start its retry
    // timer there, and open() then sees the flag and stays idle.
    m_closed = true;
    for (QNetworkReply* reply : m_streamHttp->findChildren<QNetworkReply*>())
        reply->abort();
    for (const auto& lane : m_lanes)
        for (QNetworkReply* reply : lane->http->findChildren<QNetworkReply*>())
            reply->abort();
}

// Takes the first lane with a free slot and adds one when all are full: 13 requests at once give
// lanes with 6, 6 and 1. The reference stays valid across a co_await while other requests add
// lanes, since the vector moves pointers and not the lanes. Each call needs exactly one
// releaseLane.
ControlApiClient::Lane& ControlApiClient::takeLane() {
    for (const auto& lane : m_lanes) {
        if (lane->active < kRequestsPerLane) {
            ++lane->active;
            return *lane;
        }
    }
    m_lanes.push_back(std::make_unique<Lane>());
    ++m_lanes.back()->active;
    return *m_lanes.back();
}

// May destroy `lane` itself, so the caller must not touch it afterwards. Idle lanes are counted
// from the front: with three idle, the first two stay and the third goes.
void ControlApiClient::releaseLane(Lane& lane) {
    --lane.active;
    size_t idle = 0;
    for (auto it = m_lanes.begin(); it != m_lanes.end();) {
        if ((*it)->active == 0 && ++idle > kIdleLanesKept) {
            // Its finished replies are still queued for deletion: let them go first.
            (*it)->http.release()->deleteLater();
            it = m_lanes.erase(it);
        } else {
            ++it;
        }
    }
}

QNetworkRequest ControlApiClient::requestFor(const QByteArray& encodedPath,
                                             const QByteArray& encodedQuery) const {
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(m_port);
    // Both parts arrive percent-encoded. The default mode would take "%" literally and send "%2F"
    // as "%252F"; the tolerant mode keeps it.
    url.setPath(QString::fromLatin1(encodedPath), QUrl::TolerantMode);
    if (!encodedQuery.isEmpty())
        url.setQuery(QString::fromLatin1(encodedQuery), QUrl::TolerantMode);
    QNetworkRequest request(url);
    request.setRawHeader("Authorization", "Bearer " + m_secret.toUtf8());
    return request;
}

// The arguments are taken by value because the coroutine uses them after it may have been
// suspended. Throws on a closed client and on a failed request, and returns replies of any status,
// so a caller that cares checks the status itself.
QCoro::Task<HttpResponse> ControlApiClient::get(QByteArray encodedPath, QByteArray encodedQuery,
                                                std::chrono::milliseconds limit) {
    if (m_closed)
        throw HttpError(QStringLiteral("control client closed"), false);
    const auto keepAlive = shared_from_this();
    Lane& lane = takeLane();
    std::optional<HttpResponse> response;
    std::exception_ptr failure;
    try {
        response = co_await httpRequest(*lane.http, requestFor(encodedPath, encodedQuery),
                                        QByteArrayLiteral("GET"), QByteArray(), HttpLimits{limit, limit});
    } catch (...) {
        // Stored and rethrown below, so that the lane is released once on success and on failure
        // alike. A lane that is not released would keep its slot taken for good.
        failure = std::current_exception();
    }
    releaseLane(lane);
    if (failure)
        std::rethrow_exception(failure);
    co_return *response;
}

QCoro::Task<bool> ControlApiClient::isCoreAnswering() {
    const auto keepAlive = shared_from_this();
    try {
        const HttpResponse response = co_await get("/version", {}, m_timings.controlVersionLimit);
        // Another status, such as 401 for a wrong secret, counts as not answering.
        co_return response.status == 200;
    } catch (...) {
        co_return false;
    }
}

// One value, nullopt, stands for a failed request, a status other than 200, an unreadable reply
// and a group without a member; callers cannot tell them apart.
QCoro::Task<std::optional<QString>> ControlApiClient::currentMember(QString group) {
    const auto keepAlive = shared_from_this();
    try {
        const HttpResponse response =
            co_await get("/proxies/" + encodeName(group), {}, m_timings.controlReadLimit);
        if (response.status != 200)
            co_return std::nullopt;
        co_return parseCurrentMember(decodeByContentType(response.body, response.contentType));
    } catch (...) {
        co_return std::nullopt;
    }
}

// Tries twice and gives 0 when neither try yields a positive delay, so a dead outbound can take up
// to two controlDelayLimit periods. The status is not checked: an error reply without a numeric
// "delay" reads as 0 and leads to the second try.
QCoro::Task<int> ControlApiClient::measureDelay(QString name) {
    // The caller may drop the client while this waits; the members are read after the wait.
    const auto keepAlive = shared_from_this();
    const QByteArray path = "/proxies/" + encodeName(name) + "/delay";
    // The probe address is encoded whole; a "&" inside it would otherwise end the "url" parameter
    // early.
    const QByteArray query = "url=" + QUrl::toPercentEncoding(m_probeUrl) + "&timeout=6000";
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            const HttpResponse response = co_await get(path, query, m_timings.controlDelayLimit);
            const int value = parseDelay(decodeByContentType(response.body, response.contentType));
            if (value > 0)
                co_return value;
        } catch (...) {
        }
    }
    co_return 0;
}

// The last history entry counts: a history of 80 and 95 gives 95. One entry of the wrong shape
// empties the whole result, so the caller never gets a partial map.
QHash<QString, int> ControlApiClient::parseLastDelays(const QString& text) {
    // Key order does not matter here, and the ordered map's insert is linear per key, which
    // makes a reply with thousands of outbounds quadratic to parse.
    const nlohmann::json object = nlohmann::json::parse(text.toStdString(), nullptr, false);
    // The checks must come in this order: reading a missing key through [] on a const object is
    // undefined.
    if (object.is_discarded() || !object.is_object() || !object.contains("proxies") ||
        !object["proxies"].is_object())
        return {};
    QHash<QString, int> delays;
    for (const auto& [name, entry] : object["proxies"].items()) {
        if (!entry.is_object())
            return {};
        // The core deletes an outbound's history when a test of it fails: none is unreachable.
        const auto history = entry.find("history");
        if (history == entry.end() || (history->is_array() && history->empty())) {
            delays.insert(QString::fromStdString(name), 0);
            continue;
        }
        if (!history->is_array() || !history->back().is_object())
            return {};
        const auto delay = history->back().find("delay");
        if (delay == history->back().end() || !delay->is_number_integer())
            return {};
        delays.insert(QString::fromStdString(name), delay->get<int>());
    }
    return delays;
}

// An empty map also stands for a failed request or an error reply without "proxies".
QCoro::Task<QHash<QString, int>> ControlApiClient::lastDelays() {
    const auto keepAlive = shared_from_this();
    try {
        const HttpResponse response = co_await get("/proxies", {}, m_timings.controlReadLimit);
        co_return parseLastDelays(decodeByContentType(response.body, response.contentType));
    } catch (...) {
        co_return QHash<QString, int>();
    }
}

// Unlike the reads, this lets failures out, because the caller must know whether the group moved.
// It takes and releases its lane by hand, since get() sends no body.
QCoro::Task<> ControlApiClient::selectMember(QString member, QString group) {
    if (m_closed)
        throw HttpError(QStringLiteral("control client closed"), false);
    const auto keepAlive = shared_from_this();
    QNetworkRequest request = requestFor("/proxies/" + encodeName(group), {});
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // Goes through the serializer so that quotes or backslashes in a name are escaped: "auto"
    // gives {"name":"auto"}.
    const QByteArray body = QByteArray::fromStdString(ordered_json{{"name", member.toStdString()}}.dump());
    // A day instead of a read limit, so that a slow switch is not reported as failed; close() can
    // still abort it.
    const std::chrono::milliseconds unlimited = std::chrono::hours(24);
    Lane& lane = takeLane();
    std::exception_ptr failure;
    HttpResponse response;
    try {
        response = co_await httpRequest(*lane.http, request, QByteArrayLiteral("PUT"), body,
                                        HttpLimits{unlimited, unlimited});
    } catch (...) {
        failure = std::current_exception();
    }
    releaseLane(lane);
    if (failure)
        std::rethrow_exception(failure);
    // The core answers a switch it refuses with 400 ("Must be a Selector", "Selector update
    // error: not found") or 404 (no such group): the group stays where it was.
    if (response.status < 200 || response.status > 299)
        throw SelectRefused(QStringLiteral("%1 → %2: %3 %4")
                                .arg(group, member)
                                .arg(response.status)
                                .arg(decodeByContentType(response.body, response.contentType).trimmed()));
}

QCoro::Task<std::optional<ordered_json>> ControlApiClient::fetchConnections() {
    const auto keepAlive = shared_from_this();
    try {
        const HttpResponse response = co_await get("/connections", {}, m_timings.controlReadLimit);
        if (response.status != 200)
            co_return std::nullopt;
        // Passes the raw bytes on, without decodeByContentType: parseConnections does its own
        // strict decoding and gives nullopt for bytes that are not UTF-8.
        co_return parseConnections(response.body);
    } catch (...) {
        co_return std::nullopt;
    }
}

std::optional<QString> ControlApiClient::parseCurrentMember(const QString& text) {
    const auto object = parseObject(text);
    if (!object || !object->contains("now") || !(*object)["now"].is_string())
        return std::nullopt;
    // A URL-test group has no member before its first check and reports "".
    const std::string now = (*object)["now"].get<std::string>();
    if (now.empty())
        return std::nullopt;
    return QString::fromStdString(now);
}

int ControlApiClient::parseDelay(const QString& text) {
    const auto object = parseObject(text);
    if (!object)
        return 0;
    const auto delay = object->find("delay");
    if (delay == object->end() || !delay->is_number())
        return 0;
    // A value beyond int is no delay the core measured (and converting it would be undefined).
    const double value = delay->get<double>();
    // The fraction is cut off: 120.7 gives 120 and 0.5 gives 0, the same as no result. Negative
    // values and 3000000000 give 0 as well.
    return value > 0 && value <= std::numeric_limits<int>::max() ? int(value) : 0;
}

std::optional<ordered_json> ControlApiClient::parseConnections(const QByteArray& body) {
    const std::optional<QString> text = decodeStrictUtf8(body);
    if (!text)
        return std::nullopt;
    return parseObject(*text);
}

// Both counters must be integers: {"up":10,"down":2048} gives a sample, {"up":10} or a fraction
// gives nullopt, upon which the stream reconnects.
std::optional<TrafficSample> ControlApiClient::parseTrafficLine(const QByteArray& line) {
    const std::optional<QString> text = decodeStrictUtf8(line);
    const std::optional<ordered_json> object = text ? parseObject(*text) : std::nullopt;
    if (!object || !object->contains("up") || !object->contains("down") ||
        !(*object)["up"].is_number_integer() || !(*object)["down"].is_number_integer())
        return std::nullopt;
    return TrafficSample{(*object)["up"].get<qint64>(), (*object)["down"].get<qint64>()};
}

std::unique_ptr<StreamSubscription>
ControlApiClient::trafficSamples(std::function<void(TrafficSample)> onSample) {
    // The constructor sends the request straight away. On a closed client it sends none, and the
    // handle stays silent.
    return std::make_unique<TrafficStream>(shared_from_this(), std::move(onSample));
}
