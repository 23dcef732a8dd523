#pragma once

#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

class QUrl;
class VpnController;

// Sign-in through the Velmora web cabinet: the browser comes back to a one-off HTTP server on
// 127.0.0.1 with the token, tied to this attempt by the random "sso_state".

// Opens the callback server and the cabinet page in the browser. A running attempt is replaced.
// Throws UserError when the server cannot listen or the browser cannot be started.
void startCabinetSignIn(VpnController& controller);
// Ends the browser step: forgets the state and closes the callback server.
void cancelCabinetSignIn(VpnController& controller);
// Signs in with a token the callback server accepted. Failures end up in `accountError`.
QCoro::Task<> completeCabinetSignIn(VpnController& controller, QString state, QString token);

// 18 bytes from a secure source as URL-safe Base64 without padding (24 characters).
QString makeCabinetState();
// The token of a callback request to `url` ("/torvex-login?state=...&token=..."); none unless the
// path is the callback's, the state equals the stored one and a token is given.
std::optional<QString> acceptedCabinetToken(const QUrl& url, const std::optional<QString>& storedState);
// Equality whose time does not depend on where two equally long texts differ.
bool constantTimeEquals(const QString& a, const QString& b);
