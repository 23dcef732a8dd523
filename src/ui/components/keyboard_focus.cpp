/*
 * Holds one flag shared by the whole program, telling whether the focus last moved by keys, and
 * derives from it when a ring shows and how focus is handed back. Only arrived() changes the flag,
 * so the result depends on controls reporting their focus events there. Tab stops are read afresh
 * from Qt's focus chain on each call, and cycle() picks its target from that list.
 */
#include "keyboard_focus.h"

#include "cut_corner_border.h"
#include "ui/theme/theme.h"

#include <QKeyEvent>
#include <QPainter>
#include <QWidget>

namespace keyboard_focus {

namespace {
// One window, one user: whether the focus last moved by keys.
bool fromKeys = false;
} // namespace

void arrived(Qt::FocusReason reason) {
    switch (reason) {
    case Qt::MouseFocusReason:
        fromKeys = false;
        break;
    case Qt::ActiveWindowFocusReason:
    case Qt::PopupFocusReason:
        break;
    default:
        fromKeys = true;
        break;
    }
}

bool ringShown(const QWidget* widget) {
    return fromKeys && widget->hasFocus();
}

void give(QWidget* widget) {
    // arrived() ignores ActiveWindowFocusReason, so a quiet move leaves the flag false;
    // OtherFocusReason reaches its default branch and keeps it true.
    if (widget)
        widget->setFocus(fromKeys ? Qt::OtherFocusReason : Qt::ActiveWindowFocusReason);
}

QList<QWidget*> stops(QWidget* container) {
    QList<QWidget*> found;
    const QWidget* window = container->window();
    // The chain runs through the whole window and back; its length bounds the walk.
    QWidget* w = container;
    for (int guard = 0; guard < 100000; ++guard) {
        w = w->nextInFocusChain();
        if (!w || w == container)
            break;
        if (container->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) && w->isEnabled() &&
            w->isVisibleTo(window) && !w->focusProxy())
            found << w;
    }
    return found;
}

void cycle(QWidget* container, bool next) {
    const QList<QWidget*> all = stops(container);
    if (all.isEmpty()) {
        container->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        return;
    }
    // Without a focused stop, the start is chosen so the step lands on an end of the list. With 3
    // stops, forward gives (2 + 1) % 3 = 0 and backward (0 + 2) % 3 = 2. Adding size - 1 instead
    // of subtracting 1 keeps the index from going negative.
    qsizetype at = all.indexOf(container->focusWidget());
    if (at < 0)
        at = next ? all.size() - 1 : 0;
    const qsizetype to = (at + (next ? 1 : all.size() - 1)) % all.size();
    all[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
}

bool isEnter(const QKeyEvent* event) {
    return (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
           !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
}

void paintRing(QPainter& painter, const QRectF& rect, double cut) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    CutCornerBorder{QColor::fromRgba(theme::accentBlue), 1.5, cut}.paint(painter, rect);
    painter.restore();
}

} // namespace keyboard_focus
