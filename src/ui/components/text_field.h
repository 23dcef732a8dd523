#pragma once

#include <QLineEdit>

// A filled, square-cornered input line with a 1-px border that turns accent blue on focus.
class TextField : public QLineEdit {
    Q_OBJECT
public:
    explicit TextField(const QString& placeholder = {}, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
};
