#include "capture/camerapictureconverter.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "capture/avhandles.h"

#include <QThread>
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

// Frames are split into slices converted on this many threads: a 4K
// picture is a lot of work to do on the GUI thread alone.
int scalerThreads()
{
    return std::clamp(QThread::idealThreadCount(), 1, 4);
}

// The frame's planes as an AVFrame that borrows them (the scaler wants
// reference-counted buffers; these free nothing).
void noFree(void *, uint8_t *) {}

av::FramePtr borrowedFrame(AVPixelFormat format, int width, int height, const std::array<const uint8_t *, 4> &data,
                           const std::array<int, 4> &stride, int bytes)
{
    av::FramePtr frame(av_frame_alloc());
    if (!frame)
        return {};
    frame->format = format;
    frame->width = width;
    frame->height = height;
    for (size_t i = 0; i < 4; ++i) {
        frame->data[i] = const_cast<uint8_t *>(data[i]);
        frame->linesize[i] = stride[i];
    }
    frame->buf[0] = av_buffer_create(frame->data[0], size_t(std::max(1, bytes)), noFree, nullptr, 0);
    return frame->buf[0] ? std::move(frame) : av::FramePtr();
}

// Packed RGB layouts that QImage reads as they are; swscale would take them
// through YUV to scale them, far slower than Qt's own scaler.
QImage::Format imageFormatOf(QVideoFrameFormat::PixelFormat format)
{
    using F = QVideoFrameFormat;
    switch (format) {
    case F::Format_BGRA8888:
    case F::Format_BGRX8888:
        return QImage::Format_RGB32; // B, G, R, X in memory; the alpha is set opaque afterwards
    case F::Format_BGRA8888_Premultiplied:
        return QImage::Format_ARGB32_Premultiplied;
    case F::Format_RGBA8888:
    case F::Format_RGBX8888:
        return QImage::Format_RGBX8888;
    default:
        return QImage::Format_Invalid;
    }
}

} // namespace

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
    const QImage::Format imageFormat = imageFormatOf(frame.pixelFormat());
    const bool viaImage = imageFormat != QImage::Format_Invalid;
    if ((viaImage || layoutOf(frame.pixelFormat()).format != AV_PIX_FMT_NONE) && frame.map(QVideoFrame::ReadOnly)) {
        if (viaImage) {
            const QImage mapped(frame.bits(0), frame.width(), frame.height(), frame.bytesPerLine(0), imageFormat);
            // copy(): the picture must own its pixels once the frame is unmapped.
            picture = output == frame.size() ? mapped.convertToFormat(QImage::Format_RGB32).copy()
                                             : mapped.scaled(output, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                                   .convertToFormat(QImage::Format_RGB32);
        } else {
            picture = convertMapped(frame, output);
        }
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
    finish(picture, mirror);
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

    // Cameras send limited-range BT.601 unless they say otherwise; grey
    // sensors (infrared) use the whole range.
    const QVideoFrameFormat surface = frame.surfaceFormat();
    const ScalerKey key{frame.size(), layout.format, output,
                        surface.colorSpace() == QVideoFrameFormat::ColorSpace_BT709 ? SWS_CS_ITU709 : SWS_CS_ITU601,
                        layout.grey || surface.colorRange() == QVideoFrameFormat::ColorRange_Full};
    if (!m_sws || !(key == m_key)) {
        m_sws.reset(sws_alloc_context());
        if (!m_sws)
            return {};
        av_opt_set_int(m_sws.get(), "srcw", key.source.width(), 0);
        av_opt_set_int(m_sws.get(), "srch", key.source.height(), 0);
        av_opt_set_int(m_sws.get(), "src_format", key.format, 0);
        av_opt_set_int(m_sws.get(), "dstw", key.output.width(), 0);
        av_opt_set_int(m_sws.get(), "dsth", key.output.height(), 0);
        av_opt_set_int(m_sws.get(), "dst_format", AV_PIX_FMT_BGRA, 0);
        av_opt_set_int(m_sws.get(), "sws_flags", SWS_BILINEAR, 0);
        av_opt_set_int(m_sws.get(), "threads", scalerThreads(), 0);
        if (sws_init_context(m_sws.get(), nullptr, nullptr) < 0) {
            m_sws.reset();
            return {};
        }
        sws_setColorspaceDetails(m_sws.get(), sws_getCoefficients(key.colourSpace), key.fullRange ? 1 : 0,
                                 sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
        m_key = key;
    }

    // BGRA in memory is Format_RGB32 on a little-endian machine, with every
    // alpha byte 255: opaque, ready to copy into the frame.
    QImage picture(output, QImage::Format_RGB32);
    if (picture.isNull())
        return {};
    const av::FramePtr in =
        borrowedFrame(layout.format, frame.width(), frame.height(), src, srcStride, frame.mappedBytes(0));
    const av::FramePtr out = borrowedFrame(AV_PIX_FMT_BGRA, output.width(), output.height(), {picture.bits()},
                                           {int(picture.bytesPerLine())}, int(picture.sizeInBytes()));
    if (!in || !out || sws_scale_frame(m_sws.get(), out.get(), in.get()) < 0)
        return {};
    return picture;
}

void CameraPictureConverter::finish(QImage &image, bool mirror)
{
    // One pass over the rows: mirrored when asked, and every alpha byte 255,
    // which RGB32 promises and a camera's X byte may not hold.
    for (int y = 0; y < image.height(); ++y) {
        auto *row = reinterpret_cast<quint32 *>(image.scanLine(y));
        quint32 *end = row + image.width();
        if (mirror) {
            for (quint32 *a = row, *b = end - 1; a < b; ++a, --b) {
                const quint32 t = *a | 0xFF000000u;
                *a = *b | 0xFF000000u;
                *b = t;
            }
            if (image.width() % 2)
                row[image.width() / 2] |= 0xFF000000u;
        } else {
            for (quint32 *p = row; p < end; ++p)
                *p |= 0xFF000000u;
        }
    }
}
