#pragma once

#include "engine/controller_services.h"

class VpnController;

// The account as the connection controller drives it: the link step, invites and the
// subscription download. The operations the screens call (devices, add-device link, sign-out)
// are the free functions of account/device_link.h.
class AccountService : public AccountLink {
public:
    explicit AccountService(VpnController& controller) : m_controller(controller) {}

    QCoro::Task<> linkDevice(bool interactive) override;
    QCoro::Task<> acceptInvite(const QString& linkOrCode) override;
    QCoro::Task<QByteArray> downloadSubscription(CancelToken cancel = {}) override;

private:
    VpnController& m_controller;
};
