#pragma once

#include <QProxyStyle>

// The program's look for the few stock controls it shows: thin vertical scroll bars (a 6 px
// track with no buttons, a plain handle in the line colour at least 30 px long) and tool tips on
// the raised colour with a 1 px line. A style rather than an application style sheet: a sheet
// sends every widget through rule matching when it is polished, for two kinds of control.
class AppStyle : public QProxyStyle {
public:
    AppStyle();

    int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                    const QWidget* widget = nullptr) const override;
    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                         const QWidget* widget = nullptr) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget = nullptr) const override;
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
};
