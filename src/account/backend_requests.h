#pragma once

#include "common/build_config.h"

#include <QByteArray>
#include <QString>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>

class VpnController;

// A reply of the account service: its status and body object ({} when the body is not an object).
struct AccountReply {
    int status = 0;
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
};

// Account service (ACCOUNT_API_BASE + path): a JSON POST of `fields`. Throws HttpError (src/net)
// when no HTTP answer arrives within `limit`.
QCoro::Task<AccountReply> postAccountJson(VpnController& controller, QString path, nlohmann::ordered_json fields,
                                          std::chrono::milliseconds limit);
// Account service with "Authorization: Bearer <token>" (GET "/api/auth/me", POST "/api/auth/refresh").
QCoro::Task<AccountReply> bearerAccountRequest(VpnController& controller, QByteArray method, QString path,
                                               QString token, std::chrono::milliseconds limit);

// VPN backend (VPN_API_BASE + path): direct while connected, else through the bootstrap tunnels.
// Never throws; none when no route brought a JSON object with status 200 (then the diagnostic
// lines are in the controller's `lastBackendFailure`).
QCoro::Task<std::optional<nlohmann::ordered_json>> postVpnApi(VpnController& controller, QString path,
                                                             nlohmann::ordered_json fields);

// The renewed token, the old one on a transport failure, none when the service rejects it.
QCoro::Task<std::optional<QString>> refreshSession(VpnController& controller, QString token);

// As above; `bootstrapCore` names the main core for the bootstrap run (empty: the one beside the program).
QCoro::Task<std::optional<nlohmann::ordered_json>> postVpnApi(VpnController& controller, QString path,
                                                             nlohmann::ordered_json fields, QString bootstrapCore);

// A failure description as the diagnostic lines carry it: without a leading "Exception: ", at most
// 160 characters.
QString cutDescription(QString text);

// "TCP до сервера: ..." - six connects at once (the server's three ports, the three relays), each
// within `limit`.
QCoro::Task<QString> tcpReachabilityLine(BuildConfig config, std::chrono::milliseconds limit);
