#pragma once

#include <QWidget>

// The 60-px header: logo, wordmark and the settings button.
class HeaderBar : public QWidget {
    Q_OBJECT
public:
    explicit HeaderBar(QWidget* parent = nullptr);

signals:
    void settingsRequested();

protected:
    void paintEvent(QPaintEvent*) override;
};
