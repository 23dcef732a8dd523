#pragma once

#include <QAbstractHttpServer>
#include <QHash>
#include <QString>
#include <nlohmann/json.hpp>

class QTcpServer;

// Plays the provider's services from one state document (see README.md). Everything it learns
// (tokens, challenges, devices, used invites) lives in memory; "/control/reload" starts over.
class DevBackend : public QAbstractHttpServer {
public:
    explicit DevBackend(QString stateFile);
    // Reads the state file; false with `problem` set when it cannot be used.
    bool load(QString* problem);
    // Listens on 127.0.0.1 only; the port actually bound, 0 on failure.
    quint16 listenLocal(quint16 port);
    QString base() const;

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    using json = nlohmann::ordered_json;
    struct Answer {
        int status = 200;
        QByteArray body;
        QByteArray contentType = "application/json";
        QByteArray location; // a redirect
    };

    Answer route(const QHttpServerRequest& request);
    Answer login(const json& body);
    Answer verify(const json& body);
    Answer registerAccount(const json& body);
    Answer cabinetPage(const QHttpServerRequest& request);
    Answer link(const json& body, bool invite);
    Answer deviceList(const json& body, const QString& removeTarget, bool remove);
    Answer invite(const json& body);
    Answer unlink(const json& body);
    Answer subscription(const QString& name, const QString& kind);
    Answer file(const QString& relative);
    Answer manifest();

    json* account(const QString& email);
    json* accountOfToken(const QString& token);
    QString issueToken(const QString& email);
    json linkReply(const json& account);
    json devicesOf(const QString& email, const QString& currentDevice) const;
    QString accountOfDevice(const QString& deviceId) const;

    QString m_stateFile;
    QTcpServer* m_listener = nullptr;
    json m_state;
    QHash<QString, QString> m_tokens; // token -> account e-mail
    struct Challenge {
        QString email;
        QString code;
        int attempts = 0;
    };
    QHash<QString, Challenge> m_challenges;
    json m_devices = json::array();         // {"account", "id", "name", "platform", "last_seen"}
    QHash<QString, QString> m_inviteDevice; // invite code -> the device that redeemed it
    int m_counter = 0;
    QHash<QString, int> m_requests; // path -> requests seen, for tests
    int m_installersServed = 0;
};
