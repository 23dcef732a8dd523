/*
 * Answers the program's account, device, subscription and update requests over loopback HTTP from
 * one JSON state document. handleRequest() counts the request, applies any failure set for its
 * path, streams the installer itself and leaves the rest to route(), whose handlers return an
 * Answer to be written to the socket. Logging in or registering yields a token, and the link and
 * device handlers turn that token back into an account. Accounts, devices and invites change in
 * memory while the state file is just read, so load() comes first and a later load() discards
 * those changes.
 */
#include "dev_backend.h"

#include "update_site.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHttpServerRequest>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>
#include <cstdio>

namespace {

using json = nlohmann::ordered_json;

// A missing key, a value of another type and a body that failed to parse all come out as an empty
// string, so handlers can treat them alike as "not given".
QString str(const json& object, const char* key) {
    if (!object.is_object())
        return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// toStdString() gives UTF-8, the encoding nlohmann::json requires for keys and strings.
std::string s(const QString& text) {
    return text.toStdString();
}

QByteArray dump(const json& value) {
    return QByteArray::fromStdString(value.dump());
}

// A status not listed, such as the 500 of a failed reload or one set in "failures", gets a neutral
// phrase; HTTP clients go by the number.
const char* reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 409:
        return "Conflict";
    case 429:
        return "Too Many Requests";
    default:
        return "Status";
    }
}

// "ann@example.org" -> "a***@example.org"
QString maskEmail(const QString& email) {
    const qsizetype at = email.indexOf(QLatin1Char('@'));
    // Covers both a missing @ (-1) and an address that starts with it (0), where there is no first
    // letter to show.
    if (at <= 0)
        return QStringLiteral("***");
    return email.left(1) + QStringLiteral("***") + email.mid(at);
}

// The argument counts random bytes, not characters: 18 bytes become 24 characters and 9 become 12.
// The URL-safe alphabet without padding lets the result stand in a query string unescaped.
QString randomText(int bytes) {
    QByteArray raw(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->generate(raw.begin(), raw.end());
    return QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

} // namespace

DevBackend::DevBackend(QString stateFile) : m_stateFile(std::move(stateFile)) {}

// The new document is parsed and checked before any member changes, so a failed reload leaves the
// old state in use. A successful one drops tokens, challenges and invite bindings made at run time
// and takes tokens and devices from the file again. The request counts and the challenge counter
// carry on.
bool DevBackend::load(QString* problem) {
    QFile file(m_stateFile);
    if (!file.open(QIODevice::ReadOnly)) {
        *problem = QStringLiteral("cannot read %1: %2").arg(m_stateFile, file.errorString());
        return false;
    }
    // With exceptions turned off, bad JSON gives a discarded value, which the object check below
    // rejects.
    json state = json::parse(file.readAll().toStdString(), nullptr, false);
    if (!state.is_object()) {
        *problem = QStringLiteral("%1 does not hold a JSON object").arg(m_stateFile);
        return false;
    }
    m_state = std::move(state);
    // account() iterates over this array and registerAccount() appends to it, so it has to be an
    // array even when the file has none.
    if (!m_state.contains("accounts") || !m_state["accounts"].is_array())
        m_state["accounts"] = json::array();
    m_tokens.clear();
    m_challenges.clear();
    m_inviteDevice.clear();
    m_installersServed = 0;
    m_devices = json::array();
    if (m_state.contains("tokens") && m_state["tokens"].is_object())
        for (const auto& [token, email] : m_state["tokens"].items())
            if (email.is_string())
                m_tokens.insert(QString::fromStdString(token),
                                QString::fromStdString(email.get<std::string>()));
    if (m_state.contains("devices") && m_state["devices"].is_array())
        m_devices = m_state["devices"];
    return true;
}

// Port 0 lets the system choose a free port, and the return value is the port really in use. Since
// a listening server never has port 0, that value signals failure.
quint16 DevBackend::listenLocal(quint16 port) {
    m_listener = new QTcpServer(this);
    if (!m_listener->listen(QHostAddress::LocalHost, port))
        return 0;
    bind(m_listener);
    return m_listener->serverPort();
}

// Built from the live port, so subscription and installer links stay right when the system chose
// it.
QString DevBackend::base() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(m_listener ? m_listener->serverPort() : 0);
}

// Stays empty because handleRequest() returns true on every path, which tells the server that the
// request has been taken.
void DevBackend::missingHandler(const QHttpServerRequest&, QTcpSocket*) {}

bool DevBackend::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
    const QString path = request.url().path();
    // A delayed reply can fire after the client has gone. QPointer becomes null when the socket is
    // destroyed, and the lambda then does nothing.
    QPointer<QTcpSocket> target(socket);
    const auto send = [target](const Answer& answer) {
        if (!target)
            return;
        QByteArray head =
            "HTTP/1.1 " + QByteArray::number(answer.status) + " " + reason(answer.status) + "\r\n";
        if (!answer.contentType.isEmpty())
            head += "Content-Type: " + answer.contentType + "\r\n";
        if (!answer.location.isEmpty())
            head += "Location: " + answer.location + "\r\n";
        // The length counts the bytes of the body, not its characters. Each reply ends its
        // connection, and disconnectFromHost() first lets the pending data go out.
        head += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
        target->write(head + answer.body);
        target->disconnectFromHost();
    };

    // Failure switches per path: a status with an optional body, silence, or a slow reply.
    json failure;
    if (m_state.contains("failures") && m_state["failures"].is_object() &&
        m_state["failures"].contains(s(path)))
        failure = m_state["failures"][s(path)];
    // Counted before any failure applies, so /control/state also shows requests that were met with
    // silence or an error.
    m_requests[path] += 1;
    if (failure.is_object() && failure.value("silence", false))
        return true; // never answered; the connection stays open
    Answer answer;
    // A set status replaces the handler, so the request changes no accounts or devices. With
    // delay_ms alone the normal handler still runs. For example, {"status": 503, "delay_ms": 2000}
    // sends 503 with the body {} after two seconds.
    if (failure.is_object() && failure.contains("status")) {
        answer.status = failure["status"].get<int>();
        answer.body = failure.contains("body") ? dump(failure["body"]) : QByteArray("{}");
    } else if (path == QLatin1String("/download/torvex-setup.exe")) {
        // Streamed: installers can be large. "corrupt": how many downloads get a flipped byte (-1: all).
        const json update = m_state.value("update", json::object());
        const int corrupt = update.value("corrupt", 0);
        // Compared before the counter goes up: with "corrupt": 2 the downloads numbered 0 and 1
        // are flipped and the third is not. load() resets the counter, so a reload starts the
        // series again.
        const bool flip = corrupt < 0 || m_installersServed < corrupt;
        ++m_installersServed;
        update_site::streamInstaller(socket, QFileInfo(m_stateFile).dir().filePath(str(update, "installer")),
                                     flip, !update.value("no_length", false), this);
        return true;
    } else {
        answer = route(request);
    }
    // The answer is already made at this point, so a delay holds back the reply but not the state
    // changes behind it. Passing this as context cancels the timer if the backend is destroyed
    // first.
    const int delay = failure.is_object() ? failure.value("delay_ms", 0) : 0;
    if (delay > 0)
        QTimer::singleShot(delay, this, [send, answer] { send(answer); });
    else
        send(answer);
    return true;
}

// Picks the handler by path. Parsing does not throw, so a request without a body reaches the
// handlers as a discarded value, which str() reads as empty fields.
DevBackend::Answer DevBackend::route(const QHttpServerRequest& request) {
    const QString path = request.url().path();
    const json body = json::parse(request.body().toStdString(), nullptr, false);
    const QByteArray auth = request.value("Authorization");
    const QString bearer = auth.startsWith("Bearer ") ? QString::fromUtf8(auth.mid(7)) : QString();

    if (path == QLatin1String("/control/reload")) {
        QString problem;
        if (!load(&problem))
            return {500, dump({{"error", s(problem)}})};
        return {200, dump({{"status", "ok"}})};
    }
    if (path == QLatin1String("/control/state")) {
        // The counts include this very request, since handleRequest() counts before it routes.
        json requests = json::object();
        for (auto it = m_requests.cbegin(); it != m_requests.cend(); ++it)
            requests[s(it.key())] = it.value();
        return {200, dump({{"devices", m_devices}, {"tokens", m_tokens.size()}, {"requests", requests}})};
    }

    // Account service.
    if (path == QLatin1String("/api/auth/login"))
        return login(body);
    if (path == QLatin1String("/api/auth/login/verify"))
        return verify(body);
    if (path == QLatin1String("/api/auth/login/resend")) {
        // Checked with contains() first, because operator[] would insert an empty challenge for an
        // unknown id. Resending prints the same code again and leaves the count of attempts as it
        // was.
        const bool known = m_challenges.contains(str(body, "challenge"));
        if (known) {
            const Challenge& challenge = m_challenges[str(body, "challenge")];
            std::printf("e-mail code for %s: %s\n", qPrintable(challenge.email), qPrintable(challenge.code));
            std::fflush(stdout);
        }
        return {known ? 200 : 400,
                dump(known ? json{{"status", "sent"}} : json{{"error", "challenge_expired"}})};
    }
    if (path == QLatin1String("/api/auth/register"))
        return registerAccount(body);
    if (path == QLatin1String("/api/auth/refresh") || path == QLatin1String("/api/auth/me")) {
        // An unknown token yields an empty address, so the check below answers 401 for a missing
        // and an unknown token alike.
        const QString email = m_tokens.value(bearer);
        if (bearer.isEmpty() || email.isEmpty())
            return {401, dump({{"error", "unauthorized"}})};
        if (path.endsWith(QLatin1String("/me")))
            return {200, dump({{"user", {{"email", s(email)}}}})};
        // Refreshing adds a token and does not withdraw the old one, so both work until the next
        // load().
        return {200, dump({{"token", s(issueToken(email))}})};
    }
    if (path == QLatin1String("/vpn/"))
        return cabinetPage(request);

    // VPN backend.
    if (path == QLatin1String("/api/link"))
        return link(body, false);
    if (path == QLatin1String("/api/invite-accept"))
        return link(body, true);
    if (path == QLatin1String("/api/devices"))
        return deviceList(body, {}, false);
    if (path == QLatin1String("/api/device-remove"))
        return deviceList(body, str(body, "target"), true);
    if (path == QLatin1String("/api/invite"))
        return invite(body);
    if (path == QLatin1String("/api/unlink"))
        return unlink(body);

    // Subscription host, rule files, update site.
    if (path.startsWith(QLatin1String("/sub/"))) {
        const QString name = path.mid(5);
        // Both suffixes have five characters, which is why chopped(5) fits either:
        // "/sub/main.json" becomes "main" with ".json". A suffix of another length would need its
        // own cut.
        for (const char* kind : {".json", ".xray"})
            if (name.endsWith(QLatin1String(kind)))
                return subscription(name.chopped(5), QLatin1String(kind));
        return {404, "{}"};
    }
    // The rest of the path is a key in the "rules" map, not a file name; the map's value names the
    // file. An unknown key gives an empty name and so a 404.
    if (path.startsWith(QLatin1String("/rules/")))
        return file(str(m_state.value("rules", json::object()), s(path.mid(7)).c_str()));
    // Connectivity check and exit-country look-up, so a demo needs no outside service.
    if (path == QLatin1String("/generate_204"))
        return {204, {}, {}};
    if (path == QLatin1String("/json"))
        return {200,
                dump(m_state.value(
                    "geo", json{{"query", "127.0.0.1"}, {"country", "Германия"}, {"countryCode", "DE"}}))};
    if (path == QLatin1String("/download/torvex-latest.json"))
        return manifest();
    return {404, dump({{"error", "not_found"}})};
}

// Ignores case and spaces around the given address. The pointer leads into the accounts array, so
// it must not be kept across a registration, which may move the entries.
json* DevBackend::account(const QString& email) {
    for (json& entry : m_state["accounts"])
        if (str(entry, "email").compare(email.trimmed(), Qt::CaseInsensitive) == 0)
            return &entry;
    return nullptr;
}

// Returns null for an empty or unknown token, and also when the token's address no longer matches
// an account.
json* DevBackend::accountOfToken(const QString& token) {
    if (token.isEmpty() || !m_tokens.contains(token))
        return nullptr;
    return account(m_tokens.value(token));
}

QString DevBackend::issueToken(const QString& email) {
    const QString token = QStringLiteral("tok-") + randomText(18);
    m_tokens.insert(token, str(*account(email), "email"));
    return token;
}

DevBackend::Answer DevBackend::login(const json& body) {
    const QString email = str(body, "email");
    const QString password = str(body, "password");
    if (email.isEmpty() || password.isEmpty())
        return {400, dump({{"error", "invalid_input"}})};
    json* entry = account(email);
    // An unknown address and a wrong password get the same reply. The lock is checked afterwards,
    // so it shows just to someone with the right password.
    if (!entry || str(*entry, "password") != password)
        return {401, dump({{"error", "invalid_credentials"}})};
    if (entry->value("locked", false))
        return {429, dump({{"error", "account_locked"}})};
    const QString factor = str(*entry, "second_factor");
    if (factor.isEmpty())
        return {200, dump({{"token", s(issueToken(email))}})};
    // The counter survives load(), so an id handed out before a reload is not given to a new
    // challenge.
    const QString id = QStringLiteral("ch-") + QString::number(++m_counter);
    m_challenges.insert(id, {str(*entry, "email"), str(*entry, "code"), 0});
    json reply{{"status", "second_factor"}, {"challenge", s(id)}, {"method", s(factor)}};
    // A "totp" account gets neither hint nor printed code, since no mail is involved. Any other
    // non-empty factor is handled as a mailed code.
    if (factor != QLatin1String("totp")) {
        reply["hint"] = s(maskEmail(str(*entry, "email")));
        // Stands in for the mail: whoever runs the stand-in reads the code here.
        std::printf("e-mail code for %s: %s\n", qPrintable(str(*entry, "email")),
                    qPrintable(str(*entry, "code")));
        // Output to a pipe is usually buffered, and without the flush a waiting reader might not
        // see the code in time.
        std::fflush(stdout);
    }
    return {200, dump(reply)};
}

DevBackend::Answer DevBackend::verify(const json& body) {
    const QString id = str(body, "challenge");
    if (!m_challenges.contains(id))
        return {400, dump({{"error", "challenge_expired"}})};
    Challenge& challenge = m_challenges[id];
    // The attempt is counted before the code is compared. Five codes are looked at; the sixth
    // request gets 429 even with the right code, and so does each later one for that challenge.
    if (++challenge.attempts > 5)
        return {429, dump({{"error", "too_many_attempts"}})};
    if (str(body, "code") != challenge.code)
        return {400, dump({{"error", "invalid_code"}})};
    // Copied first, because challenge refers into the map entry that the next line removes.
    // Removal makes a challenge good for one login.
    const QString email = challenge.email;
    m_challenges.remove(id);
    return {200, dump({{"token", s(issueToken(email))}})};
}

DevBackend::Answer DevBackend::registerAccount(const json& body) {
    const QString email = str(body, "email").trimmed();
    const QString password = str(body, "password");
    if (!email.contains(QLatin1Char('@')) || password.size() < 8)
        return {400, dump({{"error", "invalid_input"}})};
    if (account(email))
        return {409, dump({{"error", "email_taken"}})};
    // "new_account" serves as a template, so the state file can give new accounts a limit, a
    // subscription or an "active" status. Without a status the account is "not_approved", and
    // link() will refuse it.
    json fresh = m_state.value("new_account", json::object());
    fresh["email"] = s(email);
    fresh["password"] = s(password);
    if (!fresh.contains("status"))
        fresh["status"] = "not_approved";
    // The entry has to be in the array before issueToken() looks it up.
    m_state["accounts"].push_back(fresh);
    return {200, dump({{"token", s(issueToken(email))}})};
}

// The cabinet page: the account signed in to the web cabinet ("cabinet_account") is sent back to
// the program's loopback callback with a fresh token. Only 127.0.0.1 is ever a redirect target.
DevBackend::Answer DevBackend::cabinetPage(const QHttpServerRequest& request) {
    const QUrlQuery query(request.url());
    bool portOk = false;
    const int port = query.queryItemValue(QStringLiteral("port")).toInt(&portOk);
    const QString email = str(m_state, "cabinet_account");
    // toInt() reports failure through portOk for an absent or non-numeric port. The account is
    // looked up here because issueToken() below relies on finding it.
    if (!portOk || port <= 0 || port > 65535 || email.isEmpty() || !account(email))
        return {400, "<html><body>Войдите в кабинет</body></html>", "text/html; charset=utf-8"};
    QUrl back(QStringLiteral("http://127.0.0.1:%1/torvex-login").arg(port));
    QUrlQuery items;
    // The caller's state value goes back with the token, so the program can match the callback to
    // the login it started.
    items.addQueryItem(QStringLiteral("state"),
                       query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded));
    items.addQueryItem(QStringLiteral("token"), issueToken(email));
    back.setQuery(items);
    Answer answer{302, {}, "text/html; charset=utf-8"};
    answer.location = back.toEncoded();
    return answer;
}

// Addresses are compared exactly, so callers pass the spelling stored in the account.
// currentDevice sets just the "current" flag and may be empty when the list is merely counted.
json DevBackend::devicesOf(const QString& email, const QString& currentDevice) const {
    json list = json::array();
    for (const json& device : m_devices)
        if (str(device, "account") == email)
            list.push_back({{"id", device["id"]},
                            {"name", device.value("name", "")},
                            {"platform", device.value("platform", "")},
                            {"current", str(device, "id") == currentDevice},
                            {"last_seen", device.value("last_seen", "")}});
    return list;
}

// Devices are searched in list order, so an id linked to several accounts resolves to the earliest
// entry.
QString DevBackend::accountOfDevice(const QString& deviceId) const {
    for (const json& device : m_devices)
        if (str(device, "id") == deviceId)
            return str(device, "account");
    return {};
}

json DevBackend::linkReply(const json& entry) {
    json reply{{"status", "active"},
               {"email", entry["email"]},
               {"limit", entry.value("limit", 5)},
               {"owner", entry.value("owner", true)}};
    const QString sub = str(entry, "subscription");
    reply["subscription"] = s(base() + QStringLiteral("/sub/") + sub);
    if (entry.contains("lan_seed"))
        reply["lan_seed"] = entry["lan_seed"];
    // With "send_config" the reply already carries the document that subscription() would serve
    // for this name as .json, or an empty object if there is none.
    if (entry.value("send_config", false) && m_state.contains("subscriptions"))
        reply["config"] = m_state["subscriptions"].value(s(sub), json::object());
    return reply;
}

// Links a device by login token or by invite code; both ways end in an account entry and share the
// steps after that. Refusals are sent as HTTP 200 with a word in "status", so clients must read
// the body.
DevBackend::Answer DevBackend::link(const json& body, bool invite) {
    const QString deviceId = str(body, "device_id");
    json* entry = nullptr;
    if (invite) {
        const QString code = str(body, "code");
        const json invites = m_state.value("invites", json::object());
        if (!invites.contains(s(code)))
            return {200, dump({{"status", "invite_invalid"}})};
        const json& known = invites[s(code)];
        if (str(known, "state") == QLatin1String("expired"))
            return {200, dump({{"status", "invite_expired"}})};
        // One device per invite; the same device may send it again on every link step.
        if (str(known, "state") == QLatin1String("used") ||
            (m_inviteDevice.contains(code) && m_inviteDevice.value(code) != deviceId))
            return {200, dump({{"status", "invite_used"}})};
        // This pointer leads into m_state, not into the local copy of the invites, so it stays
        // valid after the block ends.
        entry = account(str(known, "account"));
        if (!entry)
            return {200, dump({{"status", "invite_invalid"}})};
    } else {
        entry = accountOfToken(str(body, "token"));
        if (!entry)
            return {200, dump({{"status", "login_required"}})};
    }
    const QString email = str(*entry, "email");
    // An account without a status counts as active.
    const QString status = str(*entry, "status").isEmpty() ? QStringLiteral("active") : str(*entry, "status");
    if (status != QLatin1String("active"))
        return {200, dump({{"status", s(status)}, {"email", s(email)}})};

    const QString now = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    bool known = false;
    // A device already linked to this account is just marked as seen. It skips the limit check
    // below, so linking again works even when the account is full.
    for (json& device : m_devices)
        if (str(device, "id") == deviceId && str(device, "account") == email) {
            device["last_seen"] = s(now);
            known = true;
        }
    if (!known) {
        const int limit = entry->value("limit", 5);
        // A limit of 0 or less means no limit. With the default of 5, five linked devices are
        // accepted and a sixth new id is refused.
        if (limit > 0 && int(devicesOf(email, {}).size()) >= limit) {
            json reply{{"status", "device_limit"}, {"email", s(email)}};
            if (!entry->value("hide_limit", false))
                reply["limit"] = limit;
            return {200, dump(reply)};
        }
        m_devices.push_back({{"account", s(email)},
                             {"id", s(deviceId)},
                             {"name", body.value("name", "")},
                             {"platform", body.value("platform", "")},
                             {"last_seen", s(now)}});
    }
    // The code is bound to the device after the limit check, so a refused device does not use up
    // the invite.
    if (invite)
        m_inviteDevice.insert(str(body, "code"), deviceId);
    return {200, dump(linkReply(*entry))};
}

DevBackend::Answer DevBackend::deviceList(const json& body, const QString& removeTarget, bool remove) {
    const QString deviceId = str(body, "device_id");
    QString email;
    // The device id is accepted as proof of the account just when no token was sent; a token that
    // is unknown leads to login_required.
    if (json* entry = accountOfToken(str(body, "token")))
        email = str(*entry, "email");
    else if (str(body, "token").isEmpty())
        email = accountOfDevice(deviceId); // a device added by invite has no token
    if (email.isEmpty())
        return {200, dump({{"status", "login_required"}})};
    if (remove) {
        // An entry is dropped when both account and id match, so the same id under another account
        // stays. An unknown target changes nothing and still gets "ok" with the current list.
        json kept = json::array();
        for (const json& device : m_devices)
            if (!(str(device, "account") == email && str(device, "id") == removeTarget))
                kept.push_back(device);
        m_devices = kept;
    }
    return {200, dump({{"status", "ok"},
                       {"devices", devicesOf(email, deviceId)},
                       {"limit", account(email)->value("limit", 5)}})};
}

DevBackend::Answer DevBackend::invite(const json& body) {
    json* entry = accountOfToken(str(body, "token"));
    if (!entry)
        return {200, dump({{"status", "login_required"}})};
    if (str(*entry, "status") == QLatin1String("not_approved"))
        return {200, dump({{"status", "not_approved"}})};
    const QString code = randomText(9);
    // operator[] creates "invites" if the document has none. The entry keeps the state "valid"
    // after use; link() records the device that took the code in m_inviteDevice instead.
    m_state["invites"][s(code)] = {{"account", (*entry)["email"]}, {"state", "valid"}};
    return {200, dump({{"status", "ok"}, {"url", s(QStringLiteral("torvex://invite?code=") + code)}})};
}

// Replies "ok" whether or not a device matched, so repeating the call gives the same answer. The
// token stays valid, as unlinking a device is not a logout.
DevBackend::Answer DevBackend::unlink(const json& body) {
    const QString email = m_tokens.value(str(body, "token"));
    const QString deviceId = str(body, "device_id");
    json kept = json::array();
    for (const json& device : m_devices)
        if (!(str(device, "account") == email && str(device, "id") == deviceId))
            kept.push_back(device);
    m_devices = kept;
    return {200, dump({{"status", "ok"}})};
}

DevBackend::Answer DevBackend::subscription(const QString& name, const QString& kind) {
    // The suffix chooses the section: "main.json" reads "main" from "subscriptions" and
    // "main.xray" reads it from "xray".
    const char* section = kind == QLatin1String(".json") ? "subscriptions" : "xray";
    const json documents = m_state.value(section, json::object());
    if (!documents.contains(s(name)))
        return {404, dump({{"error", "not_found"}})};
    return {200, dump(documents[s(name)])};
}

// A file named in the state document, relative to the state file's folder.
DevBackend::Answer DevBackend::file(const QString& relative) {
    // An empty name would resolve to the folder itself, so it is answered before the path is
    // built.
    if (relative.isEmpty())
        return {404, "{}"};
    // Opened anew for each request, so a changed file is served without a reload.
    QFile source(QFileInfo(m_stateFile).dir().filePath(relative));
    if (!source.open(QIODevice::ReadOnly))
        return {404, "{}"};
    return {200, source.readAll(), "application/octet-stream"};
}

// The update manifest; the installer's digest and size are computed from the file itself.
DevBackend::Answer DevBackend::manifest() {
    const json update = m_state.value("update", json::object());
    // An absent or empty "update" section means that there is no update to offer, and the client
    // sees a 404.
    if (!update.is_object() || update.empty())
        return {404, "{}"};
    return {200,
            update_site::manifest(update, QFileInfo(m_stateFile).dir().filePath(str(update, "installer")),
                                  base() + QStringLiteral("/download/torvex-setup.exe"))};
}
