#pragma once

#include <QWidget>

// The window's own 32-px title strip: a drag area, minimise and close (which only hides).
class TitleBar : public QWidget {
    Q_OBJECT
public:
    explicit TitleBar(QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent*) override;
    void mouseDoubleClickEvent(QMouseEvent*) override;
};
