#pragma once

#include <QAbstractButton>
#include <optional>

// The theme's three button kinds, with an optional leading icon. Each shows keyboard focus in its
// own style and Enter or Space press it.
class ThemedButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class Kind { Filled, Outlined, Text };
    ThemedButton(Kind kind, const QString& text, std::optional<char16_t> icon = std::nullopt,
                 QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    void setKind(Kind kind);
    Kind kind() const { return m_kind; }
    // Busy: disabled, with a small progress ring in place of the label.
    void setBusy(bool busy);
    bool isBusy() const { return m_ring != nullptr; }

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void focusInEvent(QFocusEvent*) override;
    void keyPressEvent(QKeyEvent*) override;

private:
    QFont labelFont() const;

    Kind m_kind;
    std::optional<char16_t> m_icon;
    bool m_hovered = false;
    QWidget* m_ring = nullptr;
};
