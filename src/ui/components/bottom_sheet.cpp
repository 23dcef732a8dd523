/*
 * Lays a dimming overlay over the whole host and slides a scrollable panel with the given content
 * up from its bottom edge. The panel's position follows from two numbers: the share shown, which
 * the animation drives, and the drag offset, which the mouse handlers set. Animation ticks, drags,
 * host resizes and layout changes of the content all end in place(), which works the geometry out
 * afresh. A press outside, a long enough drag and Escape lead to close(), which runs the same
 * animation back to zero and deletes the overlay when it ends.
 */
#include "bottom_sheet.h"

#include "accessibility.h"
#include "cut_corner_border.h"
#include "keyboard_focus.h"
#include "snack_bar.h"
#include "ui/theme/theme.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVariantAnimation>

namespace {

constexpr int maxWidth = 640;

// The sheet's painted surface.
class SheetSurface : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The bottom edge sits below the window; the visible shape is the top of the cut outline.
        const QRectF r = rect();
        p.fillPath(CutCornerBorder::outline(r, 14), QColor::fromRgba(theme::cardColor));
        CutCornerBorder{QColor::fromRgba(theme::lineColor), 1, 14}.paint(p, r);
    }
};

} // namespace

BottomSheet* BottomSheet::open(QWidget* context, QWidget* content) {
    QWidget* host = overlayHost(context);
    auto* sheet = new BottomSheet(host, content);
    // Read before the focus moves into the sheet below; afterwards the previous owner could no
    // longer be found.
    sheet->m_opener = QApplication::focusWidget();
    sheet->show();
    sheet->raise();
    // The first control of the sheet, or the sheet itself when it has none.
    const QList<QWidget*> stops = keyboard_focus::stops(sheet);
    keyboard_focus::give(stops.isEmpty() ? sheet : stops.first());
    sheet->m_rise->start();
    return sheet;
}

BottomSheet::BottomSheet(QWidget* host, QWidget* content)
    : QWidget(host), m_content(content), m_sheet(new SheetSurface(this)), m_scroll(new QScrollArea(m_sheet)),
      m_rise(new QVariantAnimation(this)) {
    setObjectName(QStringLiteral("bottomSheet"));
    // Lets the overlay itself hold the focus when the content has no controls, so Escape still
    // reaches keyPressEvent().
    setFocusPolicy(Qt::StrongFocus);
    a11y::setRole(this, QAccessible::Dialog);
    a11y::setModal(this);
    a11y::setName(this, content->accessibleName());
    m_scroll->setFocusPolicy(Qt::NoFocus); // Tab goes to the controls; the area scrolls to them
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_scroll->setWidget(content);
    // Has to follow setWidget(), which turns the content's background filling on; the card painted
    // underneath would be covered otherwise.
    content->setAutoFillBackground(false);
    content->installEventFilter(this);
    host->installEventFilter(this);

    m_rise->setDuration(250);
    m_rise->setEasingCurve(QEasingCurve::OutCubic);
    m_rise->setStartValue(0.0);
    m_rise->setEndValue(1.0);
    // place() moves the panel, while update() repaints the overlay, whose dimming depends on the
    // same value.
    connect(m_rise, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_shown = v.toDouble();
        place();
        update();
    });
    setGeometry(host->rect());
    place();
}

// The height the content wants at the sheet's width, capped at a share of the overlay: in a window
// 1000 high, content wanting 900 gets 820 and scrolls, content wanting 400 gets 400.
int BottomSheet::sheetHeight() const {
    const int width = std::min(this->width(), maxWidth);
    const int wanted =
        m_content->hasHeightForWidth() ? m_content->heightForWidth(width) : m_content->sizeHint().height();
    return std::min(wanted, int(height() * maxHeightShare));
}

QRect BottomSheet::sheetGeometry() const {
    const int width = std::min(this->width(), maxWidth);
    const int h = sheetHeight();
    // With an overlay 1000 high and a sheet of 400, the top is at 1000 when nothing is shown, at
    // 800 halfway and at 600 when fully up; a drag of 50 then moves it to 650.
    const int y = height() - int(h * m_shown) + int(m_drag);
    return {(this->width() - width) / 2, y, width, h};
}

void BottomSheet::place() {
    const QRect g = sheetGeometry();
    m_sheet->setGeometry(g);
    m_scroll->setGeometry(0, 0, g.width(), g.height());
}

void BottomSheet::close() {
    if (m_closing)
        return;
    m_closing = true;
    // The focus goes back at once, not after the sheet has slid away.
    if (m_opener && m_opener->isVisible() && m_opener->isEnabled()) {
        keyboard_focus::give(m_opener);
    } else if (QWidget* host = parentWidget()) {
        // The opener is gone, hidden or disabled. The sheet is still a child of the host here, so
        // its own controls are passed over.
        for (QWidget* stop : keyboard_focus::stops(host))
            if (!isAncestorOf(stop)) {
                keyboard_focus::give(stop);
                break;
            }
    }
    m_rise->stop();
    // Starting from the share now shown avoids a jump when the sheet is closed while still rising:
    // at 0.6 it slides from 0.6 to 0. The drag offset stays too, so a dragged sheet goes on from
    // where it was let go.
    m_rise->setStartValue(m_shown);
    m_rise->setEndValue(0.0);
    m_rise->setDuration(200);
    m_rise->setEasingCurve(QEasingCurve::InCubic);
    // Connected only on closing, so the end of the rise does not delete the sheet. The m_closing
    // guard keeps this from being connected twice.
    connect(m_rise, &QVariantAnimation::finished, this, [this] {
        emit closed();
        deleteLater();
    });
    m_rise->start();
}

void BottomSheet::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, int(138 * m_shown)));
}

void BottomSheet::mousePressEvent(QMouseEvent* event) {
    if (!m_sheet->geometry().contains(event->position().toPoint())) {
        close();
        return;
    }
    // Measured in the overlay's coordinates, which stay put while the panel moves under the
    // pointer.
    m_dragStart = event->position().y();
}

void BottomSheet::mouseMoveEvent(QMouseEvent* event) {
    if (!m_dragStart)
        return;
    // Upward movement counts as zero, so the sheet cannot be pulled above its resting place.
    m_drag = std::max(0.0, event->position().y() - *m_dragStart);
    place();
}

void BottomSheet::mouseReleaseEvent(QMouseEvent*) {
    if (!m_dragStart)
        return;
    m_dragStart.reset();
    // A low sheet needs a shorter drag: one 200 high closes beyond 60 pixels, one 400 high beyond
    // 80. Anything less snaps back.
    if (m_drag > std::min(80.0, sheetHeight() * 0.3)) {
        close();
    } else {
        m_drag = 0;
        place();
    }
}

void BottomSheet::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape)
        close();
    else
        QWidget::keyPressEvent(event);
}

bool BottomSheet::focusNextPrevChild(bool next) {
    if (m_closing)
        return QWidget::focusNextPrevChild(next);
    keyboard_focus::cycle(this, next);
    return true;
}

bool BottomSheet::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        place();
    } else if (watched == m_content && event->type() == QEvent::LayoutRequest) {
        place();
    }
    // Only observed: the host and the content still handle their own events.
    return false;
}
