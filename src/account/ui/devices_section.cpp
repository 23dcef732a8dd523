/*
 * Builds the QR code and share link, the device list and the add-device card once in the
 * constructor, and later redraws them from member state in refresh(). Loading, removing and link
 * creation follow one pattern: set a busy flag, call refresh(), run a detached coroutine, then
 * store the answer and refresh again. Each coroutine holds the widget by QPointer and carries the
 * epoch of its request, so an answer that comes after the page closed or the account changed is
 * dropped. The constructor does not load the devices; the list stays absent until loadDevices() is
 * called.
 */
#include "devices_section.h"

#include "account/device_link.h"
#include "account_texts.h"
#include "common/clock.h"
#include "common/detach.h"
#include "engine/vpn_controller.h"
#include "qr_code_view.h"
#include "settings/settings_store.h"
#include "ui/components/accessibility.h"
#include "ui/components/confirm_dialog.h"
#include "ui/components/icon_button.h"
#include "ui/components/info_card.h"
#include "ui/components/keyboard_focus.h"
#include "ui/components/list_row.h"
#include "ui/components/misc_widgets.h"
#include "ui/components/section_label.h"
#include "ui/components/themed_button.h"
#include "ui/theme/icons.h"
#include "ui/theme/theme.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPointer>
#include <QTextEdit>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

using nlohmann::ordered_json;

// Held by pointer so that the header needs no definition of DeviceList. An absent list and an
// empty one differ: absent means not loaded, still loading or failed, while empty is a successful
// answer with no devices in it.
struct DevicesSection::Devices {
    std::optional<DeviceList> list;
    bool loadStarted = false;
};

namespace {

// A missing key, a null and a value of another type all give an empty string, so an incomplete
// device entry still gets its row instead of an exception from get().
QString textOf(const ordered_json& device, const char* key) {
    const auto it = device.find(key);
    if (it == device.end() || !it->is_string())
        return {};
    return QString::fromStdString(it->get<std::string>());
}

// Unlike textOf(), this keeps "absent" apart from "empty": an entry without "last_seen", or with
// null there, gives nullopt, while an empty string in the JSON stays an empty string.
// lastSeenText() can thus tell the two apart.
std::optional<QString> optionalText(const ordered_json& device, const char* key) {
    const auto it = device.find(key);
    if (it == device.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

// Just the JSON boolean true counts. The number 1, the string "true" or a missing key give false,
// and the type check has to come first because get<bool>() throws on other types.
bool isCurrent(const ordered_json& device) {
    const auto it = device.find("current");
    return it != device.end() && it->is_boolean() && it->get<bool>();
}

// The comparison is exact and case-sensitive: "ios" gets the phone icon, while "iOS", an empty
// platform or an unknown one falls through to the general devices icon.
char16_t platformIcon(const QString& platform) {
    if (platform == QLatin1String("android"))
        return icons::android;
    if (platform == QLatin1String("ios"))
        return icons::iphone;
    if (platform == QLatin1String("windows"))
        return icons::windowsDesktop;
    return icons::devices;
}

TextLabel* greyText(QWidget* parent, const char* name) {
    auto* label = new TextLabel(theme::inter(13), QColor::fromRgba(theme::mutedGrey), 1.4, parent);
    label->setObjectName(QString::fromLatin1(name));
    return label;
}

IconButton* copyButton(QWidget* parent, const char* name) {
    auto* button = new IconButton(icons::copy, 18, QColor::fromRgba(theme::mutedGrey), parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setBoxSize({36, 36});
    button->setToolTip(QStringLiteral("Копировать"));
    return button;
}

} // namespace

DevicesSection::DevicesSection(VpnController& controller, Notice notice, QWidget* parent)
    : QWidget(parent), m_controller(controller), m_notice(std::move(notice)),
      m_devices(std::make_unique<Devices>()) {
    setObjectName(QStringLiteral("devicesSection"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // iPhone and other devices: the QR code of the share link.
    column->addWidget(new SectionLabel(QStringLiteral("iPhone и другие устройства"), this));
    auto* qrCard = new InfoCard(this, 16);
    qrCard->setObjectName(QStringLiteral("qrCard"));
    auto* qrText = greyText(qrCard, "qrText");
    qrText->setPlain(
        QStringLiteral("Наше приложение на iPhone поставить нельзя — подойдёт Happ из App Store. В "
                       "Happ нажмите «+» → «Сканировать QR» и наведите на код, либо скопируйте "
                       "ссылку и выберите «Из буфера обмена»."));
    qrCard->contentLayout()->addWidget(qrText);
    qrCard->contentLayout()->addSpacing(14);
    m_qr = new QrCodeView(qrCard);
    a11y::setName(m_qr, QStringLiteral("QR-код подписки для iPhone"));
    qrCard->contentLayout()->addWidget(m_qr, 0, Qt::AlignHCenter);
    qrCard->contentLayout()->addSpacing(8);
    // Made without a parent because the row below takes it as its trailing widget. rebuildRows()
    // later asks the row for it through trailing(), as the place where the Tab order of the delete
    // buttons starts.
    IconButton* copyLink = copyButton(nullptr, "copyShareLink");
    a11y::setName(copyLink, QStringLiteral("Скопировать ссылку подписки"));
    m_linkRow = new ListRow(icons::link, QColor::fromRgba(theme::mutedGrey),
                            QStringLiteral("Ссылка подписки"), QString(), copyLink, qrCard);
    m_linkRow->setObjectName(QStringLiteral("shareLinkRow"));
    // The link is worked out at the click, not captured when the button is made, so a subscription
    // address that changed in the settings meanwhile is copied in its new form.
    connect(copyLink, &QAbstractButton::clicked, this, [this] {
        QGuiApplication::clipboard()->setText(shareLink());
        m_notice(QStringLiteral("Скопировано"));
    });
    qrCard->contentLayout()->addWidget(m_linkRow);
    column->addWidget(qrCard);

    // My devices.
    column->addWidget(new SectionLabel(QStringLiteral("Мои устройства"), this));
    auto* deviceCard = new InfoCard(this, 8);
    deviceCard->setObjectName(QStringLiteral("deviceCard"));
    deviceCard->contentLayout()->setContentsMargins(14, 6, 8, 10);
    a11y::setRole(deviceCard, QAccessible::List);
    a11y::setName(deviceCard, QStringLiteral("Мои устройства"));
    // The rows get a layout of their own inside the card. rebuildRows() can then empty it
    // completely without touching the status line and the retry button that follow it.
    m_rows = new QVBoxLayout;
    m_rows->setSpacing(0);
    deviceCard->contentLayout()->addLayout(m_rows);
    m_deviceLine = greyText(deviceCard, "deviceLine");
    m_deviceLine->setContentsMargins(2, 6, 6, 0);
    deviceCard->contentLayout()->addWidget(m_deviceLine);
    // After a failed load the list can be asked for again without leaving the page.
    m_retryList =
        new ThemedButton(ThemedButton::Kind::Text, QStringLiteral("ПОВТОРИТЬ"), std::nullopt, deviceCard);
    m_retryList->setObjectName(QStringLiteral("retryDeviceList"));
    connect(m_retryList, &QAbstractButton::clicked, this, [this] {
        // A click must not start a second load beside a running one, nor replace a list that has
        // arrived. Past these checks loadStarted is put back to false, because loadDevices()
        // returns at once while it is set.
        if (m_loading || m_devices->list || m_controller.state().signingOut)
            return;
        m_devices->loadStarted = false;
        loadDevices();
    });
    deviceCard->contentLayout()->addWidget(m_retryList, 0, Qt::AlignRight);
    column->addWidget(deviceCard);

    // Add somebody else's device.
    column->addSpacing(10);
    auto* addCard = new InfoCard(this, 16);
    addCard->setObjectName(QStringLiteral("addDeviceCard"));
    QVBoxLayout* add = addCard->contentLayout();
    add->setSpacing(10);
    auto* addTitle = new TextLabel(theme::inter(15, 700), QColor::fromRgba(theme::textColor), 0, addCard);
    addTitle->setPlain(QStringLiteral("Добавить чужое устройство"));
    add->addWidget(addTitle);
    auto* addText = greyText(addCard, "addDeviceText");
    addText->setPlain(
        QStringLiteral("Отправьте ссылку — на том устройстве останется открыть её и нажать кнопку. "
                       "Логин и пароль вводить не нужно. Ссылка сработает один раз."));
    add->addWidget(addText);
    m_createButton = new ThemedButton(ThemedButton::Kind::Outlined, QStringLiteral("СОЗДАТЬ ССЫЛКУ"),
                                      std::nullopt, addCard);
    m_createButton->setObjectName(QStringLiteral("createLinkButton"));
    connect(m_createButton, &QAbstractButton::clicked, this, &DevicesSection::createLink);
    add->addWidget(m_createButton);
    // A failure shows beside the button that failed, not in the device card above it.
    m_linkError = new TextLabel(theme::inter(13), QColor::fromRgba(theme::errorRed), 1.35, addCard);
    m_linkError->setObjectName(QStringLiteral("linkError"));
    add->addWidget(m_linkError);
    m_linkBox = new QWidget(addCard);
    auto* linkColumn = new QVBoxLayout(m_linkBox);
    linkColumn->setContentsMargins(0, 0, 0, 0);
    linkColumn->setSpacing(2);
    m_linkText = new QTextEdit(m_linkBox);
    m_linkText->setObjectName(QStringLiteral("createdLink"));
    m_linkText->setReadOnly(true);
    m_linkText->setAccessibleName(QStringLiteral("Ссылка для нового устройства"));
    m_linkText->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_linkText->setFrameShape(QFrame::NoFrame);
    // Both scroll bars are off since the box is given a fixed height of two lines. A longer link
    // runs out of view there, but the copy button takes the whole of it from m_createdLink, not
    // from this widget.
    m_linkText->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_linkText->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_linkText->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    m_linkText->setFont(theme::inter(13));
    m_linkText->document()->setDocumentMargin(0);
    m_linkText->viewport()->setAutoFillBackground(false);
    m_linkText->setStyleSheet(QStringLiteral("QTextEdit { background: transparent; color: %1; }")
                                  .arg(QColor::fromRgba(theme::mutedGrey).name()));
    // At most two lines.
    m_linkText->setFixedHeight(int(std::ceil(QFontMetricsF(m_linkText->font()).lineSpacing() * 2)) + 2);
    linkColumn->addWidget(m_linkText);
    auto* copyCreated =
        new ThemedButton(ThemedButton::Kind::Text, QStringLiteral("КОПИРОВАТЬ"), std::nullopt, m_linkBox);
    copyCreated->setObjectName(QStringLiteral("copyCreatedLink"));
    connect(copyCreated, &QAbstractButton::clicked, this, [this] {
        if (!m_createdLink)
            return;
        QGuiApplication::clipboard()->setText(*m_createdLink);
        m_notice(QStringLiteral("Скопировано"));
    });
    linkColumn->addWidget(copyCreated, 0, Qt::AlignRight);
    add->addWidget(m_linkBox);
    column->addWidget(addCard);

    // The generation has to be stored before the first refresh(). With the initial 0 and a
    // controller already at 2, refresh() would see a change of account and go through forget() and
    // clear() for nothing.
    m_generation = controller.state().accountGeneration;
    refresh();
}

// Defined here and not in the header because unique_ptr can delete a Devices only where that type
// is complete.
DevicesSection::~DevicesSection() = default;

QString DevicesSection::shareLink() const {
    const BuildConfig& config = m_controller.config();
    return accountui::shareLink(m_controller.settings().subUrl(), config.vpnApiBase, config.vpnWebBase);
}

// Starts no requests, so it can be called whenever the controller's state or a member changes. On
// a change of account it calls forget(), which calls refresh() once more; clear() has taken over
// the new generation by then, so the inner call goes no deeper, and the outer one continues with
// the emptied state.
void DevicesSection::refresh() {
    // Another account (a sign-out came between): nothing of the old one stays.
    // A sign-out under way leaves the sections as they are, with their buttons still, until it ends.
    if (m_controller.state().accountGeneration != m_generation && !m_controller.state().signingOut)
        forget();
    const bool signingOut = m_controller.state().signingOut;
    const QString link = shareLink();
    m_qr->setText(link);
    m_linkRow->setSubtitle(link);

    const std::optional<DeviceList>& list = m_devices->list;
    const QDateTime now = m_controller.clock().now();
    // Rows and list entries are matched by index, so they are updated just when both have the same
    // length. The subtitles are worked out anew on every pass, because "N minutes ago" ages even
    // when the list stays the same.
    if (list && list->size() == m_deviceRows.size()) {
        for (qsizetype i = 0; i < list->size(); ++i) {
            m_deviceRows[i]->setSubtitle(accountui::lastSeenText(optionalText((*list)[i], "last_seen"), now));
            QWidget* remove = m_deviceRows[i]->trailing();
            const bool enabled = !m_removing && !signingOut;
            // Left to Qt, the focus of a button that turns off would run down the page; it comes
            // back to this place when the buttons return.
            if (!enabled && remove->hasFocus()) {
                // A row number is kept and not a pointer to the button, because a successful
                // removal rebuilds the rows and deletes this button. One number is enough, as a
                // window has one focus widget at most.
                m_refocusRow = int(i);
                remove->clearFocus();
            }
            remove->setEnabled(enabled);
        }
    }
    // With two devices and a failed removal the label gets two lines, the summary and the note.
    // With an absent or empty list a note stands alone, and without a note the text depends on
    // whether an answer has come.
    QStringList lines;
    if (list && !list->isEmpty()) {
        lines << accountui::devicesSummary(int(list->size()), m_controller.state().deviceLimit);
        if (m_deviceNote)
            lines << *m_deviceNote; // a failed removal or link must not go unseen
    } else if (m_deviceNote) {
        lines << *m_deviceNote;
    } else {
        lines << (list ? QStringLiteral("Пока ни одного устройства") : QStringLiteral("Загружаем…"));
    }
    m_deviceLine->setPlain(lines.join(QLatin1Char('\n')));
    // Shown for a failed load alone: it was started, is no longer running and left no list. After
    // clear() loadStarted is false, so the button goes away with the old account's data.
    m_retryList->setVisible(m_devices->loadStarted && !m_loading && !list);

    m_createButton->setText(m_creating ? QStringLiteral("СОЗДАЁМ…") : QStringLiteral("СОЗДАТЬ ССЫЛКУ"));
    m_createButton->setEnabled(!m_creating && !signingOut);
    m_linkError->setPlain(m_linkNote.value_or(QString()));
    m_linkError->setVisible(m_linkNote.has_value());
    m_linkBox->setVisible(m_createdLink.has_value());
    // The text is set only when it differs, since setting it again would drop a selection the user
    // has made in the field, and refresh() also runs for reasons that have nothing to do with the
    // link.
    if (m_createdLink && m_linkText->toPlainText() != *m_createdLink)
        m_linkText->setPlainText(*m_createdLink);
}

// Has to run each time m_devices->list is replaced or dropped, and before refresh(): the delete
// buttons hold list indexes, which would otherwise point at other devices. New rows have an empty
// subtitle until that refresh() fills in the last-seen text.
void DevicesSection::rebuildRows() {
    for (ListRow* row : m_deviceRows)
        delete row;
    m_deviceRows.clear();
    // Deleting a row widget has already taken it out of the layout, so the dividers are what is
    // left here. A layout item does not own its widget, which is why both are deleted.
    while (QLayoutItem* item = m_rows->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    if (!m_devices->list)
        return;
    const DeviceList& list = *m_devices->list;
    for (qsizetype i = 0; i < list.size(); ++i) {
        const ordered_json& device = list[i];
        auto* remove = new IconButton(icons::deleteOutline, 20, QColor::fromRgba(theme::mutedGrey));
        remove->setObjectName(QStringLiteral("deleteDevice"));
        remove->setToolTip(QStringLiteral("Удалить"));
        a11y::setName(remove,
                      QStringLiteral("Удалить устройство ") + accountui::deviceTitle(textOf(device, "name")));
        remove->setBoxSize({36, 36});
        // The button remembers a position, not the device. askRemove() looks the entry up when the
        // click comes, which works because rows and list change together.
        const int index = int(i);
        connect(remove, &QAbstractButton::clicked, this, [this, index] { askRemove(index); });
        // A divider goes before each row but the first, so three devices give two dividers.
        // Dividers stay out of m_deviceRows, which keeps row i the row of list entry i.
        if (i > 0) {
            auto* divider = new Divider(56);
            m_rows->addWidget(divider);
        }
        auto* row = new ListRow(platformIcon(textOf(device, "platform")), QColor::fromRgba(theme::mutedGrey),
                                accountui::deviceTitle(textOf(device, "name")), QString(), remove);
        row->setObjectName(QStringLiteral("deviceRow"));
        // Kept whole however narrow the row: it tells which row removes this very computer.
        if (isCurrent(device))
            row->setTitleMarker(QStringLiteral(" · это устройство"));
        m_rows->addWidget(row);
        m_deviceRows << row;
    }
    // Rows made now would come last in the Tab order; they belong after the share link's button.
    QWidget* before = m_linkRow->trailing();
    for (ListRow* row : std::as_const(m_deviceRows)) {
        // Each button is placed after the one before it: link button, row 0, row 1 and so on.
        // Placing every one directly after the link button would give the reverse order.
        QWidget::setTabOrder(before, row->trailing());
        before = row->trailing();
    }
}

void DevicesSection::refocusAfterRemoval() {
    // The saved row is used up here. Were it left set, a later removal started without the focus
    // on a delete button would move the focus to an old position. The queued call below has this
    // section as its context, so Qt drops it if the section is destroyed first.
    const int index = std::exchange(m_refocusRow, -1);
    if (index < 0)
        return;
    // New rows show once the layout's queued show has run; the focus comes after it.
    QMetaObject::invokeMethod(
        this, [this, index] { refocusRow(index); }, Qt::QueuedConnection);
}

// Gives the focus only if no widget has it and the page is visible, so it is not taken from a
// control the user has moved to meanwhile. With rows 0 to 2 and row 2 removed, two rows remain and
// min(2, 1) picks row 1; after removing row 0 the index stays 0 and means the row that moved up.
void DevicesSection::refocusRow(int index) {
    if (QApplication::focusWidget() || !isVisible())
        return;
    // The row in its place, or the one above when it was the last; with none left, the next control.
    if (!m_deviceRows.isEmpty())
        keyboard_focus::give(m_deviceRows[std::min(index, int(m_deviceRows.size()) - 1)]->trailing());
    else if (m_createButton->isEnabled())
        keyboard_focus::give(m_createButton);
}

// Moving the epoch on makes stillWanted() false for every request under way, so none of them can
// write into the emptied state or reset a flag that a newer request has set. m_requests is left
// alone on purpose: each of those requests still takes its own count off when it returns.
void DevicesSection::clear() {
    ++m_epoch;
    m_generation = m_controller.state().accountGeneration;
    m_devices->list.reset();
    m_devices->loadStarted = false;
    m_deviceNote.reset();
    m_linkNote.reset();
    m_createdLink.reset();
    // refresh() merely hides the link box when there is no link and leaves its text in place, so
    // the old account's link has to be wiped here.
    m_linkText->clear();
    m_loading = m_removing = m_creating = false;
    m_refocusRow = -1;
    rebuildRows();
}

// The generation is part of the check because an empty section must still take over a new
// account's number; otherwise each refresh() would find the mismatch again. m_loading needs no
// check, since it is set only while loadStarted is.
void DevicesSection::forget() {
    const bool holdsNothing = !m_devices->loadStarted && !m_devices->list && !m_deviceNote && !m_linkNote &&
                              !m_createdLink && !m_removing && !m_creating &&
                              m_generation == m_controller.state().accountGeneration;
    if (holdsNothing)
        return;
    clear();
    refresh();
}

// The epoch catches a forget() within one account, the generation a change of account that
// refresh() has not handled yet. If the generation goes from 3 to 4 while the epoch is still 0,
// the answer is refused although the epochs match. The busy flag such an answer leaves set is
// reset by clear().
bool DevicesSection::stillWanted(quint64 epoch) const {
    return epoch == m_epoch && m_generation == m_controller.state().accountGeneration;
}

// loadStarted stays set after a failure, so repeated calls do not ask again on their own. It takes
// the retry button or clear() to allow another load.
void DevicesSection::loadDevices() {
    if (m_devices->loadStarted || m_controller.state().signingOut)
        return;
    m_devices->loadStarted = true;
    m_loading = true;
    m_deviceNote = QStringLiteral("Загружаем…");
    refresh();
    ++m_requests;
    // The lambda captures nothing and takes all it needs as parameters: those live in the
    // coroutine's frame, whereas captures would vanish with the lambda object at the end of this
    // statement. The controller goes in by reference and must outlive the request; the section
    // need not.
    detach([](QPointer<DevicesSection> self, VpnController& controller, quint64 epoch) -> QCoro::Task<> {
        std::optional<DeviceList> list = co_await listDevices(controller);
        if (!self)
            co_return; // the page was closed meanwhile
        // Counted down before the check on the epoch, so that busy() becomes false again for
        // dropped answers too.
        --self->m_requests;
        if (!self->stillWanted(epoch))
            co_return; // asked for an account that is gone
        self->m_loading = false;
        self->m_devices->list = std::move(list);
        if (self->m_devices->list)
            self->m_deviceNote.reset();
        else
            self->m_deviceNote = QStringLiteral("Список устройств сейчас недоступен");
        // The rows come first, because refresh() fills in subtitles only when there are as many
        // rows as list entries.
        self->rebuildRows();
        self->refresh();
    }(QPointer<DevicesSection>(this), m_controller, m_epoch));
}

void DevicesSection::askRemove(int index) {
    if (m_removing || !m_devices->list || index < 0 || index >= m_devices->list->size())
        return;
    const ordered_json& device = (*m_devices->list)[index];
    // The id is copied before the question is asked. While the dialog is open the list may be
    // replaced or cleared, and the index could then mean another device or none.
    const QString id = textOf(device, "id");
    auto* dialog = ConfirmDialog::ask(this, QStringLiteral("Удалить устройство?"),
                                      accountui::removeQuestion(textOf(device, "name"), isCurrent(device)),
                                      QStringLiteral("Отмена"), QStringLiteral("Удалить"));
    const QPointer<DevicesSection> self(this);
    const quint64 epoch = m_epoch;
    // Time has passed since the question, so the conditions are checked again. The epoch is that
    // of the question, not of the answer: a "yes" given after the account changed removes nothing.
    connect(dialog, &ConfirmDialog::answered, this, [self, id, epoch](bool yes) {
        if (!yes || !self || self->m_removing || !self->stillWanted(epoch) ||
            self->m_controller.state().signingOut)
            return;
        self->m_removing = true;
        // Turns all delete buttons off while the removal runs and notes in m_refocusRow which one
        // had the focus, for refocusAfterRemoval() further down.
        self->refresh();
        ++self->m_requests;
        detach([](QPointer<DevicesSection> self, VpnController& controller, QString id,
                  quint64 epoch) -> QCoro::Task<> {
            std::optional<DeviceList> list = co_await removeDevice(controller, id);
            if (!self)
                co_return;
            --self->m_requests;
            if (!self->stillWanted(epoch))
                co_return;
            self->m_removing = false;
            // The answer is a whole list that takes the place of the old one; no entry is erased
            // here. Without an answer the old list and its rows stay, and the note says that the
            // removal failed.
            if (list) {
                self->m_devices->list = std::move(list);
                self->m_deviceNote.reset();
                self->rebuildRows();
            } else {
                self->m_deviceNote = QStringLiteral("Не удалось удалить — попробуйте ещё раз");
            }
            self->refresh();
            // Comes after refresh(), which turns the buttons on again, since a disabled button
            // cannot take the focus. After a failure the rows are unchanged and the focus returns
            // to the same device.
            self->refocusAfterRemoval();
        }(self, self->m_controller, id, epoch));
    });
}

// A link made earlier stays visible and can be copied while a new one is requested, and also if
// that request fails; only a new link or clear() replaces it. The old error text goes at once.
void DevicesSection::createLink() {
    if (m_creating || m_controller.state().signingOut)
        return;
    m_creating = true;
    m_linkNote.reset();
    refresh();
    ++m_requests;
    detach([](QPointer<DevicesSection> self, VpnController& controller, quint64 epoch) -> QCoro::Task<> {
        std::optional<QString> link;
        std::optional<QString> failure;
        // The exception is turned into text here and stored further down, so that success and
        // failure alike pass the checks on the widget and the epoch before anything in the section
        // is touched.
        try {
            link = co_await createAddDeviceLink(controller);
        } catch (const std::exception& e) {
            failure = accountui::shownFailure(QString::fromUtf8(e.what()));
        }
        if (!self)
            co_return;
        --self->m_requests;
        // A link of an account that has gone is neither kept nor copied.
        if (!self->stillWanted(epoch))
            co_return;
        self->m_creating = false;
        if (link) {
            self->m_createdLink = *link;
            QGuiApplication::clipboard()->setText(*link);
            self->m_notice(QStringLiteral("Ссылка скопирована — отправьте её на новое устройство"));
        } else {
            self->m_linkNote = failure;
        }
        self->refresh();
    }(QPointer<DevicesSection>(this), m_controller, m_epoch));
}
