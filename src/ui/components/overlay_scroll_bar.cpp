/*
 * Keeps two scroll bars in step: the area's own, which is hidden, and this one, laid over the
 * viewport. follow() copies range, steps and value from the own bar when its range changes, while
 * value changes travel both ways by signal. A resize of the area only moves the bar.
 */
#include "overlay_scroll_bar.h"

#include <QAbstractScrollArea>
#include <QEvent>

OverlayScrollBar::OverlayScrollBar(QAbstractScrollArea* area) : QScrollBar(Qt::Vertical, area), m_area(area) {
    setObjectName(QStringLiteral("overlayScrollBar"));
    // For the pointer: the keyboard scrolls the area by moving the focus through its controls.
    setFocusPolicy(Qt::NoFocus);
    setAccessibleName(QStringLiteral("Прокрутка"));
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QScrollBar* own = area->verticalScrollBar();
    connect(own, &QScrollBar::rangeChanged, this, [this] { follow(); });
    connect(own, &QScrollBar::valueChanged, this, [this](int value) { setValue(value); });
    // The two value connections don't chase each other: a slider emits valueChanged only for a
    // value that differs, so the echo ends there.
    connect(this, &QScrollBar::valueChanged, own, &QScrollBar::setValue);
    area->installEventFilter(this);
    follow();
}

bool OverlayScrollBar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_area && event->type() == QEvent::Resize)
        place();
    return QScrollBar::eventFilter(watched, event);
}

void OverlayScrollBar::follow() {
    const QScrollBar* own = m_area->verticalScrollBar();
    // The range goes first because setValue() clamps to the range in force.
    setRange(own->minimum(), own->maximum());
    setPageStep(own->pageStep());
    setSingleStep(own->singleStep());
    setValue(own->value());
    setVisible(own->maximum() > own->minimum());
    place();
}

void OverlayScrollBar::place() {
    const QRect viewport = m_area->viewport()->geometry();
    const int width = sizeHint().width();
    // QRect::right() is the last pixel inside, hence the + 1: a viewport 800 wide at 0 and a bar
    // 10 wide give 799 + 1 - 10 = 790.
    setGeometry(viewport.right() + 1 - width, viewport.top(), width, viewport.height());
    raise();
}
