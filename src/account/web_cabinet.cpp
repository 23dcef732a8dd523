/*
 * Signs in through the browser. startCabinetSignIn() stores a random state, opens an HTTP server
 * on a loopback port for this one attempt and sends the browser to the cabinet with both values.
 * The request that comes back is checked against the stored state, and its token goes to
 * completeCabinetSignIn(), which fetches the e-mail and stores the account. The state in the
 * settings ties the steps together: once it is removed or replaced, late and repeated callbacks
 * are refused.
 */
#include "web_cabinet.h"

#include "account/device_link.h"
#include "account/sign_in.h"
#include "common/clock.h"
#include "common/detach.h"
#include "common/user_error.h"
#include "engine/describe_error.h"
#include "engine/vpn_controller.h"
#include "platform/platform.h"
#include "settings/settings_store.h"

#include <QPointer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <qcoro/qcorosignal.h>

namespace {

const QString kServerName = QStringLiteral("cabinetCallbackServer");
constexpr auto kCallbackPath = "/torvex-login";

// The script replaces the current history entry with "/", so the token and state of the callback
// do not stay in the address bar. The page is built from constants alone and repeats nothing of
// the request.
QByteArray resultPage(bool accepted) {
    const QByteArray heading =
        accepted ? QByteArrayLiteral("Готово — TORVEX вошёл") : QByteArrayLiteral("Ссылка устарела");
    const QByteArray text = accepted
                                ? QByteArrayLiteral("Вернитесь в приложение. Эту вкладку можно закрыть.")
                                : QByteArrayLiteral("Нажмите в TORVEX «Войти через личный кабинет» ещё раз.");
    return QByteArrayLiteral(
               "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\">"
               "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
               "<title>TORVEX</title>"
               "<script>history.replaceState(null,'','/');</script>"
               "<style>body{margin:0;height:100vh;display:grid;place-items:center;background:#060A18;"
               "color:#E8ECF8;font:16px system-ui,sans-serif;text-align:center}h1{font-size:22px}"
               "p{color:#8A93B2}</style></head><body><div><h1>") +
           heading + QByteArrayLiteral("</h1><p>") + text + QByteArrayLiteral("</p></div></body></html>");
}

// The loopback server of one attempt. A child of the controller while it is the current one.
// The browser's request line is all it reads: the answer is the same whatever the headers say.
class CabinetCallbackServer : public QObject {
public:
    explicit CabinetCallbackServer(VpnController& controller)
        : QObject(&controller), m_controller(controller) {
        setObjectName(kServerName);
    }

    // The object name marks the current server. stop() clears it, so a server that still waits for
    // its deleteLater() is not found here.
    static CabinetCallbackServer* current(VpnController& controller) {
        return controller.findChild<CabinetCallbackServer*>(kServerName, Qt::FindDirectChildrenOnly);
    }

    // Port 0 lets the system choose a free port, which is returned for use in the browser's
    // address. If this throws, the caller has to call stop(), as the object is already a named
    // child of the controller.
    quint16 open() {
        m_listener = new QTcpServer(this);
        // Loopback only: the token must never be reachable from another machine.
        if (!m_listener->listen(QHostAddress::LocalHost, 0))
            throw UserError(QStringLiteral("Не удалось начать вход через кабинет: ") +
                            m_listener->errorString());
        QObject::connect(m_listener, &QTcpServer::newConnection, this, [this] { takeConnections(); });
        auto* timer = new QTimer(this);
        timer->setSingleShot(true);
        // cancelCabinetSignIn() acts on whichever attempt is current, so a server that has been
        // replaced but not yet deleted must not cancel its successor.
        QObject::connect(timer, &QTimer::timeout, this, [this] {
            if (current(m_controller) == this)
                cancelCabinetSignIn(m_controller);
        });
        timer->start(m_controller.timings().cabinetWait);
        return m_listener->serverPort();
    }

    // Stops serving: no new connections, open ones dropped, and this server forgotten.
    void stop() {
        if (m_stopped)
            return;
        // A second call does nothing. deleteLater() is used instead of delete because stop() can
        // be reached from this object's own timer callback, which still has to return.
        m_stopped = true;
        setObjectName(QString());
        if (m_listener) {
            m_listener->close();
            for (QTcpSocket* socket : m_listener->findChildren<QTcpSocket*>())
                socket->abort();
        }
        deleteLater(); // also ends the time-out timer
    }

private:
    // A request line longer than this is no callback of ours.
    static constexpr qint64 kMaxRequestLine = 8 * 1024;

    void takeConnections() {
        while (QTcpSocket* socket = m_listener->nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readRequest(socket); });
        }
    }

    void readRequest(QTcpSocket* socket) {
        if (m_stopped || m_accepted || socket->property("answered").toBool()) {
            socket->readAll(); // unread input would make the close a reset that loses the page
            return;
        }
        // readyRead can come before the whole line is there. The part received stays in the
        // socket's buffer until the next signal, unless it has outgrown the limit without a line
        // end.
        if (!socket->canReadLine()) {
            if (socket->bytesAvailable() > kMaxRequestLine)
                answer(socket, false);
            return;
        }
        // "GET /torvex-login?state=...&token=... HTTP/1.1"
        const QList<QByteArray> parts = socket->readLine(kMaxRequestLine + 2).trimmed().split(' ');
        socket->readAll(); // the headers: nothing in them changes the answer
        // A line that does not split into exactly three parts, the last beginning with "HTTP/",
        // becomes an empty URL. Its path is not the callback path, so it gets the refusal page
        // like any other wrong request.
        const QUrl target = parts.size() == 3 && parts[2].startsWith("HTTP/")
                                ? QUrl::fromEncoded(parts[1], QUrl::StrictMode)
                                : QUrl();
        // The state is read for each request and not kept in the server, so a cancelled attempt
        // has nothing to match. A token is returned only when a state is stored, which is why
        // *stored can be used below.
        const std::optional<QString> stored = m_controller.settings().get(keys::ssoState);
        const std::optional<QString> token = acceptedCabinetToken(target, stored);
        answer(socket, token.has_value());
        if (token) {
            // Set before the coroutine starts, so another request that arrives while the page is
            // going out cannot start a second sign-in. A refused request leaves the server open
            // for the right one.
            m_accepted = true; // answers nothing more; closed once this answer is out
            detach(finishAccepted(QPointer<CabinetCallbackServer>(this), QPointer<QTcpSocket>(socket),
                                  *stored, *token));
        }
    }

    static void answer(QTcpSocket* socket, bool accepted) {
        socket->setProperty("answered", true);
        // Content-Length counts bytes, and so does size() of this UTF-8 array, where a Cyrillic
        // letter takes two.
        const QByteArray page = resultPage(accepted);
        socket->write((accepted ? QByteArrayLiteral("HTTP/1.1 200 OK\r\n")
                                : QByteArrayLiteral("HTTP/1.1 400 Bad Request\r\n")) +
                      QByteArrayLiteral("Content-Type: text/html; charset=utf-8\r\n"
                                        "Cache-Control: no-store\r\n"
                                        "Referrer-Policy: no-referrer\r\n"
                                        "Connection: close\r\n"
                                        "Content-Length: ") +
                      QByteArray::number(page.size()) + QByteArrayLiteral("\r\n\r\n") + page);
        if (!accepted)
            socket->disconnectFromHost(); // after what is written has gone out
    }

    // An accepted connection is not closed by answer() but by stop() here, once the page is out.
    // Each wait lasts two seconds at most, then the loop looks at the socket again. The strings
    // are taken by value, since the request that supplied them is over by then.
    static QCoro::Task<> finishAccepted(QPointer<CabinetCallbackServer> self, QPointer<QTcpSocket> socket,
                                        QString state, QString token) {
        // Let the page reach the browser before the connection is dropped.
        while (socket && socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() > 0)
            co_await qCoro(socket.data(), &QTcpSocket::bytesWritten, std::chrono::seconds(2));
        // Deleting the server during the wait ends the sign-in here. If a cancel has come but the
        // deletion is still pending, completeCabinetSignIn() refuses, because the cancel removed
        // the stored state.
        if (!self)
            co_return;
        VpnController& controller = self->m_controller;
        self->stop();
        co_await completeCabinetSignIn(controller, state, token);
    }

    VpnController& m_controller;
    QTcpServer* m_listener = nullptr;
    bool m_stopped = false;
    bool m_accepted = false;
};

void closeCurrentServer(VpnController& controller) {
    if (CabinetCallbackServer* server = CabinetCallbackServer::current(controller))
        server->stop();
}

} // namespace

QString makeCabinetState() {
    // 18 bytes are a multiple of three, so they give exactly 24 Base64 characters. The URL
    // alphabet lets them travel in a query without escaping.
    QByteArray bytes(18, Qt::Uninitialized);
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Gives nothing for another path, a missing or different state, no attempt under way or an empty
// token. The state's presence is checked apart from its value because queryItemValue() returns an
// empty string for a missing item.
std::optional<QString> acceptedCabinetToken(const QUrl& url, const std::optional<QString>& storedState) {
    const QUrlQuery query(url);
    const QString state = query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
    const QString token = query.queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded);
    if (url.path() != QLatin1String(kCallbackPath) || !query.hasQueryItem(QStringLiteral("state")) ||
        !storedState || !constantTimeEquals(state, *storedState) || token.isEmpty())
        return std::nullopt;
    return token;
}

// Differences are gathered over the full length, so the time taken does not tell how many leading
// bytes matched; only a difference in length returns early. For "abc" and "abd" the last pair
// gives 0x63 ^ 0x64 = 7, so the result is false.
bool constantTimeEquals(const QString& a, const QString& b) {
    const QByteArray x = a.toUtf8();
    const QByteArray y = b.toUtf8();
    if (x.size() != y.size())
        return false;
    unsigned char difference = 0;
    for (qsizetype i = 0; i < x.size(); ++i)
        difference |= static_cast<unsigned char>(x[i] ^ y[i]);
    return difference == 0;
}

void startCabinetSignIn(VpnController& controller) {
    const QString state = makeCabinetState();
    // Stored before the browser opens, as the callback may come at any time after that. It also
    // overwrites the state of an earlier attempt, whose callback no longer matches.
    controller.settings().set(keys::ssoState, state);
    controller.mutableState().accountError.reset();

    closeCurrentServer(controller);
    auto* server = new CabinetCallbackServer(controller);
    quint16 port = 0;
    try {
        port = server->open();
    } catch (...) {
        server->stop();
        throw;
    }

    QUrl url(controller.config().accountApiBase + QStringLiteral("/vpn/"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("app"), QStringLiteral("windows"));
    query.addQueryItem(QStringLiteral("state"), state);
    query.addQueryItem(QStringLiteral("port"), QString::number(port));
    url.setQuery(query);
    if (!controller.platform().openUrl(url)) {
        // Nobody can come back to this server, and no waiting text offers to cancel it.
        server->stop();
        throw UserError(QStringLiteral("Не удалось открыть браузер"));
    }

    controller.mutableState().cabinetWaiting = true;
    controller.notify();
}

// Serves the time-out as well. With no attempt under way the steps change nothing, but listeners
// are still notified.
void cancelCabinetSignIn(VpnController& controller) {
    controller.mutableState().cabinetWaiting = false;
    controller.settings().remove(keys::ssoState);
    closeCurrentServer(controller);
    controller.notify();
}

QCoro::Task<> completeCabinetSignIn(VpnController& controller, QString state, QString token) {
    const auto stored = controller.settings().get(keys::ssoState);
    if (!stored || !constantTimeEquals(state, *stored) || controller.state().accountBusy)
        co_return;
    VpnState& shown = controller.mutableState();
    // The state is used up before the first co_await, so a second call with the same values finds
    // nothing stored and returns at once.
    controller.settings().remove(keys::ssoState);
    shown.cabinetWaiting = false;
    shown.accountBusy = true;
    shown.accountError.reset();
    controller.notify();

    try {
        // The token is tried before the old account is signed out, so an expired one costs the
        // user nothing but an error text.
        const auto email = co_await fetchAccountEmail(controller, token);
        if (!email)
            throw UserError(QStringLiteral("Вход в кабинете устарел — войдите в кабинете заново"));
        // Another account is signed in: unlink this device from it first.
        if (controller.settings().get(keys::ssToken))
            co_await signOut(controller);
        SettingsStore& settings = controller.settings();
        settings.set(keys::ssToken, token);
        settings.set(keys::ssTokenAt, controller.clock().now());
        settings.set(keys::ssEmail, *email);
        // The stored status belongs to the previous sign-in and says nothing about the new token.
        settings.remove(keys::ssStatus);
    } catch (const std::exception& e) {
        // The failed attempt's state is already gone, so trying again means a new
        // startCabinetSignIn(). No account sync follows on this path.
        shown.accountError = describeError(e);
        shown.accountBusy = false;
        controller.notify();
        co_return;
    }
    shown.accountBusy = false;
    controller.notify();
    co_await controller.syncAccount();
}
