/*
 * Lists the available protocols with their delays and runs a delay test over all of them.
 * protocolRows turns the VPN state into plain row data, makeRow turns one such row into a card,
 * and ProtocolSheet::refresh rebuilds the cards only when the row data differs from what is shown.
 * The sheet listens to the controller from construction to destruction, so results appear as the
 * state changes. A test runs detached and may outlive the sheet; m_testing governs the button, the
 * spinner and the wording of rows without a delay.
 */
#include "protocol_sheet.h"

#include "common/detach.h"
#include "engine/vpn_controller.h"
#include "ui/components/accessibility.h"
#include "ui/components/icon_button.h"
#include "ui/components/info_card.h"
#include "ui/components/misc_widgets.h"
#include "ui/components/section_label.h"
#include "ui/theme/icons.h"
#include "ui/theme/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

// Looks the tag up by its exact spelling; a tag that is not in the table is described by its raw
// type, so a new protocol still gets a subtitle.
QString protocolDescription(const QString& tag, const QString& type) {
    static const QHash<QString, QString> descriptions{
        {QStringLiteral("Reality"), QStringLiteral("Маскировка под обычный сайт · TCP")},
        {QStringLiteral("XHTTP"), QStringLiteral("HTTP-транспорт с маскировкой · TCP")},
        {QStringLiteral("gRPC"), QStringLiteral("Мультиплексирование · TCP")},
        {QStringLiteral("Hysteria2"), QStringLiteral("Быстрый, для плохих сетей · UDP")},
        {QStringLiteral("TUIC"), QStringLiteral("QUIC-протокол · UDP")},
    };
    return descriptions.value(tag, type);
}

// Works on the state alone and creates no widgets. The automatic row comes first even when the
// protocol list is empty, and rows get a delay or a status word only while connected.
QList<ProtocolRow> protocolRows(const VpnState& state, bool testing) {
    const bool connected = state.status == VpnStatus::Connected;
    QString autoSubtitle;
    // Whitelist mode is checked first, so its text wins even when connected with a known outbound.
    if (state.whitelistMode)
        autoSubtitle = QStringLiteral("Сейчас: режим белых списков, через сервер в РФ");
    else if (connected && state.activeOutbound)
        autoSubtitle = QStringLiteral("Сейчас: ") + *state.activeOutbound +
                       QStringLiteral(". Переключится сам при блокировке");
    else
        autoSubtitle = QStringLiteral("Лучший рабочий протокол, переключение при блокировке");

    QList<ProtocolRow> rows{{ProtocolRow::Kind::Automatic,
                             QStringLiteral("auto"),
                             icons::sparkles,
                             QStringLiteral("Автоматический выбор"),
                             autoSubtitle,
                             true,
                             {},
                             {}}};

    auto entryRow = [&](const ProtocolEntry& entry) {
        // The tag prefix alone decides whether an entry is a relay; the two loops below use the
        // same test and must stay in step with it.
        const bool relay = entry.tag.startsWith(QLatin1String("Relay"));
        ProtocolRow row;
        row.kind = relay ? ProtocolRow::Kind::Relay : ProtocolRow::Kind::Protocol;
        row.key = entry.tag;
        if (relay) {
            row.icon = icons::branchingRoute;
            // Works on a copy, so row.key keeps the full tag. For example, "Relay-gRPC" is shown
            // as "Через РФ · gRPC".
            row.title = QString(entry.tag).replace(QStringLiteral("Relay-"), QStringLiteral("Через РФ · "));
            row.subtitle = QStringLiteral("Промежуточный сервер в белом списке оператора");
        } else {
            // The substring test covers type names such as "hysteria" and "hysteria2", while
            // "tuic" has to match exactly. These UDP protocols get the bolt, all others the lock.
            const bool udp =
                entry.type.contains(QLatin1String("hysteria")) || entry.type == QLatin1String("tuic");
            row.icon = udp ? icons::bolt : icons::lock;
            row.title = entry.tag;
            row.subtitle = protocolDescription(entry.tag, entry.type);
        }
        // An empty activeOutbound equals no tag, so then no protocol row is highlighted.
        row.highlighted = connected && state.activeOutbound == entry.tag;
        // Delays left in the state from an earlier connection are treated as 0 when not connected,
        // so they are not shown as current.
        const int delay = connected ? entry.delay : 0;
        if (delay > 0) {
            row.value = QString::number(delay) + QStringLiteral(" мс");
            // Below 200 is green, 200 to 499 amber, and 500 or more red: 199 is green, 200 amber,
            // 500 red.
            row.delayColour = delay < 200 ? theme::okGreen : delay < 500 ? theme::warnAmber : theme::errorRed;
        } else if (connected && !testing) {
            // While a test runs a row without a delay stays blank, since its answer may still
            // come. Otherwise whitelist mode blames the network for direct protocols, but a silent
            // relay is reported as not answering.
            row.value = state.whitelistMode && !relay ? QStringLiteral("НЕДОСТУПЕН В ЭТОЙ СЕТИ")
                                                      : QStringLiteral("НЕТ ОТВЕТА");
        }
        return row;
    };
    // Two passes put the relays last and keep the order of the state within each group. The sheet
    // relies on this to place a single section label.
    for (const ProtocolEntry& entry : state.protocols)
        if (!entry.tag.startsWith(QLatin1String("Relay")))
            rows << entryRow(entry);
    for (const ProtocolEntry& entry : state.protocols)
        if (entry.tag.startsWith(QLatin1String("Relay")))
            rows << entryRow(entry);
    return rows;
}

namespace {

// Builds a card for display only, with no click handling. The parent owns it until refresh
// detaches it.
InfoCard* makeRow(const ProtocolRow& row, QWidget* parent) {
    auto* card = new InfoCard(parent, 12);
    card->setObjectName(QStringLiteral("protocolRow"));
    card->setProperty("rowKey", row.key);
    card->setProperty("highlighted", row.highlighted);
    // A row is read out as its title, with what the highlight shows as its state.
    a11y::setRole(card, QAccessible::Grouping);
    a11y::setName(card, row.title);
    // The automatic row is highlighted too, so it has to be tested first, or it would be read out
    // as the protocol in use.
    if (row.kind == ProtocolRow::Kind::Automatic)
        a11y::setDescription(card, QStringLiteral("Включён"));
    else if (row.highlighted)
        a11y::setDescription(card, QStringLiteral("Используется сейчас"));
    if (row.highlighted) {
        card->setStripe(QColor::fromRgba(theme::accentBlue));
        card->setBackground(theme::withOpacity(theme::accentBlue, 0.07));
    } else {
        card->setBackground(QColor::fromRgba(theme::raisedColor));
    }
    auto* line = new QHBoxLayout;
    line->setSpacing(0);
    auto* icon = new IconGlyph(
        row.icon, 20, QColor::fromRgba(row.highlighted ? theme::accentBlue : theme::mutedGrey), card);
    icon->setObjectName(QStringLiteral("rowIcon"));
    line->addWidget(icon, 0, Qt::AlignVCenter);
    line->addSpacing(14);

    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    auto* title = new ElidedLabel(theme::inter(15, 700), QColor::fromRgba(theme::textColor), card);
    title->setObjectName(QStringLiteral("rowTitle"));
    title->setText(row.title);
    column->addWidget(title);
    auto* subtitle = new TextLabel(theme::inter(12.5), QColor::fromRgba(theme::mutedGrey), 0, card);
    subtitle->setObjectName(QStringLiteral("rowSubtitle"));
    subtitle->setPlain(row.subtitle);
    column->addWidget(subtitle);
    line->addLayout(column, 1);

    // An empty value adds neither label nor spacing, which leaves the full width to the title and
    // subtitle.
    if (!row.value.isEmpty()) {
        line->addSpacing(10);
        auto* value = new QLabel(row.value, card);
        value->setObjectName(QStringLiteral("rowValue"));
        // The presence of a delay colour tells a number from a status word: numbers are larger and
        // coloured, words small and grey.
        value->setFont(row.delayColour ? theme::condensed(15, 700, 0.6) : theme::condensed(11, 400, 1.0));
        QPalette pal = value->palette();
        pal.setColor(QPalette::WindowText, QColor::fromRgba(row.delayColour.value_or(theme::mutedGrey)));
        value->setPalette(pal);
        line->addWidget(value, 0, Qt::AlignVCenter);
    }
    card->contentLayout()->addLayout(line);
    return card;
}

} // namespace

ProtocolSheet::ProtocolSheet(VpnController& controller, QWidget* parent)
    : QWidget(parent), m_controller(controller) {
    setObjectName(QStringLiteral("protocolSheet"));
    setAccessibleName(QStringLiteral("Протокол")); // the sheet's name
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 24);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setSpacing(0);
    auto* bar = new QWidget(this);
    bar->setFixedSize(3, 16);
    a11y::setDecorative(bar);
    bar->setStyleSheet(QStringLiteral("background: %1;").arg(QColor::fromRgba(theme::accentBlue).name()));
    header->addWidget(bar, 0, Qt::AlignVCenter);
    header->addSpacing(10);
    auto* title = new QLabel(QStringLiteral("ПРОТОКОЛ"), this);
    title->setObjectName(QStringLiteral("sheetTitle"));
    title->setFont(theme::mediumTitle());
    QPalette pal = title->palette();
    pal.setColor(QPalette::WindowText, QColor::fromRgba(theme::textColor));
    title->setPalette(pal);
    header->addWidget(title, 1);
    m_testButton = new IconButton(icons::speed, 18, QColor::fromRgba(theme::textColor), this);
    m_testButton->setObjectName(QStringLiteral("testButton"));
    m_testButton->setBoxSize({32, 32});
    m_testButton->setAccessibleName(QStringLiteral("Проверить задержку"));
    connect(m_testButton, &QAbstractButton::clicked, this, &ProtocolSheet::startTest);
    header->addWidget(m_testButton);
    m_spinner = new CircularProgress(14, 2, this);
    m_spinner->setObjectName(QStringLiteral("testSpinner"));
    m_spinner->setAccessibleName(QStringLiteral("Идёт проверка задержки"));
    header->addWidget(m_spinner);
    header->addSpacing(9);
    column->addLayout(header);
    column->addSpacing(14);

    m_rows = new QVBoxLayout;
    m_rows->setSpacing(8);
    column->addLayout(m_rows);

    // Registered after the header and row layout exist, because refresh uses them. The direct call
    // that follows fills the sheet without waiting for a first change of state.
    m_listener = m_controller.addListener([this] { refresh(); });
    refresh();
}

ProtocolSheet::~ProtocolSheet() {
    // The listener holds a plain pointer to this sheet, so it must be gone before the sheet is.
    m_controller.removeListener(m_listener);
}

void ProtocolSheet::startTest() {
    // One test at a time: a second call while one is running does nothing.
    if (m_testing)
        return;
    // Set before the coroutine starts. Were it set afterwards, a test that finished at once would
    // leave the flag on for good.
    m_testing = true;
    refresh();
    // The sheet and the controller are parameters, not captures: the coroutine frame keeps its
    // parameters, while the lambda object is gone after this statement. The controller is held by
    // reference and must outlive the test.
    detach([](QPointer<ProtocolSheet> self, VpnController& controller) -> QCoro::Task<> {
        // A failed measurement ends like a successful one, so the flag is cleared and the spinner
        // does not stay on.
        try {
            co_await controller.measureAllProtocols();
        } catch (...) {
        }
        // The sheet may have been closed meanwhile; the results still reach the controller.
        if (self) {
            self->m_testing = false;
            self->refresh();
        }
    }(QPointer<ProtocolSheet>(this), m_controller));
}

void ProtocolSheet::refresh() {
    const VpnState& state = m_controller.state();
    const bool connected = state.status == VpnStatus::Connected;
    // The button and the spinner take turns in the header. When the connection drops both are
    // hidden, even if a test is still running.
    m_testButton->setVisible(connected && !m_testing);
    m_testButton->setEnabled(!m_testing);
    m_spinner->setVisible(connected && m_testing);

    const QList<ProtocolRow> rows = protocolRows(state, m_testing);
    // Collects the displayed text into one string, with separate control characters between fields
    // and between rows so that neighbouring texts cannot run together. The delay colour is left
    // out because it follows from the number in the value. The highlight is a single digit, so it
    // needs no separator before the value.
    QString key;
    for (const ProtocolRow& row : rows)
        key += row.key + '\x1f' + row.title + '\x1f' + row.subtitle + '\x1f' +
               QString::number(row.highlighted) + row.value + '\x1e';
    // The controller may notify often; equal rows keep their widgets and avoid a needless rebuild.
    if (key == m_rowsKey)
        return;
    m_rowsKey = key;
    // takeAt returns null once the layout is empty, which ends the loop. A section label is
    // removed the same way as the cards.
    while (QLayoutItem* item = m_rows->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // The actual deletion waits for the event loop, so the old row is hidden and detached
            // before the new ones are added.
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        }
        delete item;
    }
    // The label goes in front of the first relay only; without relays there is none.
    bool relaySection = false;
    for (const ProtocolRow& row : rows) {
        if (row.kind == ProtocolRow::Kind::Relay && !relaySection) {
            relaySection = true;
            auto* label = new SectionLabel(QStringLiteral("Обход белых списков"), this);
            label->setObjectName(QStringLiteral("relaySection"));
            m_rows->addWidget(label);
        }
        m_rows->addWidget(makeRow(row, this));
    }
}
