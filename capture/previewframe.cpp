#include "capture/previewframe.h"

#include <QVideoFrameFormat>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {
// Each output pixel is the rounded mean of a 2 x 2 block. Written channel by
// channel so that the compiler turns it into vector code (this file is built
// with -O3): a 1080p frame halves in a fraction of a millisecond.
void halve(const uchar *src, int srcBytesPerLine, QSize outPx, uchar *dst, int dstBytesPerLine)
{
    for (int y = 0; y < outPx.height(); ++y) {
        const uchar *r0 = src + qsizetype(2 * y) * srcBytesPerLine;
        const uchar *r1 = r0 + srcBytesPerLine;
        uchar *out = dst + qsizetype(y) * dstBytesPerLine;
        for (int x = 0; x < outPx.width(); ++x) {
            for (int c = 0; c < 4; ++c)
                out[4 * x + c] =
                    uchar((r0[8 * x + c] + r0[8 * x + 4 + c] + r1[8 * x + c] + r1[8 * x + 4 + c] + 2) >> 2);
        }
    }
}
} // namespace

int previewReduction(QSize sourcePx, QSize targetPx)
{
    if (targetPx.width() < 1 || targetPx.height() < 1)
        return 1;
    // Halved while it stays at least four fifths of the target both ways: the
    // scene graph stretches the rest smoothly.
    int factor = 1;
    while (sourcePx.width() * 5 >= targetPx.width() * 4 * factor * 2 &&
           sourcePx.height() * 5 >= targetPx.height() * 4 * factor * 2)
        factor *= 2;
    return factor;
}

QVideoFrame makePreviewFrame(const CapturedFrame &frame, const QRect &crop, QSize targetPx)
{
    const QRect area = crop.isEmpty() ? QRect(0, 0, frame.width(), frame.height()) : crop;
    const int factor = previewReduction(area.size(), targetPx);
    const QSize outPx =
        factor == 1 ? area.size()
                    : QSize(std::max(2, (area.width() / factor) & ~1), std::max(2, (area.height() / factor) & ~1));
    QVideoFrame preview(QVideoFrameFormat(outPx, QVideoFrameFormat::Format_BGRX8888));
    if (!preview.map(QVideoFrame::WriteOnly))
        return {};
    uchar *dst = preview.bits(0);
    const int dstBytesPerLine = preview.bytesPerLine(0);
    const uchar *src = frame.bits() + qsizetype(area.y()) * frame.bytesPerLine() + qsizetype(area.x()) * 4;
    int srcBytesPerLine = frame.bytesPerLine();
    if (factor == 1) {
        for (int y = 0; y < outPx.height(); ++y)
            std::memcpy(dst + qsizetype(y) * dstBytesPerLine, src + qsizetype(y) * srcBytesPerLine,
                        size_t(outPx.width()) * 4);
    } else {
        // Halved step by step; every step but the last into a scratch picture.
        std::vector<uchar> scratch[2];
        QSize sizePx = area.size();
        for (int step = factor; step > 1; step /= 2) {
            sizePx = step == 2 ? outPx : QSize(sizePx.width() / 2, sizePx.height() / 2);
            if (step == 2) {
                halve(src, srcBytesPerLine, sizePx, dst, dstBytesPerLine);
                break;
            }
            std::vector<uchar> &next = scratch[(step / 4) % 2];
            next.resize(size_t(sizePx.width()) * sizePx.height() * 4);
            halve(src, srcBytesPerLine, sizePx, next.data(), sizePx.width() * 4);
            src = next.data();
            srcBytesPerLine = sizePx.width() * 4;
        }
    }
    preview.unmap();
    return preview;
}
