#pragma once

#include <QImage>
#include <QSize>
#include <array>
#include <vector>

struct ConnectButtonPainter;

// The pulse rings of a connected button, kept per step of the pulse as runs of coverage: the
// toolkit rasterises a ring the first time its step comes round, and from then on its runs are
// blended straight into the frame. Stroking both rings afresh was over half of a frame's work.
class PulseRings {
public:
    // Steps of the 2.8 s pulse, one per 56 ms frame. The second ring runs half a cycle behind
    // the first, so both use the same steps.
    static constexpr int kSteps = 50;

    // Blends the rings of `painter` (its pulse on a step) onto `target`, an RGB32 or premultiplied
    // ARGB32 picture of the button's canvas, in the same place and colours paintRings() uses.
    void paint(QImage& target, const ConnectButtonPainter& painter);
    // For a frame that already shows `over` on `under` (both pictures of the canvas: an opaque
    // page and the premultiplied layers above the rings): the pixels of the rings of `pulse` are
    // composed again from `under` and `over`, with the rings between them when `withRings`, or
    // without, which takes away the rings a frame shows.
    void compose(QImage& frame, const QImage& under, const QImage& over, const ConnectButtonPainter& painter,
                 bool withRings);
    void clear();
    qsizetype bytes() const;

private:
    // A run of pixels on one row; their coverages follow the previous run's in `coverage`.
    struct Run {
        quint16 y;
        quint16 x;
        quint16 length;
    };
    struct Ring {
        bool ready = false;
        QRgb colour = 0; // premultiplied
        std::vector<Run> runs;
        std::vector<quint8> coverage;
    };
    const Ring& ring(int step, const ConnectButtonPainter& painter);
    // The two steps of `pulse`, their rings ready for a target of this size and ratio.
    std::array<const Ring*, 2> rings(const QImage& target, const ConnectButtonPainter& painter);

    std::vector<Ring> m_rings;
    double m_size = 0;
    QSize m_device;
    qreal m_dpr = 0;
};
