#pragma once

#include <QList>
#include <QPointer>
#include <QWidget>

class QVariantAnimation;

// A stack of pages filling this widget; the top one is shown. Pushed pages slide in from the
// right and popped ones slide out. Escape pops the top page as its back button does. A pushed
// page gets the focus (its own choice, else its first control below the title strip); popping
// hands it back to the control that had it when the page was pushed.
class Navigator : public QWidget {
    Q_OBJECT
public:
    explicit Navigator(QWidget* parent = nullptr);

    // The bottom page. Build it with this navigator as its parent: re-parenting a finished page
    // re-resolves style and fonts across all of it and lays it out again.
    void setHome(QWidget* home);

    void push(QWidget* page);
    // Removes the top page (never the home page) and deletes it.
    void pop();
    QWidget* currentPage() const { return m_pages.last(); }
    int depth() const { return int(m_pages.size()); }

    // The navigator that holds `widget`, or none.
    static Navigator* of(QWidget* widget);
    // The first control of `page` that Tab stops at, below the window's title strip; none when
    // it has none.
    static QWidget* firstControl(QWidget* page);

protected:
    void resizeEvent(QResizeEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    bool focusNextPrevChild(bool next) override;

private:
    void finishTransition();

    QList<QWidget*> m_pages;
    QList<QPointer<QWidget>> m_openers; // per pushed page: what had the focus before it came
    QWidget* m_leaving = nullptr;
    QVariantAnimation* m_slide;
};
