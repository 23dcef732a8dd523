#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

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
// Equality whose time does not depend on where two equally long texts differ.
bool constantTimeEquals(const QString& a, const QString& b);
