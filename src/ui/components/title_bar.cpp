/*
 * Lays out two window buttons at the right end of a fixed strip and turns mouse input on the rest
 * into window moves and maximising. Each action goes through window(), looked up when it happens,
 * so the strip acts on the top-level window it is in at that moment.
 */
#include "title_bar.h"

#include "icon_button.h"
#include "ui/theme/icons.h"
#include "ui/theme/theme.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QWindow>

TitleBar::TitleBar(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("titleBar"));
    setFixedHeight(32);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // Takes the spare width, pushing the buttons to the right. Being no widget, it leaves presses
    // there to the strip itself.
    row->addStretch(1);

    auto* minimise = new IconButton(icons::minimize, 16, QColor::fromRgba(theme::mutedGrey), this);
    minimise->setObjectName(QStringLiteral("minimiseButton"));
    minimise->setAccessibleName(QStringLiteral("Свернуть"));
    minimise->setBoxSize({46, 32});
    minimise->setHoverColour(QColor::fromRgba(theme::raisedColor));
    connect(minimise, &QAbstractButton::clicked, this, [this] { window()->showMinimized(); });
    row->addWidget(minimise);

    auto* close = new IconButton(icons::close, 16, QColor::fromRgba(theme::mutedGrey), this);
    close->setObjectName(QStringLiteral("closeButton"));
    close->setAccessibleName(QStringLiteral("Закрыть"));
    close->setBoxSize({46, 32});
    close->setHoverColour(theme::withOpacity(theme::errorRed, 0.8));
    // The program keeps running in the notification area.
    connect(close, &QAbstractButton::clicked, this, [this] { window()->hide(); });
    row->addWidget(close);
}

void TitleBar::mousePressEvent(QMouseEvent* event) {
    // windowHandle() is null until the native window exists. startSystemMove() gives the whole
    // drag to the platform, so no move or release handling is needed here.
    if (event->button() == Qt::LeftButton && window()->windowHandle())
        window()->windowHandle()->startSystemMove();
}

void TitleBar::mouseDoubleClickEvent(QMouseEvent* event) {
    // The first click of a double click has already gone through mousePressEvent().
    if (event->button() != Qt::LeftButton)
        return;
    QWidget* w = window();
    if (w->isMaximized())
        w->showNormal();
    else
        w->showMaximized();
}
