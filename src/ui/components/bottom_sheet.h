#pragma once

#include <QPointer>
#include <QWidget>

class QScrollArea;
class QVariantAnimation;

// A modal sheet that rises from the bottom of the window over a dimmed page. It closes on a tap
// outside, a drag downwards or Escape, and deletes itself (and its content) when closed. While it
// is open Tab stays inside it; closing hands the focus back to the control that had it. Assistive
// tools see a modal dialog named as its content is.
class BottomSheet : public QWidget {
    Q_OBJECT
public:
    static BottomSheet* open(QWidget* context, QWidget* content);

    QWidget* content() const { return m_content; }
    // Height limit as a share of the window height.
    static constexpr double maxHeightShare = 0.82;
    QRect sheetGeometry() const;

public slots:
    void close();

signals:
    void closed();

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    bool focusNextPrevChild(bool next) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    BottomSheet(QWidget* host, QWidget* content);
    void place();
    int sheetHeight() const;

    QWidget* m_content;
    QPointer<QWidget> m_opener; // had the focus when the sheet opened
    QWidget* m_sheet;
    QScrollArea* m_scroll;
    QVariantAnimation* m_rise;
    double m_shown = 0; // 0 = below the window, 1 = fully up
    double m_drag = 0;
    std::optional<double> m_dragStart;
    bool m_closing = false;
};
