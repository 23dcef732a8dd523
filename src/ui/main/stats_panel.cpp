/*
 * Paints four connection figures as tiles on a panel whose own fill shows through as the hairlines
 * between them. StatsPanel::refresh derives the values from the VPN state and hands them to the
 * tiles, and a tile repaints only when its text or colour has changed. The panel fills its
 * cut-corner outline with the line colour first, then the tiles cover all but the one-pixel gaps.
 * A tile reads its parent's size while painting, so it needs a parent.
 */
#include "stats_panel.h"

#include "engine/vpn_controller.h"
#include "main_screen_model.h"
#include "ui/components/accessibility.h"
#include "ui/components/cut_corner_border.h"
#include "ui/theme/theme.h"

#include <QGridLayout>
#include <QPainter>

namespace {
constexpr double padX = 14, padY = 11, gap = 2;
QFont valueFont() {
    return theme::inter(22, 800, -0.4);
}
QFont labelFont() {
    return theme::condensed(10.5, 600, 1.1);
}
} // namespace

StatTile::StatTile(const QString& label, QWidget* parent)
    : QWidget(parent), m_caption(label), m_label(label.toUpper()), m_value(QStringLiteral("—")),
      m_colour(QColor::fromRgba(theme::textColor)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    a11y::setRole(this, QAccessible::StaticText);
    a11y::setName(this, m_caption + QLatin1Char(' ') + m_value);
}

// No colour means the normal text colour, so a tinted tile goes back to it once the state stops
// asking for a tint.
void StatTile::setValue(const QString& value, std::optional<QColor> colour) {
    const QColor c = colour.value_or(QColor::fromRgba(theme::textColor));
    if (value == m_value && c == m_colour)
        return;
    if (value != m_value)
        a11y::setName(this, m_caption + QLatin1Char(' ') + value);
    m_value = value;
    m_colour = c;
    update();
}

QSize StatTile::sizeHint() const {
    const double h =
        padY * 2 + QFontMetricsF(valueFont()).height() + gap + QFontMetricsF(labelFont()).height();
    return QSizeF(120, h).toSize();
}

QSize StatTile::minimumSizeHint() const {
    // The zero width lets the grid squeeze a tile below its 120-pixel hint; paintEvent then
    // shrinks the figure to fit.
    return {0, sizeHint().height()};
}

void StatTile::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Clip to the panel's cut outline so the corner tiles keep the cut.
    const QWidget* panel = parentWidget();
    p.setClipPath(CutCornerBorder::outline(QRectF(panel->rect()), 10).translated(-QPointF(pos())));
    p.fillRect(rect(), QColor::fromRgba(theme::cardColor));

    const QFontMetricsF vm(valueFont());
    // A tile 120 wide leaves 120 - 28 = 92 pixels for the figure, so a figure 115 wide is drawn at
    // scale 0.8.
    const double available = width() - 2 * padX;
    const double natural = vm.horizontalAdvance(m_value);
    // Shrink to fit, never enlarge.
    const double scale = natural > available && natural > 0 ? available / natural : 1.0;
    p.save();
    p.translate(padX, padY);
    p.scale(scale, scale);
    p.setFont(valueFont());
    p.setPen(m_colour);
    // Centres the shrunk figure in the full line height. At scale 0.8 and height 30 it moves down
    // 30 * 0.2 / 2 = 3 pixels; dividing by the scale cancels the painter's scaling of that offset.
    p.drawText(QPointF(0, vm.ascent() + (vm.height() * (1 - scale)) / 2 / scale), m_value);
    p.restore();

    const QFontMetricsF lm(labelFont());
    p.setFont(labelFont());
    p.setPen(QColor::fromRgba(theme::mutedGrey));
    // The unscaled value height keeps the labels of a row level when only one figure is shrunk.
    p.drawText(QPointF(padX, padY + vm.height() + gap + lm.ascent()), m_label);
}

StatsPanel::StatsPanel(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("statsPanel"));
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(1);
    const char* names[] = {"downloadTile", "uploadTile", "delayTile", "uptimeTile"};
    const QString labels[] = {QStringLiteral("Загрузка"), QStringLiteral("Отдача"),
                              QStringLiteral("Задержка"), QStringLiteral("В защите")};
    for (int i = 0; i < 4; ++i) {
        auto* tile = new StatTile(labels[i], this);
        tile->setObjectName(QString::fromLatin1(names[i]));
        grid->addWidget(tile, i / 2, i % 2);
        m_tiles << tile;
    }
}

void StatsPanel::refresh(const VpnState& state, const QDateTime& now) {
    // The list must have at least four entries, in the order the constructor created the tiles.
    const auto values = mainscreen::stats(state, now);
    for (int i = 0; i < 4; ++i)
        m_tiles[i]->setValue(values[i].value, values[i].colour
                                                  ? std::optional<QColor>(QColor::fromRgba(*values[i].colour))
                                                  : std::nullopt);
}

void StatsPanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillPath(CutCornerBorder::outline(QRectF(rect()), 10), QColor::fromRgba(theme::lineColor));
}
