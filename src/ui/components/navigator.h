#pragma once

#include <QList>
#include <QWidget>

class QVariantAnimation;

// A stack of pages filling this widget; the top one is shown. Pushed pages slide in from the
// right and popped ones slide out.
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

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    void finishTransition();

    QList<QWidget*> m_pages;
    QWidget* m_leaving = nullptr;
    QVariantAnimation* m_slide;
};
