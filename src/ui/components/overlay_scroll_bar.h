#pragma once

#include <QScrollBar>

class QAbstractScrollArea;

// A vertical scroll bar drawn over the right edge of a scroll area's viewport instead of beside
// it, so the content keeps the full width and stays centred. It shows only while there is
// something to scroll, and mirrors the area's own (hidden) bar.
class OverlayScrollBar : public QScrollBar {
    Q_OBJECT
public:
    explicit OverlayScrollBar(QAbstractScrollArea* area);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void follow();
    void place();

    QAbstractScrollArea* m_area;
};
