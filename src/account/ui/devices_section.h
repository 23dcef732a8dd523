#pragma once

#include <QList>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class ListRow;
class QrCodeView;
class QTextEdit;
class QVBoxLayout;
class TextLabel;
class ThemedButton;
class VpnController;

// The pieces below the account card for a user with a working subscription: the QR code and link
// for an iPhone, the account's devices with removal, and the card that makes an add-device link.
class DevicesSection : public QWidget {
    Q_OBJECT
public:
    using Notice = std::function<void(const QString&)>;
    DevicesSection(VpnController& controller, Notice notice, QWidget* parent = nullptr);
    ~DevicesSection() override;

    void refresh();
    // Loads the device list unless it is loaded or loading.
    void loadDevices();
    // Drops all it holds of the account (list, notes, the created link); replies of requests
    // started before are ignored. For when the sections go away or another account signs in.
    void forget();

    QString shareLink() const;
    std::optional<QString> deviceNote() const { return m_deviceNote; }
    std::optional<QString> linkNote() const { return m_linkNote; }
    std::optional<QString> createdLink() const { return m_createdLink; }
    bool removingDevice() const { return m_removing; }
    // A list, removal or link request is under way (also one whose answer will be ignored).
    bool busy() const { return m_requests > 0; }
    // Asks about removing the device at `index` of the list, as its delete button does.
    void askRemove(int index);

private:
    struct Devices;
    void rebuildRows();
    // After a removal the focus its delete button had goes to the row now in its place.
    void refocusAfterRemoval();
    void refocusRow(int index);
    void createLink();
    void clear();
    // An answer to a request started at `epoch` still belongs to what the section shows.
    bool stillWanted(quint64 epoch) const;

    VpnController& m_controller;
    Notice m_notice;
    std::unique_ptr<Devices> m_devices; // the list as last received, none until loaded

    QrCodeView* m_qr;
    ListRow* m_linkRow;
    QVBoxLayout* m_rows;
    TextLabel* m_deviceLine;
    ThemedButton* m_retryList;
    QList<ListRow*> m_deviceRows;
    ThemedButton* m_createButton;
    TextLabel* m_linkError;
    QWidget* m_linkBox;
    QTextEdit* m_linkText;

    std::optional<QString> m_deviceNote;
    std::optional<QString> m_linkNote; // why the last add-device link failed
    std::optional<QString> m_createdLink;
    bool m_loading = false;
    bool m_removing = false;
    bool m_creating = false;
    // The row whose delete button had the focus when the buttons turned off; -1 for none.
    int m_refocusRow = -1;
    int m_requests = 0;
    // Moves on whenever the section forgets: answers to older requests are dropped.
    quint64 m_epoch = 0;
    // The controller's account generation the section's content belongs to.
    quint64 m_generation = 0;
};
