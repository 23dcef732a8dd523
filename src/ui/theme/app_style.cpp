/*
 * Overrides the size, layout and painting of vertical scroll bars and the frame of tool tips, and
 * hands everything else to the base style. Layout and painting share one geometry:
 * drawComplexControl() asks subControlRect() for the handle, so what is drawn matches what the
 * mouse hits.
 */
#include "app_style.h"

#include "theme.h"

#include <QPainter>
#include <QStyleOption>
#include <algorithm>

namespace {

constexpr int kScrollBarWidth = 6;
constexpr int kHandleMinLength = 30;

// Also false for a null option or one of another type, so callers may cast to QStyleOptionSlider
// once it returns true.
bool isVerticalScrollBar(QStyle::ComplexControl control, const QStyleOptionComplex* option) {
    const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
    return control == QStyle::CC_ScrollBar && bar && bar->orientation == Qt::Vertical;
}

} // namespace

AppStyle::AppStyle() = default;

// These metrics carry no orientation check, so a horizontal bar gets the same thickness and
// minimum handle, though the base style draws it.
int AppStyle::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const {
    switch (metric) {
    case PM_ScrollBarExtent:
        return kScrollBarWidth;
    case PM_ScrollBarSliderMin:
        return kHandleMinLength;
    case PM_ToolTipLabelFrameWidth:
        return 4; // with the label's own 1 px margin and indent: 5 px above and below, 6 beside
    default:
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
}

QRect AppStyle::subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                               const QWidget* widget) const {
    if (!isVerticalScrollBar(control, option))
        return QProxyStyle::subControlRect(control, option, sub, widget);
    const auto* bar = static_cast<const QStyleOptionSlider*>(option);
    const QRect track = bar->rect;
    const int range = bar->maximum - bar->minimum;
    const int length = track.height();
    int handle = length;
    if (range > 0) {
        // 64-bit, since length times page can overflow an int in a very long document.
        const qint64 page = std::max(bar->pageStep, 0);
        handle = int(qint64(length) * page / (range + page));
        // The handle takes the visible share of the content: a 400 px track with page 400 and
        // range 600 gives 160 px. With range 9600 the share is 16 px, raised to 30. On a track
        // shorter than 30 px the lower bound drops to the track's length, as std::clamp needs its
        // bounds in order.
        handle = std::clamp(handle, std::min(kHandleMinLength, length), length);
    }
    // The handle travels only over what it leaves free: 240 px in the first case, so position 300
    // of 600 puts its top at 120.
    const int top = sliderPositionFromValue(bar->minimum, bar->maximum, bar->sliderPosition, length - handle,
                                            bar->upsideDown);
    const QRect slider(track.left(), track.top() + top, track.width(), handle);
    switch (sub) {
    case SC_ScrollBarSlider:
        return slider;
    case SC_ScrollBarGroove:
        return track;
    case SC_ScrollBarSubPage:
        return QRect(track.left(), track.top(), track.width(), top);
    case SC_ScrollBarAddPage:
        // QRect::bottom() is the last row inside, hence the + 1 above and no correction in the
        // height.
        return QRect(track.left(), slider.bottom() + 1, track.width(), track.bottom() - slider.bottom());
    default: // no step buttons, no first/last
        return {};
    }
}

void AppStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                                  QPainter* painter, const QWidget* widget) const {
    if (!isVerticalScrollBar(control, option)) {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        return;
    }
    // The track stays transparent: only the handle shows.
    const auto* bar = static_cast<const QStyleOptionSlider*>(option);
    // With nothing to scroll the handle would fill the track, so none is drawn.
    if (bar->maximum > bar->minimum)
        painter->fillRect(subControlRect(control, option, SC_ScrollBarSlider, widget),
                          QColor::fromRgba(theme::lineColor));
}

void AppStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                             const QWidget* widget) const {
    if (element != PE_PanelTipLabel) {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        return;
    }
    painter->fillRect(option->rect, QColor::fromRgba(theme::raisedColor));
    painter->setPen(QColor::fromRgba(theme::lineColor));
    painter->setBrush(Qt::NoBrush);
    // A 1 px pen draws one pixel past the rectangle's right and bottom, so it is shrunk to keep
    // the line inside.
    painter->drawRect(option->rect.adjusted(0, 0, -1, -1));
}
