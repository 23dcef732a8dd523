#pragma once

#include "text_field.h"

// A text field with its label inside: large in the middle while empty and unfocused, small at the
// top once the field has focus or text.
class LabeledField : public TextField {
    Q_OBJECT
public:
    explicit LabeledField(const QString& label, QWidget* parent = nullptr);
    QString label() const { return m_label; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString m_label;
};
