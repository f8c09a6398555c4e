#include "delivery/framefitter.h"

#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {
// The nearest even length, at least 2 and at most the even part of limit.
int evenLength(double exact, int limit)
{
    const int even = int(std::lround(exact / 2.0)) * 2;
    return std::clamp(even, 2, std::max(2, limit & ~1));
}
} // namespace

QRect FrameFitter::fittedRect(QSize pictureSizePx, QSize targetSizePx)
{
    if (pictureSizePx.isEmpty() || targetSizePx.isEmpty())
        return {};
    const qint64 pw = pictureSizePx.width(), ph = pictureSizePx.height();
    const qint64 tw = targetSizePx.width(), th = targetSizePx.height();
    int width = 0;
    int height = 0;
    // Compared as products: no rounding decides which side touches the edges.
    if (pw * th >= ph * tw) {
        width = evenLength(double(tw), int(tw));
        height = evenLength(double(tw) * double(ph) / double(pw), int(th));
    } else {
        height = evenLength(double(th), int(th));
        width = evenLength(double(th) * double(pw) / double(ph), int(tw));
    }
    const int x = std::max(0, int(tw - width) / 2) & ~1;
    const int y = std::max(0, int(th - height) / 2) & ~1;
    return {x, y, width, height};
}

const uchar *FrameFitter::fit(const uchar *bits, int bytesPerLine, QSize pictureSizePx, QSize targetSizePx)
{
    const int canvasStride = targetSizePx.width() * 4;
    if (m_canvasSizePx != targetSizePx) {
        m_canvas.assign(size_t(canvasStride) * size_t(targetSizePx.height()), 0);
        m_canvasSizePx = targetSizePx;
        m_placedPx = {};
    }
    const QRect placed = fittedRect(pictureSizePx, targetSizePx);
    if (placed.isEmpty())
        return m_canvas.data();
    if (placed != m_placedPx) {
        // What the last picture covered and this one does not must turn black.
        std::fill(m_canvas.begin(), m_canvas.end(), uchar(0));
        m_placedPx = placed;
    }
    uchar *into = m_canvas.data() + size_t(placed.y()) * canvasStride + size_t(placed.x()) * 4;
    // Box filtering averages every screen pixel into a smaller picture
    // (text stays readable); for larger pictures libyuv takes bilinear.
    libyuv::ARGBScale(bits, bytesPerLine, pictureSizePx.width(), pictureSizePx.height(), into, canvasStride,
                      placed.width(), placed.height(), libyuv::kFilterBox);
    return m_canvas.data();
}
