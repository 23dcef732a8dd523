/*
 * Reports window state changes of a widget through a callback, by filtering the events of both the
 * widget and its top-level window. follow() moves the second filter when the widget lands in
 * another window.
 */
#include "window_state_watch.h"

#include <QEvent>
#include <QWidget>

WindowStateWatch::WindowStateWatch(QWidget* widget, std::function<void()> changed)
    : QObject(widget), m_widget(widget), m_changed(std::move(changed)) {
    widget->installEventFilter(this);
    follow();
}

bool WindowStateWatch::onScreen() const {
    // A minimised window still counts as visible in Qt, hence the second test.
    return m_widget->isVisible() && !m_widget->window()->isMinimized();
}

void WindowStateWatch::follow() {
    QWidget* top = m_widget->window();
    if (top == m_window)
        return;
    if (m_window)
        m_window->removeEventFilter(this);
    // A widget that is a window of its own hears its state changes itself.
    m_window = top == m_widget ? nullptr : top;
    if (m_window)
        m_window->installEventFilter(this);
}

bool WindowStateWatch::eventFilter(QObject* watched, QEvent* event) {
    // An ancestor moved to another window sends this widget no ParentChange; the Show that follows
    // catches that case.
    if (watched == m_widget && (event->type() == QEvent::ParentChange || event->type() == QEvent::Show))
        follow();
    if ((watched == m_widget || watched == m_window) && event->type() == QEvent::WindowStateChange)
        m_changed();
    return false;
}
