#pragma once

#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

class VpnController;

// Sign-in with e-mail and password (`registerAccount` false) or registration (true). Either stores
// the token and runs the account sync, or leaves a second-factor challenge pending on the
// controller. Throws UserError with the text to show; nothing stored changes then.
QCoro::Task<> signIn(VpnController& controller, QString email, QString password, bool registerAccount);
// Sends the code for the pending challenge; on success signs in and runs the account sync.
QCoro::Task<> confirmCode(VpnController& controller, QString code);
// Asks for a new e-mail code for the pending challenge; throws UserError when the service refuses.
QCoro::Task<> resendCode(VpnController& controller);
// Drops the pending challenge and the shown error.
void cancelChallenge(VpnController& controller);
// E-mail of the account that owns `token`; none when the service does not accept the token.
QCoro::Task<std::optional<QString>> fetchAccountEmail(VpnController& controller, QString token);
