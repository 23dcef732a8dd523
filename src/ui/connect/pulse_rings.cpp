/*
 * Blends the two pulse rings into a picture from stored coverage, so a ring's path is stroked only
 * when its step is first needed. rings() drops the store when the size or pixel ratio differs,
 * then ring() supplies each step's runs of covered pixels. paint() blends them onto a picture;
 * compose() rebuilds just those pixels of a kept frame, with or without the rings.
 */
#include "pulse_rings.h"

#include "connect_button_painter.h"

#include <QPainter>
#include <cmath>

namespace {

// Each channel of x times a / 255, rounded: the toolkit's own blending arithmetic, so a ring
// blended here matches one it strokes.
inline uint byteMul(uint x, uint a) {
    // Two channels share each multiply, with 16 bits of room apiece, as 255 x 255 is 65025. For
    // 200 and 128: 25600 + 100 + 128 = 25828, which shifted by 8 gives 100.
    uint t = (x & 0xff00ff) * a;
    t = (t + ((t >> 8) & 0xff00ff) + 0x800080) >> 8;
    t &= 0xff00ff;
    x = ((x >> 8) & 0xff00ff) * a;
    x = (x + ((x >> 8) & 0xff00ff) + 0x800080);
    x &= 0xff00ff00;
    return x | t;
}

} // namespace

void PulseRings::clear() {
    m_rings.clear();
    // Size 0 makes the next rings() call for a real size see a mismatch and refill m_rings, which
    // ring() needs at full length.
    m_size = 0;
    m_device = {};
    m_dpr = 0;
}

qsizetype PulseRings::bytes() const {
    qsizetype total = 0;
    for (const Ring& ring : m_rings)
        total += qsizetype(ring.runs.capacity() * sizeof(Run) + ring.coverage.capacity());
    return total;
}

const PulseRings::Ring& PulseRings::ring(int step, const ConnectButtonPainter& painter) {
    Ring& ring = m_rings[size_t(step)];
    if (ring.ready)
        return ring;
    // The phase comes from the step, not from painter.pulse, so a kept ring does not depend on the
    // frame that first asked for it.
    const double t = double(step) / kSteps;
    QImage mask(m_device, QImage::Format_Alpha8);
    mask.setDevicePixelRatio(m_dpr);
    mask.fill(0);
    {
        QPainter p(&mask);
        painter.paintRing(p, t, Qt::white);
    }
    ring.colour = qPremultiply(ConnectButtonPainter::ringColour(t).rgba());
    for (int y = 0; y < mask.height(); ++y) {
        const uchar* line = mask.constScanLine(y);
        for (int x = 0; x < mask.width();) {
            if (!line[x]) {
                ++x;
                continue;
            }
            // A row of 0 90 255 40 0 becomes one run with start 1 and length 3, and coverage 90,
            // 255, 40.
            const int start = x;
            while (x < mask.width() && line[x])
                ++x;
            ring.runs.push_back(Run{quint16(y), quint16(start), quint16(x - start)});
            ring.coverage.insert(ring.coverage.end(), line + start, line + x);
        }
    }
    ring.runs.shrink_to_fit();
    ring.coverage.shrink_to_fit();
    ring.ready = true;
    return ring;
}

std::array<const PulseRings::Ring*, 2> PulseRings::rings(const QImage& target,
                                                         const ConnectButtonPainter& painter) {
    if (painter.size != m_size || target.size() != m_device || target.devicePixelRatio() != m_dpr) {
        clear();
        m_size = painter.size;
        m_device = target.size();
        m_dpr = target.devicePixelRatio();
        m_rings.resize(kSteps);
    }
    // The modulus folds a pulse that rounds up to kSteps back to step 0. kSteps must be even for
    // the second ring to match phase 0.5.
    const int first = int(std::lround(painter.pulse * kSteps)) % kSteps;
    // In paintRings' order: the ring of the pulse itself, then the one half a cycle on.
    return {&ring(first, painter), &ring((first + kSteps / 2) % kSteps, painter)};
}

void PulseRings::paint(QImage& target, const ConnectButtonPainter& painter) {
    if (target.depth() != 32)
        return;
    uchar* bits = target.bits();
    const qsizetype stride = target.bytesPerLine();
    for (const Ring* ring : rings(target, painter)) {
        // `cover` carries on from run to run in the order ring() stored them, so it must advance
        // for each pixel.
        const quint8* cover = ring->coverage.data();
        for (const Run& run : ring->runs) {
            auto* pixel = reinterpret_cast<QRgb*>(bits + run.y * stride) + run.x;
            for (int i = 0; i < run.length; ++i, ++cover) {
                const uint source = byteMul(ring->colour, *cover);
                pixel[i] = source + byteMul(pixel[i], 255 - qAlpha(source));
            }
        }
    }
}

// No pixel is read from the frame itself, so repeated calls do not pile up. The caller erases with
// the old pulse and no rings, then draws with the new one.
void PulseRings::compose(QImage& frame, const QImage& under, const QImage& over,
                         const ConnectButtonPainter& painter, bool withRings) {
    if (under.size() != frame.size() || over.size() != frame.size() || under.depth() != 32 ||
        over.depth() != 32)
        return; // not pictures of one canvas: nothing here may read past them
    uchar* bits = frame.bits();
    const uchar* underBits = under.constBits();
    const uchar* overBits = over.constBits();
    const qsizetype stride = frame.bytesPerLine();
    const qsizetype underStride = under.bytesPerLine();
    const qsizetype overStride = over.bytesPerLine();
    const std::array<const Ring*, 2> both = rings(frame, painter);
    // Each ring pixel is composed from the page and the layers alone: the two rings of a step lie
    // apart (half a cycle is 0.12 x size between them), so no pixel belongs to both.
    for (const Ring* ring : both) {
        const quint8* cover = ring->coverage.data();
        for (const Run& run : ring->runs) {
            auto* pixel = reinterpret_cast<QRgb*>(bits + run.y * stride) + run.x;
            const auto* below = reinterpret_cast<const QRgb*>(underBits + run.y * underStride) + run.x;
            const auto* above = reinterpret_cast<const QRgb*>(overBits + run.y * overStride) + run.x;
            for (int i = 0; i < run.length; ++i, ++cover) {
                uint page = below[i];
                if (withRings) {
                    const uint source = byteMul(ring->colour, *cover);
                    page = source + byteMul(page, 255 - qAlpha(source));
                }
                // An opaque layer pixel hides the page and ring, a clear one shows them. Over an
                // opaque page the alpha stays full: 64 + 191 = 255.
                pixel[i] = above[i] + byteMul(page, 255 - qAlpha(above[i]));
            }
        }
    }
}
