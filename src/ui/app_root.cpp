/*
 * Builds the root widget and applies the application-wide look. The constructor applies the theme
 * first, then creates the navigator, which the main screen needs, and makes that screen its home.
 * No layout is used: each resize passes the full rectangle on to the navigator.
 */
#include "app_root.h"

#include "engine/vpn_controller.h"
#include "main/main_screen.h"
#include "theme/app_style.h"
#include "theme/theme.h"
#include "ui/components/accessibility.h"
#include "ui/components/navigator.h"
#include "ui/components/snack_bar.h"

#include <QApplication>
#include <QPalette>
#include <QToolTip>

AppRoot::AppRoot(VpnController& controller, QWidget* parent) : QWidget(parent) {
    applyTheme();
    setObjectName(QStringLiteral("appRoot"));
    setWindowTitle(QStringLiteral("TORVEX"));
    setProperty("overlayHost", true);
    m_navigator = new Navigator(this);
    m_main = new MainScreen(controller, m_navigator);
    // The notice is shown on the root rather than on a page, so it does not depend on which page
    // is open.
    m_navigator->setHome(m_main);
    // Short notices of the account (an invite that was not used) over whichever page is open.
    connect(&controller, &VpnController::shortNotice, this,
            [this](const QString& text) { SnackBar::show(this, text); });
}

void AppRoot::resizeEvent(QResizeEvent*) {
    m_navigator->setGeometry(rect());
}

void AppRoot::applyTheme() {
    // Fonts, style and palette belong to the whole application, so a second root or a direct call
    // after the first does nothing.
    static bool applied = false;
    if (applied)
        return;
    applied = true;
    a11y::install();
    theme::loadFonts();
    QApplication::setFont(theme::inter(14));
    // Before the palette: setting a style resets the application's palette to the style's own.
    QApplication::setStyle(new AppStyle);

    // Dark whatever the system's setting is.
    QPalette pal;
    // QColor's constructor from a QRgb ignores the alpha byte; fromRgba keeps it.
    const auto c = [](QRgb rgb) {
        return QColor::fromRgba(rgb);
    };
    // Without a colour group, setColor covers active, inactive and disabled alike, so the palette
    // itself does not dim disabled widgets.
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
    // Tool tips keep a palette of their own, so they are given this one explicitly.
    QToolTip::setPalette(pal);
}
