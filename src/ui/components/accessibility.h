#pragma once

#include <QAccessible>
#include <QString>
#include <QWidget>

// What the program's own widgets tell assistive tools (screen readers, the accessibility bus):
// a role and name for widgets that paint their own text, decoration kept out of the tree, and
// events only when something a user would notice really changed.
namespace a11y {

// Installs the interfaces of the program's own widgets. Once, after the application object
// exists and before any window is shown.
void install();

// Where the widgets below keep what they are, for the interfaces install() puts in place.
inline constexpr char roleProperty[] = "a11yRole";
inline constexpr char decorativeProperty[] = "a11yDecorative";
inline constexpr char modalProperty[] = "a11yModal";

// `widget` stands for `role` (a text, an alert, a dialog, a button, ...). On a toolkit button it
// keeps the button's checked state and press action (a tab of a choice).
void setRole(QWidget* widget, QAccessible::Role role);
// Painting only (the logo, icons beside a text, dividers, gaps): kept out of the tree.
inline void setDecorative(QWidget* widget) {
    widget->setProperty(decorativeProperty, true);
}
inline bool isDecorative(const QWidget* widget) {
    return widget->property(decorativeProperty).toBool();
}
// A modal overlay (bottom sheet, dialog).
inline void setModal(QWidget* widget) {
    widget->setProperty(modalProperty, true);
}

// The name and description assistive tools read for `widget`; the change is announced only when
// the text really changed.
void setName(QWidget* widget, const QString& name);
void setDescription(QWidget* widget, const QString& description);
// Announces `widget` as an alert (an error or a notice that appeared or changed); nothing when
// no assistive tool listens.
void alert(QWidget* widget);

} // namespace a11y
