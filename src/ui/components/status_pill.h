#pragma once

#include <QColor>
#include <QWidget>
#include <optional>

// A small tag: tinted cut-corner box with an optional glowing dot or icon and an upper-case label.
// Assistive tools read the label as given, as a text.
class StatusPill : public QWidget {
    Q_OBJECT
public:
    StatusPill(const QString& label, const QColor& colour, std::optional<char16_t> icon = std::nullopt,
               bool dot = false, QWidget* parent = nullptr);

    // The label as shown (upper case).
    QString text() const { return m_label; }
    // A new label and colour; the change of text is announced.
    void setLabel(const QString& label, const QColor& colour);
    QColor colour() const { return m_colour; }
    std::optional<char16_t> icon() const { return m_icon; }
    bool hasDot() const { return m_dot; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void paintPill(QPainter& painter) const;

    QString m_label;
    QColor m_colour;
    std::optional<char16_t> m_icon;
    bool m_dot;
};
