#pragma once

#include <QObject>
#include <QPointer>
#include <functional>

class QWidget;

// Tells a widget when the window it sits in is minimised or restored: minimising reaches only the
// window, not the widgets inside it. Follows the widget when it moves to another window.
class WindowStateWatch : public QObject {
public:
    WindowStateWatch(QWidget* widget, std::function<void()> changed);

    // The widget is shown and its window is not minimised.
    bool onScreen() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void follow();

    QWidget* m_widget;
    QPointer<QWidget> m_window;
    std::function<void()> m_changed;
};
