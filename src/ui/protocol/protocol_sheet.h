#pragma once

#include <QColor>
#include <QList>
#include <QMetaObject>
#include <QWidget>
#include <optional>

class CircularProgress;
class IconButton;
class QVBoxLayout;
class VpnController;
struct VpnState;

// One row of the protocol sheet as shown.
struct ProtocolRow {
    enum class Kind { Automatic, Protocol, Relay };
    Kind kind;
    QString key; // compared with the protocol in use
    char16_t icon;
    QString title;
    QString subtitle;
    bool highlighted = false;
    QString value;                   // delay text or status word; empty = nothing
    std::optional<QRgb> delayColour; // set for a delay, none for a status word
};

// The rows in order: automatic, protocols, then relays (after their section label).
QList<ProtocolRow> protocolRows(const VpnState& state, bool testing);
QString protocolDescription(const QString& tag, const QString& type);

// Which protocols there are, which one carries the traffic and how fast each answers; the only
// action is a delay test of all of them.
class ProtocolSheet : public QWidget {
    Q_OBJECT
public:
    explicit ProtocolSheet(VpnController& controller, QWidget* parent = nullptr);
    ~ProtocolSheet() override;

    void refresh();
    void startTest();
    bool testing() const { return m_testing; }

private:
    VpnController& m_controller;
    QMetaObject::Connection m_listener;
    bool m_testing = false;
    IconButton* m_testButton;
    CircularProgress* m_spinner;
    QVBoxLayout* m_rows;
    QString m_rowsKey;
};
