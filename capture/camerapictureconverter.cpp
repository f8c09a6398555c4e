#include "camerapictureconverter.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <QVideoFrameFormat>

#include <algorithm>
#include <array>

namespace {

struct SourceLayout
{
    AVPixelFormat format = AV_PIX_FMT_NONE;
    bool swapChroma = false; // YV12 stores V before U
    bool grey = false;
};

SourceLayout layoutOf(QVideoFrameFormat::PixelFormat format)
{
    using F = QVideoFrameFormat;
    switch (format) {
    case F::Format_YUYV:
        return {AV_PIX_FMT_YUYV422};
    case F::Format_UYVY:
        return {AV_PIX_FMT_UYVY422};
    case F::Format_NV12:
        return {AV_PIX_FMT_NV12};
    case F::Format_NV21:
        return {AV_PIX_FMT_NV21};
    case F::Format_YUV420P:
        return {AV_PIX_FMT_YUV420P};
    case F::Format_YV12:
        return {AV_PIX_FMT_YUV420P, true};
    case F::Format_YUV422P:
        return {AV_PIX_FMT_YUV422P};
    case F::Format_P010:
        return {AV_PIX_FMT_P010LE};
    case F::Format_Y8:
        return {AV_PIX_FMT_GRAY8, false, true};
    case F::Format_Y16:
        return {AV_PIX_FMT_GRAY16LE, false, true};
    case F::Format_BGRA8888:
    case F::Format_BGRA8888_Premultiplied:
    case F::Format_BGRX8888:
        return {AV_PIX_FMT_BGR0};
    case F::Format_RGBA8888:
    case F::Format_RGBX8888:
        return {AV_PIX_FMT_RGB0};
    case F::Format_ARGB8888:
    case F::Format_ARGB8888_Premultiplied:
    case F::Format_XRGB8888:
        return {AV_PIX_FMT_0RGB};
    case F::Format_ABGR8888:
    case F::Format_XBGR8888:
        return {AV_PIX_FMT_0BGR};
    default:
        return {};
    }
}

// Cameras send limited-range BT.601 unless they say otherwise; grey sensors
// (infrared) use the whole range.
void applyColourDetails(SwsContext *sws, const QVideoFrameFormat &format, bool grey)
{
    const int space = format.colorSpace() == QVideoFrameFormat::ColorSpace_BT709 ? SWS_CS_ITU709 : SWS_CS_ITU601;
    const int srcRange = (grey || format.colorRange() == QVideoFrameFormat::ColorRange_Full) ? 1 : 0;
    const int *coefficients = sws_getCoefficients(space);
    sws_setColorspaceDetails(sws, coefficients, srcRange, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
}

} // namespace

CameraPictureConverter::~CameraPictureConverter()
{
    sws_freeContext(m_sws);
}

QSize CameraPictureConverter::cappedSize(QSize sourcePx, int maxWidthPx)
{
    if (sourcePx.width() <= maxWidthPx)
        return sourcePx;
    const int height = int((qint64(sourcePx.height()) * maxWidthPx + sourcePx.width() / 2) / sourcePx.width());
    return QSize(maxWidthPx, std::max(1, height));
}

QImage CameraPictureConverter::convert(const QVideoFrame &given, int maxWidthPx, bool mirror)
{
    if (!given.isValid() || given.width() < 1 || given.height() < 1)
        return {};
    const QSize output = cappedSize(given.size(), maxWidthPx);
    QImage picture;
    QVideoFrame frame = given;
    if (layoutOf(frame.pixelFormat()).format != AV_PIX_FMT_NONE && frame.map(QVideoFrame::ReadOnly)) {
        picture = convertMapped(frame, output);
        frame.unmap();
    }
    if (picture.isNull()) {
        // Qt's own conversion: slow (it may go through the GPU), but it knows
        // every format, JPEG included.
        picture = given.toImage();
        if (picture.isNull())
            return {};
        if (picture.size() != output)
            picture = picture.scaled(output, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        picture = picture.convertToFormat(QImage::Format_RGB32);
    }
    if (mirror)
        mirrorInPlace(picture);
    return picture;
}

QImage CameraPictureConverter::convertMapped(QVideoFrame &frame, QSize output)
{
    const SourceLayout layout = layoutOf(frame.pixelFormat());
    const int planes = frame.planeCount();
    std::array<const uint8_t *, 4> src{};
    std::array<int, 4> srcStride{};
    for (int i = 0; i < planes && i < 4; ++i) {
        src[size_t(i)] = frame.bits(i);
        srcStride[size_t(i)] = frame.bytesPerLine(i);
        if (!src[size_t(i)])
            return {};
    }
    if (layout.swapChroma && planes >= 3) {
        std::swap(src[1], src[2]);
        std::swap(srcStride[1], srcStride[2]);
    }

    SwsContext *sws = sws_getCachedContext(m_sws, frame.width(), frame.height(), layout.format, output.width(),
                                           output.height(), AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws)
        return {};
    m_sws = sws;
    applyColourDetails(sws, frame.surfaceFormat(), layout.grey);

    // BGRA in memory is Format_RGB32 on a little-endian machine, with every
    // alpha byte 255: opaque, ready to copy into the frame.
    QImage picture(output, QImage::Format_RGB32);
    if (picture.isNull())
        return {};
    uint8_t *dst[4] = {picture.bits(), nullptr, nullptr, nullptr};
    const int dstStride[4] = {int(picture.bytesPerLine()), 0, 0, 0};
    if (sws_scale(sws, src.data(), srcStride.data(), 0, frame.height(), dst, dstStride) != output.height())
        return {};
    return picture;
}

void CameraPictureConverter::mirrorInPlace(QImage &image)
{
    for (int y = 0; y < image.height(); ++y) {
        auto *row = reinterpret_cast<quint32 *>(image.scanLine(y));
        std::reverse(row, row + image.width());
    }
}
