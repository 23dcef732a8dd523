#pragma once

#include <QWidget>

class QTimer;
class QVariantAnimation;

// A floating notice at the bottom of the window, shown for 4 s. A new one replaces the old.
// Assistive tools are told of it as an alert.
class SnackBar : public QWidget {
    Q_OBJECT
public:
    // Shows `text` over the window that holds `context`.
    static SnackBar* show(QWidget* context, const QString& text);

    QString text() const { return m_text; }

protected:
    void paintEvent(QPaintEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    SnackBar(QWidget* host, const QString& text);
    void place();
    void dismiss();

    QString m_text;
    QTimer* m_timer;
    QVariantAnimation* m_fade;
    double m_opacity = 0;
};

// The widget that hosts overlays (snack bars, bottom sheets) for `context`: the nearest ancestor
// marked as overlay host, else the top-level window.
QWidget* overlayHost(QWidget* context);
