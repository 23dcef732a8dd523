#pragma once

#include <QColor>
#include <QWidget>
#include <optional>

class QDateTime;
struct VpnState;

// One figure of the stats panel: the value above its label. Assistive tools read the label and
// the value together ("Загрузка 14.7 Мбит").
class StatTile : public QWidget {
    Q_OBJECT
public:
    StatTile(const QString& label, QWidget* parent = nullptr);
    void setValue(const QString& value, std::optional<QColor> colour);
    QString value() const { return m_value; }
    QString label() const { return m_label; }
    QColor valueColour() const { return m_colour; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString m_caption; // the label as given, for reading out
    QString m_label;
    QString m_value;
    QColor m_colour;
};

// Download, upload, delay and uptime in a 2 x 2 grid with hairline gaps.
class StatsPanel : public QWidget {
    Q_OBJECT
public:
    explicit StatsPanel(QWidget* parent = nullptr);
    void refresh(const VpnState& state, const QDateTime& now);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QList<StatTile*> m_tiles;
};
