/*
 * Builds the scrolling settings page: account and devices, a list of automatic features, the local
 * proxy address, a support report and a footer with the updater. The constructor creates every
 * section once; after that refresh, called on each controller notification, only updates texts and
 * visibility. Short confirmations from the page and its account sections all go through
 * showNotice. The report is built in a detached coroutine that may outlive the page, so it checks
 * that the page still exists before showing anything on it.
 */
#include "settings_screen.h"

#include "account/ui/account_section.h"
#include "account/ui/devices_section.h"
#include "common/detach.h"
#include "engine/vpn_controller.h"
#include "settings/settings_store.h"
#include "ui/components/accessibility.h"
#include "ui/components/app_background.h"
#include "ui/components/icon_button.h"
#include "ui/components/info_card.h"
#include "ui/components/keyboard_focus.h"
#include "ui/components/list_row.h"
#include "ui/components/logo_mark.h"
#include "ui/components/misc_widgets.h"
#include "ui/components/navigator.h"
#include "ui/components/section_label.h"
#include "ui/components/snack_bar.h"
#include "ui/components/themed_button.h"
#include "ui/components/title_bar.h"
#include "ui/settings/update_block.h"
#include "ui/theme/icons.h"
#include "ui/theme/theme.h"
#include "update/diagnostics_report.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <string_view>

namespace {

// The 58-px header row with the back button and the page title.
class SettingsHeader : public QWidget {
public:
    explicit SettingsHeader(QWidget* parent) : QWidget(parent) { setFixedHeight(58); }

protected:
    // Draws only the dividing line, in the lowest pixel row. The header's layout keeps a bottom
    // margin of 1 so that its controls do not cover it.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(QRect(0, height() - 1, width(), 1), QColor::fromRgba(theme::lineColor));
    }
};

struct Feature {
    const char* title;
    const char* description;
};

// The order here is the order on the page. buildFeaturesCard finds the whitelist row by its exact
// title, so a change to that title has to be made in both places.
constexpr Feature features[] = {
    {"Лучший протокол",
     "Проверяет все протоколы раз в минуту и переключается, если текущий начали блокировать"},
    {"Белые списки", "Если оператор включил белые списки, трафик сам уходит через сервер в России"},
    {"Российские сайты и банки", "Открываются напрямую с вашим обычным IP — ничего выключать не нужно"},
    {"Режим модема",
     "Если интернет раздаёт телефон с TORVEX, ПК сам пойдёт через него — без Proxifier и EveryProxy"},
    {"Самовосстановление",
     "Упало соединение, сменилась сеть, обновились ключи сервера — переподключится без вас"},
    {"Игровой режим", "Steam, CS2, Dota 2, FACEIT и другие игры идут напрямую — пинг как без VPN. Браузер и "
                      "Discord остаются под защитой"},
#ifdef Q_OS_WIN
    {"Автозапуск", "Стартует вместе с Windows и сразу защищает"},
#else
    {"Автозапуск", "Стартует вместе с системой и сразу защищает"},
#endif
};

} // namespace

// One feature: a check mark, its title and what it does. The mark is painting only.
class FeatureRow : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
};

namespace {

// The 10-pixel gap belongs to the row itself, so a hidden row takes its gap with it.
QWidget* featureRow(const Feature& feature, QWidget* parent) {
    auto* row = new FeatureRow(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 10);
    layout->setSpacing(10);
    auto* mark = new QLabel(QStringLiteral("✓"), row);
    // Keeps the tick out of what assistive tools read, as it would only repeat before each title.
    a11y::setDecorative(mark);
    mark->setFont(theme::inter(15, 800));
    QPalette pal = mark->palette();
    pal.setColor(QPalette::WindowText, QColor::fromRgba(theme::okGreen));
    mark->setPalette(pal);
    layout->addWidget(mark, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = new TextLabel(theme::inter(14.5, 700), QColor::fromRgba(theme::textColor), 0, row);
    title->setObjectName(QStringLiteral("featureTitle"));
    title->setPlain(QString::fromUtf8(feature.title));
    auto* description = new TextLabel(theme::inter(12.5), QColor::fromRgba(theme::mutedGrey), 1.4, row);
    description->setPlain(QString::fromUtf8(feature.description));
    texts->addWidget(title);
    texts->addWidget(description);
    layout->addLayout(texts, 1);
    return row;
}

// Reads the port on every call, so the constructor and refresh show the current setting in the
// same format.
QString proxyAddress(VpnController& controller) {
    return QStringLiteral("127.0.0.1:") + QString::number(controller.settings().proxyPort());
}

} // namespace

// Builds the page from top to bottom, then subscribes and refreshes. That order matters: refresh
// uses the account, device, whitelist and proxy widgets without checking them.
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
    a11y::setName(backButton, QStringLiteral("Назад"));
    // Leaving goes through back(), which finds the navigator at the time of the click.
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

    m_scroll = new QScrollArea(background);
    m_scroll->setObjectName(QStringLiteral("settingsList"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    // The list takes on the width of the viewport, so long texts wrap; with the horizontal bar
    // switched off they could not be reached otherwise.
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // An unfilled viewport lets the page background show behind the list.
    m_scroll->viewport()->setAutoFillBackground(false);
    // The list scrolls to whatever control the focus reaches; the area itself is no stop.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    // Has no parent yet; the scroll area takes ownership in setWidget below.
    auto* list = new QWidget;
    m_list = new QVBoxLayout(list);
    m_list->setContentsMargins(16, 0, 16, 32);
    m_list->setSpacing(0);

    // Gives the sections a way to show a message without knowing this class. It captures this
    // page, which contains the sections that use it.
    const auto notice = [this](const QString& text) {
        showNotice(text);
    };
    // 1-2: the account.
    m_list->addWidget(new SectionLabel(QStringLiteral("Аккаунт Velmora"), list));
    m_account = new AccountSection(controller, notice, list);
    m_list->addWidget(m_account);
    // 3-5: QR code, devices and the add-device card.
    m_devices = new DevicesSection(controller, notice, list);
    m_list->addWidget(m_devices);
    // 6: what runs by itself.
    m_list->addWidget(new SectionLabel(QStringLiteral("Работает само"), list));
    // Also sets m_whitelistRow, so it has to run before the first refresh.
    m_list->addWidget(buildFeaturesCard());
    // 7: the local proxy.
    m_list->addWidget(new SectionLabel(QStringLiteral("Прокси для других программ"), list));
    auto* copyProxy = new IconButton(icons::copy, 18, QColor::fromRgba(theme::mutedGrey));
    copyProxy->setObjectName(QStringLiteral("copyProxyButton"));
    copyProxy->setBoxSize({36, 36});
    copyProxy->setToolTip(QStringLiteral("Копировать"));
    a11y::setName(copyProxy, QStringLiteral("Скопировать адрес прокси"));
    m_proxyRow = new ListRow(icons::lan, QColor::fromRgba(theme::accentBlue),
                             QStringLiteral("HTTP и SOCKS5 на этом ПК"), proxyAddress(controller), copyProxy);
    m_proxyRow->setObjectName(QStringLiteral("proxyRow"));
    connect(copyProxy, &QAbstractButton::clicked, this, [this] {
        // Copies the text the row displays, so the clipboard matches what the user sees, including
        // a port that changed after the page was opened.
        QGuiApplication::clipboard()->setText(m_proxyRow->subtitle());
        showNotice(QStringLiteral("Скопировано"));
    });
    InfoCard* proxyCard = rowsCard({m_proxyRow}, list);
    proxyCard->setObjectName(QStringLiteral("proxyCard"));
    m_list->addWidget(proxyCard);
    // 8: the support report.
    m_list->addSpacing(20);
    auto* report = new ThemedButton(ThemedButton::Kind::Outlined, QStringLiteral("СКОПИРОВАТЬ ОТЧЁТ"),
                                    icons::report, list);
    report->setObjectName(QStringLiteral("reportButton"));
    connect(report, &QAbstractButton::clicked, this, &SettingsScreen::copyReport);
    m_list->addWidget(report);
    // 9: the footer.
    m_list->addSpacing(28);
    auto* footer = new QWidget(list);
    footer->setObjectName(QStringLiteral("settingsFooter"));
    auto* footerColumn = new QVBoxLayout(footer);
    footerColumn->setContentsMargins(0, 0, 0, 0);
    footerColumn->setSpacing(0);
    footerColumn->addWidget(new LogoMark(26, footer), 0, Qt::AlignHCenter);
    footerColumn->addSpacing(8);
    auto* version = new TextLabel(theme::inter(12), QColor::fromRgba(theme::mutedGrey), 0, footer);
    version->setObjectName(QStringLiteral("versionLine"));
    version->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    version->setPlain(QStringLiteral("TORVEX 1.0.29 · семейство Velmora"));
    footerColumn->addWidget(version);
    footerColumn->addWidget(new UpdateBlock(controller, footer));
    m_list->addWidget(footer);
    // Takes up spare height in a tall window, so the sections stay together at the top and are not
    // spread out.
    m_list->addStretch(1);

    m_scroll->setWidget(list);
    // Has to come after setWidget, which turns background filling on for the widget it is given
    // and would hide the page background.
    list->setAutoFillBackground(false);
    page->addWidget(m_scroll, 1);
    // A control that keys moved the focus to is scrolled into sight, also when the focus came
    // from the header above the list.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        // The new focus widget is null when focus leaves the application. Controls outside the
        // list are ignored, and so is focus without a visible ring, so a mouse click does not make
        // the list jump. The 24 pixels keep some space above or below the control.
        if (now && m_scroll->widget()->isAncestorOf(now) && keyboard_focus::ringShown(now))
            m_scroll->ensureWidgetVisible(now, 0, 24);
    });

    // From here on each change of state reaches refresh, so the widgets it touches must already
    // exist.
    m_listener = m_controller.addListener([this] { refresh(); });
    refresh(); // starts the device list when the device sections show
}

SettingsScreen::~SettingsScreen() {
    // The listener captures this page and must not be called after it is destroyed.
    m_controller.removeListener(m_listener);
}

// Returns a card without a parent; the caller's layout gives it one. As a side effect it remembers
// the whitelist row, which refresh shows or hides.
QWidget* SettingsScreen::buildFeaturesCard() {
    auto* card = new InfoCard(nullptr, 16);
    card->setObjectName(QStringLiteral("featuresCard"));
    card->setStripe(QColor::fromRgba(theme::okGreen));
    // The bottom margin is small because the last row brings its own 10 pixels: 10 + 6 = 16, the
    // same as the top margin.
    card->contentLayout()->setContentsMargins(18, 16, 16, 6);
    for (const Feature& feature : features) {
        QWidget* row = featureRow(feature, card);
        // string_view compares the characters; comparing the two C strings directly would compare
        // only their addresses.
        if (std::string_view(feature.title) == "Белые списки") {
            m_whitelistRow = row;
            row->setObjectName(QStringLiteral("whitelistFeature"));
        }
        card->contentLayout()->addWidget(row);
    }
    return card;
}

// Runs for every controller notification, so it has to work at any moment and any number of times.
// The device section shows only if a token is stored, the controller can connect and the stored
// status is exactly "active"; if one of these fails, the section is hidden and its data dropped.
void SettingsScreen::refresh() {
    const VpnState& state = m_controller.state();
    m_account->refresh();
    // A device joined only by invite can connect, but it has no account of its own to show: the
    // device list and add-device links need a signed-in account's token.
    const bool devices = m_controller.settings().get(keys::ssToken).has_value() &&
                         m_controller.canConnect() &&
                         m_controller.settings().get(keys::ssStatus) == QStringLiteral("active");
    // Must happen before the section is hidden, because hiding a focused widget makes Qt pass the
    // focus on to another one.
    if (!devices)
        if (QWidget* focused = QApplication::focusWidget(); focused && m_devices->isAncestorOf(focused))
            focused->clearFocus(); // else the focus, and the list with it, jumps further down
    m_devices->setVisible(devices);
    if (!devices)
        m_devices->forget(); // what comes back later is loaded afresh, for the account of then
    // Both calls are repeated on every refresh while the section is visible, so loadDevices has to
    // cope with being called again.
    if (devices) {
        // Also when the subscription arrives while the page is open.
        m_devices->loadDevices();
        m_devices->refresh();
    }
    const bool relay =
        std::any_of(state.protocols.begin(), state.protocols.end(),
                    [](const ProtocolEntry& entry) { return entry.tag.startsWith(QLatin1String("Relay")); });
    // The whitelist feature is offered only when at least one protocol tag starts with "Relay"; an
    // empty protocol list hides the row.
    m_whitelistRow->setVisible(relay);
    // Follows a changed port, and the copy button picks up the new address from here.
    m_proxyRow->setSubtitle(proxyAddress(m_controller));
}

void SettingsScreen::showNotice(const QString& text) {
    SnackBar::show(this, text);
}

void SettingsScreen::copyReport() {
    // The button stays enabled; every press builds and copies a fresh report.
    detach([](QPointer<SettingsScreen> self, VpnController& controller) -> QCoro::Task<> {
        // The page and the controller are passed as parameters because the coroutine keeps those,
        // while a capture would vanish with the temporary lambda. The controller is a reference
        // and must live until the report is done.
        QString report;
        try {
            report = co_await buildDiagnosticsReport(controller);
        } catch (const std::exception&) {
            // On failure the clipboard keeps its earlier content and no notice appears, so a
            // notice means that a report was really copied.
            co_return;
        }
        // The copy does not need the page: a user who leaves while the report is being built still
        // gets it, just without the notice.
        QGuiApplication::clipboard()->setText(report);
        if (self)
            self->showNotice(QStringLiteral("Отчёт скопирован — отправьте его в поддержку"));
    }(QPointer<SettingsScreen>(this), m_controller));
}

// Focuses the first account field on the first show only. Later shows, such as after the window
// was hidden, leave the focus where the user had it.
void SettingsScreen::showEvent(QShowEvent*) {
    if (!m_focused) {
        m_focused = true;
        m_account->focusFirstField();
    }
}

// Does nothing when the page is not inside a navigator.
void SettingsScreen::back() {
    if (Navigator* navigator = Navigator::of(this))
        navigator->pop();
}

#include "settings_screen.moc"
