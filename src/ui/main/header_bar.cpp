/*
 * Lays out the fixed-height header of the home page and draws the line along its bottom edge. A
 * click on the settings button only emits settingsRequested(); MainScreen connects that signal and
 * opens the settings page, so the header needs neither the controller nor the navigator.
 */
#include "header_bar.h"

#include "ui/components/gradient_text.h"
#include "ui/components/icon_button.h"
#include "ui/components/logo_mark.h"
#include "ui/theme/icons.h"
#include "ui/theme/theme.h"

#include <QHBoxLayout>
#include <QPainter>

HeaderBar::HeaderBar(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("headerBar"));
    setFixedHeight(60);
    auto* row = new QHBoxLayout(this);
    // The bottom margin of 1 keeps the children off the pixel row that paintEvent() fills, y = 59
    // at a height of 60.
    row->setContentsMargins(16, 0, 8, 1);
    row->setSpacing(0);
    row->addWidget(new LogoMark(30, this));
    row->addSpacing(10);
    auto* wordmark = new GradientText(QStringLiteral("TORVEX"), theme::condensed(18, 800, 1.4), this);
    wordmark->setObjectName(QStringLiteral("wordmark"));
    row->addWidget(wordmark);
    row->addStretch(1);
    auto* settings = new IconButton(icons::tune, 22, QColor::fromRgba(theme::mutedGrey), this);
    settings->setObjectName(QStringLiteral("settingsButton"));
    settings->setToolTip(QStringLiteral("Настройки"));
    settings->setAccessibleName(QStringLiteral("Настройки"));
    settings->setBoxSize({40, 40});
    connect(settings, &QAbstractButton::clicked, this, &HeaderBar::settingsRequested);
    row->addWidget(settings);
}

void HeaderBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(QRect(0, height() - 1, width(), 1), QColor::fromRgba(theme::lineColor));
}
