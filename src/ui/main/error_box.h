#pragma once

#include "ui/components/info_card.h"

class TextLabel;

// The last error in red, selectable, with a button that copies it.
class ErrorBox : public InfoCard {
    Q_OBJECT
public:
    explicit ErrorBox(QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const;

private:
    TextLabel* m_text;
};
