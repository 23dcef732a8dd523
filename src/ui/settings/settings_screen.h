#pragma once

#include <QMetaObject>
#include <QWidget>

class AccountSection;
class DevicesSection;
class ListRow;
class QScrollArea;
class QVBoxLayout;
class VpnController;

// The second page: account, devices, what runs by itself, the local proxy, the report and the
// version. It follows the controller's notifications by updating what it shows in place, so the
// fields the user types into, their focus and the scroll position survive every change.
class SettingsScreen : public QWidget {
    Q_OBJECT
public:
    explicit SettingsScreen(VpnController& controller, QWidget* parent = nullptr);
    ~SettingsScreen() override;

    // Returns to the main screen.
    void back();
    void refresh();
    // The page's one way of showing a short notice: a snack bar for 4 s.
    void showNotice(const QString& text);
    void copyReport();

    AccountSection* accountSection() const { return m_account; }
    DevicesSection* devicesSection() const { return m_devices; }
    QScrollArea* scrollArea() const { return m_scroll; }

protected:
    void showEvent(QShowEvent*) override;

private:
    QWidget* buildFeaturesCard();

    VpnController& m_controller;
    QMetaObject::Connection m_listener;
    QScrollArea* m_scroll;
    QVBoxLayout* m_list;
    AccountSection* m_account;
    DevicesSection* m_devices;
    QWidget* m_whitelistRow = nullptr;
    ListRow* m_proxyRow;
    bool m_focused = false;
};
