#pragma once

#include <QList>
#include <Qt>

class QKeyEvent;
class QPainter;
class QRectF;
class QWidget;

// Keyboard use of the program's own controls: when a control shows that it has the focus, how
// the focus moves inside an overlay, and the theme's focus ring.
namespace keyboard_focus {

// From the focusInEvent of every focusable control of the program. Focus that a key moved shows
// a ring, focus that a click gave does not; focus that came back (the window activated again,
// an overlay handing it back) keeps what was shown before.
void arrived(Qt::FocusReason reason);
// `widget` has the focus and should show it.
bool ringShown(const QWidget* widget);
// Moves the focus to `widget` as the user navigates now: shown after keys, quiet after clicks.
void give(QWidget* widget);

// The widgets inside `container` that Tab stops at, in Tab order.
QList<QWidget*> stops(QWidget* container);
// Moves the focus to the next (or previous) stop inside `container`, from the last round to the
// first; with no stop inside, the container itself keeps it.
void cycle(QWidget* container, bool next);

// Enter on the keypad or Return.
bool isEnter(const QKeyEvent* event);

// The theme's focus ring: a 1.5-px `accentBlue` cut-corner line just inside `rect`.
void paintRing(QPainter& painter, const QRectF& rect, double cut);

} // namespace keyboard_focus
