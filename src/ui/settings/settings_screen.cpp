#include "settings_screen.h"

#include "ui/components/app_background.h"
#include "ui/components/icon_button.h"
#include "ui/components/navigator.h"
#include "ui/components/title_bar.h"
#include "ui/theme/icons.h"
#include "ui/theme/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// The 58-px header row with the back button and the page title.
class SettingsHeader : public QWidget {
public:
    explicit SettingsHeader(QWidget* parent) : QWidget(parent) { setFixedHeight(58); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(QRect(0, height() - 1, width(), 1), QColor::fromRgba(theme::lineColor));
    }
};

} // namespace

SettingsScreen::SettingsScreen(VpnController& controller, QWidget* parent)
    : QWidget(parent), m_controller(controller) {
    setObjectName(QStringLiteral("settingsScreen"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* background = new AppBackground(this); // dimmed glow
    outer->addWidget(background);

    auto* page = new QVBoxLayout(background);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    page->addWidget(new TitleBar(background));

    auto* header = new SettingsHeader(background);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(8, 0, 16, 1);
    row->setSpacing(0);
    auto* backButton = new IconButton(icons::arrowBack, 22, QColor::fromRgba(theme::textColor), header);
    backButton->setObjectName(QStringLiteral("backButton"));
    backButton->setBoxSize({40, 40});
    connect(backButton, &QAbstractButton::clicked, this, &SettingsScreen::back);
    row->addWidget(backButton);
    row->addSpacing(4);
    auto* title = new QLabel(QStringLiteral("НАСТРОЙКИ"), header);
    title->setObjectName(QStringLiteral("settingsTitle"));
    title->setFont(theme::largeTitle(19));
    QPalette pal = title->palette();
    pal.setColor(QPalette::WindowText, QColor::fromRgba(theme::textColor));
    title->setPalette(pal);
    row->addWidget(title);
    row->addStretch(1);
    page->addWidget(header);

    auto* scroll = new QScrollArea(background);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    auto* list = new QWidget;
    m_list = new QVBoxLayout(list);
    m_list->setContentsMargins(16, 0, 16, 32);
    m_list->addStretch(1);
    scroll->setWidget(list);
    list->setAutoFillBackground(false);
    page->addWidget(scroll, 1);
}

void SettingsScreen::back() {
    if (Navigator* navigator = Navigator::of(this))
        navigator->pop();
}
