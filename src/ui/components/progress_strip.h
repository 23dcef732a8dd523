#pragma once

#include <QWidget>
#include <optional>

class QVariantAnimation;

// A thin progress bar: a gradient bar of the given share, or, without a value, a bar sliding
// from edge to edge.
class ProgressStrip : public QWidget {
    Q_OBJECT
public:
    explicit ProgressStrip(QWidget* parent = nullptr);

    void setProgress(std::optional<double> progress);
    std::optional<double> progress() const { return m_progress; }

    // The bar inside a strip of `width`: the share clamped to 0..1, or the sliding 40 % bar at
    // animation value `slide` (0 = flush left, 1 = flush right).
    static std::pair<double, double> barSpan(double width, std::optional<double> progress, double slide);

    QSize sizeHint() const override { return {100, 6}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    void syncAnimation();

    std::optional<double> m_progress;
    QVariantAnimation* m_slide;
};
