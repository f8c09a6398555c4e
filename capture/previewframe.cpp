#include "previewframe.h"

#include <QVideoFrameFormat>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {
// Rows of a block averaged into one output row; accumulators are per channel.
void reduceRows(const uchar *src, int srcBytesPerLine, int factor, int outWidth, uchar *dst, std::vector<quint32> &sums)
{
    std::fill(sums.begin(), sums.end(), 0u);
    for (int dy = 0; dy < factor; ++dy) {
        const uchar *row = src + qsizetype(dy) * srcBytesPerLine;
        for (int x = 0; x < outWidth; ++x) {
            quint32 *sum = sums.data() + x * 3;
            const uchar *p = row + qsizetype(x) * factor * 4;
            for (int dx = 0; dx < factor; ++dx, p += 4) {
                sum[0] += p[0];
                sum[1] += p[1];
                sum[2] += p[2];
            }
        }
    }
    const quint32 area = quint32(factor * factor);
    for (int x = 0; x < outWidth; ++x) {
        const quint32 *sum = sums.data() + x * 3;
        uchar *out = dst + x * 4;
        out[0] = uchar((sum[0] + area / 2) / area);
        out[1] = uchar((sum[1] + area / 2) / area);
        out[2] = uchar((sum[2] + area / 2) / area);
        out[3] = 0xFF;
    }
}
} // namespace

int previewReduction(QSize sourcePx, QSize targetPx)
{
    if (targetPx.width() < 1 || targetPx.height() < 1)
        return 1;
    return std::max(1, std::min(sourcePx.width() / targetPx.width(), sourcePx.height() / targetPx.height()));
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
    if (factor == 1) {
        for (int y = 0; y < outPx.height(); ++y)
            std::memcpy(dst + qsizetype(y) * dstBytesPerLine, src + qsizetype(y) * frame.bytesPerLine(),
                        size_t(outPx.width()) * 4);
    } else {
        std::vector<quint32> sums(size_t(outPx.width()) * 3);
        for (int y = 0; y < outPx.height(); ++y)
            reduceRows(src + qsizetype(y) * factor * frame.bytesPerLine(), frame.bytesPerLine(), factor, outPx.width(),
                       dst + qsizetype(y) * dstBytesPerLine, sums);
    }
    preview.unmap();
    return preview;
}
