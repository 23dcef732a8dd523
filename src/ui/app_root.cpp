#include "app_root.h"

#include "main/main_screen.h"
#include "theme/theme.h"
#include "ui/components/navigator.h"

#include <QApplication>
#include <QPalette>

AppRoot::AppRoot(VpnController& controller, QWidget* parent) : QWidget(parent) {
    applyTheme();
    setObjectName(QStringLiteral("appRoot"));
    setWindowTitle(QStringLiteral("TORVEX"));
    setProperty("overlayHost", true);
    m_navigator = new Navigator(this);
    m_main = new MainScreen(controller, m_navigator);
    m_navigator->setHome(m_main);
}

void AppRoot::resizeEvent(QResizeEvent*) {
    m_navigator->setGeometry(rect());
}

void AppRoot::applyTheme() {
    static bool applied = false;
    if (applied)
        return;
    applied = true;
    theme::loadFonts();
    QApplication::setFont(theme::inter(14));

    // Dark whatever the system's setting is.
    QPalette pal;
    const auto c = [](QRgb rgb) {
        return QColor::fromRgba(rgb);
    };
    pal.setColor(QPalette::Window, c(theme::windowColor));
    pal.setColor(QPalette::WindowText, c(theme::textColor));
    pal.setColor(QPalette::Base, c(theme::fieldColor));
    pal.setColor(QPalette::AlternateBase, c(theme::cardColor));
    pal.setColor(QPalette::Text, c(theme::textColor));
    pal.setColor(QPalette::Button, c(theme::cardColor));
    pal.setColor(QPalette::ButtonText, c(theme::textColor));
    pal.setColor(QPalette::Highlight, theme::withOpacity(theme::accentBlue, 0.45));
    pal.setColor(QPalette::HighlightedText, c(theme::textColor));
    pal.setColor(QPalette::ToolTipBase, c(theme::raisedColor));
    pal.setColor(QPalette::ToolTipText, c(theme::textColor));
    pal.setColor(QPalette::PlaceholderText, c(theme::mutedGrey));
    QApplication::setPalette(pal);

    const QString line = QColor::fromRgba(theme::lineColor).name();
    qApp->setStyleSheet(
        QStringLiteral("QToolTip { background: %1; color: %2; border: 1px solid %3; padding: 4px 6px; }"
                       "QScrollBar:vertical { background: transparent; width: 6px; margin: 0; }"
                       "QScrollBar::handle:vertical { background: %3; min-height: 30px; }"
                       "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                       "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
            .arg(QColor::fromRgba(theme::raisedColor).name(), QColor::fromRgba(theme::textColor).name(),
                 line));
}
