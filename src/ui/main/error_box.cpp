/*
 * Builds a red alert card whose message can be selected or copied to the clipboard with one
 * button. The label is the only place this class keeps the message: setText() compares against it,
 * text() returns it and the copy button reads it at the moment of the click, so there is no second
 * string to keep in step.
 */
#include "error_box.h"

#include "ui/components/accessibility.h"
#include "ui/components/icon_button.h"
#include "ui/components/misc_widgets.h"
#include "ui/components/snack_bar.h"
#include "ui/theme/icons.h"
#include "ui/theme/theme.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QVBoxLayout>

ErrorBox::ErrorBox(QWidget* parent) : InfoCard(parent, 12) {
    setObjectName(QStringLiteral("errorBox"));
    // An alert: assistive tools read it out when it appears; the text inside says what went wrong.
    a11y::setRole(this, QAccessible::AlertMessage);
    a11y::setName(this, QStringLiteral("Ошибка"));
    setStripe(QColor::fromRgba(theme::errorRed));
    setBackground(theme::withOpacity(theme::errorRed, 0.08));
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    m_text = new TextLabel(theme::inter(12.5), QColor::fromRgba(theme::errorRed), 1.35, this);
    m_text->setObjectName(QStringLiteral("errorText"));
    m_text->setSelectable(true);
    m_text->setMaxLines(10);
    row->addWidget(m_text, 1);
    auto* copy = new IconButton(icons::copy, 18, QColor::fromRgba(theme::errorRed), this);
    copy->setObjectName(QStringLiteral("copyErrorButton"));
    copy->setToolTip(QStringLiteral("Скопировать"));
    copy->setAccessibleName(QStringLiteral("Скопировать текст ошибки"));
    copy->setBoxSize({30, 30});
    connect(copy, &QAbstractButton::clicked, this, [this] {
        QGuiApplication::clipboard()->setText(m_text->plainText());
        SnackBar::show(this, QStringLiteral("Текст ошибки скопирован"));
    });
    // The text takes the spare width, and the button stays at the top of the row when the message
    // wraps.
    row->addWidget(copy, 0, Qt::AlignTop);
    contentLayout()->addLayout(row);
}

// Setting the same text again changes nothing and is not announced; a new text is announced only
// while the box is visible.
void ErrorBox::setText(const QString& text) {
    if (text == m_text->plainText())
        return;
    m_text->setPlain(text);
    if (isVisible())
        a11y::alert(this); // another error in place of the one shown
}
QString ErrorBox::text() const {
    return m_text->plainText();
}
