#pragma once

#include <QAbstractButton>
#include <optional>

// The theme's three button kinds, with an optional leading icon.
class ThemedButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class Kind { Filled, Outlined, Text };
    ThemedButton(Kind kind, const QString& text, std::optional<char16_t> icon = std::nullopt,
                 QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    QFont labelFont() const;

    Kind m_kind;
    std::optional<char16_t> m_icon;
    bool m_hovered = false;
};
