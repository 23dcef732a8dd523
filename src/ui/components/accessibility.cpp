#include "accessibility.h"

#include "info_card.h"

#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QWidget>
#include <cstring>

namespace {

// The widgets of this program are Qt-free names; the toolkit's own all begin with "Q".
bool isToolkitClass(const char* name) {
    return name[0] == 'Q' && name[1] >= 'A' && name[1] <= 'Z';
}

// A class of this program whose nearest toolkit base is a plain QWidget: one that paints itself
// or lays out others, for which the toolkit knows no role. Labels, buttons and fields keep the
// toolkit's own interfaces.
bool isOwnWidgetClass(const QMetaObject* meta) {
    if (isToolkitClass(meta->className()))
        return false;
    for (const QMetaObject* base = meta->superClass(); base; base = base->superClass())
        if (isToolkitClass(base->className()))
            return std::strcmp(base->className(), "QWidget") == 0;
    return false;
}

QList<QWidget*> shownChildren(const QWidget* widget) {
    QList<QWidget*> children;
    for (QObject* object : widget->children()) {
        auto* child = qobject_cast<QWidget*>(object);
        if (child && !child->isWindow() && !a11y::isDecorative(child))
            children << child;
    }
    return children;
}

class OwnWidgetAccessible : public QAccessibleWidget {
public:
    explicit OwnWidgetAccessible(QWidget* widget) : QAccessibleWidget(widget) {}

    QAccessible::Role role() const override {
        if (tappableCard())
            return QAccessible::Button;
        const QVariant role = widget()->property(a11y::roleProperty);
        return role.isValid() ? QAccessible::Role(role.toInt()) : QAccessibleWidget::role();
    }

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        if (a11y::isDecorative(widget()))
            state.invisible = true;
        if (widget()->property(a11y::modalProperty).toBool())
            state.modal = true;
        return state;
    }

    QString text(QAccessible::Text t) const override {
        if (a11y::isDecorative(widget()))
            return {};
        return QAccessibleWidget::text(t);
    }

    int childCount() const override { return int(shownChildren(widget()).size()); }

    QAccessibleInterface* child(int index) const override {
        const QList<QWidget*> children = shownChildren(widget());
        return index >= 0 && index < children.size() ? QAccessible::queryAccessibleInterface(children[index])
                                                     : nullptr;
    }

    int indexOfChild(const QAccessibleInterface* child) const override {
        return child ? int(shownChildren(widget()).indexOf(qobject_cast<QWidget*>(child->object()))) : -1;
    }

    QStringList actionNames() const override {
        QStringList names = QAccessibleWidget::actionNames();
        if (tappableCard() && widget()->isEnabled())
            names.prepend(pressAction());
        return names;
    }

    void doAction(const QString& action) override {
        if (InfoCard* card = tappableCard(); card && action == pressAction() && card->isEnabled())
            card->tap();
        else
            QAccessibleWidget::doAction(action);
    }

private:
    InfoCard* tappableCard() const {
        auto* card = qobject_cast<InfoCard*>(widget());
        return card && card->hasTapAction() ? card : nullptr;
    }
};

// A button of the toolkit's kind that stands for something else (a tab of a choice): the role
// given, checked as the button is, pressed as a button.
class RoledButtonAccessible : public QAccessibleWidget {
public:
    explicit RoledButtonAccessible(QAbstractButton* button) : QAccessibleWidget(button) {}

    QAccessible::Role role() const override {
        return QAccessible::Role(widget()->property(a11y::roleProperty).toInt());
    }

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        if (button()->isCheckable()) {
            state.checkable = state.selectable = true;
            state.checked = state.selected = button()->isChecked();
        }
        return state;
    }

    QString text(QAccessible::Text t) const override {
        QString text = QAccessibleWidget::text(t);
        if (t == QAccessible::Name && text.isEmpty())
            text = button()->text();
        return text;
    }

    QStringList actionNames() const override {
        QStringList names = QAccessibleWidget::actionNames();
        if (button()->isEnabled())
            names.prepend(pressAction());
        return names;
    }

    void doAction(const QString& action) override {
        if (action == pressAction() && button()->isEnabled())
            button()->click();
        else
            QAccessibleWidget::doAction(action);
    }

private:
    QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }
};

QAccessibleInterface* ownWidgetFactory(const QString& className, QObject* object) {
    // Only the first question for an object, with its most derived class: a widget halfway through
    // its destruction presents itself as a plain QWidget and is left to the toolkit, which knows
    // not to keep an interface for it.
    if (!object || !object->isWidgetType() || className != QLatin1String(object->metaObject()->className()))
        return nullptr;
    if (auto* button = qobject_cast<QAbstractButton*>(object);
        button && button->property(a11y::roleProperty).isValid())
        return new RoledButtonAccessible(button);
    if (!isOwnWidgetClass(object->metaObject()))
        return nullptr;
    return new OwnWidgetAccessible(static_cast<QWidget*>(object));
}

} // namespace

namespace a11y {

void install() {
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    QAccessible::installFactory(ownWidgetFactory);
}

void setRole(QWidget* widget, QAccessible::Role role) {
    widget->setProperty(roleProperty, int(role));
    // A toolkit button has its toolkit interface from the moment it was made; the next question
    // gets the one that knows the role.
    if (qobject_cast<QAbstractButton*>(widget))
        if (QAccessibleInterface* made = QAccessible::queryAccessibleInterface(widget))
            QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}

void setName(QWidget* widget, const QString& name) {
    if (widget->accessibleName() != name)
        widget->setAccessibleName(name);
}

void setDescription(QWidget* widget, const QString& description) {
    if (widget->accessibleDescription() != description)
        widget->setAccessibleDescription(description);
}

void alert(QWidget* widget) {
    if (!QAccessible::isActive())
        return;
    QAccessibleEvent event(widget, QAccessible::Alert);
    QAccessible::updateAccessibility(&event);
}

} // namespace a11y
