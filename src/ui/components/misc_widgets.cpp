/*
 * Implements small widgets and a layout for composing screens. The spinner, divider, elided label
 * and glyph paint themselves from stored values, while TextLabel turns plain text into rich text
 * so that QLabel applies its colour and line height. TextLabel also caches heights by width, and
 * that cache must be dropped whenever the text or its style changes. FlowLayout uses one placement
 * routine for both measuring and moving its items, so the height it reports matches the rows it
 * lays out.
 */
#include "misc_widgets.h"

#include "accessibility.h"
#include "ui/theme/icons.h"
#include "ui/theme/theme.h"

#include <QEvent>
#include <QPainter>
#include <QVariantAnimation>
#include <QWidget>
#include <numbers>

CircularProgress::CircularProgress(int diameter, double stroke, QWidget* parent)
    : QWidget(parent), m_diameter(diameter), m_stroke(stroke), m_turn(new QVariantAnimation(this)) {
    setFixedSize(diameter, diameter);
    a11y::setRole(this, QAccessible::ProgressBar);
    m_turn->setStartValue(0.0);
    m_turn->setEndValue(1.0);
    m_turn->setDuration(1400);
    m_turn->setLoopCount(-1);
    connect(m_turn, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
    m_turn->start();
}

void CircularProgress::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double t = m_turn->currentValue().toDouble();
    const double h = m_stroke / 2;
    // The pen is centred on the arc, so half its width is taken off each side to keep the stroke
    // inside the widget.
    const QRectF r = QRectF(rect()).adjusted(h, h, -h, -h);
    QPen pen(QColor::fromRgba(theme::accentBlue), m_stroke);
    pen.setCapStyle(Qt::SquareCap);
    p.setPen(pen);
    // The arc grows and shrinks while the whole turns.
    const double sweep = 40 + 230 * (0.5 - 0.5 * std::cos(t * 2 * std::numbers::pi));
    // Qt takes arc angles in sixteenths of a degree, counted anticlockwise, so the negative start
    // turns the arc clockwise. Each cycle makes two whole turns, and the sweep goes from 40
    // degrees to 270 at t = 0.5 and back to 40, so the loop restarts without a jump.
    p.drawArc(r, int(-t * 720 * 16), int(sweep * 16));
}

Divider::Divider(int indent, QWidget* parent) : QWidget(parent), m_indent(indent) {
    a11y::setDecorative(this);
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void Divider::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(QRect(m_indent, 0, width() - m_indent, 1), QColor::fromRgba(theme::lineColor));
}

TextLabel::TextLabel(const QFont& font, const QColor& colour, double lineHeight, QWidget* parent)
    : QLabel(parent), m_colour(colour), m_lineHeight(lineHeight) {
    setFont(font);
    setWordWrap(true);
    setTextFormat(Qt::RichText);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

void TextLabel::setPlain(const QString& text) {
    // The second test lets a first call with an empty text through: it equals the initial m_plain,
    // but nothing has been rendered yet.
    if (text == m_plain && !QLabel::text().isEmpty())
        return;
    m_plain = text;
    // A cap set while the label was empty was put off, so it is applied here once there is text.
    applyMaxLines();
    render();
}

void TextLabel::setColour(const QColor& colour) {
    m_colour = colour;
    render();
}

void TextLabel::setSelectable(bool selectable) {
    setTextInteractionFlags(selectable ? Qt::TextSelectableByMouse : Qt::NoTextInteraction);
    if (selectable)
        setCursor(Qt::IBeamCursor);
}

void TextLabel::setMaxLines(int lines) {
    m_maxLines = lines;
    m_capApplied = false;
    applyMaxLines();
}

void TextLabel::applyMaxLines() {
    // Measuring takes a rich-text layout of its own: done when there is text to cap, so a label
    // that starts empty and hidden (the error box) costs nothing at start.
    if (m_capApplied || m_maxLines <= 0 || m_plain.isEmpty())
        return;
    m_capApplied = true;
    // Measured on a label of the same style holding exactly `lines` lines, so the cap follows the
    // line height the text is laid out with (a computed one let half of one more line show).
    TextLabel probe(font(), m_colour, m_lineHeight);
    probe.setWordWrap(wordWrap());
    QStringList text;
    for (int i = 0; i < m_maxLines; ++i)
        text << QStringLiteral("X");
    // The probe has no line limit of its own, so its setPlain() leaves applyMaxLines() early and
    // does not create another probe. For a cap of 3 it holds three lines of one letter each.
    probe.setPlain(text.join(QLatin1Char('\n')));
    setMaximumHeight(probe.wordWrap() ? probe.heightForWidth(1000) : probe.sizeHint().height());
}

int TextLabel::heightForWidth(int width) const {
    for (const auto& [w, h] : m_heights)
        if (w == width)
            return h;
    const int height = QLabel::heightForWidth(width);
    // Four widths are kept; a fifth pushes out the one stored first.
    if (m_heights.size() >= 4)
        m_heights.erase(m_heights.begin());
    m_heights.emplace_back(width, height);
    return height;
}

void TextLabel::changeEvent(QEvent* event) {
    // These changes alter the laid-out height. The cache is cleared before the base class reacts,
    // so a height asked for during its handling is measured anew.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange ||
        event->type() == QEvent::ContentsRectChange)
        m_heights.clear();
    QLabel::changeEvent(event);
}

void TextLabel::render() {
    m_heights.clear();
    // Line height as a multiple of the font size, expressed against the font's natural line.
    QString style = QStringLiteral("color:%1;").arg(m_colour.name(QColor::HexArgb));
    if (m_lineHeight > 0) {
        const double natural = QFontMetricsF(font()).height();
        // Points become pixels so that both heights share a unit. For example, 10 pt at 96 dpi is
        // 13.33 px; with a multiple of 1.5 and a natural line of 16 px the style gets 125%.
        const double px = font().pointSizeF() * logicalDpiY() / 72.0;
        style += QStringLiteral("line-height:%1%;").arg(qRound(100 * m_lineHeight * px / natural));
    }
    // Escaping must come before the line breaks are inserted, or their markup would be escaped too
    // and appear as text.
    QString body = m_plain.toHtmlEscaped();
    body.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    setText(QStringLiteral("<div style=\"%1\">%2</div>").arg(style, body));
}

FlowLayout::FlowLayout(int hSpacing, int vSpacing, QWidget* parent)
    : QLayout(parent), m_hSpacing(hSpacing), m_vSpacing(vSpacing) {
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
    // Deletes the layout items only; a widget belongs to its parent widget, not to its item.
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void FlowLayout::addItem(QLayoutItem* item) {
    m_items.append(item);
}

QLayoutItem* FlowLayout::takeAt(int index) {
    if (index < 0 || index >= m_items.size())
        return nullptr;
    return m_items.takeAt(index);
}

void FlowLayout::clear() {
    while (QLayoutItem* item = takeAt(0)) {
        // deleteLater() lets a widget survive until control returns to the event loop, so it may
        // be cleared from its own signal handler. Hiding and unparenting it take it off the screen
        // at once.
        if (QWidget* w = item->widget())
            w->deleteLater(), w->hide(), w->setParent(nullptr);
        delete item;
    }
    invalidate();
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    doLayout(rect, false);
}

QSize FlowLayout::sizeHint() const {
    // The preferred size is a single unwrapped row: widths 50 and 30 with a spacing of 8 give 88.
    int w = 0, h = 0;
    for (QLayoutItem* item : m_items) {
        const QSize s = item->sizeHint();
        w += s.width() + (w ? m_hSpacing : 0);
        h = std::max(h, s.height());
    }
    return {w, h};
}

QSize FlowLayout::minimumSize() const {
    QSize size;
    for (QLayoutItem* item : m_items)
        size = size.expandedTo(item->minimumSize());
    return size;
}

// Places items from left to right and returns the height used; testOnly measures without moving
// anything. With width 100, spacing 8 and three items 40 wide, the first two start at 0 and 48,
// and the third would end at 136, so it opens a new row.
int FlowLayout::doLayout(const QRect& rect, bool testOnly) const {
    int x = rect.x(), y = rect.y(), lineHeight = 0;
    for (QLayoutItem* item : m_items) {
        if (item->widget() && item->widget()->isHidden())
            continue;
        const QSize s = item->sizeHint();
        // QRect::right() is one less than the true edge, hence the + 1. The first test keeps an
        // item wider than the whole row from wrapping again at the start of a line.
        if (x > rect.x() && x + s.width() > rect.right() + 1) {
            x = rect.x();
            y += lineHeight + m_vSpacing;
            lineHeight = 0;
        }
        if (!testOnly)
            item->setGeometry(QRect(QPoint(x, y), s));
        x += s.width() + m_hSpacing;
        lineHeight = std::max(lineHeight, s.height());
    }
    return y + lineHeight - rect.y();
}

ElidedLabel::ElidedLabel(const QFont& font, const QColor& colour, QWidget* parent)
    : QWidget(parent), m_colour(colour) {
    setFont(font);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    a11y::setRole(this, QAccessible::StaticText);
}

void ElidedLabel::setText(const QString& text) {
    if (text == m_text)
        return;
    m_text = text;
    a11y::setName(this, text); // whole, however much of it fits
    updateGeometry();
    update();
}

QSize ElidedLabel::sizeHint() const {
    const QFontMetrics fm(font());
    return {fm.horizontalAdvance(m_text) + 1, fm.height()};
}

QSize ElidedLabel::minimumSizeHint() const {
    // No minimum width, so a long text cannot force its container wider; paintEvent() elides to
    // whatever width is given.
    return {0, QFontMetrics(font()).height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(m_colour);
    p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter,
               fontMetrics().elidedText(m_text, Qt::ElideRight, width()));
}

IconGlyph::IconGlyph(char16_t glyph, double size, const QColor& colour, QWidget* parent)
    : QWidget(parent), m_glyph(glyph), m_size(size), m_colour(colour) {
    a11y::setDecorative(this); // the text beside it says what it shows
    // Rounded up so that a fractional glyph size still fits: 14.5 gives a 15 px square.
    setFixedSize(int(std::ceil(size)), int(std::ceil(size)));
}

void IconGlyph::setGlyph(char16_t glyph, const QColor& colour) {
    m_glyph = glyph;
    m_colour = colour;
    update();
}

void IconGlyph::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    icons::paint(p, rect(), m_glyph, m_size, m_colour);
}
