/*
 * Shows the account area of the settings page as three stacked faces, a sign-in form, a code entry
 * view and an account card, with one of them visible at a time. The constructor builds all three
 * once; from then on refresh() reads the controller's state and the settings and rewrites texts,
 * visibility, busy marks and focus. Handlers such as submit() and confirm() drop the old form
 * error, refresh, and start a detached coroutine that works through the controller. A coroutine
 * that touches the section again holds it through a QPointer and checks it after each wait. The
 * controller is held by reference everywhere, so it has to outlive the section and its running
 * coroutines.
 */
#include "account_section.h"

#include "account/device_link.h"
#include "account/sign_in.h"
#include "account/web_cabinet.h"
#include "account_texts.h"
#include "common/detach.h"
#include "engine/controller_services.h"
#include "engine/describe_error.h"
#include "engine/vpn_controller.h"
#include "settings/settings_store.h"
#include "ui/components/accessibility.h"
#include "ui/components/info_card.h"
#include "ui/components/keyboard_focus.h"
#include "ui/components/labeled_field.h"
#include "ui/components/misc_widgets.h"
#include "ui/components/status_pill.h"
#include "ui/components/themed_button.h"
#include "ui/theme/theme.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>
#include <QValidator>

using accountui::shownFailure;

namespace {

TextLabel* greyText(QWidget* parent, const char* name, Qt::Alignment align = Qt::AlignLeft) {
    auto* label = new TextLabel(theme::inter(13), QColor::fromRgba(theme::mutedGrey), 1.4, parent);
    label->setObjectName(QString::fromLatin1(name));
    // Callers give only the horizontal part; the vertical one is the same for all these labels.
    label->setAlignment(align | Qt::AlignTop);
    return label;
}

TextLabel* redText(QWidget* parent, const char* name) {
    auto* label = new TextLabel(theme::inter(13), QColor::fromRgba(theme::errorRed), 1.35, parent);
    label->setObjectName(QString::fromLatin1(name));
    // Hidden until refresh() has an error to put in, so that the layout keeps no gap for an empty
    // line.
    label->hide();
    return label;
}

ThemedButton* button(ThemedButton::Kind kind, const QString& text, const char* name, QWidget* parent) {
    auto* b = new ThemedButton(kind, text, std::nullopt, parent);
    b->setObjectName(QString::fromLatin1(name));
    return b;
}

// A button that stops taking input under the user's focus lets the focus go; left to Qt, the focus
// would pass on to the next control further down and the page would scroll after it.
void letFocusGo(QWidget* control, bool stillEnabled) {
    // Only a control that holds the focus itself clears it; turning off a button elsewhere must
    // not interrupt someone who is typing in a field.
    if (!stillEnabled && control->hasFocus())
        control->clearFocus();
}

void showBusy(ThemedButton* button, bool busy) {
    // Before the state changes, not after: once Qt has moved the focus on, hasFocus() is false
    // here and the focus can no longer be let go.
    letFocusGo(button, !busy);
    button->setBusy(busy);
}

void setEnabledKeepingPlace(QWidget* control, bool enabled) {
    // Same order as in showBusy(): setEnabled(false) on the focused control makes Qt pass the
    // focus to the next one at once.
    letFocusGo(control, enabled);
    control->setEnabled(enabled);
}

QString failureText(const std::exception& e) {
    // The exception text is read as UTF-8, since the messages can hold Cyrillic, and loses a
    // leading "Exception: " before it is shown.
    return shownFailure(QString::fromUtf8(e.what()));
}

// Keeps the digits of whatever is typed or pasted: a code copied from an e-mail often comes as
// "123 456" or with a line break.
class DigitsValidator : public QValidator {
public:
    using QValidator::QValidator;
    // Rewrites the input in place instead of refusing it. As the answer is Acceptable for any
    // input, even an empty one, the field still emits returnPressed with too few digits, and the
    // length of the code is not checked here.
    State validate(QString& input, int& pos) const override {
        QString digits;
        int cursor = 0;
        for (qsizetype i = 0; i < input.size(); ++i) {
            if (input[i] < QLatin1Char('0') || input[i] > QLatin1Char('9'))
                continue;
            digits += input[i];
            // Counts the digits kept to the left of the old cursor, so the cursor stays beside the
            // same digit. For "123 456" with the cursor at 4, just after the space, the text
            // becomes "123456" and the cursor 3.
            if (i < pos)
                ++cursor;
        }
        input = digits;
        pos = cursor;
        return Acceptable;
    }
};

// Sign-in, code and invite steps run detached; a section closed meanwhile is left alone.
QCoro::Task<> runSignIn(QPointer<AccountSection> self, VpnController& controller, QString email,
                        QString password, bool registerAccount, QPointer<LabeledField> passwordField,
                        QPointer<LabeledField> repeatField, std::function<void(QString)> onFailure) {
    // Carried out of the catch block so that one check of the section below serves both success
    // and failure.
    std::optional<QString> failure;
    try {
        co_await signIn(controller, std::move(email), std::move(password), registerAccount);
    } catch (const std::exception& e) {
        failure = failureText(e);
    }
    // The section may have been destroyed while signIn() was suspended; the outcome then has
    // nowhere to be shown.
    if (!self)
        co_return;
    // After a failure both password fields keep their text, so the user can correct it and try
    // again.
    if (failure) {
        onFailure(*failure);
        co_return;
    }
    // The password is not kept once it has done its job.
    if (passwordField)
        passwordField->clear();
    // Cleared whatever the mode is now, because the user may have switched tabs since and the
    // repeated password would stay in a hidden field.
    if (repeatField)
        repeatField->clear();
}

} // namespace

// The notice callback is for good news only, a code sent again; failures go to the red labels of
// the faces.
AccountSection::AccountSection(VpnController& controller, Notice notice, QWidget* parent)
    : QWidget(parent), m_controller(controller), m_notice(std::move(notice)) {
    setObjectName(QStringLiteral("accountSection"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_signIn = buildSignInForm();
    m_codeView = buildCodeView();
    m_card = buildAccountCard();
    column->addWidget(m_signIn);
    column->addWidget(m_codeView);
    column->addWidget(m_card);
    // Has to come last: it touches widgets from all three builders, and until it has run none of
    // the faces is hidden.
    refresh();
}

// Creates the form's widgets and connections without looking at the account's state. The hint, the
// submit caption and both error labels stay empty here, and refresh() fills them.
QWidget* AccountSection::buildSignInForm() {
    auto* card = new InfoCard(this, 16);
    card->setObjectName(QStringLiteral("signInForm"));
    QVBoxLayout* form = card->contentLayout();
    form->setSpacing(12);

    auto* modes = new QHBoxLayout;
    modes->setSpacing(10);
    m_modeSignIn = button(ThemedButton::Kind::Filled, QStringLiteral("Вход"), "modeSignIn", card);
    m_modeRegister =
        button(ThemedButton::Kind::Outlined, QStringLiteral("Регистрация"), "modeRegister", card);
    m_modeSignIn->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_modeRegister->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Two tabs of one choice, the chosen one checked. Not an exclusive group: Tab would skip the
    // tab not chosen.
    for (ThemedButton* mode : {m_modeSignIn, m_modeRegister}) {
        mode->setCheckable(true);
        a11y::setRole(mode, QAccessible::PageTab);
    }
    m_modeSignIn->setChecked(true);
    // A press on the chosen tab unchecks it; the refresh checks it again.
    connect(m_modeSignIn, &QAbstractButton::clicked, this, [this] {
        setRegisterMode(false);
        refresh();
    });
    connect(m_modeRegister, &QAbstractButton::clicked, this, [this] {
        setRegisterMode(true);
        refresh();
    });
    modes->addWidget(m_modeSignIn, 1);
    modes->addWidget(m_modeRegister, 1);
    form->addLayout(modes);

    m_hint = greyText(card, "signInHint");
    form->addWidget(m_hint);

    m_email = new LabeledField(QStringLiteral("Email"), card);
    m_email->setObjectName(QStringLiteral("emailField"));
    m_email->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
    // The address typed, the password comes next.
    connect(m_email, &QLineEdit::returnPressed, this, [this] { keyboard_focus::give(m_password); });
    form->addWidget(m_email);

    m_password = new LabeledField(QStringLiteral("Пароль"), card);
    m_password->setObjectName(QStringLiteral("passwordField"));
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    // Enter submits in both modes. While registering with the repeat field still empty, a long
    // enough password ends in the mismatch message of submit().
    connect(m_password, &QLineEdit::returnPressed, this, &AccountSection::submit);
    form->addWidget(m_password);

    m_repeat = new LabeledField(QStringLiteral("Повторите пароль"), card);
    m_repeat->setObjectName(QStringLiteral("repeatField"));
    m_repeat->setEchoMode(QLineEdit::Password);
    m_repeat->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    connect(m_repeat, &QLineEdit::returnPressed, this, &AccountSection::submit);
    form->addWidget(m_repeat);

    m_formErrorLabel = redText(card, "formError");
    form->addWidget(m_formErrorLabel);

    m_submit = button(ThemedButton::Kind::Filled, QString(), "submitButton", card);
    // Enter and the button lead to the same slot, so the guard against a second attempt sits in
    // submit() and not in the button's state alone.
    connect(m_submit, &QAbstractButton::clicked, this, &AccountSection::submit);
    form->addWidget(m_submit);

    auto* orCabinet = greyText(card, "cabinetHint", Qt::AlignHCenter);
    orCabinet->setPlain(QStringLiteral("или без пароля — если вы уже вошли в боте или личном кабинете"));
    form->addWidget(orCabinet);
    m_cabinet = button(ThemedButton::Kind::Outlined, QStringLiteral("ВОЙТИ ЧЕРЕЗ ЛИЧНЫЙ КАБИНЕТ"),
                       "cabinetButton", card);
    connect(m_cabinet, &QAbstractButton::clicked, this, &AccountSection::startCabinet);
    form->addWidget(m_cabinet);

    auto* orInvite = greyText(card, "inviteHint", Qt::AlignHCenter);
    orInvite->setPlain(QStringLiteral("или по коду приглашения — его даёт владелец аккаунта"));
    form->addWidget(orInvite);
    auto* inviteRow = new QHBoxLayout;
    inviteRow->setSpacing(10);
    m_invite = new LabeledField(QStringLiteral("Код или ссылка"), card);
    m_invite->setObjectName(QStringLiteral("inviteField"));
    connect(m_invite, &QLineEdit::returnPressed, this, &AccountSection::addInvite);
    inviteRow->addWidget(m_invite, 1);
    m_inviteButton = button(ThemedButton::Kind::Outlined, QStringLiteral("ДОБАВИТЬ"), "inviteButton", card);
    m_inviteButton->setFixedHeight(56);
    connect(m_inviteButton, &QAbstractButton::clicked, this, &AccountSection::addInvite);
    inviteRow->addWidget(m_inviteButton);
    form->addLayout(inviteRow);

    // A widget of its own, so that the text and its cancel button appear and vanish together with
    // one setVisible() in refresh().
    m_waiting = new QWidget(card);
    m_waiting->setObjectName(QStringLiteral("cabinetWaiting"));
    auto* waiting = new QVBoxLayout(m_waiting);
    waiting->setContentsMargins(0, 0, 0, 0);
    waiting->setSpacing(2);
    auto* waitingText = greyText(m_waiting, "cabinetWaitingText");
    waitingText->setPlain(QStringLiteral("Кабинет открыт в браузере — нажмите там «Войти в TORVEX». Если в "
                                         "кабинете вы ещё не вошли, войдите там один раз."));
    waiting->addWidget(waitingText);
    auto* cancel = button(ThemedButton::Kind::Text, QStringLiteral("ОТМЕНА"), "cabinetCancel", m_waiting);
    // Nothing is hidden here: the row goes when a refresh finds cabinetWaiting false in the
    // controller's state.
    connect(cancel, &QAbstractButton::clicked, this, [this] { cancelCabinetSignIn(m_controller); });
    waiting->addWidget(cancel, 0, Qt::AlignRight);
    form->addWidget(m_waiting);

    // Shows the controller's accountError, while m_formErrorLabel above shows the error kept by
    // this section. The two are independent and can both be visible.
    m_accountError = redText(card, "accountError");
    form->addWidget(m_accountError);
    return card;
}

// Builds the second-factor face. Its explanation is left empty because it depends on the challenge
// method, which refresh() reads.
QWidget* AccountSection::buildCodeView() {
    auto* card = new InfoCard(this, 16);
    card->setObjectName(QStringLiteral("codeView"));
    QVBoxLayout* column = card->contentLayout();
    column->setSpacing(12);
    auto* title = new TextLabel(theme::inter(17, 700), QColor::fromRgba(theme::textColor), 0, card);
    title->setObjectName(QStringLiteral("codeTitle"));
    title->setPlain(QStringLiteral("Подтвердите вход"));
    column->addWidget(title);
    m_codeText = greyText(card, "codeText");
    column->addWidget(m_codeText);

    m_code = new LabeledField(QStringLiteral("Код из шести цифр"), card);
    m_code->setObjectName(QStringLiteral("codeField"));
    m_code->setFont(theme::inter(22, 600, 8));
    m_code->setAlignment(Qt::AlignHCenter);
    m_code->setMinimumHeight(64);
    // Only a hint for on-screen keyboards; the validator below is what keeps other characters out.
    // It belongs to the field and is deleted with it.
    m_code->setInputMethodHints(Qt::ImhDigitsOnly);
    m_code->setValidator(new DigitsValidator(m_code));
    connect(m_code, &QLineEdit::returnPressed, this, &AccountSection::confirm);
    column->addWidget(m_code);

    m_codeError = redText(card, "codeError");
    column->addWidget(m_codeError);

    m_confirm = button(ThemedButton::Kind::Filled, QStringLiteral("ПОДТВЕРДИТЬ"), "confirmButton", card);
    connect(m_confirm, &QAbstractButton::clicked, this, &AccountSection::confirm);
    column->addWidget(m_confirm);
    m_resend =
        button(ThemedButton::Kind::Text, QStringLiteral("ОТПРАВИТЬ КОД ЕЩЁ РАЗ"), "resendButton", card);
    connect(m_resend, &QAbstractButton::clicked, this, &AccountSection::resend);
    column->addWidget(m_resend);
    auto* other = button(ThemedButton::Kind::Text, QStringLiteral("ВОЙТИ ДРУГИМ АККАУНТОМ"),
                         "otherAccountButton", card);
    connect(other, &QAbstractButton::clicked, this, [this] {
        m_code->clear();
        // Reset before the challenge is cancelled: both faces show the same m_formError, so the
        // refresh that follows would carry an error about the code over to the sign-in form.
        m_formError.reset();
        cancelChallenge(m_controller); // notifies: the sign-in form returns with the e-mail kept
    });
    column->addWidget(other);
    return card;
}

// Builds the card of a signed-in account. The badge is not created here, only its row; refresh()
// puts the badge in once the status is known.
QWidget* AccountSection::buildAccountCard() {
    auto* card = new InfoCard(this, 16);
    card->setObjectName(QStringLiteral("accountCard"));
    // Where the focus lands after a sign-in: read as a whole, it tells a screen reader user that the
    // sign-in worked, and Enter on it does nothing. Not a Tab stop: it acts on nothing.
    card->setFocusPolicy(Qt::ClickFocus);
    a11y::setRole(card, QAccessible::Grouping);
    QVBoxLayout* column = card->contentLayout();
    column->setSpacing(10);
    auto* top = new QHBoxLayout;
    top->setSpacing(8);
    m_cardEmail = new TextLabel(theme::inter(15.5, 700), QColor::fromRgba(theme::textColor), 0, card);
    m_cardEmail->setObjectName(QStringLiteral("accountEmail"));
    top->addWidget(m_cardEmail, 1, Qt::AlignVCenter);
    m_signOut = button(ThemedButton::Kind::Text, QStringLiteral("ВЫЙТИ"), "signOutButton", card);
    // Needs no QPointer to the section: the coroutine gets only the controller, and progress comes
    // back as signingOut in its state.
    connect(m_signOut, &QAbstractButton::clicked, this, [this] {
        if (!m_controller.state().signingOut)
            detach(signOut(m_controller));
    });
    top->addWidget(m_signOut, 0, Qt::AlignVCenter);
    column->addLayout(top);
    m_badgeRow = new QHBoxLayout;
    m_badgeRow->setContentsMargins(0, 0, 0, 0);
    // The stretch stays last in the row and pushes the badge to the left; refresh() therefore
    // inserts the badge at index 0.
    m_badgeRow->addStretch(1);
    column->addLayout(m_badgeRow);
    m_cardText = greyText(card, "accountDescription");
    column->addWidget(m_cardText);
    m_retry = button(ThemedButton::Kind::Outlined, QStringLiteral("ПОВТОРИТЬ"), "retryButton", card);
    // The state is asked again at the press, so a sync is not started on top of a running account
    // step or in the middle of a sign-out.
    connect(m_retry, &QAbstractButton::clicked, this, [this] {
        if (!m_controller.state().accountBusy && !m_controller.state().signingOut)
            detach(m_controller.syncAccount());
    });
    column->addWidget(m_retry);
    return card;
}

// Brings every widget in line with the current state and can be called at any time after
// construction. The order matters: the focus is noted and taken off a leaving face first, then
// visibility and contents change, and only at the end is the focus given to a control, when it is
// known which ones are visible and enabled.
void AccountSection::refresh() {
    const VpnState& state = m_controller.state();
    SettingsStore& settings = m_controller.settings();
    const bool hasToken = settings.get(keys::ssToken).has_value();
    const std::optional<QString> email = settings.get(keys::ssEmail);
    const std::optional<QString> status = settings.get(keys::ssStatus);
    const bool sessionExpired = status == QStringLiteral("login_required");
    // A token alone does not lead to the card. With token and e-mail stored but the status
    // "login_required", the outcome is the sign-in form, or the code view if a challenge is
    // pending.
    const accountui::Face face = accountui::chooseFace(hasToken, email.has_value(),
                                                       state.pendingChallenge.has_value(), sessionExpired);
    // A face that goes away takes its focus with it; left to Qt, the focus would jump to the next
    // field further down and the page would scroll after it. The new face's first control takes it
    // below, as it does when the focus was nowhere (a busy button let it go).
    QWidget* focused = QApplication::focusWidget();
    if (focused)
        m_parkedFocus = nullptr; // somebody holds it: nothing to give back
    // True from the start when nobody holds the focus, so a change of face can then claim it
    // without taking it from another control.
    bool focusLeaves = !focused;
    if (focused) {
        for (auto [faceWidget, kind] :
             {std::pair{m_signIn, accountui::Face::SignIn}, std::pair{m_codeView, accountui::Face::CodeEntry},
              std::pair{m_card, accountui::Face::AccountCard}})
            if (kind != face && faceWidget->isAncestorOf(focused)) {
                focused->clearFocus();
                focusLeaves = true;
            }
    }
    // m_shownFace is empty until the first refresh, which thus counts as no change of face. It
    // still holds the previous face here and is overwritten only after the comparisons.
    const bool faceChanges = m_shownFace && m_shownFace != face;
    // Read before the setVisible() calls below; after them the code view would no longer be hidden
    // and its opening would go unnoticed.
    const bool codeViewOpens = face == accountui::Face::CodeEntry && m_codeView->isHidden();
    // Back on the form after the session expired: the address it was signed in with is typed in.
    if (face == accountui::Face::SignIn && m_shownFace != accountui::Face::SignIn && email &&
        m_email->text().isEmpty())
        m_email->setText(*email);
    m_shownFace = face;
    m_signIn->setVisible(face == accountui::Face::SignIn);
    m_codeView->setVisible(face == accountui::Face::CodeEntry);
    m_card->setVisible(face == accountui::Face::AccountCard);
    const bool busy = state.accountBusy;

    // Sign-in form.
    m_modeSignIn->setKind(m_registerMode ? ThemedButton::Kind::Outlined : ThemedButton::Kind::Filled);
    m_modeRegister->setKind(m_registerMode ? ThemedButton::Kind::Filled : ThemedButton::Kind::Outlined);
    m_modeSignIn->setChecked(!m_registerMode);
    m_modeRegister->setChecked(m_registerMode);
    if (m_registerMode)
        m_hint->setPlain(QStringLiteral("Новый аккаунт Velmora — он же откроет и бота, когда его одобрят"));
    else if (status == QStringLiteral("login_required"))
        m_hint->setPlain(QStringLiteral("Сессия истекла — войдите снова"));
    else
        m_hint->setPlain(
            QStringLiteral("Войдите аккаунтом Velmora — подписка появится на всех ваших устройствах"));
    m_repeat->setVisible(m_registerMode);
    // The same error text goes into the labels of both the form and the code view; only the one on
    // the visible face is seen.
    m_formErrorLabel->setPlain(m_formError.value_or(QString()));
    m_formErrorLabel->setVisible(m_formError.has_value());
    m_submit->setText(m_registerMode ? QStringLiteral("ЗАРЕГИСТРИРОВАТЬСЯ") : QStringLiteral("ВОЙТИ"));
    // One accountBusy flag covers the submit, confirm and retry buttons, so whichever face is
    // shown has its main button marked busy.
    showBusy(m_submit, busy);
    m_cabinet->setEnabled(!busy);
    m_inviteButton->setEnabled(!busy);
    m_waiting->setVisible(state.cabinetWaiting);
    // Also with a token: after a second-factor sign-in whose link step failed the form is all the
    // user sees, and without the error it would look like a sign-out.
    m_accountError->setPlain(state.accountError.value_or(QString()));
    m_accountError->setVisible(state.accountError.has_value());

    // Code entry.
    if (state.challengeMethod == QStringLiteral("totp"))
        m_codeText->setPlain(QStringLiteral("Откройте приложение-аутентификатор и введите код для Velmora"));
    else
        m_codeText->setPlain(accountui::codeSentText(state.challengeHint));
    m_codeError->setPlain(m_formError.value_or(QString()));
    m_codeError->setVisible(m_formError.has_value());
    showBusy(m_confirm, busy);
    // An authenticator app makes its codes itself, so with "totp" there is nothing to send again.
    m_resend->setVisible(state.challengeMethod != QStringLiteral("totp"));
    // Busy only while the request concerns the challenge on screen: with a request for challenge A
    // still running and B now pending, B's button is not marked busy. The first test is needed
    // because two empty optionals compare equal.
    const bool resending = m_resendingFor && m_resendingFor == state.pendingChallenge;
    showBusy(m_resend, resending);
    // Another running account step also turns the button off, but only its own request marks it
    // busy.
    setEnabledKeepingPlace(m_resend, !busy && !resending);

    // Account card.
    m_cardEmail->setPlain(email.value_or(QString()));
    const accountui::Badge badge = accountui::accountBadge(status, settings.ssOwner(), state.accountError);
    // The badge is replaced only when its label or colour differs, so repeated refreshes leave it
    // alone. The label is compared in capitals, as the pill's text() is expected to be.
    if (!m_badge || m_badge->text() != badge.label.toUpper() ||
        m_badge->colour() != QColor::fromRgba(badge.colour)) {
        // On the first pass this is null, which delete accepts. Later the deleted pill leaves the
        // layout by itself, so index 0 is free for the new one.
        delete m_badge;
        m_badge = new StatusPill(badge.label, QColor::fromRgba(badge.colour), std::nullopt, true, m_card);
        m_badge->setObjectName(QStringLiteral("accountBadge"));
        m_badgeRow->insertWidget(0, m_badge);
    }
    m_cardText->setPlain(badge.description);
    // The card takes the focus as a whole after a sign-in, so its name and description carry what
    // its labels show: the address, the badge and the explanation.
    a11y::setName(m_card, email ? QStringLiteral("Вы вошли как ") + *email : QString());
    a11y::setDescription(m_card, badge.label + QStringLiteral(". ") + badge.description);
    // Also offered with an active subscription as long as the controller cannot connect, for
    // example "active" with canConnect() false.
    m_retry->setVisible(status != QStringLiteral("active") || !m_controller.canConnect());
    showBusy(m_retry, busy);
    // A sign-out turns the retry off without marking it busy; the busy mark then belongs to the
    // sign-out button.
    setEnabledKeepingPlace(m_retry, !busy && !state.signingOut);
    showBusy(m_signOut, state.signingOut);

    // Something above took the focus from a control of this section and nobody has it now, so the
    // control is remembered. If it sat on a leaving face of a visible section, the next branch
    // drops it again.
    if (focused && isAncestorOf(focused) && !QApplication::focusWidget())
        m_parkedFocus = focused; // a button turned busy under it

    // The code is the only thing to type now, wherever the focus was.
    if (isVisible() && (codeViewOpens || (faceChanges && focusLeaves))) {
        // Forgotten, or a later refresh could pull the focus back to a control of the earlier
        // face.
        m_parkedFocus = nullptr;
        keyboard_focus::give(firstControl());
    } else if (isVisible() && m_parkedFocus && !QApplication::focusWidget()) {
        // Back where it was once the busy time is over; when that control went away (a retry that
        // is no longer needed), on to the face's first control.
        QWidget* back = m_parkedFocus->isVisibleTo(window()) ? m_parkedFocus.data() : firstControl();
        // While the control is still off, m_parkedFocus stays set and a later refresh tries again.
        // A retry button pressed by keyboard loses the focus when it turns busy, is parked, and
        // gets the focus back in the refresh that finds it enabled.
        if (back->isEnabled() && back->isVisibleTo(window())) {
            m_parkedFocus = nullptr;
            keyboard_focus::give(back);
        }
    }
}

// Asks isHidden() rather than isVisible(), so the answer follows the chosen face even while the
// settings page itself is not on screen.
QWidget* AccountSection::firstControl() const {
    if (!m_signIn->isHidden())
        return m_email->text().isEmpty() ? m_email : m_password; // an expired session keeps the address
    if (!m_codeView->isHidden())
        return m_code;
    // The card itself, never a button on it: one key press too many would sign the user out.
    return m_card;
}

// Does nothing on the account card, which has no field to type in.
void AccountSection::focusFirstField() {
    if (m_card->isHidden())
        keyboard_focus::give(firstControl());
}

// Returns early when the mode stays the same, so a press on the chosen tab keeps the current
// error. On a real change the error goes, as it was about the other mode's input.
void AccountSection::setRegisterMode(bool registerMode) {
    if (registerMode == m_registerMode)
        return;
    m_registerMode = registerMode;
    m_formError.reset();
    refresh();
}

// The labels are filled only by refresh(), so storing the text and refreshing belong together. An
// empty optional removes the error.
void AccountSection::setFormError(std::optional<QString> text) {
    m_formError = std::move(text);
    refresh();
}

// Checks the input only when registering; for a plain sign-in the e-mail and password go to
// signIn() as typed. Failures of either kind end in setFormError().
void AccountSection::submit() {
    if (m_controller.state().accountBusy)
        return;
    m_formError.reset();
    const QString password = m_password->text();
    if (m_registerMode) {
        // Characters as the user counts them: a sign outside the BMP is one, not two.
        if (password.toUcs4().size() < 8)
            return setFormError(QStringLiteral("Пароль — не короче 8 символов"));
        // Compared after the length, so a password that is both short and repeated wrongly is
        // first reported as short.
        if (m_repeat->text() != password)
            return setFormError(QStringLiteral("Пароли не совпадают"));
    }
    // Takes the error of the last attempt off the screen before the new one starts.
    refresh();
    QPointer<AccountSection> self(this);
    // The texts are copied into the coroutine, so typing during the request does not alter the
    // running attempt. The fields go along as QPointers, because they are cleared only after a
    // success.
    detach(runSignIn(self, m_controller, m_email->text(), password, m_registerMode, m_password, m_repeat,
                     [self](QString failure) {
                         if (self)
                             self->setFormError(std::move(failure));
                     }));
}

// Enter in the code field gets here even when the button is off, so both conditions are tested
// again; without a pending challenge there is nothing to confirm.
void AccountSection::confirm() {
    if (m_controller.state().accountBusy || !m_controller.state().pendingChallenge)
        return;
    m_formError.reset();
    refresh();
    const QPointer<AccountSection> self(this);
    // The lambda captures nothing and gets all it needs as parameters. Parameters live in the
    // coroutine's frame, while captures would die with the temporary lambda at the first
    // suspension.
    detach([](QPointer<AccountSection> self, VpnController& controller, QString code) -> QCoro::Task<> {
        std::optional<QString> failure;
        try {
            co_await confirmCode(controller, std::move(code));
        } catch (const std::exception& e) {
            failure = failureText(e);
        }
        if (!self)
            co_return;
        // A refused code stays in the field to be corrected; an accepted one is removed, so the
        // field is empty at the next challenge.
        if (failure)
            self->setFormError(*failure);
        else
            self->m_code->clear();
    }(self, m_controller, m_code->text()));
}

void AccountSection::resend() {
    // A copy, not a reference into the state: it is compared later with whatever challenge is
    // pending when the answer arrives.
    const std::optional<QString> challenge = m_controller.state().pendingChallenge;
    // One request at a time: a second code could void the first.
    if (!challenge || m_resendingFor == challenge)
        return;
    // Set before the refresh, which derives the button's busy mark from it.
    m_resendingFor = challenge;
    m_formError.reset(); // an old "Неверный код" is about the old code
    refresh();
    const QPointer<AccountSection> self(this);
    detach([](QPointer<AccountSection> self, VpnController& controller, QString challenge) -> QCoro::Task<> {
        std::optional<QString> failure;
        try {
            co_await resendCode(controller);
        } catch (const std::exception& e) {
            failure = describeError(e);
        }
        if (!self)
            co_return;
        // Cleared only if it is still this request's mark. If the user went from challenge A to B
        // and asked for a code there, the late answer for A must leave B's mark in place.
        if (self->m_resendingFor == challenge)
            self->m_resendingFor.reset();
        // The user left this challenge meanwhile: its answer is no news for the sign-in form.
        if (controller.state().pendingChallenge != challenge) {
            // The outcome is dropped, but the mark may just have been cleared, so the button still
            // has to be brought up to date.
            self->refresh();
            co_return;
        }
        if (failure) {
            self->setFormError(*failure);
            co_return;
        }
        // Takes the busy mark off before the notice appears; on the failure path setFormError()
        // does the same refresh.
        self->refresh();
        self->m_notice(QStringLiteral("Код отправлен ещё раз"));
    }(self, m_controller, *challenge));
}

void AccountSection::addInvite() {
    // Neither a code nor a link carrying one: ignored without a message.
    if (!normalizeInviteCode(m_invite->text()) || m_controller.state().accountBusy)
        return;
    m_formError.reset();
    refresh();
    // The text goes on as typed, since normalizeInviteCode() served only as a test above. No
    // QPointer is needed because the coroutine never touches the section, and the field keeps its
    // text.
    detach([](VpnController& controller, QString text) -> QCoro::Task<> {
        co_await controller.account().acceptInvite(text);
    }(m_controller, m_invite->text()));
}

void AccountSection::startCabinet() {
    if (m_controller.state().accountBusy)
        return;
    m_formError.reset();
    // The start is an ordinary call, not a coroutine, so its exception has to be caught here
    // before it would leave the slot and enter Qt's event handling.
    try {
        startCabinetSignIn(m_controller);
    } catch (const std::exception& e) {
        setFormError(failureText(e));
        return;
    }
    // Brings up the waiting row if the call has set cabinetWaiting.
    refresh();
}
