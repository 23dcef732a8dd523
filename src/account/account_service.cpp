/*
 * Passes the controller's account calls on to free functions of the same names. The leading :: is
 * required, since inside the class the plain name finds the member. The subscription leaves as
 * serialised JSON bytes.
 */
#include "account_service.h"

#include "account/device_link.h"
#include "account/subscription_download.h"

#include <nlohmann/json.hpp>

QCoro::Task<> AccountService::linkDevice(bool interactive) {
    co_await ::linkDevice(m_controller, interactive);
}

QCoro::Task<> AccountService::acceptInvite(const QString& linkOrCode) {
    co_await ::acceptInvite(m_controller, QString(linkOrCode));
}

QCoro::Task<QByteArray> AccountService::downloadSubscription(CancelToken cancel) {
    const nlohmann::ordered_json document =
        co_await ::downloadSubscription(m_controller, {}, std::move(cancel));
    co_return QByteArray::fromStdString(document.dump());
}
