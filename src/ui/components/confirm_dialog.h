#pragma once

#include <QPointer>
#include <QWidget>

class ThemedButton;

// A modal question in the window's own style: a card over the dimmed window with a title, a text
// and two buttons. Escape, a click beside the card or the window being closed count as "no".
// It answers once and then deletes itself. The focus starts on "no", Tab stays between the two
// buttons, and the answer hands the focus back to the control that had it; assistive tools see a
// modal alert with the title as its name and the text as its description.
class ConfirmDialog : public QWidget {
    Q_OBJECT
public:
    static ConfirmDialog* ask(QWidget* context, const QString& title, const QString& text,
                              const QString& noLabel, const QString& yesLabel);

    QString title() const { return m_title; }
    QString text() const { return m_text; }

public slots:
    void answer(bool yes);

signals:
    void answered(bool yes);

protected:
    void paintEvent(QPaintEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    bool focusNextPrevChild(bool next) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ConfirmDialog(QWidget* host, const QString& title, const QString& text, const QString& noLabel,
                  const QString& yesLabel);
    void place();

    QString m_title;
    QString m_text;
    QWidget* m_card;
    ThemedButton* m_no;
    QPointer<QWidget> m_opener; // had the focus when the question was asked
    bool m_answered = false;
};
