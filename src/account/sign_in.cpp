#include "sign_in.h"

#include "account/backend_requests.h"
#include "account/device_link.h"
#include "common/clock.h"
#include "common/user_error.h"
#include "engine/vpn_controller.h"
#include "net/http_request.h"
#include "settings/settings_store.h"

using nlohmann::ordered_json;

namespace {

QString noAnswerText() {
    return QStringLiteral("Velmora не отвечает. Проверьте интернет");
}

std::optional<QString> stringField(const ordered_json& object, const char* key) {
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

struct ErrorText {
    const char* code;
    const char* text;
};

// The text for the reply's "error" code, or the operation's own text with the HTTP status.
QString errorText(const AccountReply& reply, std::initializer_list<ErrorText> table, const char* fallback) {
    if (const auto code = stringField(reply.object, "error")) {
        for (const ErrorText& entry : table)
            if (*code == QLatin1String(entry.code))
                return QString::fromUtf8(entry.text);
    }
    return QString::fromUtf8(fallback) + QString::number(reply.status) + QLatin1Char(')');
}

// Any answer but a transport failure is judged by the caller.
QCoro::Task<AccountReply> post(VpnController& controller, QString path, ordered_json fields,
                               std::chrono::milliseconds limit) {
    try {
        co_return co_await postAccountJson(controller, path, std::move(fields), limit);
    } catch (const HttpError&) {
        throw UserError(noAnswerText());
    }
}

void storeToken(VpnController& controller, const QString& token) {
    SettingsStore& settings = controller.settings();
    settings.set(keys::ssToken, token);
    settings.set(keys::ssTokenAt, controller.clock().now());
}

// The stored account data (subscription link, subscription, status) belong to another address
// than the one the user now signs in with. Addresses differ by more than the letters' case.
bool belongsToAnotherAccount(const SettingsStore& settings, const QString& typed) {
    const std::optional<QString> stored = settings.get(keys::ssEmail);
    return stored && stored->trimmed().compare(typed, Qt::CaseInsensitive) != 0;
}

void clearChallenge(VpnState& state) {
    state.pendingChallenge.reset();
    state.challengeMethod.reset();
    state.challengeHint.reset();
}

} // namespace

QCoro::Task<> signIn(VpnController& controller, QString email, QString password, bool registerAccount) {
    VpnState& state = controller.mutableState();
    state.accountBusy = true;
    state.accountError.reset();
    clearChallenge(state);
    controller.notify();

    try {
        const QString typed = email.trimmed();
        QString token;
        if (!registerAccount) {
            ordered_json fields{{"email", typed.toStdString()}, {"password", password.toStdString()}};
            const AccountReply reply =
                co_await post(controller, QStringLiteral("/api/auth/login"), std::move(fields),
                              controller.timings().accountLoginLimit);
            if (reply.status == 200 &&
                stringField(reply.object, "status") == QStringLiteral("second_factor")) {
                // The other account's subscription must not serve this one while the code is
                // awaited, nor after it when the first link reply fails.
                if (belongsToAnotherAccount(controller.settings(), typed))
                    co_await signOut(controller);
                // A challenge wins over a token in the same reply.
                state.pendingChallenge = stringField(reply.object, "challenge");
                state.challengeMethod = stringField(reply.object, "method");
                state.challengeHint = stringField(reply.object, "hint");
                state.accountBusy = false;
                controller.notify();
                co_return;
            }
            const auto received = stringField(reply.object, "token");
            if (reply.status != 200 || !received)
                throw UserError(errorText(reply,
                                          {{"invalid_credentials", "Неверный email или пароль"},
                                           {"account_locked", "Слишком много попыток. Попробуйте позже"},
                                           {"invalid_input", "Проверьте email и пароль"}},
                                          "Не удалось войти ("));
            token = *received;
        } else {
            // The service keys accounts by the lower-cased address; the user's spelling is kept locally.
            ordered_json fields{{"email", typed.toLower().toStdString()},
                                {"password", password.toStdString()}};
            const AccountReply reply =
                co_await post(controller, QStringLiteral("/api/auth/register"), std::move(fields),
                              controller.timings().accountRegisterLimit);
            const auto received = stringField(reply.object, "token");
            if (reply.status != 200 || !received)
                throw UserError(
                    errorText(reply,
                              {{"email_taken", "Такой email уже зарегистрирован — войдите"},
                               {"invalid_input", "Проверьте email; пароль — не короче 8 символов"},
                               {"weak_password", "Пароль слишком простой — придумайте длиннее"}},
                              "Не удалось зарегистрироваться ("));
            token = *received;
        }
        // Another account's data go first, as with a sign-in through the web cabinet: until the
        // new link reply arrives (or when it fails) they would connect this account through the
        // other one's subscription. The same address keeps them.
        if (belongsToAnotherAccount(controller.settings(), typed))
            co_await signOut(controller);
        storeToken(controller, token);
        controller.settings().set(keys::ssEmail, typed);
        controller.settings().remove(keys::ssStatus);
    } catch (...) {
        state.accountBusy = false;
        controller.notify();
        throw;
    }
    state.accountBusy = false;
    controller.notify();
    co_await controller.syncAccount();
}

QCoro::Task<> confirmCode(VpnController& controller, QString code) {
    VpnState& state = controller.mutableState();
    if (!state.pendingChallenge || state.accountBusy)
        co_return;
    state.accountBusy = true;
    state.accountError.reset();
    controller.notify();

    // "ВОЙТИ ДРУГИМ АККАУНТОМ" may drop the challenge while its code is checked: the reply for
    // an abandoned challenge then changes nothing, neither a token nor an error.
    const QString challenge = *state.pendingChallenge;
    const auto abandoned = [&state, challenge] {
        return state.pendingChallenge != challenge;
    };
    try {
        ordered_json fields{{"challenge", challenge.toStdString()}, {"code", code.trimmed().toStdString()}};
        const AccountReply reply = co_await post(controller, QStringLiteral("/api/auth/login/verify"),
                                                 std::move(fields), controller.timings().accountLoginLimit);
        if (!abandoned()) {
            const auto token = stringField(reply.object, "token");
            if (reply.status != 200 || !token)
                throw UserError(
                    errorText(reply,
                              {{"invalid_code", "Неверный код"},
                               {"code_expired", "Код устарел — запросите новый"},
                               {"challenge_expired", "Слишком долго: введите почту и пароль заново"},
                               {"too_many_attempts", "Слишком много попыток — запросите новый код"}},
                              "Не удалось подтвердить вход ("));
            // "ss_email" arrives with the next link reply.
            storeToken(controller, *token);
            controller.settings().remove(keys::ssStatus);
        }
    } catch (...) {
        state.accountBusy = false;
        controller.notify();
        if (abandoned())
            co_return;
        // The challenge stays pending: the user may retry, ask for a new code or start over.
        throw;
    }
    if (abandoned()) {
        state.accountBusy = false;
        controller.notify();
        co_return;
    }
    clearChallenge(state);
    state.accountBusy = false;
    controller.notify();
    co_await controller.syncAccount();
}

QCoro::Task<> resendCode(VpnController& controller) {
    const auto challenge = controller.state().pendingChallenge;
    if (!challenge)
        co_return;
    ordered_json fields{{"challenge", challenge->toStdString()}};
    const AccountReply reply = co_await post(controller, QStringLiteral("/api/auth/login/resend"),
                                             std::move(fields), controller.timings().accountLoginLimit);
    // A refusal (an expired challenge, too many requests) sent no code: it must not read as sent.
    if (reply.status != 200)
        throw UserError(errorText(reply,
                                  {{"challenge_expired", "Слишком долго: введите почту и пароль заново"},
                                   {"too_many_attempts", "Слишком много попыток. Попробуйте позже"}},
                                  "Не удалось отправить код ("));
}

void cancelChallenge(VpnController& controller) {
    VpnState& state = controller.mutableState();
    clearChallenge(state);
    state.accountError.reset();
    controller.notify();
}

QCoro::Task<std::optional<QString>> fetchAccountEmail(VpnController& controller, QString token) {
    // Transport failures are passed on with their own description.
    const AccountReply reply =
        co_await bearerAccountRequest(controller, QByteArrayLiteral("GET"), QStringLiteral("/api/auth/me"),
                                      token, controller.timings().accountIdentityLimit);
    if (reply.status == 401 || reply.status == 403)
        co_return std::nullopt;
    if (reply.status != 200)
        throw UserError(QStringLiteral("Velmora не отвечает (%1). Попробуйте ещё раз").arg(reply.status));
    const auto user = reply.object.find("user");
    if (user == reply.object.end() || !user->is_object())
        co_return std::nullopt;
    co_return stringField(*user, "email");
}
