#pragma once

#include <QColor>
#include <QWidget>
#include <functional>
#include <optional>

class QVBoxLayout;
class QVariantAnimation;

// The card every screen is built of: a cut-corner surface with an optional accent stripe on the
// left edge; the whole card is a tap target when it has an action, and then also a button for
// the keyboard (Tab reaches it, Enter or Space tap it) and for assistive tools.
class InfoCard : public QWidget {
    Q_OBJECT
public:
    explicit InfoCard(QWidget* parent = nullptr, int padding = 14);

    // Children go here; the layout's margins are the card's inner spacing.
    QVBoxLayout* contentLayout() const { return m_content; }

    void setTapAction(std::function<void()> action);
    // Colour changes animate over 200 ms while the card is visible.
    void setStripe(std::optional<QColor> colour);
    void setBackground(std::optional<QColor> colour); // none = `cardColor`
    std::optional<QColor> stripe() const { return m_stripeTarget; }
    QColor background() const { return m_backgroundTarget; }
    bool hasTapAction() const { return bool(m_tap); }
    // Runs the tap action as a click would.
    void tap();

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void focusInEvent(QFocusEvent*) override;
    void focusOutEvent(QFocusEvent*) override;
    void keyPressEvent(QKeyEvent*) override;

private:
    void updateMargins();
    void animateTo(QColor background, std::optional<QColor> stripe);

    QVBoxLayout* m_content;
    int m_padding;
    std::function<void()> m_tap;
    QColor m_backgroundFrom, m_backgroundTarget;
    // Transparent, not a default QColor: that one blends as opaque black.
    QColor m_stripeFrom{Qt::transparent}, m_stripeColourTarget{Qt::transparent};
    std::optional<QColor> m_stripeTarget;
    double m_colourT = 1;
    QVariantAnimation* m_colourAnimation;
    QVariantAnimation* m_splash;
    QPointF m_splashCentre;
    bool m_hovered = false;
    bool m_pressed = false;
};
