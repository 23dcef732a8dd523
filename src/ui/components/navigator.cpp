/*
 * Keeps pages as a stack in one widget and slides them in from the right and out again. m_pages
 * has the visible page last, and m_openers remembers what had the focus at each push so that pop()
 * can return it. One animation serves both directions, so push() and pop() settle any running
 * slide through finishTransition() before setting up their own. A popped page leaves the stack at
 * once but lives on in m_leaving until its slide is finished.
 */
#include "navigator.h"

#include "keyboard_focus.h"
#include "title_bar.h"

#include <QApplication>
#include <QKeyEvent>
#include <QVariantAnimation>

Navigator::Navigator(QWidget* parent) : QWidget(parent), m_slide(new QVariantAnimation(this)) {
    m_slide->setDuration(240);
    m_slide->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_slide, &QVariantAnimation::finished, this, &Navigator::finishTransition);
}

void Navigator::setHome(QWidget* home) {
    Q_ASSERT(m_pages.isEmpty());
    if (home->parentWidget() != this)
        home->setParent(this);
    home->setGeometry(rect());
    home->show();
    m_pages << home;
}

Navigator* Navigator::of(QWidget* widget) {
    for (QWidget* w = widget; w; w = w->parentWidget())
        if (auto* navigator = qobject_cast<Navigator*>(w))
            return navigator;
    return nullptr;
}

QWidget* Navigator::firstControl(QWidget* page) {
    // Stops come in Tab order; each is traced up through its parents to the page, and those inside
    // a TitleBar are passed over. The result is null when no other stop exists, and push() then
    // focuses the page itself.
    for (QWidget* stop : keyboard_focus::stops(page)) {
        bool inTitleStrip = false;
        for (QWidget* w = stop; w && w != page && !inTitleStrip; w = w->parentWidget())
            inTitleStrip = qobject_cast<TitleBar*>(w) != nullptr;
        if (!inTitleStrip)
            return stop;
    }
    return nullptr;
}

void Navigator::push(QWidget* page) {
    finishTransition();
    // Taken before the page is shown, since showing it may move the focus. A null entry is stored
    // too, which keeps one opener per pushed page.
    m_openers << QPointer<QWidget>(QApplication::focusWidget());
    page->setParent(this);
    page->setGeometry(rect().translated(width(), 0));
    page->show();
    page->raise();
    m_pages << page;
    // The page may have put the focus where it wants it while it was shown.
    const QWidget* focused = QApplication::focusWidget();
    if (!focused || !page->isAncestorOf(focused)) {
        QWidget* first = firstControl(page);
        keyboard_focus::give(first ? first : page);
    }
    // In a 400 px wide navigator, a value of 0.25 puts the page at x = 300.
    connect(m_slide, &QVariantAnimation::valueChanged, this,
            [this, page](const QVariant& v) { page->move(int(width() * (1 - v.toDouble())), 0); });
    m_slide->setStartValue(0.0);
    m_slide->setEndValue(1.0);
    m_slide->start();
}

void Navigator::pop() {
    if (m_pages.size() < 2)
        return;
    finishTransition();
    QWidget* page = m_pages.takeLast();
    // The page below must be shown before the opener is checked, because isVisible() is false for
    // a child of a hidden page.
    m_pages.last()->show();
    m_leaving = page;
    const QPointer<QWidget> opener = m_openers.isEmpty() ? nullptr : m_openers.takeLast();
    // The opener may have been deleted, hidden or disabled in the meantime; the page's first
    // control then gets the focus.
    if (opener && m_pages.last()->isAncestorOf(opener) && opener->isVisible() && opener->isEnabled())
        keyboard_focus::give(opener);
    else if (QWidget* first = firstControl(m_pages.last()))
        keyboard_focus::give(first);
    connect(m_slide, &QVariantAnimation::valueChanged, this,
            [this, page](const QVariant& v) { page->move(int(width() * v.toDouble()), 0); });
    m_slide->setStartValue(0.0);
    m_slide->setEndValue(1.0);
    m_slide->start();
}

void Navigator::finishTransition() {
    // stop() does not emit finished(), so this method is not entered again from here.
    m_slide->stop();
    // The slide's lambda holds a plain page pointer, so it has to be disconnected before that page
    // is deleted or another slide starts. The finished() connection stays.
    disconnect(m_slide, &QVariantAnimation::valueChanged, this, nullptr);
    if (m_leaving) {
        m_leaving->hide();
        m_leaving->deleteLater();
        m_leaving = nullptr;
    }
    for (QWidget* page : std::as_const(m_pages)) {
        page->setGeometry(rect());
        page->setVisible(page == m_pages.last());
    }
}

void Navigator::keyPressEvent(QKeyEvent* event) {
    // On the home page Escape goes to the base class, so a parent widget can still handle it.
    if (event->key() == Qt::Key_Escape && m_pages.size() > 1) {
        pop();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool Navigator::focusNextPrevChild(bool next) {
    // While a page slides the one under it still shows; Tab must not reach into it.
    if (m_slide->state() == QAbstractAnimation::Running)
        finishTransition();
    return QWidget::focusNextPrevChild(next);
}

void Navigator::resizeEvent(QResizeEvent*) {
    // During a slide the animation owns the page positions, so only the size follows here;
    // finishTransition() sets the full geometry at the end.
    for (QWidget* page : std::as_const(m_pages))
        if (m_slide->state() != QAbstractAnimation::Running)
            page->setGeometry(rect());
        else
            page->resize(size());
}
