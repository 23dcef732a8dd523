/*
 * Covers the host with a dimmed overlay, centres a card with the question on it and turns every
 * way out into a call of answer(). The caller connects to answered() on the dialog that ask()
 * returns. The buttons, Escape, a press beside the card and the window hiding or closing may all
 * fire, but m_answered lets only the first one through. The dialog then deletes itself, so the
 * pointer must not be kept beyond the signal.
 */
#include "confirm_dialog.h"

#include "accessibility.h"
#include "cut_corner_border.h"
#include "keyboard_focus.h"
#include "misc_widgets.h"
#include "snack_bar.h"
#include "themed_button.h"
#include "ui/theme/theme.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace {

constexpr int cardWidth = 340;

class DialogCard : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // Fill and border share one outline with a cut of 14, so no background shows outside the cut
    // corners.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillPath(CutCornerBorder::outline(rect(), 14), QColor::fromRgba(theme::cardColor));
        CutCornerBorder{QColor::fromRgba(theme::lineColor), 1, 14}.paint(p, rect());
    }
};

} // namespace

ConfirmDialog* ConfirmDialog::ask(QWidget* context, const QString& title, const QString& text,
                                  const QString& noLabel, const QString& yesLabel) {
    auto* dialog = new ConfirmDialog(overlayHost(context), title, text, noLabel, yesLabel);
    // Has to be read before the focus moves to the "no" button.
    dialog->m_opener = QApplication::focusWidget();
    dialog->show();
    dialog->raise();
    dialog->m_card->layout()->activate(); // buttons answer clicks at once
    keyboard_focus::give(dialog->m_no);   // the safe answer first
    return dialog;
}

ConfirmDialog::ConfirmDialog(QWidget* host, const QString& title, const QString& text, const QString& noLabel,
                             const QString& yesLabel)
    : QWidget(host), m_title(title), m_text(text), m_card(new DialogCard(this)) {
    setObjectName(QStringLiteral("confirmDialog"));
    setFocusPolicy(Qt::StrongFocus);
    a11y::setRole(this, QAccessible::AlertMessage);
    a11y::setModal(this);
    a11y::setName(this, title);
    a11y::setDescription(this, text);
    auto* column = new QVBoxLayout(m_card);
    column->setContentsMargins(22, 20, 14, 10);
    column->setSpacing(0);
    auto* heading = new TextLabel(theme::inter(18, 700), QColor::fromRgba(theme::textColor), 0, m_card);
    heading->setObjectName(QStringLiteral("dialogTitle"));
    heading->setPlain(title);
    column->addWidget(heading);
    column->addSpacing(12);
    auto* body = new TextLabel(theme::inter(14), QColor::fromRgba(theme::mutedGrey), 1.4, m_card);
    body->setObjectName(QStringLiteral("dialogText"));
    body->setPlain(text);
    column->addWidget(body);
    column->addSpacing(14);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(4);
    // The stretch takes the spare width and pushes both buttons to the right.
    buttons->addStretch(1);
    auto* no = new ThemedButton(ThemedButton::Kind::Text, noLabel, std::nullopt, m_card);
    no->setObjectName(QStringLiteral("dialogNo"));
    m_no = no;
    auto* yes = new ThemedButton(ThemedButton::Kind::Text, yesLabel, std::nullopt, m_card);
    yes->setObjectName(QStringLiteral("dialogYes"));
    buttons->addWidget(no);
    buttons->addWidget(yes);
    column->addLayout(buttons);
    connect(no, &QAbstractButton::clicked, this, [this] { answer(false); });
    connect(yes, &QAbstractButton::clicked, this, [this] { answer(true); });
    // The host tells of size changes, the window of hiding and closing. When they are the same
    // widget, one filter sees both.
    host->installEventFilter(this);
    if (QWidget* window = host->window(); window != host)
        window->installEventFilter(this);
    place();
}

void ConfirmDialog::answer(bool yes) {
    if (m_answered)
        return;
    // Set before anything else runs: a slot of answered() that closes the window comes back here
    // through the event filter and must not answer again.
    m_answered = true;
    // Back where it was before the answer acts: what the answer does may move it on from there.
    if (m_opener && m_opener->isVisible() && m_opener->isEnabled())
        keyboard_focus::give(m_opener);
    // The dialog is out of sight before the slots run, so whatever they open is not covered by it.
    hide();
    emit answered(yes);
    // Deferred because this may be running inside a button's clicked() signal or one of the
    // dialog's own event handlers.
    deleteLater();
}

void ConfirmDialog::place() {
    setGeometry(parentWidget()->rect());
    // Keeps 16 pixels free on each side in a narrow host: 320 wide gives a card of 288, while 400
    // wide gives the full 340.
    const int w = std::min(cardWidth, width() - 32);
    // Where the layout's height depends on its width, it is asked for the width really used; the
    // size hint could be for another width and cut the text off.
    const int h = m_card->layout()->hasHeightForWidth() ? m_card->layout()->heightForWidth(w)
                                                        : m_card->sizeHint().height();
    m_card->setGeometry((width() - w) / 2, (height() - h) / 2, w, h);
}

bool ConfirmDialog::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize && watched == parentWidget())
        place();
    // The window closed (it only hides): nobody can answer any more.
    if ((event->type() == QEvent::Hide || event->type() == QEvent::Close) && watched == window())
        answer(false);
    // The events go on to the host and the window, which still need them.
    return false;
}

void ConfirmDialog::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, 140));
}

void ConfirmDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        answer(false);
        return;
    }
    QWidget::keyPressEvent(event);
}

bool ConfirmDialog::focusNextPrevChild(bool next) {
    // Once answered, Tab order is Qt's again, so the focus can leave the dialog; Qt also asks for
    // this when a widget holding the focus is hidden.
    if (m_answered)
        return QWidget::focusNextPrevChild(next);
    keyboard_focus::cycle(this, next);
    return true;
}

// Presses on the card that no button takes also land here and do nothing. The overlay accepts
// them, so they do not reach the page below.
void ConfirmDialog::mousePressEvent(QMouseEvent* event) {
    if (!m_card->geometry().contains(event->position().toPoint()))
        answer(false);
}
