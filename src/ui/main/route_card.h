#pragma once

#include "ui/components/info_card.h"

class ElidedLabel;
class FlowLayout;
struct VpnState;

// The exit country box with its code.
class CountryBox : public QWidget {
    Q_OBJECT
public:
    explicit CountryBox(QWidget* parent = nullptr);
    void setCode(const QString& code);
    QString code() const { return m_code; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString m_code;
};

// Where the traffic goes: exit country, route line and chips; a tap opens the protocol sheet.
class RouteCard : public InfoCard {
    Q_OBJECT
public:
    explicit RouteCard(QWidget* parent = nullptr);
    void refresh(const VpnState& state);
    QString routeLine() const;
    QStringList chips() const;

private:
    CountryBox* m_country;
    ElidedLabel* m_line;
    QWidget* m_chipBox;
    FlowLayout* m_chips;
    QString m_chipKey;
};
