#pragma once

#include "account_texts.h"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

class LabeledField;
class StatusPill;
class TextLabel;
class ThemedButton;
class VpnController;
class QHBoxLayout;

// The account section of the settings page: the sign-in form (sign-in, registration, web cabinet,
// invite), the second-factor code view, or the account card. The input fields live as long as the
// section; a refresh only changes what is shown, so typed text and focus survive notifications.
class AccountSection : public QWidget {
    Q_OBJECT
public:
    using Notice = std::function<void(const QString&)>;
    AccountSection(VpnController& controller, Notice notice, QWidget* parent = nullptr);

    void refresh();
    // Puts the cursor into the e-mail field of the sign-in form (the password field when the
    // address is typed in already), or into the code field.
    void focusFirstField();
    // Where the focus lands on the face shown: the first field to type in, or on the account card
    // the button that helps most (the retry, else the sign-out).
    QWidget* firstControl() const;

    bool registerMode() const { return m_registerMode; }
    std::optional<QString> formError() const { return m_formError; }

private:
    QWidget* buildSignInForm();
    QWidget* buildCodeView();
    QWidget* buildAccountCard();
    void setRegisterMode(bool registerMode);
    void submit();
    void confirm();
    void resend();
    void addInvite();
    void startCabinet();
    void setFormError(std::optional<QString> text);

    VpnController& m_controller;
    Notice m_notice;
    bool m_registerMode = false;
    std::optional<QString> m_formError;
    // The challenge whose new code is being asked for.
    std::optional<QString> m_resendingFor;
    std::optional<accountui::Face> m_shownFace;
    // The control that let the focus go when it turned busy or off; it gets it back, or the face's
    // first control does when it went away.
    QPointer<QWidget> m_parkedFocus;

    QWidget* m_signIn = nullptr;
    ThemedButton* m_modeSignIn = nullptr;
    ThemedButton* m_modeRegister = nullptr;
    TextLabel* m_hint = nullptr;
    LabeledField* m_email = nullptr;
    LabeledField* m_password = nullptr;
    LabeledField* m_repeat = nullptr;
    TextLabel* m_formErrorLabel = nullptr;
    ThemedButton* m_submit = nullptr;
    ThemedButton* m_cabinet = nullptr;
    LabeledField* m_invite = nullptr;
    ThemedButton* m_inviteButton = nullptr;
    QWidget* m_waiting = nullptr;
    TextLabel* m_accountError = nullptr;

    QWidget* m_codeView = nullptr;
    TextLabel* m_codeText = nullptr;
    LabeledField* m_code = nullptr;
    TextLabel* m_codeError = nullptr;
    ThemedButton* m_confirm = nullptr;
    ThemedButton* m_resend = nullptr;

    QWidget* m_card = nullptr;
    TextLabel* m_cardEmail = nullptr;
    QHBoxLayout* m_badgeRow = nullptr;
    StatusPill* m_badge = nullptr;
    TextLabel* m_cardText = nullptr;
    ThemedButton* m_retry = nullptr;
    ThemedButton* m_signOut = nullptr;
};
