#pragma once

#include <QList>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>

class VpnController;

// Device objects of the VPN backend ("id", "name", "platform", "current", "last_seen"), in reply order.
using DeviceList = QList<nlohmann::ordered_json>;

// The link step: renews a stale token, tells the backend this device belongs to the account (or
// redeems the stored invite code), stores the account state and subscription link, and stores
// or downloads the subscription. `interactive`: a user waits; failures are thrown as UserError.
// The quiet form waits a moment first and reports nothing but invite problems.
QCoro::Task<> linkDevice(VpnController& controller, bool interactive);

// The renewal at the start of the link step; false when the service rejected the token
// ("ss_status" is then "login_required").
QCoro::Task<bool> renewSessionIfDue(VpnController& controller);

// The invite code in a pasted text or link (its "code", else its "add" parameter); none when invalid.
std::optional<QString> normalizeInviteCode(const QString& text);
// Stores a valid invite code and runs the account sync; an invalid text is ignored, and so is any
// code while an account token is stored (the user is told so with a short notice).
QCoro::Task<> acceptInvite(VpnController& controller, QString text);

// The account's devices; none when the list is not available. Sets `deviceLimit`.
QCoro::Task<std::optional<DeviceList>> listDevices(VpnController& controller);
// Removes the device with this "id"; the new list, or none.
QCoro::Task<std::optional<DeviceList>> removeDevice(VpnController& controller, QString id);
// A one-time link for adding another device; throws UserError with the text to show.
QCoro::Task<QString> createAddDeviceLink(VpnController& controller);
// Unlinks this device when the backend can be reached, disconnects and clears the account data
// and any pending invite code. Runs once: a call while one runs waits for it to end.
QCoro::Task<> signOut(VpnController& controller);
