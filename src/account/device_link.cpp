#include "device_link.h"

#include "account/backend_requests.h"
#include "account/subscription_download.h"
#include "common/clock.h"
#include "common/detach.h"
#include "common/user_error.h"
#include "engine/controller_services.h"
#include "engine/relay_bootstrap.h"
#include "engine/subscription_store.h"
#include "engine/vpn_controller.h"
#include "platform/platform.h"
#include "settings/settings_store.h"

#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <cmath>
#include <limits>
#include <memory>
#include <qcoro/qcorotimer.h>

using nlohmann::ordered_json;

namespace {

// How often a link that arrived during other account work looks whether that work has ended.
constexpr std::chrono::milliseconds kAccountBusyPoll{100};

const QString kNoAnswer = QStringLiteral("Сервер TORVEX не отвечает из этой сети — повторяем автоматически");

std::optional<QString> textField(const ordered_json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

// A JSON number cut towards zero to an int; none when it is not a number.
std::optional<int> wholeNumber(const ordered_json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number())
        return std::nullopt;
    const double value = std::trunc(it->get<double>());
    if (!std::isfinite(value))
        return std::nullopt;
    return int(
        std::clamp(value, double(std::numeric_limits<int>::min()), double(std::numeric_limits<int>::max())));
}

QString dataDirectory(VpnController& controller) {
    const QString folder = controller.workingDirectory();
    return folder.isEmpty() ? controller.platform().appDataDir() : folder;
}

QByteArray compact(const std::optional<ordered_json>& document) {
    return document ? QByteArray::fromStdString(document->dump()) : QByteArrayLiteral("null");
}

// Resets `linkBusy` on every way out of the link step.
struct LinkBusy {
    explicit LinkBusy(VpnState& state) : state(state) { state.linkBusy = true; }
    ~LinkBusy() { state.linkBusy = false; }
    VpnState& state;
};

// "ok" with a "devices" array: sets `deviceLimit` and gives the object elements. A reply that
// arrives after a sign-out (`generation` moved on) belongs to the old account: none.
std::optional<DeviceList> readDeviceList(VpnController& controller, quint64 generation,
                                         const std::optional<ordered_json>& reply) {
    if (controller.state().accountGeneration != generation)
        return std::nullopt;
    if (!reply || textField(*reply, "status") != QStringLiteral("ok"))
        return std::nullopt;
    const auto devices = reply->find("devices");
    if (devices == reply->end() || !devices->is_array())
        return std::nullopt;
    DeviceList list;
    for (const ordered_json& device : *devices)
        if (device.is_object())
            list.append(device);
    controller.mutableState().deviceLimit = wholeNumber(*reply, "limit").value_or(0);
    controller.notify();
    return list;
}

// Ends a sign-out on every way out, and tells the screens.
struct SigningOut {
    explicit SigningOut(VpnController& controller) : controller(controller) {}
    ~SigningOut() {
        controller.mutableState().signingOut = false;
        controller.notify();
    }
    VpnController& controller;
};

// Waits for `task` at most `limit`; the task itself runs on to its end either way.
struct Deadline {
    bool done = false;
    relay_detail::Wakeup wakeup;
};

QCoro::Task<> signalWhenDone(QCoro::Task<std::optional<ordered_json>> task,
                             std::shared_ptr<Deadline> deadline) {
    try {
        co_await std::move(task);
    } catch (...) {
    }
    deadline->done = true;
    deadline->wakeup.wake();
}

QCoro::Task<> awaitAtMost(QCoro::Task<std::optional<ordered_json>> task, std::chrono::milliseconds limit) {
    auto deadline = std::make_shared<Deadline>();
    detach(signalWhenDone(std::move(task), deadline));
    if (deadline->done)
        co_return;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &timer, [deadline] { deadline->wakeup.wake(); });
    timer.start(limit);
    co_await deadline->wakeup.wait();
}

} // namespace

QCoro::Task<bool> renewSessionIfDue(VpnController& controller) {
    SettingsStore& settings = controller.settings();
    const std::optional<QString> token = settings.get(keys::ssToken);
    if (!token)
        co_return true;
    const std::optional<QDateTime> renewedAt = settings.get(keys::ssTokenAt);
    if (renewedAt &&
        renewedAt->msecsTo(controller.clock().now()) <= controller.timings().tokenFreshFor.count())
        co_return true;

    const quint64 generation = controller.state().accountGeneration;
    const std::optional<QString> renewed = co_await refreshSession(controller, *token);
    if (controller.state().accountGeneration != generation)
        co_return false; // signed out meanwhile: nothing is stored
    if (!renewed) {
        // The token stays: the sign-in form asks for a new sign-in.
        settings.set(keys::ssStatus, QStringLiteral("login_required"));
        controller.notify();
        co_return false;
    }
    // Also when the old token came back: the next try waits the full period again.
    settings.set(keys::ssToken, *renewed);
    settings.set(keys::ssTokenAt, controller.clock().now());
    co_return true;
}

QCoro::Task<> linkDevice(VpnController& controller, bool interactive) {
    VpnState& state = controller.mutableState();
    SettingsStore& settings = controller.settings();
    if (state.linkBusy || state.signingOut)
        co_return;
    if (!settings.get(keys::ssToken) && !settings.get(keys::inviteCode))
        co_return;
    const LinkBusy busy(state);
    // A sign-out while this step waits ends it: nothing started before it stores account data.
    const quint64 generation = state.accountGeneration;
    const auto signedOut = [&controller, generation] {
        return controller.state().accountGeneration != generation;
    };

    const bool sessionValid = co_await renewSessionIfDue(controller);
    if (!sessionValid || signedOut())
        co_return;
    if (!interactive) {
        co_await controller.clock().sleep(controller.timings().quietLinkDelay);
        if (signedOut())
            co_return;
    }

    const std::optional<QString> token = settings.get(keys::ssToken);
    ordered_json fields = ordered_json::object();
    QString path;
    if (token) {
        fields["token"] = token->toStdString();
        path = QStringLiteral("/api/link");
    } else {
        const std::optional<QString> code = settings.get(keys::inviteCode);
        if (!code)
            co_return; // removed while waiting
        fields["code"] = code->toStdString();
        path = QStringLiteral("/api/invite-accept");
    }
    fields["device_id"] = settings.deviceId().toStdString();
    fields["name"] = controller.platform().hostName().toStdString();
    fields["platform"] = "windows";

    const std::optional<ordered_json> reply = co_await postVpnApi(controller, path, fields);
    if (signedOut())
        co_return;
    if (!reply) {
        if (!interactive)
            co_return;
        QString text = kNoAnswer;
        if (state.lastBackendFailure)
            text += QStringLiteral("\n\n") + *state.lastBackendFailure;
        throw UserError(text);
    }

    const std::optional<QString> status = textField(*reply, "status");
    if (status == QStringLiteral("unavailable")) {
        if (interactive)
            throw UserError(QStringLiteral("Velmora не ответил — повторяем автоматически"));
        co_return;
    }
    settings.setOrRemove(keys::ssStatus, status);
    if (const std::optional<QString> email = textField(*reply, "email"))
        settings.set(keys::ssEmail, *email);
    if (status == QStringLiteral("login_required"))
        settings.remove(keys::ssToken);

    if (status && status->startsWith(QLatin1String("invite_"))) {
        settings.remove(keys::inviteCode);
        QString text;
        if (*status == QLatin1String("invite_used"))
            text = QStringLiteral("Эта ссылка уже использована на другом устройстве");
        else if (*status == QLatin1String("invite_expired"))
            text = QStringLiteral("Ссылка устарела — попросите новую");
        else
            text = QStringLiteral("Ссылка недействительна — попросите новую");
        // An interactive step runs inside the account sync, which sets `accountError` from what
        // is thrown and clears it after a step that ends normally.
        if (interactive)
            throw UserError(text);
        state.accountError = text;
        controller.notify();
        co_return;
    }

    if (status == QStringLiteral("device_limit")) {
        controller.notify();
        if (!interactive)
            co_return;
        const int limit = wholeNumber(*reply, "limit").value_or(5);
        throw UserError(QStringLiteral("На аккаунте уже ") + QString::number(limit) +
                        QStringLiteral(" устройств. Выйдите из аккаунта на старом устройстве — или место "
                                       "освободится само, если с него не заходить 30 дней"));
    }

    controller.notify();
    if (status != QStringLiteral("active"))
        co_return;

    const auto owner = reply->find("owner");
    settings.set(keys::ssOwner, owner != reply->end() && owner->is_boolean() && owner->get<bool>());
    const std::optional<QString> subscription = textField(*reply, "subscription");
    if (!subscription)
        co_return; // "active" always carries its link; without one there is nothing to store
    const std::optional<QString> lanSeed = textField(*reply, "lan_seed");
    const bool changed = *subscription != settings.subUrl() || lanSeed != settings.get(keys::lanSeed);
    settings.set(keys::subUrl, *subscription);
    settings.setOrRemove(keys::lanSeed, lanSeed);
    settings.set(keys::personalSub, true);
    controller.notify();

    const SubscriptionStore store(dataDirectory(controller));
    const auto config = reply->find("config");
    if (config != reply->end() && config->is_object()) {
        const QByteArray before = compact(store.load());
        bool stored = false;
        try {
            store.save(*config);
            stored = true;
        } catch (const std::exception&) {
            // not a usable document (no "outbounds"): download it instead
        }
        if (stored) {
            const QByteArray after = QByteArray::fromStdString(config->dump());
            controller.engine().refreshProtocolList(after);
            if (after != before)
                co_await controller.reconnectIfConnected();
            co_return;
        }
    }

    if (!changed && store.load())
        co_return;

    for (int n = 1; n <= 4; ++n) {
        co_await controller.clock().sleep(controller.timings().linkDownloadStep * n);
        if (signedOut())
            co_return;
        try {
            const QByteArray document = co_await controller.account().downloadSubscription();
            if (signedOut()) {
                // The download stored what the sign-out had removed.
                if (!controller.canConnect())
                    store.remove();
                co_return;
            }
            controller.engine().refreshProtocolList(document);
            break;
        } catch (const std::exception&) {
            // the next try waits longer
        }
    }
    if (signedOut())
        co_return;
    co_await controller.reconnectIfConnected();
}

std::optional<QString> normalizeInviteCode(const QString& text) {
    QString code = text.trimmed();
    if (code.isEmpty())
        return std::nullopt;
    const QUrl url(code);
    if (url.isValid() && url.hasQuery()) {
        const QUrlQuery query(url);
        if (query.hasQueryItem(QStringLiteral("code")))
            code = query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded).trimmed();
        else if (query.hasQueryItem(QStringLiteral("add")))
            code = query.queryItemValue(QStringLiteral("add"), QUrl::FullyDecoded).trimmed();
    }
    static const QRegularExpression rule(QStringLiteral("^[A-Za-z0-9_-]{6,64}$"));
    if (!rule.match(code).hasMatch())
        return std::nullopt;
    return code;
}

QCoro::Task<> acceptInvite(VpnController& controller, QString text) {
    const std::optional<QString> code = normalizeInviteCode(text);
    VpnState& state = controller.mutableState();
    if (!code)
        co_return;
    // A link that arrives while other account work runs (the start-up sync, a sign-in) is kept
    // and handled once that work ends, not dropped.
    while (state.accountBusy)
        co_await QCoro::sleepFor(kAccountBusyPoll);
    // While signed in the code would only wait for a later link step without a token, and join
    // the computer to whichever account the link came from: it is not kept.
    if (controller.settings().get(keys::ssToken)) {
        // A token the service refused is no sign-in: the way back is a new one, not the invite.
        const bool expired = controller.settings().get(keys::ssStatus) == QStringLiteral("login_required");
        emit controller.shortNotice(expired ? QStringLiteral("Сессия истекла — сначала войдите снова")
                                            : QStringLiteral("Вы уже вошли — приглашение не нужно"));
        co_return;
    }
    state.accountBusy = true;
    state.accountError.reset();
    controller.notify();
    controller.settings().set(keys::inviteCode, *code);
    controller.settings().remove(keys::ssStatus);
    state.accountBusy = false;
    controller.notify();
    // With a token stored the link step sends the token; the code waits for a step without one.
    co_await controller.syncAccount();
}

QCoro::Task<std::optional<DeviceList>> listDevices(VpnController& controller) {
    ordered_json fields = ordered_json::object();
    fields["token"] = controller.settings().get(keys::ssToken).value_or(QString()).toStdString();
    fields["device_id"] = controller.settings().deviceId().toStdString();
    const quint64 generation = controller.state().accountGeneration;
    const std::optional<ordered_json> reply =
        co_await postVpnApi(controller, QStringLiteral("/api/devices"), fields);
    co_return readDeviceList(controller, generation, reply);
}

QCoro::Task<std::optional<DeviceList>> removeDevice(VpnController& controller, QString id) {
    ordered_json fields = ordered_json::object();
    fields["token"] = controller.settings().get(keys::ssToken).value_or(QString()).toStdString();
    fields["target"] = id.toStdString();
    fields["device_id"] = controller.settings().deviceId().toStdString();
    const quint64 generation = controller.state().accountGeneration;
    const std::optional<ordered_json> reply =
        co_await postVpnApi(controller, QStringLiteral("/api/device-remove"), fields);
    co_return readDeviceList(controller, generation, reply);
}

QCoro::Task<QString> createAddDeviceLink(VpnController& controller) {
    const std::optional<QString> token = controller.settings().get(keys::ssToken);
    if (!token)
        throw UserError(QStringLiteral("Сначала войдите в аккаунт"));
    ordered_json fields = ordered_json::object();
    fields["token"] = token->toStdString();
    const std::optional<ordered_json> reply =
        co_await postVpnApi(controller, QStringLiteral("/api/invite"), fields);
    if (!reply)
        throw UserError(QStringLiteral("Сервер TORVEX не отвечает"));
    const std::optional<QString> status = textField(*reply, "status");
    const std::optional<QString> url = textField(*reply, "url");
    if (status == QStringLiteral("ok") && url)
        co_return *url;
    if (status == QStringLiteral("not_approved"))
        throw UserError(QStringLiteral("Доступ к VPN ещё не одобрен"));
    if (status == QStringLiteral("login_required"))
        throw UserError(QStringLiteral("Сессия истекла — войдите снова"));
    throw UserError(QStringLiteral("Не удалось создать ссылку"));
}

QCoro::Task<> signOut(VpnController& controller) {
    SettingsStore& settings = controller.settings();
    VpnState& state = controller.mutableState();
    if (state.signingOut) {
        // Runs once: a second call ends with the first.
        while (controller.state().signingOut)
            co_await QCoro::sleepFor(kAccountBusyPoll);
        co_return;
    }
    state.signingOut = true;
    const SigningOut running(controller);
    // Fences every account step already running: none of them stores anything from here on. The
    // retry goes at once, or it could start a sync with the token that is about to go.
    ++state.accountGeneration;
    controller.cancelAccountRetry();
    controller.notify();
    if (const std::optional<QString> token = settings.get(keys::ssToken)) {
        ordered_json fields = ordered_json::object();
        fields["token"] = token->toStdString();
        fields["device_id"] = settings.deviceId().toStdString();
        // Best effort: the backend learns of it when reachable; the sign-out itself never waits longer.
        co_await awaitAtMost(postVpnApi(controller, QStringLiteral("/api/unlink"), fields),
                             controller.timings().unlinkLimit);
    }
    co_await controller.disconnect();

    controller.cancelAccountRetry();
    state.accountError.reset();
    settings.remove(keys::ssToken);
    settings.remove(keys::ssTokenAt);
    settings.remove(keys::ssEmail);
    settings.remove(keys::ssStatus);
    settings.remove(keys::lanSeed);
    // A pending invite would join this computer to the account of whoever handed over the link.
    settings.remove(keys::inviteCode);
    settings.set(keys::ssOwner, false);
    settings.set(keys::personalSub, false);
    settings.set(keys::subUrl, QString());

    SubscriptionStore(dataDirectory(controller)).remove();
    state.protocols.clear();
    // Steps that started while this ran are fenced as well.
    ++state.accountGeneration;
}
