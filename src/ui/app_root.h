#pragma once

#include <QWidget>

class MainScreen;
class Navigator;
class VpnController;

// The root of the interface: the theme, the page navigator with the main screen as its home,
// and the layer that holds snack bars and bottom sheets.
class AppRoot : public QWidget {
    Q_OBJECT
public:
    explicit AppRoot(VpnController& controller, QWidget* parent = nullptr);

    Navigator& navigator() const { return *m_navigator; }
    MainScreen& mainScreen() const { return *m_main; }

    // Fonts, palette, tool tips and scroll bars of the theme, and what assistive tools are told of
    // the program's own widgets, for the whole application.
    static void applyTheme();

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    MainScreen* m_main;
    Navigator* m_navigator;
};
